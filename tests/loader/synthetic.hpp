// Small hand-made modules for the reader and linker tests: an image with a MOD0
// record and a dynamic table, wrapped in an NSO0 file by the fixture writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "loader/nso.hpp"
#include "nso_writer.hpp"

namespace vantorel::loader::testing {

using fixtures::Bytes;

// Fixed places in a synthetic image.
inline constexpr std::uint64_t kMod0 = 0x10;
inline constexpr std::uint64_t kDynamic = 0x100;
inline constexpr std::uint64_t kStrtab = 0x400;
inline constexpr std::uint64_t kSymtab = 0x600;
inline constexpr std::uint64_t kHash = 0x900;
inline constexpr std::uint64_t kRela = 0xA00;
inline constexpr std::uint64_t kImageSize = 0x1000;

// Describes one image for build_image: dynamic entries written in order from kDynamic, then blobs
// copied at their offsets over whatever is already there.
struct SyntheticImage {
    // Each pair becomes a 16-byte tag and value entry. No terminator is written; the zero-filled
    // image supplies a zero entry after the last one unless terminate_dynamic is false.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> dynamic;  // without the terminator
    std::vector<std::pair<std::uint64_t, Bytes>> blobs;             // bytes placed at offsets
    // Relative to MOD0 and written to two MOD0 words. The default 0x1000 - 0x10 = 0xFF0 puts it at
    // offset 0x1000, the end of a default-sized image.
    std::int32_t bss_end = 0x1000 - kMod0;                          // MOD0 field
    bool terminate_dynamic = true;
    // Starting length of the image; a blob reaching past it grows the image.
    std::uint64_t size = kImageSize;
};

// Grows the image to fit the blob first, so a blob may reach past the image's end. Bytes already
// present at those offsets are overwritten.
inline void put_blob(Bytes& image, std::uint64_t at, const Bytes& blob) {
    if (image.size() < at + blob.size()) image.resize(at + blob.size());
    std::copy(blob.begin(), blob.end(), image.begin() + std::ptrdiff_t(at));
}

inline Bytes build_image(const SyntheticImage& layout) {
    Bytes image(layout.size, 0);
    fixtures::put_u32(image, 0, 0x14000000);  // b .
    // The word after the branch holds the MOD0 offset, so a reader can find the record from offset
    // 4.
    fixtures::put_u32(image, 4, std::uint32_t(kMod0));
    std::memcpy(image.data() + kMod0, "MOD0", 4);
    // The dynamic field is relative to MOD0: 0x100 - 0x10 = 0xF0.
    const std::int32_t fields[6] = {std::int32_t(kDynamic - kMod0), layout.bss_end, layout.bss_end,
                                    0x20, 0x20, 0x30};
    for (int k = 0; k < 6; ++k) fixtures::put_u32(image, kMod0 + 4 + 4 * k, std::uint32_t(fields[k]));
    std::uint64_t at = kDynamic;
    for (auto [tag, value] : layout.dynamic) {
        fixtures::put_u64(image, at, tag);
        fixtures::put_u64(image, at + 8, value);
        at += 16;
    }
    // Each filler entry has tag 1 and value 0. The loop stops when fewer than 16 bytes remain, so
    // the table runs to the end of the image without a zero tag.
    if (!layout.terminate_dynamic) {
        // Fill the rest of the image with tag 1 entries so that no terminator follows.
        for (; at + 16 <= image.size(); at += 16) fixtures::put_u64(image, at, 1);
    }
    // Blobs go in last, so they can overwrite the branch, MOD0, dynamic entries or filler.
    for (const auto& [offset, blob] : layout.blobs) put_blob(image, offset, blob);
    return image;
}

// An NSO0 file whose text segment is the image; ro and data are empty and follow it.
inline Bytes nso_of_image(const Bytes& image, bool compressed = false, bool hashed = false) {
    fixtures::NsoLayout layout;
    layout.segments[0] = {image, 0, compressed, hashed};
    // Ro and data are empty and both start at the image's size, right after text.
    layout.segments[1] = {{}, std::uint32_t(image.size()), false, false};
    layout.segments[2] = {{}, std::uint32_t(image.size()), false, false};
    return fixtures::write_nso(layout);
}

// Starts with a zero byte, so offset 0 is the empty name and the first name starts at 1. For
// example, strings({"fn"}) gives 0 'f' 'n' 0, with "fn" at 1.
inline Bytes strings(std::initializer_list<std::string> names) {
    Bytes out{0};
    for (const std::string& name : names) {
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(0);
    }
    return out;
}

// Builds one 24-byte ELF64 symbol: name offset, info, other, section index, value and size.
inline Bytes symbol_entry(std::uint32_t name, std::uint8_t info, std::uint8_t other,
                          std::uint16_t section, std::uint64_t value, std::uint64_t size) {
    Bytes out(24, 0);
    fixtures::put_u32(out, 0, name);
    out[4] = info;
    out[5] = other;
    fixtures::put_u16(out, 6, section);
    fixtures::put_u64(out, 8, value);
    fixtures::put_u64(out, 16, size);
    return out;
}

// Builds one 24-byte ELF64 Rela entry; the info word packs the symbol index in the high 32 bits
// and the type in the low 32 bits.
inline Bytes rela_entry(std::uint64_t offset, std::uint32_t type, std::uint32_t symbol,
                        std::int64_t addend) {
    Bytes out(24, 0);
    fixtures::put_u64(out, 0, offset);
    fixtures::put_u64(out, 8, std::uint64_t(symbol) << 32 | type);
    fixtures::put_u64(out, 16, std::uint64_t(addend));
    return out;
}

// Writes each value little-endian; words32({1, 2}) gives the 8 bytes 01 00 00 00 02 00 00 00.
inline Bytes words32(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (std::uint32_t v : values)
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    return out;
}

inline Bytes words64(std::initializer_list<std::uint64_t> values) {
    Bytes out;
    for (std::uint64_t v : values)
        for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace vantorel::loader::testing
