/*
 * Locates an sfnt table directory inside arbitrary bytes and recovers the path text around the
 * "/fonts/" before it. find_sfnt tries each byte offset after the first "/fonts/" with
 * directory_length, which validates the header and records and computes the font's extent; the
 * first offset that passes fixes both the location and the name.
 */
#include "practice/sfnt.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/bytes.hpp"
#include "common/text.hpp"

namespace vantorel::practice {
namespace {

constexpr std::size_t kDirectoryHeader = 12;
constexpr std::size_t kTableRecord = 16;
constexpr std::uint16_t kFewestTables = 4;
constexpr std::uint16_t kMostTables = 64;
constexpr std::string_view kFontsMark = "/fonts/";

// Reads four bytes without a bounds check; directory_length tests for room for the 12-byte header
// first, and the short-circuit of || keeps this call behind that test.
bool is_sfnt_version(std::span<const std::uint8_t> b, std::size_t at) {
    static constexpr std::array<std::uint8_t, 4> kTrueType{0, 1, 0, 0};
    static constexpr std::array<std::uint8_t, 4> kCff{'O', 'T', 'T', 'O'};
    auto version = b.subspan(at, 4);
    return std::ranges::equal(version, kTrueType) || std::ranges::equal(version, kCff);
}

// The font's length when a table directory starts at `at`, else nothing.
std::optional<std::uint64_t> directory_length(std::span<const std::uint8_t> b, std::size_t at) {
    if (b.size() - at < kDirectoryHeader || !is_sfnt_version(b, at)) return std::nullopt;
    std::uint16_t count = load_be16(b.data() + at + 4);
    if (count < kFewestTables || count > kMostTables) return std::nullopt;
    if (b.size() - at - kDirectoryHeader < std::size_t(count) * kTableRecord) return std::nullopt;
    bool has_cmap = false;
    std::uint64_t length = 0;
    for (std::size_t r = at + kDirectoryHeader; r < at + kDirectoryHeader + count * kTableRecord;
         r += kTableRecord) {
        auto tag = b.subspan(r, 4);
        if (!std::ranges::all_of(tag, [](std::uint8_t c) { return c >= 32 && c <= 126; }))
            return std::nullopt;
        has_cmap = has_cmap || std::ranges::equal(tag, std::string_view("cmap"));
        // Bytes 8 and 12 of a record hold the table's offset from the directory and its length,
        // summed in 64 bits so nothing wraps. Example: tables at 0x100 of 0x20 bytes and at 0x200
        // of 0x10 bytes give a length of 0x210.
        length = std::max(length, std::uint64_t(load_be32(b.data() + r + 8)) + load_be32(b.data() + r + 12));
    }
    if (!has_cmap || length > b.size() - at) return std::nullopt;
    return length;
}

bool ends_name(std::uint8_t c) { return c == '"' || c == 0; }

}  // namespace

// The name must lie before the font, so only directories after the first
// "/fonts/" can be the answer: one pass finds the mark, a second the directory.
std::optional<SfntLocation> find_sfnt(std::span<const std::uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t mark = text.find(kFontsMark);
    if (mark == std::string_view::npos) return std::nullopt;
    for (std::size_t at = mark + kFontsMark.size(); at < bytes.size(); ++at) {
        auto length = directory_length(bytes, at);
        if (!length) continue;
        auto before = text.substr(0, at);
        // rbegin() plus (at - mark) is the byte just before the mark, so this searches backwards
        // from there; start is one past the delimiter found, or 0 when there is none.
        auto first = std::find_if(before.rbegin() + std::ptrdiff_t(at - mark), before.rend(),
                                  [](char c) { return ends_name(std::uint8_t(c)); });
        std::size_t start = std::size_t(before.rend() - first);
        // The end search runs forward from the mark and stops at `at` when no delimiter follows.
        // Example: x"a/fonts/b.otf" gives start 2, end 15 and the name a/fonts/b.otf.
        std::size_t end = std::size_t(std::find_if(before.begin() + std::ptrdiff_t(mark), before.end(),
                                                   [](char c) { return ends_name(std::uint8_t(c)); }) -
                                      before.begin());
        return SfntLocation{lossy_utf8(before.substr(start, end - start)), at, *length};
    }
    return std::nullopt;
}

}  // namespace vantorel::practice
