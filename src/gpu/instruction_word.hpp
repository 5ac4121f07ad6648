// One 128-bit SASS instruction word and its bit fields.
#pragma once

#include <cstdint>

namespace vantorel::gpu {

// Bytes 0 to 7 of the word are `lo`, 8 to 15 `hi`, both little-endian; bit n of
// the word is bit n of `lo` below 64 and bit n - 64 of `hi` above. The opcode is
// bits 0 to 11.
struct InstructionWord {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;

    constexpr std::uint16_t opcode() const { return static_cast<std::uint16_t>(lo & 0xfff); }

    // Bits first..last (both included, at most 64 of them) as an unsigned number;
    // a field may cross from the low half into the high half.
    constexpr std::uint64_t field(unsigned first, unsigned last) const {
        const unsigned width = last - first + 1;
        const std::uint64_t mask = width >= 64 ? ~0ull : (1ull << width) - 1;
        if (first >= 64) return (hi >> (first - 64)) & mask;
        if (last < 64) return (lo >> first) & mask;
        return ((lo >> first) | (hi << (64 - first))) & mask;
    }
    constexpr std::uint8_t u8(unsigned first, unsigned last) const {
        return static_cast<std::uint8_t>(field(first, last));
    }
    constexpr std::uint16_t u16(unsigned first, unsigned last) const {
        return static_cast<std::uint16_t>(field(first, last));
    }
    constexpr bool bit(unsigned n) const { return field(n, n) != 0; }

    bool operator==(const InstructionWord&) const = default;
};

}  // namespace vantorel::gpu
