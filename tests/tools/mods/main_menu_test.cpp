// The main menu's edit and the imports block.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "dump_writer.hpp"
#include "mods_support.hpp"
#include "tools/mods/main_menu.hpp"
#include "tools/mods/quit_layer.hpp"

namespace vantorel::tools::mods {
namespace {
using testing::replace_first;
using testing::replace_once;

// Written in place of "T_NUM_05" and added to the imports in the expected edit.
constexpr std::string_view kNum06 = "5a5a5a5a-3333-4e00-8000-000000000003";
// The handle the demo line's label holds, which the edit replaces with kQuitTextGuid.
constexpr std::string_view kOldText = "7e7e7e7e-4444-4aaa-8bbb-000000000004";

std::string fixture_menu() { return testing::read_dump_source("main_menu.json"); }
// Settings parsed from the dump sources' mods_txt; every test starts from these and the menu text
// above.
ModsSettings fixture_settings() { return testing::dump_settings(testing::read_dump_sources()); }

// An empty list removes the key so a test can ask for a missing setting; any other list replaces
// the key's values.
ModsSettings settings_with(std::string_view key, std::vector<std::string> values) {
    ModsSettings settings = fixture_settings();
    if (values.empty()) settings.values.erase(std::string(key));
    else settings.values[std::string(key)] = std::move(values);
    return settings;
}

// Turns success into a fixed text so a comparison with an expected message fails readably instead
// of reading an absent error.
std::string error_of(const Result<std::string>& result) { return result ? "(no error)" : result.error().message; }

TEST(MainMenu, TheDemoLineBecomesTheQuitLine) {
    const std::string menu = fixture_menu();
    // A delta of 40; each expected step below is a text edit that, through replace_once, must find
    // its target exactly once.
    auto edited = edit_main_menu(menu, fixture_settings(), 40);
    ASSERT_TRUE(edited) << edited.error().message;
    // The same edits spelt out on the text.
    std::string expected = menu;
    // The value block goes right before the filter's cvar line, at its eight tabs, with bool one
    // tab deeper and a comma after the closing brace.
    const std::string cvar = "\t\t\t\t\t\t\t\t\"cvar_name\": \"show_demo\",\n";
    const std::string block = "\t\t\t\t\t\t\t\t\"value\": {\n\t\t\t\t\t\t\t\t\t\"bool\": false\n\t\t\t\t\t\t\t\t},\n";
    expected.insert(expected.find(cvar), block);
    expected = replace_once(expected, "\"handle\": \"" + std::string(kOldText) + "\"",
                            "\"handle\": \"" + std::string(kQuitTextGuid) + "\"");
    expected = replace_once(expected, "\"T_NUM_05\"", "\"" + std::string(kNum06) + "\"");
    expected = replace_once(expected, "\"open_eshop\"", "\"quit_game_confirm\"");
    // 26 characters: seven tabs, the 18 of "collapsed": true, and the newline.
    expected.erase(expected.find("\t\t\t\t\t\t\t\"collapsed\": true,\n"), 26);
    // The two new imports land right after the c0ffee00 line, kNum06 first, then kQuitTextGuid.
    expected = replace_once(expected, "\"00000009-0000-0000-0000-000000000000\",\n\t\t\"c0ffee00-1111-1000-8000-000000000001\",\n",
                            "\"00000009-0000-0000-0000-000000000000\",\n\t\t\"c0ffee00-1111-1000-8000-000000000001\",\n\t\t\"" +
                                std::string(kNum06) + "\",\n\t\t\"" + std::string(kQuitTextGuid) + "\",\n");
    // Three heights each grow by the delta: 240.0, 300.0 and 302.5 become 280.0, 340.0 and 342.5.
    expected = replace_once(expected, "\"height\": 240.0,", "\"height\": 280.0,");
    expected = replace_once(expected, "\"height\": 300.0,", "\"height\": 340.0,");
    expected = replace_once(expected, "\"height\": 302.5,", "\"height\": 342.5,");
    EXPECT_EQ(*edited, expected);
    // The edited text must still parse as JSON.
    EXPECT_TRUE(parse_json(*edited));
}

TEST(MainMenu, HeightZeroLeavesTheHeightsAlone) {
    // With delta 0 the edit needs neither title.container nor title.behind and leaves 240.0 alone;
    // delta 1 with the same settings is refused for the missing container key.
    auto settings = settings_with("title.container", {});
    settings.values.erase("title.behind");
    auto edited = edit_main_menu(fixture_menu(), settings, 0);
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_NE(edited->find("\"height\": 240.0,"), std::string::npos);
    EXPECT_EQ(error_of(edit_main_menu(fixture_menu(), settings, 1)), "mods.txt has no title.container");
}

// The label's value is replaced wherever it stands on the line, here in the key too.
TEST(MainMenu, ALabelHoldingItsValueTwice) {
    // The handle is set to the string handle and title.old_text to handle too, so the label line
    // holds the value as both key and value; both then become the GUID.
    const std::string menu = replace_once(fixture_menu(), "\"handle\": \"" + std::string(kOldText) + "\"",
                                          "\"handle\": \"handle\"");
    auto edited = edit_main_menu(menu, settings_with("title.old_text", {"handle"}), 40);
    ASSERT_TRUE(edited) << edited.error().message;
    const std::string guid(kQuitTextGuid);
    EXPECT_NE(edited->find("\"" + guid + "\": \"" + guid + "\","), std::string::npos);
}

TEST(MainMenu, Refusals) {
    // Each case changes one thing in the menu or the settings and must be refused with exactly its
    // message at delta 40.
    const std::string menu = fixture_menu();
    const std::string quit_name = "\t\t\t\t\t\t\t\"name\": \"QuitLine\",\n";
    // The members of the quit line, from its label to its name line.
    const std::size_t label = menu.find("\t\t\t\t\t\t\t\"label\": {\n\t\t\t\t\t\t\t\t\"handle\": \"7e7e");
    const std::size_t name = menu.find(quit_name);
    const std::string collapsed = "\t\t\t\t\t\t\t\"collapsed\": true,\n";
    // Everything from the first filter after the label up to the quit line's name line.
    const std::string filter_block = menu.substr(menu.find("\t\t\t\t\t\t\t\"filter\": {", label),
                                                 name - menu.find("\t\t\t\t\t\t\t\"filter\": {", label));
    // The collapsed line stands directly before that filter block, so swapping them puts the
    // filter first.
    auto filter_first = replace_first(menu, collapsed + filter_block, filter_block + collapsed);
    const std::string options_name = "\t\t\t\t\t\t\t\"name\": \"OptionsLine\",\n";
    const std::size_t options = menu.find(options_name) + options_name.size();
    // Cutting everything between the end of OptionsLine's name line and the quit name line leaves
    // the quit name directly after OptionsLine.
    auto name_right_after = menu.substr(0, options) + menu.substr(name);
    // The imports block moved to the start of the entry.
    const std::size_t imports_begin = menu.find("\t\"imports\": [\n");
    // The 5 is the length of "\n\t],\n", so the cut block includes its closing bracket and
    // newline.
    const std::size_t imports_end = menu.find("\n\t],\n", imports_begin) + 5;
    std::string imports_early = menu;
    imports_early.erase(imports_begin, imports_end - imports_begin);
    // Reinserted at offset 2, right after the entry's first two characters.
    imports_early.insert(2, menu.substr(imports_begin, imports_end - imports_begin));
    struct Case {
        const char* what;
        std::string menu;
        std::string message;
        ModsSettings settings = fixture_settings();
    } cases[] = {
        {"a four-group num_06", menu, "mods.txt: title.num_06: 1234-5678-9abc-def0 is not a GUID",
         settings_with("title.num_06", {"1234-5678-9abc-def0"})},
        {"a missing key", menu, "mods.txt has no title.new_event", settings_with("title.new_event", {})},
        {"no line before", menu, "the name of the line before: 0 lines, expected exactly one",
         settings_with("title.before", {"Nothing"})},
        {"the demo name right after the name before", name_right_after, "the demo line does not follow OptionsLine"},
        {"the filter before the collapsed box", filter_first,
         "the demo line's parts are not in the order this tool knows"},
        {"a label twice", replace_once(menu, "\"T_NUM_05\"", "\"" + std::string(kOldText) + "\""),
         "the label: 2 lines, expected exactly one"},
        {"no label", menu, "the label: 0 lines, expected exactly one",
         settings_with("title.old_text", {"T_OTHER"})},
        {"no collapsed box", replace_first(menu, collapsed, ""), "the collapsed box: 0 lines, expected exactly one"},
        {"imports before the demo line", imports_early, "the imports come before the demo line: not the entry this tool knows"},
    };
    // The what text labels each failing case.
    for (const auto& c : cases) EXPECT_EQ(error_of(edit_main_menu(c.menu, c.settings, 40)), c.message) << c.what;
}

// An entry with an imports block of the given lines, and what the block reads
// as once `added` is in.
Result<std::string> imports_after(const std::vector<std::string>& guids, const std::vector<std::string>& added,
                                  std::string_view lines_text = {}) {
    // The block holds guids one per line with a comma on all but the last, then one more member;
    // text always holds this built form while lines come from lines_text when given, so a test can
    // hand the edit lines that differ from text.
    std::string text = "{\n\t\"imports\": [\n";
    for (std::size_t i = 0; i < guids.size(); ++i)
        text += "\t\t\"" + guids[i] + "\"" + (i + 1 < guids.size() ? ",\n" : "\n");
    text += "\t],\n\t\"n\": 1\n}";
    EntryLines lines = split_entry_lines(lines_text.empty() ? text : lines_text);
    // The lines are edited in place and joined only on success.
    auto edited = edit_imports_block(lines, text, added);
    if (!edited) return tl::unexpected(edited.error());
    return join_entry_lines(lines);
}

// The same layout imports_after builds, used as the expected result.
std::string block(const std::vector<std::string>& guids) {
    std::string text = "{\n\t\"imports\": [\n";
    for (std::size_t i = 0; i < guids.size(); ++i)
        text += "\t\t\"" + guids[i] + "\"" + (i + 1 < guids.size() ? ",\n" : "\n");
    return text + "\t],\n\t\"n\": 1\n}";
}

TEST(ImportsBlock, GameOrder) {
    // e1, e2 and e3 keep their given order at the front though e3's first group sorts below e2's;
    // the rest sort by the third group first, then the first, so low (1000) precedes a and b
    // (4000) and high (9000), a precedes b, and the repeated a is added once.
    const std::string e1 = "00000001-0000-0000-0000-000000000000", e2 = "00000003-0000-0000-0000-000000000000",
                      e3 = "00000002-0000-0000-0000-000000000000";
    const std::string low = "ffffffff-0000-1000-8000-000000000000", high = "00000000-0000-9000-8000-000000000000";
    const std::string a = "00000000-0000-4000-8000-000000000000", b = "ffffffff-0000-4000-8000-000000000000";
    EXPECT_EQ(*imports_after({e1, e2, e3, low, high}, {b, a, a}), block({e1, e2, e3, low, a, b, high}));
    // Already there: only the other one; both there: the block in its normal form.
    EXPECT_EQ(*imports_after({e1, low, a, high}, {b, a}), block({e1, low, a, b, high}));
    // A line indented with spaces is accepted as input.
    std::string spaced = replace_once(block({e1, low, a, high}), "\t\t\"" + a + "\",", "    \"" + a + "\",");
    EXPECT_EQ(*imports_after({e1, low, a, high}, {a, low}, spaced), block({e1, low, a, high}));
    // The third group first: ffffffff-...-1000 before 00000000-...-2000.
    const std::string third1 = "ffffffff-aaaa-1000-8000-000000000000", third2 = "00000000-aaaa-2000-8000-000000000000";
    EXPECT_EQ(*imports_after({e1, high}, {third2, third1}), block({e1, third1, third2, high}));
}

TEST(ImportsBlock, Refusals) {
    const std::string e1 = "00000001-0000-0000-0000-000000000000";
    const std::string low = "ffffffff-0000-1000-8000-000000000000", high = "00000000-0000-9000-8000-000000000000";
    // When the lines disagree with the built text, as with two GUIDs on one line or high and low
    // swapped only in the lines, the refusal is about one GUID per line; when both hold the swap,
    // it is about the order.
    const std::string two_on_one = replace_once(block({e1, low, high}), "\",\n\t\t\"" + high, "\", \"" + high);
    EXPECT_EQ(imports_after({e1, low, high}, {}, two_on_one).error().message, "the imports are not one GUID per line");
    EXPECT_EQ(imports_after({e1, low, high}, {}, block({e1, high, low})).error().message,
              "the imports are not one GUID per line");
    // Only GUIDs shaped like e1 are present, so nothing can be sorted after them even with one to
    // add.
    EXPECT_EQ(imports_after({e1, "00000002-0000-0000-0000-000000000000"}, {low}).error().message,
              "no import but engine types");
    EXPECT_EQ(imports_after({low, e1, high}, {}).error().message,
              "the imports are not in the order this tool knows (engine types first, the others sorted)");
    EXPECT_EQ(imports_after({e1, high, low}, {}).error().message,
              "the imports are not in the order this tool knows (engine types first, the others sorted)");
    // Uppercase hex does not count as a GUID line.
    EXPECT_EQ(imports_after({e1, "A0000000-0000-1000-8000-000000000000"}, {}).error().message,
              "the imports are not one GUID per line");
    std::string open = block({e1, low});
    // A space before the comma of the closing bracket leaves the block without an end the edit
    // accepts.
    open = replace_once(open, "\t],", "\t] ,");
    EXPECT_EQ(imports_after({e1, low}, {}, open).error().message, "the imports do not end");
}

TEST(ValueBlock, AtTheFiltersIndentation) {
    // The block takes the indentation of the line it is given, three tabs here.
    auto lines = value_block("\t\t\t\"cvar_name\": \"x\",");
    EXPECT_EQ(lines[0], "\t\t\t\"value\": {");
    EXPECT_EQ(lines[1], "\t\t\t\t\"bool\": false");
    EXPECT_EQ(lines[2], "\t\t\t},");
}

}  // namespace
}  // namespace vantorel::tools::mods
