// The line tests, `find_one_line`, the entry lines and `leading_tabs`.
#include <gtest/gtest.h>

#include "tools/mods/entry_lines.hpp"

namespace vantorel::tools::mods {
namespace {

// One row of the table: the test's kind and value, a candidate line, and whether that line must
// pass.
struct LineCase {
    LineTestKind kind;
    const char* value;
    const char* line;
    bool passes;
};

// Name lines allow spaces or tabs around the member but need exactly one space after the colon,
// the trailing comma and the exact value, compared without unescaping, so a"b matches the raw text
// and not its escaped form. Handle, cvar and collapsed lines need the comma, event and field lines
// must lack it, a description only has to begin with the value, and the imports line must be
// exactly one tab, the key and an opening bracket.
TEST(LineTests, Table) {
    using K = LineTestKind;
    const LineCase cases[] = {
        {K::name_line, "Demo", "\t\t\t\"name\": \"Demo\",", true},
        {K::name_line, "Demo", "  \"name\": \"Demo\",  \t", true},
        {K::name_line, "Demo", "\t\"name\": \"Demo\"", false},
        {K::name_line, "Demo", "\t\"name\": \"DemoLine\",", false},
        {K::name_line, "Demo", "\t\"name\":\"Demo\",", false},
        {K::name_line, "a\"b", "\"name\": \"a\"b\",", true},
        {K::name_line, "a\"b", "\"name\": \"a\\\"b\",", false},
        {K::name_line, "a\\b", "\"name\": \"a\\b\",", true},
        {K::handle_line, "T_PLAY", "\t\"handle\": \"T_PLAY\",", true},
        {K::handle_line, "T_PLAY", "\t\"handle\": \"T_PLAY\"", false},
        {K::event_line, "go", "\t\"event_name\": \"go\"", true},
        {K::event_line, "go", "\t\"event_name\": \"go\",", false},
        {K::cvar_line, "demo", "\t\"cvar_name\": \"demo\",", true},
        {K::cvar_line, "demo", "\t\"cvar_name\": \"demo\"", false},
        {K::field_line, "up", "\t\"field_name\": \"up\"", true},
        {K::field_line, "up", "\t\"field_name\": \"up\",", false},
        {K::description_prefix, "Menu/Go", "\t\"debug_description\": \"Menu/Go\"", true},
        {K::description_prefix, "Menu/Go", "\t\"debug_description\": \"Menu/Go further\",", true},
        {K::description_prefix, "Menu/Go", "\t\"debug_description\": \"Menu/G\"", false},
        {K::collapsed_line, "", "\t\t\"collapsed\": true,", true},
        {K::collapsed_line, "", "\t\t\"collapsed\": true", false},
        {K::collapsed_line, "", "\t\t\"collapsed\": false,", false},
        {K::imports_line, "", "\t\"imports\": [", true},
        {K::imports_line, "", "\t\t\"imports\": [", false},
        {K::imports_line, "", "\t\"imports\": [],", false},
        {K::imports_line, "", "\t\"imports\": [ ", false},
        {K::imports_line, "", " \t\"imports\": [", false},
    };
    // On a failure the kind is printed as its number beside the line.
    for (const auto& c : cases)
        EXPECT_EQ(LineTest(c.kind, c.value).passes(c.line), c.passes) << int(c.kind) << " " << c.line;
}

TEST(FindOneLine, CountsTheWholeRange) {
    EntryLines lines = split_entry_lines("\"name\": \"a\",\nx\n\t\"name\": \"a\",\n\"name\": \"b\",");
    LineTest a(LineTestKind::name_line, "a");
    EXPECT_EQ(*find_one_line(lines, 1, 4, a, "the line"), 2u);
    EXPECT_EQ(find_one_line(lines, 0, 4, a, "the label").error().message,
              "the label: 2 lines, expected exactly one");
    EXPECT_EQ(find_one_line(lines, 3, 4, a, "the number").error().message,
              "the number: 0 lines, expected exactly one");
    EXPECT_EQ(find_one_line(lines, 2, 2, a, "empty").error().message, "empty: 0 lines, expected exactly one");
    EXPECT_EQ(find_one_line(lines, 3, 1, a, "reversed").error().message,
              "reversed: 0 lines, expected exactly one");
}

// Splitting at each newline and joining must give back every text byte for byte, a trailing
// newline leaving an empty last line and an empty text one empty line; leading_tabs stops at the
// first character that is not a tab.
TEST(EntryLines, SplitAndJoinGiveTheTextBack) {
    for (std::string_view text : {"", "a", "a\n", "\n\n", "a\n\tb\n}", "{\r\n}"}) {
        EntryLines lines = split_entry_lines(text);
        EXPECT_EQ(join_entry_lines(lines), text);
    }
    EXPECT_EQ(split_entry_lines("a\n"), (EntryLines{"a", ""}));
    EXPECT_EQ(split_entry_lines(""), (EntryLines{""}));
    EXPECT_EQ(leading_tabs("\t\t\"a\": 1"), "\t\t");
    EXPECT_EQ(leading_tabs("\t \t"), "\t");
    EXPECT_EQ(leading_tabs("x\t"), "");
    EXPECT_EQ(leading_tabs("\t\t"), "\t\t");
}

}  // namespace
}  // namespace vantorel::tools::mods
