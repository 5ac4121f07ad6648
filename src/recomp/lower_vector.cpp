// Lowering of the SIMD register file: loads and stores of vector registers,
// moves to and from general registers, lane inserts, bitwise operations, byte
// permutations, lane-wise integer arithmetic and reductions across lanes, and
// the register helpers the floating-point lowering shares.
//
// Vn is the 16-byte field at 288 + 16n of the register record, lane 0 at the
// lowest address.
#include <array>
#include <vector>

#include <llvm/IR/Intrinsics.h>

#include "recomp/lower.hpp"

namespace vantorel::recomp {

namespace {

using llvm::Value;

// Byte offset of one lane in the register record: the register's base plus lane × 2^size. With Vn
// at 288 + 16n, lane 3 of 32-bit lanes (size 2) in V1 is at 304 + 12 = 316.
std::uint64_t lane_offset(unsigned reg, unsigned size, unsigned lane) {
    return cpu_offset::vr(reg) + (static_cast<std::uint64_t>(lane) << size);
}

// A guest load of 2^size bytes (size 0 to 3) as an integer of that width, or of
// 16 bytes as 16 lanes of 8 bits (size 4).
Value* load_guest_raw(FunctionContext& ctx, Value* host, std::uint64_t offset, unsigned size) {
    auto& b = ctx.builder;
    // Sizes 0 to 3 load an i8, i16, i32 or i64; any size of 4 or more loads the whole 16-byte
    // image as <16 x i8>, the type vector_type gives for code 0.
    llvm::Type* type = size >= 4 ? static_cast<llvm::Type*>(vector_type(ctx, 0)) : b.getIntNTy(8u << size);
    // An offset of 0 uses the host pointer as it is rather than emitting a zero GEP.
    Value* at = offset == 0 ? host : b.CreateConstGEP1_64(b.getInt8Ty(), host, offset);
    // Alignment 1 makes no assumption about the guest address, so the access is valid whatever its
    // alignment.
    auto* load = b.CreateAlignedLoad(type, at, llvm::Align(1));
    // The guest TBAA tag from the shared state lets alias analysis tell this access apart from
    // accesses carrying other tags.
    load->setMetadata(llvm::LLVMContext::MD_tbaa, ctx.state.tbaa_guest);
    return load;
}

// Stores the value's full width at host + offset, unaligned and with the same guest TBAA tag as
// load_guest_raw; the width comes from the value's type, not from a size code.
void store_guest_raw(FunctionContext& ctx, Value* value, Value* host, std::uint64_t offset) {
    auto& b = ctx.builder;
    Value* at = offset == 0 ? host : b.CreateConstGEP1_64(b.getInt8Ty(), host, offset);
    auto* store = b.CreateAlignedStore(value, at, llvm::Align(1));
    store->setMetadata(llvm::LLVMContext::MD_tbaa, ctx.state.tbaa_guest);
}

// The loaded value goes through write_vreg, so a scalar load of 1 to 8 bytes fills the low bytes
// and zeroes the rest of the register, while a 16-byte load replaces all of it.
void lower_vec_load(FunctionContext& ctx, const VecLoad& op) {
    Value* host = guest_address(ctx, op.mem);
    write_vreg(ctx, op.vreg, load_guest_raw(ctx, host, 0, op.size));
}

void lower_vec_store(FunctionContext& ctx, const VecStore& op) {
    // read_vreg_int takes the low 2^size bytes of the register, or all 16 bytes for size 4 or
    // more, so the store width follows op.size.
    Value* value = read_vreg_int(ctx, op.vreg, op.size);
    Value* host = guest_address(ctx, op.mem);
    store_guest_raw(ctx, value, host, 0);
}

// The second element sits 2^size bytes after the first: for size 3, guest bytes 0-7 go to vt and
// bytes 8-15 to vt2. Both loads are emitted before either write, and if vt equals vt2 the second
// write is the one that remains.
void lower_vec_load_pair(FunctionContext& ctx, const VecLoadPair& op) {
    Value* host = guest_address(ctx, op.mem);
    Value* first = load_guest_raw(ctx, host, 0, op.size);
    Value* second = load_guest_raw(ctx, host, 1ull << op.size, op.size);
    write_vreg(ctx, op.vt, first);
    write_vreg(ctx, op.vt2, second);
}

// Both registers are read before the address is formed; the second store lands 2^size bytes after
// the first, the same layout lower_vec_load_pair reads.
void lower_vec_store_pair(FunctionContext& ctx, const VecStorePair& op) {
    Value* first = read_vreg_int(ctx, op.vt, op.size);
    Value* second = read_vreg_int(ctx, op.vt2, op.size);
    Value* host = guest_address(ctx, op.mem);
    store_guest_raw(ctx, first, host, 0);
    store_guest_raw(ctx, second, host, 1ull << op.size);
}

// The 128-bit constant is written as two 64-bit halves: lo at the register's base, so it holds the
// lanes from the lowest address up, and hi in the upper 8 bytes.
void lower_vec_set_constant(FunctionContext& ctx, const VecSetConstant& op) {
    store_cpu(ctx, ctx.builder.getInt64(op.value.lo), cpu_offset::vr(op.vreg));
    store_cpu(ctx, ctx.builder.getInt64(op.value.hi), cpu_offset::vr(op.vreg) + 8);
}

// The lane is read at its own width straight from the record at lane_offset, with no vector load.
void lower_vec_to_gpr(FunctionContext& ctx, const VecToGpr& op) {
    auto& b = ctx.builder;
    Value* value = load_cpu(ctx, b.getIntNTy(8u << op.size), lane_offset(op.vreg, op.size, op.lane));
    // Byte and halfword lanes are zero-extended to 32 bits; 32- and 64-bit lanes pass through
    // unchanged, and the flag passed to write_reg is set only for 64-bit lanes.
    if (op.size < 2) value = b.CreateZExt(value, b.getInt32Ty());
    write_reg(ctx, op.dst, op.size == 3, value);
}

// Mode 0 splats `value` into every lane; mode 1 stores it into one lane and
// keeps the other bytes of the register.
void lane_insert(FunctionContext& ctx, unsigned reg, unsigned size, LaneMode mode, unsigned lane, bool full,
                 Value* value) {
    // Insert writes only the lane's 2^size bytes at lane_offset, so `full` is ignored and every
    // other byte of the register keeps its value.
    if (mode == LaneMode::Insert) {
        store_cpu(ctx, value, lane_offset(reg, size, lane));
        return;
    }
    // Any other mode builds 16 >> size copies of the value, 128 bits in all (for size 1, eight i16
    // lanes); write_vreg_vector then clears the upper 8 bytes when the operation is not full.
    Value* splat = ctx.builder.CreateVectorSplat(16u >> size, value);
    write_vreg_vector(ctx, reg, splat, full);
}

// The guest value is loaded at the lane's width and handed to lane_insert, which replaces one lane
// or splats it according to op.mode.
void lower_vec_load_lane(FunctionContext& ctx, const VecLoadLane& op) {
    Value* host = guest_address(ctx, op.mem);
    Value* value = load_guest_raw(ctx, host, 0, op.size);
    lane_insert(ctx, op.vreg, op.size, op.mode, op.lane, op.full, value);
}

void lower_vec_store_lane(FunctionContext& ctx, const VecStoreLane& op) {
    // The lane is read directly from the record at its own width and stored to guest memory; no
    // other register bytes are read.
    Value* value = load_cpu(ctx, ctx.builder.getIntNTy(8u << op.size), lane_offset(op.vreg, op.size, op.lane));
    Value* host = guest_address(ctx, op.mem);
    store_guest_raw(ctx, value, host, 0);
}

void lower_vec_from_gpr(FunctionContext& ctx, const VecFromGpr& op) {
    // The 64-bit read is chosen only for 64-bit lanes.
    Value* value = read_reg(ctx, op.src, op.size == 3);
    // Byte and halfword lanes truncate the register value, so its width matches the lane that
    // lane_insert stores or splats.
    if (op.size < 2) value = ctx.builder.CreateTrunc(value, ctx.builder.getIntNTy(8u << op.size));
    lane_insert(ctx, op.vreg, op.size, op.mode, op.lane, op.full, value);
}

// The whole register as 16 bytes, or its low 8 bytes as one 64-bit integer.
Value* read_bitwise(FunctionContext& ctx, unsigned reg, bool full) { return read_vreg_int(ctx, reg, full ? 4 : 3); }

void lower_vec_logic(FunctionContext& ctx, const VecLogic& op) {
    auto& b = ctx.builder;
    // Both operands get one type from read_bitwise, so each operation acts on all 128 or 64 bits
    // at once, with no lane structure.
    Value* n = read_bitwise(ctx, op.vn, op.full);
    Value* m = read_bitwise(ctx, op.vm, op.full);
    Value* result = nullptr;
    switch (op.op) {
    case ArithOp::And: result = b.CreateAnd(n, m); break;
    case ArithOp::Orr: result = b.CreateOr(n, m); break;
    case ArithOp::Eor: result = b.CreateXor(n, m); break;
    case ArithOp::Bic: result = b.CreateAnd(n, b.CreateNot(m)); break;
    // Any op value other than the four listed is lowered as Orn.
    default: result = b.CreateOr(n, b.CreateNot(m)); break;  // Orn
    }
    // A half-width result is an i64, which write_vreg stores in the low 8 bytes while zeroing the
    // upper 8; a full result is stored as 16 bytes.
    write_vreg(ctx, op.vd, result);
}

void lower_vec_bit_select(FunctionContext& ctx, const VecBitSelect& op) {
    auto& b = ctx.builder;
    // All three registers are read before the result is written, so vd may also appear as an
    // operand.
    Value* d = read_bitwise(ctx, op.vd, op.full);
    Value* n = read_bitwise(ctx, op.vn, op.full);
    Value* m = read_bitwise(ctx, op.vm, op.full);
    // select(s, one, zero) takes each bit from `one` where s is 1 and from `zero` where s is 0.
    auto select = [&](Value* selector, Value* one, Value* zero) {
        return b.CreateOr(b.CreateAnd(one, selector), b.CreateAnd(zero, b.CreateNot(selector)));
    };
    Value* result = nullptr;
    switch (op.selector) {
    // Bsl selects by vd: with d = 1100, n = 1010 and m = 0110, the result is (1010 & 1100) | (0110
    // & 0011) = 1010.
    case BitSelect::Bsl: result = select(d, n, m); break;
    // Bit takes n where m is set and keeps d elsewhere; Bif, the default, keeps d where m is set
    // and takes n elsewhere.
    case BitSelect::Bit: result = select(m, n, d); break;
    default: result = select(m, d, n); break;  // Bif
    }
    write_vreg(ctx, op.vd, result);
}

// Byte i of the result: byte indices[i] of (first, second), 0xFF a zero byte.
void lower_vec_shuffle(FunctionContext& ctx, const VecShuffle& op) {
    auto& b = ctx.builder;
    // The first pass finds the position of the first zero byte and whether any index reaches the
    // second register (16 or above).
    bool any_second = false;
    int first_zero = -1;
    for (int i = 0; i < 16; ++i) {
        if (op.indices[i] == 0xFF) {
            if (first_zero < 0) first_zero = i;
        } else if (op.indices[i] >= 16) {
            any_second = true;
        }
    }
    // One source suffices when both operands are the same register or no index passes 15; in that
    // case only one register is read.
    const bool single = op.first == op.second || !any_second;
    Value* a = read_vreg_as(ctx, vector_type(ctx, 0), op.first);
    Value* second = single ? a : read_vreg_as(ctx, vector_type(ctx, 0), op.second);
    std::array<int, 16> mask{};
    std::array<std::uint8_t, 16> keep{};
    for (int i = 0; i < 16; ++i) {
        const std::uint8_t index = op.indices[i];
        if (index == 0xFF) {
            // A zero byte repeats an earlier mask byte; the AND below clears it.
            const int period = first_zero == 0 ? 1 : first_zero;
            // Every position before first_zero holds a real index, so mask[i % period] is already
            // set and in range: with indices {3, 7, 0xFF, 0xFF, ...}, bytes 2 and 3 take indices 3
            // and 7. When byte 0 is itself a zero byte, period is 1 and every zero byte uses index
            // 0, so no shuffle lane is left undefined.
            mask[i] = i == 0 ? 0 : mask[i % period];
            keep[i] = 0x00;
        } else {
            // With a single source, an index from 16 to 31 folds to 0-15 of the same register;
            // with two sources it stays as it is and selects bytes of op.second.
            mask[i] = single ? (index & 15) : index;
            keep[i] = 0xFF;
        }
    }
    Value* result = b.CreateShuffleVector(a, second, mask);
    // The AND with keep (0xFF for selected bytes, 0x00 for zero bytes) is emitted only when at
    // least one zero byte exists.
    if (first_zero >= 0) result = b.CreateAnd(result, vector_const(ctx, vector_type(ctx, 0), keep));
    // The result is stored as all 16 bytes; this lowering has no half-width clearing of its own.
    store_cpu(ctx, result, cpu_offset::vr(op.vd));
}

// Integer lanes: the element size code picks the lane type.
llvm::Type* int_lanes(FunctionContext& ctx, unsigned size) { return vector_type(ctx, size > 3 ? 3 : size); }

void lower_vec_int_binary(FunctionContext& ctx, const VecIntBinary& op) {
    auto& b = ctx.builder;
    llvm::Type* type = int_lanes(ctx, op.size);
    Value* n = nullptr;
    Value* m = nullptr;
    if (op.pairwise) {
        // In the pairwise form, deinterleave_pairs gathers the even lanes and the odd lanes of vn
        // followed by vm, so a lane-wise op combines neighbours. With 32-bit lanes a0..a3 in vn
        // and b0..b3 in vm, even is a0 a2 b0 b2 and odd is a1 a3 b1 b3, so Add yields a0+a1,
        // a2+a3, b0+b1, b2+b3.
        const auto [even, odd] = deinterleave_pairs(ctx, op.vn, op.vm, 1u << op.size, op.full);
        n = bitcast_to(ctx, type, even);
        m = bitcast_to(ctx, type, odd);
    } else {
        // Otherwise both registers are read whole as lanes of the element size; a half-width
        // operation still computes all 16 bytes.
        n = read_vreg_as(ctx, type, op.vn);
        m = read_vreg_as(ctx, type, op.vm);
    }
    Value* result = nullptr;
    switch (op.op) {
    case VecIntOp::Add: result = b.CreateAdd(n, m); break;
    case VecIntOp::Sub: result = b.CreateSub(n, m); break;
    case VecIntOp::Umin: result = b.CreateBinaryIntrinsic(llvm::Intrinsic::umin, n, m); break;
    case VecIntOp::Umax: result = b.CreateBinaryIntrinsic(llvm::Intrinsic::umax, n, m); break;
    case VecIntOp::Smin: result = b.CreateBinaryIntrinsic(llvm::Intrinsic::smin, n, m); break;
    case VecIntOp::Smax: result = b.CreateBinaryIntrinsic(llvm::Intrinsic::smax, n, m); break;
    }
    // write_vreg_vector clears bytes 8-15 when op.full is false, discarding the upper lanes
    // computed above.
    write_vreg_vector(ctx, op.vd, result, op.full);
}

// Compares each lane with zero as a signed integer and returns an i1 per lane; any compare code
// other than Eq, Ge, Gt and Le is treated as Lt.
Value* compare_lanes(FunctionContext& ctx, CompareOp compare, Value* value, Value* zero) {
    auto& b = ctx.builder;
    switch (compare) {
    case CompareOp::Eq: return b.CreateICmpEQ(value, zero);
    case CompareOp::Ge: return b.CreateICmpSGE(value, zero);
    case CompareOp::Gt: return b.CreateICmpSGT(value, zero);
    case CompareOp::Le: return b.CreateICmpSLE(value, zero);
    default: return b.CreateICmpSLT(value, zero);
    }
}

void lower_vec_int_unary(FunctionContext& ctx, const VecIntUnary& op) {
    auto& b = ctx.builder;
    llvm::Type* type = int_lanes(ctx, op.size);
    Value* value = read_vreg_as(ctx, type, op.vn);
    Value* result = nullptr;
    switch (op.op) {
    case VecUnaryOp::ShiftLeft:
        // ConstantInt::get on a vector type splats op.arg, so every lane shifts by the same
        // amount.
        result = b.CreateShl(value, llvm::ConstantInt::get(type, op.arg));
        break;
    case VecUnaryOp::CompareZero: {
        // For CompareZero, op.arg carries the CompareOp; sign-extending the i1 results gives
        // all-ones lanes where the test holds and zero lanes elsewhere.
        Value* holds = compare_lanes(ctx, static_cast<CompareOp>(op.arg), value, llvm::Constant::getNullValue(type));
        result = b.CreateSExt(holds, type);
        break;
    }
    // Any other unary op counts the set bits of each lane.
    default: result = b.CreateUnaryIntrinsic(llvm::Intrinsic::ctpop, value); break;
    }
    write_vreg_vector(ctx, op.vd, result, op.full);
}

// The low (part 0) or high (part 1) half of `value` widened to lanes of twice the width.
Value* widen_half(FunctionContext& ctx, Value* value, unsigned size, unsigned part, bool is_signed) {
    auto& b = ctx.builder;
    // lanes is the lane count of the 128-bit source, and the mask takes lanes part × lanes/2
    // through the end of that half: for bytes (size 0), part 1 takes lanes 8-15 and yields 8 lanes
    // of i16.
    const unsigned lanes = 16u >> size;
    std::vector<int> mask(lanes / 2);
    for (unsigned i = 0; i < lanes / 2; ++i) mask[i] = static_cast<int>(part * lanes / 2 + i);
    Value* half = b.CreateShuffleVector(value, mask);
    llvm::Type* wide = llvm::FixedVectorType::get(b.getIntNTy(16u << size), lanes / 2);
    // Each lane doubles in width, so a 64-bit half becomes a full 128-bit vector.
    return is_signed ? b.CreateSExt(half, wide) : b.CreateZExt(half, wide);
}

void lower_vec_reduce(FunctionContext& ctx, const VecReduce& op) {
    auto& b = ctx.builder;
    // Element sizes above 3 are treated as 64-bit lanes.
    unsigned size = op.size > 3 ? 3 : op.size;
    Value* value = read_vreg_as(ctx, int_lanes(ctx, size), op.vn);
    // live counts the bytes that hold lanes: 16 for a full register, 8 for the low half.
    unsigned live = op.full ? 16 : 8;
    // The widening sums first add lane i to lane i + half in lanes of doubled width, or only widen
    // the low half when not full; after that all 16 bytes hold live lanes of size + 1. For full
    // bytes, lane k becomes b[k] + b[k+8] as an i16.
    if (op.op == ReduceOp::Uaddlv || op.op == ReduceOp::Saddlv) {
        const bool is_signed = op.op == ReduceOp::Saddlv;
        Value* source = value;
        value = widen_half(ctx, source, size, 0, is_signed);
        if (op.full) value = b.CreateAdd(value, widen_half(ctx, source, size, 1, is_signed));
        size += 1;
        live = 16;
    }
    llvm::Type* type = int_lanes(ctx, size);
    // Each step halves live and combines every lane with the lane live bytes above it, stopping
    // once one lane spans the live bytes. For full 32-bit lanes, live 16 → 8 combines lanes 0/2
    // and 1/3, then live 8 → 4 combines lanes 0/1, which leaves the result in lane 0.
    for (unsigned width = 1u << size; width < live;) {
        live /= 2;
        std::array<int, 16> rotate{};
        // The rotation works on bytes, so one mask serves every lane size; bytes that wrap around
        // from the bottom only reach positions at or above the new live, which are no longer read.
        for (unsigned i = 0; i < 16; ++i) rotate[i] = static_cast<int>((i + live) % 16);
        Value* bytes = bitcast_to(ctx, vector_type(ctx, 0), value);
        Value* moved = bitcast_to(ctx, type, b.CreateShuffleVector(bytes, bytes, rotate));
        switch (op.op) {
        case ReduceOp::Umaxv: value = b.CreateBinaryIntrinsic(llvm::Intrinsic::umax, value, moved); break;
        case ReduceOp::Uminv: value = b.CreateBinaryIntrinsic(llvm::Intrinsic::umin, value, moved); break;
        case ReduceOp::Smaxv: value = b.CreateBinaryIntrinsic(llvm::Intrinsic::smax, value, moved); break;
        case ReduceOp::Sminv: value = b.CreateBinaryIntrinsic(llvm::Intrinsic::smin, value, moved); break;
        // Every reduce op other than the four min/max forms adds, including the widening sums.
        default: value = b.CreateAdd(value, moved); break;
        }
    }
    // Lane 0 holds the reduction; write_vreg stores it as a scalar and zeroes the rest of vd.
    write_vreg(ctx, op.vd, b.CreateExtractElement(value, std::uint64_t{0}));
}

}  // namespace

llvm::FixedVectorType* vector_type(FunctionContext& ctx, unsigned size) {
    // Codes 0 to 3 give 16 × i8, 8 × i16, 4 × i32 and 2 × i64, each 128 bits; larger codes are
    // treated as 3.
    const unsigned code = size > 3 ? 3 : size;
    return llvm::FixedVectorType::get(ctx.builder.getIntNTy(8u << code), 16u >> code);
}

llvm::FixedVectorType* float_vector_type(FunctionContext& ctx, bool is_double) {
    auto& b = ctx.builder;
    // Four floats or two doubles fill the 128-bit register.
    return is_double ? llvm::FixedVectorType::get(b.getDoubleTy(), 2) : llvm::FixedVectorType::get(b.getFloatTy(), 4);
}

Value* read_vreg_float(FunctionContext& ctx, unsigned reg, bool is_double) {
    auto& b = ctx.builder;
    // Only the low 4 or 8 bytes are read, as a scalar of the requested precision.
    return load_cpu(ctx, is_double ? b.getDoubleTy() : b.getFloatTy(), cpu_offset::vr(reg));
}

Value* read_vreg_int(FunctionContext& ctx, unsigned reg, unsigned size) {
    // Size 4 or above reads all 16 bytes as <16 x i8>; sizes 0 to 3 read the low 1, 2, 4 or 8
    // bytes as one integer.
    llvm::Type* type = size >= 4 ? static_cast<llvm::Type*>(vector_type(ctx, 0)) : ctx.builder.getIntNTy(8u << size);
    return load_cpu(ctx, type, cpu_offset::vr(reg));
}

Value* read_vreg_as(FunctionContext& ctx, llvm::Type* type, unsigned reg) {
    // Loads from the register's base in the type the caller gives, so a type narrower than 16
    // bytes reads only the low bytes.
    return load_cpu(ctx, type, cpu_offset::vr(reg));
}

void write_vreg(FunctionContext& ctx, unsigned reg, Value* value) {
    llvm::Type* type = value->getType();
    if (type->isVectorTy()) {
        // A vector value is stored unchanged from the register's base, and its own size decides
        // how many bytes are written.
        store_cpu(ctx, value, cpu_offset::vr(reg));
        return;
    }
    const unsigned bits = type->getPrimitiveSizeInBits();
    // With no shadows, 32- and 64-bit scalars are written straight to the record: a float is
    // stored at the base, then an i32 zero at +4 and an i64 zero at +8.
    if (ctx.shadows == nullptr && (bits == 32 || bits == 64)) {
        // On the record: the scalar's bytes, then zeros up to the register's end.
        auto& b = ctx.builder;
        store_cpu(ctx, value, cpu_offset::vr(reg));
        if (bits == 32) store_cpu(ctx, b.getInt32(0), cpu_offset::vr(reg) + 4);
        store_cpu(ctx, b.getInt64(0), cpu_offset::vr(reg) + 8);
        return;
    }
    // Every other scalar, and 32- and 64-bit scalars when shadows exist, goes into lane 0 of an
    // all-zero vector of 128 / bits lanes (16 lanes for an i8), written in one 16-byte store.
    auto* lanes = llvm::FixedVectorType::get(type, 128 / bits);
    store_cpu(ctx, ctx.builder.CreateInsertElement(llvm::Constant::getNullValue(lanes), value, std::uint64_t{0}),
              cpu_offset::vr(reg));
}

void write_vreg_vector(FunctionContext& ctx, unsigned reg, Value* value, bool full) {
    // When the operation is not full, the value is reinterpreted as 16 bytes and ANDed with 0xFF
    // in bytes 0-7 and 0x00 in bytes 8-15, so the stored type becomes <16 x i8>.
    if (!full) {
        std::array<std::uint8_t, 16> low{};
        for (int i = 0; i < 8; ++i) low[i] = 0xFF;
        Value* bytes = bitcast_to(ctx, vector_type(ctx, 0), value);
        value = ctx.builder.CreateAnd(bytes, vector_const(ctx, vector_type(ctx, 0), low));
    }
    store_cpu(ctx, value, cpu_offset::vr(reg));
}

Value* vector_const(FunctionContext& ctx, llvm::Type* type, const std::array<std::uint8_t, 16>& bytes) {
    // Builds a 16-byte constant with byte 0 in the lowest lane and reinterprets it as `type`,
    // which must be 128 bits wide for the bitcast to be valid.
    llvm::Constant* constant = llvm::ConstantDataVector::get(ctx.builder.getContext(), llvm::ArrayRef<std::uint8_t>(bytes));
    return bitcast_to(ctx, type, constant);
}

Value* bitcast_to(FunctionContext& ctx, llvm::Type* type, Value* value) {
    // The cast is skipped when the types already match, so callers may pass a value in either
    // form.
    if (value->getType() == type) return value;
    return ctx.builder.CreateBitCast(value, type);
}

std::pair<Value*, Value*> deinterleave_pairs(FunctionContext& ctx, unsigned n, unsigned m, unsigned lane_bytes,
                                             bool full) {
    // Part 0 collects the even-numbered lanes and part 1 the odd-numbered lanes of the
    // concatenation n:m, counting only the used lanes of each, as 16 bytes. At half width with
    // 32-bit lanes, part 0 is n0 m0 and the upper 8 bytes repeat the lower 8, left for
    // write_vreg_vector to clear.
    auto& b = ctx.builder;
    Value* first = read_vreg_as(ctx, vector_type(ctx, 0), n);
    // When both operands are the same register, one read serves both inputs of the shuffle.
    Value* second = m == n ? first : read_vreg_as(ctx, vector_type(ctx, 0), m);
    const unsigned total = full ? 16 : 8;
    const unsigned per_source = total / lane_bytes;
    std::array<Value*, 2> parts{};
    for (unsigned part = 0; part < 2; ++part) {
        std::array<int, 16> mask{};
        for (unsigned i = 0; i < 16; ++i) {
            // k is the output lane (repeating every `total` bytes), and j is the source lane in
            // the concatenation, counted over per_source lanes from each register.
            const unsigned k = (i % total) / lane_bytes;
            const unsigned j = 2 * k + part;
            mask[i] = static_cast<int>(j < per_source ? (i % lane_bytes) + j * lane_bytes
                                                      : (i % lane_bytes) + (j - per_source) * lane_bytes + 16);
        }
        parts[part] = b.CreateShuffleVector(first, second, mask);
    }
    return {parts[0], parts[1]};
}

void lower_vector(FunctionContext& ctx, const LiftedOp& op) {
    switch (op.kind) {
    case OpKind::VecLoad: lower_vec_load(ctx, op.vec_load); break;
    case OpKind::VecStore: lower_vec_store(ctx, op.vec_store); break;
    case OpKind::VecLoadPair: lower_vec_load_pair(ctx, op.vec_load_pair); break;
    case OpKind::VecStorePair: lower_vec_store_pair(ctx, op.vec_store_pair); break;
    case OpKind::VecSetConstant: lower_vec_set_constant(ctx, op.vec_set_constant); break;
    case OpKind::VecMove:
        // A move copies the low 2^size bytes, or all 16 for size 4, and write_vreg zeroes the
        // bytes it does not copy.
        write_vreg(ctx, op.vec_move.vd, read_vreg_int(ctx, op.vec_move.vn, op.vec_move.size));
        break;
    case OpKind::GprToVec:
        // The general register, read with the 64-bit flag only for size 3, goes to the low bytes
        // of the vector register through write_vreg, which zeroes the rest.
        write_vreg(ctx, op.gpr_to_vec.vreg, read_reg(ctx, op.gpr_to_vec.src, op.gpr_to_vec.size == 3));
        break;
    case OpKind::VecToGpr: lower_vec_to_gpr(ctx, op.vec_to_gpr); break;
    case OpKind::VecLogic: lower_vec_logic(ctx, op.vec_logic); break;
    case OpKind::VecBitSelect: lower_vec_bit_select(ctx, op.vec_bit_select); break;
    case OpKind::VecLoadLane: lower_vec_load_lane(ctx, op.vec_load_lane); break;
    case OpKind::VecStoreLane: lower_vec_store_lane(ctx, op.vec_store_lane); break;
    case OpKind::VecFromGpr: lower_vec_from_gpr(ctx, op.vec_from_gpr); break;
    case OpKind::VecShuffle: lower_vec_shuffle(ctx, op.vec_shuffle); break;
    case OpKind::VecIntBinary: lower_vec_int_binary(ctx, op.vec_int_binary); break;
    case OpKind::VecIntUnary: lower_vec_int_unary(ctx, op.vec_int_unary); break;
    case OpKind::VecReduce: lower_vec_reduce(ctx, op.vec_reduce); break;
    // Only the kinds listed here are vector-register operations; any other kind reaching this
    // dispatcher is an internal failure.
    default: internal_failure("entered unreachable code: not a vector register kind");
    }
}

}  // namespace vantorel::recomp
