// Lowering of scalar and vector floating-point operations.
//
// The host's NaN results differ from AArch64's (sign of the default NaN, which
// operand's payload wins), so every operation that can make or pass on a NaN
// picks its NaN result explicitly from integer views of the lanes. Scalar add,
// subtract, multiply and divide hand a NaN result to the runtime instead.
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/MDBuilder.h>

#include <cmath>
#include <initializer_list>
#include <vector>

#include "recomp/lower.hpp"

namespace vantorel::recomp {

namespace {

using llvm::Value;

// Bit patterns of one precision.
struct FloatBits {
    // The quiet bit: OR-ing it into a NaN makes that NaN quiet, and a NaN with it clear counts as
    // signalling in `is_signalling`.
    std::uint64_t quiet;
    // Masked against `magnitude`, a value equal to this is an infinity of either sign; `fma_nans`
    // uses it that way.
    std::uint64_t exponent;   // the pattern of infinity
    std::uint64_t magnitude;  // everything but the sign
    std::uint64_t default_nan;
};

// The single-precision patterns sit in 64-bit fields but fit the 32-bit lanes that
// `IntView::constant` splats them to.
constexpr FloatBits kSingleBits{0x0040'0000, 0x7F80'0000, 0x7FFF'FFFF, 0x7FC0'0000};
constexpr FloatBits kDoubleBits{0x0008'0000'0000'0000, 0x7FF0'0000'0000'0000, 0x7FFF'FFFF'FFFF'FFFF,
                                0x7FF8'0000'0000'0000};

// The precision chosen here must match the float type given to `IntView`, or the masks would be of
// the wrong width.
const FloatBits& bits_of(bool is_double) { return is_double ? kDoubleBits : kSingleBits; }

// The integer type with the shape of a float or float-vector type.
llvm::Type* int_view_type(llvm::Type* type) {
    // Element width comes from the scalar size, so float becomes i32, double becomes i64, and <4 x
    // float> becomes <4 x i32>.
    auto* element = llvm::IntegerType::get(type->getContext(), type->getScalarSizeInBits());
    if (auto* vector = llvm::dyn_cast<llvm::FixedVectorType>(type)) {
        return llvm::FixedVectorType::get(element, vector->getNumElements());
    }
    return element;
}

llvm::Type* float_type(FunctionContext& ctx, bool is_double) {
    return is_double ? ctx.builder.getDoubleTy() : ctx.builder.getFloatTy();
}

// Integer views of float lanes, and the constants of one precision splatted to their shape.
struct IntView {
    // The view holds the context by reference, so it must not outlive the lowering that made it.
    FunctionContext& ctx;
    llvm::Type* float_type;
    llvm::Type* int_type;
    const FloatBits& bits;

    IntView(FunctionContext& c, llvm::Type* type, bool is_double)
        : ctx(c), float_type(type), int_type(int_view_type(type)), bits(bits_of(is_double)) {}

    Value* of(Value* value) const { return bitcast_to(ctx, int_type, value); }
    Value* constant(std::uint64_t value) const { return llvm::ConstantInt::get(int_type, value); }
    // An unordered compare of a value with itself is true only in lanes that hold a NaN.
    Value* is_nan(Value* value) const { return ctx.builder.CreateFCmpUNO(value, value); }
    // Setting the quiet bit on a NaN keeps its sign and payload. On a number it changes the value,
    // so callers select this only under a NaN test.
    Value* quieted(Value* value) const { return ctx.builder.CreateOr(of(value), constant(bits.quiet)); }
    Value* is_signalling(Value* value) const {
        auto& b = ctx.builder;
        Value* quiet_clear = b.CreateICmpEQ(b.CreateAnd(of(value), constant(bits.quiet)), constant(0));
        return b.CreateAnd(is_nan(value), quiet_clear);
    }
    Value* is_quiet_nan(Value* value) const {
        auto& b = ctx.builder;
        Value* quiet_set = b.CreateICmpNE(b.CreateAnd(of(value), constant(bits.quiet)), constant(0));
        return b.CreateAnd(is_nan(value), quiet_set);
    }
    // The sign is masked off first, so +inf and -inf, or +0 and -0, both match a single pattern.
    Value* magnitude_is(Value* value, std::uint64_t pattern) const {
        auto& b = ctx.builder;
        return b.CreateICmpEQ(b.CreateAnd(of(value), constant(bits.magnitude)), constant(pattern));
    }
    Value* to_float(Value* value) const { return bitcast_to(ctx, float_type, value); }
};

// The first signalling-NaN operand made quiet, else the first quiet-NaN operand,
// else the default NaN when the operation made a NaN, else the result.
Value* propagate_nans(FunctionContext& ctx, bool is_double, std::initializer_list<Value*> operands, Value* result) {
    auto& b = ctx.builder;
    const IntView view(ctx, result->getType(), is_double);
    // Starts from the default NaN when the operation itself made a NaN from numbers (for example
    // inf - inf), and otherwise from the result's bits.
    Value* r = b.CreateSelect(view.is_nan(result), view.constant(view.bits.default_nan), view.of(result));
    std::vector<Value*> nan, quiet, signalling;
    for (Value* operand : operands) {
        nan.push_back(view.is_nan(operand));
        quiet.push_back(view.quieted(operand));
        signalling.push_back(view.is_signalling(operand));
    }
    // Selects are nested from the last operand to the first, so the first NaN operand ends
    // outermost and wins. With n and m both quiet NaNs, r = select(nan n, q n, select(nan m, q m,
    // …)), which gives n's payload.
    for (std::size_t i = nan.size(); i-- > 0;) r = b.CreateSelect(nan[i], quiet[i], r);
    // This second pass wraps the first, so a signalling NaN beats any quiet one. With n a quiet
    // NaN and m signalling, the result is m made quiet.
    for (std::size_t i = nan.size(); i-- > 0;) r = b.CreateSelect(signalling[i], quiet[i], r);
    return view.to_float(r);
}

// `propagate_nans` over (addend, first, second), and the default NaN when a quiet-NaN
// addend meets the product infinity times zero.
Value* fma_nans(FunctionContext& ctx, bool is_double, Value* addend, Value* first, Value* second, Value* result) {
    auto& b = ctx.builder;
    const IntView view(ctx, result->getType(), is_double);
    // The addend comes first in the priority order, ahead of both factors.
    Value* picked = view.of(propagate_nans(ctx, is_double, {addend, first, second}, result));
    auto infinite = [&](Value* v) { return view.magnitude_is(v, view.bits.exponent); };
    auto zero = [&](Value* v) { return view.magnitude_is(v, 0); };
    // Infinity times zero, in either order and with any signs, is the invalid product.
    Value* invalid_product = b.CreateOr(b.CreateAnd(infinite(first), zero(second)),
                                        b.CreateAnd(zero(first), infinite(second)));
    Value* quiet_addend = view.is_quiet_nan(addend);
    // Only a quiet-NaN addend is overridden here. A signalling addend still yields itself made
    // quiet, as picked by `propagate_nans`.
    Value* r = b.CreateSelect(b.CreateAnd(quiet_addend, invalid_product), view.constant(view.bits.default_nan), picked);
    return view.to_float(r);
}

// The larger (or smaller) of two numbers with +0 above -0, as an integer view;
// lanes where a NaN takes part are decided by the callers.
Value* ordered_max_min(const IntView& view, Value* a, Value* b_value, bool is_max) {
    auto& b = view.ctx.builder;
    Value* ai = view.of(a);
    Value* bi = view.of(b_value);
    // Ordered compares are false whenever a NaN takes part, so NaN lanes fall through to b's bits.
    // Callers replace those lanes.
    Value* first_wins = is_max ? b.CreateFCmpOGT(a, b_value) : b.CreateFCmpOLT(a, b_value);
    // OEQ treats +0 and -0 as equal, so such lanes take `zeros` instead of either operand.
    Value* equal = b.CreateFCmpOEQ(a, b_value);
    // For equal values the bits are identical unless they are zeros of opposite sign. AND keeps
    // the sign only if both are -0, which gives +0 for max. OR gives -0 for min.
    Value* zeros = is_max ? b.CreateAnd(ai, bi) : b.CreateOr(ai, bi);
    return b.CreateSelect(equal, zeros, b.CreateSelect(first_wins, ai, bi));
}

// Maximum and minimum with the AArch64 NaN rules; the number variants return the
// number when the other operand is a quiet NaN.
Value* vector_min_max(FunctionContext& ctx, VecFpOp code, bool is_double, Value* a, Value* b_value) {
    auto& b = ctx.builder;
    const bool is_max = code == VecFpOp::Max || code == VecFpOp::MaxNm;
    const bool number = code == VecFpOp::MaxNm || code == VecFpOp::MinNm;
    const IntView view(ctx, a->getType(), is_double);
    Value* r = ordered_max_min(view, a, b_value, is_max);
    Value* qa = view.quieted(a);
    Value* qb = view.quieted(b_value);
    Value* na = view.is_nan(a);
    Value* nb = view.is_nan(b_value);
    // The NaN to return when a NaN takes part: a made quiet if a is a NaN, else b made quiet.
    // Plain Max and Min stop here, so the first NaN wins whether or not it is signalling.
    Value* p = b.CreateSelect(na, qa, qb);
    if (number) {
        // For the number variants a signalling NaN takes precedence, and a's select is applied
        // last so a's wins when both are signalling.
        p = b.CreateSelect(view.is_signalling(b_value), qb, p);
        p = b.CreateSelect(view.is_signalling(a), qa, p);
    }
    r = b.CreateSelect(b.CreateOr(na, nb), p, r);
    if (number) {
        // A quiet NaN against a number yields the number. When both operands are quiet NaNs, or
        // one is signalling, neither select fires and the NaN picked above stays.
        r = b.CreateSelect(b.CreateAnd(view.is_quiet_nan(b_value), b.CreateNot(na)), view.of(a), r);
        r = b.CreateSelect(b.CreateAnd(view.is_quiet_nan(a), b.CreateNot(nb)), view.of(b_value), r);
    }
    return view.to_float(r);
}

llvm::CallInst* call_unhandled(FunctionContext& ctx, Value* address, Value* word) {
    auto* call = ctx.builder.CreateCall(runtime_func_ref(ctx, RuntimeEntry::Unhandled), {ctx.cpu, address, word});
    // Marked cold so the optimiser lays out and weighs the runtime path as rare.
    call->addFnAttr(llvm::Attribute::Cold);
    return call;
}

// The block that hands NaN results to the runtime on the record alone, made
// on first use: it calls the runtime with the instruction's address and word
// and goes back to the instruction's continuation, chosen by its address.
FunctionContext::RecordNan& record_nan(FunctionContext& ctx) {
    FunctionContext::RecordNan& shared = ctx.record_nan;
    // Built once per function; every later check adds its address and continuation to this one
    // block.
    if (shared.block != nullptr) return shared;
    auto& b = ctx.builder;
    // The guard puts the builder back at the caller's position after the shared block is built, so
    // lowering goes on where it was.
    const llvm::IRBuilderBase::InsertPointGuard keep(b);
    llvm::LLVMContext& context = b.getContext();
    shared.block = llvm::BasicBlock::Create(context, "nan_call", ctx.function);
    auto* nowhere = llvm::BasicBlock::Create(context, "nan_nowhere", ctx.function);
    b.SetInsertPoint(shared.block);
    // One incoming value per check site; the reserve count of 2 is only a sizing hint.
    shared.address = b.CreatePHI(b.getInt64Ty(), 2, "nan_address");
    shared.word = b.CreatePHI(b.getInt32Ty(), 2, "nan_word");
    call_unhandled(ctx, shared.address, shared.word);
    // After the runtime call, control goes back by switching on the same address. Each caller adds
    // its address as a case pointing at its own continuation, so the default block is never
    // reached by an address that was fed in.
    shared.back = b.CreateSwitch(shared.address, nowhere);
    b.SetInsertPoint(nowhere);
    b.CreateUnreachable();
    return shared;
}

// A NaN result goes to the runtime as an untranslated instruction and leaves
// the destination alone; a number is written. With the registers in slots, a
// NaN leaves for the slow way of the instruction's run when the run has one
// (compile_function.cpp), which runs the run again on the record and comes
// here without slots: there the runtime is called and the slow way goes on
// after the instruction. Since the slow way starts over from the run's start
// and puts back the registers the run wrote, the fast way writes the result
// whatever it is and tests the run's checks together later. A lone check calls
// the runtime itself.
void nan_to_unhandled(FunctionContext& ctx, Value* result, std::uint64_t address, std::uint32_t word, unsigned vd) {
    auto& b = ctx.builder;
    // One bit per result: true when the operation produced a NaN.
    Value* is_nan = b.CreateFCmpUNO(result, result);
    // In a run with a slow way, checks are only accumulated. The result is written even if it is a
    // NaN, and `settle_nan_checks` later branches once on the OR of all of them.
    if (ctx.shadows != nullptr && ctx.nan_exit != nullptr) {
        ctx.nan_found = ctx.nan_found != nullptr ? b.CreateOr(ctx.nan_found, is_nan) : is_nan;
        write_vreg(ctx, vd, result);
        return;
    }
    llvm::LLVMContext& context = b.getContext();
    auto* number = llvm::BasicBlock::Create(context, "number", ctx.function);
    auto unlikely = llvm::MDBuilder(context).createUnlikelyBranchWeights();
    llvm::BasicBlock* on_nan = nullptr;
    llvm::BasicBlock* next = nullptr;
    if (ctx.shadows != nullptr) {
        // A lone check has its own cold call, after which the registers are read back.
        on_nan = llvm::BasicBlock::Create(context, "nan", ctx.function);
        next = llvm::BasicBlock::Create(context, "after_nan", ctx.function);
        // The cold block is built aside; the guard leaves the builder in the block that will hold
        // the conditional branch.
        const llvm::IRBuilderBase::InsertPointGuard keep(b);
        b.SetInsertPoint(on_nan);
        call_unhandled(ctx, b.getInt64(address), b.getInt32(word));
        b.CreateBr(next);
    } else {
        FunctionContext::RecordNan& shared = record_nan(ctx);
        on_nan = shared.block;
        next = llvm::BasicBlock::Create(context, "after_nan", ctx.function);
        // The incoming block must be the current one, because the conditional branch below is
        // emitted in this same block.
        shared.address->addIncoming(b.getInt64(address), b.GetInsertBlock());
        shared.word->addIncoming(b.getInt32(word), b.GetInsertBlock());
        // Maps this instruction's address to its own continuation, so the shared block returns
        // here.
        shared.back->addCase(b.getInt64(address), next);
    }
    // On a NaN the write below is skipped, so the destination register keeps its previous value.
    b.CreateCondBr(is_nan, on_nan, number, unlikely);
    b.SetInsertPoint(number);
    write_vreg(ctx, vd, result);
    // Both the number path and the NaN path join at `next`, where lowering of the following
    // operation continues.
    b.CreateBr(next);
    b.SetInsertPoint(next);
}

Value* frint_away(FunctionContext& ctx, Value* x) {
    auto& b = ctx.builder;
    // Rounds half away from zero by working on |x|: floor, then add one if the fraction is at
    // least 0.5, then copy the sign back. For -2.5: a = 2.5, f = 2, 0.5 >= 0.5 gives 3, and the
    // result is -3. For -0.3 the result is -0.
    Value* a = b.CreateUnaryIntrinsic(llvm::Intrinsic::fabs, x);
    Value* f = b.CreateUnaryIntrinsic(llvm::Intrinsic::floor, a);
    Value* half = llvm::ConstantFP::get(x->getType(), 0.5);
    Value* one = llvm::ConstantFP::get(x->getType(), 1.0);
    // For infinity a - f is NaN, so OGE is false and f (infinity) is kept. A NaN input likewise
    // gives floor of the NaN.
    Value* r = b.CreateSelect(b.CreateFCmpOGE(b.CreateFSub(a, f), half), b.CreateFAdd(f, one), f);
    return b.CreateBinaryIntrinsic(llvm::Intrinsic::copysign, r, x);
}

// Lane-wise unary operations shared by the scalar and vector forms (not FRINTA).
Value* unary_op(FunctionContext& ctx, FpUnaryOp op, bool is_double, Value* x) {
    auto& b = ctx.builder;
    switch (op) {
    // Neg and Abs act on the sign alone and pass NaN payloads through unquieted. Of these cases
    // only Sqrt goes through `propagate_nans`.
    case FpUnaryOp::Neg: return b.CreateFNeg(x);
    case FpUnaryOp::Abs: return b.CreateUnaryIntrinsic(llvm::Intrinsic::fabs, x);
    case FpUnaryOp::Sqrt:
        return propagate_nans(ctx, is_double, {x}, b.CreateUnaryIntrinsic(llvm::Intrinsic::sqrt, x));
    case FpUnaryOp::Floor: return b.CreateUnaryIntrinsic(llvm::Intrinsic::floor, x);
    case FpUnaryOp::Ceil: return b.CreateUnaryIntrinsic(llvm::Intrinsic::ceil, x);
    case FpUnaryOp::Trunc: return b.CreateUnaryIntrinsic(llvm::Intrinsic::trunc, x);
    case FpUnaryOp::RoundEven: return b.CreateUnaryIntrinsic(llvm::Intrinsic::roundeven, x);
    case FpUnaryOp::RoundAway: return frint_away(ctx, x);
    }
    // Reached only for a value outside the listed enumerators; the operand is returned unchanged.
    return x;
}

void lower_fp_binary(FunctionContext& ctx, const FpBinary& op, std::uint64_t address, std::uint32_t word) {
    auto& b = ctx.builder;
    const bool dbl = op.is_double;
    Value* n = read_vreg_float(ctx, op.vn, dbl);
    Value* m = read_vreg_float(ctx, op.vm, dbl);
    Value* result = nullptr;
    switch (op.op) {
    // Add through Div are the kinds `checks_nan` accepts (op <= Div), so the enumerator order
    // matters. `nan_to_unhandled` does the write, hence the early return.
    case FpBinaryOp::Add: nan_to_unhandled(ctx, b.CreateFAdd(n, m), address, word, op.vd); return;
    case FpBinaryOp::Sub: nan_to_unhandled(ctx, b.CreateFSub(n, m), address, word, op.vd); return;
    case FpBinaryOp::Mul: nan_to_unhandled(ctx, b.CreateFMul(n, m), address, word, op.vd); return;
    case FpBinaryOp::Div: nan_to_unhandled(ctx, b.CreateFDiv(n, m), address, word, op.vd); return;
    case FpBinaryOp::Max: result = vector_min_max(ctx, VecFpOp::Max, dbl, n, m); break;
    case FpBinaryOp::Min: result = vector_min_max(ctx, VecFpOp::Min, dbl, n, m); break;
    case FpBinaryOp::MaxNm:
    case FpBinaryOp::MinNm: {
        const IntView view(ctx, n->getType(), dbl);
        // The scalar number variants handle NaNs themselves instead of going through
        // `vector_min_max`.
        Value* r = view.to_float(ordered_max_min(view, n, m, op.op == FpBinaryOp::MaxNm));
        r = b.CreateSelect(view.is_nan(m), n, r);
        // The select on n's NaN is outermost, so it decides when both are NaNs: the result is then
        // m's value as it is.
        result = b.CreateSelect(view.is_nan(n), m, r);
        break;
    }
    // The negation is applied after NaN selection, so it also flips the sign of a propagated NaN.
    case FpBinaryOp::NMul: result = b.CreateFNeg(propagate_nans(ctx, dbl, {n, m}, b.CreateFMul(n, m))); break;
    case FpBinaryOp::Abd:
        // fabs runs after NaN selection, so a propagated NaN comes out with its sign cleared.
        result = b.CreateUnaryIntrinsic(llvm::Intrinsic::fabs, propagate_nans(ctx, dbl, {n, m}, b.CreateFSub(n, m)));
        break;
    }
    write_vreg(ctx, op.vd, result);
}

void lower_fp_mul_add(FunctionContext& ctx, const FpMulAdd& op) {
    auto& b = ctx.builder;
    Value* n = read_vreg_float(ctx, op.vn, op.is_double);
    Value* m = read_vreg_float(ctx, op.vm, op.is_double);
    Value* a = read_vreg_float(ctx, op.va, op.is_double);
    // The negations are applied before the fused multiply-add, so ±n·m ± a is computed with a
    // single rounding. `fma_nans` sees the negated values.
    if (op.negate_product) n = b.CreateFNeg(n);
    if (op.negate_addend) a = b.CreateFNeg(a);
    Value* r = b.CreateIntrinsic(llvm::Intrinsic::fma, {n->getType()}, {n, m, a});
    write_vreg(ctx, op.vd, fma_nans(ctx, op.is_double, a, n, m, r));
}

// Each flag is an i8 that is 0 or 1, the form `store_nzcv` takes.
struct Flags {
    Value* n;
    Value* z;
    Value* c;
    Value* v;
};

Flags fcmp_flags(FunctionContext& ctx, Value* a, Value* b_value) {
    auto& b = ctx.builder;
    auto as_byte = [&](Value* bit) { return b.CreateZExt(bit, b.getInt8Ty()); };
    // The mapping is: less gives N=0b1000 in NZCV terms (N only), equal gives Z and C, greater
    // gives C only, and unordered gives C and V (0011). C is the unordered-or-greater-or-equal
    // test.
    return {as_byte(b.CreateFCmpOLT(a, b_value)), as_byte(b.CreateFCmpOEQ(a, b_value)),
            as_byte(b.CreateFCmpUGE(a, b_value)), as_byte(b.CreateFCmpUNO(a, b_value))};
}

void lower_fp_compare(FunctionContext& ctx, const FpCompare& op) {
    Value* n = read_vreg_float(ctx, op.vn, op.is_double);
    Value* m = op.with_register ? read_vreg_float(ctx, op.vm, op.is_double)
                                : llvm::ConstantFP::get(float_type(ctx, op.is_double), 0.0);
    const Flags f = fcmp_flags(ctx, n, m);
    store_nzcv(ctx, f.n, f.z, f.c, f.v);
    // A null difference marks this as a floating-point compare for `remember_compare`.
    remember_compare(ctx, n, m, nullptr);
}

void lower_fp_cond_compare(FunctionContext& ctx, const FpCondCompare& op) {
    auto& b = ctx.builder;
    Value* holds = b.CreateICmpNE(eval_cond(ctx, op.cond), b.getInt8(0));
    const Flags f = fcmp_flags(ctx, read_vreg_float(ctx, op.vn, op.is_double), read_vreg_float(ctx, op.vm, op.is_double));
    auto pick = [&](Value* computed, unsigned bit) {
        // When the condition fails, the flags come from the immediate: bit 3 is N and bit 0 is V.
        // For example, nzcv = 0b0100 stores Z=1 and the others 0.
        return b.CreateSelect(holds, computed, b.getInt8((op.nzcv >> bit) & 1));
    };
    store_nzcv(ctx, pick(f.n, 3), pick(f.z, 2), pick(f.c, 1), pick(f.v, 0));
}

void lower_fp_cond_select(FunctionContext& ctx, const FpCondSelect& op) {
    auto& b = ctx.builder;
    Value* holds = b.CreateICmpNE(eval_cond(ctx, op.cond), b.getInt8(0));
    Value* n = read_vreg_float(ctx, op.vn, op.is_double);
    Value* m = read_vreg_float(ctx, op.vm, op.is_double);
    write_vreg(ctx, op.vd, b.CreateSelect(holds, n, m));
}

void lower_fp_convert(FunctionContext& ctx, const FpConvert& op) {
    auto& b = ctx.builder;
    // The source precision is the opposite of the destination's: a conversion to double reads a
    // single.
    Value* x = read_vreg_float(ctx, op.vn, !op.to_double);
    write_vreg(ctx, op.vd, op.to_double ? b.CreateFPExt(x, b.getDoubleTy()) : b.CreateFPTrunc(x, b.getFloatTy()));
}

void lower_int_to_fp(FunctionContext& ctx, const IntToFp& op) {
    auto& b = ctx.builder;
    llvm::Type* type = float_type(ctx, op.is_double);
    Value* x = read_reg(ctx, op.src, op.src64);
    Value* r = op.is_signed ? b.CreateSIToFP(x, type) : b.CreateUIToFP(x, type);
    // A fixed-point source is scaled by 2^-fbits after the conversion. With fbits = 4 and x = 40:
    // 40 × 0.0625 = 2.5.
    if (op.fbits != 0) r = b.CreateFMul(r, llvm::ConstantFP::get(type, std::ldexp(1.0, -static_cast<int>(op.fbits))));
    write_vreg(ctx, op.vd, r);
}

void lower_fp_to_int(FunctionContext& ctx, const FpToInt& op) {
    auto& b = ctx.builder;
    Value* x = read_vreg_float(ctx, op.vn, op.is_double);
    llvm::Type* type = op.dst64 ? b.getInt64Ty() : b.getInt32Ty();
    // The saturating intrinsics round toward zero, clamp out-of-range values to the destination's
    // minimum or maximum, and give 0 for a NaN.
    const auto saturate = op.is_signed ? llvm::Intrinsic::fptosi_sat : llvm::Intrinsic::fptoui_sat;
    write_reg(ctx, op.dst, op.dst64, b.CreateIntrinsic(saturate, {type, x->getType()}, {x}));
}

void lower_vec_fp_binary(FunctionContext& ctx, const VecFpBinary& op) {
    auto& b = ctx.builder;
    const bool dbl = op.is_double;
    llvm::FixedVectorType* type = float_vector_type(ctx, dbl);
    auto operand_m = [&]() -> Value* {
        if (!op.by_element) return read_vreg_as(ctx, type, op.vm);
        // The by-element form loads the one lane straight from the register record at lane ×
        // element size, then splats it across all lanes.
        Value* lane = load_cpu(ctx, type->getElementType(), cpu_offset::vr(op.vm) + op.lane * (dbl ? 8u : 4u));
        return b.CreateVectorSplat(type->getNumElements(), lane);
    };
    Value* result = nullptr;
    if (op.op == VecFpOp::AddPairwise) {
        // Pairwise add: with four singles, Vn = [a0..a3] and Vm = [b0..b3] give even =
        // [a0,a2,b0,b2] and odd = [a1,a3,b1,b3], so the sum is [a0+a1, a2+a3, b0+b1, b2+b3].
        const auto [even_bytes, odd_bytes] = deinterleave_pairs(ctx, op.vn, op.vm, dbl ? 8 : 4, op.full);
        Value* even = bitcast_to(ctx, type, even_bytes);
        Value* odd = bitcast_to(ctx, type, odd_bytes);
        // Vector arithmetic keeps NaN results in the lanes, chosen by `propagate_nans`, rather
        // than calling the runtime.
        result = propagate_nans(ctx, dbl, {even, odd}, b.CreateFAdd(even, odd));
    } else {
        Value* n = read_vreg_as(ctx, type, op.vn);
        Value* m = operand_m();
        switch (op.op) {
        case VecFpOp::Add: result = propagate_nans(ctx, dbl, {n, m}, b.CreateFAdd(n, m)); break;
        case VecFpOp::Sub: result = propagate_nans(ctx, dbl, {n, m}, b.CreateFSub(n, m)); break;
        case VecFpOp::Mul: result = propagate_nans(ctx, dbl, {n, m}, b.CreateFMul(n, m)); break;
        case VecFpOp::Div: result = propagate_nans(ctx, dbl, {n, m}, b.CreateFDiv(n, m)); break;
        case VecFpOp::Fmla:
        case VecFpOp::Fmls: {
            // Fmla and Fmls accumulate into Vd, so the destination is read first as the addend.
            Value* a = read_vreg_as(ctx, type, op.vd);
            if (op.op == VecFpOp::Fmls) n = b.CreateFNeg(n);
            Value* r = b.CreateIntrinsic(llvm::Intrinsic::fma, {type}, {n, m, a});
            result = fma_nans(ctx, dbl, a, n, m, r);
            break;
        }
        // Any other operation code is lowered as a maximum or minimum.
        default: result = vector_min_max(ctx, op.op, dbl, n, m); break;
        }
    }
    if (op.scalar) {
        // The scalar form keeps lane 0 only; `write_vreg` clears the rest of the destination.
        write_vreg(ctx, op.vd, b.CreateExtractElement(result, std::uint64_t{0}));
    } else {
        write_vreg_vector(ctx, op.vd, result, op.full);
    }
}

void lower_vec_fp_unary(FunctionContext& ctx, const VecFpUnary& op) {
    // `internal_failure` is called before any IR for this operation is emitted.
    if (op.op == FpUnaryOp::RoundAway) internal_failure("entered unreachable code: FRINTA of a vector is not lifted");
    Value* x = read_vreg_as(ctx, float_vector_type(ctx, op.is_double), op.vn);
    write_vreg_vector(ctx, op.vd, unary_op(ctx, op.op, op.is_double, x), op.full);
}

void lower_vec_fp_compare(FunctionContext& ctx, const VecFpCompare& op) {
    auto& b = ctx.builder;
    llvm::FixedVectorType* type = float_vector_type(ctx, op.is_double);
    Value* n = read_vreg_as(ctx, type, op.vn);
    // The compare-with-zero form uses an all-zero vector of the same shape.
    Value* m = op.with_register ? read_vreg_as(ctx, type, op.vm) : llvm::Constant::getNullValue(type);
    Value* holds = nullptr;
    switch (op.op) {
    case CompareOp::Eq: holds = b.CreateFCmpOEQ(n, m); break;
    case CompareOp::Ge: holds = b.CreateFCmpOGE(n, m); break;
    case CompareOp::Gt: holds = b.CreateFCmpOGT(n, m); break;
    case CompareOp::Le: holds = b.CreateFCmpOLE(n, m); break;
    case CompareOp::Lt: holds = b.CreateFCmpOLT(n, m); break;
    }
    // Sign extension turns each true lane into all ones and each false lane into zero. Lanes with
    // a NaN compare false under these ordered predicates.
    write_vreg_vector(ctx, op.vd, b.CreateSExt(holds, int_view_type(type)), op.full);
}

void lower_vec_int_to_fp(FunctionContext& ctx, const VecIntToFp& op) {
    auto& b = ctx.builder;
    llvm::FixedVectorType* type = float_vector_type(ctx, op.is_double);
    // The source lanes are read as integers of the same width and count as the float lanes they
    // become.
    Value* x = read_vreg_as(ctx, int_view_type(type), op.vn);
    Value* r = op.is_signed ? b.CreateSIToFP(x, type) : b.CreateUIToFP(x, type);
    write_vreg_vector(ctx, op.vd, r, op.full);
}

}  // namespace

// Does nothing unless some batched check has accumulated since the last settle.
void settle_nan_checks(FunctionContext& ctx) {
    if (ctx.nan_found == nullptr) return;
    auto& b = ctx.builder;
    llvm::LLVMContext& context = b.getContext();
    auto* numbers = llvm::BasicBlock::Create(context, "numbers", ctx.function);
    // Any NaN in the batch leaves for the run's slow way through `nan_exit`; otherwise lowering
    // continues in `numbers`.
    b.CreateCondBr(ctx.nan_found, ctx.nan_exit, numbers, llvm::MDBuilder(context).createUnlikelyBranchWeights());
    b.SetInsertPoint(numbers);
    // Reset so the next batch starts empty; a later check begins a new OR chain.
    ctx.nan_found = nullptr;
    ctx.computed_since_nan_check = 0;
}

void lower_float(FunctionContext& ctx, const LiftedOp& op, std::uint64_t address, std::uint32_t word) {
    switch (op.kind) {
    case OpKind::FpBinary: lower_fp_binary(ctx, op.fp_binary, address, word); break;
    case OpKind::FpUnary: {
        const FpUnary& u = op.fp_unary;
        // The scalar unary form reaches `unary_op` for every operation, including RoundAway, which
        // the vector form rejects.
        write_vreg(ctx, u.vd, unary_op(ctx, u.op, u.is_double, read_vreg_float(ctx, u.vn, u.is_double)));
        break;
    }
    case OpKind::FpMulAdd: lower_fp_mul_add(ctx, op.fp_mul_add); break;
    case OpKind::FpCompare: lower_fp_compare(ctx, op.fp_compare); break;
    case OpKind::FpCondCompare: lower_fp_cond_compare(ctx, op.fp_cond_compare); break;
    case OpKind::FpCondSelect: lower_fp_cond_select(ctx, op.fp_cond_select); break;
    case OpKind::FpConvert: lower_fp_convert(ctx, op.fp_convert); break;
    case OpKind::IntToFp: lower_int_to_fp(ctx, op.int_to_fp); break;
    case OpKind::FpToInt: lower_fp_to_int(ctx, op.fp_to_int); break;
    case OpKind::VecFpBinary: lower_vec_fp_binary(ctx, op.vec_fp_binary); break;
    case OpKind::VecFpUnary: lower_vec_fp_unary(ctx, op.vec_fp_unary); break;
    case OpKind::VecFpCompare: lower_vec_fp_compare(ctx, op.vec_fp_compare); break;
    case OpKind::VecIntToFp: lower_vec_int_to_fp(ctx, op.vec_int_to_fp); break;
    // Reached only when a kind outside the floating-point set is routed here.
    default: internal_failure("entered unreachable code: not a floating-point kind");
    }
}

}  // namespace vantorel::recomp
