// The pieces every group of lifting forms shares: form tables indexed by
// mnemonic, and the conversions of decoded operands into the sub-records of
// `LiftedOp`. Each conversion gives nothing for an operand of another kind, and
// the form that asked then declines the instruction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "analysis/decode.hpp"
#include "recomp/lifted_op.hpp"

namespace vantorel::recomp::forms {

using analysis::DecodedInstruction;
using analysis::Mnemonic;
using analysis::Operand;
using analysis::OperandKind;
using analysis::ShiftExtend;

inline LiftedOp declined() { return make_op(OpKind::Declined); }

// ---------------------------------------------------------------------------
// Form tables: one row per mnemonic, the lifting function and up to three small
// constants of the row (an operation code, a flag, a size).

struct Params {
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    std::uint8_t c = 0;
};

// The byte of an operation code, for row constants.
template <class Code>
constexpr std::uint8_t code(Code value) {
    return static_cast<std::uint8_t>(value);
}

using LiftFn = LiftedOp (*)(const DecodedInstruction& inst, std::uint64_t address, Params params);

struct FormRow {
    Mnemonic mnemonic;
    LiftFn lift;
    Params params;
};

inline constexpr std::size_t mnemonic_count = 1
#define VANTOREL_MNEMONIC(name) +1
#include "analysis/mnemonics.def"
#undef VANTOREL_MNEMONIC
    ;

// A group of forms: finds the row of a mnemonic in constant time.
template <std::size_t N>
struct FormTable {
    std::array<FormRow, N> rows{};
    std::array<std::uint16_t, mnemonic_count> row_of{};   // row index + 1, 0 for none

