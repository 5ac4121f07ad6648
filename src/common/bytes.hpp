// Byte spans: bounded little-endian reads that fail as values, unchecked
// little- and big-endian loads and stores for callers that checked the bounds,
// and the bit-field extractor of instruction words.
//
// A checked read of w bytes at offset o succeeds only when o + w neither
// overflows nor passes the end of the span.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vantorel {

using ByteSpan = std::span<const std::uint8_t>;

// "read of {width} bytes at {offset:#x} is out of bounds"
std::string out_of_bounds_text(std::uint64_t width, std::uint64_t offset);

// True when [offset, offset + width) lies inside a span of `size` bytes.
inline bool fits(std::uint64_t offset, std::uint64_t width, std::uint64_t size) {
    return offset <= size && width <= size - offset;
}

Result<std::uint16_t> read_u16(ByteSpan bytes, std::uint64_t offset);
Result<std::uint32_t> read_u32(ByteSpan bytes, std::uint64_t offset);
Result<std::uint64_t> read_u64(ByteSpan bytes, std::uint64_t offset);
Result<std::array<std::uint8_t, 32>> read_bytes32(ByteSpan bytes, std::uint64_t offset);

// Unchecked loads and stores of `width` bytes (at most 8); the caller has
// checked the bounds.
inline std::uint64_t load_le(const std::uint8_t* at, unsigned width) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= std::uint64_t(at[i]) << (8 * i);
    return value;
}
inline std::uint16_t load_le16(const std::uint8_t* at) { return std::uint16_t(load_le(at, 2)); }
inline std::uint32_t load_le32(const std::uint8_t* at) { return std::uint32_t(load_le(at, 4)); }
inline std::uint64_t load_le64(const std::uint8_t* at) { return load_le(at, 8); }

inline void store_le(std::uint8_t* at, std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) at[i] = std::uint8_t(value >> (8 * i));
}
inline void store_le64(std::uint8_t* at, std::uint64_t value) { store_le(at, value, 8); }

// Appends `value` as `width` little-endian bytes.
inline void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

inline std::uint64_t load_be(const std::uint8_t* at, unsigned width) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = value << 8 | at[i];
    return value;
}
inline std::uint16_t load_be16(const std::uint8_t* at) { return std::uint16_t(load_be(at, 2)); }
inline std::uint32_t load_be32(const std::uint8_t* at) { return std::uint32_t(load_be(at, 4)); }

// The little-endian 32-bit words of `bytes`; a partial last word is left out.
std::vector<std::uint32_t> load_le32_words(ByteSpan bytes);

// Bits hi..lo of a 32-bit word (inclusive, hi >= lo), shifted down to bit 0.
constexpr std::uint32_t bits(std::uint32_t word, unsigned hi, unsigned lo) {
    const unsigned width = hi - lo + 1;
    return width >= 32 ? word >> lo : (word >> lo) & ((1u << width) - 1);
}

}  // namespace vantorel
