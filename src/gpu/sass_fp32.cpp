/*
 * Decodes the Fp32 category. After confirming the opcode is Fp32, it reads the swizzle add 0x822
 * from fixed fields. Other opcodes decode their operand slots with the plain layout, or again with
 * the half layout for 16-bit-source conversions and half Mufu, then dispatch on the opcode's low
 * nine bits so the forms of one instruction share a case. kMasks gives the bits each opcode reads
 * for fp32_read_mask.
 */
#include "gpu/sass_fp32.hpp"

#include "gpu/sass.hpp"
#include "gpu/sass_bits.hpp"

namespace vantorel::gpu {
namespace {

using namespace sass_bits;

// Bit 91 appears in the constant-bank forms 3 and 5 (the 0x6.., 0xa.. and 0xb.. rows), whose
// constant slot reads bits 32 to 58.
constexpr MaskRow kMasks[] = {
    {0x208, mask_of("16-39, 62-63, 72-73, 87-90")},
    {0x209, mask_of("16-39, 62-63, 72-73, 80, 87-90")},
    {0x20a, mask_of("16-39, 62-63, 72-80, 87-90")},
    {0x20b, mask_of("24-39, 62-63, 72-90")},
    {0x220, mask_of("16-39, 62-63, 72-73, 76-80, 84-86")},
    {0x221, mask_of("16-39, 62-63, 72-73, 77-80")},
    {0x223, mask_of("16-39, 62-80")},
    {0x305, mask_of("16-23, 32-39, 60-63, 72, 75-80, 84-85")},
    {0x306, mask_of("16-23, 32-39, 60-63, 74-79, 84-85")},
    {0x307, mask_of("16-23, 32-39, 60-63, 75-80, 84-85")},
    {0x308, mask_of("16-23, 32-39, 60-63, 73-79")},
    {0x421, mask_of("16-63, 72-73, 77-80")},
    {0x423, mask_of("16-80")},
    {0x621, mask_of("16-58, 62-63, 72-73, 77-80, 91")},
    {0x623, mask_of("16-58, 62-80, 91")},
    {0x808, mask_of("16-63, 72-73, 87-90")},
    {0x809, mask_of("16-63, 72-73, 80, 87-90")},
    {0x80a, mask_of("16-63, 72-80, 87-90")},
    {0x80b, mask_of("24-63, 72-90")},
    {0x820, mask_of("16-63, 72-73, 76-80, 84-86")},
    {0x822, mask_of("16-39, 64-71, 77-80")},
    {0x823, mask_of("16-80")},
    {0xa08, mask_of("16-58, 62-63, 72-73, 87-91")},
    {0xa09, mask_of("16-58, 62-63, 72-73, 80, 87-91")},
    {0xa0a, mask_of("16-58, 62-63, 72-80, 87-91")},
    {0xa0b, mask_of("24-58, 62-63, 72-91")},
    {0xa20, mask_of("16-58, 62-63, 72-73, 76-80, 84-86, 91")},
    {0xa23, mask_of("16-58, 62-80, 91")},
    {0xb05, mask_of("16-23, 32-58, 60-63, 72, 75-80, 84-85, 91")},
    {0xb07, mask_of("16-23, 32-58, 60-63, 75-80, 84-85, 91")},
    {0xb08, mask_of("16-23, 32-58, 60-63, 73-79, 91")},
    {0xc20, mask_of("16-37, 62-63, 72-73, 76-80, 84-86")},
    {0xc23, mask_of("16-37, 62-80")},
    {0xd06, mask_of("16-23, 32-37, 60-63, 74-79, 84-85")},
    {0xe21, mask_of("16-37, 62-63, 72-73, 77-80")},
};

// 8 shifted left by a 2-bit field.
std::uint8_t bit_width(std::uint64_t code) { return static_cast<std::uint8_t>(8u << code); }

Fp32Op::Fswzadd swizzle_add(const InstructionWord& w) {
    // Each of the four swizzle ops is two bits, taken from 38, 36, 34 and 32 in that order.
    auto op = [&](unsigned first) { return static_cast<SwizzleOp>(w.field(first, first + 1)); };
    return {w.u8(16, 23), w.u8(24, 31), w.u8(64, 71), {op(38), op(36), op(34), op(32)},
            w.bit(77), rounding(w.field(78, 79)), w.bit(80)};
}

}  // namespace

std::optional<Fp32Op> decode_fp32(InstructionWord w) {
    if (sass_opcode_category(w.opcode()) != SassCategory::Fp32) return std::nullopt;
    // 0x822 is form 4, but its fields are fixed, so it skips the operand decoder, which would read
    // bits 32 to 63 as an immediate.
    if (w.opcode() == 0x822) return Fp32Op{swizzle_add(w)};
    auto slots = decode_sass_operand(w, false);
    if (!slots) return std::nullopt;
    const unsigned kind = w.opcode() & 0x1ff;
    // Conversions from a 16-bit source and Mufu on halves read their source again
    // with the half-precision layout.
    const bool half_source = ((kind == 0x105 || kind == 0x107) && w.field(84, 85) == 1) ||
                             (kind == 0x108 && w.bit(73));
    // Bits 84 and 85 equal to 1 make the source width 16; the half layout then gives source slot b
    // its swizzle from bits 60 and 61.
    if (half_source) {
        slots = decode_sass_operand(w, true);
        if (!slots) return std::nullopt;
    }
    const Operand& a = slots->a;
    const Operand& b = slots->b;
    const Operand& c = slots->c;
    const std::uint8_t dst = w.u8(16, 23);
    const Rounding rnd = rounding(w.field(78, 79));
    using F = Fp32Op;
    switch (kind) {
    case 0x008: return F{F::Fsel{dst, a, b, word_pred(w, 87)}};
    case 0x009: return F{F::Fmnmx{dst, a, b, word_pred(w, 87), w.bit(80)}};
    case 0x00a:
        return F{F::Fset{dst, a, b, static_cast<FloatCmp>(w.field(76, 79)),
                         static_cast<FloatBoolOp>(w.field(74, 75)), word_pred(w, 87), w.bit(80)}};
    case 0x00b:
        return F{F::Fsetp{w.u8(81, 83), w.u8(84, 86), a, b, static_cast<FloatCmp>(w.field(76, 79)),
                          static_cast<FloatBoolOp>(w.field(74, 75)), word_pred(w, 87), w.bit(80)}};
    case 0x020: return F{F::Fmul{dst, a, b, w.bit(77), rnd, w.bit(80), w.bit(76), w.u8(84, 86)}};
    // The second source is the register of bits 32 to 39 in form 1 and the bits-32-to-63 slot c
    // otherwise: the immediate in 0x421, the constant in 0x621 and the uniform register in 0xe21.
    case 0x021: return F{F::Fadd{dst, a, slots->form == 1 ? b : c, w.bit(77), rnd, w.bit(80)}};
    case 0x023: return F{F::Ffma{dst, a, b, c, w.bit(77), rnd, w.bit(80), w.bit(76)}};
    case 0x105:
        // Widths are 8 shifted by a two-bit code, so code 2 gives 32.
        return F{F::F2i{dst, b, w.bit(72), bit_width(w.field(75, 76)), bit_width(w.field(84, 85)), w.bit(77),
                        rnd, w.bit(80)}};
    case 0x106:
        // I2f reads bits 60 and 61 as its own field rather than re-decoding with the half layout.
        return F{F::I2f{dst, b, w.bit(74), bit_width(w.field(75, 76)), bit_width(w.field(84, 85)),
                        w.u8(60, 61), rnd}};
    case 0x107:
        return F{F::Frnd{dst, b, bit_width(w.field(75, 76)), bit_width(w.field(84, 85)), rnd, w.bit(80)}};
    // Function codes 0 to 9 name a MufuFunc; code 12, for instance, gives Other carrying 12.
    case 0x108: return F{F::Mufu{dst, coded(w.field(74, 79), 10, MufuFunc::Other), b, w.bit(73)}};
    default: return std::nullopt;
    }
}

SassMask fp32_read_mask(std::uint16_t opcode) { return row_mask(kMasks, opcode); }

}  // namespace vantorel::gpu
