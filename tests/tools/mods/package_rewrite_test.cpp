// A mission's package list extended with a closure, line by line.
#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "mods_support.hpp"
#include "tools/mods/package_rewrite.hpp"

namespace vantorel::tools::mods {
namespace {
using testing::replace_first;
using testing::replace_once;

// One element of the package list as the test builds it; parent is a row index into the same list,
// and -1 means no parent, which the random test treats as any negative value.
struct Row {
    std::string name;
    std::string guid;
    std::int64_t mask = 1;
    std::int64_t size = 100;
    std::int64_t parent = -1;
};

// A package list in the game's layout: the size in the head, one element a line.
std::string mission_list(const std::vector<Row>& rows, std::string size = "8192") {
    // The segment size is taken as text, not as a number, so the refusals can write values that do
    // not fit in 64 bits, such as 18446744073709551616.
    std::string text = "{\n\t\"version\": 3,\n\t\"segments\": [\n\t\t{\n\t\t\t\"size\": " + size +
                       ",\n\t\t\t\"exported_objects\": [\n\t\t\t\t{\n";
    // Writes one named array with each element on its own line and a comma after all but the last;
    // `last` drops the comma after the closing bracket, which only the parents column needs
    // because it ends the object.
    auto column = [&](std::string_view name, auto cell, bool last) {
        text += "\t\t\t\t\t\"" + std::string(name) + "\": [\n";
        for (std::size_t i = 0; i < rows.size(); ++i)
            text += "\t\t\t\t\t\t" + cell(rows[i]) + (i + 1 < rows.size() ? ",\n" : "\n");
        text += last ? "\t\t\t\t\t]\n" : "\t\t\t\t\t],\n";
    };
    column("list", [](const Row& r) { return "\"" + r.name + "\""; }, false);
    column("guids", [](const Row& r) { return "\"" + r.guid + "\""; }, false);
    column("masks", [](const Row& r) { return std::to_string(r.mask); }, false);
    column("sizes", [](const Row& r) { return std::to_string(r.size); }, false);
    // Every row gets an alignment of 4, so no test can make rows differ by alignment.
    column("align_log2s", [](const Row&) { return std::string("4"); }, false);
    column("parents", [](const Row& r) { return std::to_string(r.parent); }, true);
    // Closes the list object, exported_objects, the segment, segments and the root. The text ends
    // in LF, which the final-LF test removes on purpose.
    return text + "\t\t\t\t}\n\t\t\t]\n\t\t}\n\t]\n}\n";
}

const std::vector<Row> kMission = {
    {"/a.mesh", "ga", 9},   {"/b.mesh", "gb", 1, 100, 2}, {"/m.level", "gm"},
    {"/t1.raw", "gt1", 1, 100, 0}, {"/t2.raw", "gt2", 1, 100, 2},
};

// Paths mapped to what is known of their content; the second list of a JsonFile holds its imports.
// /q.json imports ga, the GUID of /a.mesh, and /p.prefab imports gq, the GUID of /q.json, so p
// must come after q.
const DescribedFiles kDescribed = {
    {"/p.prefab", JsonFile{{"gp"}, {"gq", "?1:gnone", "gnone"}}},
    {"/q.json", JsonFile{{}, {"ga"}}},
    {"/r.raw", NotJson{}},
    {"/a.mesh", NotJson{}},
};

// Turns success into a fixed sentinel so that each refusal can be compared with one EXPECT_EQ
// against the exact message.
std::string error_of(const Result<RewrittenList>& result) {
    return result ? "(no error)" : result.error().message;
}

// A closure holding only /a.mesh, which is already listed: the only change is its mask going from
// 9 to 1. Nothing is inserted, so the rows and the segment size 8192 stay as they were.
TEST(PackageRewrite, NothingInsertedChangesOnlyMasks) {
    // ClosureRow fields in order: name, guid, parent path (empty for none), mask, size, align_log2
    // and in_tail.
    const std::vector<ClosureRow> closure = {{"/a.mesh", "ga", "", 1, 100, 4, false}};
    auto result = rewrite_package_list(mission_list(kMission), closure, kDescribed);
    ASSERT_TRUE(result) << result.error().message;
    std::vector<Row> expected = kMission;
    expected[0].mask = 1;
    EXPECT_EQ(result->text, mission_list(expected));
    EXPECT_EQ(result->note,
              "closure 1 files: soft flag cleared on 1; inserted 0 before the root level (#2) and 0 in the tail "
              "(0.0 MiB by their sizes); 0 held with other mask bits than in the source mission; order checked on 0 "
              "imports of the inserted files (0 import no file of the list)");
}

// q and p are inserted before the root in closure order, and r.raw goes to the tail. /a.mesh keeps
// its source mask minus bit 8 (1, not the closure's 3), which the note counts as held with other
// mask bits. The inserted sizes add up to 1+4095+4096 = 8192 bytes, 0.0078 MiB, which prints as
// 0.0 MiB.
TEST(PackageRewrite, FrontAndTailInsertions) {
    const std::vector<ClosureRow> closure = {
        {"/a.mesh", "ga", "", 3, 100, 4, false},
        {"/q.json", "gq", "", 1, 1, 4, false},
        {"/p.prefab", "gp", "/q.json", 1, 4095, 4, false},
        {"/r.raw", "gr", "/p.prefab", 2, 4096, 4, true},
    };
    // Expected rows: the root moves from row 2 to row 4, so parents 2 become 4, parent 0 stays 0,
    // and r.raw's parent /p.prefab resolves to its new row 3.
    auto result = rewrite_package_list(mission_list(kMission), closure, kDescribed);
    ASSERT_TRUE(result) << result.error().message;
    // Parents at or after the root move by the two front rows; the one before stays.
    const std::vector<Row> expected = {
        {"/a.mesh", "ga", 1},          {"/b.mesh", "gb", 1, 100, 4},   {"/q.json", "gq", 1, 1},
        {"/p.prefab", "gp", 1, 4095, 2}, {"/m.level", "gm"},             {"/t1.raw", "gt1", 1, 100, 0},
        {"/t2.raw", "gt2", 1, 100, 4}, {"/r.raw", "gr", 2, 4096, 3},
    };
    // Two pages of 4096 are added to the source segment size of 8192.
    EXPECT_EQ(result->text, mission_list(expected, std::to_string(8192 + 4096 + 4096)));
    EXPECT_EQ(result->note,
              "closure 4 files: soft flag cleared on 1; inserted 2 before the root level (#2) and 1 in the tail "
              "(0.0 MiB by their sizes); 1 held with other mask bits than in the source mission; order checked on 2 "
              "imports of the inserted files (1 import no file of the list)");
    // 4097 bytes take two pages.
    auto larger = rewrite_package_list(mission_list(kMission), std::vector<ClosureRow>{{"/r.raw", "gr", "", 2, 4097, 4, true}},
                                       kDescribed);
    ASSERT_TRUE(larger) << larger.error().message;
    // One inserted file of 4097 bytes still adds two 4096-byte pages: 8192 + 8192 = 16384.
    EXPECT_NE(larger->text.find("\t\t\t\"size\": 16384,\n"), std::string::npos);
}

// Each case gives one input and the exact refusal expected for it. The cases that pass {q} make
// sure something is inserted.
TEST(PackageRewrite, Refusals) {
    const std::string list = mission_list(kMission);
    const ClosureRow prefab = {"/p.prefab", "gp", "", 1, 10, 4, false};
    const ClosureRow q = {"/q.json", "gq", "", 1, 10, 4, false};
    using Closure = std::vector<ClosureRow>;
    // what labels a failing case, text is the list, closure is passed as given and message is
    // compared whole.
    struct Case {
        const char* what;
        std::string text;
        Closure closure;
        std::string message;
    } cases[] = {
        {"CR", replace_once(list, "\"version\": 3,\n", "\"version\": 3,\r\n"), {}, "the input has CR line ends; the dump's entry has LF only"},
        {"a soft-flagged closure", list, {{"/a.mesh", "ga", "", 9, 1, 4, false}},
         "the closure holds soft-flagged files: it was not made in the vehicle's own mission"},
        {"masks twice", replace_once(list, "\"version\": 3,", "\"version\": {\n\t\t\"masks\": [\n\t\t]\n\t},"), {},
         "2 arrays named masks, expected exactly one"},
        {"a line that is not its element", replace_once(list, "\t\t\t\t\t\t9,\n\t\t\t\t\t\t1,\n", "\t\t\t\t\t\t9, 1,\n"), {},
         "line 23 is not element 0 of masks"},
        {"a root that is not a level", mission_list({{"/a.mesh", "ga"}, {"/t.raw", "gt"}}), {},
         "the last file before the tail is not a level: /a.mesh"},
        {"raw only", mission_list({{"/t.raw", "gt"}}), {}, "the list is raw data only"},
        {"a parent outside", list, {{"/p.prefab", "gp", "/elsewhere", 1, 1, 4, false}},
         "/p.prefab has a parent outside the list and the closure: /elsewhere"},
        {"imports after", list, {prefab, q},
         "/p.prefab (#2) would come before a file it imports (#3 /q.json)"},
        {"not described", list, {{"/x.json", "gx", "", 1, 1, 4, false}}, "/x.json is not described"},
        {"a closure file after the root", list, {{"/t1.raw", "gt1", "/a.mesh", 1, 100, 4, false}},
         "a closure file would come after the root level"},
        {"a path twice", mission_list({{"/a.mesh", "ga"}, {"/a.mesh", "ga"}, {"/m.level", "gm"}}), {},
         "a path would be twice in the list"},
        {"two sizes", replace_once(list, "\"version\": 3,", "\"version\": 3,\n\t\"size\": 1,"), {q},
         "2 segment sizes in the head of the file, expected exactly one"},
        {"a parent row past the list", mission_list({{"/a.mesh", "ga", 1, 1, 7}, {"/m.level", "gm"}}), {},
         "/a.mesh has the parent row 7, beyond the list's 2 rows"},
        {"a size past 64 bits", mission_list(kMission, "18446744073709551616"), {q},
         "the segment size 18446744073709551616 does not fit in 64 bits"},
        {"a negative size", list, {{"/q.json", "gq", "", 1, -5, 4, false}}, "/q.json has the negative size -5"},
        {"a sum past 64 bits", mission_list(kMission, "18446744073709547520"), {q},
         "the inserted sizes overflow the segment size"},
    };
    // The case's label goes with any failure, so a broken refusal is named.
    for (const auto& c : cases) EXPECT_EQ(error_of(rewrite_package_list(c.text, c.closure, kDescribed)), c.message) << c.what;
}

// Rows otherwise equal; only the mask of /a.mesh changes.
TEST(PackageRewrite, ElementLinesAndTheFinalLf) {
    // "9 ," reads as the element 9; a text without its final LF stays so.
    std::string list = mission_list(kMission);
    // A blank before the comma: the element must still be read as 9 and its line rewritten.
    list = replace_once(list, "\t\t\t\t\t\t9,\n", "\t\t\t\t\t\t9 ,\n");
    // Drops the text's final LF; the rewritten text must not gain one back.
    list.pop_back();
    auto result = rewrite_package_list(list, std::vector<ClosureRow>{{"/a.mesh", "ga", "", 1, 100, 4, false}}, kDescribed);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(result->text.ends_with('\n'));
    // The mask line is written anew as "1," with no blank.
    EXPECT_NE(result->text.find("\t\t\t\t\t\t1,\n"), std::string::npos);
}

// One front insertion, /q.json of size 1, adds one page: 8192 + 4096 = 12288. Parents 2 shift to
// 3.
TEST(PackageRewrite, ElementsAreWrittenInTheirValueText) {
    // An escape, a non-ASCII byte, a float and a blank before the comma are
    // written anew.
    std::string list = mission_list(kMission);
    // The escaped slash must be read as /a.mesh and written plain, or the expected text would not
    // match.
    list = replace_once(list, "\t\"/a.mesh\",\n", "\t\"\\/a.mesh\",\n");
    list = replace_once(list, "\t\"gb\",\n", "\t\"gb\xc3\xa9\",\n");
    // The first "\t100,\n" is /a.mesh's size. 1e2 parses as a float, so it comes out as 100.0, as
    // the expected text's own replacement shows.
    list = replace_first(list, "\t100,\n", "\t1e2,\n");
    // The first "\t4,\n" lands in the align_log2s column. Its blank must vanish on output.
    list = replace_first(list, "\t4,\n", "\t4 ,\n");
    auto result = rewrite_package_list(list, std::vector<ClosureRow>{{"/q.json", "gq", "", 1, 1, 4, false}}, kDescribed);
    ASSERT_TRUE(result) << result.error().message;
    const std::vector<Row> expected = {
        {"/a.mesh", "ga", 9},     {"/b.mesh", "gb\\u00e9", 1, 100, 3},  {"/q.json", "gq", 1, 1},
        {"/m.level", "gm"},       {"/t1.raw", "gt1", 1, 100, 0},        {"/t2.raw", "gt2", 1, 100, 3},
    };
    EXPECT_EQ(result->text, replace_first(mission_list(expected, "12288"), "\t100,\n", "\t100.0,\n"));
}

TEST(ValueLineText, Forms) {
    EXPECT_EQ(value_line_text(JsonValue("é/\"")), "\"\\u00e9/\\\"\"");
    EXPECT_EQ(value_line_text(JsonValue(std::int64_t(-1))), "-1");
    EXPECT_EQ(value_line_text(JsonValue(1.5)), "1.5");
    EXPECT_EQ(value_line_text(JsonValue(nullptr)), "null");
    // A size line is read only with a leading tab, a trailing comma and a number between them;
    // lines lacking any of these read as empty at the outer level.
    EXPECT_FALSE(size_line_value("\t\"size\": 12"));
    EXPECT_FALSE(size_line_value("\"size\": 12,"));
    EXPECT_FALSE(size_line_value("\t\"size\": ,"));
    // Two dereferences: the outer layer says the line matched, the inner one holds the value.
    EXPECT_EQ(**size_line_value("\t\t\"size\": 12,"), 12u);
}

}  // namespace
}  // namespace vantorel::tools::mods

