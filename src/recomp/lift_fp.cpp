// The scalar floating-point and SIMD-register forms: scalar arithmetic,
// conversions, moves between the register files, constants, the bitwise vector
// operations and loads and stores of SIMD registers.
#include <bit>

#include "recomp/lift_forms.hpp"

namespace vantorel::recomp::forms {

using M = analysis::Mnemonic;

namespace {

// a: FpBinaryOp
LiftedOp lift_fp_binary(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // Exactly three operands are needed, and each must be an S or D scalar of the same precision
    // as the destination; `*n != *d` compares the is-double flags, so FADD S0, S1, D2 is declined.
    if (inst.operand_count != 3) return declined();
    auto d = as_single_or_double(operand(inst, 0));
    auto n = as_single_or_double(operand(inst, 1));
    auto m = as_single_or_double(operand(inst, 2));
    // Half-precision operands fail here too, because `as_single_or_double` gives nothing for any
    // size but S and D.
    if (!d || !n || !m || *n != *d || *m != *d) return declined();
    LiftedOp op = make_op(OpKind::FpBinary);
    op.fp_binary = {operand(inst, 0).reg, operand(inst, 1).reg, operand(inst, 2).reg, FpBinaryOp(p.a), *d};
    return op;
}

// a: negate_addend, b: negate_product
LiftedOp lift_fp_mul_add(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // FMADD-style forms carry a destination and three sources; any other count is declined before
    // any operand is read.
    if (inst.operand_count != 4) return declined();
    auto d = as_single_or_double(operand(inst, 0));
    // Each source must be an S or D scalar, but their precisions are not compared with one another
    // or with the destination; the lifted precision comes from the destination alone.
    for (int i = 1; i < 4; ++i) {
        if (!as_single_or_double(operand(inst, i))) return declined();
    }
    if (!d) return declined();
    LiftedOp op = make_op(OpKind::FpMulAdd);
    // The two flags come from the row: FMSUB {0, 1} negates only the product, FNMADD {1, 1}
    // negates both, and FNMSUB {1, 0} negates only the addend.
    op.fp_mul_add = {operand(inst, 0).reg, operand(inst, 1).reg, operand(inst, 2).reg, operand(inst, 3).reg,
                     *d, p.a, p.b};
    return op;
}

// a: FpUnaryOp
LiftedOp lift_fp_unary(const DecodedInstruction& inst, std::uint64_t, Params p) {
    if (inst.operand_count != 2) return declined();
    auto d = as_single_or_double(operand(inst, 0));
    auto n = as_single_or_double(operand(inst, 1));
    // A unary form needs the source and destination at the same precision.
    if (!d || !n || *n != *d) return declined();
    LiftedOp op = make_op(OpKind::FpUnary);
    op.fp_unary = {operand(inst, 0).reg, operand(inst, 1).reg, FpUnaryOp(p.a), *d};
    return op;
}

LiftedOp lift_fp_convert(const DecodedInstruction& inst, std::uint64_t, Params) {
    if (inst.operand_count != 2) return declined();
    auto d = as_single_or_double(operand(inst, 0));
    auto n = as_single_or_double(operand(inst, 1));
    // Unlike the other forms, conversion needs the precisions to differ, so only S to D and D to S
    // lift; the op stores only the destination flag, and the source precision is its opposite.
    if (!d || !n || *n == *d) return declined();
    LiftedOp op = make_op(OpKind::FpConvert);
    op.fp_convert = {operand(inst, 0).reg, operand(inst, 1).reg, *d};
    return op;
}

LiftedOp lift_fp_compare(const DecodedInstruction& inst, std::uint64_t, Params) {
    if (inst.operand_count != 2) return declined();
    auto n = as_single_or_double(operand(inst, 0));
    if (!n) return declined();
    LiftedOp op = make_op(OpKind::FpCompare);
    const Operand& second = operand(inst, 1);
    // An FpImm second operand gives the register-less compare, with 0 in both trailing fields; the
    // immediate's value itself is not read.
    if (second.kind == OperandKind::FpImm) {
        op.fp_compare = {operand(inst, 0).reg, *n, 0, 0};
        return op;
    }
    auto m = as_single_or_double(second);
    if (!m || *m != *n) return declined();
    // The trailing 1 marks a compare against a second register of the same precision.
    op.fp_compare = {operand(inst, 0).reg, *n, 1, second.reg};
    return op;
}

LiftedOp lift_fp_cond_compare(const DecodedInstruction& inst, std::uint64_t, Params) {
    // The operands are expected as Vn, Vm, #nzcv, cond, with the condition required in the fourth
    // place.
    if (inst.operand_count != 4 || operand(inst, 3).kind != OperandKind::Cond) return declined();
    auto n = as_single_or_double(operand(inst, 0));
    auto m = as_single_or_double(operand(inst, 1));
    auto nzcv = as_immediate(operand(inst, 2));
    if (!n || !m || *m != *n || !nzcv) return declined();
    LiftedOp op = make_op(OpKind::FpCondCompare);
    // Both the flag immediate and the condition code are cut to their low four bits; for example,
    // #0b1010 is stored as 10.
    op.fp_cond_compare = {operand(inst, 0).reg, operand(inst, 1).reg, std::uint8_t(*nzcv & 15),
                          std::uint8_t(operand(inst, 3).value & 15), *n};
    return op;
}

LiftedOp lift_fp_cond_select(const DecodedInstruction& inst, std::uint64_t, Params) {
    // Operands are Vd, Vn, Vm and a condition, and all three registers share one precision.
    if (inst.operand_count != 4 || operand(inst, 3).kind != OperandKind::Cond) return declined();
    auto d = as_single_or_double(operand(inst, 0));
    auto n = as_single_or_double(operand(inst, 1));
    auto m = as_single_or_double(operand(inst, 2));
    if (!d || !n || !m || *n != *d || *m != *d) return declined();
    LiftedOp op = make_op(OpKind::FpCondSelect);
    op.fp_cond_select = {operand(inst, 0).reg, operand(inst, 1).reg, operand(inst, 2).reg,
                         std::uint8_t(operand(inst, 3).value & 15), *d};
    return op;
}

// a: signed. A single-precision result from a 64-bit source with fraction bits
// is declined.
LiftedOp lift_int_to_fp(const DecodedInstruction& inst, std::uint64_t, Params p) {
    if (inst.operand_count != 2 && inst.operand_count != 3) return declined();
    auto d = as_single_or_double(operand(inst, 0));
    // The source must be a plain `Reg`, not a register-or-SP, so register 31 here is the zero
    // register; `as_gpr` on the next line therefore always gives a value.
    if (!d || operand(inst, 1).kind != OperandKind::Reg) return declined();
    auto src = as_gpr(operand(inst, 1));
    std::uint64_t fbits = 0;
    if (inst.operand_count == 3) {
        auto imm = as_immediate(operand(inst, 2));
        // The optional third operand is the count of fraction bits; values from 256 up are
        // declined so that the count fits the byte it is stored in.
        if (!imm || *imm >= 256) return declined();
        fbits = *imm;
    }
    // With `*d == 0` (single precision), a 64-bit source and a nonzero fraction count, the
    // instruction is declined, as the comment above the function states.
    if (*d == 0 && fbits != 0 && src->is64) return declined();
    LiftedOp op = make_op(OpKind::IntToFp);
    op.int_to_fp = {operand(inst, 0).reg, std::uint8_t(fbits), src->reg, src->is64, *d, p.a};
    return op;
}

// a: signed
LiftedOp lift_fp_to_int(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // Only the two-operand shape is taken, so a form with a fraction-bits operand is declined
    // here.
    if (inst.operand_count != 2) return declined();
    auto dst = as_gpr(operand(inst, 0));
    auto n = as_single_or_double(operand(inst, 1));
    if (!dst || !n) return declined();
    LiftedOp op = make_op(OpKind::FpToInt);
    op.fp_to_int = {operand(inst, 1).reg, dst->reg, dst->is64, *n, p.a};
    return op;
}

// The bits of a floating-point immediate at single or double precision.
std::uint64_t fp_immediate_bits(const Operand& imm, bool is_double) {
    // The decoder's value is the IEEE double bit pattern of the constant, which is returned
    // unchanged for D.
    auto bits = static_cast<std::uint64_t>(imm.value);
    if (is_double) return bits;
    // For S, the double is narrowed to float and its 32-bit pattern is returned;
    // 0x3FF0000000000000 (1.0) becomes 0x3F800000.
    auto single = static_cast<float>(std::bit_cast<double>(bits));
    return std::bit_cast<std::uint32_t>(single);
}

LiftedOp vec_set_constant(std::uint8_t vreg, Vec128 value) {
    LiftedOp op = make_op(OpKind::VecSetConstant);
    op.vec_set_constant = {vreg, value};
    return op;
}

// FMOV in its six shapes: from a general register, between scalar registers,
// a scalar or vector immediate, and to a general register from a scalar or from
// the upper D lane.
LiftedOp lift_fmov(const DecodedInstruction& inst, std::uint64_t, Params) {
    if (inst.operand_count != 2) return declined();
    const Operand& a = operand(inst, 0);
    const Operand& b = operand(inst, 1);
    // Shape 1: the source is a plain general register, so `as_gpr` always succeeds, and the
    // scalar's width decides how many bits move.
    if (is_scalar(a) && b.kind == OperandKind::Reg) {
        auto d = as_single_or_double(a);
        auto src = as_gpr(b);
        if (!d) return declined();
        LiftedOp op = make_op(OpKind::GprToVec);
        op.gpr_to_vec = {a.reg, a.width, src->reg};
        return op;
    }
    // Shape 2: between two scalars, the sizes are not checked against each other, and the move
    // takes the destination's width.
    if (is_scalar(a) && is_scalar(b)) {
        LiftedOp op = make_op(OpKind::VecMove);
        op.vec_move = {a.reg, b.reg, a.width};
        return op;
    }
    // Shape 3: a scalar constant fills the low 64 bits and clears the upper 64.
    if (is_scalar(a) && b.kind == OperandKind::FpImm) {
        auto d = as_single_or_double(a);
        if (!d) return declined();
        return vec_set_constant(a.reg, Vec128{fp_immediate_bits(b, *d), 0});
    }
    if (is_arranged(a) && b.kind == OperandKind::FpImm) {
        if (a.width != size_s && a.width != size_d) return declined();
        // Shape 4: the constant is repeated in every lane; FMOV V0.4S, #1.0 puts 0x3F800000 in
        // both 32-bit halves of each 64-bit half, and a non-full arrangement leaves the upper 64
        // bits zero.
        return vec_set_constant(a.reg, replicate(fp_immediate_bits(b, a.width == size_d), a.width, a.full));
    }
    if (a.kind == OperandKind::Reg && is_scalar(b)) {
        auto n = as_single_or_double(b);
        auto dst = as_gpr(a);
        if (!n) return declined();
        LiftedOp op = make_op(OpKind::VecToGpr);
        // Shape 5: a scalar to a general register reads lane 0.
        op.vec_to_gpr = {b.reg, b.width, 0, dst->reg};
        return op;
    }
    // Shape 6: only a D element is accepted, and its lane index comes from the operand; any other
    // element size is declined.
    if (a.kind == OperandKind::Reg && is_element(b) && b.width == size_d) {
        auto dst = as_gpr(a);
        LiftedOp op = make_op(OpKind::VecToGpr);
        op.vec_to_gpr = {b.reg, size_d, b.lane, dst->reg};
        return op;
    }
    return declined();
}

LiftedOp lift_umov(const DecodedInstruction& inst, std::uint64_t, Params) {
    // The element operand supplies the register, element size and lane; the destination may be a
    // register or register-or-SP.
    if (inst.operand_count != 2 || !is_element(operand(inst, 1))) return declined();
    auto dst = as_gpr(operand(inst, 0));
    if (!dst) return declined();
    const Operand& element = operand(inst, 1);
    LiftedOp op = make_op(OpKind::VecToGpr);
    op.vec_to_gpr = {element.reg, element.width, element.lane, dst->reg};
    return op;
}

// The element value of a MOVI or MVNI immediate.
std::optional<std::uint64_t> vector_immediate(const Operand& imm) {
    // MSL shifts ones into the low bits; value 0xAB with amount 8 gives 0xABFF, while amounts of
    // 64 or more are declined to avoid an out-of-range shift.
    if (imm.kind == OperandKind::ImmMsl) {
        if (imm.amount >= 64) return std::nullopt;
        auto value = static_cast<std::uint64_t>(imm.value);
        return (value << imm.amount) | ((std::uint64_t{1} << imm.amount) - 1);
    }
    // Imm and ImmShifted go through `as_immediate`, so LSL fills the low bits with zeros.
    return as_immediate(imm);
}

// a: 1 for MVNI
LiftedOp lift_movi(const DecodedInstruction& inst, std::uint64_t, Params p) {
    if (inst.operand_count != 2) return declined();
    const Operand& vd = operand(inst, 0);
    auto value = vector_immediate(operand(inst, 1));
    if (!value) return declined();
    if (is_scalar(vd)) {
        // MOVI Dd, #imm (MVNI has no scalar form)
        if (p.a || vd.width != size_d || operand(inst, 1).kind != OperandKind::Imm) return declined();
        return vec_set_constant(vd.reg, Vec128{*value, 0});
    }
    if (!is_arranged(vd)) return declined();
    // MVNI inverts before replicating; `replicate` then masks to the element size, so MVNI V0.4S,
    // #0xFF yields 0xFFFFFF00 in each 32-bit lane.
    std::uint64_t element = p.a ? ~*value : *value;
    return vec_set_constant(vd.reg, replicate(element, vd.width, vd.full));
}

// a: ArithOp. ORR of one register with itself is MOV.
LiftedOp lift_vec_logic(const DecodedInstruction& inst, std::uint64_t, Params p) {
    if (!has_shape(inst, {OperandKind::VecArranged, OperandKind::VecArranged, OperandKind::VecArranged})) {
        return declined();
    }
    const Operand& vd = operand(inst, 0);
    const Operand& vn = operand(inst, 1);
    const Operand& vm = operand(inst, 2);
    // ORR with the same register twice is lifted as a whole-register move: size_q when the
    // arrangement is full, size_d otherwise.
    if (ArithOp(p.a) == ArithOp::Orr && vn.reg == vm.reg) {
        LiftedOp op = make_op(OpKind::VecMove);
        op.vec_move = {vd.reg, vn.reg, std::uint8_t(vd.full ? size_q : size_d)};
        return op;
    }
    LiftedOp op = make_op(OpKind::VecLogic);
    op.vec_logic = {vd.reg, vn.reg, vm.reg, ArithOp(p.a), vd.full};
    // The `full` flag from the destination selects whether the operation covers 128 or 64 bits.
    return op;
}

// a: BitSelect
LiftedOp lift_vec_bit_select(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // All three operands must be arranged vectors; the byte arrangement is not checked, and `full`
    // comes from the destination.
    if (!has_shape(inst, {OperandKind::VecArranged, OperandKind::VecArranged, OperandKind::VecArranged})) {
        return declined();
    }
    LiftedOp op = make_op(OpKind::VecBitSelect);
    op.vec_bit_select = {operand(inst, 0).reg, operand(inst, 1).reg, operand(inst, 2).reg, BitSelect(p.a),
                         operand(inst, 0).full};
    return op;
}

// a: 1 for stores
LiftedOp lift_vec_load_store(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // Only a SIMD scalar first operand is accepted, so an LDR or STR of a general register is
    // declined by this form.
    if (inst.operand_count != 2 || !is_scalar(operand(inst, 0))) return declined();
    // Immediate pre- and post-index and register-offset addresses are converted; a literal or any
    // other address kind gives nothing and the instruction is declined.
    auto mem = as_mem(operand(inst, 1));
    if (!mem) return declined();
    const Operand& vt = operand(inst, 0);
    if (p.a) {
        LiftedOp op = make_op(OpKind::VecStore);
        // The scalar's size code (B through Q) is passed on as the access width.
        op.vec_store = {vt.reg, vt.width, *mem};
        return op;
    }
    LiftedOp op = make_op(OpKind::VecLoad);
    op.vec_load = {vt.reg, vt.width, *mem};
    return op;
}

// a: 1 for stores
LiftedOp lift_vec_pair(const DecodedInstruction& inst, std::uint64_t, Params p) {
    if (inst.operand_count != 3 || !is_scalar(operand(inst, 0)) || !is_scalar(operand(inst, 1))) return declined();
    // The address is the third operand; both transfer registers must be scalars.
    auto mem = as_mem(operand(inst, 2));
    if (!mem) return declined();
    const Operand& vt = operand(inst, 0);
    const Operand& vt2 = operand(inst, 1);
    if (p.a) {
        LiftedOp op = make_op(OpKind::VecStorePair);
        // The access width comes from the first register only.
        op.vec_store_pair = {vt.reg, vt2.reg, vt.width, *mem};
        return op;
    }
    LiftedOp op = make_op(OpKind::VecLoadPair);
    op.vec_load_pair = {vt.reg, vt2.reg, vt.width, *mem};
    return op;
}


// One row per mnemonic, with the `Params` meaning given in each lifter's comment; FRINTN, FRINTX
// and FRINTI share RoundEven, and FCMP/FCMPE and FCCMP/FCCMPE lift to the same op.
constexpr FormRow scalar_fp_rows[] = {
    {M::FADD, lift_fp_binary, {code(FpBinaryOp::Add)}},
    {M::FSUB, lift_fp_binary, {code(FpBinaryOp::Sub)}},
    {M::FMUL, lift_fp_binary, {code(FpBinaryOp::Mul)}},
    {M::FDIV, lift_fp_binary, {code(FpBinaryOp::Div)}},
    {M::FMAX, lift_fp_binary, {code(FpBinaryOp::Max)}},
    {M::FMIN, lift_fp_binary, {code(FpBinaryOp::Min)}},
    {M::FMAXNM, lift_fp_binary, {code(FpBinaryOp::MaxNm)}},
    {M::FMINNM, lift_fp_binary, {code(FpBinaryOp::MinNm)}},
    {M::FNMUL, lift_fp_binary, {code(FpBinaryOp::NMul)}},
    {M::FABD, lift_fp_binary, {code(FpBinaryOp::Abd)}},
    // negate_addend, negate_product
    {M::FMADD, lift_fp_mul_add, {0, 0}},
    {M::FMSUB, lift_fp_mul_add, {0, 1}},
    {M::FNMADD, lift_fp_mul_add, {1, 1}},
    {M::FNMSUB, lift_fp_mul_add, {1, 0}},
    {M::FNEG, lift_fp_unary, {code(FpUnaryOp::Neg)}},
    {M::FABS, lift_fp_unary, {code(FpUnaryOp::Abs)}},
    {M::FSQRT, lift_fp_unary, {code(FpUnaryOp::Sqrt)}},
    {M::FRINTM, lift_fp_unary, {code(FpUnaryOp::Floor)}},
    {M::FRINTP, lift_fp_unary, {code(FpUnaryOp::Ceil)}},
    {M::FRINTZ, lift_fp_unary, {code(FpUnaryOp::Trunc)}},
    {M::FRINTN, lift_fp_unary, {code(FpUnaryOp::RoundEven)}},
    {M::FRINTX, lift_fp_unary, {code(FpUnaryOp::RoundEven)}},
    {M::FRINTI, lift_fp_unary, {code(FpUnaryOp::RoundEven)}},
    {M::FRINTA, lift_fp_unary, {code(FpUnaryOp::RoundAway)}},
    {M::FCVT, lift_fp_convert, {}},
    {M::FCMP, lift_fp_compare, {}},
    {M::FCMPE, lift_fp_compare, {}},
    {M::FCCMP, lift_fp_cond_compare, {}},
    {M::FCCMPE, lift_fp_cond_compare, {}},
    {M::FCSEL, lift_fp_cond_select, {}},
    {M::SCVTF, lift_int_to_fp, {1}},
    {M::UCVTF, lift_int_to_fp, {0}},
    {M::FCVTZS, lift_fp_to_int, {1}},
    {M::FCVTZU, lift_fp_to_int, {0}},
    {M::FMOV, lift_fmov, {}},
    {M::UMOV, lift_umov, {}},
    {M::MOVI, lift_movi, {0}},
    {M::MVNI, lift_movi, {1}},
    {M::AND, lift_vec_logic, {code(ArithOp::And)}},
    {M::ORR, lift_vec_logic, {code(ArithOp::Orr)}},
    {M::EOR, lift_vec_logic, {code(ArithOp::Eor)}},
    {M::BIC, lift_vec_logic, {code(ArithOp::Bic)}},
    {M::ORN, lift_vec_logic, {code(ArithOp::Orn)}},
    {M::BSL, lift_vec_bit_select, {code(BitSelect::Bsl)}},
    {M::BIT, lift_vec_bit_select, {code(BitSelect::Bit)}},
    {M::BIF, lift_vec_bit_select, {code(BitSelect::Bif)}},
    {M::LDR, lift_vec_load_store, {0}},
    {M::LDUR, lift_vec_load_store, {0}},
    {M::STR, lift_vec_load_store, {1}},
    {M::STUR, lift_vec_load_store, {1}},
    {M::LDP, lift_vec_pair, {0}},
    {M::LDNP, lift_vec_pair, {0}},
    {M::STP, lift_vec_pair, {1}},
    {M::STNP, lift_vec_pair, {1}},
};

// The table is built in a constant expression, so a mnemonic listed twice reaches the `throw` in
// `make_form_table` and stops compilation.
constexpr auto scalar_fp_forms = make_form_table(scalar_fp_rows);

}  // namespace

LiftedOp lift_scalar_fp_form(const DecodedInstruction& inst, std::uint64_t address) {
    // A mnemonic with no row here gives Declined without looking at its operands.
    return scalar_fp_forms.lift(inst, address);
}

}  // namespace vantorel::recomp::forms
