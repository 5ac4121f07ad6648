// The pause menu's edit: four overrides per confirmation instance and the QUIT
// GAME string's GUID among the imports, by insertions only.
#include <functional>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "dump_writer.hpp"
#include "mods_support.hpp"
#include "python_reference.hpp"
#include "tools/mods/entry_lines.hpp"
#include "tools/mods/pause_menu.hpp"
#include "tools/mods/quit_layer.hpp"

namespace vantorel::tools::mods {
namespace {
using testing::replace_once;
using Array = JsonValue::Array;
using Object = JsonValue::Object;

// The QUIT GAME string's import as one line of the imports array, with two tabs and no comma.
constexpr std::string_view kQuitImport = "\t\t\"83fbc756-fe56-4f74-87ae-29f6bec0e440\"";

std::string fixture_menu() { return testing::read_dump_source("pause_menu.json"); }

Array& array_of(JsonValue& value, std::string_view key) { return std::get<Array>(value.find(key)->data); }
// The two confirmation instances: Inst1 is entities[1], and Inst2 is the first child of
// entities[2]. The fixture's layout fixes these positions.
JsonValue& inst1(JsonValue& menu) { return array_of(menu, "entities")[1]; }
JsonValue& inst2(JsonValue& menu) { return array_of(array_of(menu, "entities")[2], "children")[0]; }
JsonValue& prefab(JsonValue& entity) { return array_of(entity, "components")[1]; }
// The overrides sit on components[1], the prefab component.
Array& overrides(JsonValue& entity) { return array_of(prefab(entity), "prefab_overrides"); }
// The first target of the handle in overrides[0], which is what on_button1 signals.
JsonValue& button1_target(JsonValue& entity) {
    return std::get<Array>(overrides(entity)[0].find("value_storage")->find("handle")->find("targets")->data)[0];
}
// Removes every member of that key, not just the first.
void erase_member(JsonValue& object, std::string_view key) {
    std::erase_if(std::get<Object>(object.data), [&](const JsonMember& m) { return m.key == key; });
}

// Parses the fixture, applies one change and writes it back in the game's layout. The round-trip
// test makes sure that only the change differs from the fixture.
std::string menu_with(const std::function<void(JsonValue&)>& change) {
    auto menu = parse_json(fixture_menu());
    EXPECT_TRUE(menu);
    change(*menu);
    return json_text_at(*menu, 0, true);
}

// An empty key keeps the settings from the dump. Otherwise the key's values are split on single
// spaces: "a b c" gives a, b and c. An empty value string gives one empty value.
ModsSettings settings_with(std::string_view key, std::string_view values) {
    ModsSettings settings = testing::dump_settings(testing::read_dump_sources());
    if (!key.empty()) {
        settings.values[std::string(key)] = std::vector<std::string>();
        std::string all(values);
        for (std::size_t start = 0; start <= all.size();) {
            std::size_t end = std::min(all.find(' ', start), all.size());
            settings.values[std::string(key)].push_back(all.substr(start, end - start));
            start = end + 1;
        }
    }
    return settings;
}

std::string error_of(const Result<std::string>& result) { return result ? "(no error)" : result.error().message; }

// True when `after` is `before` with lines inserted and nothing else changed.
bool only_insertions(std::string_view before, std::string_view after) {
    auto old_lines = split_entry_lines(before);
    auto new_lines = split_entry_lines(after);
    std::size_t i = 0;
    for (const auto& line : new_lines)
        if (i < old_lines.size() && line == old_lines[i]) ++i;
    return i == old_lines.size();
}

TEST(PauseMenu, TheFixtureIsInTheGamesLayout) { EXPECT_EQ(menu_with([](JsonValue&) {}), fixture_menu()); }

// The default settings name both instances; each must gain four overrides, and the imports must
// gain the QUIT GAME GUID.
TEST(PauseMenu, TwoInstancesByInsertionsOnly) {
    const std::string menu = fixture_menu();
    auto edited = edit_pause_menu(menu, settings_with("", ""));
    ASSERT_TRUE(edited) << edited.error().message;
    // The last line of each instance's old overrides gains a comma, so compare
    // after taking the commas of the line ends away.
    auto without_end_commas = [](std::string text) {
        std::string out;
        for (auto& line : split_entry_lines(text)) {
            if (line.ends_with(',')) line.pop_back();
            out += line + "\n";
        }
        return out;
    };
    EXPECT_TRUE(only_insertions(without_end_commas(menu), without_end_commas(*edited)));
    // The new overrides' GUIDs are Python's uuid5 of "{instance}/{field}".
    std::string out = testing::run_python(
        "import uuid\n"
        "ns = uuid.UUID('5f1d6a0e-8c2b-4f37-9a41-3e7b2c9d0f18')\n"
        "for i in ('Inst1', 'Inst2'):\n"
        "    for f in ('show_button3', 'button3_text', 'button3_sound', 'on_button3'):\n"
        "        print(uuid.uuid5(ns, i + '/' + f))\n");
    auto result = parse_json(*edited);
    ASSERT_TRUE(result);
    auto guids = testing::output_lines(out);
    ASSERT_EQ(guids.size(), 8u);
    for (int k = 0; k < 2; ++k) {
        auto& list = overrides(k == 0 ? inst1(*result) : inst2(*result));
        // Three overrides were already there, so the four new ones sit at indices 3 to 6.
        ASSERT_EQ(list.size(), 7u);
        for (int f = 0; f < 4; ++f) EXPECT_EQ(*list[3 + f].find("guid"), JsonValue(guids[k * 4 + f]));
    }
    // Between the imports around it in the game's order, with its comma.
    EXPECT_NE(edited->find(std::string(kQuitImport) + ",\n\t\t\"0a1b2c3d-4e5f-9a0b-8c1d-2e3f4a5b6c7d\""),
              std::string::npos);
}

// First case: the last import is removed, so the quit import becomes last. The line before it
// gains a comma, and the quit import has none. Second case: the import is already listed, so the
// text before exports is untouched.
TEST(PauseMenu, TheQuitImportLastOrAlreadyThere) {
    const std::string last_import = "\t\t\"0a1b2c3d-4e5f-9a0b-8c1d-2e3f4a5b6c7d\"\n\t],";
    std::string menu = replace_once(fixture_menu(), ",\n" + last_import, "\n\t],");
    auto edited = edit_pause_menu(menu, settings_with("", ""));
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_NE(edited->find("\t\t\"5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9\",\n" + std::string(kQuitImport) +
                           "\n\t],\n\t\"exports\": ["),
              std::string::npos);

    menu = replace_once(fixture_menu(), last_import, std::string(kQuitImport) + ",\n" + last_import);
    edited = edit_pause_menu(menu, settings_with("", ""));
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_EQ(edited->substr(0, edited->find("\"exports\"")), menu.substr(0, menu.find("\"exports\"")));
}

// A second run finds the four field names already overridden and refuses, rather than adding them
// twice.
TEST(PauseMenu, ARerunFindsItsOwnOverrides) {
    auto edited = edit_pause_menu(fixture_menu(), settings_with("", ""));
    ASSERT_TRUE(edited);
    EXPECT_EQ(error_of(edit_pause_menu(*edited, settings_with("", ""))),
              "Inst1 already overrides [\"show_button3\", \"button3_text\", \"button3_sound\", \"on_button3\"]: "
              "edited before, or not the entry we know");
}

// The settings default to those of the dump sources.
struct PauseCase {
    const char* what;
    std::string menu;
    std::string message;
    ModsSettings settings = settings_with("", "");
};

// Each refusal comes with its exact message; a settings value, or a change to the parsed fixture,
// triggers it.
TEST(PauseMenu, Refusals) {
    const std::string menu = fixture_menu();
    const std::string engine = "\"00000007-0000-0000-0000-000000000000\"";
    const std::string first_other = "\"e0f1a2b3-c4d5-1e6f-8a7b-9c8d7e6f5a4b\"";
    const PauseCase cases[] = {
        {"quit.fields with three names", menu, "mods.txt: quit.fields wants the four field names",
         settings_with("quit.fields", "a b c")},
        {"a key with two values", menu, "mods.txt: quit.event has 2 values, 1 expected",
         settings_with("quit.event", "a b")},
        {"not JSON", menu + "}", "not JSON: trailing characters at line 173 column 2"},
        {"no imports", replace_once(menu, "\"imports\"", "\"imported\""), "no imports"},
        {"an unimported sound level", menu,
         "the sound level 5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b0 is not imported by this level",
         settings_with("quit.sound_level", "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b0")},
        {"an instance twice", menu, "mods.txt: quit.instances names Inst1 twice",
         settings_with("quit.instances", "Inst1 Inst2 Inst1")},
        {"no such instance", menu, "0 entities named Nobody that instance the confirmation level",
         settings_with("quit.instances", "Nobody")},
        {"two entities of one name", menu_with([](JsonValue& m) { *inst2(m).find("name") = JsonValue("Inst1"); }),
         "2 entities named Inst1 that instance the confirmation level"},
        {"two prefab components", menu_with([](JsonValue& m) {
             // Copies the prefab component, so the instance has two.
             array_of(inst1(m), "components").push_back(prefab(inst1(m)));
         }),
         "Inst1: 2 prefab components"},
        {"no prefab_overrides", menu_with([](JsonValue& m) { erase_member(prefab(inst1(m)), "prefab_overrides"); }),
         "Inst1: no prefab_overrides"},
        {"two forms of the script reference", menu_with([](JsonValue& m) {
             *overrides(inst1(m))[2].find("component")->find("debug_description") = JsonValue("Other");
         }),
         "Inst1: no single form of the confirmation script's reference"},
        {"no script reference", menu_with([](JsonValue& m) {
             // No override of Inst2 then names the script component by its GUID.
             for (auto& o : overrides(inst2(m))) *o.find("component")->find("guid") = JsonValue("x");
         }),
         "Inst2: no single form of the confirmation script's reference"},
        {"a reference without description", menu_with([](JsonValue& m) {
             for (auto& o : overrides(inst1(m))) erase_member(*o.find("component"), "debug_description");
         }),
         "Inst1: unexpected reference None"},
        {"a reference of another instance", menu_with([](JsonValue& m) {
             for (auto& o : overrides(inst1(m)))
                 *o.find("component")->find("debug_description") = JsonValue("Inst2/confirm_script");
         }),
         "Inst1: unexpected reference Some(String(\"Inst2/confirm_script\"))"},
        {"a numeric description", menu_with([](JsonValue& m) {
             for (auto& o : overrides(inst1(m))) *o.find("component")->find("debug_description") = JsonValue(5);
         }),
         "Inst1: unexpected reference Some(Number(5))"},
        {"a null description", menu_with([](JsonValue& m) {
             for (auto& o : overrides(inst1(m))) *o.find("component")->find("debug_description") = JsonValue();
         }),
         "Inst1: unexpected reference Some(Null)"},
        {"two targets", menu_with([](JsonValue& m) {
             auto& targets = std::get<Array>(
                 overrides(inst1(m))[0].find("value_storage")->find("handle")->find("targets")->data);
             targets.push_back(targets[0]);
         }),
         "Inst1: on_button1 is not one override with one target"},
        {"no button 1", menu_with([](JsonValue& m) { overrides(inst2(m)).erase(overrides(inst2(m)).begin()); }),
         "Inst2: on_button1 is not one override with one target"},
        {"a target without component", menu_with([](JsonValue& m) { erase_member(button1_target(inst1(m)), "component"); }),
         "Inst1: button 1's target has no component"},
        {"a target with args", menu_with([](JsonValue& m) {
             // An added args member, even an empty array, is enough to refuse.
             std::get<Object>(button1_target(inst1(m)).data).push_back({"args", JsonValue(Array{})});
         }),
         "Inst1: button 1 does not signal the pause menu's script plainly"},
        {"another script", menu_with([](JsonValue& m) {
             *button1_target(inst1(m)).find("component")->find("debug_description") = JsonValue("Menu/other");
         }),
         "Inst1: button 1 does not signal the pause menu's script plainly"},
        {"two pause menu scripts", menu_with([](JsonValue& m) {
             *button1_target(inst2(m)).find("component")->find("guid") = JsonValue("x");
         }),
         "the instances address two different pause menu scripts"},
        {"a generated GUID already there", replace_once(menu, "3f4a5b6c-7d8e-4f9a-8b0c-1d2e3f4a5b6c",
                                                         "c4a93d3c-9172-578c-9e9d-c170d9216689"),
         "the generated GUID c4a93d3c-9172-578c-9e9d-c170d9216689 already occurs in the file"},
        {"overrides not in the game's layout",
         replace_once(menu, "\"field_name\": \"fade_time\"\n\t\t\t\t\t\t}", "\"field_name\": \"fade_time\" \n\t\t\t\t\t\t}"),
         "the anchor for the end of Inst1's prefab_overrides found 0 times, expected exactly once"},
        {"engine types only", menu_with([](JsonValue& m) {
             // Keeps only the first two imports.
             auto& imports = array_of(m, "imports");
             imports.erase(imports.begin() + 2, imports.end());
         }),
         "no import but engine types", settings_with("quit.sound_level", "00000001-0000-0000-0000-000000000000")},
        {"an engine type after the others", replace_once(menu, engine + ",\n\t\t" + first_other, first_other + ",\n\t\t" + engine),
         "the imports are not in the order this tool knows (engine types first, the others sorted)"},
        {"two others in falling order", menu_with([](JsonValue& m) {
             auto& imports = array_of(m, "imports");
             // Swaps the first two imports after the engine types.
             std::swap(imports[2], imports[3]);
         }),
         "the imports are not in the order this tool knows (engine types first, the others sorted)"},
        {"an import of four groups", menu_with([](JsonValue& m) {
             // Four groups instead of five.
             array_of(m, "imports").push_back(JsonValue("ffffffff-ffff-ffff-ffff"));
         }),
         "the import ffffffff-ffff-ffff-ffff is not a GUID"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(edit_pause_menu(c.menu, c.settings)), c.message) << c.what;
}

// Index 0 is an engine type, so the first other import is at index 1. Inserting the first probe
// GUID goes before index 2. The second probe has no later import, so it would go last.
TEST(PauseMenu, ImportOrderTools) {
    const std::vector<std::string> imports{"00000001-0000-0000-0000-000000000000",
                                           "aaaaaaaa-0001-1000-0000-000000000000",
                                           "?3:aaaaaaa-0001-2000-0000-000000000000",
                                           "ffffffff-0001-2000-0000-000000000001"};
    EXPECT_EQ(first_non_engine_import(imports), 1u);
    EXPECT_FALSE(*imports_out_of_order(imports, 1));
    EXPECT_EQ(**first_import_after(imports, 1, "00000000-0000-1500-0000-000000000000"), 2u);
    EXPECT_FALSE(*first_import_after(imports, 1, "00000000-0000-3000-0000-000000000000"));
    // A list of engine types only has no first other import.
    EXPECT_FALSE(first_non_engine_import(std::vector<std::string>{imports[0]}));
}

TEST(PauseMenu, EditsApplyAtInputPositions) {
    // Positions refer to the input. Two edits at position 1, listed y then x, come out as xy.
    EXPECT_EQ(apply_text_edits("abcd", {{4, "!"}, {1, "y"}, {1, "x"}, {0, ">"}}), ">axybcd!");
    EXPECT_EQ(apply_text_edits("", {}), "");
}

// Depth counts arrays as well as objects. {"b": {}} lies inside the array of "a", so its depth is
// 2. The object inside it, and the one in the nested array, are at depth 3. "c"'s object is at
// depth 1. Objects come in document order, each before its contents.
TEST(PauseMenu, ObjectsWithTheirDepth) {
    auto value = parse_json(R"({"a": [{"b": {}}, [{}]], "c": {"d": 1}})");
    ASSERT_TRUE(value);
    std::vector<int> depths;
    for (const auto& o : collect_objects(*value)) depths.push_back(o.depth);
    EXPECT_EQ(depths, (std::vector<int>{0, 2, 3, 3, 1}));
}

}  // namespace
}  // namespace vantorel::tools::mods
