// The vector forms: Advanced SIMD instructions whose operands are registers with
// an arrangement, elements with a lane or register lists. Byte permutations
// (reversals, narrowing, element moves, EXT and the zip, unzip and transpose
// families) all become one `VecShuffle` with sixteen byte indices.
#include "recomp/lift_forms.hpp"

namespace vantorel::recomp::forms {

using M = analysis::Mnemonic;

namespace {

// Short aliases so the shape lists passed to has_shape read as {V, V, V} or {Scalar, Element}.
constexpr OperandKind V = OperandKind::VecArranged;
constexpr OperandKind Element = OperandKind::VecElement;
constexpr OperandKind Scalar = OperandKind::VecScalar;

// Lanes of a floating-point vector: S in either width, or D in a 128-bit
// register. Gives whether the lanes are double precision.
std::optional<std::uint8_t> fp_lanes(const Operand& v) {
    // S lanes are accepted in either register width, so both the 2S and the 4S arrangements give
    // single precision.
    if (v.width == size_s) return std::uint8_t{0};
    // D lanes need a 128-bit register: the 2D arrangement gives double precision, and a single 1D
    // lane declines the whole form.
    if (v.width == size_d && v.full) return std::uint8_t{1};
    return std::nullopt;
}

// Bytes in a register of this arrangement.
unsigned byte_count(const Operand& v) { return v.full ? 16 : 8; }
// The width is the log2 of the element size, so width 1 gives 2 bytes per element and width 3
// gives 8; the Q width would give 16.
unsigned element_bytes(const Operand& v) { return 1u << v.width; }

// ---------------------------------------------------------------------------
// Integer arithmetic

// a: VecIntOp, b: pairwise, c: 1 when D elements are allowed (128-bit only)
LiftedOp lift_vec_int_binary(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // All three operands must be arranged registers; the by-element and scalar variants never
    // reach this lifter.
    if (!has_shape(inst, {V, V, V})) return declined();
    const Operand& vd = operand(inst, 0);
    // Q widths are always declined. D elements pass only when the row sets c and the register is
    // 128-bit, so ADD on 2D passes while ADD on 1D and UMIN on 2D are declined.
    if (vd.width > size_d || (vd.width == size_d && !(p.c && vd.full))) return declined();
    LiftedOp op = make_op(OpKind::VecIntBinary);
    // Element size and the 128-bit flag come from the destination; the sources are taken as
    // register numbers only.
    op.vec_int_binary = {vd.width, vd.reg, operand(inst, 1).reg, operand(inst, 2).reg, VecIntOp(p.a), vd.full, p.b};
    return op;
}

// Callers have already checked the shape and width. This helper copies the destination's width and
// arrangement and stores `arg` unchanged.
LiftedOp vec_int_unary(const DecodedInstruction& inst, VecUnaryOp unary, std::uint8_t arg) {
    const Operand& vd = operand(inst, 0);
    LiftedOp op = make_op(OpKind::VecIntUnary);
    op.vec_int_unary = {vd.width, vd.reg, operand(inst, 1).reg, unary, arg, vd.full};
    return op;
}

// A 64-bit arrangement of one D element has no vector form.
bool is_single_d(const Operand& v) { return v.width == size_d && !v.full; }

LiftedOp lift_shl(const DecodedInstruction& inst, std::uint64_t, Params) {
    // The count and arrangement are checked by hand rather than with has_shape, because the third
    // operand is an immediate.
    if (inst.operand_count != 3 || !is_arranged(operand(inst, 0)) || !is_arranged(operand(inst, 1))) {
        return declined();
    }
    auto shift = as_immediate(operand(inst, 2));
    const Operand& vd = operand(inst, 0);
    // The shift must be below the element's bit count, 8 << width: for H elements, 8 << 1 = 16, so
    // shifts 0 to 15 pass. Q widths and a lone D lane are declined.
    if (!shift || vd.width > size_d || *shift >= (8u << vd.width) || is_single_d(vd)) return declined();
    return vec_int_unary(inst, VecUnaryOp::ShiftLeft, std::uint8_t(*shift));
}

// a: CompareOp. Only the comparisons with zero; register compares are declined.
LiftedOp lift_compare_zero(const DecodedInstruction& inst, std::uint64_t, Params p) {
    if (inst.operand_count != 3 || !is_arranged(operand(inst, 0)) || !is_arranged(operand(inst, 1))) {
        return declined();
    }
    auto zero = as_immediate(operand(inst, 2));
    // Only an immediate of exactly zero passes. The row's CompareOp code travels in `arg`.
    if (!zero || *zero != 0 || operand(inst, 0).width > size_d || is_single_d(operand(inst, 0))) return declined();
    return vec_int_unary(inst, VecUnaryOp::CompareZero, p.a);
}

LiftedOp lift_cnt(const DecodedInstruction& inst, std::uint64_t, Params) {
    // Only byte arrangements are lifted; CNT on any wider element declines.
    if (!has_shape(inst, {V, V}) || operand(inst, 0).width != size_b) return declined();
    return vec_int_unary(inst, VecUnaryOp::PopCount, 0);
}

// a: ReduceOp. Bytes or half-words, or words of a 128-bit register.
LiftedOp lift_reduce(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // The destination is a scalar and the source an arranged vector.
    if (!has_shape(inst, {Scalar, V})) return declined();
    const Operand& vn = operand(inst, 1);
    // The only sources accepted are 8B, 16B, 4H, 8H and 4S; 2S and every D arrangement decline.
    if (!(vn.width == size_b || vn.width == size_h || (vn.width == size_s && vn.full))) return declined();
    LiftedOp op = make_op(OpKind::VecReduce);
    // Size and the 128-bit flag come from the source, because the scalar destination has no
    // arrangement.
    op.vec_reduce = {vn.width, operand(inst, 0).reg, vn.reg, ReduceOp(p.a), vn.full};
    return op;
}

// ---------------------------------------------------------------------------
// Floating point

// Which shapes a floating-point binary form has besides Vd, Vn, Vm.
constexpr std::uint8_t by_element_shape = 1;      // Vd, Vn, Vm.T[lane]
// These are bit flags tested with `&`, so one row can allow several extra shapes at once, as
// scalar_by_element does.
constexpr std::uint8_t scalar_element_shape = 2;  // Sd, Sn, Vm.S[lane]
constexpr std::uint8_t scalar_pair_shape = 4;     // Sd, Vn.2S (FADDP)

// a: VecFpOp, b: the extra shapes
LiftedOp lift_vec_fp_binary(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // The op is built before the shape is known. The declined paths drop it, and fields left unset
    // keep the zeros from make_op.
    LiftedOp op = make_op(OpKind::VecFpBinary);
    VecFpBinary& f = op.vec_fp_binary;
    f.op = VecFpOp(p.a);
    // The plain three-vector shape is always tried. The by-element shape is tried only when the
    // row's bit 1 is set.
    if (has_shape(inst, {V, V, V}) || ((p.b & by_element_shape) && has_shape(inst, {V, V, Element}))) {
        // Precision comes from the destination's lanes, so a 1D destination declines.
        auto is_double = fp_lanes(operand(inst, 0));
        if (!is_double) return declined();
        const Operand& vm = operand(inst, 2);
        f.vd = operand(inst, 0).reg;
        f.vn = operand(inst, 1).reg;
        f.vm = vm.reg;
        f.is_double = *is_double;
        f.full = operand(inst, 0).full;
        // A plain Vm gives by_element 0 and lane 0. An element operand gives by_element 1 with its
        // lane.
        f.by_element = is_element(vm) ? 1 : 0;
        f.lane = is_element(vm) ? vm.lane : 0;
        return op;
    }
    if ((p.b & scalar_element_shape) && has_shape(inst, {Scalar, Scalar, Element})) {
        // For the scalar forms, precision comes from the destination register itself, since there
        // is no arrangement to read.
        auto is_double = as_single_or_double(operand(inst, 0));
        if (!is_double) return declined();
        f.vd = operand(inst, 0).reg;
        f.vn = operand(inst, 1).reg;
        f.vm = operand(inst, 2).reg;
        f.is_double = *is_double;
        // `full` is left at zero here; the scalar flag marks the form instead.
        f.by_element = 1;
        f.lane = operand(inst, 2).lane;
        f.scalar = 1;
        return op;
    }
    // The pairwise reduction: Sd takes the pair from a 2S register, and Dd takes it from a 2D
    // register.
    if ((p.b & scalar_pair_shape) && has_shape(inst, {Scalar, V})) {
        auto is_double = as_single_or_double(operand(inst, 0));
        if (!is_double) return declined();
        f.vd = operand(inst, 0).reg;
        // Both halves of the pair live in the one source register, so vn and vm name the same
        // register.
        f.vn = f.vm = operand(inst, 1).reg;
        f.is_double = *is_double;
        // The arrangement follows the precision: double pairs fill a 128-bit 2D register, and
        // single pairs sit in a 64-bit 2S one.
        f.full = *is_double;
        f.scalar = 1;
        return op;
    }
    return declined();
}

// a: FpUnaryOp
LiftedOp lift_vec_fp_unary(const DecodedInstruction& inst, std::uint64_t, Params p) {
    if (!has_shape(inst, {V, V})) return declined();
    auto is_double = fp_lanes(operand(inst, 0));
    if (!is_double) return declined();
    LiftedOp op = make_op(OpKind::VecFpUnary);
    // Field order follows VecFpUnary: vd, vn, op, is_double, full.
    op.vec_fp_unary = {operand(inst, 0).reg, operand(inst, 1).reg, FpUnaryOp(p.a), *is_double, operand(inst, 0).full};
    return op;
}

// a: CompareOp
LiftedOp lift_vec_fp_compare(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // The register form compares with Vm. The other accepted form has a floating-point immediate
    // as its third operand.
    bool with_register = has_shape(inst, {V, V, V});
    if (!with_register && !has_shape(inst, {V, V, OperandKind::FpImm})) return declined();
    auto is_double = fp_lanes(operand(inst, 0));
    if (!is_double) return declined();
    LiftedOp op = make_op(OpKind::VecFpCompare);
    op.vec_fp_compare = {operand(inst, 0).reg, operand(inst, 1).reg, CompareOp(p.a), *is_double,
                         operand(inst, 0).full, std::uint8_t(with_register), std::uint8_t(with_register ? operand(inst, 2).reg : 0)};
    return op;
}

// a: signed. The fixed-point forms (with fraction bits) are declined.
LiftedOp lift_vec_int_to_fp(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // Requiring exactly two arranged operands declines any variant with a third operand.
    if (!has_shape(inst, {V, V})) return declined();
    auto is_double = fp_lanes(operand(inst, 0));
    if (!is_double) return declined();
    LiftedOp op = make_op(OpKind::VecIntToFp);
    // The row's `a` (1 for SCVTF, 0 for UCVTF) becomes is_signed.
    op.vec_int_to_fp = {operand(inst, 0).reg, operand(inst, 1).reg, *is_double, operand(inst, 0).full, p.a};
    return op;
}

// ---------------------------------------------------------------------------
// Shuffles

using Indices = std::array<std::uint8_t, 16>;

// 0xff is the index that produces a zero byte, so any result byte a lifter does not set is
// cleared. With a 64-bit arrangement this zeroes the upper eight bytes.
Indices zero_indices() {
    Indices indices;
    indices.fill(0xff);
    return indices;
}

// The indices are copied into the payload byte by byte, because the payload holds a plain C array.
LiftedOp vec_shuffle(std::uint8_t vd, std::uint8_t first, std::uint8_t second, const Indices& indices) {
    LiftedOp op = make_op(OpKind::VecShuffle);
    op.vec_shuffle.vd = vd;
    op.vec_shuffle.first = first;
    op.vec_shuffle.second = second;
    for (unsigned k = 0; k < 16; ++k) op.vec_shuffle.indices[k] = indices[k];
    return op;
}

// a: the container size in bytes (2 for REV16, 4 for REV32, 8 for REV64)
LiftedOp lift_vec_rev(const DecodedInstruction& inst, std::uint64_t, Params p) {
    if (!has_shape(inst, {V, V})) return declined();
    const Operand& vd = operand(inst, 0);
    unsigned e = element_bytes(vd), c = p.a;
    // The element must be strictly smaller than the container, so REV16 on H elements or REV64 on
    // D elements is declined.
    if (e >= c) return declined();
    unsigned per_container = c / e;
    Indices indices = zero_indices();
    for (unsigned k = 0; k < byte_count(vd); ++k) {
        unsigned n = k / e, position = n % per_container;
        // Element n is mirrored inside its container. For REV32 on bytes (e = 1, per_container =
        // 4): k = 0 reads byte 3, k = 1 reads 2, and k = 5 (n = 5, position 1) reads 5 + 3 − 2 =
        // 6. So bytes 4 to 7 become 7, 6, 5, 4.
        indices[k] = std::uint8_t(k % e + e * (n + per_container - 1 - 2 * position));
    }
    std::uint8_t vn = operand(inst, 1).reg;
    // Both shuffle sources are vn, so every index stays below 16.
    return vec_shuffle(vd.reg, vn, vn, indices);
}

// a: 1 for XTN2, which writes the upper half and keeps the lower one
LiftedOp lift_xtn(const DecodedInstruction& inst, std::uint64_t, Params p) {
    if (!has_shape(inst, {V, V})) return declined();
    const Operand& vd = operand(inst, 0);
    // The destination must have B, H or S elements, the narrow halves of H, S or D sources.
    if (vd.width > size_s) return declined();
    unsigned e = element_bytes(vd);
    std::uint8_t vn = operand(inst, 1).reg;
    Indices indices = zero_indices();
    if (p.a == 0) {
        // Each result element is the low e bytes of the source element twice its size. For e = 2,
        // bytes 0 and 1 read 0 and 1, bytes 2 and 3 read 4 and 5, and byte 4 reads 8. Result bytes
        // 8 to 15 stay zero.
        for (unsigned k = 0; k < 8; ++k) indices[k] = std::uint8_t(k % e + 2 * e * (k / e));
        return vec_shuffle(vd.reg, vn, vn, indices);
    }
    // XTN2 uses vd itself as the first source, so the identity indices 0 to 7 keep the lower half
    // of vd.
    for (unsigned k = 0; k < 8; ++k) indices[k] = std::uint8_t(k);
    // The narrowed elements come from vn as second source, offset by 16. For bytes (e = 1), upper
    // byte j reads 16 + 2j.
    for (unsigned j = 0; j < 8; ++j) indices[8 + j] = std::uint8_t(16 + j % e + 2 * e * (j / e));
    return vec_shuffle(vd.reg, vd.reg, vn, indices);
}

// EXT: the bytes of vn:vm from position x on.
LiftedOp lift_ext(const DecodedInstruction& inst, std::uint64_t, Params) {
    if (inst.operand_count != 4 || !is_arranged(operand(inst, 0)) || !is_arranged(operand(inst, 1)) ||
        !is_arranged(operand(inst, 2))) {
        return declined();
    }
    auto x = as_immediate(operand(inst, 3));
    const Operand& vd = operand(inst, 0);
    unsigned length = byte_count(vd);
    // The start position must lie inside the register: 0 to 7 for the 8B form and 0 to 15 for the
    // 16B form.
    if (!x || *x >= length) return declined();
    Indices indices = zero_indices();
    for (unsigned k = 0; k < length; ++k) {
        unsigned y = unsigned(*x) + k;
        // Positions past the end of vn wrap into vm, which always starts at index 16. For 8B with
        // x = 3, k = 5 gives y = 8, so the byte comes from index 16, byte 0 of vm.
        indices[k] = std::uint8_t(y < length ? y : 16 + (y - length));
    }
    return vec_shuffle(vd.reg, operand(inst, 1).reg, operand(inst, 2).reg, indices);
}

// Stored in the row's `a` through code() and cast back in lift_permute, so the order here fixes
// those values.
enum class Permute : std::uint8_t { Uzp1, Uzp2, Trn1, Trn2, Zip1, Zip2 };

// The element of the concatenation vn:vm (N elements each) that lands in result
// element n.
unsigned permute_source(Permute kind, unsigned n, unsigned count) {
    unsigned odd = n % 2;
    switch (kind) {
        case Permute::Uzp1: return 2 * n;
        case Permute::Uzp2: return 2 * n + 1;
        // Even slots keep element n of vn. Odd slots take element n − 1 of vm, found at n + count
        // − 1 in the concatenation.
        case Permute::Trn1: return n + odd * (count - 1);
        // Even slots take the odd element n + 1 of vn. Odd slots take element n of vm.
        case Permute::Trn2: return (n | 1) + odd * count;
        // With count 4, result elements 0 to 3 come from 0, 4, 1, 5: the low halves of vn and vm
        // interleaved.
        case Permute::Zip1: return n / 2 + odd * count;
        // The same interleaving starts at the upper halves: with count 4, elements 2, 6, 3, 7.
        case Permute::Zip2: return n / 2 + count / 2 + odd * count;
    }
    // Reached only by a kind outside the six enumerators, and it then picks element 0.
    return 0;
}

// a: Permute
LiftedOp lift_permute(const DecodedInstruction& inst, std::uint64_t, Params p) {
    if (!has_shape(inst, {V, V, V})) return declined();
    const Operand& vd = operand(inst, 0);
    unsigned e = element_bytes(vd), length = byte_count(vd);
    // Q elements decline, so every permutation has at least two elements per register.
    if (e > 8) return declined();
    unsigned count = length / e;
    Indices indices = zero_indices();
    for (unsigned k = 0; k < length; ++k) {
        unsigned s = permute_source(Permute(p.a), k / e, count);
        // The source element is turned into byte indices: elements of vn map to bytes s·e onward,
        // and elements of vm map to 16 onward. For 8B ZIP1, k = 1 gives s = 8, which reads index
        // 16.
        indices[k] = std::uint8_t(s < count ? s * e + k % e : 16 + (s - count) * e + k % e);
    }
    return vec_shuffle(vd.reg, operand(inst, 1).reg, operand(inst, 2).reg, indices);
}

// INS from a general register (mode insert), or element to element (a shuffle
// that keeps every other byte of vd).
LiftedOp lift_ins(const DecodedInstruction& inst, std::uint64_t, Params) {
    if (has_shape(inst, {Element, OperandKind::Reg})) {
        const Operand& vd = operand(inst, 0);
        auto src = as_gpr(operand(inst, 1));
        LiftedOp op = make_op(OpKind::VecFromGpr);
        // Field order is vreg, size, src, mode, lane, full. The size comes from the element's
        // width, and full is left at 0.
        op.vec_from_gpr = {vd.reg, vd.width, src->reg, LaneMode::Insert, vd.lane, 0};
        return op;
    }
    if (!has_shape(inst, {Element, Element})) return declined();
    const Operand& vd = operand(inst, 0);
    const Operand& vn = operand(inst, 1);
    unsigned e = element_bytes(vd), i = vd.lane, j = vn.lane;
    // The lane's bytes must fit within 16. For S elements (e = 4), lane 3 ends at byte 16 and
    // passes, while lane 4 is declined.
    if (e > 8 || (i + 1) * e > 16 || (j + 1) * e > 16) return declined();
    // No zero fill is needed here, because the loop below sets all sixteen indices.
    Indices indices;
    for (unsigned k = 0; k < 16; ++k) {
        bool in_lane = i * e <= k && k < (i + 1) * e;
        // Bytes outside lane i keep their own index into vd. Bytes inside lane i read lane j of
        // vn, found at 16 onward. With e = 4, i = 1 and j = 2, bytes 4 to 7 read 24 to 27.
        indices[k] = std::uint8_t(in_lane ? 16 + j * e + (k - i * e) : k);
    }
    return vec_shuffle(vd.reg, vd.reg, vn.reg, indices);
}

// DUP from a general register (mode replicate), of an element into every lane,
// or of an element into a scalar register.
LiftedOp lift_dup(const DecodedInstruction& inst, std::uint64_t, Params) {
    if (has_shape(inst, {V, OperandKind::Reg})) {
        const Operand& vd = operand(inst, 0);
        auto src = as_gpr(operand(inst, 1));
        LiftedOp op = make_op(OpKind::VecFromGpr);
        // Replication fills every lane, so the lane is 0, and full follows the destination
        // arrangement.
        op.vec_from_gpr = {vd.reg, vd.width, src->reg, LaneMode::Replicate, 0, vd.full};
        return op;
    }
    const Operand& vn = operand(inst, 1);
    Indices indices = zero_indices();
    if (has_shape(inst, {V, Element})) {
        const Operand& vd = operand(inst, 0);
        unsigned e = element_bytes(vd), j = vn.lane;
        if (e > 8 || (j + 1) * e > 16) return declined();
        // Every destination element repeats lane j of vn. For 4S from lane 2, byte 5 reads 2·4 + 1
        // = 9.
        for (unsigned k = 0; k < byte_count(vd); ++k) indices[k] = std::uint8_t(j * e + k % e);
        return vec_shuffle(vd.reg, vn.reg, vn.reg, indices);
    }
    if (has_shape(inst, {Scalar, Element})) {
        const Operand& vd = operand(inst, 0);
        // The scalar's own width gives the bytes copied. Only the low s result bytes are set, and
        // the rest stay zero.
        unsigned s = 1u << vd.width, j = vn.lane;
        if (s > 8 || (j + 1) * s > 16) return declined();
        for (unsigned k = 0; k < s; ++k) indices[k] = std::uint8_t(j * s + k);
        return vec_shuffle(vd.reg, vn.reg, vn.reg, indices);
    }
    return declined();
}

// ---------------------------------------------------------------------------
// Single-structure loads and stores of one register

// a: 1 for LD1R (a list of one whole register, replicated), else LD1 of one lane
LiftedOp lift_ld1(const DecodedInstruction& inst, std::uint64_t, Params p) {
    if (inst.operand_count != 2) return declined();
    const Operand& list = operand(inst, 0);
    // LD1R expects a whole-register list, while LD1 expects a list with a lane.
    OperandKind expected = p.a ? OperandKind::VecList : OperandKind::VecListLane;
    // Only single-register lists with elements up to D are lifted.
    if (list.kind != expected || list.count != 1 || list.width > size_d) return declined();
    auto mem = as_mem(operand(inst, 1));
    if (!mem) return declined();
    LiftedOp op = make_op(OpKind::VecLoadLane);
    if (p.a) {
        // Replication reads one element and fills the arrangement, so full comes from the list and
        // the lane is 0.
        op.vec_load_lane = {list.reg, list.width, list.full, LaneMode::Replicate, 0, *mem};
    } else {
        // The lane form stores full as 1 and the lane named in the list.
        op.vec_load_lane = {list.reg, list.width, 1, LaneMode::Insert, list.lane, *mem};
    }
    return op;
}

LiftedOp lift_st1(const DecodedInstruction& inst, std::uint64_t, Params) {
    if (inst.operand_count != 2) return declined();
    const Operand& list = operand(inst, 0);
    // Only the one-lane store is lifted; a whole-register ST1 list declines.
    if (list.kind != OperandKind::VecListLane || list.count != 1 || list.width > size_d) return declined();
    auto mem = as_mem(operand(inst, 1));
    if (!mem) return declined();
    LiftedOp op = make_op(OpKind::VecStoreLane);
    op.vec_store_lane = {list.reg, list.width, list.lane, *mem};
    return op;
}

// ---------------------------------------------------------------------------
// The table of vector forms

constexpr std::uint8_t add = code(VecIntOp::Add), sub = code(VecIntOp::Sub), umin = code(VecIntOp::Umin),
                       umax = code(VecIntOp::Umax), smin = code(VecIntOp::Smin), smax = code(VecIntOp::Smax);
// These codes are shared by the integer compare-with-zero rows and the floating-point compare
// rows.
constexpr std::uint8_t eq = code(CompareOp::Eq), ge = code(CompareOp::Ge), gt = code(CompareOp::Gt),
                       le = code(CompareOp::Le), lt = code(CompareOp::Lt);
// FMUL, FMLA and FMLS accept both the vector by-element shape and the scalar by-element shape.
constexpr std::uint8_t scalar_by_element = by_element_shape | scalar_element_shape;

// Each row gives the mnemonic, its lifter and the Params (a, b, c) that the lifter reads. Rows
// with 0 extra shapes take only the three-vector form.
constexpr FormRow vector_rows[] = {
    // op, pairwise, D elements allowed
    {M::ADD, lift_vec_int_binary, {add, 0, 1}},
    {M::SUB, lift_vec_int_binary, {sub, 0, 1}},
    {M::ADDP, lift_vec_int_binary, {add, 1, 1}},
    {M::UMIN, lift_vec_int_binary, {umin, 0, 0}},
    {M::UMAX, lift_vec_int_binary, {umax, 0, 0}},
    {M::SMIN, lift_vec_int_binary, {smin, 0, 0}},
    {M::SMAX, lift_vec_int_binary, {smax, 0, 0}},
    {M::UMINP, lift_vec_int_binary, {umin, 1, 0}},
    {M::UMAXP, lift_vec_int_binary, {umax, 1, 0}},
    {M::SMINP, lift_vec_int_binary, {smin, 1, 0}},
    {M::SMAXP, lift_vec_int_binary, {smax, 1, 0}},
    {M::SHL, lift_shl, {}},
    {M::CMEQ, lift_compare_zero, {eq}},
    {M::CMGE, lift_compare_zero, {ge}},
    {M::CMGT, lift_compare_zero, {gt}},
    {M::CMLE, lift_compare_zero, {le}},
    {M::CMLT, lift_compare_zero, {lt}},
    {M::CNT, lift_cnt, {}},
    {M::ADDV, lift_reduce, {code(ReduceOp::Addv)}},
    {M::UMAXV, lift_reduce, {code(ReduceOp::Umaxv)}},
    {M::UMINV, lift_reduce, {code(ReduceOp::Uminv)}},
    {M::SMAXV, lift_reduce, {code(ReduceOp::Smaxv)}},
    {M::SMINV, lift_reduce, {code(ReduceOp::Sminv)}},
    {M::UADDLV, lift_reduce, {code(ReduceOp::Uaddlv)}},
    {M::SADDLV, lift_reduce, {code(ReduceOp::Saddlv)}},

    // op, extra shapes
    {M::FADD, lift_vec_fp_binary, {code(VecFpOp::Add), by_element_shape}},
    {M::FSUB, lift_vec_fp_binary, {code(VecFpOp::Sub), by_element_shape}},
    {M::FMUL, lift_vec_fp_binary, {code(VecFpOp::Mul), scalar_by_element}},
    {M::FDIV, lift_vec_fp_binary, {code(VecFpOp::Div), 0}},
    {M::FMLA, lift_vec_fp_binary, {code(VecFpOp::Fmla), scalar_by_element}},
    {M::FMLS, lift_vec_fp_binary, {code(VecFpOp::Fmls), scalar_by_element}},
    {M::FADDP, lift_vec_fp_binary, {code(VecFpOp::AddPairwise), scalar_pair_shape}},
    {M::FMAX, lift_vec_fp_binary, {code(VecFpOp::Max), 0}},
    {M::FMIN, lift_vec_fp_binary, {code(VecFpOp::Min), 0}},
    {M::FMAXNM, lift_vec_fp_binary, {code(VecFpOp::MaxNm), 0}},
    {M::FMINNM, lift_vec_fp_binary, {code(VecFpOp::MinNm), 0}},
    {M::FNEG, lift_vec_fp_unary, {code(FpUnaryOp::Neg)}},
    {M::FABS, lift_vec_fp_unary, {code(FpUnaryOp::Abs)}},
    {M::FSQRT, lift_vec_fp_unary, {code(FpUnaryOp::Sqrt)}},
    {M::FRINTM, lift_vec_fp_unary, {code(FpUnaryOp::Floor)}},
    {M::FRINTP, lift_vec_fp_unary, {code(FpUnaryOp::Ceil)}},
    {M::FRINTZ, lift_vec_fp_unary, {code(FpUnaryOp::Trunc)}},
    {M::FRINTN, lift_vec_fp_unary, {code(FpUnaryOp::RoundEven)}},
    {M::FCMEQ, lift_vec_fp_compare, {eq}},
    {M::FCMGE, lift_vec_fp_compare, {ge}},
    {M::FCMGT, lift_vec_fp_compare, {gt}},
    {M::FCMLE, lift_vec_fp_compare, {le}},
    {M::FCMLT, lift_vec_fp_compare, {lt}},
    {M::SCVTF, lift_vec_int_to_fp, {1}},
    {M::UCVTF, lift_vec_int_to_fp, {0}},

    {M::INS, lift_ins, {}},
    {M::DUP, lift_dup, {}},
    {M::LD1, lift_ld1, {0}},
    {M::LD1R, lift_ld1, {1}},
    {M::ST1, lift_st1, {}},

    // Shuffles
    {M::REV16, lift_vec_rev, {2}},
    {M::REV32, lift_vec_rev, {4}},
    {M::REV64, lift_vec_rev, {8}},
    {M::XTN, lift_xtn, {0}},
    {M::XTN2, lift_xtn, {1}},
    {M::EXT, lift_ext, {}},
    {M::UZP1, lift_permute, {code(Permute::Uzp1)}},
    {M::UZP2, lift_permute, {code(Permute::Uzp2)}},
    {M::TRN1, lift_permute, {code(Permute::Trn1)}},
    {M::TRN2, lift_permute, {code(Permute::Trn2)}},
    {M::ZIP1, lift_permute, {code(Permute::Zip1)}},
    {M::ZIP2, lift_permute, {code(Permute::Zip2)}},
};

// Built at compile time from vector_rows.
constexpr auto vector_forms = make_form_table(vector_rows);

}  // namespace

// The only entry point this file exposes. The table does the dispatch for the given instruction
// and address.
LiftedOp lift_vector_form(const DecodedInstruction& inst, std::uint64_t address) {
    return vector_forms.lift(inst, address);
}

}  // namespace vantorel::recomp::forms
