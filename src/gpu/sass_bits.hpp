// Predicate and operand fields of a SASS word and the read-mask tables, for the
// category decoders. Internal to the decoder.
#pragma once

#include <cstdint>
#include <string_view>

#include "gpu/instruction_word.hpp"
#include "gpu/sass_types.hpp"

namespace vantorel::gpu::sass_bits {


constexpr Rounding rounding(std::uint64_t code) { return static_cast<Rounding>(code & 3); }

constexpr Operand reg_operand(std::uint8_t reg) { return Operand{Source{Source::Reg{reg}}}; }
constexpr Operand ureg_operand(std::uint8_t reg) { return Operand{Source{Source::UReg{reg}}}; }
constexpr Operand imm_operand(std::uint32_t value) { return Operand{Source{Source::Imm{value}}}; }

// A coded enumeration: values below `named` are the kinds of the same number, the
// rest give the carrying kind (`Other`, `Unknown`, `Reserved`) with the value.
template <class Kind>
constexpr Coded<Kind> coded(std::uint64_t value, unsigned named, Kind carrying) {
    const auto raw = static_cast<std::uint8_t>(value);
    return {value < named ? static_cast<Kind>(value) : carrying, raw};
}

// A read-mask row written as the bit ranges of a table: "16-39, 62-63, 73".
constexpr SassMask mask_of(std::string_view ranges) {
    SassMask mask;
    std::size_t i = 0;
    auto number = [&] {
        unsigned n = 0;
        if (i >= ranges.size() || ranges[i] < '0' || ranges[i] > '9') throw "bit range expected";
        while (i < ranges.size() && ranges[i] >= '0' && ranges[i] <= '9') n = n * 10 + unsigned(ranges[i++] - '0');
        return n;
    };
    while (i < ranges.size()) {
        const unsigned first = number();
        unsigned last = first;
        if (i < ranges.size() && ranges[i] == '-') {
            ++i;
            last = number();
        }
        if (last < first || last > 127) throw "bad bit range";
        for (unsigned b = first; b <= last; ++b) {
            if (b < 64) mask.lo |= 1ull << b;
            else mask.hi |= 1ull << (b - 64);
        }
        if (i < ranges.size()) {
            if (ranges.substr(i, 2) != ", ") throw "ranges are separated by a comma and a blank";
            i += 2;
        }
    }
    return mask;
}

// One row of a category's read-mask table.
struct MaskRow {
    std::uint16_t opcode;
    SassMask mask;
};

// The mask of the opcode's row, zero when the table has none.
template <std::size_t N>
constexpr SassMask row_mask(const MaskRow (&rows)[N], std::uint16_t opcode) {
    for (const MaskRow& row : rows)
        if (row.opcode == opcode) return row.mask;
    return {};
}

}  // namespace vantorel::gpu::sass_bits
