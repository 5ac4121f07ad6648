/*
 * Decodes the 13 Control opcodes by exact opcode value, taking the guard predicate from bit 87 and
 * branch targets from the offset fields. It lists the bits each opcode reads as raw lo and hi
 * masks for control_read_mask. Only WarpSync goes through the shared operand decoder.
 */
#include "gpu/sass_control.hpp"

#include "gpu/sass_bits.hpp"

namespace vantorel::gpu {
namespace {

using namespace sass_bits;

// Each mask is a lo, hi pair over bits 0-63 and 64-127: for 0x941, 0xf0000 is bits 16 to 19 and
// 0x7800000 is bits 87 to 90; Nop reads nothing.
constexpr MaskRow kMasks[] = {
    {0x918, {0, 0}},
    {0x91a, {0xffc000000000, 0}},
    {0x941, {0xf0000, 0x7800000}},
    {0x942, {0xf0000, 0x7800000}},
    {0x944, {0xfffffffc00000000, 0x7c3ffff}},
    {0x945, {0xfffffffc000f0000, 0x7800000}},
    {0x947, {0xfffffffd00000000, 0x783ffff}},
    {0x948, {0xffffffff00000000, 0x7800000}},
    {0x949, {0xfffffffcff000000, 0x783ffff}},
    {0x94d, {0, 0x7b00000}},
    {0x950, {0xfffffffcff000000, 0x7c3ffff}},
    {0x95b, {0, 0x7800000}},
    {0xb1d, {0, 0x6c00}},
};

// The branch offset: bits 32 to 81 as a signed 50-bit number, low two bits cleared.
std::int64_t branch_offset(const InstructionWord& w) {
    const std::uint64_t raw = w.field(32, 81);
    // Shifting the 50-bit field to the top and back sign-extends bit 81: raw 0x3fffffffffff0 gives
    // -16, and raw 0x13 gives 16 once the low two bits are cleared.
    const auto value = static_cast<std::int64_t>(raw << 14) >> 14;
    return value & ~std::int64_t{3};
}

Pred cond(const InstructionWord& w) { return word_pred(w, 87); }

}  // namespace

std::optional<ControlOp> decode_control(InstructionWord w) {
    using C = ControlOp;
    switch (w.opcode()) {
    case 0x941: return C{C::Bsync{w.u8(16, 19), cond(w)}};
    case 0x942: return C{C::Break{w.u8(16, 19), cond(w)}};
    case 0x945: {
        const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(w.field(32, 63)));
        return C{C::Bssy{w.u8(16, 19), std::int64_t{offset} & ~std::int64_t{3}, cond(w)}};
    }
    // Bit 32 is also the offset's lowest bit, which branch_offset clears, so it can carry the
    // uniform flag.
    case 0x947: return C{C::Bra{branch_offset(w), cond(w), w.bit(32)}};
    case 0x949: return C{C::Brx{w.u8(24, 31), branch_offset(w), cond(w)}};
    case 0x944: return C{C::Call{branch_offset(w), cond(w), w.bit(86)}};
    case 0x950: return C{C::Ret{w.u8(24, 31), branch_offset(w), cond(w), w.bit(86)}};
    case 0x94d: return C{C::Exit{w.bit(84), w.bit(85), cond(w)}};
    case 0x95b: return C{C::Kill{cond(w)}};
    case 0x948: {
        const auto slots = decode_sass_operand(w, false);
        if (!slots) return std::nullopt;
        return C{C::WarpSync{slots->b, cond(w)}};
    }
    case 0x918: return C{C::Nop{}};
    case 0x91a: return C{C::DepBar{w.u8(44, 46), w.u8(38, 43), w.bit(47)}};
    case 0xb1d: return C{C::Bar{static_cast<BarMode>(w.field(77, 78)), w.u8(74, 75)}};
    default: return std::nullopt;
    }
}

SassMask control_read_mask(std::uint16_t opcode) { return row_mask(kMasks, opcode); }

}  // namespace vantorel::gpu
