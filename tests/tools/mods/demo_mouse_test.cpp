// The demo and mouse layers, built on the quit layer of the test dump.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "dump_writer.hpp"
#include "mods_support.hpp"
#include "scratch_dir.hpp"
#include "tools/mods/demo_layer.hpp"
#include "tools/mods/entry_lines.hpp"
#include "tools/mods/main_menu.hpp"
#include "tools/mods/mouse_layer.hpp"
#include "tools/mods/quit_layer.hpp"

namespace vantorel::tools::mods {
namespace {
using testing::replace_once;

// The entry name under which the tests read the main menu from a layer and store edited menus into
// it. The title.level cases below show that the demo builder finds the menu only when the setting
// is written exactly this way, in lowercase and without a plus sign.
constexpr std::string_view kMainMenu = "efd654c7c26d9d26";

// The test dump's archive, settings and quit layer.
class LayersOnQuit : public ::testing::Test {
protected:
    // Each test starts from the same state. The test dump is written into a scratch folder, its
    // data.zip is opened and its settings are read. The quit layer is then built from them. If an
    // ASSERT here fails, SetUp returns early and gtest skips the test body.
    void SetUp() override {
        sources_ = testing::read_dump_sources();
        auto folders = testing::write_dump(dir_.path(), sources_);
        auto archive = open_dump_archive(folders.romfs / "data.zip");
        ASSERT_TRUE(archive) << archive.error().message;
        archive_ = std::move(*archive);
        settings_ = testing::dump_settings(sources_);
        // The demo and mouse layers are both built on top of this quit layer, so each test
        // compares its result against it.
        auto quit = build_quit_layer(settings_, archive_, sources_.build_cvar);
        ASSERT_TRUE(quit) << quit.error().message;
        quit_ = std::move(*quit);
    }
    // at() throws when the layer has no entry of that name, and gtest reports the throw as a
    // failure. The bytes are copied one by one into a string, with no decoding.
    std::string entry_text(const Layer& layer, std::string_view name) {
        const auto& bytes = layer.entries.at(std::string(name));
        return std::string(bytes.begin(), bytes.end());
    }
    // copy_layer gives a separate copy, so replacing the menu entry never changes quit_ for later
    // cases in the same test.
    Layer quit_with_menu(std::string text) {
        Layer layer = copy_layer(quit_);
        layer.entries[std::string(kMainMenu)] = Bytes(text.begin(), text.end());
        return layer;
    }
    // On success this returns a fixed text instead of a message. A table of cases can then compare
    // one string whether the build passed or failed.
    std::string demo_error(const Layer& quit, const ModsSettings& settings) {
        auto demo = build_demo_layer(settings, quit);
        return demo ? "(no error)" : demo.error().message;
    }
    // Only the given key's values are replaced. Every other setting keeps the test dump's value.
    ModsSettings settings_with(std::string_view key, std::vector<std::string> values) {
        ModsSettings settings = settings_;
        settings.values[std::string(key)] = std::move(values);
        return settings;
    }

