// Builds 128-bit SASS instruction words from (first bit, value) pairs, so that a
// test case reads like the field tables: {{0, 0x210}, {16, 1}, {87, 7}}.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "gpu/instruction_word.hpp"

namespace vantorel::test {

// The decoder's word with the edits tests make to it.
struct SassWord : gpu::InstructionWord {
    SassWord with_bit(unsigned n, bool on) const {
        SassWord w = *this;
        std::uint64_t& half = n < 64 ? w.lo : w.hi;
        const std::uint64_t mask = 1ull << (n % 64);
        half = on ? half | mask : half & ~mask;
        return w;
    }
    SassWord flipped(unsigned n) const { return with_bit(n, !bit(n)); }
};

// ORs each value into the word at its first bit; a value may run from the low half
// into the high half.
inline SassWord sass_word(std::initializer_list<std::pair<unsigned, std::uint64_t>> fields) {
    SassWord w;
    for (const auto& [first, value] : fields) {
        if (first >= 64) {
            w.hi |= value << (first - 64);
        } else {
            w.lo |= value << first;
            if (first > 0) w.hi |= value >> (64 - first);
        }
    }
    return w;
}

}  // namespace vantorel::test
