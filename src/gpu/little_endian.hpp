// Unchecked little-endian loads: the caller has checked the bounds.
#pragma once

#include <cstdint>

namespace vantorel::gpu {

inline std::uint64_t load_le(const std::uint8_t* at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= std::uint64_t(at[i]) << (8 * i);
    return value;
}

}  // namespace vantorel::gpu
