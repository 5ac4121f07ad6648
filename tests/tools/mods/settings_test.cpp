// mods.txt: its grammar and the two lookups.
#include <gtest/gtest.h>

#include "tools/mods/settings.hpp"

namespace vantorel::tools::mods {
namespace {

using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

struct GrammarCase {
    const char* what;
    std::string text;
    Values values;
    // Parsed is not checked when a case expects an error, so those cases leave the map empty.
    std::string error;  // empty when the text parses
};

TEST(ModsSettings, Grammar) {
    const GrammarCase cases[] = {
        {"CR LF reads as LF", "a 1\r\nb 2 3\r\n", {{"a", {"1"}}, {"b", {"2", "3"}}}, ""},
        {"a stray CR separates words", "a x\ry\n", {{"a", {"x", "y"}}}, ""},
        {"comments with and without a blank, indented", "#c\n# c\n   \t# c d\nk v\n", {{"k", {"v"}}}, ""},
        {"a value may begin with #", "k v #w\n", {{"k", {"v", "#w"}}}, ""},
        {"U+3000 and U+00A0 separate words", "k\u3000v1\u00a0v2", {{"k", {"v1", "v2"}}}, ""},
        {"keys keep their case", "K a\nk b", {{"K", {"a"}}, {"k", {"b"}}}, ""},
        {"no final LF", "k v", {{"k", {"v"}}}, ""},
        {"line numbers count blank and comment lines", "\n# c\n\nk\n", {},
         "mods.txt, line 4: k has no value"},
        {"a key a second time names the later line", "x 1\n\nk 1\n\n\n\n\n\nk 2\n", {},
         "mods.txt, line 9: k a second time"},
        {"no value is tested before a second time", "k 1\nk\n", {}, "mods.txt, line 2: k has no value"},
        {"CR LF lines are counted once", "a 1\r\n\r\nb\r\n", {}, "mods.txt, line 3: b has no value"},
    };
    // Each case is parsed on its own. A case with an empty error must parse to exactly its map.
    // Any other case must fail with exactly its message, 1-based line number included. c.what
    // names the case in any failure report.
    for (const auto& c : cases) {
        auto parsed = parse_mods_settings(c.text);
        if (c.error.empty()) {
            // ASSERT because the next line dereferences parsed. A failing case ends the whole
            // test, so later cases are not run.
            ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().message;
            EXPECT_EQ(parsed->values, c.values) << c.what;
        } else {
            // ASSERT because the next line reads parsed.error(), which needs a failed result.
            ASSERT_FALSE(parsed) << c.what;
            EXPECT_EQ(parsed.error().message, c.error) << c.what;
        }
    }
}

// mods_value wants exactly one word and reports the count otherwise ("two b c" gives 2 values).
// mods_values accepts any count. Both give the same message for a key that is absent.
TEST(ModsSettings, Lookups) {
    auto settings = parse_mods_settings("one a\ntwo b c\n");
    ASSERT_TRUE(settings);
    EXPECT_EQ(*mods_value(*settings, "one"), "a");
    EXPECT_EQ(mods_values(*settings, "two")->size(), 2u);
    EXPECT_EQ(mods_value(*settings, "two").error().message, "mods.txt: two has 2 values, 1 expected");
    EXPECT_EQ(mods_value(*settings, "three").error().message, "mods.txt has no three");
    EXPECT_EQ(mods_values(*settings, "three").error().message, "mods.txt has no three");
}

}  // namespace
}  // namespace vantorel::tools::mods
