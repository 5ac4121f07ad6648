// SASS Moves instructions: register and uniform moves, uniform constant loads,
// system registers, votes and shuffles, predicate logic and packing, the warp
// reduction and the uniform-datapath integer instructions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "gpu/sass_int.hpp"
#include "gpu/sass_types.hpp"

namespace vantorel::gpu {

// Listed in the same order that kUldcMemNames in sass_text.cpp prints them. The debug text indexes
// that table by the underlying value, so reordering or inserting enumerators here changes the
// printed names unless the table is changed to match.
enum class UldcMem : std::uint8_t { U8, S8, U16, S16, B32, B64, B128, Reserved7 };
// Printed by position through kVoteModeNames. Reserved3 is a named enumerator, so each underlying
// value from 0 to 3 has a printable name.
enum class VoteMode : std::uint8_t { All, Any, Eq, Reserved3 };
// Printed by position through kShflModeNames, which has exactly one entry per enumerator.
enum class ShflMode : std::uint8_t { Idx, Up, Down, Bfly };
// 6 and 7 are `Reserved` with the value.
enum class ReduxOp : std::uint8_t { And, Or, Xor, Sum, Min, Max, Reserved };

// Uniform registers are 0 to 63 (63 is URZ); uniform predicates 0 to 7 (7 is UPT).
// A system register is kept as encoded.
struct MovesOp {
    // Each alternative's defaulted operator== compares every field. A field added to any of these
    // structs therefore joins MovesOp equality with no further code.
    struct Mov {
        std::uint8_t dst;
        Operand src;
        std::uint8_t quad_lanes;
        bool operator==(const Mov&) const = default;
    };
    struct UMov {
        std::uint8_t dst;
        Operand src;
        bool operator==(const UMov&) const = default;
    };
    // Takes a bare Source rather than an Operand, so unlike UMov it has no neg, abs or swizzle
    // modifiers attached to its source.
    struct Uldc {
        std::uint8_t dst;
        Source src;
        UldcMem mem;
        bool operator==(const Uldc&) const = default;
    };
    // Keeps bank, index and offset as separate numbers instead of folding them into a Source.
    // bit91 is kept as a plain flag and printed under that same name.
    struct UldcIndexed {
        std::uint8_t dst, bank, index;
        std::uint16_t offset;
        UldcMem mem;
        bool bit91;
        bool operator==(const UldcIndexed&) const = default;
    };
    // sr holds the encoded system register number, as in S2r; wide is the one field that S2r does
    // not have.
    struct Cs2r {
        std::uint8_t dst, sr;
        bool wide;
        bool operator==(const Cs2r&) const = default;
    };
    struct S2r {
        std::uint8_t dst, sr;
        bool operator==(const S2r&) const = default;
    };
    struct Vote {
        bool uniform;
        std::uint8_t dst;
        VoteMode mode;
        std::uint8_t vote;
        Pred pred;
        bool operator==(const Vote&) const = default;
    };
    struct Shfl {
        std::uint8_t dst, src;
        Source lane, c;
        ShflMode mode;
        std::uint8_t in_bounds;
        bool operator==(const Shfl&) const = default;
    };
    // Holds two destination predicates and three source predicates in fixed-size arrays, and the
    // truth table takes two bytes. Each array prints as a single field in the debug text.
    struct Plop3 {
        std::array<std::uint8_t, 2> dst;
        std::array<Pred, 3> src;
        bool src2_uniform;
        std::array<std::uint8_t, 2> lut;
        bool operator==(const Plop3&) const = default;
    };
    struct P2r {
        std::uint8_t dst, a;
        std::uint32_t mask;
        bool operator==(const P2r&) const = default;
    };
    struct R2p {
        std::uint8_t src;
        std::uint32_t mask;
        bool operator==(const R2p&) const = default;
    };
    // op is Coded, so when its kind is Reserved the raw encoding is still kept, and the debug text
    // prints that raw value after the name.
    struct Redux {
        std::uint8_t dst, src;
        Coded<ReduxOp> op;
        bool signed_;
        bool operator==(const Redux&) const = default;
    };
    using UIAdd3 = Add3Record<RegisterFile::Uniform>;
    using ULea = LeaRecord<RegisterFile::Uniform>;
    struct ULop3 {
        std::uint8_t dst;
        Operand a, b, c;
        std::uint8_t lut;
        bool pand;
        std::uint8_t pdst;
        Pred psrc;
        bool operator==(const ULop3&) const = default;
    };
    struct UShf {
        std::uint8_t dst;
        Operand low, shift, high;
        ShfType ty;
        bool wrap, right, hi;
        bool operator==(const UShf&) const = default;
    };
    struct UISetP {
        std::array<std::uint8_t, 2> dst;
        Operand a, b;
        IntCmp cmp;
        FloatBoolOp set_op;
        bool signed_, ex;
        Pred low_cmp, accum;
        bool operator==(const UISetP&) const = default;
    };
    struct UFlo {
        std::uint8_t dst;
        Operand src;
        bool invert, signed_, shift_amount;
        std::uint8_t pdst;
        bool operator==(const UFlo&) const = default;
    };
    // The order of the alternatives fixes index(). Comparing two MovesOp values first checks which
    // alternative each holds, then compares that alternative's fields.
    std::variant<Mov, UMov, Uldc, UldcIndexed, Cs2r, S2r, Vote, Shfl, Plop3, P2r, R2p, Redux, UIAdd3, ULea,
                 ULop3, UShf, UISetP, UFlo>
        value;
    bool operator==(const MovesOp&) const = default;
};

// The 26 Moves opcodes.
inline constexpr std::array<std::uint16_t, 26> kMovesOpcodes = {
    0x202, 0x802, 0xa02, 0xc02, 0x882, 0xc82, 0xab9, 0xabb, 0x805, 0x919, 0x806, 0x886, 0x589,
    0x989, 0xf89, 0x81c, 0x803, 0x804, 0x3c4, 0x290, 0x890, 0x891, 0x292, 0x899, 0x88c, 0x2bd};

// An empty optional means the word produced no MovesOp.
std::optional<MovesOp> decode_moves(InstructionWord w);

// The bits `decode_moves` reads for the opcode; zero outside the set.
SassMask moves_read_mask(std::uint16_t opcode);

}  // namespace vantorel::gpu
