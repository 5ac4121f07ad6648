// The level's spawner line and imports list.
#include <gtest/gtest.h>

#include "mods_support.hpp"
#include "tools/mods/spawner.hpp"

namespace vantorel::tools::mods {
namespace {
using testing::replace_once;

// The first entry in each fixture's imports. The out-of-order refusal expects these engine entries
// ahead of the sorted GUIDs.
constexpr std::string_view kEngine = "00000001-0000-0000-0000-000000000000";
constexpr std::string_view kOld = "aaaaaaaa-0000-1000-8000-000000000001";    // sorts by its third group
constexpr std::string_view kNew = "bbbbbbbb-0000-2000-8000-000000000002";
constexpr std::string_view kLast = "cccccccc-0000-3000-8000-000000000003";
// The prefab GUIDs that edit_spawner is told it may meet on the spawner line. A line naming any
// other GUID, like the dddddddd case in Refusals, is refused.
const std::vector<std::string> kKnown = {std::string(kOld), std::string(kNew), std::string(kLast)};

// Builds a level text: the imports array opened by `open`, one import per line at two tabs with a
// comma on all but the last, then a "spawn" object holding the spawner line and "at": 1. The
// defaults give a spawner naming kOld with a trailing comma and imports engine, kOld, kLast. The
// text ends "\n}\n".
std::string level(std::string spawner = "\t\t\"player_prefab\": \"" + std::string(kOld) + "\",",
                  std::vector<std::string> imports = {std::string(kEngine), std::string(kOld), std::string(kLast)},
                  std::string open = "\t\"imports\": [") {
    std::string text = "{\n" + open + "\n";
    for (std::size_t i = 0; i < imports.size(); ++i)
        text += "\t\t\"" + imports[i] + "\"" + (i + 1 < imports.size() ? ",\n" : "\n");
    // A spawner line without a comma is the object's last member.
    const std::string members = spawner.ends_with(',') ? spawner + "\n\t\t\"at\": 1" : "\t\t\"at\": 1,\n" + spawner;
    return text + "\t],\n\t\"spawn\": {\n" + members + "\n\t}\n}\n";
}

// Edits the player_prefab line to guid. It folds a refusal into the same string as an output by
// prefixing "error: ", so a single EXPECT_EQ compares both kinds of result.
std::string edited(const std::string& text, std::string_view guid = kNew) {
    auto result = edit_spawner(text, "player_prefab", guid, kKnown);
    return result ? *result : "error: " + result.error().message;
}

// Expectations are built with level() too, so each must differ from its input only in the spawner
// line and the imports. With kNew, the GUID goes between kOld and kLast, its sorted place.
TEST(Spawner, Edits) {
    const std::string old_line = "\t\t\"player_prefab\": \"" + std::string(kOld) + "\",";
    const std::string new_line = "\t\t\"player_prefab\": \"" + std::string(kNew) + "\",";
    const std::string s = std::string(kEngine), o = std::string(kOld), n = std::string(kNew), l = std::string(kLast);
    // In the middle, keeping two tabs, the comma and the final LF.
    EXPECT_EQ(edited(level()), level(new_line, {s, o, n, l}));
    // Without a comma.
    EXPECT_EQ(edited(level(old_line.substr(0, old_line.size() - 1))),
              level(new_line.substr(0, new_line.size() - 1), {s, o, n, l}));
    // Appended last: the former last line gains a comma.
    EXPECT_EQ(edited(level(old_line, {s, o, n}), kLast),
              level("\t\t\"player_prefab\": \"" + l + "\",", {s, o, n, l}));
    // Behind "?3:" the prefix is cleared and no line added.
    EXPECT_EQ(edited(level(old_line, {s, o, "?3:" + n, l})), level(new_line, {s, o, n, l}));
    // No final LF stays without one.
    std::string bare = level();
    // Drops the final LF that level() always writes.
    bare.pop_back();
    std::string expected = level(new_line, {s, o, n, l});
    // The expected text loses its LF too, so the edit must not add one.
    expected.pop_back();
    EXPECT_EQ(edited(bare), expected);
}

// Every case is edited to the default new prefab kNew, and each must fail with exactly its own
// message. The refusals cover line ends, the spawner line's exact form, the imports list's shape
// and order, and agreement with the JSON parser.
TEST(Spawner, Refusals) {
    const std::string old_line = "\t\t\"player_prefab\": \"" + std::string(kOld) + "\",";
    const std::string s = std::string(kEngine), o = std::string(kOld), n = std::string(kNew), l = std::string(kLast);
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    } cases[] = {
        {"CR", replace_once(level(), "\n\t],", "\r\n\t],"), "the input has CR line ends; the dump's entry has LF only"},
        {"blanks", level("    \"player_prefab\": \"" + o + "\","),
         "the spawner line is not one this tool knows: \"player_prefab\": \"" + o + "\","},
        {"trailing text", level(old_line + " 1"),
         "the spawner line is not one this tool knows: \"player_prefab\": \"" + o + "\", 1"},
        {"an unknown prefab", level("\t\t\"player_prefab\": \"dddddddd-0000-3000-8000-000000000003\","),
         "the spawner line is not one this tool knows: \"player_prefab\": \"dddddddd-0000-3000-8000-000000000003\","},
        {"the key on two lines", level(old_line + "\n\t\t\"note\": \"player_prefab\","),
         "2 lines name player_prefab, expected exactly one"},
        {"already spawned", level("\t\t\"player_prefab\": \"" + n + "\","), "the level already spawns that vehicle"},
        {"imports at another depth", level(old_line, {s, o, l}, "\t\t\"imports\": ["),
         "0 imports lists, expected exactly one"},
        {"a duplicate", level(old_line, {s, o, n, "?3:" + n, l}), "the result's imports are wrong"},
        {"two on a line",
         replace_once(level(), "\t\t\"" + o + "\",\n\t\t\"" + l + "\"\n", "\t\t\"" + o + "\", \"" + l + "\"\n"),
         "the imports are not one GUID per line"},
        {"engine types only", level(old_line, {s}), "no import but engine types"},
        {"out of order", level(old_line, {s, l, o}),
         "the imports are not in the order this tool knows (engine types first, the others sorted)"},
        {"the old prefab missing", level(old_line, {s, l}), "the old prefab is not among the level's imports"},
        {"lines the parser reads otherwise", replace_once(level(), "\t],\n", "\t],\n\t\"imports\": [\"x\"],\n"),
         "the imports read here are not those the parser reads"},
    };
    // The "error: " prefix from edited() keeps an output that happens to equal a message from
    // passing as a refusal.
    for (const auto& c : cases) EXPECT_EQ(edited(c.text), "error: " + c.message) << c.what;
    // A new prefab that is no GUID has no place in the sorted imports.
    EXPECT_EQ(edited(level(), "prefab-x"), "error: the new prefab prefab-x is not a GUID");
}

// An import line is two tabs, a quote, an optional "?digits:" prefix with at least one digit, a
// lowercase GUID, a closing quote, an optional comma and nothing else. Each rejected case breaks
// one of these rules.
TEST(ImportLine, Forms) {
    const std::string g(kOld);
    struct Case {
        std::string line;
        // nullopt when the line is not an import line. Otherwise it holds the prefix, which is
        // empty when absent, and the GUID.
        std::optional<ImportLine> import;
    } cases[] = {
        {"\t\t\"" + g + "\",", ImportLine{"", g}},
        {"\t\t\"" + g + "\"", ImportLine{"", g}},
        {"\t\t\"?12:" + g + "\"", ImportLine{"?12:", g}},
        {"\t\t\"?:" + g + "\"", std::nullopt},
        {"\t\t\"?1a:" + g + "\"", std::nullopt},
        {"\t\t\"" + g + "\" ", std::nullopt},
        {"\t\"" + g + "\"", std::nullopt},
        {"\t\t\"", std::nullopt},
        {"\t\t\"\"", std::nullopt},
        {"\t\t\"AAAAAAAA-0000-1000-8000-000000000001\"", std::nullopt},
    };
    // The line itself labels a failing case.
    for (const auto& c : cases) EXPECT_EQ(parse_import_line(c.line), c.import) << c.line;
}

}  // namespace
}  // namespace vantorel::tools::mods
