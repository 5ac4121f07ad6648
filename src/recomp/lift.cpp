// `lift_word`, `lift_instruction` and the general-register forms: integer data
// processing, loads and stores, atomics, branches and system instructions.
#include "recomp/lift.hpp"

#include "recomp/lift_forms.hpp"

namespace vantorel::recomp {

using namespace forms;
using analysis::OperandKind;
using M = analysis::Mnemonic;

namespace {

// Row constants meaning "take the access size from the register operand".
constexpr std::uint8_t size_from_reg = 0xff;

// Returns the access size as a power of two of bytes (0 byte, 1 half-word, 2 word, 3 double-word).
// The row's fixed size is used unless it is the size_from_reg marker, in which case the register's
// width decides: LDR w1 gives 2 (four bytes), LDR x1 gives 3.
std::uint8_t access_size(std::uint8_t row_size, const Gpr& reg) {
    if (row_size != size_from_reg) return row_size;
    return reg.is64 ? 3 : 2;
}

// ---------------------------------------------------------------------------
// Integer data processing

// a: ArithOp, b: set_flags
LiftedOp lift_arith_logic(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // Accepts only the three-operand shape dst, src, operand2. The width comes from the
    // destination alone, and the row's Params pick the operation (a) and whether flags are set
    // (b), as ADDS carries {add, 1}.
    if (inst.operand_count != 3) return declined();
    auto dst = as_gpr(operand(inst, 0));
    auto src = as_gpr(operand(inst, 1));
    auto rhs = as_operand2(operand(inst, 2));
    if (!dst || !src || !rhs) return declined();
    LiftedOp op = make_op(OpKind::ArithLogic);
    op.arith_logic = {ArithOp(p.a), dst->is64, p.b, dst->reg, src->reg, *rhs};
    return op;
}

// The 16-bit immediate of a move-wide and its shift.
struct Wide {
    // The 16-bit chunk, and its left shift in bits: 0, 16, 32 or 48.
    std::uint16_t imm16;
    std::uint8_t shift;
};

// Accepts two spellings of a move-wide immediate. A shifted immediate must already be one chunk at
// a multiple of 16 up to 48. A plain immediate is searched for the lowest chunk that holds all its
// set bits: 0x12340000 gives imm16 0x1234 with shift 16, and 0 gives imm16 0 with shift 0. A value
// spanning two chunks, such as 0x10001, or a negative one whose high bits are set, matches no
// shift and gives nullopt.
std::optional<Wide> as_wide_immediate(const Operand& imm) {
    if (imm.kind == OperandKind::ImmShifted) {
        if (imm.value < 0 || imm.value > 0xffff || imm.amount % 16 != 0 || imm.amount > 48) return std::nullopt;
        return Wide{static_cast<std::uint16_t>(imm.value), imm.amount};
    }
    if (imm.kind == OperandKind::Imm) {
        auto value = static_cast<std::uint64_t>(imm.value);
        for (std::uint8_t shift = 0; shift <= 48; shift += 16) {
            if ((value & ~(std::uint64_t{0xffff} << shift)) == 0) {
                return Wide{static_cast<std::uint16_t>(value >> shift), shift};
            }
        }
    }
    return std::nullopt;
}

// a: invert, b: keep
LiftedOp lift_move_wide(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // The row's Params tell MOVZ {0,0}, MOVN (invert, a) and MOVK (keep the other bits, b) apart.
    // An immediate that as_wide_immediate rejects declines the instruction.
    if (inst.operand_count != 2) return declined();
    auto dst = as_gpr(operand(inst, 0));
    auto wide = as_wide_immediate(operand(inst, 1));
    if (!dst || !wide) return declined();
    LiftedOp op = make_op(OpKind::MoveWide);
    op.move_wide = {wide->shift, dst->is64, p.a, p.b, wide->imm16, dst->reg};
    return op;
}

// a: signed, b: insert
LiftedOp lift_bitfield(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // The immr and imms operands are cut to eight bits. The row picks UBFM, SBFM (signed) or BFM
    // (insert), and the width follows the destination register.
    if (inst.operand_count != 4) return declined();
    auto dst = as_gpr(operand(inst, 0));
    auto src = as_gpr(operand(inst, 1));
    auto immr = as_immediate(operand(inst, 2));
    auto imms = as_immediate(operand(inst, 3));
    if (!dst || !src || !immr || !imms) return declined();
    LiftedOp op = make_op(OpKind::Bitfield);
    op.bitfield = {std::uint8_t(*immr), std::uint8_t(*imms), dst->reg, src->reg, dst->is64, p.a, p.b};
    return op;
}

// Carries the two source registers and the lsb position as given; the width comes from the
// destination.
LiftedOp lift_extract(const DecodedInstruction& inst, std::uint64_t, Params) {
    if (inst.operand_count != 4) return declined();
    auto dst = as_gpr(operand(inst, 0));
    auto rn = as_gpr(operand(inst, 1));
    auto rm = as_gpr(operand(inst, 2));
    auto lsb = as_immediate(operand(inst, 3));
    if (!dst || !rn || !rm || !lsb) return declined();
    LiftedOp op = make_op(OpKind::Extract);
    op.extract = {std::uint8_t(*lsb), dst->reg, rn->reg, rm->reg, dst->is64};
    return op;
}

// a: 1 for ADRP (page of the address)
LiftedOp lift_pc_relative_address(const DecodedInstruction& inst, std::uint64_t address, Params p) {
    // ADR and ADRP become a constant known at lift time, so the generated code needs no guest pc.
    // ADRP first clears the instruction address's low 12 bits. For example, at 0x7100001234 with
    // offset 0x3000, ADRP gives 0x7100001000 + 0x3000 = 0x7100004000. A negative offset wraps
    // through the unsigned cast and so subtracts.
    if (inst.operand_count != 2 || operand(inst, 1).kind != OperandKind::PcRel) return declined();
    auto dst = as_gpr(operand(inst, 0));
    if (!dst) return declined();
    std::uint64_t base = p.a ? address & ~std::uint64_t{0xfff} : address;
    LiftedOp op = make_op(OpKind::SetConstant);
    op.set_constant = {dst->reg, base + static_cast<std::uint64_t>(operand(inst, 1).value)};
    return op;
}

// Three general registers dst, rn, rm.
struct ThreeRegs {
    // The shared shape of the three-register forms.
    Gpr dst, rn, rm;
};

// Shared by the variable shifts, the high multiplies, the divides and CRC32. Any operand that is
// not a general register gives nullopt, and the caller then declines.
std::optional<ThreeRegs> as_three_regs(const DecodedInstruction& inst) {
    if (inst.operand_count != 3) return std::nullopt;
    auto dst = as_gpr(operand(inst, 0));
    auto rn = as_gpr(operand(inst, 1));
    auto rm = as_gpr(operand(inst, 2));
    if (!dst || !rn || !rm) return std::nullopt;
    return ThreeRegs{*dst, *rn, *rm};
}

// a: Shift
LiftedOp lift_shift_var(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // The row's `a` is the Shift code; the width follows the destination.
    auto r = as_three_regs(inst);
    if (!r) return declined();
    LiftedOp op = make_op(OpKind::ShiftVar);
    op.shift_var = {Shift(p.a), r->dst.reg, r->rn.reg, r->rm.reg, r->dst.is64};
    return op;
}

// a: subtract, b: 1 for the long forms, c: signed (long forms)
LiftedOp lift_mul_add(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // All four operands must be general registers. The long forms (b set) go to MulAddLong, which
    // carries the signedness c where the short form carries the destination width. Both forms keep
    // subtract (a) last.
    if (inst.operand_count != 4) return declined();
    auto dst = as_gpr(operand(inst, 0));
    auto rn = as_gpr(operand(inst, 1));
    auto rm = as_gpr(operand(inst, 2));
    auto ra = as_gpr(operand(inst, 3));
    if (!dst || !rn || !rm || !ra) return declined();
    if (p.b) {
        LiftedOp op = make_op(OpKind::MulAddLong);
        op.mul_add_long = {dst->reg, rn->reg, rm->reg, ra->reg, p.c, p.a};
        return op;
    }
    LiftedOp op = make_op(OpKind::MulAdd);
    op.mul_add = {dst->reg, rn->reg, rm->reg, ra->reg, dst->is64, p.a};
    return op;
}

// a: signed
LiftedOp lift_mul_high(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // The op holds only the three registers and the signedness; no width is recorded.
    auto r = as_three_regs(inst);
    if (!r) return declined();
    LiftedOp op = make_op(OpKind::MulHigh);
    op.mul_high = {r->dst.reg, r->rn.reg, r->rm.reg, p.a};
    return op;
}

// a: signed
LiftedOp lift_divide(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // The width follows the destination, and the row's `a` tells SDIV from UDIV.
    auto r = as_three_regs(inst);
    if (!r) return declined();
    LiftedOp op = make_op(OpKind::Divide);
    op.divide = {r->dst.reg, r->rn.reg, r->rm.reg, r->dst.is64, p.a};
    return op;
}

// a: increment, b: invert
LiftedOp lift_cond_select(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // The condition must be the fourth operand; its value is cut to the four-bit condition code.
    // CSEL, CSINC (increment), CSINV (invert) and CSNEG (both) differ only in the row's Params.
    if (inst.operand_count != 4 || operand(inst, 3).kind != OperandKind::Cond) return declined();
    auto dst = as_gpr(operand(inst, 0));
    auto rn = as_gpr(operand(inst, 1));
    auto rm = as_gpr(operand(inst, 2));
    if (!dst || !rn || !rm) return declined();
    LiftedOp op = make_op(OpKind::CondSelect);
    op.cond_select = {std::uint8_t(operand(inst, 3).value & 15), dst->reg, rn->reg, rm->reg, dst->is64, p.a, p.b};
    return op;
}

// a: negate (CCMN)
LiftedOp lift_cond_compare(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // The second operand must be a register or an immediate before it is read as operand2. The
    // nzcv operand is cut to four flag bits and the condition to four bits. The width follows rn,
    // since CCMP has no destination.
    if (inst.operand_count != 4 || operand(inst, 3).kind != OperandKind::Cond) return declined();
    const Operand& second = operand(inst, 1);
    if (second.kind != OperandKind::Reg && !is_immediate(second)) return declined();
    auto rn = as_gpr(operand(inst, 0));
    auto rhs = as_operand2(second);
    auto nzcv = as_immediate(operand(inst, 2));
    if (!rn || !rhs || !nzcv) return declined();
    LiftedOp op = make_op(OpKind::CondCompare);
    op.cond_compare = {std::uint8_t(*nzcv & 15), std::uint8_t(operand(inst, 3).value & 15), rn->is64, p.a, rn->reg, *rhs};
    return op;
}

// a: BitOpCode
LiftedOp lift_bit_op(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // The row's `a` is the BitOpCode; CLZ, RBIT and the REV forms share this one two-register
    // shape.
    if (inst.operand_count != 2) return declined();
    auto dst = as_gpr(operand(inst, 0));
    auto rn = as_gpr(operand(inst, 1));
    if (!dst || !rn) return declined();
    LiftedOp op = make_op(OpKind::BitOp);
    op.bit_op = {BitOpCode(p.a), dst->reg, rn->reg, dst->is64};
    return op;
}

// a: size, b: castagnoli
LiftedOp lift_crc32(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // The size comes from the row (0 for CRC32B up to 3 for CRC32X), not from a register width,
    // and `b` selects the Castagnoli polynomial.
    auto r = as_three_regs(inst);
    if (!r) return declined();
    LiftedOp op = make_op(OpKind::Crc32);
    op.crc32 = {p.a, r->dst.reg, r->rn.reg, r->rm.reg, p.b};
    return op;
}

// ---------------------------------------------------------------------------
// Loads and stores

// A register and an address.
struct RegAndAddress {
    // The transfer register and the address operand of a single load or store.
    Gpr reg;
    MemOperand mem;
};

// Requires exactly a register and a memory operand. A vector register in the first place fails
// as_gpr, so such forms never reach the general loads.
std::optional<RegAndAddress> as_reg_and_address(const DecodedInstruction& inst) {
    if (inst.operand_count != 2) return std::nullopt;
    auto reg = as_gpr(operand(inst, 0));
    auto mem = as_mem(operand(inst, 1));
    if (!reg || !mem) return std::nullopt;
    return RegAndAddress{*reg, *mem};
}

// a: size (or size_from_reg), b: signed, c: acquire
LiftedOp lift_load(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // The access size and the register width are kept apart so the extension can target either
    // width. LDRSB w0 gives size 0, is64 false and signed; LDRSW x0 gives size 2 with is64 true.
    // Row `c` marks the acquire forms (LDAR, LDAPR and the rest).
    auto r = as_reg_and_address(inst);
    if (!r) return declined();
    LiftedOp op = make_op(OpKind::Load);
    op.load = {access_size(p.a, r->reg), r->reg.is64, p.b, p.c, r->reg.reg, r->mem};
    return op;
}

// a: size (or size_from_reg), b: release
LiftedOp lift_store(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // A store records only the access size, not the register width, because it writes just the low
    // bytes of the register. Row `b` marks the release forms.
    auto r = as_reg_and_address(inst);
    if (!r) return declined();
    LiftedOp op = make_op(OpKind::Store);
    op.store = {access_size(p.a, r->reg), p.b, r->reg.reg, r->mem};
    return op;
}

// Two registers and an address.
struct PairAndAddress {
    // The two registers and the address of a pair access, or of an atomic (rs first, rt second).
    Gpr first, second;
    MemOperand mem;
};

// Requires exactly two general registers followed by a memory operand. The same shape serves the
// pairs, the read-modify-write atomics and compare-and-swap.
std::optional<PairAndAddress> as_pair_and_address(const DecodedInstruction& inst) {
    if (inst.operand_count != 3) return std::nullopt;
    auto first = as_gpr(operand(inst, 0));
    auto second = as_gpr(operand(inst, 1));
    auto mem = as_mem(operand(inst, 2));
    if (!first || !second || !mem) return std::nullopt;
    return PairAndAddress{*first, *second, *mem};
}

// a: signed (LDPSW, always 32-bit elements)
LiftedOp lift_load_pair(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // LDPSW always loads two 4-byte elements (size 2) and sign-extends them. The other forms take
    // their size from the first register: LDP x gives 3, LDP w gives 2. The second register's
    // width is not consulted.
    auto r = as_pair_and_address(inst);
    if (!r) return declined();
    std::uint8_t size = p.a ? 2 : access_size(size_from_reg, r->first);
    LiftedOp op = make_op(OpKind::LoadPair);
    op.load_pair = {size, r->first.is64, p.a, r->first.reg, r->second.reg, r->mem};
    return op;
}

// The element size follows the first register, as in lift_load_pair.
LiftedOp lift_store_pair(const DecodedInstruction& inst, std::uint64_t, Params) {
    auto r = as_pair_and_address(inst);
    if (!r) return declined();
    LiftedOp op = make_op(OpKind::StorePair);
    op.store_pair = {access_size(size_from_reg, r->first), r->first.reg, r->second.reg, r->mem};
    return op;
}

// a: AtomicOp, b: size (or size_from_reg, from rs)
LiftedOp lift_atomic_rmw(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // Row `b` fixes the size for the byte and half-word mnemonics (0 and 1). Otherwise the marker
    // resolves against rs: LDADDB gives 0, and LDADD x gives 3. The acquire and release variants
    // share the same Params, so the op records no ordering of its own.
    auto r = as_pair_and_address(inst);
    if (!r) return declined();
    LiftedOp op = make_op(OpKind::AtomicRmw);
    op.atomic_rmw = {access_size(p.b, r->first), AtomicOp(p.a), r->first.reg, r->second.reg, r->mem};
    return op;
}

// b: size (or size_from_reg, from rs)
LiftedOp lift_compare_swap(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // The row's AtomicOp slot is 0 for the CAS family and is not read here; only the size (row
    // `b`, else from rs) and the registers are kept.
    auto r = as_pair_and_address(inst);
    if (!r) return declined();
    LiftedOp op = make_op(OpKind::CompareSwap);
    op.compare_swap = {access_size(p.b, r->first), r->first.reg, r->second.reg, r->mem};
    return op;
}

// ---------------------------------------------------------------------------
// Branches

std::uint64_t pc_relative_target(const Operand& offset, std::uint64_t address) {
    // The signed offset is added in unsigned arithmetic, so negative offsets wrap to a
    // subtraction: 0x1000 + (-8) gives 0xff8.
    return address + static_cast<std::uint64_t>(offset.value);
}

// a: 1 for BL
LiftedOp lift_direct_branch(const DecodedInstruction& inst, std::uint64_t address, Params p) {
    // Only the single pc-relative operand shape is accepted. BL (row `a`) becomes a DirectCall to
    // the target; B becomes a DirectBranch.
    if (!has_shape(inst, {OperandKind::PcRel})) return declined();
    std::uint64_t target = pc_relative_target(operand(inst, 0), address);
    if (p.a) {
        LiftedOp op = make_op(OpKind::DirectCall);
        op.direct_call = {target};
        return op;
    }
    LiftedOp op = make_op(OpKind::DirectBranch);
    op.direct_branch = {target};
    return op;
}

// The condition comes from the low four bits of the decoder's payload rather than from an operand.
LiftedOp lift_branch_cond(const DecodedInstruction& inst, std::uint64_t address, Params) {
    if (!has_shape(inst, {OperandKind::PcRel})) return declined();
    LiftedOp op = make_op(OpKind::ConditionalBranch);
    op.conditional_branch.form = BranchForm::Condition;
    op.conditional_branch.cond = inst.payload & 15;
    op.conditional_branch.target = pc_relative_target(operand(inst, 0), address);
    return op;
}

// a: negate (CBNZ)
LiftedOp lift_compare_branch(const DecodedInstruction& inst, std::uint64_t address, Params p) {
    // The width is recorded because CBZ on a w register tests only the low 32 bits. Row `a` flips
    // the test for CBNZ.
    if (inst.operand_count != 2 || operand(inst, 1).kind != OperandKind::PcRel) return declined();
    auto reg = as_gpr(operand(inst, 0));
    if (!reg) return declined();
    LiftedOp op = make_op(OpKind::ConditionalBranch);
    op.conditional_branch.form = BranchForm::CompareZero;
    op.conditional_branch.reg = reg->reg;
    op.conditional_branch.is64 = reg->is64;
    op.conditional_branch.negate = p.a;
    op.conditional_branch.target = pc_relative_target(operand(inst, 1), address);
    return op;
}

// a: negate (TBNZ)
LiftedOp lift_test_branch(const DecodedInstruction& inst, std::uint64_t address, Params p) {
    // The tested bit number comes from the immediate operand, cut to eight bits. Row `a` flips the
    // test for TBNZ.
    if (inst.operand_count != 3 || operand(inst, 2).kind != OperandKind::PcRel) return declined();
    auto reg = as_gpr(operand(inst, 0));
    auto bit = as_immediate(operand(inst, 1));
    if (!reg || !bit) return declined();
    LiftedOp op = make_op(OpKind::ConditionalBranch);
    op.conditional_branch.form = BranchForm::TestBit;
    op.conditional_branch.bit = std::uint8_t(*bit);
    op.conditional_branch.reg = reg->reg;
    op.conditional_branch.negate = p.a;
    op.conditional_branch.target = pc_relative_target(operand(inst, 2), address);
    return op;
}

// a: 1 for BLR
LiftedOp lift_register_branch(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // BLR (row `a`) becomes a RegisterCall through the register; BR becomes a RegisterBranch.
    if (inst.operand_count != 1) return declined();
    auto reg = as_gpr(operand(inst, 0));
    if (!reg) return declined();
    if (p.a) {
        LiftedOp op = make_op(OpKind::RegisterCall);
        op.register_call = {reg->reg};
        return op;
    }
    LiftedOp op = make_op(OpKind::RegisterBranch);
    op.register_branch = {reg->reg};
    return op;
}

// Only RET through x30 is treated as a function return. RET through any other register is lowered
// as an indirect branch through that register.
LiftedOp lift_ret(const DecodedInstruction& inst, std::uint64_t, Params) {
    if (inst.operand_count != 1) return declined();
    auto reg = as_gpr(operand(inst, 0));
    if (!reg) return declined();
    if (reg->reg.form == RegForm::Gpr && reg->reg.num == 30) return make_op(OpKind::FunctionReturn);
    LiftedOp op = make_op(OpKind::RegisterBranch);
    op.register_branch = {reg->reg};
    return op;
}

// RETAA and RETAB take no operands and always return through x30, so they lift to a plain
// FunctionReturn with no authentication step.
LiftedOp lift_authenticated_ret(const DecodedInstruction& inst, std::uint64_t, Params) {
    if (inst.operand_count != 0) return declined();
    return make_op(OpKind::FunctionReturn);
}

// ---------------------------------------------------------------------------
// Exceptions, system registers, barriers and hints

// a: 1 for SVC (else a trap)
LiftedOp lift_exception(const DecodedInstruction& inst, std::uint64_t, Params p) {
    // The immediate is cut to 16 bits, which keeps every trap code below kTrapSelfLoop. SVC (row
    // `a`) becomes a SupervisorCall; UDF, BRK and HLT all become traps that carry their immediate.
    if (inst.operand_count != 1) return declined();
    auto imm = as_immediate(operand(inst, 0));
    if (!imm) return declined();
    auto imm16 = static_cast<std::uint16_t>(*imm & 0xffff);
    if (p.a) {
        LiftedOp op = make_op(OpKind::SupervisorCall);
        op.supervisor_call = {imm16};
        return op;
    }
    LiftedOp op = make_op(OpKind::TrapInstruction);
    op.trap_instruction = {imm16};
    return op;
}

// The system registers MRS reads, by their encoding o0:op1:CRn:CRm:op2.
constexpr std::uint16_t sysreg(unsigned op0, unsigned op1, unsigned crn, unsigned crm, unsigned op2) {
    // Packs the fields into 15 bits. op0 is 2 or 3 and takes one bit at 14, op1 three bits at 11,
    // CRn four at 7, CRm four at 3 and op2 three at 0. For example, sysreg(3,3,13,0,2) is 16384 +
    // 6144 + 1664 + 2 = 0x5E82, compared for equality with the SysReg operand's value.
    return static_cast<std::uint16_t>(((op0 - 2) << 14) | (op1 << 11) | (crn << 7) | (crm << 3) | op2);
}

// `read_only` is passed into ReadThreadPointer to choose between the two thread-pointer registers.
struct SystemRegisterRow {
    std::uint16_t encoding;
    OpKind kind;
    std::uint8_t read_only;
};

// The only system registers MRS may read; an MRS of any other register is declined and so becomes
// Unhandled.
constexpr SystemRegisterRow readable_system_registers[] = {
    {sysreg(3, 3, 14, 0, 1), OpKind::CounterRead, 0},         // CNTPCT_EL0
    {sysreg(3, 3, 14, 0, 2), OpKind::CounterRead, 0},         // CNTVCT_EL0
    {sysreg(3, 3, 13, 0, 2), OpKind::ReadThreadPointer, 0},   // TPIDR_EL0
    {sysreg(3, 3, 13, 0, 3), OpKind::ReadThreadPointer, 1},   // TPIDRRO_EL0
};

// A linear search of the four rows by encoding. The counter rows fill counter_read, and the others
// fill read_thread_pointer with their read_only flag.
LiftedOp lift_mrs(const DecodedInstruction& inst, std::uint64_t, Params) {
    if (inst.operand_count != 2 || operand(inst, 1).kind != OperandKind::SysReg) return declined();
    auto dst = as_gpr(operand(inst, 0));
    if (!dst) return declined();
    for (const SystemRegisterRow& row : readable_system_registers) {
        if (row.encoding != operand(inst, 1).value) continue;
        LiftedOp op = make_op(row.kind);
        if (row.kind == OpKind::CounterRead) {
            op.counter_read = {dst->reg};
        } else {
            op.read_thread_pointer = {dst->reg, row.read_only};
        }
        return op;
    }
    return declined();
}

// Ignores its operands entirely. The wait hints never reach the HINT row, because lift_word
// catches their words before decoding.
LiftedOp lift_nop(const DecodedInstruction&, std::uint64_t, Params) { return make_op(OpKind::Nop); }

// DMB and DSB: the full barriers (option low bits 0 or 3) fence; the load-only and
// store-only ones (1 or 2) are no-ops on the host.
LiftedOp lift_barrier(const DecodedInstruction& inst, std::uint64_t, Params) {
    // Only the low two bits of the option in the payload matter. An option whose low bits are 3,
    // such as 0b1011, fences; one whose low bits are 1, such as 0b1001, becomes a Nop.
    unsigned kind = inst.payload & 3;
    return make_op(kind == 0 || kind == 3 ? OpKind::Fence : OpKind::Nop);
}

// SYS: the cache maintenance operations (op1 3, CRn 7) are no-ops, except DC ZVA
// (CRm 4), which writes memory and is declined like every other SYS.
LiftedOp lift_sys(const DecodedInstruction& inst, std::uint64_t, Params) {
    // Collects the first two SysCr operands in operand order (CRn, then CRm); a SYS with fewer
    // than two is declined.
    const Operand* cr[2] = {nullptr, nullptr};
    int found = 0;
    for (int i = 0; i < inst.operand_count && found < 2; ++i) {
        if (operand(inst, i).kind == OperandKind::SysCr) cr[found++] = &operand(inst, i);
    }
    if (found != 2) return declined();
    // The low four bits of the payload give op1.
    unsigned op1 = inst.payload & 15;
    // Only op1 3 with CRn 7 and a CRm other than 4 becomes a Nop; every other SYS is declined and
    // compiled as Unhandled.
    if (op1 == 3 && cr[0]->value == 7 && cr[1]->value != 4) return make_op(OpKind::Nop);
    return declined();
}

// ---------------------------------------------------------------------------
// The table of general-register forms

// The twelve mnemonics of one atomic family: plain, acquire, acquire-release and
// release, each for the register size (from rs), bytes and half-words.
#define VANTOREL_ATOMIC_FAMILY(name, fn, op)                                              \
    {M::name, fn, {op, size_from_reg}}, {M::name##A, fn, {op, size_from_reg}},            \
    {M::name##AL, fn, {op, size_from_reg}}, {M::name##L, fn, {op, size_from_reg}},        \
    {M::name##B, fn, {op, 0}}, {M::name##AB, fn, {op, 0}},                                \
    {M::name##ALB, fn, {op, 0}}, {M::name##LB, fn, {op, 0}},                              \
    {M::name##H, fn, {op, 1}}, {M::name##AH, fn, {op, 1}},                                \
    {M::name##ALH, fn, {op, 1}}, {M::name##LH, fn, {op, 1}}

// Short names for the Params bytes of the rows, so each row stays on one line; code() turns each
// enum into its byte.
constexpr std::uint8_t add = code(ArithOp::Add), sub = code(ArithOp::Sub), and_ = code(ArithOp::And),
                       orr = code(ArithOp::Orr), eor = code(ArithOp::Eor), bic = code(ArithOp::Bic),
                       orn = code(ArithOp::Orn), eon = code(ArithOp::Eon);
// Shorter name for the same marker used in the load and store rows.
constexpr std::uint8_t from_reg = size_from_reg;

// Each row names a mnemonic, its lifter and the Params a, b, c, which are read as the comment
// above each group says; omitted Params are zero. Every lifter still checks the operand shape
// itself and may decline a row's mnemonic.
constexpr FormRow general_rows[] = {
    // Integer data processing: operation, set_flags
    {M::ADD, lift_arith_logic, {add, 0}},
    {M::ADDS, lift_arith_logic, {add, 1}},
    {M::SUB, lift_arith_logic, {sub, 0}},
    {M::SUBS, lift_arith_logic, {sub, 1}},
    {M::AND, lift_arith_logic, {and_, 0}},
    {M::ANDS, lift_arith_logic, {and_, 1}},
    {M::ORR, lift_arith_logic, {orr, 0}},
    {M::EOR, lift_arith_logic, {eor, 0}},
    {M::BIC, lift_arith_logic, {bic, 0}},
    {M::BICS, lift_arith_logic, {bic, 1}},
    {M::ORN, lift_arith_logic, {orn, 0}},
    {M::EON, lift_arith_logic, {eon, 0}},
    // invert, keep
    {M::MOVZ, lift_move_wide, {0, 0}},
    {M::MOVN, lift_move_wide, {1, 0}},
    {M::MOVK, lift_move_wide, {0, 1}},
    // signed, insert
    {M::UBFM, lift_bitfield, {0, 0}},
    {M::SBFM, lift_bitfield, {1, 0}},
    {M::BFM, lift_bitfield, {0, 1}},
    {M::EXTR, lift_extract, {}},
    // page of the address
    {M::ADR, lift_pc_relative_address, {0}},
    {M::ADRP, lift_pc_relative_address, {1}},
    {M::LSLV, lift_shift_var, {code(Shift::Lsl)}},
    {M::LSRV, lift_shift_var, {code(Shift::Lsr)}},
    {M::ASRV, lift_shift_var, {code(Shift::Asr)}},
    {M::RORV, lift_shift_var, {code(Shift::Ror)}},
    // subtract, long, signed
    {M::MADD, lift_mul_add, {0, 0}},
    {M::MSUB, lift_mul_add, {1, 0}},
    {M::SMADDL, lift_mul_add, {0, 1, 1}},
    {M::SMSUBL, lift_mul_add, {1, 1, 1}},
    {M::UMADDL, lift_mul_add, {0, 1, 0}},
    {M::UMSUBL, lift_mul_add, {1, 1, 0}},
    // signed
    {M::SMULH, lift_mul_high, {1}},
    {M::UMULH, lift_mul_high, {0}},
    {M::UDIV, lift_divide, {0}},
    {M::SDIV, lift_divide, {1}},
    // increment, invert
    {M::CSEL, lift_cond_select, {0, 0}},
    {M::CSINC, lift_cond_select, {1, 0}},
    {M::CSINV, lift_cond_select, {0, 1}},
    {M::CSNEG, lift_cond_select, {1, 1}},
    // negate
    {M::CCMP, lift_cond_compare, {0}},
    {M::CCMN, lift_cond_compare, {1}},
    {M::CLZ, lift_bit_op, {code(BitOpCode::Clz)}},
    {M::RBIT, lift_bit_op, {code(BitOpCode::Rbit)}},
    {M::REV, lift_bit_op, {code(BitOpCode::Rev)}},
    {M::REV16, lift_bit_op, {code(BitOpCode::Rev16)}},
    {M::REV32, lift_bit_op, {code(BitOpCode::Rev32)}},
    // size, castagnoli
    {M::CRC32B, lift_crc32, {0, 0}},
    {M::CRC32H, lift_crc32, {1, 0}},
    {M::CRC32W, lift_crc32, {2, 0}},
    {M::CRC32X, lift_crc32, {3, 0}},
    {M::CRC32CB, lift_crc32, {0, 1}},
    {M::CRC32CH, lift_crc32, {1, 1}},
    {M::CRC32CW, lift_crc32, {2, 1}},
    {M::CRC32CX, lift_crc32, {3, 1}},

    // Loads: size, signed, acquire
    {M::LDR, lift_load, {from_reg, 0, 0}},
    {M::LDUR, lift_load, {from_reg, 0, 0}},
    {M::LDAR, lift_load, {from_reg, 0, 1}},
    {M::LDAPR, lift_load, {from_reg, 0, 1}},
    {M::LDAPUR, lift_load, {from_reg, 0, 1}},
    {M::LDRB, lift_load, {0, 0, 0}},
    {M::LDURB, lift_load, {0, 0, 0}},
    {M::LDARB, lift_load, {0, 0, 1}},
    {M::LDAPRB, lift_load, {0, 0, 1}},
    {M::LDAPURB, lift_load, {0, 0, 1}},
    {M::LDRH, lift_load, {1, 0, 0}},
    {M::LDURH, lift_load, {1, 0, 0}},
    {M::LDARH, lift_load, {1, 0, 1}},
    {M::LDAPRH, lift_load, {1, 0, 1}},
    {M::LDAPURH, lift_load, {1, 0, 1}},
    {M::LDRSB, lift_load, {0, 1, 0}},
    {M::LDURSB, lift_load, {0, 1, 0}},
    {M::LDAPURSB, lift_load, {0, 1, 1}},
    {M::LDRSH, lift_load, {1, 1, 0}},
    {M::LDURSH, lift_load, {1, 1, 0}},
    {M::LDAPURSH, lift_load, {1, 1, 1}},
    {M::LDRSW, lift_load, {2, 1, 0}},
    {M::LDURSW, lift_load, {2, 1, 0}},
    {M::LDAPURSW, lift_load, {2, 1, 1}},

    // Stores: size, release
    {M::STR, lift_store, {from_reg, 0}},
    {M::STUR, lift_store, {from_reg, 0}},
    {M::STLR, lift_store, {from_reg, 1}},
    {M::STLUR, lift_store, {from_reg, 1}},
    {M::STRB, lift_store, {0, 0}},
    {M::STURB, lift_store, {0, 0}},
    {M::STLRB, lift_store, {0, 1}},
    {M::STLURB, lift_store, {0, 1}},
    {M::STRH, lift_store, {1, 0}},
    {M::STURH, lift_store, {1, 0}},
    {M::STLRH, lift_store, {1, 1}},
    {M::STLURH, lift_store, {1, 1}},

    // Pairs: signed (LDPSW)
    {M::LDP, lift_load_pair, {0}},
    {M::LDNP, lift_load_pair, {0}},
    {M::LDPSW, lift_load_pair, {1}},
    {M::STP, lift_store_pair, {}},
    {M::STNP, lift_store_pair, {}},

    // Atomics: AtomicOp, size
    VANTOREL_ATOMIC_FAMILY(LDADD, lift_atomic_rmw, code(AtomicOp::Add)),
    VANTOREL_ATOMIC_FAMILY(LDCLR, lift_atomic_rmw, code(AtomicOp::Clr)),
    VANTOREL_ATOMIC_FAMILY(LDEOR, lift_atomic_rmw, code(AtomicOp::Eor)),
    VANTOREL_ATOMIC_FAMILY(LDSET, lift_atomic_rmw, code(AtomicOp::Set)),
    VANTOREL_ATOMIC_FAMILY(LDSMAX, lift_atomic_rmw, code(AtomicOp::Smax)),
    VANTOREL_ATOMIC_FAMILY(LDSMIN, lift_atomic_rmw, code(AtomicOp::Smin)),
    VANTOREL_ATOMIC_FAMILY(LDUMAX, lift_atomic_rmw, code(AtomicOp::Umax)),
    VANTOREL_ATOMIC_FAMILY(LDUMIN, lift_atomic_rmw, code(AtomicOp::Umin)),
    VANTOREL_ATOMIC_FAMILY(SWP, lift_atomic_rmw, code(AtomicOp::Swap)),
    VANTOREL_ATOMIC_FAMILY(CAS, lift_compare_swap, 0),

    // Branches: call (BL, BLR) or negate (CBNZ, TBNZ)
    {M::B, lift_direct_branch, {0}},
    {M::BL, lift_direct_branch, {1}},
    {M::B_cond, lift_branch_cond, {}},
    {M::CBZ, lift_compare_branch, {0}},
    {M::CBNZ, lift_compare_branch, {1}},
    {M::TBZ, lift_test_branch, {0}},
    {M::TBNZ, lift_test_branch, {1}},
    {M::BR, lift_register_branch, {0}},
    {M::BLR, lift_register_branch, {1}},
    {M::RET, lift_ret, {}},
    {M::RETAA, lift_authenticated_ret, {}},
    {M::RETAB, lift_authenticated_ret, {}},

    // Exceptions (supervisor call or trap) and system
    {M::SVC, lift_exception, {1}},
    {M::UDF, lift_exception, {0}},
    {M::BRK, lift_exception, {0}},
    {M::HLT, lift_exception, {0}},
    {M::MRS, lift_mrs, {}},
    {M::ISB, lift_nop, {}},
    {M::HINT, lift_nop, {}},
    {M::PRFM, lift_nop, {}},
    {M::PRFUM, lift_nop, {}},
    {M::XPACI, lift_nop, {}},
    {M::XPACLRI, lift_nop, {}},
    {M::PACIBSP, lift_nop, {}},
    {M::AUTIBSP, lift_nop, {}},
    {M::DMB, lift_barrier, {}},
    {M::DSB, lift_barrier, {}},
    {M::SYS, lift_sys, {}},
};

#undef VANTOREL_ATOMIC_FAMILY

// Builds the lookup from the rows at compile time; lift_general_form goes through it.
constexpr auto general_forms = make_form_table(general_rows);

}  // namespace

namespace forms {

// The entry point of the general-register table, reached from lift_instruction after the vector
// and scalar floating-point tables.
LiftedOp lift_general_form(const DecodedInstruction& inst, std::uint64_t address) {
    return general_forms.lift(inst, address);
}

}  // namespace forms

// ---------------------------------------------------------------------------

LiftedOp lift_instruction(const analysis::DecodedInstruction& inst, std::uint64_t address) {
    // Tries the vector forms, then the scalar floating-point forms, then the general forms, and
    // the first one not declined wins. Because the general lifters reject non-general registers, a
    // mnemonic such as LDR with a vector register is left to the earlier tables.
    LiftedOp op = lift_vector_form(inst, address);
    if (op.kind != OpKind::Declined) return op;
    op = lift_scalar_fp_form(inst, address);
    if (op.kind != OpKind::Declined) return op;
    return lift_general_form(inst, address);
}

// Turns both failure paths, an undecodable word and a decline by every table, into Unhandled, so
// Declined never leaves this function.
LiftedOp lift_word(std::uint32_t word, std::uint64_t address) {
    // YIELD, WFE and WFI go to the runtime's yield entry without being decoded.
    if (word == 0xd503203f || word == 0xd503205f || word == 0xd503207f) {
        LiftedOp op = make_op(OpKind::WaitHint);
        // Bits 5 to 7 of the three words give hints 1, 2 and 3 in order, apart from kHintBudget,
        // which is 4.
        op.wait_hint = {static_cast<std::uint8_t>((word >> 5) & 7)};
        return op;
    }
    auto inst = analysis::decode_a64(word);
    if (!inst) return make_op(OpKind::Unhandled);
    LiftedOp op = lift_instruction(*inst, address);
    if (op.kind == OpKind::Declined) return make_op(OpKind::Unhandled);
    return op;
}

// The names are indexed by the OpKind value, so their order must follow the enum exactly, and
// kind_count must match the list.
const char* kind_name(OpKind kind) {
    static constexpr const char* names[kind_count] = {
        "ArithLogic", "MoveWide", "Bitfield", "Extract", "ShiftVar", "MulAdd", "MulAddLong",
        "MulHigh", "Divide", "CondSelect", "CondCompare", "BitOp", "SetConstant", "Load", "Store",
        "LoadPair", "StorePair", "ReadThreadPointer", "Crc32", "Fence", "AtomicRmw", "CompareSwap",
        "Nop", "VecLoad", "VecStore", "VecLoadPair", "VecStorePair", "VecSetConstant", "VecMove",
        "GprToVec", "VecToGpr", "VecLogic", "VecBitSelect", "FpBinary", "FpUnary", "FpMulAdd",
        "FpCompare", "FpCondCompare", "FpCondSelect", "FpConvert", "IntToFp", "FpToInt",
        "VecLoadLane", "VecStoreLane", "VecFromGpr", "VecShuffle", "VecFpBinary", "VecFpUnary",
        "VecFpCompare", "VecIntBinary", "VecIntToFp", "VecIntUnary", "VecReduce", "DirectBranch",
        "ConditionalBranch", "DirectCall", "RegisterCall", "RegisterBranch", "FunctionReturn",
        "TrapInstruction", "SupervisorCall", "CounterRead", "WaitHint", "Unhandled",
    };
    // Declined lies past kind_count and has no slot in the array; any other out-of-range value
    // gives "?".
    auto k = static_cast<unsigned>(kind);
    if (k < kind_count) return names[k];
    return kind == OpKind::Declined ? "Declined" : "?";
}

}  // namespace vantorel::recomp
