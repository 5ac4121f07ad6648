// libFuzzer target for the unwind-table readers. The input is an image with an
// 8-byte prefix: the little-endian offsets of an .eh_frame_hdr and of an LSDA.
// Every FDE that names an LSDA has it read as well.
#include <cstddef>
#include <cstdint>
#include <span>

#include "analysis/unwind.hpp"

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantorel::analysis;
    if (size < 8) return 0;
    const std::uint64_t eh_frame_hdr = le32(data);
    const std::uint64_t lsda = le32(data + 4);
    const std::span<const std::uint8_t> image(data + 8, size - 8);
    if (auto entries = parse_eh_frame(image, eh_frame_hdr)) {
        for (const FdeEntry& entry : *entries) {
            if (entry.lsda) (void)parse_lsda(image, entry.start, *entry.lsda);
        }
    }
    (void)parse_lsda(image, 0, lsda);
    return 0;
}
