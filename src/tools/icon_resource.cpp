/*
 * Converts an .ico file into a 32-bit .res file. The file holds an empty leading entry, then one
 * RT_ICON entry per image with the image bytes unchanged, then one RT_GROUP_ICON entry whose
 * directory refers to the images by the ordinals 1 to count. write_res_entry frames every entry
 * with the same header layout and 4-byte padding.
 */
#include "tools/icon_resource.hpp"

#include <fmt/format.h>

#include "common/bytes.hpp"

namespace vantorel::tools {
namespace {

constexpr std::uint16_t kIconType = 3;        // RT_ICON
constexpr std::uint16_t kIconGroupType = 14;  // RT_GROUP_ICON
constexpr std::uint16_t kImageFlags = 0x1010;  // moveable, discardable
constexpr std::uint16_t kGroupFlags = 0x1030;  // moveable, pure, discardable

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) { append_le(out, v, 2); }
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) { append_le(out, v, 4); }

}  // namespace

std::vector<std::uint8_t> write_res_entry(std::uint16_t type, std::uint16_t name,
                                          std::uint16_t memory_flags,
                                          std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> entry;
    entry.reserve(32 + data.size() + 3);
    // The header size field is the fixed 32 bytes written here, since type and name are both
    // numeric.
    put32(entry, std::uint32_t(data.size()));
    put32(entry, 32);
    // 0xffff before a 16-bit value marks the type, and below it the name, as a numeric ordinal
    // instead of a string.
    put16(entry, 0xffff);
    put16(entry, type);
    put16(entry, 0xffff);
    put16(entry, name);
    put32(entry, 0);  // data version
    put16(entry, memory_flags);
    put16(entry, 0);  // language
    put32(entry, 0);  // version
    put32(entry, 0);  // characteristics
    entry.insert(entry.end(), data.begin(), data.end());
    // Rounds up to a multiple of 4 with zeros: a 32-byte header plus 5 data bytes is 37, which
    // becomes 40.
    entry.resize((entry.size() + 3) & ~std::size_t(3), 0);
    return entry;
}

Result<std::vector<std::uint8_t>> build_icon_resource(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> icon) {
    auto failure = [&](std::string_view what) {
        return fail(fmt::format("{}: {}", path.string(), what));
    };
    // Requires the reserved word 0 and type 1 (icon) at the start, and the full 6-byte header that
    // holds the image count.
    if (icon.size() < 4 || load_le16(icon.data()) != 0 || load_le16(icon.data() + 2) != 1 || icon.size() < 6)
        return failure("not an icon file");
    std::uint16_t count = load_le16(icon.data() + 4);
    // The empty entry with type, name and flags 0 that begins a 32-bit resource file.
    std::vector<std::uint8_t> out = write_res_entry(0, 0, 0, {});
    std::vector<std::uint8_t> group;
    put16(group, 0);
    put16(group, 1);
    put16(group, count);
    for (std::uint32_t k = 0; k < count; ++k) {
        // Directory entries are 16 bytes each after the 6-byte header: image k = 1 starts at byte
        // 22, its size is at 30 and its offset at 34.
        std::size_t e = 6 + 16 * std::size_t(k);
        if (icon.size() < e + 16) return failure("icon directory cut short");
        // Both are read as 64-bit values, so offset + size cannot wrap around.
        std::uint64_t size = load_le32(icon.data() + e + 8), offset = load_le32(icon.data() + e + 12);
        if (offset + size > icon.size()) return failure("icon image cut short");
        auto image = write_res_entry(kIconType, std::uint16_t(k + 1), kImageFlags,
                                     icon.subspan(offset, size));
        out.insert(out.end(), image.begin(), image.end());
        // The group keeps the first 12 bytes of the .ico directory entry and replaces its 4-byte
        // file offset with the 2-byte ordinal of the image's RT_ICON entry.
        group.insert(group.end(), icon.begin() + std::ptrdiff_t(e), icon.begin() + std::ptrdiff_t(e + 12));
        put16(group, std::uint16_t(k + 1));
    }
    auto group_entry = write_res_entry(kIconGroupType, 1, kGroupFlags, group);
    out.insert(out.end(), group_entry.begin(), group_entry.end());
    return out;
}

}  // namespace vantorel::tools
