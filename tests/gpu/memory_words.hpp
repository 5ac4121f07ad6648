// Words of the memory, surface and texture instructions from their fields, for
// the translator's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "instruction_test.hpp"

namespace vantorel::gpu {

// LDC by memory type code (U8 0 .. B128 6).
inline SassWord ldc(std::uint64_t dst, std::uint64_t index, std::uint64_t bank, std::uint64_t offset, std::uint64_t ty,
                    std::uint64_t mode = 0) {
    // Each helper places operands at fixed first bits on top of w's opcode and PT guard; here the
    // bank sits at bit 54, the offset at 38 and the type code at 73.
    return w(0xb82, {{16, dst}, {24, index}, {38, offset}, {54, bank}, {73, ty}, {78, mode}});
}
inline SassWord ald(std::uint64_t dst, std::uint64_t attr, std::uint64_t comps,
                    std::initializer_list<std::pair<unsigned, std::uint64_t>> more = {}) {
    SassWord word = w(0x321, more);
    // The word built from `more` is fed back at bits 0 and 64 so the fixed fields join it, and the
    // component count is stored minus one: 4 components give 3.
    return test::sass_word({{0, word.lo}, {64, word.hi}, {16, dst}, {24, kRz}, {32, kRz}, {40, attr}, {74, comps - 1}});
}
inline SassWord ast(std::uint64_t data, std::uint64_t attr, std::uint64_t comps) {
    return w(0x322, {{32, data}, {24, kRz}, {64, kRz}, {40, attr}, {74, comps - 1}});
}
inline SassWord ipa(std::uint64_t dst, std::uint64_t attr, std::uint64_t freq, std::uint64_t loc = 0,
                    std::uint64_t pred_dst = kPt) {
    // `attr` is a byte offset but the field holds words, so attr 0x80 is stored as 0x20.
    return w(0x326, {{16, dst}, {32, kRz}, {64, attr / 4}, {76, loc}, {78, freq}, {81, pred_dst}});
}
// LDG through a 64-bit register with a 24-bit offset.
inline SassWord ldg(std::uint64_t dst, std::uint64_t reg, std::int32_t offset, std::uint64_t ty, std::uint64_t pred_dst = kPt) {
    // Masking keeps the low 24 bits of the two's-complement offset, so -4 is stored as 0xFFFFFC.
    return w(0x381, {{16, dst}, {24, reg}, {40, static_cast<std::uint32_t>(offset) & 0xffffff}, {72, 1}, {73, ty},
                     {81, pred_dst}});
}
// LDG.E with a 64-bit uniform base plus a 32-bit register.
inline SassWord ldg_uniform(std::uint64_t dst, std::uint64_t reg, std::uint64_t ureg, std::uint64_t ty) {
    // Unlike ldg, this form sets bit 91 and carries the uniform register at bit 32.
    return w(0x981, {{16, dst}, {24, reg}, {32, ureg}, {72, 1}, {73, ty}, {81, kPt}, {91, 1}});
}
inline SassWord lds(std::uint64_t dst, std::uint64_t reg, std::int32_t offset, std::uint64_t ty, std::uint64_t stride = 0) {
    // The offset is masked to 24 bits as in ldg, and `stride` goes at bit 78.
    return w(0x984, {{16, dst}, {24, reg}, {40, static_cast<std::uint32_t>(offset) & 0xffffff}, {73, ty}, {78, stride}});
}
inline SassWord sts(std::uint64_t data, std::uint64_t reg, std::int32_t offset, std::uint64_t ty) {
    return w(0x388, {{32, data}, {24, reg}, {40, static_cast<std::uint32_t>(offset) & 0xffffff}, {73, ty}});
}
inline SassWord atoms(std::uint64_t op, std::uint64_t ty, std::uint64_t dst = 4) {
    // Addresses come from r2 and data from r3, and `op` takes one of the atomic codes at bit 87.
    return w(0x38c, {{16, dst}, {24, 2}, {32, 3}, {73, ty}, {87, op}});
}
inline SassWord ldsm(std::uint64_t count_log2, std::uint64_t shape) {
    return w(0x83b, {{16, 4}, {24, 2}, {72, count_log2}, {78, shape}});
}
inline SassWord mov_cbuf(std::uint64_t dst, std::uint64_t bank, std::uint64_t offset) {
    return w(0xa02, {{16, dst}, {38, offset}, {54, bank}, {72, 15}});
}
inline SassWord uldc64(std::uint64_t dst, std::uint64_t bank, std::uint64_t offset) {
    return w(0xab9, {{16, dst}, {38, offset}, {54, bank}, {73, 5}});
}

// Surface dimension and atomic operation codes.
enum : std::uint64_t { kD1 = 0, kD1Buffer = 1, kD2 = 3, kD2Array = 4, kD3 = 5 };
// These codes go to bit 87 of atoms, suatom and sured.
enum : std::uint64_t { kAdd = 0, kMin = 1, kMax = 2, kInc = 3, kDec = 4, kAnd = 5, kOr = 6, kXor = 7, kExch = 8 };

// Handle c[2][0x40], coordinates from r4; `handle` moves it to c[2][handle].
inline SassWord suld(std::uint64_t dim, std::uint64_t mask = 15, std::uint64_t dst = 8, std::uint64_t handle = 0x40) {
    // `handle` is a byte offset into bank 2 stored in words, so the default 0x40 is stored as
    // 0x10.
    return w(0xb97, {{16, dst}, {24, 4}, {40, handle / 4}, {54, 2}, {61, dim}, {72, mask}, {81, 1}});
}
inline SassWord sust(std::uint64_t dim, std::uint64_t data = 8, std::uint64_t mask = 15, std::uint64_t handle = 0x40) {
    return w(0xb9b, {{24, 4}, {32, data}, {40, handle / 4}, {54, 2}, {61, dim}, {72, mask}});
}
inline SassWord suatom(std::uint64_t op, std::uint64_t dim = kD2, std::uint64_t dst = 9, std::uint64_t handle = 0x40) {
    // The predicate field at bit 81 gets PT here, while suld sets it to 1.
    return w(0x593, {{16, dst}, {24, 4}, {32, 8}, {40, handle / 4}, {54, 2}, {61, dim}, {87, op}, {81, kPt}});
}
inline SassWord sured(std::uint64_t op, std::uint64_t dim = kD2, std::uint64_t handle = 0x40) {
    return w(0x59f, {{24, 4}, {32, 8}, {40, handle / 4}, {54, 2}, {61, dim}, {87, op}});
}

using Fields = std::initializer_list<std::pair<unsigned, std::uint64_t>>;

// A word of the opcode with these fields: `more`, then each default whose first
// bit `more` does not name. The defaults: destinations r0 and r2, vectors r4 and
// r8, mask 15, no fault predicate, the handle c[0][0x30] (the bindless and
// uniform forms ignore the handle bits).
inline SassWord texture_word(std::uint16_t opcode, std::uint64_t dim, Fields more,
                             std::initializer_list<std::pair<unsigned, std::uint64_t>> extra = {}) {
    SassWord word = w(opcode, more);
    // Extra fields and `dim` are appended after these defaults and follow the same rule below.
    std::vector<std::pair<unsigned, std::uint64_t>> defaults = {{24, 4}, {32, 8}, {40, 0xc}, {64, 2}, {72, 15}, {81, 7}};
    defaults.insert(defaults.end(), extra.begin(), extra.end());
    defaults.push_back({61, dim});
    // Each default is added only when no field of `more` starts at the same bit. So {{40, 0x20}}
    // replaces the handle, but a field of `more` that starts elsewhere and overlaps a default is
    // not detected.
    for (const auto& [bit, value] : defaults) {
        bool named = false;
        for (const auto& field : more) named = named || field.first == bit;
        // Each added field re-feeds the word so far at bits 0 and 64.
        if (!named) word = test::sass_word({{0, word.lo}, {64, word.hi}, {bit, value}});
    }
    return word;
}
// The level-of-detail mode, or for tld4 the component, takes bit 87; txd adds nothing beyond the
// defaults.
inline SassWord tex(std::uint64_t dim, std::uint64_t lod, Fields more = {}) { return texture_word(0xb60, dim, more, {{87, lod}}); }
inline SassWord tld(std::uint64_t dim, std::uint64_t lod, Fields more = {}) { return texture_word(0xb66, dim, more, {{87, lod}}); }
inline SassWord tld4(std::uint64_t dim, std::uint64_t comp, Fields more = {}) {
    return texture_word(0xb63, dim, more, {{87, comp}});
}
inline SassWord txd(std::uint64_t dim, Fields more = {}) { return texture_word(0xb6c, dim, more); }
inline SassWord txq(std::uint64_t query = 0) {
    // txq builds its word directly, with the query at bit 62 and destination r0, so no defaults
    // apply.
    return w(0xb6f, {{16, 0}, {24, 4}, {40, 0xc}, {62, query}, {64, 2}, {72, 15}});
}

}  // namespace vantorel::gpu
