/*
 * Decodes the Fp16 category. After confirming the opcode is Fp16, it decodes the operand slots
 * with the half-precision layout and dispatches on the opcode's low nine bits, so that the forms
 * of one instruction share a case. F2fp, I2fp and Uimad decode the slots again with the plain
 * layout. kMasks gives the bits each opcode reads for fp16_read_mask.
 */
#include "gpu/sass_fp16.hpp"

#include "gpu/sass.hpp"
#include "gpu/sass_bits.hpp"

namespace vantorel::gpu {
namespace {

using namespace sass_bits;

// The uniform-banked constant's register (32-37) is read in the constant-bank
// forms; I2fp reads bit 77 without keeping it.
constexpr MaskRow kMasks[] = {
    {0x230, mask_of("16-39, 60-63, 72-75, 77-78, 80")},
    {0x231, mask_of("16-39, 60-86")},
    {0x232, mask_of("16-39, 60-63, 72-77, 79-80")},
    {0x234, mask_of("24-39, 60-63, 69-90")},
    {0x23a, mask_of("16-31, 78-79")},
    {0x23c, mask_of("16-39, 64-71, 75-76, 78, 82-83")},
    {0x23e, mask_of("16-39, 62-73, 78-80")},
    {0x240, mask_of("16-39, 60-63, 72-75, 78, 80-82, 85, 87-90")},
    {0x245, mask_of("16-23, 32-39, 62-63, 74-79, 84-85")},
    {0x2a4, mask_of("16-21, 24-29, 32-37, 63-69, 72-75, 81-83, 87-90")},
    {0x430, mask_of("16-63, 72-75, 77-78, 80")},
    {0x434, mask_of("24-63, 69-90")},
    {0x4a4, mask_of("16-21, 24-29, 32-69, 72-75, 81-83, 87-90")},
    {0x630, mask_of("16-58, 60-63, 72-75, 77-78, 80, 91")},
    {0x832, mask_of("16-63, 72-77, 79-80")},
    {0x8a4, mask_of("16-21, 24-29, 32-69, 72-75, 81-83, 87-90")},
    {0xa3e, mask_of("16-58, 62-73, 78-80, 91")},
    {0xa45, mask_of("16-23, 32-58, 62-63, 74-79, 84-85, 91")},
    {0xc45, mask_of("16-23, 32-37, 62-63, 74-79, 84-85")},
};

// The second source of the two-source variants: the operand of bits 32 to 63 or
// the register of bits 64 to 71, whichever is not slot a's partner in the form.
const Operand& second(const OperandSlots& slots) {
    // Every form yields the slot decoded from bits 32 to 63: b in forms 1, 4, 5 and 6, and c in
    // forms 2, 3 and 7, for example the immediate in form 2.
    switch (slots.form) {
    case 1: case 4: case 5: case 6: return slots.b;
    default: return slots.c;
    }
}

// A Uimad operand: its source with registers turned into the uniform register of
// their low six bits, and its negation; no `abs`, no swizzle.
Operand uniform(const Operand& slot) {
    // Only source and neg are copied, leaving abs and the swizzle at their defaults; R70 becomes
    // UR6.
    Operand out{slot.src, slot.neg};
    if (const auto* reg = std::get_if<Source::Reg>(&slot.src.value))
        out.src = Source{Source::UReg{static_cast<std::uint8_t>(reg->index & 63)}};
    return out;
}

std::uint8_t hmma_k(const InstructionWord& w) {
    constexpr std::uint8_t kSizes[] = {8, 16, 4, 0};
    // The index is bit 75 plus twice bit 78: 1 and 0 give 16, 0 and 1 give 4, and both set give 0.
    return kSizes[w.field(75, 75) + 2 * w.field(78, 78)];
}

}  // namespace

std::optional<Fp16Op> decode_fp16(InstructionWord w) {
    // Restricts the low-nine-bit dispatch below to opcodes of the Fp16 set.
    if (sass_opcode_category(w.opcode()) != SassCategory::Fp16) return std::nullopt;
    const auto half = decode_sass_operand(w, true);
    if (!half) return std::nullopt;
    const std::uint8_t dst = w.u8(16, 23);
    using H = Fp16Op;
    switch (w.opcode() & 0x1ff) {
    case 0x030: return H{H::Hadd2{dst, half->a, second(*half), w.bit(77), w.bit(78), w.bit(80)}};
    case 0x031:
        return H{H::Hfma2{dst, half->a, half->b, half->c, w.bit(76), w.bit(77), w.bit(78), w.bit(79), w.bit(80),
                          w.bit(85), w.bit(86)}};
    case 0x032: return H{H::Hmul2{dst, half->a, second(*half), w.bit(76), w.bit(77), w.bit(79), w.bit(80)}};
    case 0x034:
        // cmp takes four bits, one code per Fp16Cmp enumerator, and bop comes from bits 69 and 70.
        return H{H::Hsetp2{w.u8(81, 83), w.u8(84, 86), half->a, second(*half),
                           static_cast<Fp16Cmp>(w.field(76, 79)), static_cast<FloatBoolOp>(w.field(69, 70)),
                           word_pred(w, 87), w.bit(71), w.bit(80)}};
    case 0x03a: return H{H::Movm{dst, w.u8(24, 31), w.u8(78, 79)}};
    case 0x03c: return H{H::Hmma{dst, w.u8(24, 31), w.u8(32, 39), w.u8(64, 71), hmma_k(w), w.bit(76), w.u8(82, 83)}};
    case 0x03e: {
        // The form bits are the same as for the half decode that succeeded, so this decode cannot
        // be empty; a drops its neg, while b keeps neg and abs but not its swizzle.
        const auto plain = decode_sass_operand(w, false);
        const Operand a{plain->a.src, false, plain->a.abs};
        const Operand& b = second(*plain);
        return H{H::F2fp{dst, a, Operand{b.src, b.neg, b.abs}, w.u8(64, 71), w.bit(72), w.bit(78),
                         rounding(w.field(79, 80))}};
    }
    case 0x040:
        return H{H::Hmnmx2{dst, half->a, second(*half), word_pred(w, 87), w.bit(80), w.bit(78), w.bit(81), w.bit(82),
                           w.bit(85)}};
    case 0x045: {
        const auto plain = decode_sass_operand(w, false);
        // Both widths are 8 shifted by a two-bit code, giving 8, 16, 32 or 64.
        return H{H::I2fp{dst, plain->b, w.bit(74), static_cast<std::uint8_t>(8u << w.field(75, 76)),
                         static_cast<std::uint8_t>(8u << w.field(84, 85)), rounding(w.field(78, 79))}};
    }
    case 0x0a4: {
        // The plain layout: `neg` from 72 (a), 63 (bits 32-63) or 75 (bits 64-71).
        const auto plain = decode_sass_operand(w, false);
        // dst takes six bits, the same 0 to 63 range that uniform() keeps for the sources.
        return H{H::Uimad{w.u8(16, 21), uniform(plain->a), uniform(plain->b), uniform(plain->c), w.bit(73),
                          w.bit(74), w.u8(81, 83), word_pred(w, 87)}};
    }
    default: return std::nullopt;
    }
}

SassMask fp16_read_mask(std::uint16_t opcode) { return row_mask(kMasks, opcode); }

}  // namespace vantorel::gpu
