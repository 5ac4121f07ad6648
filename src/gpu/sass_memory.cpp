/*
 * Decodes Memory-category SASS words into `MemoryOp` records and gives, for each opcode, the bits
 * that decoding reads. `decode_memory` switches on the full opcode and builds each record from
 * shared field readers: the `Coded` kind readers, `mem_order`, the surface handle and three
 * address forms. Loads, stores and atomics pick their address form by opcode, so `Ldg` and `Stg`
 * can each come from a plain encoding and a uniform-register encoding. The mask table is read only
 * by `memory_read_mask`.
 */
#include "gpu/sass_memory.hpp"

#include "gpu/sass_bits.hpp"

namespace vantorel::gpu {
namespace {

using namespace sass_bits;

// Holds one row for each of the 22 opcodes in `kMemoryOpcodes`, in the same order, each written as
// two 64-bit words.
constexpr MaskRow kMasks[] = {
    {0xb82, {0x07ffffc0ffff0000, 0x000000000000ce00}},
    {0x321, {0x0003ffffffff0000, 0x000000000000bc00}},
    {0x322, {0x0003ffffff000000, 0x0000000000003cff}},
    {0x326, {0x000000ff00ff0000, 0x00000000000ef0ff}},
    {0x381, {0xffffff00ffff0000, 0x00000000007fef00}},
    {0x981, {0xffffff3fffff0000, 0x000000000c7fef0f}},
    {0x983, {0xffffff3fffff0000, 0x0000000008700e00}},
    {0x984, {0xffffff3fffff0000, 0x000000000800ce00}},
    {0x83b, {0xffffff3fffff0000, 0x000000000800c300}},
    {0x386, {0xffffffffff000000, 0x000000000071ef00}},
    {0x986, {0xffffffffff000000, 0x000000000c71ef3f}},
    {0x387, {0xffffffffff000000, 0x0000000000700e00}},
    {0x388, {0xffffffffff000000, 0x000000000000ce00}},
    {0x3a8, {0xffffffffffff0000, 0x0000000007ffef00}},
    {0x38c, {0xffffffffffff0000, 0x000000000780ce00}},
    {0x98e, {0xffffffffff000000, 0x000000000ff1ef3f}},
    {0x3a1, {0x00000000ffff0000, 0x00000000000e8200}},
    {0x925, {0x0000000000ff0000, 0x00000000000fc000}},
    {0xb97, {0xe7ffff00ffff0000, 0x00000000007fef00}},
    {0xb9b, {0xe7ffffffff000000, 0x000000000071ef00}},
    {0x593, {0xe7ffffffffff0000, 0x0000000007ffef00}},
    {0x59f, {0xe7ffffffff000000, 0x0000000003f1ef00}},
};

// Each kind reader passes `coded` the raw field, the number of named kinds before `Other` (7 for
// `MemType`, 6 for `Evict`, 4 for `LdsStride`) and `Other` as the fallback.
Coded<MemType> mem_type(const InstructionWord& w) { return coded(w.field(73, 75), 7, MemType::Other); }
Coded<AtomType> atom_type(const InstructionWord& w) { return coded(w.field(73, 75), 7, AtomType::Other); }
Coded<Evict> evict(const InstructionWord& w) { return coded(w.field(84, 86), 6, Evict::Other); }
Coded<LdsStride> stride(const InstructionWord& w) { return coded(w.field(78, 79), 4, LdsStride::Other); }
// `last` sets the top bit of the op field: 90 for most opcodes and 89 for `Red` and `Sured`, which
// gives a four-bit or a three-bit code.
Coded<AtomOp> atom_op(const InstructionWord& w, unsigned last) { return coded(w.field(87, last), 9, AtomOp::Other); }
Coded<SurfDim> surf_dim(const InstructionWord& w) { return coded(w.field(61, 63), 6, SurfDim::Other); }

// The 4-bit order codes: 0, 4, 5, 7 and 10 are named, the rest `Other`.
Coded<MemOrder> mem_order(const InstructionWord& w) {
    // Only five of the sixteen codes are named. For example, raw 7 gives `StrongGpu`, while raw 3
    // gives `Other` still carrying 3, so the raw code is kept either way.
    const auto raw = w.u8(77, 80);
    switch (raw) {
    case 0: return {MemOrder::Weak, raw};
    case 4: return {MemOrder::Constant, raw};
    case 5: return {MemOrder::StrongCta, raw};
    case 7: return {MemOrder::StrongGpu, raw};
    case 10: return {MemOrder::StrongSys, raw};
    default: return {MemOrder::Other, raw};
    }
}

CbHandle surface_handle(const InstructionWord& w) {
    // The shift multiplies the 14-bit field by four: field 3 gives offset 12, and the largest
    // field, 16383, gives 65532, which still fits in 16 bits.
    return {w.u8(54, 58), static_cast<std::uint16_t>(w.field(40, 53) << 2)};
}

std::int32_t address_offset(const InstructionWord& w) {
    // Sign-extends the 24-bit field by moving it to the top of 32 bits and shifting it back
    // arithmetically. 0xffffff becomes -1 and 0x000010 stays 16, so offsets run from -8388608 to
    // 8388607.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(w.field(40, 63)) << 8) >> 8;
}

// The address forms: no uniform register, or one that bit 91 brings in.
Addr plain_address(const InstructionWord& w, bool reg64) { return {w.u8(24, 31), reg64, std::nullopt, false, address_offset(w)}; }

Addr uniform_address(const InstructionWord& w, unsigned ureg_first) {
    // Without bit 91 this is the plain form, where bit 72 marks a 64-bit general register.
    if (!w.bit(91)) return plain_address(w, w.bit(72));
    // With bit 91 set, bit 72 gives the uniform register's width and bit 90 marks the general one.
    // `ureg_first` is 32 for `Ldg` and 64 for `Stg` and `Red`, whose bits 32-39 hold the data
    // register.
    return {w.u8(24, 31), w.bit(90), w.u8(ureg_first, ureg_first + 5), w.bit(72), address_offset(w)};
}

Addr local_address(const InstructionWord& w) {
    // Local and shared addresses always use a 32-bit general register and never mark the uniform
    // register as 64-bit; bit 91 adds the uniform register from bits 32-37.
    Addr addr = plain_address(w, false);
    if (w.bit(91)) addr.ureg = w.u8(32, 37);
    return addr;
}

Pred load_guard(const InstructionWord& w) {
    // Opcode 0x381 always gets predicate 7, which the Int header names PT, with a false second
    // member. Other loads read bits 64-66 inverted: field 0 gives predicate 7 and field 7 gives
    // predicate 0.
    if (w.opcode() == 0x381) return Pred{7, false};
    return Pred{static_cast<std::uint8_t>(7 - w.field(64, 66)), w.bit(67)};
}

}  // namespace

std::optional<MemoryOp> decode_memory(InstructionWord w) {
    using M = MemoryOp;
    const std::uint8_t dst = w.u8(16, 23);
    const std::uint8_t data = w.u8(32, 39);
    const std::uint8_t pred_dst = w.u8(81, 83);
    // The full opcode is matched and no category check runs, so any opcode outside these cases,
    // including one of another category, returns an empty optional.
    switch (w.opcode()) {
    case 0xb82:
        return M{M::Ldc{dst, w.u8(24, 31), w.u8(54, 58), w.u16(38, 53), coded(w.field(78, 79), 4, LdcMode::Other),
                        mem_type(w)}};
    case 0x321:
        // The component count is bits 74-75 plus one, so 1 to 4; `offset` comes from bits 24-31
        // and `vtx` from bits 32-39.
        return M{M::Ald{dst, w.u8(24, 31), w.u8(32, 39), w.u16(40, 49), static_cast<std::uint8_t>(w.field(74, 75) + 1),
                        w.bit(76), w.bit(77), w.bit(79)}};
    case 0x322:
        // `Ast` takes `vtx` from bits 64-71 because bits 32-39 hold its data register.
        return M{M::Ast{data, w.u8(24, 31), w.u8(64, 71), w.u16(40, 49), static_cast<std::uint8_t>(w.field(74, 75) + 1),
                        w.bit(76), w.bit(77)}};
    case 0x326:
        // The attribute field is multiplied by four, so field 5 gives attribute 20.
        return M{M::Ipa{dst, static_cast<std::uint16_t>(w.field(64, 71) * 4), coded(w.field(76, 77), 3, IpaLoc::Other),
                        coded(w.field(78, 79), 3, IpaFreq::Other), w.u8(32, 39), pred_dst}};
    case 0x381:
        return M{M::Ldg{dst, plain_address(w, w.bit(72)), mem_type(w), mem_order(w), evict(w), load_guard(w),
                        pred_dst}};
    case 0x981:
        return M{M::Ldg{dst, uniform_address(w, 32), mem_type(w), mem_order(w), evict(w), load_guard(w), pred_dst}};
    case 0x983: return M{M::Ldl{dst, local_address(w), mem_type(w), evict(w)}};
    case 0x984: return M{M::Lds{dst, local_address(w), mem_type(w), stride(w)}};
    case 0x83b:
        // The count is 1 shifted left by bits 72-73, so it is 1, 2, 4 or 8.
        return M{M::Ldsm{dst, local_address(w), static_cast<std::uint8_t>(1u << w.field(72, 73)), w.u8(78, 79)}};
    case 0x386: return M{M::Stg{data, plain_address(w, w.bit(72)), mem_type(w), mem_order(w), evict(w)}};
    // The uniform store reads its uniform register at bit 64, since bits 32-39 hold the data
    // register.
    case 0x986: return M{M::Stg{data, uniform_address(w, 64), mem_type(w), mem_order(w), evict(w)}};
    case 0x387: return M{M::Stl{data, plain_address(w, false), mem_type(w), evict(w)}};
    case 0x388: return M{M::Sts{data, plain_address(w, false), mem_type(w), stride(w)}};
    case 0x3a8:
        return M{M::Atomg{dst, data, plain_address(w, w.bit(72)), atom_op(w, 90), atom_type(w), mem_order(w),
                          evict(w), pred_dst}};
    case 0x38c: return M{M::Atoms{dst, data, plain_address(w, false), atom_op(w, 90), atom_type(w), stride(w)}};
    case 0x98e:
        // `Red` writes no destination register, and its op field ends at bit 89.
        return M{M::Red{data, uniform_address(w, 64), atom_op(w, 89), atom_type(w), mem_order(w), evict(w)}};
    case 0x3a1: return M{M::Match{dst, w.u8(24, 31), w.bit(73), w.bit(79), pred_dst}};
    case 0x925: return M{M::PixLd{dst, coded(w.field(78, 80), 5, PixLdValue::Other), pred_dst}};
    case 0xb97:
        // The component mask is the four bits 72-75; the coordinate register comes from bits
        // 24-31.
        return M{M::Suld{dst, w.u8(24, 31), surface_handle(w), surf_dim(w), w.u8(72, 75), mem_order(w), evict(w),
                         pred_dst}};
    case 0xb9b:
        return M{M::Sust{w.u8(24, 31), data, surface_handle(w), surf_dim(w), w.u8(72, 75), mem_order(w), evict(w)}};
    case 0x593:
        return M{M::Suatom{dst, w.u8(24, 31), data, surface_handle(w), surf_dim(w), atom_op(w, 90), atom_type(w),
                           w.bit(72), mem_order(w), evict(w), pred_dst}};
    case 0x59f:
        return M{M::Sured{w.u8(24, 31), data, surface_handle(w), surf_dim(w), atom_op(w, 89), atom_type(w), w.bit(72),
                          mem_order(w), evict(w)}};
    default: return std::nullopt;
    }
}

// Looks the opcode up in `kMasks`.
SassMask memory_read_mask(std::uint16_t opcode) { return row_mask(kMasks, opcode); }

}  // namespace vantorel::gpu
