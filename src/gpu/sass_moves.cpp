/*
 * Decodes SASS words of the moves group into `MovesOp` records, among them `Mov`, `UMov`, `Uldc`,
 * `Vote`, `Shfl`, `Plop3` and the uniform `UIAdd3`, `ULea`, `ULop3`, `UShf`, `UISetP` and `UFlo`.
 * It also reports, per opcode, the bits read. `decode_moves` switches on the full opcode, and
 * small helpers read the recurring pieces: six-bit uniform register operands, a second source that
 * may be an immediate, the shuffle's two register-or-immediate values and the constant-bank
 * source. Uniform destinations use bits 16-21 and general ones bits 16-23.
 */
#include "gpu/sass_moves.hpp"

#include "gpu/sass_bits.hpp"

namespace vantorel::gpu {
namespace {

using namespace sass_bits;

// Holds one row for each of the 26 opcodes the switch decodes, each giving the bit ranges read.
constexpr MaskRow kMasks[] = {
    {0x202, mask_of("16-23, 32-39, 62-63, 72-75")},
    {0x290, mask_of("16-21, 24-29, 32-37, 63-69, 72, 74-75, 77-90")},
    {0x292, mask_of("16-21, 24-29, 32-37, 64-69, 72-83, 87-90")},
    {0x2bd, mask_of("16-21, 32-37, 63, 73-74, 81-83")},
    {0x3c4, mask_of("16-21, 24-31, 73, 78-80")},
    {0x589, mask_of("16-52, 58-59, 81-83")},
    {0x802, mask_of("16-23, 32-63, 72-75")},
    {0x803, mask_of("16-63")},
    {0x804, mask_of("24-63")},
    {0x805, mask_of("16-23, 72-80")},
    {0x806, mask_of("16-23, 72-73, 81-83, 87-90")},
    {0x81c, mask_of("16-23, 64-90")},
    {0x882, mask_of("16-21, 32-63")},
    {0x886, mask_of("16-21, 72-73, 81-83, 87-90")},
    {0x88c, mask_of("24-29, 32-63, 68-78, 81-90")},
    {0x890, mask_of("16-21, 24-29, 32-69, 72, 74-75, 77-90")},
    {0x891, mask_of("16-21, 24-29, 32-69, 72, 74-83, 87-90")},
    {0x899, mask_of("16-21, 24-29, 32-69, 73-76, 80")},
    {0x919, mask_of("16-23, 72-79")},
    {0x989, mask_of("16-31, 53-59, 64-71, 81-83")},
    {0xa02, mask_of("16-23, 32-58, 62-63, 72-75, 91")},
    {0xab9, mask_of("16-21, 24-29, 38-58, 73-75, 91")},
    {0xabb, mask_of("16-21, 24-29, 38-58, 73-75, 91")},
    {0xc02, mask_of("16-23, 32-37, 62-63, 72-75")},
    {0xc82, mask_of("16-21, 32-37, 62-63")},
    {0xf89, mask_of("16-31, 40-59, 81-83")},
};

// Reads the six bits from `first` to `first + 5`, so uniform register numbers run from 0 to 63.
Operand ureg(const InstructionWord& w, unsigned first) { return ureg_operand(w.u8(first, first + 5)); }

// The second source of the uniform integer instructions: the immediate of bits 32
// to 63 in form 4, else the uniform register of bits 32 to 37.
Operand second(const InstructionWord& w) {
    // Form code 4 in bits 9-11 replaces the register with a 32-bit immediate from bits 32-63; any
    // other form reads the uniform register in bits 32-37.
    return w.field(9, 11) == 4 ? imm_operand(static_cast<std::uint32_t>(w.field(32, 63))) : ureg(w, 32);
}

Operand negated(Operand op, bool neg) {
    // Overwrites the operand's negation with the decoded bit instead of combining the two.
    op.neg = neg;
    return op;
}

std::optional<MovesOp> move(InstructionWord w, bool uniform) {
    const auto slots = decode_sass_operand(w, false);
    // A slot layout that `decode_sass_operand` rejects makes the move undecodable.
    if (!slots) return std::nullopt;
    // Uniform moves keep only the `b` slot and a six-bit destination; general moves also keep bits
    // 72-75.
    if (uniform) return MovesOp{MovesOp::UMov{w.u8(16, 21), slots->b}};
    return MovesOp{MovesOp::Mov{w.u8(16, 23), slots->b, w.u8(72, 75)}};
}

MovesOp::Shfl shuffle(const InstructionWord& w) {
    // Bit 11 picks a five-bit immediate lane from bits 53-57 over the register in bits 32-39. Bit
    // 10 does the same for the third value, choosing a 13-bit immediate from bits 40-52 over the
    // register in bits 64-71.
    const Source lane = w.bit(11) ? Source{Source::Imm{static_cast<std::uint32_t>(w.field(53, 57))}}
                                  : Source{Source::Reg{w.u8(32, 39)}};
    const Source c = w.bit(10) ? Source{Source::Imm{static_cast<std::uint32_t>(w.field(40, 52))}}
                               : Source{Source::Reg{w.u8(64, 71)}};
    return {w.u8(16, 23), w.u8(24, 31), lane, c, static_cast<ShflMode>(w.field(58, 59)), w.u8(81, 83)};
}

MovesOp::Plop3 predicate_logic(const InstructionWord& w) {
    // Shift binds tighter than `|`, so bits 72-76 become the five bits above the three from 64-66;
    // fields 5 and 0x12 give 0x95.
    const auto first = static_cast<std::uint8_t>(w.field(64, 66) | w.field(72, 76) << 3);
    return {{w.u8(81, 83), w.u8(84, 86)}, {word_pred(w, 87), word_pred(w, 77), word_pred(w, 68)}, w.bit(67), {first, w.u8(16, 23)}};
}

Source uniform_constant(const InstructionWord& w) {
    // Bit 91 takes a uniform register from bits 24-29 in place of the bank number in bits 54-58;
    // the offset is bits 38-53 either way.
    if (w.bit(91)) return Source{Source::CBufU{w.u8(24, 29), w.u16(38, 53)}};
    return Source{Source::CBuf{w.u8(54, 58), w.u16(38, 53)}};
}

}  // namespace

std::optional<MovesOp> decode_moves(InstructionWord w) {
    using M = MovesOp;
    const std::uint8_t dst = w.u8(16, 23);
    const std::uint8_t udst = w.u8(16, 21);
    switch (w.opcode()) {
    case 0x202: case 0x802: case 0xa02: case 0xc02: return move(w, false);
    case 0x882: case 0xc82: return move(w, true);
    case 0xab9: return M{M::Uldc{udst, uniform_constant(w), static_cast<UldcMem>(w.field(73, 75))}};
    case 0xabb:
        return M{M::UldcIndexed{udst, w.u8(54, 58), w.u8(24, 29), w.u16(38, 53),
                                static_cast<UldcMem>(w.field(73, 75)), w.bit(91)}};
    case 0x805: return M{M::Cs2r{dst, w.u8(72, 79), w.bit(80)}};
    case 0x919: return M{M::S2r{dst, w.u8(72, 79)}};
    case 0x806:
    case 0x886: {
        // The uniform form takes the six-bit destination; the mode, predicate destination and
        // predicate source are read the same way for both forms.
        const bool uniform = w.opcode() == 0x886;
        return M{M::Vote{uniform, uniform ? udst : dst, static_cast<VoteMode>(w.field(72, 73)), w.u8(81, 83),
                         word_pred(w, 87)}};
    }
    case 0x589: case 0x989: case 0xf89: return M{shuffle(w)};
    case 0x81c: return M{predicate_logic(w)};
    case 0x803: return M{M::P2r{dst, w.u8(24, 31), static_cast<std::uint32_t>(w.field(32, 63))}};
    case 0x804: return M{M::R2p{w.u8(24, 31), static_cast<std::uint32_t>(w.field(32, 63))}};
    // `Reserved` is the fallback for op codes beyond the six named kinds.
    case 0x3c4: return M{M::Redux{udst, w.u8(24, 31), coded(w.field(78, 80), 6, ReduxOp::Reserved), w.bit(73)}};
    case 0x290:
    case 0x890: {
        // For 0x290, `b` is the uniform register in bits 32-37 negated by bit 63. For 0x890 it
        // comes from `second`, so it may be an immediate, and no negation bit is applied to it.
        const Operand b = w.opcode() == 0x290 ? negated(ureg(w, 32), w.bit(63)) : second(w);
        // `a` and `c` are uniform registers at bits 24 and 64, negated by bits 72 and 75; bit 74
        // fills `x`.
        return M{M::UIAdd3{udst, negated(ureg(w, 24), w.bit(72)), b, negated(ureg(w, 64), w.bit(75)), w.bit(74),
                           {word_pred(w, 87), word_pred(w, 77)}, {w.u8(81, 83), w.u8(84, 86)}}};
    }
    case 0x891:
        return M{M::ULea{udst, ureg(w, 24), second(w), ureg(w, 64), w.u8(75, 79), w.bit(80), w.bit(74), w.bit(72),
                         w.u8(81, 83), word_pred(w, 87)}};
    case 0x292:
        return M{M::ULop3{udst, ureg(w, 24), second(w), ureg(w, 64), w.u8(72, 79), w.bit(80), w.u8(81, 83),
                          word_pred(w, 87)}};
    case 0x899:
        return M{M::UShf{udst, ureg(w, 24), second(w), ureg(w, 64), static_cast<ShfType>(w.field(73, 74)),
                         w.bit(75), w.bit(76), w.bit(80)}};
    case 0x88c:
        return M{M::UISetP{{w.u8(81, 83), w.u8(84, 86)}, ureg(w, 24), second(w),
                           static_cast<IntCmp>(w.field(76, 78)), static_cast<FloatBoolOp>(w.field(74, 75)),
                           w.bit(73), w.bit(72), word_pred(w, 68), word_pred(w, 87)}};
    case 0x2bd: return M{M::UFlo{udst, second(w), w.bit(63), w.bit(73), w.bit(74), w.u8(81, 83)}};
    // Any opcode not matched above returns an empty optional.
    default: return std::nullopt;
    }
}

// Looks the opcode up in `kMasks`.
SassMask moves_read_mask(std::uint16_t opcode) { return row_mask(kMasks, opcode); }

}  // namespace vantorel::gpu
