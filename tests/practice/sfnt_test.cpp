// Finding an embedded font by its table directory and the name before it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "practice/sfnt.hpp"

namespace vantorel::practice {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes value big-endian, most significant byte first, in width bytes.
void put_be(Bytes& b, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) b.push_back(std::uint8_t(value >> (8 * i)));
}

// A table directory of `tags.size()` records whose tables lie right after it, each
// `table_length` bytes long, followed by those table bytes.
Bytes directory(const std::vector<std::string>& tags, std::uint32_t table_length = 4,
                std::string_view version = std::string_view("\0\1\0\0", 4)) {
    Bytes b(version.begin(), version.end());
    put_be(b, tags.size(), 2);
    // After the version and the table count come six zero bytes, filling out the 12-byte header.
    b.resize(b.size() + 6);
    // Tables start after the header and the 16-byte records: with 4 tags, 12 + 64 = 76. The whole
    // font is then 76 + 4 × 4 = 92 bytes.
    std::uint32_t offset = std::uint32_t(12 + 16 * tags.size());
    for (const std::string& tag : tags) {
        b.insert(b.end(), tag.begin(), tag.end());
        // A checksum of zero.
        put_be(b, 0, 4);
        put_be(b, offset, 4);
        put_be(b, table_length, 4);
        offset += table_length;
    }
    // Ends the font exactly at the last table's end and fills the table bytes with 0xAB.
    b.resize(offset, 0xAB);
    return b;
}

// The first tag is always cmap; the rest are t101, t102 and so on.
std::vector<std::string> tags(std::size_t count) {
    std::vector<std::string> out{"cmap"};
    for (std::size_t i = 1; i < count; ++i) out.push_back("t" + std::to_string(100 + i));
    return out;
}

Bytes entry(std::string_view before, const Bytes& font, std::string_view after = "") {
    Bytes b(before.begin(), before.end());
    b.insert(b.end(), font.begin(), font.end());
    b.insert(b.end(), after.begin(), after.end());
    return b;
}

TEST(FindSfnt, FindsTheFontAfterItsName) {
    Bytes font = directory(tags(4));
    auto found = find_sfnt(entry("rom:/fonts/a.ttf", font));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "rom:/fonts/a.ttf");
    // The font starts right after the 16-byte name.
    EXPECT_EQ(found->offset, 16u);
    EXPECT_EQ(found->length, font.size());

    Bytes otto = directory(tags(64), 4, "OTTO");
    found = find_sfnt(entry("/fonts/", otto, "trailing"));
    ASSERT_TRUE(found);
    // "/fonts/" is 7 bytes. A 64-table directory is accepted, and the trailing bytes do not count
    // toward the length.
    EXPECT_EQ(found->offset, 7u);
    EXPECT_EQ(found->length, otto.size());
}

TEST(FindSfnt, PassesOverDirectoriesThatFailACheck) {
    Bytes bad_tag = directory({"cmap", "he\x1f" "d", "loca", "glyf"});
    Bytes high_tag = directory({"cmap", "he\x7f" "d", "loca", "glyf"});
    Bytes no_cmap = directory({"cmaq", "head", "loca", "glyf"});
    Bytes short_font = directory(tags(4));
    short_font.pop_back();
    // Each fails one check: 3 or 65 tables, where 4 and 64 pass; a tag byte of 0x1f or 0x7f; no
    // cmap tag; or the last table one byte short.
    for (const Bytes& font : {directory(tags(3)), directory(tags(65)), bad_tag, high_tag, no_cmap, short_font})
        EXPECT_FALSE(find_sfnt(entry("x/fonts/y\0", font))) << font.size();
}

TEST(FindSfnt, TheNameMustComeBeforeTheFont) {
    // A name that only comes after the font does not count.
    EXPECT_FALSE(find_sfnt(entry("", directory(tags(4)), "/fonts/a.ttf")));
    // A second directory after the name is found, with the name before it.
    Bytes first = directory(tags(4));
    Bytes both = entry("", first, "\"/fonts/b.otf\"");
    Bytes second = directory(tags(5));
    both.insert(both.end(), second.begin(), second.end());
    auto found = find_sfnt(both);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "/fonts/b.otf");
    // The quoted name is 1 + 12 + 1 = 14 bytes, so the second font starts at first.size() + 14.
    EXPECT_EQ(found->offset, first.size() + 14);
}

TEST(FindSfnt, TheNameIsCutAtQuotesAndNuls) {
    struct Case {
        std::string before;
        std::string name;
    };
    // The name ends at the font or at a closing quote and starts after the nearest quote or NUL
    // before it. Invalid UTF-8 bytes become U+FFFD (EF BF BD).
    const Case cases[] = {
        {"path = \"rom:/fonts/main.ttf\" size 3", "rom:/fonts/main.ttf"},
        {std::string("ab\0rom:/fonts/x.ttf\0\0\0", 22), "rom:/fonts/x.ttf"},
        {"\"a\" b/fonts/c", " b/fonts/c"},
        {"\xff/fonts/\xfe", "\xEF\xBF\xBD/fonts/\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        auto found = find_sfnt(entry(c.before, directory(tags(4))));
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->name, c.name);
        // The font directly follows each prefix, so its offset is the prefix length; the second
        // prefix is 2 + 1 + 16 + 3 = 22 bytes.
        EXPECT_EQ(found->offset, c.before.size());
    }
}

// Many directory look-alikes (good directories without "cmap") before a late
// name: the search stays linear. The time is printed, not asserted.
TEST(FindSfnt, ALargeEntryWithLookAlikes) {
    Bytes look_alike = directory({"cmaq", "head", "loca", "glyf"});
    Bytes big;
    while (big.size() < (8u << 20)) big.insert(big.end(), look_alike.begin(), look_alike.end());
    std::size_t name_at = big.size();
    Bytes font = directory(tags(4));
    Bytes tail = entry("\"/fonts/late.ttf\"", font);
    big.insert(big.end(), tail.begin(), tail.end());
    auto start = std::chrono::steady_clock::now();
    auto found = find_sfnt(big);
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("find_sfnt over %zu bytes: %.1f ms\n", big.size(), took);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "/fonts/late.ttf");
    // "\"/fonts/late.ttf\"" is 1 + 15 + 1 = 17 bytes, so the font starts 17 bytes after name_at.
    EXPECT_EQ(found->offset, name_at + 17);
}

}  // namespace
}  // namespace vantorel::practice