    testing::ScratchDir dir_;
    testing::DumpSources sources_;
    DumpArchive archive_;
    ModsSettings settings_;
    Layer quit_;
};

// Apart from the main menu, the demo layer must carry each entry of the quit layer byte for byte,
// with the same count, about text and build cvar.
TEST_F(LayersOnQuit, DemoLinesShownAndTheExplicitUpOnTheLastButton) {
    auto demo = build_demo_layer(settings_, quit_);
    ASSERT_TRUE(demo) << demo.error().message;
    EXPECT_EQ(demo->about, kDemoAbout);
    EXPECT_EQ(demo->build_cvar, quit_.build_cvar);
    ASSERT_EQ(demo->entries.size(), quit_.entries.size());
    for (const auto& [name, bytes] : quit_.entries) {
        if (name != kMainMenu) {
            EXPECT_EQ(demo->entries.at(name), bytes) << name;
        }
    }
    const std::string menu = entry_text(*demo, kMainMenu);
    EXPECT_EQ(menu.find("\"collapsed\": true"), std::string::npos);
    EntryLines lines = split_entry_lines(menu);
    std::size_t filters = 0;
    // The loop starts at 3 because each match is checked against the three lines above it. Each
    // line whose trimmed text is the show_demo filter must have the three lines that value_block
    // builds for it standing directly above it, in order.
    for (std::size_t i = 3; i < lines.size(); ++i) {
        if (trim_white_space(lines[i]) != "\"cvar_name\": \"show_demo\",") continue;
        ++filters;
        auto block = value_block(lines[i]);
        EXPECT_EQ(lines[i - 3], block[0]);
        EXPECT_EQ(lines[i - 2], block[1]);
        EXPECT_EQ(lines[i - 1], block[2]);
    }
    // With the test dump's settings, exactly three show_demo filters are written.
    EXPECT_EQ(filters, 3u);
    // Both searches run over the whole menu. The first finds the explicit Up field, and the second
    // finds DemoLine2's button widget, whose reference lines are compared below.
    auto target = first_line_equal(lines, 0, lines.size(), "\"field_name\": \"explicit_up\"");
    auto button = first_line_equal(lines, 0, lines.size(), "\"debug_description\": \"DemoLine2/button_widget\",");
    ASSERT_TRUE(target && button);
    // The reference's five lines stand eight lines above the field name.
    for (std::size_t k = 0; k < 5; ++k)
        EXPECT_EQ(trim_white_space(lines[*target - 8 + k]), trim_white_space(lines[*button + k])) << k;
    // The line edits must leave the menu as valid JSON.
    EXPECT_TRUE(parse_json(menu));
}

// Each case alters either the menu text or one setting. It then expects the exact message that
// build_demo_layer returns.
TEST_F(LayersOnQuit, DemoRefusals) {
    const std::string menu = entry_text(quit_, kMainMenu);
    // The collapsed line is written with DemoLine1's indent of seven tabs and its trailing comma,
    // so that find and erase match the whole line.
    const std::string collapsed = "\t\t\t\t\t\t\t\"collapsed\": true,\n";
    const std::size_t demo1 = menu.find("\"handle\": \"T_DEMO_1\"");
    // Both searches begin at the T_DEMO_1 handle. The first collapsed line and the first DemoLine1
    // name line after it therefore belong to that demo line.
    const std::size_t collapsed_at = menu.find(collapsed, demo1);
    const std::size_t name_at = menu.find("\t\t\t\t\t\t\t\"name\": \"DemoLine1\"", demo1);
    // The collapsed line moves to just before the name line. The result is the menu up to the
    // collapsed line, then the text between that line's end and the name line, then the collapsed
    // line, then the rest from the name line on. Only the order of DemoLine1's parts changes.
    std::string swapped = menu.substr(0, collapsed_at) +
                          menu.substr(collapsed_at + collapsed.size(), name_at - collapsed_at - collapsed.size()) +
                          collapsed + menu.substr(name_at);
    std::string no_collapsed = menu;
    no_collapsed.erase(collapsed_at, collapsed.size());
    // Twenty pad lines go in just before explicit_up, which moves its reference lines from eight
    // to twenty-eight lines above the field name. That is beyond the 20 lines the search covers,
    // so it finds none.
    std::string far_target = replace_once(menu, "\t\t\t\t\t\t\t\t\t\"field_name\": \"explicit_up\"",
                                          [] {
                                              std::string pad;
                                              for (int i = 0; i < 20; ++i) pad += "\t\t\t\t\t\t\t\t\t\"pad\": 0,\n";
                                              return pad;
                                          }() + "\t\t\t\t\t\t\t\t\t\"field_name\": \"explicit_up\"");
    std::string other_keys = menu;
    // The 13 characters are the quoted "entity_guid" key, including both quotes. It is the first
    // occurrence after DemoLine2's button widget, and renaming it gives that reference a key set
    // the tool does not know.
    other_keys.replace(other_keys.find("\"entity_guid\"", menu.find("DemoLine2/button_widget")), 13, "\"entity_ref\"");
    struct Case {
        const char* what;
        std::string menu;
        std::string message;
        ModsSettings settings;
    } cases[] = {
        {"title.level with a +", menu, "the practice layer has no main menu",
         settings_with("title.level", {"+" + std::string(kMainMenu)})},
        {"title.level in capitals", menu, "the practice layer has no main menu",
         settings_with("title.level", {"EFD654C7C26D9D26"})},
        {"CR line ends", testing::replace_first(menu, "{\n", "{\r\n"),
         "the practice layer's main menu has CR line ends; the dump's entry has LF only", settings_},
        {"a repeated name", menu, "the main menu: mods.txt: demo.lines names DemoLine1 twice",
         settings_with("demo.lines", {"DemoLine1", "DemoLine2", "DemoLine1"})},
        {"no demo.lines", menu, "the main menu: mods.txt has no demo.lines", [&] {
             // The key itself is erased, so the builder finds no demo.lines at all.
             auto s = settings_;
             s.values.erase("demo.lines");
             return s;
         }()},
        {"a height that is not a number", menu, "the main menu: mods.txt: demo.height: invalid float literal",
         settings_with("demo.height", {"12px"})},
        {"a demo line without collapsed box", no_collapsed,
         "the main menu: DemoLine1's collapsed box: 0 lines, expected exactly one", settings_},
        {"parts out of order", swapped, "the main menu: DemoLine1: its parts are not in the order this tool knows",
         settings_},
        {"the target more than 20 lines up", far_target,
         "the main menu: the explicit Up's target: 0 lines, expected exactly one", settings_},
        {"no button widget", menu, "the main menu: no button widget of DemoLine2",
         settings_with("demo.widget", {"/other_widget"})},
        {"a reference of other keys", other_keys,
         "the main menu: the explicit Up's reference and DemoLine2's do not have the keys this tool knows", settings_},
    };
    // Each case runs on a fresh copy of the quit layer that carries the case's menu.
    for (const auto& c : cases) EXPECT_EQ(demo_error(quit_with_menu(c.menu), c.settings), c.message) << c.what;
}

// The edit finds the list by the exact text of its key, a colon, one blank and a bracket. The
// first object must contain the first name and the second object the second name, and the list
// needs at least four objects. The two objects then trade places, and the text between them stays
// where it was.
TEST(TutorialList, Edges) {
    const std::vector<std::string> names{"alpha", "beta"};
    // A member follows the list, so the scan must stop at the list's end and not at the end of the
    // text.
    auto list = [](std::string objects) { return "{\"steps\": [" + objects + "], \"z\": {}}"; };
    // The first object holds a nested object, and a comma, a newline and a tab stand before the
    // second object. The swap must keep that separator between the two objects.
    const std::string four = "{\"id\": \"alpha\", \"n\": {\"m\": 1}},\n\t{\"id\": \"beta\"}, {\"c\": 3}, {\"d\": 4}";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> names;
        std::string result;  // or the message
    } cases[] = {
        {"the swap keeps what lies between", list(four), names,
         list("{\"id\": \"beta\"},\n\t{\"id\": \"alpha\", \"n\": {\"m\": 1}}, {\"c\": 3}, {\"d\": 4}")},
        {"a name in a nested member", list("{\"n\": {\"alpha\": 1}}, {\"beta\": 0}, {}, {}"), names,
         list("{\"beta\": 0}, {\"n\": {\"alpha\": 1}}, {}, {}")},
        {"three names", list(four), {"a", "b", "c"}, "mods.txt: mouse.first wants two names"},
        {"no blank after the colon", "{\"steps\":[" + four + "]}", names, "no list steps"},
        {"three objects in an object", "{\"x\": {\"steps\": [{}, {}, {}]}}", names,
         "the list steps closes more than it opens"},
        {"three objects at the end", "{\"steps\": [{}, {}, {}]", names, "the list steps has fewer than four objects"},
        {"not the expected names", list(four), {"beta", "alpha"}, "the list steps does not start with beta then alpha"},
        // A brace in a string counts like any other: the scan ends the first
        // object inside the string.
        {"a brace in a string", list("{\"id\": \"alpha }{beta\"}, {\"id\": \"x\"}, {}, {}"), names,
         list("{beta\"}{\"id\": \"alpha }, {\"id\": \"x\"}, {}, {}")},
    };
    // A success is compared as the edited text and a failure as its message, so one table covers
    // both.
    for (const auto& c : cases) {
        auto edited = edit_tutorial_list(c.text, "steps", c.names);
        EXPECT_EQ(edited ? *edited : edited.error().message, c.result) << c.what;
    }
}

// check_lessons turns every "gate": true, at any depth, into false, and the count of such members
// must equal the expected number. The last case shows that a gate with no blank after the colon is
// not counted. On a count mismatch the message gives the count found, and no text is returned.
TEST(Lessons, Edges) {
    EXPECT_EQ(*check_lessons("{\"a\": 1}", "gate", 0), "{\"a\": 1}");
    EXPECT_EQ(*check_lessons("[{\"gate\": true}, {\"x\": {\"gate\": true}}]", "gate", 2),
              "[{\"gate\": false}, {\"x\": {\"gate\": false}}]");
    EXPECT_EQ(check_lessons("{\"gate\": true, \"b\": {\"gate\": true}, \"c\": {\"gate\": true}}", "gate", 2)
                  .error()
                  .message,
              "3 lessons require their objectives, 2 expected");
    EXPECT_EQ(check_lessons("{\"gate\":true}", "gate", 1).error().message,
              "0 lessons require their objectives, 1 expected");
}

// The mouse layer adds two entries to the quit layer's, namely the edited tutorial root and the
// edited sequence.
TEST_F(LayersOnQuit, MouseLayer) {
    auto mouse = build_mouse_layer(settings_, archive_, quit_);
    ASSERT_TRUE(mouse) << mouse.error().message;
    EXPECT_EQ(mouse->about, kMouseAbout);
    EXPECT_EQ(mouse->entries.size(), quit_.entries.size() + 2);
    const std::string root = testing::read_dump_source("tutorial_root.json");
    const std::string edited = entry_text(*mouse, "e65e5dabd899c20a");
    // The UTF-8 texts pass through; the first two steps change places.
    EXPECT_EQ(edited.size(), root.size());
    EXPECT_NE(edited.find("Tutoriel – école de pilotage"), std::string::npos);
    EXPECT_LT(edited.find("lesson_mouse"), edited.find("lesson_intro"));
    const std::string sequence = entry_text(*mouse, "c5519a1a0ee15539");
    // Every require_objectives gate in the sequence must have been set to false.
    EXPECT_EQ(sequence.find("\"require_objectives\": true"), std::string::npos);
}

// With one entry named twice, the sequence edit is made on the dump's text and
// replaces the root edit.
TEST_F(LayersOnQuit, RootAndSequenceNamingOneEntry) {
    // The sequence is pointed at the root's own entry, and the gates are set to 0 so that the
    // check on the root's text passes. The layer then gains only one entry, and that entry holds
    // the dump's unchanged text, so the swap is gone.
    ModsSettings settings = settings_with("mouse.sequence", {"e65e5dabd899c20a"});
    settings.values["mouse.gates"] = {"0"};
    auto mouse = build_mouse_layer(settings, archive_, quit_);
    ASSERT_TRUE(mouse) << mouse.error().message;
    EXPECT_EQ(mouse->entries.size(), quit_.entries.size() + 1);
    EXPECT_EQ(entry_text(*mouse, "e65e5dabd899c20a"), testing::read_dump_source("tutorial_root.json"));
}

// A failure in the sequence check names the sequence it came from. The "+3" case shows that the
// gates count accepts a leading plus sign: it is read as 3 and only the count comparison fails.
TEST_F(LayersOnQuit, MouseRefusals) {
    struct Case {
        const char* what;
        ModsSettings settings;
        std::string message;
    } cases[] = {
        {"three first names", settings_with("mouse.first", {"a", "b", "c"}),
         "the tutorial's root level: mods.txt: mouse.first wants two names"},
        {"gates that are not a number", settings_with("mouse.gates", {"two"}),
         "mods.txt: mouse.gates: invalid digit found in string"},
        {"another count", settings_with("mouse.gates", {"+3"}),
         "the tutorial's sequence 1: 2 lessons require their objectives, 3 expected"},
    };
    for (const auto& c : cases) {
        auto mouse = build_mouse_layer(c.settings, archive_, quit_);
        ASSERT_FALSE(mouse) << c.what;
        EXPECT_EQ(mouse.error().message, c.message) << c.what;
    }
}

// A brace inside a string fools the object count into a swap that breaks the
// level: the read-back refuses it.
TEST(MouseLayer, ABrokenSwapIsRefused) {
    testing::ScratchDir dir;
    auto sources = testing::read_dump_sources();
    // The title in the dump's tutorial root is edited before the dump is written. The brace scan
    // then counts this title as an object boundary.
    auto& root = testing::dump_entry(sources, testing::entry_name_of_path("levels/tutorial/root.json")).data;
    root = replace_once(root, "\"Über die Steuerung\"", "\"Über }{lesson_mouse\"");
    auto folders = testing::write_dump(dir.path(), sources);
    auto archive = open_dump_archive(folders.romfs / "data.zip");
    ASSERT_TRUE(archive);
    // There is no quit layer here. The refusal comes from the JSON check on the root level that
    // the swap produced.
    auto mouse = build_mouse_layer(testing::dump_settings(sources), *archive, Layer{});
    ASSERT_FALSE(mouse);
    EXPECT_TRUE(mouse.error().message.starts_with(
        "the tutorial's root level: not JSON, or an object with a key twice: "))
        << mouse.error().message;
}

}  // namespace
}  // namespace vantorel::tools::mods
