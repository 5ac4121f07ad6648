// Package lists: reading the six columns, describing files, and the closure of
// a vehicle's prefab.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "mods_support.hpp"
#include "tools/mods/package_closure.hpp"
#include "tools/mods/package_list.hpp"

namespace vantorel::tools::mods {
namespace {
using testing::replace_once;

// A package list entry whose six arrays hold the given element texts.
std::string list_text(std::string list, std::string guids, std::string masks, std::string sizes,
                      std::string aligns, std::string parents) {
    // The six arrays sit at segments[0].exported_objects[0]; the outer size member gives the fault
    // cases something off that path to corrupt.
    return "{\n\t\"segments\": [\n\t\t{\n\t\t\t\"size\": 8192,\n\t\t\t\"exported_objects\": [\n\t\t\t\t{\n"
           "\t\t\t\t\t\"list\": [" + list + "],\n\t\t\t\t\t\"guids\": [" + guids + "],\n"
           "\t\t\t\t\t\"masks\": [" + masks + "],\n\t\t\t\t\t\"sizes\": [" + sizes + "],\n"
           "\t\t\t\t\t\"align_log2s\": [" + aligns + "],\n\t\t\t\t\t\"parents\": [" + parents + "]\n"
           "\t\t\t\t}\n\t\t\t]\n\t\t}\n\t]\n}\n";
}

// Two rows, /a.level and /b.prefab; by default b's parent is row 0 and a has none, marked -1.
std::string two_rows(std::string sizes = "10, 20", std::string parents = "-1, 0") {
    return list_text("\"/a.level\", \"/b.prefab\"", "\"g-a\", \"g-b\"", "1, 9", sizes, "4, 4", parents);
}

TEST(PackageList, ReadsTheColumns) {
    auto rows = read_package_list(two_rows());
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->list, (std::vector<std::string>{"/a.level", "/b.prefab"}));
    EXPECT_EQ(rows->guids, (std::vector<std::string>{"g-a", "g-b"}));
    EXPECT_EQ(rows->masks, (std::vector<std::int64_t>{1, 9}));
    EXPECT_EQ(rows->sizes, (std::vector<std::int64_t>{10, 20}));
    EXPECT_EQ(rows->parents, (std::vector<std::int64_t>{-1, 0}));
}

TEST(PackageList, Refusals) {
    const std::string rows = two_rows();
    // Renames the first quoted occurrence of key, its two quotes included (key.size() + 2), to
    // "other", so that array goes missing.
    auto without = [&](std::string_view key) {
        std::string text = rows;
        text.replace(text.find(std::string("\"") + std::string(key) + "\""), key.size() + 2, "\"other\"");
        return text;
    };
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"{", "not JSON: "},
        {"{\"segments\": [{\"exported_objects\": []}]}", "no package list in it"},
        {"{\"segments\": {\"0\": {\"exported_objects\": {\"0\": {}}}}}", "no array list"},
        {without("align_log2s"), "no array align_log2s"},
        {two_rows("10, 20, 30"), "the six arrays do not have the same length"},
        {two_rows("10, 1.5"), "not an integer"},
        {two_rows("10, 1e1"), "not an integer"},
        {two_rows("10, 9223372036854775808"), "not an integer"},
        {list_text("\"/a\", 5", "\"g\", \"h\"", "1, 1", "1, 1", "1, 1", "-1, -1"), "not a string"},
        {two_rows("10, 20", "-1, 2"), "/b.prefab has the parent row 2, beyond the list's 2 rows"},
    };
    for (const auto& c : cases) {
        auto read = read_package_list(c.text);
        ASSERT_FALSE(read) << c.text;
        // Messages are compared by prefix, so "not JSON: " matches whatever the parser adds after
        // it.
        EXPECT_TRUE(read.error().message.starts_with(c.message)) << read.error().message;
    }
    // The pointer's "0" is a member name in an object, an index in an array.
    auto as_members = read_package_list(
        "{\"segments\": {\"0\": {\"exported_objects\": {\"0\": {\"list\": [], \"guids\": [], \"masks\": [], "
        "\"sizes\": [], \"align_log2s\": [], \"parents\": []}}}}}");
    // A "0" member in objects works as well as index 0, and empty arrays read as an empty list.
    EXPECT_TRUE(as_members) << as_members.error().message;
    // The largest int64, 9223372036854775807, is still accepted where one past it is not.
    EXPECT_TRUE(read_package_list(two_rows("10, 9223372036854775807", "-1, -1")));
}

