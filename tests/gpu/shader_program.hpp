// Builds shader programs for the translator's tests: an SPH (or none) and
// instruction words from the word builder, ending with the closing self-branch.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "gpu/program_framing.hpp"
#include "sass_word.hpp"

namespace vantorel::test {

inline const SassWord kClosingBranch{0xfffffff000007947, 0x383ffff};

// SPH word 0 of each stage.
inline constexpr std::uint32_t kVertexSph = 1 | 4 << 5 | 1 << 10;
inline constexpr std::uint32_t kGeometrySph = 1 | 4 << 5 | 4 << 10;
inline constexpr std::uint32_t kPixelSph = 2 | 4 << 5 | 5 << 10;

inline constexpr std::uint64_t kPt = 7;

// The 50-bit branch offset field at bit 32.
inline std::uint64_t offset_field(std::int64_t offset) {
    return static_cast<std::uint64_t>(offset) & ((std::uint64_t{1} << 50) - 1);
}

// Unconditional (guard PT) control words.
inline SassWord bra(std::int64_t offset, std::uint64_t guard = kPt) {
    return sass_word({{0, 0x947}, {12, guard}, {32, offset_field(offset)}, {87, 7}});
}
inline SassWord brx(std::uint64_t reg, std::int64_t offset) {
    return sass_word({{0, 0x949}, {12, kPt}, {24, reg}, {32, offset_field(offset)}, {87, 7}});
}
inline SassWord exit_word(std::uint64_t guard = kPt) { return sass_word({{0, 0x94d}, {12, guard}, {87, 7}}); }
inline SassWord kill_word() { return sass_word({{0, 0x95b}, {12, kPt}, {87, 7}}); }
inline SassWord bar_word() { return sass_word({{0, 0xb1d}, {12, kPt}}); }
inline SassWord nop_word(std::uint64_t guard = kPt) { return sass_word({{0, 0x918}, {12, guard}}); }
// IADD3 r{dst} = r1 + r2 + RZ
inline SassWord iadd3_word(std::uint64_t dst = 0) {
    return sass_word({{0, 0x210}, {12, kPt}, {16, dst}, {24, 1}, {32, 2}, {64, 255}, {81, 7}, {84, 7}, {87, 7}});
}
// POPC r{dst} = popc(r{src}); always refused
inline SassWord popc_word(std::uint64_t dst, std::uint64_t src) {
    return sass_word({{0, 0x309}, {12, kPt}, {16, dst}, {32, src}});
}
// LDC.32 r{dst} = c[bank][r{index} + offset]
inline SassWord ldc_word(std::uint64_t dst, std::uint64_t index, std::uint64_t bank, std::uint64_t offset) {
    return sass_word({{0, 0xb82}, {12, kPt}, {16, dst}, {24, index}, {38, offset}, {54, bank}, {73, 4}});
}
// SHF.L r{dst} = r{lo} << 2 (high RZ)
inline SassWord shf_word(std::uint64_t dst, std::uint64_t lo) {
    return sass_word({{0, 0x819}, {12, kPt}, {16, dst}, {24, lo}, {32, 2}, {64, 255}});
}
// IMNMX.U32 r{dst} = min(r{a}, m)
inline SassWord imnmx_word(std::uint64_t dst, std::uint64_t a, std::uint32_t m) {
    return sass_word({{0, 0x817}, {12, kPt}, {16, dst}, {24, a}, {32, m}, {87, 7}});
}

inline void append_word(std::vector<std::uint8_t>& bytes, const SassWord& w) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(w.lo >> (8 * i)));
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(w.hi >> (8 * i)));
}

// The program bytes: the SPH when given, the words, then the closing self-branch.
inline std::vector<std::uint8_t> program_bytes(const gpu::SphWords* sph, std::initializer_list<SassWord> words,
                                               bool close = true) {
    std::vector<std::uint8_t> bytes;
    if (sph)
        for (std::uint32_t w : *sph)
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    for (const SassWord& w : words) append_word(bytes, w);
    if (close) append_word(bytes, kClosingBranch);
    return bytes;
}

inline std::vector<std::uint8_t> compute_program(std::initializer_list<SassWord> words) {
    return program_bytes(nullptr, words);
}

inline gpu::SphWords sph_of(std::uint32_t word0) {
    gpu::SphWords sph{};
    sph[0] = word0;
    return sph;
}

}  // namespace vantorel::test
