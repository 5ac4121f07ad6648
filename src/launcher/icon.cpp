/*
 * Reads an ICO file held in memory: checks the 6-byte header, then walks the 16-byte directory
 * entries. It returns, for each entry, its declared size and a span of its PNG data. The spans
 * point into the input, so the input must outlive the result. Any bad entry fails the whole file.
 */
#include "launcher/icon.hpp"

#include <algorithm>
#include <string_view>

#include "common/bytes.hpp"

namespace vantorel::launcher {
namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

}  // namespace

Result<std::vector<IconImage>> icon_images(std::span<const std::uint8_t> ico) {
    // Bytes 0–1 must be 0 and bytes 2–3 must be 1.
    if (ico.size() < kHeaderSize || load_le16(ico.data()) != 0 || load_le16(ico.data() + 2) != 1)
        return fail("not an icon file");
    std::size_t count = load_le16(ico.data() + 4);
    // Example: a count of 3 needs at least 6 + 3 × 16 = 54 bytes before any entry is read.
    if (ico.size() < kHeaderSize + count * kEntrySize) return fail("icon directory cut short");
    std::vector<IconImage> images;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t entry = kHeaderSize + i * kEntrySize;
        // Both values are widened to 64 bits, so offset + size of two 32-bit fields cannot
        // overflow in the bounds check.
        std::uint64_t size = load_le32(ico.data() + entry + 8);
        std::uint64_t offset = load_le32(ico.data() + entry + 12);
        if (offset + size > ico.size()) return fail("icon image outside the file");
        auto png = ico.subspan(std::size_t(offset), std::size_t(size));
        if (png.size() < kPngSignature.size() ||
            !std::equal(kPngSignature.begin(), kPngSignature.end(), png.begin(),
                        [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }))
            return fail("icon image is not PNG");
        // A stored width or height of 0 is read as 256.
        unsigned width = ico[entry] == 0 ? 256 : ico[entry];
        unsigned height = ico[entry + 1] == 0 ? 256 : ico[entry + 1];
        images.push_back({width, height, png});
    }
    return images;
}

}  // namespace vantorel::launcher
