// Entries by path, key and hexadecimal name through the index, prefixes of
// entries that cannot be what a scan looks for, and the text checks.
#include <gtest/gtest.h>

#include "common/fnv1a.hpp"
#include "dump_writer.hpp"
#include "scratch_dir.hpp"
#include "tools/mods/archive.hpp"
#include "tools/mods/entry_text.hpp"

namespace vantorel::tools::mods {
namespace {
using testing::DumpEntry;
using testing::entry_name_of_path;

// The bytes are copied into a string unchanged, so entry texts can be compared with literals.
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class EntryAccess : public ::testing::Test {
protected:
    // The archive holds nine entries. Of these, readme.txt does not have a hexadecimal name and is
    // left out of the index, and "a" appears twice, with the later copy kept. That leaves the
    // seven indexed entries that the first test expects.
    void SetUp() override {
        // The list is a bracket, 600 blanks and "1]", 603 bytes in all, so its first non-blank
        // byte lies beyond a 256-byte prefix. The blanks entry is 300 newlines and "{}", 302 bytes
        // in all.
        std::string list = "[" + std::string(600, ' ') + "1]";
        std::string blanks = std::string(300, '\n') + "{}";
        std::vector<DumpEntry> entries{
            {"readme.txt", "not indexed", false},
            {entry_name_of_path("a"), "first a", false},
            {"+" + upper(entry_name_of_path("b")), "b by a + and capitals", false},
            {entry_name_of_path("a"), "later a", true},
            {entry_name_of_path("list/stored"), list, false},
            {entry_name_of_path("list/chunked"), list, true},
            {entry_name_of_path("object"), "\t {\"x\": 1}", true},
            {entry_name_of_path("blanks"), blanks, false},
            {"0000000000000000000000c", "a key of leading zeros", false},
        };
        testing::save(dir_ / "data.zip", testing::write_zip(testing::dump_zip_layout(entries)).bytes);
        auto opened = open_dump_archive(dir_ / "data.zip");
        ASSERT_TRUE(opened) << opened.error().message;
        archive_ = std::move(*opened);
    }
    static std::string upper(std::string text) {
        for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
    testing::ScratchDir dir_;
    DumpArchive archive_;
};

// Leading slashes are dropped when a path is looked up. A name written with a plus sign and
// capitals still resolves. A name with leading zeros is found by its key value, and a name outside
// the index is not found by path.
TEST_F(EntryAccess, TheIndexKeepsHexNamesAndTheLaterOfTwo) {
    EXPECT_EQ(archive_.index.size(), 7u);
    EXPECT_EQ(text_of(read_entry(archive_, "a")->bytes), "later a");
    EXPECT_EQ(text_of(read_entry(archive_, "/a")->bytes), "later a");
    EXPECT_EQ(read_entry(archive_, "///a")->name, entry_name_of_path("a"));
    auto b = read_entry(archive_, "b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->name, "+" + upper(entry_name_of_path("b")));
    EXPECT_EQ(text_of(read_entry_by_key(archive_, 0xc, "c")->bytes), "a key of leading zeros");
    EXPECT_EQ(read_entry(archive_, "/readme.txt").error().message, "data.zip has no entry /readme.txt");
}

// A hex name may have a leading plus sign and capitals. A sign alone, a minus sign, an 0x prefix
// and an empty text are refused. One more digit in front of a full 64-bit name overflows. Leading
// zeros are accepted, so the last case parses but names no entry.
TEST_F(EntryAccess, ReadByHex) {
    std::string name = entry_name_of_path("a");
    EXPECT_EQ(text_of(read_entry_by_hex(archive_, "+" + upper(name))->bytes), "later a");
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"", ": no entry name (cannot parse integer from empty string)"},
        {"+", "+: no entry name (invalid digit found in string)"},
        {"-1", "-1: no entry name (invalid digit found in string)"},
        {"0x" + name, "0x" + name + ": no entry name (invalid digit found in string)"},
        {"1" + name, "1" + name + ": no entry name (number too large to fit in target type)"},
        {"00000000000000000ff", "data.zip has no entry 00000000000000000ff"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_entry_by_hex(archive_, c.text).error().message, c.message);
}

// For each list, a prefix of 256 bytes shows that '[' is the first non-blank byte, so a search for
// '{' gets only that prefix. A search for '[' reads the entry whole. The read counters add up as
// follows: the two lists take 4 prefix reads and 2 whole reads, the object and the blanks one of
// each, and the absent entry none. That gives 6 and 4.
TEST_F(EntryAccess, PrefixWhenTheEntryCannotBeWhatIsLookedFor) {
    for (const char* path : {"list/stored", "list/chunked"}) {
        auto prefix = read_entry_if_starts_with(archive_, path, '{');
        ASSERT_TRUE(prefix && *prefix) << path;
        EXPECT_EQ((*prefix)->size(), 256u) << path;
        EXPECT_EQ((*prefix)->front(), '[');
        auto whole = read_entry_if_starts_with(archive_, path, '[');
        EXPECT_EQ((*whole)->size(), 603u) << path;
    }
    EXPECT_EQ(text_of(**read_entry_if_starts_with(archive_, "object", '{')), "\t {\"x\": 1}");
    // 256 blank bytes: the entry is read whole.
    EXPECT_EQ((*read_entry_if_starts_with(archive_, "blanks", '{'))->size(), 302u);
    EXPECT_FALSE(*read_entry_if_starts_with(archive_, "absent", '{'));
    EXPECT_EQ(archive_.reads.prefixes, 6u);
    EXPECT_EQ(archive_.reads.whole, 4u);
}

// entry_key is FNV-1a 64 over the path without its leading slashes. An empty path gives the offset
// basis, and letter case changes the key.
TEST(EntryKey, HashesThePathWithoutLeadingSlashes) {
    EXPECT_EQ(entry_key("///"), kFnv1a64Offset);
    EXPECT_EQ(entry_key(""), kFnv1a64Offset);
    EXPECT_EQ(entry_key("//ui/A.json"), fnv1a64("ui/A.json"));
    EXPECT_NE(entry_key("ui/a.json"), entry_key("ui/A.json"));
}

// A successful check returns the text. The ASCII test runs first, so text that has both a CR and a
// non-ASCII byte is reported as not ASCII.
TEST(EntryText, AsciiIsTestedBeforeLineEnds) {
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    EXPECT_EQ(*check_entry_text(bytes("{\n}\n"), "the pause menu"), "{\n}\n");
    EXPECT_EQ(check_entry_text(bytes("\"\xc3\xa9\""), "the main menu").error().message,
              "the main menu is not ASCII: not the entry this tool knows");
    EXPECT_EQ(check_entry_text(bytes("{\r\n}\xff"), "the main menu").error().message,
              "the main menu is not ASCII: not the entry this tool knows");
    EXPECT_EQ(check_entry_text(bytes("{\r\n}"), "the pause menu").error().message,
              "the pause menu has CR line ends; the dump's entry has LF only");
}

TEST(EntryText, AnchorsOccurOnce) {
    // The result is the offset of the single match, here the start of the second line.
    EXPECT_EQ(*find_anchor_once("ab\ncd\n", "cd", "x"), 3u);
    EXPECT_EQ(find_anchor_once("ab ab", "ab", "the imports").error().message,
              "the anchor for the imports found 2 times, expected exactly once");
    EXPECT_EQ(find_anchor_once("ab", "cd", "y").error().message,
              "the anchor for y found 0 times, expected exactly once");
    // Occurrences are counted without overlap.
    EXPECT_EQ(*find_anchor_once("aaa", "aa", "z"), 0u);
}

// Only objects whose "level" member is the given string are kept: a number level, a bare string
// and an object without a level are all skipped. Order is kept, so kept[1] is the item with n 3.
TEST(EntryText, ItemsOfLevel) {
    auto items = parse_json(R"([{"level": "a", "n": 1}, {"level": "b"}, {"level": 1}, "a", {"n": 2},
                               {"level": "a", "n": 3}])");
    ASSERT_TRUE(items);
    auto kept = items_of_level(std::get<JsonValue::Array>(items->data), "a");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(*kept[1].find("n"), JsonValue(3));
}

TEST(GuidLists, TextsEngineTypesAndOrder) {
    // GUID text must be five groups of lowercase hex digits, sized 8-4-4-4-12. An engine type GUID
    // may be nonzero only in its first group.
    EXPECT_TRUE(is_guid_text("83fbc756-fe56-4f74-87ae-29f6bec0e440"));
    EXPECT_FALSE(is_guid_text("83FBC756-fe56-4f74-87ae-29f6bec0e440"));
    EXPECT_FALSE(is_guid_text("83fbc756-fe56-4f74-87ae29f6bec0e440"));
    EXPECT_FALSE(is_guid_text("83fbc756-fe56-4f74-87ae-29f6bec0e440-0"));
    EXPECT_TRUE(is_engine_type_guid("0000000a-0000-0000-0000-000000000000"));
    EXPECT_FALSE(is_engine_type_guid("0000000a-0000-0001-0000-000000000000"));
    EXPECT_FALSE(is_engine_type_guid("0000000a-0000"));

    // The sort key orders the groups as third, second, first, fourth, fifth. Text with only four
    // groups gives no key.
    auto key = guid_sort_key("83fbc756-fe56-4f74-87ae-29f6bec0e440");
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, (GuidSortKey{"4f74", "fe56", "83fbc756", "87ae", "29f6bec0e440"}));
    EXPECT_FALSE(guid_sort_key("83fbc756-fe56-4f74-87ae"));
    EXPECT_TRUE(guid_sort_key("?3:3fbc756-fe56-4f74-87ae-29f6bec0e440"));
    // The first group decides only when the others are equal; the third outweighs it.
    EXPECT_LT(*guid_sort_key("10000000-aaaa-bbbb-cccc-dddddddddddd"),
              *guid_sort_key("20000000-aaaa-bbbb-cccc-dddddddddddd"));
    EXPECT_LT(*guid_sort_key("ffffffff-aaaa-0bbb-cccc-dddddddddddd"),
              *guid_sort_key("00000000-aaaa-bbbb-cccc-dddddddddddd"));
}

// Objects compare as sets of members, so order does not matter, while 1 and 1.0 differ. An extra
// member on either side makes the two values differ.
TEST(JsonSame, ObjectsAreMemberSets) {
    auto a = parse_json(R"({"a": 1, "b": [{"x": true, "y": null}]})");
    auto b = parse_json(R"({"b": [{"y": null, "x": true}], "a": 1})");
    auto c = parse_json(R"({"b": [{"y": null, "x": true}], "a": 1.0})");
    auto d = parse_json(R"({"b": [{"y": null, "x": true}], "a": 1, "c": 2})");
    EXPECT_TRUE(json_same(*a, *b));
    EXPECT_FALSE(json_same(*a, *c));
    EXPECT_FALSE(json_same(*a, *d));
    EXPECT_FALSE(json_same(*d, *a));
}

}  // namespace
}  // namespace vantorel::tools::mods