// The arrays at the list's pointer as the parsed document holds them, each
// element in compact JSON; or the message reading them gives.
std::string arrays_in_document(std::string_view text) {
    // The reference reading: parse the whole document, then walk the same path.
    auto value = parse_json(text);
    if (!value) return value.error().message;
    const JsonValue* at = &*value;
    // In an object the token is looked up as a member name; in a non-empty array only "0" is
    // allowed and takes the first element; anything else ends the walk with the same message
    // package_list_arrays gives.
    for (std::string_view token : {"segments", "0", "exported_objects", "0"}) {
        if (at->kind() == JsonKind::Object) at = at->find(token);
        else if (at->kind() == JsonKind::Array && token == "0" && !std::get<JsonValue::Array>(at->data).empty())
            at = &std::get<JsonValue::Array>(at->data)[0];
        else at = nullptr;
        if (!at) return "no package list in it";
    }
    std::vector<const JsonValue::Array*> arrays;
    // Arrays are checked in kPackageArrayNames order, so the first one missing or of another kind
    // is the one reported.
    for (auto name : kPackageArrayNames) {
        const JsonValue* member = at->kind() == JsonKind::Object ? at->find(name) : nullptr;
        if (!member || member->kind() != JsonKind::Array) return "no array " + std::string(name);
        arrays.push_back(&std::get<JsonValue::Array>(member->data));
    }
    std::string out;
    for (const auto* array : arrays) {
        // Lengths are compared with the first array, and a mismatch discards everything written so
        // far.
        if (array->size() != arrays[0]->size()) return "the six arrays do not have the same length";
        // out += ' ' appends a space and yields out, so each element follows a space: [1, 9]
        // becomes " 1 9" and then a newline.
        for (const auto& element : *array) write_json_compact(element, false, out += ' ');
        out += '\n';
    }
    return out;
}

std::string arrays_read(std::string_view text) {
    // The same format from package_list_arrays' columns, each cell turned back into a value by
    // cell_value; an error returns its message, so the two readings must also fail with the same
    // text.
    auto arrays = package_list_arrays(text);
    if (!arrays) return arrays.error().message;
    std::string out;
    for (const auto& column : arrays->columns) {
        for (const auto& cell : column) write_json_compact(cell_value(cell), false, out += ' ');
        out += '\n';
    }
    return out;
}

TEST(PackageListArrays, AgreeWithTheParsedDocument) {
    const std::string rows = two_rows();
    const std::string six = "\"list\": [\"/a\"], \"guids\": [\"g\"], \"masks\": [1], \"sizes\": [2], "
                            "\"align_log2s\": [4], \"parents\": [-1]";
    // Every text here must read the same both ways, whether it succeeds or fails.
    const std::string cases[] = {
        rows,
        // A member named twice counts with its later value, whatever the earlier was.
        replace_once(rows, "\"list\": [", "\"list\": 5, \"list\": [\"/x\", \"/y\"], \"list\": ["),
        replace_once(rows, "\"parents\": [-1, 0]", "\"parents\": [-1, 0], \"parents\": {}"),
        "{\"segments\": [{\"exported_objects\": [{" + six + "}]}], \"segments\": []}",
        "{\"segments\": 1, \"segments\": [{\"exported_objects\": [{" + six + "}, {}]}, 2]}",
        "{\"segments\": [{\"exported_objects\": [{" + six + "}], \"exported_objects\": [{" +
            replace_once(six, "[1]", "[7]") + "}]}]}",
        "{\"segments\": [{\"exported_objects\": [5]}]}",
        "{\"segments\": {\"0\": {\"exported_objects\": {\"0\": {" + six + "}}}}}",
        "{\"segments\": [{\"exported_objects\": [{" + six + ", \"list\": [\"/a\", \"/b\"]}]}]}",
        // Every kind of element, escapes and nesting.
        "{\"segments\": [{\"exported_objects\": [{\"list\": [null, true, false, \"\\u00e9\\/\", \"\"], "
        "\"guids\": [1.50, -0, 1e400, 18446744073709551615, -9223372036854775808], "
        "\"masks\": [[], [1, [2, {\"a\": null}]], {}, {\"k\": \"v\", \"k\": 2}, -1], "
        "\"sizes\": [0, 0, 0, 0, 0], \"align_log2s\": [0, 0, 0, 0, 0], \"parents\": [0, 0, 0, 0, 0]}]}]}",
        // Faults anywhere in the text, on the path or off it.
        rows + "x",
        replace_once(rows, "\"size\": 8192", "\"size\": [" + std::string(200, '[') + std::string(200, ']') + "]"),
        replace_once(rows, "\"g-a\"", "\"g-a\" \"g-b\""),
        replace_once(rows, "\"size\": 8192", "\"size\": \"\\x\""),
    };
    for (const auto& text : cases) EXPECT_EQ(arrays_read(text), arrays_in_document(text)) << text;
}

