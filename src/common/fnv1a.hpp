// 64-bit FNV-1a: the key of shader programs, of data.zip entry paths and the
// checksum of the shader cache.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

inline constexpr std::uint64_t kFnv1a64Offset = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnv1a64Prime = 0x100000001b3ull;

// Continues a hash over more bytes; start with kFnv1a64Offset.
constexpr std::uint64_t fnv1a64_update(std::uint64_t hash, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        hash ^= b;
        hash *= kFnv1a64Prime;
    }
    return hash;
}

constexpr std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
    return fnv1a64_update(kFnv1a64Offset, bytes);
}

constexpr std::uint64_t fnv1a64(std::string_view text) {
    std::uint64_t hash = kFnv1a64Offset;
    for (char c : text) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= kFnv1a64Prime;
    }
    return hash;
}

}  // namespace vantorel
