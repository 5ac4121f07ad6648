// The helpers every lowering shares: register-record fields, registers, the
// second operand, conditions, flags, guest addresses and guest accesses.
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/Intrinsics.h>

#include "recomp/lower.hpp"

namespace vantorel::recomp {

namespace {

// Returns a pointer to a byte offset in the cpu record; offset 0 uses ctx.cpu itself, with no GEP.
llvm::Value* cpu_field(FunctionContext& ctx, std::uint64_t offset) {
    if (offset == 0) return ctx.cpu;
    return ctx.builder.CreateConstInBoundsGEP1_64(ctx.builder.getInt8Ty(), ctx.cpu, offset);
}

std::uint64_t reg_offset(RegRef reg) {
    // The SP form maps to the sp slot and any other form to x(num); read_reg and write_reg handle
    // the zero form before calling this.
    return reg.form == RegForm::Sp ? cpu_offset::sp : cpu_offset::x(reg.num);
}

llvm::Type* int_type(FunctionContext& ctx, unsigned bits) { return ctx.builder.getIntNTy(bits); }

llvm::Value* guest_pointer(FunctionContext& ctx, llvm::Value* host, std::uint64_t offset) {
    if (offset == 0) return host;
    // A plain byte GEP, not an inbounds one, skipped when the offset is 0.
    return ctx.builder.CreateConstGEP1_64(ctx.builder.getInt8Ty(), host, offset);
}

}  // namespace

namespace {

// The bits of `value` as an integer of its width.
llvm::Value* as_integer(llvm::IRBuilder<>& b, llvm::Value* value) {
    llvm::Type* type = value->getType();
    if (type->isIntegerTy()) return value;
    // Floats and vectors are bitcast to an integer of the same size, for example float to i32, so
    // they fit into integer lanes.
    return b.CreateBitCast(value, b.getIntNTy(type->getPrimitiveSizeInBits()));
}

// A SIMD register's slot holds its 128 bits as a vector, so that the register
// stays in a host vector register. An access of `type` at `byte` is one lane
// of the slot seen as lanes of the access's width (accesses are lane-aligned),
// or the whole slot.
llvm::FixedVectorType* lanes_of(llvm::IRBuilder<>& b, unsigned width) {
    // For example, width 32 gives <4 x i32>.
    return llvm::FixedVectorType::get(b.getIntNTy(width), 128 / width);
}

llvm::Value* load_vector_slot(llvm::IRBuilder<>& b, RegisterShadows::VectorSlot at, llvm::Type* type) {
    llvm::Value* bits = b.CreateLoad(at.slot->getAllocatedType(), at.slot);
    const unsigned width = type->getPrimitiveSizeInBits();
    if (width == 128) return b.CreateBitCast(bits, type);
    // The lane index is the access's bit position divided by its width; for example, a 32-bit
    // access at byte 8 reads lane 2 of <4 x i32>.
    llvm::Value* lane = b.CreateExtractElement(b.CreateBitCast(bits, lanes_of(b, width)), 8 * at.byte / width);
    return type->isIntegerTy() ? lane : b.CreateBitCast(lane, type);
}

void store_vector_slot(llvm::IRBuilder<>& b, RegisterShadows::VectorSlot at, llvm::Value* value) {
    llvm::Type* slot_type = at.slot->getAllocatedType();
    const unsigned width = value->getType()->getPrimitiveSizeInBits();
    if (width == 128) {
        b.CreateStore(b.CreateBitCast(value, slot_type), at.slot);
        return;
    }
    // A narrow store reads the whole slot, replaces one lane and stores all 128 bits back, so the
    // other lanes are kept.
    llvm::Value* lanes = b.CreateBitCast(b.CreateLoad(slot_type, at.slot), lanes_of(b, width));
    lanes = b.CreateInsertElement(lanes, as_integer(b, value), 8 * at.byte / width);
    b.CreateStore(b.CreateBitCast(lanes, slot_type), at.slot);
}

}  // namespace

llvm::Value* load_cpu(FunctionContext& ctx, llvm::Type* type, std::uint64_t offset) {
    // A vector slot is tried first, then a scalar slot of the requested type at the offset. Only
    // when neither exists does the value load from the cpu record, tagged with the cpu TBAA.
    if (ctx.shadows != nullptr) {
        if (auto vector = ctx.shadows->vector_slot(offset)) return load_vector_slot(ctx.builder, *vector, type);
        if (llvm::AllocaInst* slot = ctx.shadows->slot(type, offset)) {
            return ctx.builder.CreateLoad(type, slot);
        }
    }
    auto* load = ctx.builder.CreateLoad(type, cpu_field(ctx, offset));
    load->setMetadata(llvm::LLVMContext::MD_tbaa, ctx.state.tbaa_cpu);
    return load;
}

void store_cpu(FunctionContext& ctx, llvm::Value* value, std::uint64_t offset) {
    const std::uint64_t bytes = value->getType()->getPrimitiveSizeInBits() / 8;
    // Any store that overlaps the nf..vf range drops the remembered compare, because the flags no
    // longer come from it.
    if (offset <= cpu_offset::vf && offset + bytes > cpu_offset::nf) ctx.last_compare = {};
    // While NaN checks are pending, a non-constant store at or below sp sets one bit per 8-byte
    // slot, bit offset / 8. guest_address reads these bits later.
    if (ctx.nan_found != nullptr && offset <= cpu_offset::sp && !llvm::isa<llvm::Constant>(value)) {
        ctx.computed_since_nan_check |= 1u << (offset / 8);
    }
    if (ctx.shadows != nullptr) {
        if (auto vector = ctx.shadows->vector_slot(offset)) {
            store_vector_slot(ctx.builder, *vector, value);
            return;
        }
        if (llvm::AllocaInst* slot = ctx.shadows->slot(value->getType(), offset)) {
            ctx.builder.CreateStore(value, slot);
            return;
        }
    }
    auto* store = ctx.builder.CreateStore(value, cpu_field(ctx, offset));
    store->setMetadata(llvm::LLVMContext::MD_tbaa, ctx.state.tbaa_cpu);
}

llvm::Value* read_reg(FunctionContext& ctx, RegRef reg, bool is64) {
    auto& b = ctx.builder;
    // The zero-form register reads as the constant 0; 32-bit reads truncate the 64-bit slot.
    if (reg.form == RegForm::Zero) return is64 ? b.getInt64(0) : b.getInt32(0);
    llvm::Value* value = load_cpu(ctx, b.getInt64Ty(), reg_offset(reg));
    return is64 ? value : b.CreateTrunc(value, b.getInt32Ty());
}

void write_reg(FunctionContext& ctx, RegRef reg, bool is64, llvm::Value* value) {
    // Writes to the zero form are dropped. 32-bit writes and narrower values are zero-extended, so
    // a 32-bit result clears the register's upper half.
    if (reg.form == RegForm::Zero) return;
    if (!is64 || value->getType()->getIntegerBitWidth() < 64) {
        value = ctx.builder.CreateZExt(value, ctx.builder.getInt64Ty());
    }
    store_cpu(ctx, value, reg_offset(reg));
}

void write_reg_sized(FunctionContext& ctx, RegRef reg, llvm::Value* value, unsigned size) {
    // Size 3 (8 bytes) is a 64-bit write; smaller sizes are zero-extended.
    write_reg(ctx, reg, size == 3, value);
}

llvm::Value* read_operand2(FunctionContext& ctx, const Operand2& operand, bool is64) {
    auto& b = ctx.builder;
    switch (operand.form) {
    case Operand2Form::Imm:
        // The immediate is truncated to 32 bits for 32-bit operations.
        return is64 ? b.getInt64(operand.value) : b.getInt32(static_cast<std::uint32_t>(operand.value));
    case Operand2Form::Shifted: {
        llvm::Value* value = read_reg(ctx, operand.reg, is64);
        const unsigned width = is64 ? 64 : 32;
        // Taking the amount modulo the width keeps the shift below it. An amount of 0 returns the
        // register unchanged.
        const unsigned amount = operand.amount % width;
        if (operand.shift == Shift::Ror) {
            if (amount == 0) return value;
            return b.CreateIntrinsic(llvm::Intrinsic::fshr, {value->getType()},
                                     {value, value, llvm::ConstantInt::get(value->getType(), amount)});
        }
        if (amount == 0) return value;
        auto* shift = llvm::ConstantInt::get(value->getType(), amount);
        switch (operand.shift) {
        case Shift::Lsl: return b.CreateShl(value, shift);
        case Shift::Lsr: return b.CreateLShr(value, shift);
        default: return b.CreateAShr(value, shift);
        }
    }
    case Operand2Form::Extended: {
        llvm::Value* value = read_reg(ctx, operand.reg, true);
        if (operand.width < 64) {
            // Keeps the low width bits, extends them by sign or zero, shifts them, and cuts the
            // result to 32 bits for 32-bit operations. For example, width 8 signed with a register
            // of 0x1FF gives 0xFF, then -1, then -4 after left_shift 2.
            llvm::Value* narrow = b.CreateTrunc(value, int_type(ctx, operand.width));
            value = operand.is_signed ? b.CreateSExt(narrow, b.getInt64Ty())
                                      : b.CreateZExt(narrow, b.getInt64Ty());
        }
        if (operand.left_shift != 0) value = b.CreateShl(value, b.getInt64(operand.left_shift));
        return is64 ? value : b.CreateTrunc(value, b.getInt32Ty());
    }
    }
    // Reached only for forms the switch does not list, and yields zero.
    return is64 ? b.getInt64(0) : b.getInt32(0);
}

namespace {

// Whether the flags still hold the remembered compare's: the builder is in
// its block and no call came after it (a callee may change the flags).
bool compare_holds(FunctionContext& ctx) {
    FunctionContext::LastCompare& last = ctx.last_compare;
    if (last.block == nullptr || last.block != ctx.builder.GetInsertBlock()) return false;
    // Scanning starts after last.checked and moves it forward, so repeated queries check each
    // instruction once. A call that is not an intrinsic drops the compare.
    for (llvm::Instruction* next = last.checked->getNextNode(); next != nullptr; next = next->getNextNode()) {
        const auto* call = llvm::dyn_cast<llvm::CallInst>(next);
        if (call != nullptr && !llvm::isa<llvm::IntrinsicInst>(call)) {
            last = {};
            return false;
        }
        last.checked = next;
    }
    return true;
}

// Condition `cond` (below 14) after FCMP a, b: equal sets ZC, less N, greater
// C, unordered CV.
llvm::Value* float_compare_condition(FunctionContext& ctx, std::uint8_t cond) {
    using P = llvm::CmpInst::Predicate;
    // Indexed directly by cond 0..13. Each entry is the FCMP predicate under which that condition
    // holds, unordered results included.
    static constexpr P kHolds[] = {P::FCMP_OEQ, P::FCMP_UNE, P::FCMP_UGE, P::FCMP_OLT, P::FCMP_OLT,
                                   P::FCMP_UGE, P::FCMP_UNO, P::FCMP_ORD, P::FCMP_UGT, P::FCMP_OLE,
                                   P::FCMP_OGE, P::FCMP_ULT, P::FCMP_OGT, P::FCMP_ULE};
    auto& b = ctx.builder;
    const FunctionContext::LastCompare& last = ctx.last_compare;
    return b.CreateZExt(b.CreateFCmp(kHolds[cond], last.a, last.b), b.getInt8Ty());
}

// Condition `cond` (below 14, not VS or VC) after a - b as one compare.
llvm::Value* compare_condition(FunctionContext& ctx, std::uint8_t cond) {
    auto& b = ctx.builder;
    const FunctionContext::LastCompare& last = ctx.last_compare;
    using P = llvm::CmpInst::Predicate;
    static constexpr P kHolds[] = {P::ICMP_EQ, P::ICMP_UGE, P::ICMP_SLT, P::BAD_ICMP_PREDICATE,
                                   P::ICMP_UGT, P::ICMP_SGE, P::ICMP_SGT};
    // Entries cover pairs of conditions, with odd cond being the inverse of even; for example,
    // cond 3 turns UGE into ULT. Entry 3 is never reached, because eval_cond keeps the V
    // conditions away from here.
    P predicate = kHolds[cond >> 1];
    if (cond & 1) predicate = llvm::CmpInst::getInversePredicate(predicate);
    // Pair 2 tests N, the sign of a - b, so it compares the wrapped difference with zero rather
    // than testing a < b; the two differ on signed overflow.
    llvm::Value* holds = (cond >> 1) == 2
                             ? b.CreateICmp(predicate, last.difference, llvm::ConstantInt::get(last.a->getType(), 0))
                             : b.CreateICmp(predicate, last.a, last.b);
    return b.CreateZExt(holds, b.getInt8Ty());
}

}  // namespace

void remember_compare(FunctionContext& ctx, llvm::Value* a, llvm::Value* b, llvm::Value* difference) {
    llvm::BasicBlock* block = ctx.builder.GetInsertBlock();
    // An empty block has no instruction to anchor the compare, so ctx.last_compare is left as it
    // was.
    if (block->empty()) return;
    ctx.last_compare = {block, &block->back(), a, b, difference};
}

llvm::Value* eval_cond(FunctionContext& ctx, std::uint8_t cond) {
    auto& b = ctx.builder;
    // Conditions 14 and up always hold.
    if (cond >= 14) return b.getInt8(1);
    if (compare_holds(ctx)) {
        // A null difference marks a float compare, which covers all 14 conditions. For integer
        // compares, pair 3 (V) falls through to the flag bytes.
        if (ctx.last_compare.difference == nullptr) return float_compare_condition(ctx, cond);
        if ((cond >> 1) != 3) return compare_condition(ctx, cond);
    }
    auto flag = [&](std::uint64_t offset) { return load_cpu(ctx, b.getInt8Ty(), offset); };
    auto as_byte = [&](llvm::Value* bit) { return b.CreateZExt(bit, b.getInt8Ty()); };
    llvm::Value* value = nullptr;
    // Pairs read the flag bytes as 0 or 1: 0 is Z, 1 is C, 2 is N, 3 is V, 4 is C and not Z (C >
    // Z), 5 is N == V, and 6 is (N == V) and not Z.
    switch (cond >> 1) {
    case 0: value = flag(cpu_offset::zf); break;
    case 1: value = flag(cpu_offset::cf); break;
    case 2: value = flag(cpu_offset::nf); break;
    case 3: value = flag(cpu_offset::vf); break;
    case 4: value = as_byte(b.CreateICmpUGT(flag(cpu_offset::cf), flag(cpu_offset::zf))); break;
    case 5: value = as_byte(b.CreateICmpEQ(flag(cpu_offset::nf), flag(cpu_offset::vf))); break;
    default: {
        llvm::Value* ge = as_byte(b.CreateICmpEQ(flag(cpu_offset::nf), flag(cpu_offset::vf)));
        value = as_byte(b.CreateICmpUGT(ge, flag(cpu_offset::zf)));
        break;
    }
    }
    // Odd cond inverts the result; for example, cond 9 with C=1 and Z=0 gives 1, then 0.
    if (cond & 1) value = b.CreateXor(value, b.getInt8(1));
    return value;
}

// C and V of an addition come from the unsigned and signed overflow
// intrinsics, V of a subtraction from the signed one: the back end reads each
// from the host flags of the one add or subtract it selects for all of them.
// Built from compares and the operands' signs instead, the flags took about 6%
// more of the code generator's time on whole programs, and the carry of an
// addition a compare of its own.
FlagValues add_sub_flags(FunctionContext& ctx, llvm::Value* a, llvm::Value* b_value, bool subtract) {
    auto& b = ctx.builder;
    auto* zero = llvm::ConstantInt::get(a->getType(), 0);
    auto as_byte = [&](llvm::Value* bit) { return b.CreateZExt(bit, b.getInt8Ty()); };
    auto with_overflow = [&](llvm::Intrinsic::ID id) { return b.CreateBinaryIntrinsic(id, a, b_value); };
    llvm::Value* signed_pair =
        with_overflow(subtract ? llvm::Intrinsic::ssub_with_overflow : llvm::Intrinsic::sadd_with_overflow);
    llvm::Value* result = b.CreateExtractValue(signed_pair, 0);
    llvm::Value* n = as_byte(b.CreateICmpSLT(result, zero));
    llvm::Value* z = as_byte(b.CreateICmpEQ(result, zero));
    // The carry of a subtraction is unsigned a >= b, meaning no borrow. For example, 32-bit 3 - 5
    // gives 0xFFFFFFFE with N=1, Z=0, C=0 and V=0.
    llvm::Value* carry = subtract ? b.CreateICmpUGE(a, b_value)
                                  : b.CreateExtractValue(with_overflow(llvm::Intrinsic::uadd_with_overflow), 1);
    llvm::Value* v = as_byte(b.CreateExtractValue(signed_pair, 1));
    return {result, n, z, as_byte(carry), v};
}

void store_nzcv(FunctionContext& ctx, llvm::Value* n, llvm::Value* z, llvm::Value* c, llvm::Value* v) {
    // Each store goes through store_cpu, so writing the flags clears the remembered compare.
    store_cpu(ctx, n, cpu_offset::nf);
    store_cpu(ctx, z, cpu_offset::zf);
    store_cpu(ctx, c, cpu_offset::cf);
    store_cpu(ctx, v, cpu_offset::vf);
}

namespace {

bool computed_since_nan_check(const FunctionContext& ctx, RegRef reg) {
    // The zero register never counts as computed.
    return reg.form != RegForm::Zero && (ctx.computed_since_nan_check >> (reg_offset(reg) / 8) & 1) != 0;
}

}  // namespace

llvm::Value* guest_address(FunctionContext& ctx, const MemOperand& mem) {
    auto& b = ctx.builder;
    // An address made from a register computed after a NaN check that has not
    // been tested yet may be wrong where that check found a NaN: test first.
    const bool test_checks = ctx.nan_found != nullptr &&
                             (computed_since_nan_check(ctx, mem.base) ||
                              (mem.mode != MemMode::Immediate && computed_since_nan_check(ctx, mem.index)));
    llvm::Value* base = read_reg(ctx, mem.base, true);
    llvm::Value* address = base;
    // With an immediate offset, pre-index and no writeback address base + offset. Post-index
    // addresses the base itself and writes base + offset back.
    if (mem.mode == MemMode::Immediate) {
        if (mem.writeback != Writeback::PostIndex && mem.offset != 0) {
            address = b.CreateAdd(base, b.getInt64(mem.offset));
        }
    } else {
        Operand2 index{};
        // The index register is built as an Extended operand, so read_operand2 applies its width,
        // sign and shift.
        index.form = Operand2Form::Extended;
        index.reg = mem.index;
        index.width = mem.index_width;
        index.left_shift = mem.shift;
        index.is_signed = mem.mode == MemMode::IndexSignExtended;
        address = b.CreateAdd(base, read_operand2(ctx, index, true));
    }
    // Writeback happens after test_checks was computed from the registers as they were.
    if (mem.writeback == Writeback::PreIndex) {
        write_reg(ctx, mem.base, true, address);
    } else if (mem.writeback == Writeback::PostIndex) {
        write_reg(ctx, mem.base, true, b.CreateAdd(address, b.getInt64(mem.offset)));
    }
    // A small positive offset is added after masking the base, so that the
    // accesses of one stack frame or structure share the base's masking.
    const bool offset_after_mask = mem.mode == MemMode::Immediate && mem.writeback != Writeback::PostIndex &&
                                   mem.offset != 0 && mem.offset < kGuestOffsetReach;
    // Only the bits kept by kGuestAddressMask index ctx.memory.
    llvm::Value* masked = b.CreateAnd(offset_after_mask ? base : address, b.getInt64(kGuestAddressMask));
    // Settled once every address value is built and before the host pointer is formed.
    if (test_checks) settle_nan_checks(ctx);
    llvm::Value* host = b.CreateGEP(b.getInt8Ty(), ctx.memory, masked);
    return offset_after_mask ? guest_pointer(ctx, host, mem.offset) : host;
}

llvm::Value* load_guest(FunctionContext& ctx, llvm::Value* host, std::uint64_t offset, bool is64,
                        unsigned size, bool is_signed) {
    auto& b = ctx.builder;
    // An unaligned load of 8 << size bits at offset past host, then widened or truncated to 32 or
    // 64 bits; for example, size 0 signed gives a sign-extended i8.
    auto* load = b.CreateAlignedLoad(int_type(ctx, 8u << size), guest_pointer(ctx, host, offset),
                                     llvm::Align(1));
    load->setMetadata(llvm::LLVMContext::MD_tbaa, ctx.state.tbaa_guest);
    llvm::Type* wide = is64 ? b.getInt64Ty() : b.getInt32Ty();
    if (load->getType() == wide) return load;
    // For example, size 3 in a 32-bit operation is truncated to i32.
    if (load->getType()->getIntegerBitWidth() > wide->getIntegerBitWidth()) return b.CreateTrunc(load, wide);
    return is_signed ? b.CreateSExt(load, wide) : b.CreateZExt(load, wide);
}

llvm::Value* load_guest_acquire(FunctionContext& ctx, llvm::Value* host, bool is64, unsigned size,
                                bool is_signed) {
    auto& b = ctx.builder;
    const unsigned bytes = 1u << size;
    // The alignment equals the access width, and the load is atomic and sequentially consistent.
    auto* load = b.CreateAlignedLoad(int_type(ctx, 8 * bytes), host, llvm::Align(bytes));
    load->setAtomic(llvm::AtomicOrdering::SequentiallyConsistent);
    load->setMetadata(llvm::LLVMContext::MD_tbaa, ctx.state.tbaa_guest);
    llvm::Type* wide = is64 ? b.getInt64Ty() : b.getInt32Ty();
    if (load->getType() == wide) return load;
    if (load->getType()->getIntegerBitWidth() > wide->getIntegerBitWidth()) return b.CreateTrunc(load, wide);
    return is_signed ? b.CreateSExt(load, wide) : b.CreateZExt(load, wide);
}

void store_guest(FunctionContext& ctx, llvm::Value* value, llvm::Value* host, std::uint64_t offset,
                 unsigned size) {
    // An unaligned store of the low 8 << size bits of value.
    auto* store = ctx.builder.CreateAlignedStore(narrow_to_size(ctx, value, size),
                                                 guest_pointer(ctx, host, offset), llvm::Align(1));
    store->setMetadata(llvm::LLVMContext::MD_tbaa, ctx.state.tbaa_guest);
}

llvm::Value* narrow_to_size(FunctionContext& ctx, llvm::Value* value, unsigned size) {
    const unsigned bits = 8u << size;
    // For example, size 1 gives i16; a value already that wide is returned as is.
    if (value->getType()->getIntegerBitWidth() == bits) return value;
    return ctx.builder.CreateTrunc(value, int_type(ctx, bits));
}

llvm::Function* runtime_func_ref(FunctionContext& ctx, RuntimeEntry entry) {
    // Looks up the function in ctx.state.imports by entry.
    return ctx.state.imports[entry];
}

void lower_op(FunctionContext& ctx, const LiftedOp& op, std::uint64_t address, std::uint32_t word) {
    const auto kind = static_cast<unsigned>(op.kind);
    // Relies on the order of OpKind. Integer kinds run up to Crc32, except the four load and store
    // kinds; the rest up to Nop are memory. FpBinary..FpToInt and the four VecFp/VecIntToFp kinds
    // are float, other kinds up to VecReduce are vector, and any remaining kind fails.
    if (kind <= static_cast<unsigned>(OpKind::Crc32) && op.kind != OpKind::Load &&
        op.kind != OpKind::Store && op.kind != OpKind::LoadPair && op.kind != OpKind::StorePair) {
        lower_integer(ctx, op);
        return;
    }
    if (kind <= static_cast<unsigned>(OpKind::Nop)) {
        lower_memory(ctx, op);
        return;
    }
    if ((kind >= static_cast<unsigned>(OpKind::FpBinary) && kind <= static_cast<unsigned>(OpKind::FpToInt)) ||
        op.kind == OpKind::VecFpBinary || op.kind == OpKind::VecFpUnary || op.kind == OpKind::VecFpCompare ||
        op.kind == OpKind::VecIntToFp) {
        lower_float(ctx, op, address, word);
        return;
    }
    if (kind <= static_cast<unsigned>(OpKind::VecReduce)) {
        lower_vector(ctx, op);
        return;
    }
    internal_failure("entered unreachable code: control flow is emitted by the block");
}

}  // namespace vantorel::recomp