// Top-level text that is not an object, empty and blank included, is NotJson; an object that does
// not parse, including a raw 0xff byte in a string, is BadJson; otherwise exports and imports keep
// only their string elements, and a non-array imports gives none.
TEST(DescribeBytes, Kinds) {
    struct Case {
        std::string bytes;
        DescribedFile kind;
    } cases[] = {
        {"[1, 2]", NotJson{}},
        {"", NotJson{}},
        {" \t\r\n", NotJson{}},
        {"{ broken", BadJson{}},
        {"{\"a\": \"\xff\"}", BadJson{}},
        {" \n{\"exports\": [\"e1\", 5, \"e2\"], \"imports\": \"no\"}", JsonFile{{"e1", "e2"}, {}}},
        {"{\"imports\": [\"?1:i1\", \"i2\"]}", JsonFile{{}, {"?1:i1", "i2"}}},
        {"{}", JsonFile{}},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_bytes(c.bytes), c.kind) << c.bytes;
}

TEST(TailStart, RawRunAtTheEnd) {
    using Names = std::vector<std::string>;
    // The index where the trailing run of names ending in .raw starts, or the size when the last
    // name is not one: "raw" lacks the dot, so in the third case the run is just ".raw" at index
    // 2.
    EXPECT_EQ(tail_start(Names{"/a.level", "/b.raw", "/c.raw"}), 1u);
    EXPECT_EQ(tail_start(Names{"/b.raw", "/a.level"}), 2u);
    EXPECT_EQ(tail_start(Names{"/b.raw", "raw", ".raw"}), 2u);
    EXPECT_EQ(tail_start(Names{"/b.raw"}), 0u);
    EXPECT_EQ(tail_start(Names{}), 0u);
}

// A home list given as rows: name, guid, parent row.
struct HomeRow {
    std::string name;
    std::string guid;
    // -1 means no parent row.
    std::int64_t parent = -1;
};

// Row i gets mask i, size 100 + i and align_log2 4, so a closure row's cells show which home row
// it came from.
PackageList home_list(const std::vector<HomeRow>& rows) {
    PackageList list;
    std::int64_t n = 0;
    for (const auto& row : rows) {
        list.list.push_back(row.name);
        list.guids.push_back(row.guid);
        list.masks.push_back(n);
        list.sizes.push_back(100 + n);
        list.align_log2s.push_back(4);
        list.parents.push_back(row.parent);
        ++n;
    }
    return list;
}

// An error becomes a single entry, and rows in the raw tail are marked (tail).
std::vector<std::string> closure_names(const Result<std::vector<ClosureRow>>& closure) {
    std::vector<std::string> names;
    if (!closure) return {"error: " + closure.error().message};
    for (const auto& row : *closure) names.push_back(row.name + (row.in_tail ? " (tail)" : ""));
    return names;
}

