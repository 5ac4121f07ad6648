// Reading little-endian words of a module image by guest address.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace vantorel::analysis {

// The `size` bytes at guest `address` of an image placed at `base`, when all of
// them lie inside the image.
inline const std::uint8_t* image_bytes_at(std::span<const std::uint8_t> image, std::uint64_t base,
                                          std::uint64_t address, std::uint64_t size) {
    if (address < base) return nullptr;
    std::uint64_t offset = address - base;
    if (offset > image.size() || image.size() - offset < size) return nullptr;
    return image.data() + offset;
}

// The 32-bit word at guest `address`, or none when its 4 bytes leave the image.
inline std::optional<std::uint32_t> word_at(std::span<const std::uint8_t> image,
                                            std::uint64_t base, std::uint64_t address) {
    const std::uint8_t* bytes = image_bytes_at(image, base, address, 4);
    if (!bytes) return std::nullopt;
    std::uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
}

// The word at `address`, reading 0 where the image has no 4 bytes.
inline std::uint32_t word_or_zero(std::span<const std::uint8_t> image, std::uint64_t base,
                                  std::uint64_t address) {
    return word_at(image, base, address).value_or(0);
}

// The 64-bit value at `address`, or none when its 8 bytes leave the image.
inline std::optional<std::uint64_t> u64_at(std::span<const std::uint8_t> image,
                                           std::uint64_t base, std::uint64_t address) {
    const std::uint8_t* bytes = image_bytes_at(image, base, address, 8);
    if (!bytes) return std::nullopt;
    std::uint64_t value;
    std::memcpy(&value, bytes, 8);
    return value;
}

// Sign-extended 21-bit immhi:immlo of ADR and ADRP.
inline std::int64_t adr_immediate(std::uint32_t word) {
    std::uint64_t imm = ((word >> 5) & 0x7ffff) << 2 | ((word >> 29) & 3);
    return std::int64_t(imm << 43) >> 43;
}

constexpr std::uint32_t kNopWord = 0xd503201f;

}  // namespace vantorel::analysis
