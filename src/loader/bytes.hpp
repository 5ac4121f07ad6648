// Bounded little-endian reads from a byte slice (an NSO file or a module image):
// a read of w bytes at offset o succeeds only when o + w neither overflows nor
// passes the end of the slice.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.hpp"

namespace vantorel::loader {

using ByteSpan = std::span<const std::uint8_t>;

// "read of {width} bytes at {offset:#x} is out of bounds"
std::string out_of_bounds_text(std::uint64_t width, std::uint64_t offset);

// True when [offset, offset + width) lies inside a slice of `size` bytes.
inline bool fits(std::uint64_t offset, std::uint64_t width, std::uint64_t size) {
    return offset <= size && width <= size - offset;
}

Result<std::uint16_t> read_u16(ByteSpan bytes, std::uint64_t offset);
Result<std::uint32_t> read_u32(ByteSpan bytes, std::uint64_t offset);
Result<std::uint64_t> read_u64(ByteSpan bytes, std::uint64_t offset);
Result<std::array<std::uint8_t, 32>> read_bytes32(ByteSpan bytes, std::uint64_t offset);

// Unchecked little-endian loads and stores; the caller has checked the bounds.
inline std::uint64_t load_u64(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t(at[i]) << (8 * i);
    return value;
}
inline void store_u64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = std::uint8_t(value >> (8 * i));
}

}  // namespace vantorel::loader
