// Lowering of the data operations (kinds 0 to 52) into the current block, and
// the helpers every lowering shares.
//
// Guest state is never kept in IR values across operations: every operation
// loads its sources from the register record (or the function's register
// slots) and stores its results back; the optimiser forwards what it can.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "recomp/function_context.hpp"
#include "recomp/lifted_op.hpp"

namespace vantorel::recomp {

// Appends the IR of one data operation (kind 0 to 52) at guest `address`.
void lower_op(FunctionContext& ctx, const LiftedOp& op, std::uint64_t address, std::uint32_t word);

// Register-record fields.
llvm::Value* load_cpu(FunctionContext& ctx, llvm::Type* type, std::uint64_t offset);
void store_cpu(FunctionContext& ctx, llvm::Value* value, std::uint64_t offset);

llvm::Value* read_reg(FunctionContext& ctx, RegRef reg, bool is64);
void write_reg(FunctionContext& ctx, RegRef reg, bool is64, llvm::Value* value);
void write_reg_sized(FunctionContext& ctx, RegRef reg, llvm::Value* value, unsigned size);
llvm::Value* read_operand2(FunctionContext& ctx, const Operand2& operand, bool is64);

// An i8 0 or 1: whether condition code `cond` holds on the flag bytes.
llvm::Value* eval_cond(FunctionContext& ctx, std::uint8_t cond);

struct FlagValues {
    llvm::Value* result;
    llvm::Value* n;
    llvm::Value* z;
    llvm::Value* c;
    llvm::Value* v;
};
FlagValues add_sub_flags(FunctionContext& ctx, llvm::Value* a, llvm::Value* b, bool subtract);
void store_nzcv(FunctionContext& ctx, llvm::Value* n, llvm::Value* z, llvm::Value* c, llvm::Value* v);
// After the flags of `a` - `b` (`difference`), or of the floating-point
// compare of a and b (no difference), are stored: conditions of the same block
// compare a and b.
void remember_compare(FunctionContext& ctx, llvm::Value* a, llvm::Value* b, llvm::Value* difference);

// The scalar add, subtract, multiply and divide, whose NaN results go to the runtime.
inline bool checks_nan(const LiftedOp& op) {
    return op.kind == OpKind::FpBinary && op.fp_binary.op <= FpBinaryOp::Div;
}

// Leaves the fast way of the current run for its slow way when one of the NaN
// checks since the last test found a NaN; does nothing without such checks.
void settle_nan_checks(FunctionContext& ctx);

// The host address of a guest access, after the base register's write-back.
llvm::Value* guest_address(FunctionContext& ctx, const MemOperand& mem);
llvm::Value* load_guest(FunctionContext& ctx, llvm::Value* host, std::uint64_t offset, bool is64,
                        unsigned size, bool is_signed);
llvm::Value* load_guest_acquire(FunctionContext& ctx, llvm::Value* host, bool is64, unsigned size,
                                bool is_signed);
void store_guest(FunctionContext& ctx, llvm::Value* value, llvm::Value* host, std::uint64_t offset,
                 unsigned size);
llvm::Value* narrow_to_size(FunctionContext& ctx, llvm::Value* value, unsigned size);

// The function of a runtime entry point (declared once per module).
llvm::Function* runtime_func_ref(FunctionContext& ctx, RuntimeEntry entry);

// The kinds of each lowering file.
void lower_integer(FunctionContext& ctx, const LiftedOp& op);
void lower_memory(FunctionContext& ctx, const LiftedOp& op);
void lower_vector(FunctionContext& ctx, const LiftedOp& op);
void lower_float(FunctionContext& ctx, const LiftedOp& op, std::uint64_t address, std::uint32_t word);

// Vector registers. Size codes 0 to 3 are lanes of 1 to 8 bytes, 4 the whole
// register. A scalar written with `write_vreg` clears the rest of the register;
// `write_vreg_vector` with `full` clear keeps only the low 8 bytes.
llvm::FixedVectorType* vector_type(FunctionContext& ctx, unsigned size);
llvm::FixedVectorType* float_vector_type(FunctionContext& ctx, bool is_double);
llvm::Value* read_vreg_float(FunctionContext& ctx, unsigned reg, bool is_double);
llvm::Value* read_vreg_int(FunctionContext& ctx, unsigned reg, unsigned size);
llvm::Value* read_vreg_as(FunctionContext& ctx, llvm::Type* type, unsigned reg);
void write_vreg(FunctionContext& ctx, unsigned reg, llvm::Value* value);
void write_vreg_vector(FunctionContext& ctx, unsigned reg, llvm::Value* value, bool full);
llvm::Value* vector_const(FunctionContext& ctx, llvm::Type* type, const std::array<std::uint8_t, 16>& bytes);
llvm::Value* bitcast_to(FunctionContext& ctx, llvm::Type* type, llvm::Value* value);
// The even and the odd elements of the elements of Vn followed by those of Vm.
std::pair<llvm::Value*, llvm::Value*> deinterleave_pairs(FunctionContext& ctx, unsigned n, unsigned m,
                                                         unsigned lane_bytes, bool full);

}  // namespace vantorel::recomp