namespace vantorel::tools::mods {
namespace {

// The six columns of a written list, read straight from the parsed value.
struct ReadColumns {
    // Names and GUIDs are read as strings, all other columns as signed 64-bit values.
    std::vector<std::string> names, guids;
    std::vector<std::int64_t> masks, sizes, aligns, parents;
};

// Reads the written list through the generic JSON parser, not the rewriter's line reader, so the
// random test checks the output independently. It reaches exported_objects[0] of segments[0] and
// uses at(), which throws if either array is empty.
ReadColumns read_columns(const JsonValue& root) {
    const auto& segments = std::get<JsonValue::Array>(root.find("segments")->data);
    const auto& objects = std::get<JsonValue::Array>(segments.at(0).find("exported_objects")->data);
    const JsonValue& list = objects.at(0);
    auto strings = [&](const char* key) {
        std::vector<std::string> out;
        for (const auto& v : std::get<JsonValue::Array>(list.find(key)->data)) out.push_back(std::get<std::string>(v.data));
        return out;
    };
    // A non-negative integer may parse as unsigned, so both kinds are folded into int64_t.
    auto integers = [&](const char* key) {
        std::vector<std::int64_t> out;
        for (const auto& v : std::get<JsonValue::Array>(list.find(key)->data))
            out.push_back(v.kind() == JsonKind::Signed ? std::get<std::int64_t>(v.data)
                                                        : std::int64_t(std::get<std::uint64_t>(v.data)));
        return out;
    };
    return {strings("list"), strings("guids"), integers("masks"), integers("sizes"), integers("align_log2s"),
            integers("parents")};
}

// 400 random missions and closures drawn from a fixed seed, so every run sees the same cases. A
// refusal must carry one of the known messages; an accepted rewrite must parse and keep every
// mission row, with its parent, and every closure file exactly once.
TEST(PackageRewrite, RandomListsAndClosures) {
    const std::vector<std::string> messages = {
        "a path would be twice in the list", "has a parent outside the list and the closure",
        "would come before a file it imports", "a closure file would come after the root level",
        "is not described", "the list is raw data only", "the last file before the tail is not a level"};
    std::mt19937 random(2718);
    std::size_t rewritten = 0;
    for (int round = 0; round < 400; ++round) {
        auto pick = [&](std::size_t n) { return std::size_t(random() % n); };
        // The mission: ordinary files, the root level, a ".raw" tail.
        std::vector<Row> rows;
        // At least one file comes before the root, and the tail has 0 to 3 raw rows.
        const std::size_t before = 1 + pick(6), raws = pick(4);
        for (std::size_t i = 0; i < before; ++i) rows.push_back({"/f" + std::to_string(i) + ".mesh", "g" + std::to_string(i)});
        rows.push_back({"/root.level", "groot"});
        for (std::size_t i = 0; i < raws; ++i) rows.push_back({"/t" + std::to_string(i) + ".raw", "gt" + std::to_string(i)});
        for (auto& row : rows) {
            row.mask = std::int64_t(pick(16));
            row.size = std::int64_t(pick(9000));
            // One row in three gets a parent, drawn from any row of the list, itself included.
            row.parent = pick(3) == 0 ? std::int64_t(pick(rows.size())) : -1;
        }
        // The closure: some of the mission's files, some new ones, parents among them.
        std::vector<ClosureRow> closure;
        DescribedFiles described;
        const std::size_t count = 1 + pick(6);
        for (std::size_t i = 0; i < count; ++i) {
            const bool old = pick(2) == 0;
            const bool tail = pick(3) == 0;
            ClosureRow row;
            // Reused names come only from the files before the root, so an old closure file is
            // never a tail row.
            row.name = old ? rows[pick(before)].name : "/n" + std::to_string(i) + (tail ? ".raw" : ".json");
            // An old file gets a GUID unlike the list's own, so it must keep the list's GUID, as
            // checked below.
            row.guid = old ? "gold" + std::to_string(i) : "gn" + std::to_string(i);
            // Bit 8 is cleared because a soft-flagged closure is refused outright, which would end
            // every such round early.
            row.mask = std::int64_t(pick(16)) & ~std::int64_t(8);
            row.size = std::int64_t(pick(9000));
            row.align_log2 = 4;
            // Only new .raw files are marked for the tail.
            row.in_tail = tail && !old;
            if (pick(3) == 0 && !closure.empty()) row.parent = closure[pick(closure.size())].name;
            // This may replace a parent taken from the closure with a row of the list.
            if (pick(4) == 0) row.parent = rows[pick(rows.size())].name;
            JsonFile file;
            // A file may import a list GUID or the GUID of an earlier closure file.
            if (pick(2) == 0) file.imports.push_back(rows[pick(rows.size())].guid);
            if (pick(3) == 0 && !closure.empty()) file.imports.push_back(closure[pick(closure.size())].guid);
            // A repeated name overwrites the earlier description, so one path has one description.
            described[row.name] = file;
            closure.push_back(row);
        }
        const std::string text = mission_list(rows);
        auto result = rewrite_package_list(text, closure, described);
        if (!result) {
            const std::string& message = result.error().message;
            EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                    [&](const std::string& m) { return message.find(m) != std::string::npos; }))
                << message;
            // A refused round has nothing more to check.
            continue;
        }
        ++rewritten;
        auto value = parse_json(result->text);
        ASSERT_TRUE(value) << result->text;
        const ReadColumns out = read_columns(*value);
        std::map<std::string, std::size_t> at;
        for (std::size_t i = 0; i < out.names.size(); ++i) at[out.names[i]] = i;
        // A name appearing twice would collapse in the map, making it smaller than the column.
        ASSERT_EQ(at.size(), out.names.size()) << "a name twice";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::size_t p = at.at(rows[i].name);
            EXPECT_EQ(out.guids[p], rows[i].guid);
            EXPECT_EQ(out.sizes[p], rows[i].size);
            // A mission row keeps its mask or loses only bit 8.
            EXPECT_TRUE(out.masks[p] == rows[i].mask || out.masks[p] == (rows[i].mask & ~std::int64_t(8)));
            // Parents are compared by the name they point at, because insertions move row indices.
            if (rows[i].parent < 0) EXPECT_LT(out.parents[p], 0);
            else EXPECT_EQ(out.names.at(std::size_t(out.parents[p])), rows[std::size_t(rows[i].parent)].name);
        }
        const std::size_t root = at.at("/root.level");
        for (const auto& row : closure) {
            EXPECT_EQ(std::count(out.names.begin(), out.names.end(), row.name), 1) << row.name;
            if (!row.in_tail) {
                // A closure file not in the tail must sit before the root level.
                EXPECT_LT(at.at(row.name), root) << row.name;
            }
            EXPECT_EQ(out.masks[at.at(row.name)] & 8, 0) << row.name;
        }
    }
    // Requires that at least 40 of the 400 rounds are accepted, so that the checks on output
    // really run.
    EXPECT_GT(rewritten, 40u);
}

}  // namespace
}  // namespace vantorel::tools::mods
