// Lowering of the integer operations on general registers and flags.
#include <llvm/IR/Intrinsics.h>

#include "recomp/lower.hpp"

namespace vantorel::recomp {

namespace {

using llvm::Value;

// Builds an integer constant of the operation's width; for 32-bit the value keeps only its low 32
// bits, so ~0ull becomes 0xFFFFFFFF.
Value* constant(FunctionContext& ctx, bool is64, std::uint64_t value) {
    return is64 ? ctx.builder.getInt64(value) : ctx.builder.getInt32(static_cast<std::uint32_t>(value));
}

// All ones below bit n (all 64 bits from n = 64 on).
std::uint64_t low_mask(unsigned n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

// Reads both operands at the operation's width. Add and subtract take the path with optional flag
// updates; every other op is a bitwise form. In every path the result is written after any flags
// are stored.
void lower_arith_logic(FunctionContext& ctx, const ArithLogic& op) {
    auto& b = ctx.builder;
    const bool is64 = op.is64;
    Value* a = read_reg(ctx, op.src, is64);
    Value* rhs = read_operand2(ctx, op.rhs, is64);
    if (op.op == ArithOp::Add || op.op == ArithOp::Sub) {
        if (op.set_flags) {
            FlagValues flags = add_sub_flags(ctx, a, rhs, op.op == ArithOp::Sub);
            store_nzcv(ctx, flags.n, flags.z, flags.c, flags.v);
            // Must come after store_nzcv, because store_cpu clears ctx.last_compare whenever it
            // writes the flag bytes, and remembering first would be undone at once. Later,
            // eval_cond can compare a and rhs directly instead of reloading the flags.
            if (op.op == ArithOp::Sub) remember_compare(ctx, a, rhs, flags.result);
            write_reg(ctx, op.dst, is64, flags.result);
        } else {
            // Without set_flags no flag byte is written, so a compare remembered earlier stays
            // usable.
            write_reg(ctx, op.dst, is64, op.op == ArithOp::Sub ? b.CreateSub(a, rhs) : b.CreateAdd(a, rhs));
        }
        return;
    }
    Value* result = nullptr;
    switch (op.op) {
    case ArithOp::And: result = b.CreateAnd(a, rhs); break;
    case ArithOp::Orr: result = b.CreateOr(a, rhs); break;
    case ArithOp::Eor: result = b.CreateXor(a, rhs); break;
    case ArithOp::Bic: result = b.CreateAnd(a, b.CreateNot(rhs)); break;
    case ArithOp::Orn: result = b.CreateOr(a, b.CreateNot(rhs)); break;
    // Any other op computes a XOR NOT rhs.
    default: result = b.CreateXor(a, b.CreateNot(rhs)); break;
    }
    // The bitwise forms set N from the sign and Z from zero, and always clear C and V. For
    // example, a 32-bit result of 0x80000000 gives N=1 and Z=0.
    if (op.set_flags) {
        Value* zero = constant(ctx, is64, 0);
        store_nzcv(ctx, b.CreateZExt(b.CreateICmpSLT(result, zero), b.getInt8Ty()),
                   b.CreateZExt(b.CreateICmpEQ(result, zero), b.getInt8Ty()), b.getInt8(0), b.getInt8(0));
    }
    write_reg(ctx, op.dst, is64, result);
}

void lower_move_wide(FunctionContext& ctx, const MoveWide& op) {
    auto& b = ctx.builder;
    // Places imm16 at bit shift; for example, imm16 0x1234 with shift 16 gives 0x12340000.
    const std::uint64_t shifted = static_cast<std::uint64_t>(op.imm16) << op.shift;
    // With keep, only those 16 bits of the old register value are replaced. For a 32-bit
    // operation, constant() drops the upper half of the clear mask.
    if (op.keep) {
        Value* old = read_reg(ctx, op.dst, op.is64);
        const std::uint64_t clear = ~(0xFFFFull << op.shift);
        Value* result = b.CreateOr(b.CreateAnd(old, constant(ctx, op.is64, clear)),
                                   constant(ctx, op.is64, shifted));
        write_reg(ctx, op.dst, op.is64, result);
        return;
    }
    // invert complements the whole shifted immediate; for example, a 32-bit imm16 of 0 with shift
    // 0 gives 0xFFFFFFFF after the mask below.
    std::uint64_t value = op.invert ? ~shifted : shifted;
    if (!op.is64) value &= 0xFFFF'FFFFull;
    // Always written as a 64-bit value, so the 32-bit form leaves the upper half zero.
    write_reg(ctx, op.dst, true, b.getInt64(value));
}

// Uses r (immr) and s (imms) with register width d, in three forms: insert, signed extract and
// unsigned extract.
void lower_bitfield(FunctionContext& ctx, const Bitfield& op) {
    auto& b = ctx.builder;
    const bool is64 = op.is64;
    const unsigned d = is64 ? 64 : 32;
    const unsigned r = op.immr;
    const unsigned s = op.imms;
    Value* x = read_reg(ctx, op.src, is64);
    auto c = [&](std::uint64_t v) { return constant(ctx, is64, v); };
    Value* result = nullptr;
    if (op.insert) {
        Value* old = read_reg(ctx, op.dst, is64);
        Value* v;
        std::uint64_t mask;
        // When s >= r, bits r..s move down to bit 0; for example, r=8 and s=15 take bits 8..15
        // with mask 0xFF. Otherwise bits 0..s move up to bit d - r; for example, d=64, r=60 and
        // s=3 put bits 0..3 at bits 4..7.
        if (s >= r) {
            v = r == 0 ? x : b.CreateLShr(x, c(r));
            mask = low_mask(s - r + 1);
        } else {
            v = b.CreateShl(x, c(d - r));
            mask = low_mask(s + 1) << (d - r);
        }
        if (!is64) mask &= 0xFFFF'FFFFull;
        // Bits outside the mask keep the destination's old value.
        result = b.CreateOr(b.CreateAnd(old, c(~mask)), b.CreateAnd(v, c(mask)));
    } else if (op.is_signed) {
        // Shifting bit s up to the top lets the arithmetic right shifts that follow copy it as the
        // sign. No shift is built when s is already d - 1.
        Value* t = (d - 1 - s) == 0 ? x : b.CreateShl(x, c(d - 1 - s));
        if (s >= r) {
            // For example, 32-bit with r=0 and s=7 is shl 24 then ashr 24, which sign-extends the
            // low byte. With r=8 and s=15 it is shl 16 then ashr 24, which sign-extends bits
            // 8..15.
            const unsigned amount = d - 1 - s + r;
            result = amount == 0 ? t : b.CreateAShr(t, c(amount));
        } else {
            // Sign-extends bits 0..s in place, then moves them up to bit d - r, leaving the bits
            // below zero.
            Value* shifted = (d - 1 - s) == 0 ? t : b.CreateAShr(t, c(d - 1 - s));
            result = b.CreateShl(shifted, c(d - r));
        }
    } else {
        // The unsigned form fills everything outside the field with zeros; for example, r=8 and
        // s=15 give (x >> 8) & 0xFF.
        if (s >= r) {
            Value* shifted = r == 0 ? x : b.CreateLShr(x, c(r));
            result = b.CreateAnd(shifted, c(low_mask(s - r + 1)));
        } else {
            result = b.CreateShl(b.CreateAnd(x, c(low_mask(s + 1))), c(d - r));
        }
    }
    write_reg(ctx, op.dst, is64, result);
}

// Extracts d bits from the pair rn:rm, starting at bit lsb of rm.
void lower_extract(FunctionContext& ctx, const Extract& op) {
    auto& b = ctx.builder;
    const bool is64 = op.is64;
    const unsigned d = is64 ? 64 : 32;
    Value* rm = read_reg(ctx, op.rm, is64);
    // An lsb of 0 returns rm unchanged. It also avoids shifting rn left by the full width d, which
    // LLVM defines as poison.
    if (op.lsb == 0) {
        write_reg(ctx, op.dst, is64, rm);
        return;
    }
    Value* rn = read_reg(ctx, op.rn, is64);
    // For example, 32-bit with lsb 8 gives (rm >> 8) | (rn << 24).
    Value* result = b.CreateOr(b.CreateLShr(rm, constant(ctx, is64, op.lsb)),
                               b.CreateShl(rn, constant(ctx, is64, d - op.lsb)));
    write_reg(ctx, op.dst, is64, result);
}

void lower_shift_var(FunctionContext& ctx, const ShiftVar& op) {
    auto& b = ctx.builder;
    const bool is64 = op.is64;
    Value* rn = read_reg(ctx, op.rn, is64);
    // Only the low 6 bits (64-bit) or 5 bits (32-bit) of rm count, which also keeps the amount
    // below the width, as LLVM shifts need. For example, a 32-bit rm of 33 shifts by 1.
    Value* amount = b.CreateAnd(read_reg(ctx, op.rm, is64), constant(ctx, is64, is64 ? 63 : 31));
    Value* result = nullptr;
    switch (op.shift) {
    case Shift::Lsl: result = b.CreateShl(rn, amount); break;
    case Shift::Lsr: result = b.CreateLShr(rn, amount); break;
    case Shift::Asr: result = b.CreateAShr(rn, amount); break;
    case Shift::Ror:
        // A funnel shift right of rn with itself is a rotate right.
        result = b.CreateIntrinsic(llvm::Intrinsic::fshr, {rn->getType()}, {rn, rn, amount});
        break;
    }
    write_reg(ctx, op.dst, is64, result);
}

void lower_mul_add(FunctionContext& ctx, const MulAdd& op) {
    auto& b = ctx.builder;
    // The product and the accumulator share the operation's width, so the product wraps.
    Value* product = b.CreateMul(read_reg(ctx, op.rn, op.is64), read_reg(ctx, op.rm, op.is64));
    Value* ra = read_reg(ctx, op.ra, op.is64);
    write_reg(ctx, op.dst, op.is64, op.subtract ? b.CreateSub(ra, product) : b.CreateAdd(ra, product));
}

void lower_mul_add_long(FunctionContext& ctx, const MulAddLong& op) {
    auto& b = ctx.builder;
    // Reads the 32-bit halves of rn and rm and extends them to 64 bits as is_signed says. The
    // product is then added to or subtracted from the 64-bit ra.
    auto widen = [&](RegRef reg) {
        Value* value = read_reg(ctx, reg, false);
        return op.is_signed ? b.CreateSExt(value, b.getInt64Ty()) : b.CreateZExt(value, b.getInt64Ty());
    };
    Value* product = b.CreateMul(widen(op.rn), widen(op.rm));
    Value* ra = read_reg(ctx, op.ra, true);
    write_reg(ctx, op.dst, true, op.subtract ? b.CreateSub(ra, product) : b.CreateAdd(ra, product));
}

void lower_mul_high(FunctionContext& ctx, const MulHigh& op) {
    auto& b = ctx.builder;
    auto* i128 = b.getInt128Ty();
    auto widen = [&](RegRef reg) {
        Value* value = read_reg(ctx, reg, true);
        return op.is_signed ? b.CreateSExt(value, i128) : b.CreateZExt(value, i128);
    };
    // The 128-bit product of the full 64-bit registers; its upper 64 bits are the result.
    Value* product = b.CreateMul(widen(op.rn), widen(op.rm));
    write_reg(ctx, op.dst, true, b.CreateTrunc(b.CreateLShr(product, 64), b.getInt64Ty()));
}

// Division never traps: a zero divisor gives 0 and the overflowing signed pair
// gives the minimum itself.
void lower_divide(FunctionContext& ctx, const Divide& op) {
    auto& b = ctx.builder;
    const bool is64 = op.is64;
    Value* n = read_reg(ctx, op.rn, is64);
    Value* m = read_reg(ctx, op.rm, is64);
    Value* zero = constant(ctx, is64, 0);
    Value* one = constant(ctx, is64, 1);
    Value* is_zero = b.CreateICmpEQ(m, zero);
    // Replacing a zero divisor with 1 keeps the division defined, and the final select then writes
    // 0.
    Value* m1 = b.CreateSelect(is_zero, one, m);
    Value* quotient = nullptr;
    if (op.is_signed) {
        const std::uint64_t minimum = is64 ? 0x8000'0000'0000'0000ull : 0x8000'0000ull;
        // Only minimum / -1 overflows, and dividing by 1 instead gives the minimum; for example,
        // 32-bit 0x80000000 / -1 gives 0x80000000.
        Value* overflow = b.CreateAnd(b.CreateICmpEQ(n, constant(ctx, is64, minimum)),
                                      b.CreateICmpEQ(m, constant(ctx, is64, ~0ull)));
        quotient = b.CreateSDiv(n, b.CreateSelect(overflow, one, m1));
    } else {
        quotient = b.CreateUDiv(n, m1);
    }
    write_reg(ctx, op.dst, is64, b.CreateSelect(is_zero, zero, quotient));
}

void lower_cond_select(FunctionContext& ctx, const CondSelect& op) {
    auto& b = ctx.builder;
    // A nonzero condition byte selects rn. Otherwise it selects rm, which may be incremented,
    // inverted, or negated when both flags are set.
    Value* cond = eval_cond(ctx, op.cond);
    Value* t = read_reg(ctx, op.rn, op.is64);
    Value* f = read_reg(ctx, op.rm, op.is64);
    if (op.increment && op.invert) {
        // Setting increment and invert together gives NOT then +1, which is negation.
        f = b.CreateNeg(f);
    } else if (op.increment) {
        f = b.CreateAdd(f, constant(ctx, op.is64, 1));
    } else if (op.invert) {
        f = b.CreateNot(f);
    }
    write_reg(ctx, op.dst, op.is64, b.CreateSelect(b.CreateICmpNE(cond, b.getInt8(0)), t, f));
}

void lower_cond_compare(FunctionContext& ctx, const CondCompare& op) {
    auto& b = ctx.builder;
    // When the condition holds, the flags come from comparing rn with the second operand, by
    // addition when negate is set. Otherwise they come from the immediate nzcv.
    Value* holds = b.CreateICmpNE(eval_cond(ctx, op.cond), b.getInt8(0));
    Value* a = read_reg(ctx, op.rn, op.is64);
    Value* rhs = read_operand2(ctx, op.rhs, op.is64);
    FlagValues flags = add_sub_flags(ctx, a, rhs, !op.negate);
    auto pick = [&](Value* computed, unsigned bit) {
        // Bit 3 of nzcv is N, bit 2 Z, bit 1 C and bit 0 V. For example, nzcv 0b0100 sets only Z
        // when the condition fails.
        return b.CreateSelect(holds, computed, b.getInt8((op.nzcv >> bit) & 1));
    };
    store_nzcv(ctx, pick(flags.n, 3), pick(flags.z, 2), pick(flags.c, 1), pick(flags.v, 0));
}

void lower_bit_op(FunctionContext& ctx, const BitOp& op) {
    auto& b = ctx.builder;
    const bool is64 = op.is64;
    Value* v = read_reg(ctx, op.rn, is64);
    llvm::Type* type = v->getType();
    Value* result = nullptr;
    switch (op.op) {
    case BitOpCode::Clz:
        // Passing false makes a zero input defined rather than poison, so CLZ of 0 gives the
        // width, 32 or 64.
        result = b.CreateIntrinsic(llvm::Intrinsic::ctlz, {type}, {v, b.getFalse()});
        break;
    case BitOpCode::Rbit: result = b.CreateIntrinsic(llvm::Intrinsic::bitreverse, {type}, {v}); break;
    case BitOpCode::Rev: result = b.CreateIntrinsic(llvm::Intrinsic::bswap, {type}, {v}); break;
    case BitOpCode::Rev16: {
        Value* m = constant(ctx, is64, is64 ? 0x00FF00FF00FF00FFull : 0x00FF00FFull);
        Value* eight = constant(ctx, is64, 8);
        // Swaps the two bytes of each 16-bit halfword; for example, 0x11223344 becomes 0x22114433.
        result = b.CreateOr(b.CreateAnd(b.CreateLShr(v, eight), m), b.CreateShl(b.CreateAnd(v, m), eight));
        break;
    }
    case BitOpCode::Rev32: {
        Value* wide = is64 ? v : b.CreateZExt(v, b.getInt64Ty());
        // A 64-bit byte swap followed by a rotate by 32 swaps the bytes within each 32-bit word. A
        // 32-bit input is zero-extended first: 0x11223344 becomes 0x4433221100000000, then
        // 0x0000000044332211 after the rotate, then 0x44332211 after truncation.
        Value* swapped = b.CreateIntrinsic(llvm::Intrinsic::bswap, {b.getInt64Ty()}, {wide});
        Value* rotated = b.CreateIntrinsic(llvm::Intrinsic::fshr, {b.getInt64Ty()},
                                           {swapped, swapped, b.getInt64(32)});
        result = is64 ? rotated : b.CreateTrunc(rotated, b.getInt32Ty());
        break;
    }
    }
    write_reg(ctx, op.dst, is64, result);
}

void lower_crc32(FunctionContext& ctx, const Crc32& op) {
    auto& b = ctx.builder;
    Value* crc = read_reg(ctx, op.rn, false);
    Value* data = read_reg(ctx, op.rm, true);
    // Packs size, plus 4 when castagnoli is set, into one code. The runtime entry receives this
    // code with the 32-bit crc and the 64-bit data.
    Value* code = b.getInt32(static_cast<std::uint32_t>(op.size | (op.castagnoli ? 4 : 0)));
    Value* result = b.CreateCall(runtime_func_ref(ctx, RuntimeEntry::Crc32), {crc, data, code});
    write_reg(ctx, op.dst, false, result);
}

}  // namespace

// Sends each integer kind to its lowering; kinds not listed here emit nothing.
void lower_integer(FunctionContext& ctx, const LiftedOp& op) {
    auto& b = ctx.builder;
    switch (op.kind) {
    case OpKind::ArithLogic: lower_arith_logic(ctx, op.arith_logic); break;
    case OpKind::MoveWide: lower_move_wide(ctx, op.move_wide); break;
    case OpKind::Bitfield: lower_bitfield(ctx, op.bitfield); break;
    case OpKind::Extract: lower_extract(ctx, op.extract); break;
    case OpKind::ShiftVar: lower_shift_var(ctx, op.shift_var); break;
    case OpKind::MulAdd: lower_mul_add(ctx, op.mul_add); break;
    case OpKind::MulAddLong: lower_mul_add_long(ctx, op.mul_add_long); break;
    case OpKind::MulHigh: lower_mul_high(ctx, op.mul_high); break;
    case OpKind::Divide: lower_divide(ctx, op.divide); break;
    case OpKind::CondSelect: lower_cond_select(ctx, op.cond_select); break;
    case OpKind::CondCompare: lower_cond_compare(ctx, op.cond_compare); break;
    case OpKind::BitOp: lower_bit_op(ctx, op.bit_op); break;
    case OpKind::SetConstant:
        write_reg(ctx, op.set_constant.dst, true, b.getInt64(op.set_constant.value));
        break;
    case OpKind::ReadThreadPointer: {
        // Reads the thread pointer through load_cpu, so a shadow slot is used when one exists.
        const std::uint64_t offset = op.read_thread_pointer.read_only ? cpu_offset::tpidrro : cpu_offset::tpidr;
        write_reg(ctx, op.read_thread_pointer.dst, true, load_cpu(ctx, b.getInt64Ty(), offset));
        break;
    }
    case OpKind::Crc32: lower_crc32(ctx, op.crc32); break;
    default: break;
    }
}

}  // namespace vantorel::recomp
