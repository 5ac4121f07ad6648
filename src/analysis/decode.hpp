// Decoding of single AArch64 words: whether a word belongs to the guest's
// instruction set, its mnemonic, and its operands in assembler order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::analysis {

// The guest's instruction set, which decides what "undecodable" means: ARMv8.5-A
// with LSE, RCpc (with immediate offsets), CRC, crypto, dot product, FP16 and
// FP16FML; no SVE or SME. Written as an LLVM feature string.
inline constexpr std::string_view kGuestFeatures =
    "+v8.5a,+lse,+rcpc,+rcpc-immo,+crc,+crypto,+dotprod,+fullfp16,+fp16fml,-sve,-sme";

// Every mnemonic of the guest's instruction set, in alphabetical order, plus
// `Invalid`. `B_cond` is B.cond.
enum class Mnemonic : std::uint16_t {
    Invalid,
#define VANTOREL_MNEMONIC(name) name,
#include "analysis/mnemonics.def"
#undef VANTOREL_MNEMONIC
};

// The upper-case text of a mnemonic ("LDAXP", "B.cond"); "INVALID" for `Invalid`.
std::string_view mnemonic_name(Mnemonic mnemonic);

// Shift and extend styles of shifted or extended register operands and of
// register-offset addresses.
enum class ShiftExtend : std::uint8_t {
    None, LSL, LSR, ASR, ROR, MSL, UXTB, UXTH, UXTW, UXTX, SXTB, SXTH, SXTW, SXTX,
};

enum class OperandKind : std::uint8_t {
    None,
    Reg,           // general register: reg (31 is the zero register), width
    RegOrSp,       // general register: reg (31 is SP), width
    ShiftedReg,    // general register with shift or extend: reg, width, style, amount
    Imm,           // immediate: value (logical bitmasks already expanded)
    ImmShifted,    // immediate shifted left: value << amount (MOVZ, ADD #imm, LSL #12)
    ImmMsl,        // MOVI/MVNI immediate: value << amount with the low amount bits set
    FpImm,         // floating-point immediate: value holds the bits of a double
    PcRel,         // PC-relative byte offset: value (a multiple of 4096 for ADRP)
    MemRegOffset,  // [reg, index, style #amount]; the index is a W register for UXTW and SXTW
    MemPreIndex,   // [reg, #value], with writeback [reg, #value]!
    MemPostIndex,  // [reg], #value
    MemPostIndexReg,  // [reg], index (structure loads and stores)
    Cond,          // condition code: value (0 EQ .. 15 NV)
    SysReg,        // system register: value = o0:op1:CRn:CRm:op2 (15 bits)
    SysCr,         // CRn or CRm operand of SYS: value
    VecScalar,     // SIMD scalar register: reg, width = size code (0 B, 1 H, 2 S, 3 D, 4 Q)
    VecArranged,   // SIMD register with arrangement: reg, full, width = element size code
    VecElement,    // SIMD element: reg, width = element size code, lane
    VecList,       // register list: reg (first), count, full, width = element size code
    VecListLane,   // register list with lane: reg (first), count, width, lane
};

// One operand slot. Which fields mean something depends on `kind` (see above).
struct Operand {
    OperandKind kind = OperandKind::None;
    std::uint8_t reg = 0;
    std::uint8_t index = 0;   // index register of MemRegOffset
    std::uint8_t width = 0;   // general registers: 32 or 64; SIMD: a size code
    ShiftExtend style = ShiftExtend::None;
    std::uint8_t amount = 0;
    std::uint8_t lane = 0;
    std::uint8_t count = 0;
    bool full = false;        // 128-bit (Q) arrangement
    bool writeback = false;   // MemPreIndex with "!"
    std::int64_t value = 0;

    friend bool operator==(const Operand&, const Operand&) = default;
};

// One decoded word. `payload` carries what some mnemonics keep outside their
// operands: the condition of B.cond, the option (CRm) of DMB and DSB, op1 of SYS and
// SYSL, and the ordering bits of the atomics (bit 1 acquire, bit 0 release).
struct DecodedInstruction {
    Mnemonic mnemonic = Mnemonic::Invalid;
    std::uint16_t opcode = 0;   // the decoder's own number of the exact encoding
    std::uint8_t payload = 0;
    std::uint8_t operand_count = 0;
    std::array<Operand, 4> operands{};
};

// The instruction of a word, or none when the word is undecodable: outside the
// guest's instruction set, or one of FMLAL, FMLAL2, FMLSL, FMLSL2. Operands are
// filled for the forms that lifting reads (general-register integer, load and
// store, branch and system forms, scalar floating point and the vector forms);
// other instructions come with their mnemonic and no operands.
std::optional<DecodedInstruction> decode_a64(std::uint32_t word);

// The assembler text of a word as LLVM's AArch64 printer writes it in
// disassemblies: aliases preferred, immediates in hexadecimal, a single blank
// after the mnemonic ("mov x0, x1", "ldr w0, [x1, #0x4]"); PC-relative targets as
// offsets ("b #0x10"). None when `decode_a64` gives none.
std::optional<std::string> instruction_text(std::uint32_t word);

}  // namespace vantorel::analysis
