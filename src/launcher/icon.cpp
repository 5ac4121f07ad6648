#include "launcher/icon.hpp"

#include <algorithm>
#include <string_view>

namespace vantorel::launcher {
namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

unsigned le16(std::span<const std::uint8_t> b, std::size_t at) { return unsigned(b[at]) | unsigned(b[at + 1]) << 8; }

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(le16(b, at)) | std::uint32_t(le16(b, at + 2)) << 16;
}

}  // namespace

Result<std::vector<IconImage>> icon_images(std::span<const std::uint8_t> ico) {
    if (ico.size() < kHeaderSize || le16(ico, 0) != 0 || le16(ico, 2) != 1) return fail("not an icon file");
    std::size_t count = le16(ico, 4);
    if (ico.size() < kHeaderSize + count * kEntrySize) return fail("icon directory cut short");
    std::vector<IconImage> images;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t entry = kHeaderSize + i * kEntrySize;
        std::uint64_t size = le32(ico, entry + 8);
        std::uint64_t offset = le32(ico, entry + 12);
        if (offset + size > ico.size()) return fail("icon image outside the file");
        auto png = ico.subspan(std::size_t(offset), std::size_t(size));
        if (png.size() < kPngSignature.size() ||
            !std::equal(kPngSignature.begin(), kPngSignature.end(), png.begin(),
                        [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }))
            return fail("icon image is not PNG");
        unsigned width = ico[entry] == 0 ? 256 : ico[entry];
        unsigned height = ico[entry + 1] == 0 ? 256 : ico[entry + 1];
        images.push_back({width, height, png});
    }
    return images;
}

}  // namespace vantorel::launcher