    LiftedOp lift(const DecodedInstruction& inst, std::uint64_t address) const {
        auto m = static_cast<std::size_t>(inst.mnemonic);
        if (m >= mnemonic_count || row_of[m] == 0) return declined();
        const FormRow& row = rows[row_of[m] - 1];
        return row.lift(inst, address, row.params);
    }
};

// Builds a table at compile time; a mnemonic listed twice is a compile error.
template <std::size_t N>
constexpr FormTable<N> make_form_table(const FormRow (&rows)[N]) {
    FormTable<N> table;
    for (std::size_t i = 0; i < N; ++i) {
        table.rows[i] = rows[i];
        auto m = static_cast<std::size_t>(rows[i].mnemonic);
        if (table.row_of[m] != 0) throw "mnemonic listed twice in one form table";
        table.row_of[m] = static_cast<std::uint16_t>(i + 1);
    }
    return table;
}

// The three groups, tried in this order by `lift_instruction`.
LiftedOp lift_vector_form(const DecodedInstruction& inst, std::uint64_t address);
LiftedOp lift_scalar_fp_form(const DecodedInstruction& inst, std::uint64_t address);
LiftedOp lift_general_form(const DecodedInstruction& inst, std::uint64_t address);

// ---------------------------------------------------------------------------
// Operand shapes

inline const Operand& operand(const DecodedInstruction& inst, int i) { return inst.operands[i]; }

// True when the instruction has exactly these operand kinds, in order.
inline bool has_shape(const DecodedInstruction& inst, std::initializer_list<OperandKind> kinds) {
    if (inst.operand_count != kinds.size()) return false;
    int i = 0;
    for (OperandKind kind : kinds) {
        if (inst.operands[i++].kind != kind) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// General registers

struct Gpr {
    RegRef reg;
    std::uint8_t is64;
};

inline RegRef zero_or_gpr(std::uint8_t num) {
    return num == 31 ? RegRef{RegForm::Zero, 31} : RegRef{RegForm::Gpr, num};
}
inline RegRef sp_or_gpr(std::uint8_t num) {
    return num == 31 ? RegRef{RegForm::Sp, 31} : RegRef{RegForm::Gpr, num};
}

// A general register (31 the zero register) or a register-or-SP (31 the stack
// pointer), with its width.
inline std::optional<Gpr> as_gpr(const Operand& op) {
    std::uint8_t is64 = op.width == 64 ? 1 : 0;
    if (op.kind == OperandKind::Reg) return Gpr{zero_or_gpr(op.reg), is64};
    if (op.kind == OperandKind::RegOrSp) return Gpr{sp_or_gpr(op.reg), is64};
    return std::nullopt;
}

// Any of the immediate kinds, as an unsigned 64-bit value.
inline std::optional<std::uint64_t> as_immediate(const Operand& op) {
    auto value = static_cast<std::uint64_t>(op.value);
    if (op.kind == OperandKind::Imm) return value;
    if (op.kind == OperandKind::ImmShifted) return op.amount < 64 ? value << op.amount : 0;
    return std::nullopt;
}

// The second operand of the integer operations.
inline std::optional<Operand2> as_operand2(const Operand& op) {
    Operand2 rhs{};
    if (auto imm = as_immediate(op)) {
        rhs.form = Operand2Form::Imm;
        rhs.value = *imm;
        return rhs;
    }
    if (op.kind == OperandKind::Reg) {
        rhs.form = Operand2Form::Shifted;
        rhs.shift = Shift::Lsl;
        rhs.reg = zero_or_gpr(op.reg);
        return rhs;
    }
    if (op.kind != OperandKind::ShiftedReg) return std::nullopt;
    rhs.reg = zero_or_gpr(op.reg);
    auto shifted = [&](Shift shift) {
        rhs.form = Operand2Form::Shifted;
        rhs.shift = shift;
        rhs.amount = op.amount;
        return rhs;
    };
    auto extended = [&](std::uint8_t width, std::uint8_t is_signed) {
        rhs.form = Operand2Form::Extended;
        rhs.width = width;
        rhs.is_signed = is_signed;
        rhs.left_shift = op.amount;
        return rhs;
    };
    switch (op.style) {
        case ShiftExtend::LSL: return shifted(Shift::Lsl);
        case ShiftExtend::LSR: return shifted(Shift::Lsr);
        case ShiftExtend::ASR: return shifted(Shift::Asr);
        case ShiftExtend::ROR: return shifted(Shift::Ror);
        case ShiftExtend::UXTB: return extended(8, 0);
        case ShiftExtend::UXTH: return extended(16, 0);
        case ShiftExtend::UXTW: return extended(32, 0);
        case ShiftExtend::UXTX: return extended(64, 0);
        case ShiftExtend::SXTB: return extended(8, 1);
        case ShiftExtend::SXTH: return extended(16, 1);
        case ShiftExtend::SXTW: return extended(32, 1);
        case ShiftExtend::SXTX: return extended(64, 1);
        default: return std::nullopt;
    }
}

// ---------------------------------------------------------------------------
// Addresses

inline std::optional<MemOperand> as_mem(const Operand& op) {
    MemOperand mem{};
    mem.base = sp_or_gpr(op.reg);
    switch (op.kind) {
        case OperandKind::MemPostIndex:
            mem.mode = MemMode::Immediate;
            mem.offset = static_cast<std::uint64_t>(op.value);
            mem.writeback = Writeback::PostIndex;
            return mem;
        case OperandKind::MemPreIndex:
            mem.mode = MemMode::Immediate;
            mem.offset = static_cast<std::uint64_t>(op.value);
            mem.writeback = op.writeback ? Writeback::PreIndex : Writeback::None;
            return mem;
        case OperandKind::MemRegOffset:
            break;
        default:
            return std::nullopt;
    }
    mem.index = zero_or_gpr(op.index);
    mem.shift = op.amount;
    switch (op.style) {
        case ShiftExtend::LSL:
        case ShiftExtend::UXTX: mem.mode = MemMode::IndexZeroExtended; mem.index_width = 64; return mem;
        case ShiftExtend::UXTW: mem.mode = MemMode::IndexZeroExtended; mem.index_width = 32; return mem;
        case ShiftExtend::SXTX: mem.mode = MemMode::IndexSignExtended; mem.index_width = 64; return mem;
        case ShiftExtend::SXTW: mem.mode = MemMode::IndexSignExtended; mem.index_width = 32; return mem;
        default: return std::nullopt;
    }
}

// ---------------------------------------------------------------------------
// SIMD and floating-point registers

inline constexpr std::uint8_t size_b = 0, size_h = 1, size_s = 2, size_d = 3, size_q = 4;

// A SIMD scalar register of size S or D: whether it is D. Half precision and
// other sizes give nothing.
inline std::optional<std::uint8_t> as_single_or_double(const Operand& op) {
    if (op.kind != OperandKind::VecScalar) return std::nullopt;
    if (op.width == size_s) return std::uint8_t{0};
    if (op.width == size_d) return std::uint8_t{1};
    return std::nullopt;
}

inline bool is_scalar(const Operand& op) { return op.kind == OperandKind::VecScalar; }
inline bool is_arranged(const Operand& op) { return op.kind == OperandKind::VecArranged; }
inline bool is_element(const Operand& op) { return op.kind == OperandKind::VecElement; }
inline bool is_gpr(const Operand& op) { return op.kind == OperandKind::Reg || op.kind == OperandKind::RegOrSp; }
inline bool is_immediate(const Operand& op) {
    return op.kind == OperandKind::Imm || op.kind == OperandKind::ImmShifted;
}

// Replicates the low 8 << size bits of `element` (all 64 for size D) across the
// low 64 bits, or all 128 bits when `full`.
inline Vec128 replicate(std::uint64_t element, std::uint8_t size, bool full) {
    std::uint64_t half = element;
    if (size < size_d) {
        unsigned bits = 8u << size;
        std::uint64_t v = element & ((std::uint64_t{1} << bits) - 1);
        half = 0;
        for (unsigned shift = 0; shift < 64; shift += bits) half |= v << shift;
    }
    return Vec128{half, full ? half : 0};
}

}  // namespace vantorel::recomp::forms