TEST(PackageClosure, Table) {
    using Names = std::vector<std::string>;
    // The closure comes out in home-list order: the prefab matches with no or two leading slashes,
    // GUIDs resolve through a row's guid and a JSON file's exports, unknown or ?-prefixed imports
    // add nothing, rows whose parent is reached are pulled in, a cycle stops, and a reached file
    // missing from described is refused.
    const DescribedFiles none_json = {{"/p.prefab", NotJson{}}, {"/m.mesh", NotJson{}}, {"/x.raw", NotJson{}},
                                      {"/l.level", NotJson{}}};
    struct Case {
        const char* what;
        std::vector<HomeRow> rows;
        DescribedFiles described;
        std::string prefab;
        Names expected;
    } cases[] = {
        {"a lone root", {{"/l.level", "gl"}, {"/p.prefab", "gp"}, {"/m.mesh", "gm"}}, none_json, "p.prefab",
         {"/p.prefab"}},
        {"two leading slashes", {{"/l.level", "gl"}, {"/p.prefab", "gp"}}, none_json, "//p.prefab", {"/p.prefab"}},
        {"not in the list", {{"/l.level", "gl"}}, none_json, "p.prefab",
         {"error: /p.prefab is not in the package list"}},
        {"two providers of one GUID",
         {{"/a.mesh", "g1"}, {"/p.prefab", "gp"}, {"/b.json", "gb"}, {"/c.mesh", "gc"}},
         {{"/p.prefab", JsonFile{{}, {"g1", "gnone"}}}, {"/a.mesh", NotJson{}}, {"/b.json", JsonFile{{"g1"}, {}}},
          {"/c.mesh", NotJson{}}},
         "/p.prefab", {"/a.mesh", "/p.prefab", "/b.json"}},
        {"an import behind ? is skipped",
         {{"/a.mesh", "g1"}, {"/p.prefab", "gp"}},
         {{"/p.prefab", JsonFile{{}, {"?1:g1", "?g1"}}}, {"/a.mesh", NotJson{}}}, "/p.prefab", {"/p.prefab"}},
        {"a child is pulled in, bad JSON adds nothing",
         {{"/p.prefab", "gp"}, {"/c.mesh", "gc", 0}, {"/d.mesh", "gd", 1}, {"/e.mesh", "ge"}},
         {{"/p.prefab", BadJson{}}, {"/c.mesh", NotJson{}}, {"/d.mesh", NotJson{}}}, "/p.prefab",
         {"/p.prefab", "/c.mesh", "/d.mesh"}},
        {"a cycle ends",
         {{"/p.prefab", "gp"}, {"/q.json", "gq"}},
         {{"/p.prefab", JsonFile{{}, {"gq"}}}, {"/q.json", JsonFile{{}, {"gp"}}}}, "/p.prefab",
         {"/p.prefab", "/q.json"}},
        {"a reached file not described",
         {{"/p.prefab", "gp"}, {"/q.json", "gq"}},
         {{"/p.prefab", JsonFile{{}, {"gq"}}}}, "/p.prefab", {"error: /q.json is not described"}},
        {"raw files in the tail and in the middle",
         {{"/p.prefab", "gp"}, {"/m.raw", "gm"}, {"/l.level", "gl"}, {"/x.raw", "gx"}},
         {{"/p.prefab", JsonFile{{}, {"gm", "gx"}}}, {"/m.raw", NotJson{}}, {"/x.raw", NotJson{}}}, "/p.prefab",
         {"/p.prefab", "/m.raw", "/x.raw (tail)"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(closure_names(package_closure(home_list(c.rows), c.prefab, c.described)), c.expected) << c.what;
}

TEST(PackageClosure, RowsCopyTheirCells) {
    // /c.raw joins through its parent row 1; it carries its own guid, mask 2, size 102 and align
    // 4, names its parent /p.prefab, and is in the tail as the last row with a .raw name, while
    // the root's parent is empty.
    auto closure = package_closure(home_list({{"/l.level", "gl"}, {"/p.prefab", "gp"}, {"/c.raw", "gc", 1}}),
                                   "p.prefab", {{"/p.prefab", NotJson{}}, {"/c.raw", NotJson{}}});
    ASSERT_TRUE(closure) << closure.error().message;
    EXPECT_EQ(*closure, (std::vector<ClosureRow>{{"/p.prefab", "gp", "", 1, 101, 4, false},
                                                 {"/c.raw", "gc", "/p.prefab", 2, 102, 4, true}}));
}

TEST(FollowImports, ProvidersInImportOrder) {
    // Providers map a GUID to its rows; follow_imports returns rows in import order and, for one
    // GUID, in listed order, so b gives 0 and a gives 3 then 1, while ?2:a and none add nothing.
    const Providers providers = {{"a", {3, 1}}, {"b", {0}}};
    EXPECT_EQ(follow_imports(JsonFile{{}, {"b", "?2:a", "none", "a"}}, providers),
              (std::vector<std::size_t>{0, 3, 1}));
}

}  // namespace
}  // namespace vantorel::tools::mods
