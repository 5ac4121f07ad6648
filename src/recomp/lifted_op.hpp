// The lifted form of one AArch64 instruction word: what it does to the general
// registers, the flags, the vector registers, guest memory and the guest pc.
//
// One `LiftedOp` is made for every guest word, so the record is small (32 bytes)
// and plain: a kind byte and a payload whose meaning depends on the kind. It holds
// no guest address and no instruction word; PC-relative values are already absolute.
// Fields a kind does not list are zero and no consumer reads them.
#pragma once

#include <cstdint>
#include <type_traits>

namespace vantorel::recomp {

// Kinds 0 to 52 are data operations (the pc moves on to the next word); 53 to 63
// are control transfers and calls into the runtime.
enum class OpKind : std::uint8_t {
    ArithLogic = 0,
    MoveWide = 1,
    Bitfield = 2,
    Extract = 3,
    ShiftVar = 4,
    MulAdd = 5,
    MulAddLong = 6,
    MulHigh = 7,
    Divide = 8,
    CondSelect = 9,
    CondCompare = 10,
    BitOp = 11,
    SetConstant = 12,
    Load = 13,
    Store = 14,
    LoadPair = 15,
    StorePair = 16,
    ReadThreadPointer = 17,
    Crc32 = 18,
    Fence = 19,
    AtomicRmw = 20,
    CompareSwap = 21,
    Nop = 22,
    VecLoad = 23,
    VecStore = 24,
    VecLoadPair = 25,
    VecStorePair = 26,
    VecSetConstant = 27,
    VecMove = 28,
    GprToVec = 29,
    VecToGpr = 30,
    VecLogic = 31,
    VecBitSelect = 32,
    FpBinary = 33,
    FpUnary = 34,
    FpMulAdd = 35,
    FpCompare = 36,
    FpCondCompare = 37,
    FpCondSelect = 38,
    FpConvert = 39,
    IntToFp = 40,
    FpToInt = 41,
    VecLoadLane = 42,
    VecStoreLane = 43,
    VecFromGpr = 44,
    VecShuffle = 45,
    VecFpBinary = 46,
    VecFpUnary = 47,
    VecFpCompare = 48,
    VecIntBinary = 49,
    VecIntToFp = 50,
    VecIntUnary = 51,
    VecReduce = 52,
    DirectBranch = 53,
    ConditionalBranch = 54,
    DirectCall = 55,
    RegisterCall = 56,
    RegisterBranch = 57,
    FunctionReturn = 58,
    TrapInstruction = 59,
    SupervisorCall = 60,
    CounterRead = 61,
    WaitHint = 62,
    Unhandled = 63,
    // Inside the lifter only: no form accepted the instruction. `lift_word` turns it
    // into `Unhandled`, so it never reaches a back end.
    Declined = 255,
};

inline constexpr unsigned kind_count = 64;

// The text name of a kind ("ArithLogic"); "Declined" for 255, "?" for other values.
const char* kind_name(OpKind kind);

// ---------------------------------------------------------------------------
// Shared sub-records

// Register 31 is the zero register or the stack pointer depending on the
// instruction; the lifter decides, consumers never look at the number 31.
enum class RegForm : std::uint8_t { Gpr = 0, Zero = 1, Sp = 2 };

// One guest general-register operand; `num` is meaningful for `Gpr` only.
struct RegRef {
    RegForm form;
    std::uint8_t num;
};

enum class Shift : std::uint8_t { Lsl = 0, Lsr = 1, Asr = 2, Ror = 3 };

enum class Operand2Form : std::uint8_t { Imm = 0, Shifted = 1, Extended = 2 };

// The second operand of `ArithLogic` and `CondCompare`.
//   Imm:      value (already shifted or expanded)
//   Shifted:  reg shifted by amount (shift kind `shift`); reg is never `Sp`
//   Extended: the low `width` bits of reg, sign-extended when is_signed, then
//             shifted left by left_shift
struct Operand2 {
    Operand2Form form;
    std::uint8_t amount;
    Shift shift;
    RegRef reg;
    std::uint8_t width;
    std::uint8_t left_shift;
    std::uint8_t is_signed;
    std::uint64_t value;
};

enum class MemMode : std::uint8_t { IndexZeroExtended = 0, IndexSignExtended = 1, Immediate = 2 };
enum class Writeback : std::uint8_t { None = 0, PreIndex = 1, PostIndex = 2 };

// The address of a load or store, all arithmetic modulo 2^64.
//   Immediate:     base + offset; a post-index access uses the base itself
//   register forms: base + (extend(low index_width bits of index) << shift)
// Write-back stores the address (pre-index) or base + offset (post-index) into
// the base register; loaded values are written after the write-back.
struct MemOperand {
    std::uint64_t offset;       // signed byte offset of the immediate form
    MemMode mode;
    RegRef index;               // `Gpr` or `Zero`
    std::uint8_t index_width;   // 32 or 64
    std::uint8_t shift;
    RegRef base;                // `Gpr` or `Sp`
    Writeback writeback;
};

// A 128-bit vector value, low half first.
struct Vec128 {
    std::uint64_t lo;
    std::uint64_t hi;
};

// ---------------------------------------------------------------------------
// Operation codes of the kinds that carry one

enum class ArithOp : std::uint8_t { Add = 0, Sub = 1, And = 2, Orr = 3, Eor = 4, Bic = 5, Orn = 6, Eon = 7 };
enum class BitOpCode : std::uint8_t { Clz = 0, Rbit = 1, Rev = 2, Rev16 = 3, Rev32 = 4 };
enum class AtomicOp : std::uint8_t {
    Add = 0, Clr = 1, Eor = 2, Set = 3, Smax = 4, Smin = 5, Umax = 6, Umin = 7, Swap = 8,
};
enum class FpBinaryOp : std::uint8_t {
    Add = 0, Sub = 1, Mul = 2, Div = 3, Max = 4, Min = 5, MaxNm = 6, MinNm = 7, NMul = 8, Abd = 9,
};
enum class FpUnaryOp : std::uint8_t {
    Neg = 0, Abs = 1, Sqrt = 2, Floor = 3, Ceil = 4, Trunc = 5, RoundEven = 6, RoundAway = 7,
};
enum class BitSelect : std::uint8_t { Bsl = 0, Bit = 1, Bif = 2 };
enum class LaneMode : std::uint8_t { Replicate = 0, Insert = 1 };
enum class VecFpOp : std::uint8_t {
    Add = 0, Sub = 1, Mul = 2, Div = 3, Fmla = 4, Fmls = 5, AddPairwise = 6,
    Max = 7, Min = 8, MaxNm = 9, MinNm = 10,
};
enum class CompareOp : std::uint8_t { Eq = 0, Ge = 1, Gt = 2, Le = 3, Lt = 4 };
enum class VecIntOp : std::uint8_t { Add = 0, Sub = 1, Umin = 2, Umax = 3, Smin = 4, Smax = 5 };
enum class VecUnaryOp : std::uint8_t { ShiftLeft = 0, CompareZero = 1, PopCount = 2 };
enum class ReduceOp : std::uint8_t { Addv = 0, Umaxv = 1, Uminv = 2, Smaxv = 3, Sminv = 4, Uaddlv = 5, Saddlv = 6 };
enum class BranchForm : std::uint8_t { Condition = 0, CompareZero = 1, TestBit = 2 };

// ---------------------------------------------------------------------------
// Payloads, one per kind, fields in the order the lifter stores them. `is64`
// selects 64-bit (1) or 32-bit (0) operation; `size` of memory kinds is the
// access size log2, of vector kinds the element size log2 (0 B .. 3 D, 4 Q);
// `full` is 1 for a 128-bit arrangement; `is_double` selects double precision.

struct ArithLogic { ArithOp op; std::uint8_t is64; std::uint8_t set_flags; RegRef dst; RegRef src; Operand2 rhs; };
struct MoveWide { std::uint8_t shift; std::uint8_t is64; std::uint8_t invert; std::uint8_t keep; std::uint16_t imm16; RegRef dst; };
struct Bitfield { std::uint8_t immr; std::uint8_t imms; RegRef dst; RegRef src; std::uint8_t is64; std::uint8_t is_signed; std::uint8_t insert; };
struct Extract { std::uint8_t lsb; RegRef dst; RegRef rn; RegRef rm; std::uint8_t is64; };
struct ShiftVar { Shift shift; RegRef dst; RegRef rn; RegRef rm; std::uint8_t is64; };
struct MulAdd { RegRef dst; RegRef rn; RegRef rm; RegRef ra; std::uint8_t is64; std::uint8_t subtract; };
struct MulAddLong { RegRef dst; RegRef rn; RegRef rm; RegRef ra; std::uint8_t is_signed; std::uint8_t subtract; };
struct MulHigh { RegRef dst; RegRef rn; RegRef rm; std::uint8_t is_signed; };
struct Divide { RegRef dst; RegRef rn; RegRef rm; std::uint8_t is64; std::uint8_t is_signed; };
struct CondSelect { std::uint8_t cond; RegRef dst; RegRef rn; RegRef rm; std::uint8_t is64; std::uint8_t increment; std::uint8_t invert; };
struct CondCompare { std::uint8_t nzcv; std::uint8_t cond; std::uint8_t is64; std::uint8_t negate; RegRef rn; Operand2 rhs; };
struct BitOp { BitOpCode op; RegRef dst; RegRef rn; std::uint8_t is64; };
struct SetConstant { RegRef dst; std::uint64_t value; };
struct Load { std::uint8_t size; std::uint8_t is64; std::uint8_t is_signed; std::uint8_t acquire; RegRef dst; MemOperand mem; };
struct Store { std::uint8_t size; std::uint8_t release; RegRef src; MemOperand mem; };
struct LoadPair { std::uint8_t size; std::uint8_t is64; std::uint8_t is_signed; RegRef rt; RegRef rt2; MemOperand mem; };
struct StorePair { std::uint8_t size; RegRef rt; RegRef rt2; MemOperand mem; };
struct ReadThreadPointer { RegRef dst; std::uint8_t read_only; };
struct Crc32 { std::uint8_t size; RegRef dst; RegRef rn; RegRef rm; std::uint8_t castagnoli; };
struct AtomicRmw { std::uint8_t size; AtomicOp op; RegRef rs; RegRef rt; MemOperand mem; };
struct CompareSwap { std::uint8_t size; RegRef rs; RegRef rt; MemOperand mem; };
struct VecLoad { std::uint8_t vreg; std::uint8_t size; MemOperand mem; };
struct VecStore { std::uint8_t vreg; std::uint8_t size; MemOperand mem; };
struct VecLoadPair { std::uint8_t vt; std::uint8_t vt2; std::uint8_t size; MemOperand mem; };
struct VecStorePair { std::uint8_t vt; std::uint8_t vt2; std::uint8_t size; MemOperand mem; };
struct VecSetConstant { std::uint8_t vreg; Vec128 value; };
struct VecMove { std::uint8_t vd; std::uint8_t vn; std::uint8_t size; };
struct GprToVec { std::uint8_t vreg; std::uint8_t size; RegRef src; };
struct VecToGpr { std::uint8_t vreg; std::uint8_t size; std::uint8_t lane; RegRef dst; };
struct VecLogic { std::uint8_t vd; std::uint8_t vn; std::uint8_t vm; ArithOp op; std::uint8_t full; };
struct VecBitSelect { std::uint8_t vd; std::uint8_t vn; std::uint8_t vm; BitSelect selector; std::uint8_t full; };
struct FpBinary { std::uint8_t vd; std::uint8_t vn; std::uint8_t vm; FpBinaryOp op; std::uint8_t is_double; };
struct FpUnary { std::uint8_t vd; std::uint8_t vn; FpUnaryOp op; std::uint8_t is_double; };
struct FpMulAdd { std::uint8_t vd; std::uint8_t vn; std::uint8_t vm; std::uint8_t va; std::uint8_t is_double; std::uint8_t negate_addend; std::uint8_t negate_product; };
struct FpCompare { std::uint8_t vn; std::uint8_t is_double; std::uint8_t with_register; std::uint8_t vm; };
struct FpCondCompare { std::uint8_t vn; std::uint8_t vm; std::uint8_t nzcv; std::uint8_t cond; std::uint8_t is_double; };
struct FpCondSelect { std::uint8_t vd; std::uint8_t vn; std::uint8_t vm; std::uint8_t cond; std::uint8_t is_double; };
struct FpConvert { std::uint8_t vd; std::uint8_t vn; std::uint8_t to_double; };
struct IntToFp { std::uint8_t vd; std::uint8_t fbits; RegRef src; std::uint8_t src64; std::uint8_t is_double; std::uint8_t is_signed; };
struct FpToInt { std::uint8_t vn; RegRef dst; std::uint8_t dst64; std::uint8_t is_double; std::uint8_t is_signed; };
struct VecLoadLane { std::uint8_t vreg; std::uint8_t size; std::uint8_t full; LaneMode mode; std::uint8_t lane; MemOperand mem; };
struct VecStoreLane { std::uint8_t vreg; std::uint8_t size; std::uint8_t lane; MemOperand mem; };
struct VecFromGpr { std::uint8_t vreg; std::uint8_t size; RegRef src; LaneMode mode; std::uint8_t lane; std::uint8_t full; };
// Result byte i = byte indices[i] of first (0 to 15) : second (16 to 31); 0xff gives 0.
struct VecShuffle { std::uint8_t vd; std::uint8_t first; std::uint8_t second; std::uint8_t indices[16]; };
struct VecFpBinary { std::uint8_t vd; std::uint8_t vn; std::uint8_t vm; VecFpOp op; std::uint8_t is_double; std::uint8_t full; std::uint8_t by_element; std::uint8_t lane; std::uint8_t scalar; };
struct VecFpUnary { std::uint8_t vd; std::uint8_t vn; FpUnaryOp op; std::uint8_t is_double; std::uint8_t full; };
struct VecFpCompare { std::uint8_t vd; std::uint8_t vn; CompareOp op; std::uint8_t is_double; std::uint8_t full; std::uint8_t with_register; std::uint8_t vm; };
struct VecIntBinary { std::uint8_t size; std::uint8_t vd; std::uint8_t vn; std::uint8_t vm; VecIntOp op; std::uint8_t full; std::uint8_t pairwise; };
struct VecIntToFp { std::uint8_t vd; std::uint8_t vn; std::uint8_t is_double; std::uint8_t full; std::uint8_t is_signed; };
// arg: the shift of ShiftLeft, the `CompareOp` of CompareZero.
struct VecIntUnary { std::uint8_t size; std::uint8_t vd; std::uint8_t vn; VecUnaryOp op; std::uint8_t arg; std::uint8_t full; };
struct VecReduce { std::uint8_t size; std::uint8_t vd; std::uint8_t vn; ReduceOp op; std::uint8_t full; };
struct DirectBranch { std::uint64_t target; };
// Condition: cond; CompareZero: reg, is64, negate (CBNZ); TestBit: bit, reg, negate (TBNZ).
struct ConditionalBranch { BranchForm form; std::uint8_t cond; std::uint8_t bit; RegRef reg; std::uint8_t is64; std::uint8_t negate; std::uint64_t target; };
struct DirectCall { std::uint64_t target; };
struct RegisterCall { RegRef reg; };
struct RegisterBranch { RegRef reg; };
struct TrapInstruction { std::uint16_t imm16; };
struct SupervisorCall { std::uint16_t imm16; };
struct CounterRead { RegRef reg; };
// hint: 1 YIELD, 2 WFE, 3 WFI.
struct WaitHint { std::uint8_t hint; };

// The lifted operation: `kind` says which payload member is meaningful. Build one
// with `make_op`, which zeroes the bytes the payload does not cover.
struct LiftedOp {
    OpKind kind;
    union {
        std::uint64_t raw[3];
        ArithLogic arith_logic;
        MoveWide move_wide;
        Bitfield bitfield;
        Extract extract;
        ShiftVar shift_var;
        MulAdd mul_add;
        MulAddLong mul_add_long;
        MulHigh mul_high;
        Divide divide;
        CondSelect cond_select;
        CondCompare cond_compare;
        BitOp bit_op;
        SetConstant set_constant;
        Load load;
        Store store;
        LoadPair load_pair;
        StorePair store_pair;
        ReadThreadPointer read_thread_pointer;
        Crc32 crc32;
        AtomicRmw atomic_rmw;
        CompareSwap compare_swap;
        VecLoad vec_load;
        VecStore vec_store;
        VecLoadPair vec_load_pair;
        VecStorePair vec_store_pair;
        VecSetConstant vec_set_constant;
        VecMove vec_move;
        GprToVec gpr_to_vec;
        VecToGpr vec_to_gpr;
        VecLogic vec_logic;
        VecBitSelect vec_bit_select;
        FpBinary fp_binary;
        FpUnary fp_unary;
        FpMulAdd fp_mul_add;
        FpCompare fp_compare;
        FpCondCompare fp_cond_compare;
        FpCondSelect fp_cond_select;
        FpConvert fp_convert;
        IntToFp int_to_fp;
        FpToInt fp_to_int;
        VecLoadLane vec_load_lane;
        VecStoreLane vec_store_lane;
        VecFromGpr vec_from_gpr;
        VecShuffle vec_shuffle;
        VecFpBinary vec_fp_binary;
        VecFpUnary vec_fp_unary;
        VecFpCompare vec_fp_compare;
        VecIntBinary vec_int_binary;
        VecIntToFp vec_int_to_fp;
        VecIntUnary vec_int_unary;
        VecReduce vec_reduce;
        DirectBranch direct_branch;
        ConditionalBranch conditional_branch;
        DirectCall direct_call;
        RegisterCall register_call;
        RegisterBranch register_branch;
        TrapInstruction trap_instruction;
        SupervisorCall supervisor_call;
        CounterRead counter_read;
        WaitHint wait_hint;
    };
};

static_assert(sizeof(RegRef) == 2);
static_assert(sizeof(Operand2) == 16);
static_assert(sizeof(MemOperand) == 16);
static_assert(sizeof(LiftedOp) == 32, "a LiftedOp is made for every guest word: keep it at 32 bytes");
static_assert(std::is_trivially_copyable_v<LiftedOp> && std::is_standard_layout_v<LiftedOp>);

// A payload-free operation of the given kind, every payload byte zero.
inline LiftedOp make_op(OpKind kind) {
    LiftedOp op;
    op.kind = kind;
    op.raw[0] = op.raw[1] = op.raw[2] = 0;
    return op;
}

}  // namespace vantorel::recomp
