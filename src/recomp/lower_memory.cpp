// Lowering of guest loads, stores, fences and atomics. Every atomic carries the
// natural alignment of its width, so the code generator emits the instruction
// itself rather than a library call.
#include "recomp/lower.hpp"

namespace vantorel::recomp {

namespace {

using llvm::Value;

// Acquire loads become sequentially consistent atomic loads at natural alignment; all other loads
// are unaligned. guest_address runs first, so any base writeback is stored before dst is written,
// and when dst is the base register the loaded value is the one kept.
void lower_load(FunctionContext& ctx, const Load& op) {
    Value* host = guest_address(ctx, op.mem);
    Value* value = op.acquire ? load_guest_acquire(ctx, host, op.is64, op.size, op.is_signed)
                              : load_guest(ctx, host, 0, op.is64, op.size, op.is_signed);
    write_reg(ctx, op.dst, op.is64, value);
}

void lower_store(FunctionContext& ctx, const Store& op) {
    // src is read before guest_address, whose writeback may change the base. A store of the base
    // register itself therefore stores its value from before the writeback.
    Value* value = read_reg(ctx, op.src, true);
    Value* host = guest_address(ctx, op.mem);
    if (op.release) {
        // For example, size 2 gives 4 bytes; the alignment equals the width, as atomic stores
        // need.
        const unsigned bytes = 1u << op.size;
        auto* store = ctx.builder.CreateAlignedStore(narrow_to_size(ctx, value, op.size), host,
                                                     llvm::Align(bytes));
        store->setAtomic(llvm::AtomicOrdering::SequentiallyConsistent);
        store->setMetadata(llvm::LLVMContext::MD_tbaa, ctx.state.tbaa_guest);
        return;
    }
    store_guest(ctx, value, host, 0, op.size);
}

void lower_load_pair(FunctionContext& ctx, const LoadPair& op) {
    Value* host = guest_address(ctx, op.mem);
    Value* first = load_guest(ctx, host, 0, op.is64, op.size, op.is_signed);
    // The second element lies 1 << size bytes past the first, for example 8 bytes for size 3.
    Value* second = load_guest(ctx, host, 1ull << op.size, op.is64, op.size, op.is_signed);
    write_reg(ctx, op.rt, op.is64, first);
    write_reg(ctx, op.rt2, op.is64, second);
}

void lower_store_pair(FunctionContext& ctx, const StorePair& op) {
    // Both registers are read before guest_address applies any writeback to the base.
    Value* first = read_reg(ctx, op.rt, true);
    Value* second = read_reg(ctx, op.rt2, true);
    Value* host = guest_address(ctx, op.mem);
    store_guest(ctx, first, host, 0, op.size);
    store_guest(ctx, second, host, 1ull << op.size, op.size);
}

// Maps each AtomicOp to an LLVM read-modify-write operation. Clr becomes And, and lower_atomic_rmw
// inverts the operand first. The return after the switch covers values the switch does not list.
llvm::AtomicRMWInst::BinOp rmw_operation(AtomicOp op) {
    using llvm::AtomicRMWInst;
    switch (op) {
    case AtomicOp::Add: return AtomicRMWInst::Add;
    case AtomicOp::Clr: return AtomicRMWInst::And;
    case AtomicOp::Eor: return AtomicRMWInst::Xor;
    case AtomicOp::Set: return AtomicRMWInst::Or;
    case AtomicOp::Smax: return AtomicRMWInst::Max;
    case AtomicOp::Smin: return AtomicRMWInst::Min;
    case AtomicOp::Umax: return AtomicRMWInst::UMax;
    case AtomicOp::Umin: return AtomicRMWInst::UMin;
    case AtomicOp::Swap: return AtomicRMWInst::Xchg;
    }
    return AtomicRMWInst::Xchg;
}

void lower_atomic_rmw(FunctionContext& ctx, const AtomicRmw& op) {
    auto& b = ctx.builder;
    Value* operand = narrow_to_size(ctx, read_reg(ctx, op.rs, true), op.size);
    // Clearing bits in memory is an AND with the complement of rs.
    if (op.op == AtomicOp::Clr) operand = b.CreateNot(operand);
    Value* host = guest_address(ctx, op.mem);
    auto* rmw = b.CreateAtomicRMW(rmw_operation(op.op), host, operand, llvm::Align(1u << op.size),
                                  llvm::AtomicOrdering::SequentiallyConsistent);
    rmw->setMetadata(llvm::LLVMContext::MD_tbaa, ctx.state.tbaa_guest);
    // rt receives the old memory value, zero-extended to 64 bits unless size is 3.
    write_reg_sized(ctx, op.rt, rmw, op.size);
}

void lower_compare_swap(FunctionContext& ctx, const CompareSwap& op) {
    auto& b = ctx.builder;
    Value* expected = narrow_to_size(ctx, read_reg(ctx, op.rs, true), op.size);
    Value* desired = narrow_to_size(ctx, read_reg(ctx, op.rt, true), op.size);
    Value* host = guest_address(ctx, op.mem);
    auto* cas = b.CreateAtomicCmpXchg(host, expected, desired, llvm::Align(1u << op.size),
                                      llvm::AtomicOrdering::SequentiallyConsistent,
                                      llvm::AtomicOrdering::SequentiallyConsistent);
    cas->setMetadata(llvm::LLVMContext::MD_tbaa, ctx.state.tbaa_guest);
    // Element 0 of cmpxchg is the old memory value. It goes to rs whether or not the swap took
    // place.
    write_reg_sized(ctx, op.rs, b.CreateExtractValue(cas, 0), op.size);
}

}  // namespace

void lower_memory(FunctionContext& ctx, const LiftedOp& op) {
    switch (op.kind) {
    case OpKind::Load: lower_load(ctx, op.load); break;
    case OpKind::Store: lower_store(ctx, op.store); break;
    case OpKind::LoadPair: lower_load_pair(ctx, op.load_pair); break;
    case OpKind::StorePair: lower_store_pair(ctx, op.store_pair); break;
    // A sequentially consistent fence.
    case OpKind::Fence: ctx.builder.CreateFence(llvm::AtomicOrdering::SequentiallyConsistent); break;
    case OpKind::AtomicRmw: lower_atomic_rmw(ctx, op.atomic_rmw); break;
    case OpKind::CompareSwap: lower_compare_swap(ctx, op.compare_swap); break;
    default: break;  // Nop
    }
}

}  // namespace vantorel::recomp
