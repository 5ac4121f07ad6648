// Operands from the instruction bits, one reader per encoding class. The classes
// follow the A64 encoding tables; each reader trusts that the word is a valid
// instruction of its class and fills the slots in assembler order.
#include "analysis/operands.hpp"
#include "common/bytes.hpp"

#include <array>
#include <bit>

namespace vantorel::analysis {
namespace {

// Tests one bit of the instruction word, with bit 0 as the least significant. The readers use it
// for one-bit fields such as sf (bit 31), V (bit 26) and Q (bit 30).
constexpr bool bit(std::uint32_t word, unsigned n) { return ((word >> n) & 1) != 0; }

constexpr std::int64_t sign_extend(std::uint64_t value, unsigned width) {
    // Flipping the sign bit and then subtracting it leaves 0..2^(width-1)-1 unchanged and maps the
    // upper half to negatives. For example, with width 9 and value 0x1ff, sign is 0x100, the xor
    // gives 0xff, and 0xff - 0x100 = -1. The value must already fit in `width` bits, and width
    // must be 1..64.
    const std::uint64_t sign = std::uint64_t(1) << (width - 1);
    return static_cast<std::int64_t>((value ^ sign) - sign);
}

// The standard A64 register fields: Rd/Rt at bits 4..0, Rn at 9..5, Rm/Rs at 20..16 and Ra at
// 14..10. Pair loads and stores reuse ra() as their second transfer register Rt2.
constexpr std::uint8_t rd(std::uint32_t w) { return static_cast<std::uint8_t>(bits(w, 4, 0)); }
constexpr std::uint8_t rn(std::uint32_t w) { return static_cast<std::uint8_t>(bits(w, 9, 5)); }
constexpr std::uint8_t rm(std::uint32_t w) { return static_cast<std::uint8_t>(bits(w, 20, 16)); }
constexpr std::uint8_t ra(std::uint32_t w) { return static_cast<std::uint8_t>(bits(w, 14, 10)); }

// SIMD size codes of scalar registers.
constexpr std::uint8_t kSizeB = 0, kSizeH = 1, kSizeS = 2, kSizeD = 3, kSizeQ = 4;

// --- operand makers -------------------------------------------------------------

Operand reg(std::uint8_t n, bool is64) {
    // A width of 64 or 32 selects X or W naming. Kind Reg is used where field value 31 is the zero
    // register, and reg_or_sp marks slots where A64 reads 31 as the stack pointer.
    return {.kind = OperandKind::Reg, .reg = n, .width = std::uint8_t(is64 ? 64 : 32)};
}
Operand reg_or_sp(std::uint8_t n, bool is64) {
    return {.kind = OperandKind::RegOrSp, .reg = n, .width = std::uint8_t(is64 ? 64 : 32)};
}
// Also used for extended-register operands. There `is64` is the width of the index register, not
// of the operation, so add_sub_extended passes its own index64.
Operand shifted(std::uint8_t n, bool is64, ShiftExtend style, unsigned amount) {
    return {.kind = OperandKind::ShiftedReg, .reg = n, .width = std::uint8_t(is64 ? 64 : 32),
            .style = style, .amount = std::uint8_t(amount)};
}
Operand imm(std::uint64_t value) {
    // The unsigned value is stored in a signed 64-bit slot. A bitmask with bit 63 set therefore
    // reads back as a negative `value`, and anyone reading it must reinterpret it as unsigned.
    return {.kind = OperandKind::Imm, .value = static_cast<std::int64_t>(value)};
}
Operand imm_shifted(std::uint64_t value, unsigned amount) {
    // Value and shift are kept apart rather than multiplied together. A MOVZ with hw=2 therefore
    // gives value imm16 and amount 32, not imm16 << 32.
    return {.kind = OperandKind::ImmShifted, .style = ShiftExtend::LSL,
            .amount = std::uint8_t(amount), .value = static_cast<std::int64_t>(value)};
}
Operand imm_msl(std::uint64_t value, unsigned amount) {
    return {.kind = OperandKind::ImmMsl, .style = ShiftExtend::MSL, .amount = std::uint8_t(amount),
            .value = static_cast<std::int64_t>(value)};
}
Operand fp_imm(std::uint64_t double_bits) {
    // `value` holds the raw IEEE double bit pattern, not a numeric value. Readers either pass
    // fp_immediate_bits output or a literal 0.
    return {.kind = OperandKind::FpImm, .value = static_cast<std::int64_t>(double_bits)};
}
// A byte offset from the instruction's own address. Each caller has already applied the
// instruction's scaling (×4 for branches, ×4096 for ADRP).
Operand pc_rel(std::int64_t offset) { return {.kind = OperandKind::PcRel, .value = offset}; }
Operand cond(unsigned code) { return {.kind = OperandKind::Cond, .value = code}; }
Operand mem_offset(std::uint8_t base, std::int64_t offset, bool writeback = false) {
    // The plain offset form and the pre-index form share kind MemPreIndex. `writeback` true means
    // [Xn, #imm]! and false means [Xn, #imm]. Readers pass offset 0 for a bare [Xn].
    return {.kind = OperandKind::MemPreIndex, .reg = base, .writeback = writeback, .value = offset};
}
Operand mem_post(std::uint8_t base, std::int64_t offset) {
    return {.kind = OperandKind::MemPostIndex, .reg = base, .value = offset};
}
Operand mem_post_reg(std::uint8_t base, std::uint8_t index) {
    // Post-increment by a register. It is used only by the single-structure SIMD loads and stores
    // when Rm is not 31.
    return {.kind = OperandKind::MemPostIndexReg, .reg = base, .index = index};
}
Operand mem_reg_offset(std::uint8_t base, std::uint8_t index, ShiftExtend style, unsigned amount) {
    // `amount` is the left shift applied to the index register. It is 0 when the S bit is clear,
    // and log2 of the access size when it is set.
    return {.kind = OperandKind::MemRegOffset, .reg = base, .index = index, .style = style,
            .amount = std::uint8_t(amount)};
}
// Holds the raw bits 19..5 of MRS/MSR (o0:op1:CRn:CRm:op2) packed as in the word. It is not
// converted into a name.
Operand sys_reg(std::uint32_t encoding) { return {.kind = OperandKind::SysReg, .value = encoding}; }
Operand sys_cr(std::uint32_t value) { return {.kind = OperandKind::SysCr, .value = value}; }
Operand scalar(std::uint8_t n, unsigned size) {
    // For vector operands, `width` carries a kSize code (0 B through 4 Q), not a bit count as in
    // reg().
    return {.kind = OperandKind::VecScalar, .reg = n, .width = std::uint8_t(size)};
}
Operand arranged(std::uint8_t n, bool full, unsigned element) {
    // `full` is the Q bit, choosing a 128-bit or 64-bit register. With element kSizeS, full gives
    // 4S and not full gives 2S.
    return {.kind = OperandKind::VecArranged, .reg = n, .width = std::uint8_t(element), .full = full};
}
Operand element(std::uint8_t n, unsigned size, unsigned lane) {
    return {.kind = OperandKind::VecElement, .reg = n, .width = std::uint8_t(size),
            .lane = std::uint8_t(lane)};
}
Operand list(std::uint8_t first, bool full, unsigned size) {
    // The count is always 1 because only one-register lists are built in this file. `full` and
    // `size` give the arrangement, the same way arranged() does.
    return {.kind = OperandKind::VecList, .reg = first, .width = std::uint8_t(size), .count = 1,
            .full = full};
}
Operand list_lane(std::uint8_t first, unsigned size, unsigned lane) {
    return {.kind = OperandKind::VecListLane, .reg = first, .width = std::uint8_t(size),
            .lane = std::uint8_t(lane), .count = 1};
}

void put(DecodedInstruction& inst, std::initializer_list<Operand> operands) {
    // Replaces the whole operand list and sets operand_count to the number written. At most four
    // operands are ever passed here, so inst.operands must hold at least four. A reader that
    // returns before calling put leaves operand_count as it was.
    std::uint8_t i = 0;
    for (const Operand& op : operands) inst.operands[i++] = op;
    inst.operand_count = i;
}

// --- immediate expansions -------------------------------------------------------

// The bitmask immediate of the logical instructions (N:immr:imms) at the given width.
std::uint64_t logical_bitmask(unsigned n, unsigned immr, unsigned imms, unsigned width) {
    // N:NOT(imms) has its highest set bit at len. That gives an element size of 2^len bits, from 2
    // to 64. For example, N=0 and imms=0b111100 give ~imms&0x3f = 0b11, bit_width 2, len 1, size
    // 2.
    const unsigned len = std::bit_width((n << 6) | (~imms & 0x3f)) - 1;
    const unsigned size = 1u << len;
    const unsigned s = imms & (size - 1);
    const unsigned r = immr & (size - 1);
    // Both masks treat 64 specially, because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t size_mask = size == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << size) - 1;
    const std::uint64_t ones = s + 1 == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << (s + 1)) - 1;
    // This rotates the s+1 ones right by r within one element. r==0 is handled separately because
    // ones << size would be a shift by 64 when size is 64.
    std::uint64_t element = r == 0 ? ones : ((ones >> r) | (ones << (size - r))) & size_mask;
    // Replicates the element by doubling until it covers the register width. For example, size 2
    // with s=0 and r=0 gives element 0b01, which becomes 0x55555555 for width 32.
    for (unsigned filled = size; filled < width; filled *= 2) element |= element << filled;
    // W forms keep only the low 32 bits of the result.
    return width == 64 ? element : element & 0xffffffff;
}

// The double whose 8-bit encoding abcdefgh the floating-point moves carry.
std::uint64_t fp_immediate_bits(std::uint32_t imm8) {
    const std::uint64_t sign = (imm8 >> 7) & 1;
    const std::uint64_t b = (imm8 >> 6) & 1;
    const std::uint64_t cd = (imm8 >> 4) & 3;
    const std::uint64_t efgh = imm8 & 15;
    // Builds the double with sign at bit 63, NOT(b) at bit 62, b copied into bits 61..54, cd at
    // 53..52 and efgh at 51..48. For example, imm8 0x70 gives sign 0 and b 1, so bit 62 is 0, bits
    // 61..54 are all ones, and cd=3. The result is 0x3ff0000000000000, which is 1.0.
    return (sign << 63) | ((b ^ 1) << 62) | (b ? std::uint64_t(0xff) << 54 : 0) | (cd << 52) |
           (efgh << 48);
}

// The 64-bit MOVI immediate: every bit of abcdefgh becomes a byte of ones or zeros.
std::uint64_t byte_mask_immediate(std::uint32_t imm8) {
    // Bit i of imm8 sets byte i of the result. For example, imm8 0x81 gives 0xff000000000000ff.
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 8; ++i) {
        if ((imm8 >> i) & 1) value |= std::uint64_t(0xff) << (8 * i);
    }
    return value;
}

unsigned fp_scalar_size(std::uint32_t type) {  // the ftype field: 00 S, 01 D, 11 H
    // The result is a kSize code, used both as a scalar register size and as log2 of its byte
    // width. ftype 0 gives S=2, 1 gives D=3, and 3 gives H=1.
    constexpr std::array<std::uint8_t, 4> kSizes{kSizeS, kSizeD, kSizeQ, kSizeH};
    return kSizes[type & 3];
}

// Indexed by the 2-bit shift field, in encoding order 0..3.
constexpr std::array<ShiftExtend, 4> kShifts{ShiftExtend::LSL, ShiftExtend::LSR, ShiftExtend::ASR,
                                             ShiftExtend::ROR};
// Indexed by the 3-bit option field. Entries 0..3 are the unsigned extends for B, H, W and X, and
// 4..7 are the matching signed ones.
constexpr std::array<ShiftExtend, 8> kExtends{ShiftExtend::UXTB, ShiftExtend::UXTH,
                                              ShiftExtend::UXTW, ShiftExtend::UXTX,
                                              ShiftExtend::SXTB, ShiftExtend::SXTH,
                                              ShiftExtend::SXTW, ShiftExtend::SXTX};

bool is_prefetch(Mnemonic m) {
    // Prefetches name a prefetch operation instead of a transfer register. The load/store readers
    // therefore return early for them and set no operands.
    return m == Mnemonic::PRFM || m == Mnemonic::PRFUM || m == Mnemonic::RPRFM;
}

// --- data processing, immediate ---------------------------------------------------

void pc_relative_address(std::uint32_t w, DecodedInstruction& inst) {
    // immhi (bits 23..5) sits above immlo (bits 30..29) to form a signed 21-bit value. For
    // example, immhi 1 and immlo 0 give imm 4: ADR gets offset 4, while ADRP (bit 31 set) gets 4 ×
    // 4096 = 16384 bytes.
    const std::uint64_t imm = (bits(w, 23, 5) << 2) | bits(w, 30, 29);
    const std::int64_t offset = sign_extend(imm, 21);
    put(inst, {reg(rd(w), true), pc_rel(bit(w, 31) ? offset * 4096 : offset)});
}

void add_sub_immediate(std::uint32_t w, DecodedInstruction& inst) {
    const bool is64 = bit(w, 31);
    const bool sets_flags = bit(w, 29);
    // When S is set, Rd field 31 is the zero register, so it is plain reg(); otherwise Rd may be
    // SP. The 12-bit immediate gets amount 12 when bit 22 is set, so imm12 1 with sh set means
    // 4096.
    put(inst, {sets_flags ? reg(rd(w), is64) : reg_or_sp(rd(w), is64), reg_or_sp(rn(w), is64),
               imm_shifted(bits(w, 21, 10), bit(w, 22) ? 12 : 0)});
}

void logical_immediate(std::uint32_t w, DecodedInstruction& inst) {
    const bool is64 = bit(w, 31);
    // opc 11 is the flag-setting ANDS form, whose Rd is the zero register. Rn of logical
    // immediates is never SP, so it is always reg(). N comes from bit 22 and only matters for
    // 64-bit forms.
    const bool sets_flags = bits(w, 30, 29) == 3;
    const std::uint64_t mask =
        logical_bitmask(bits(w, 22, 22), bits(w, 21, 16), bits(w, 15, 10), is64 ? 64 : 32);
    put(inst, {sets_flags ? reg(rd(w), is64) : reg_or_sp(rd(w), is64), reg(rn(w), is64), imm(mask)});
}

void move_wide(std::uint32_t w, DecodedInstruction& inst) {
    // hw (bits 22..21) times 16 gives the shift of imm16: 0, 16, 32 or 48.
    put(inst, {reg(rd(w), bit(w, 31)), imm_shifted(bits(w, 20, 5), 16 * bits(w, 22, 21))});
}

void bitfield(std::uint32_t w, DecodedInstruction& inst) {
    const bool is64 = bit(w, 31);
    // immr and imms are emitted raw. Aliases such as a shift or bitfield-extract form are not
    // derived here.
    put(inst, {reg(rd(w), is64), reg(rn(w), is64), imm(bits(w, 21, 16)), imm(bits(w, 15, 10))});
}

void extract(std::uint32_t w, DecodedInstruction& inst) {
    const bool is64 = bit(w, 31);
    // The last immediate is the lsb position taken from imms.
    put(inst, {reg(rd(w), is64), reg(rn(w), is64), reg(rm(w), is64), imm(bits(w, 15, 10))});
}

// --- branches, exceptions, system -----------------------------------------------

void branch_immediate(std::uint32_t w, DecodedInstruction& inst) {
    // imm26 counts words, so multiplying by 4 gives a byte range of about ±128 MiB.
    put(inst, {pc_rel(sign_extend(bits(w, 25, 0), 26) * 4)});
}

void conditional_branch(std::uint32_t w, DecodedInstruction& inst) {
    // The condition code goes in `payload` rather than an operand slot. This class's mask requires
    // bit 4 to be zero.
    inst.payload = static_cast<std::uint8_t>(bits(w, 3, 0));
    put(inst, {pc_rel(sign_extend(bits(w, 23, 5), 19) * 4)});
}

void compare_and_branch(std::uint32_t w, DecodedInstruction& inst) {
    // sf (bit 31) picks W or X for the tested register. imm19 counts words, giving about ±1 MiB.
    put(inst, {reg(rd(w), bit(w, 31)), pc_rel(sign_extend(bits(w, 23, 5), 19) * 4)});
}

void test_and_branch(std::uint32_t w, DecodedInstruction& inst) {
    // The bit number is b5:b40, in the range 0..63. b5 also selects X, since bits 32..63 exist
    // only in X registers.
    const std::uint32_t bit_number = (bits(w, 31, 31) << 5) | bits(w, 23, 19);
    put(inst, {reg(rd(w), bit(w, 31)), imm(bit_number), pc_rel(sign_extend(bits(w, 18, 5), 14) * 4)});
}

void exception(std::uint32_t w, DecodedInstruction& inst) { put(inst, {imm(bits(w, 20, 5))}); }

void permanently_undefined(std::uint32_t w, DecodedInstruction& inst) {
    put(inst, {imm(bits(w, 15, 0))});
}

void branch_register(std::uint32_t w, DecodedInstruction& inst) {
    const Mnemonic m = inst.mnemonic;
    // Only BR, BLR and RET get the Xn operand. RET carries it even when it names x30. Other
    // mnemonics in this class get no operands.
    if (m == Mnemonic::BR || m == Mnemonic::BLR || m == Mnemonic::RET) put(inst, {reg(rn(w), true)});
}

void move_from_system(std::uint32_t w, DecodedInstruction& inst) {
    // MRS puts the general register first and the system register second. move_to_system below
    // uses the reverse order for MSR.
    put(inst, {reg(rd(w), true), sys_reg(bits(w, 19, 5))});
}

void move_to_system(std::uint32_t w, DecodedInstruction& inst) {
    put(inst, {sys_reg(bits(w, 19, 5)), reg(rd(w), true)});
}

void hint(std::uint32_t w, DecodedInstruction& inst) {
    // Only the generic HINT mnemonic gets its 7-bit CRm:op2 number. Hints decoded under their own
    // names get no operands.
    if (inst.mnemonic == Mnemonic::HINT) put(inst, {imm(bits(w, 11, 5))});
}

void barrier(std::uint32_t w, DecodedInstruction& inst) {
    // The barrier option CRm goes into payload, and no operand slots are filled.
    inst.payload = static_cast<std::uint8_t>(bits(w, 11, 8));
}

void system_instruction(std::uint32_t w, DecodedInstruction& inst) {
    // op1 is stored in payload before the mnemonic test, so every mnemonic in this class carries
    // it. Only SYS receives the Cn, Cm, op2 and Xt operands.
    inst.payload = static_cast<std::uint8_t>(bits(w, 18, 16));
    if (inst.mnemonic != Mnemonic::SYS) return;
    put(inst, {sys_cr(bits(w, 15, 12)), sys_cr(bits(w, 11, 8)), imm(bits(w, 7, 5)), reg(rd(w), true)});
}

// --- loads and stores -----------------------------------------------------------

// The transfer register of a single-register load or store.
Operand transfer_register(std::uint32_t w) {
    const std::uint32_t size = bits(w, 31, 30);
    const std::uint32_t opc = bits(w, 23, 22);
    // With V (bit 26) set, bit 1 of opc selects the 128-bit Q register. Otherwise the size field
    // is the kSize code directly. Example: an S-register load has size 2.
    if (bit(w, 26)) return scalar(rd(w), (opc & 2) ? kSizeQ : size);
    // For general registers, opc 2 and 3 are the sign-extending loads, whose destination width
    // comes from opc rather than size. Otherwise size 3 means X.
    if (opc == 2) return reg(rd(w), true);   // sign-extending to X
    if (opc == 3) return reg(rd(w), false);  // sign-extending to W
    return reg(rd(w), size == 3);
}

// log2 of the access size of a single-register load or store.
unsigned access_scale(std::uint32_t w) {
    // Gives log2 of the byte count, which equals the kSize code of the transfer register. Q
    // accesses (V with opc bit 1) give 4, meaning 16 bytes.
    return (bit(w, 26) && (bits(w, 23, 22) & 2)) ? 4 : bits(w, 31, 30);
}

void exclusive_or_ordered(std::uint32_t w, DecodedInstruction& inst) {
    const bool is64 = bits(w, 31, 30) == 3;
    const bool o2 = bit(w, 23), o1 = bit(w, 21);
    // o2 and o1 choose the form. The exclusive forms (o2 clear) match neither branch and get no
    // operands.
    if (o2 && !o1) {  // LDAR, STLR, LDLAR, STLLR
        put(inst, {reg(rd(w), is64), mem_offset(rn(w), 0)});
    } else if (o2 && o1) {  // CAS
        // payload bit 1 is L (bit 22, acquire) and bit 0 is o0 (bit 15, release), so CASAL carries
        // 3. Rs (the compare value) comes before Rt.
        inst.payload = static_cast<std::uint8_t>((bit(w, 22) << 1) | bit(w, 15));
        put(inst, {reg(rm(w), is64), reg(rd(w), is64), mem_offset(rn(w), 0)});
    }
}

void ordered_unscaled(std::uint32_t w, DecodedInstruction& inst) {  // LDAPUR, STLUR
    const std::uint32_t size = bits(w, 31, 30);
    const std::uint32_t opc = bits(w, 23, 22);
    // opc 2 is a sign-extending load to X. opc 0 or 1 follows the access size, X only for size 3.
    // opc 3 is a sign-extending load to W.
    const bool is64 = opc == 2 || (opc < 2 && size == 3);
    put(inst, {reg(rd(w), is64), mem_offset(rn(w), sign_extend(bits(w, 20, 12), 9))});
}

void load_literal(std::uint32_t w, DecodedInstruction& inst) {
    const std::uint32_t opc = bits(w, 31, 30);
    const Operand offset = pc_rel(sign_extend(bits(w, 23, 5), 19) * 4);
    if (bit(w, 26)) {
        // opc 0, 1 and 2 map to S, D and Q by adding kSizeS.
        put(inst, {scalar(rd(w), opc + kSizeS), offset});
    } else if (opc != 3) {
        // opc 0 loads W and opc 1 loads X. opc 2 loads a sign-extended word into X, which is why
        // any nonzero opc is 64-bit. opc 3 is a prefetch and gets no operands.
        put(inst, {reg(rd(w), opc != 0), offset});
    }
}

void load_store_pair(std::uint32_t w, DecodedInstruction& inst) {
    const std::uint32_t opc = bits(w, 31, 30);
    Operand rt, rt2;
    unsigned scale;
    if (bit(w, 26)) {
        // SIMD pairs scale by their register size: opc 0, 1 and 2 give S, D and Q (4, 8 and 16
        // bytes).
        scale = opc + 2;
        rt = scalar(rd(w), scale);
        rt2 = scalar(ra(w), scale);
    } else {
        // opc 2 gives 64-bit pairs scaled by 8. opc 0 and 1 scale by 4, and opc 1 still names X
        // registers because it sign-extends words.
        scale = opc == 2 ? 3 : 2;
        rt = reg(rd(w), opc != 0);
        rt2 = reg(ra(w), opc != 0);
    }
    // imm7 is signed and counts access units. For example, in an X pair imm7 0x7e is -2, giving -2
    // × 8 = -16.
    const std::int64_t offset = sign_extend(bits(w, 21, 15), 7) * (std::int64_t(1) << scale);
    // Bits 24..23 select the addressing form: 1 is post-index and 3 is pre-index with writeback. 0
    // and 2 are both plain offsets.
    switch (bits(w, 24, 23)) {
        case 1: put(inst, {rt, rt2, mem_post(rn(w), offset)}); break;
        case 3: put(inst, {rt, rt2, mem_offset(rn(w), offset, true)}); break;
        default: put(inst, {rt, rt2, mem_offset(rn(w), offset)}); break;
    }
}

void load_store_unsigned_offset(std::uint32_t w, DecodedInstruction& inst) {
    if (is_prefetch(inst.mnemonic)) return;
    // imm12 is unsigned and scaled by the access size. For example, an X load with imm12 2
    // addresses [Xn, #16].
    const std::int64_t offset = std::int64_t(bits(w, 21, 10)) << access_scale(w);
    put(inst, {transfer_register(w), mem_offset(rn(w), offset)});
}

void load_store_immediate9(std::uint32_t w, DecodedInstruction& inst) {
    if (is_prefetch(inst.mnemonic)) return;
    const std::int64_t offset = sign_extend(bits(w, 20, 12), 9);
    switch (bits(w, 11, 10)) {
        case 0: put(inst, {transfer_register(w), mem_offset(rn(w), offset)}); break;        // unscaled
        case 1: put(inst, {transfer_register(w), mem_post(rn(w), offset)}); break;          // post-index
        case 3: put(inst, {transfer_register(w), mem_offset(rn(w), offset, true)}); break;  // pre-index
        // The unprivileged forms (bits 11..10 = 2) get no operands.
        default: break;  // unprivileged
    }
}

void load_store_register_offset(std::uint32_t w, DecodedInstruction& inst) {
    if (is_prefetch(inst.mnemonic)) return;
    const std::uint32_t option = bits(w, 15, 13);
    // Option 3 is shown as LSL, not through kExtends. When S is set the amount is log2 of the
    // access size, so an X load uses LSL #3, a W load #2 and a byte load #0.
    const ShiftExtend style = option == 3 ? ShiftExtend::LSL : kExtends[option];
    const unsigned amount = bit(w, 12) ? access_scale(w) : 0;
    put(inst, {transfer_register(w), mem_reg_offset(rn(w), rm(w), style, amount)});
}

void atomic_memory(std::uint32_t w, DecodedInstruction& inst) {
    const bool is64 = bits(w, 31, 30) == 3;
    // Bit 15 set with opc 100 is the load-acquire form, which has only Rt and [Xn]. All other
    // atomic operations take Rs, Rt and [Xn].
    if (bit(w, 15) && bits(w, 14, 12) == 4) {  // LDAPR
        put(inst, {reg(rd(w), is64), mem_offset(rn(w), 0)});
        return;
    }
    // payload bit 1 is A (bit 23, acquire) and bit 0 is R (bit 22, release).
    inst.payload = static_cast<std::uint8_t>((bit(w, 23) << 1) | bit(w, 22));
    put(inst, {reg(rm(w), is64), reg(rd(w), is64), mem_offset(rn(w), 0)});
}

// LD1, ST1 (single structure) and LD1R of one register; post-indexed when `post`.
void single_structure(std::uint32_t w, DecodedInstruction& inst, bool post) {
    const Mnemonic m = inst.mnemonic;
    // Only one-register LD1, ST1 and LD1R are handled. The multi-register structure instructions
    // that share these classes get no operands.
    if (m != Mnemonic::LD1 && m != Mnemonic::ST1 && m != Mnemonic::LD1R) return;
    const std::uint32_t opcode = bits(w, 15, 13);
    const std::uint32_t size = bits(w, 11, 10);
    const std::uint32_t q = bits(w, 30, 30), s = bits(w, 12, 12);
    Operand registers;
    unsigned element_size;
    switch (opcode) {
        // For byte lanes the index is Q:S:size, which can reach lane 15.
        case 0: element_size = 0; registers = list_lane(rd(w), 0, (q << 3) | (s << 2) | size); break;
        // For halfword lanes the index is Q:S:size<1>. Bit 0 of size is not used.
        case 2: element_size = 1; registers = list_lane(rd(w), 1, (q << 2) | (s << 1) | (size >> 1)); break;
        case 4:
            // size 0 selects a 32-bit lane with index Q:S (0..3). Any other size selects a 64-bit
            // lane with index Q (0..1).
            element_size = size == 0 ? 2 : 3;
            registers = list_lane(rd(w), element_size, size == 0 ? (q << 1) | s : q);
            break;
        // Opcode 6 is the replicating load. It has a whole-list arrangement from size and Q, and
        // no lane.
        case 6: element_size = size; registers = list(rd(w), q != 0, size); break;
        default: return;
    }
    Operand address = mem_offset(rn(w), 0);
    if (post) {
        // With Rm 31 the post-increment is an immediate equal to one element's bytes, so an S lane
        // gives #4. Otherwise Xm is added after the access.
        address = rm(w) == 31 ? mem_post(rn(w), std::int64_t(1) << element_size)
                              : mem_post_reg(rn(w), rm(w));
    }
    put(inst, {registers, address});
}

void single_structure_offset(std::uint32_t w, DecodedInstruction& inst) {
    single_structure(w, inst, false);
}
void single_structure_post(std::uint32_t w, DecodedInstruction& inst) {
    single_structure(w, inst, true);
}

// --- data processing, register --------------------------------------------------

void logical_shifted(std::uint32_t w, DecodedInstruction& inst) {
    const bool is64 = bit(w, 31);
    // The shift type comes from bits 23..22 and the amount from imm6. add_sub_shifted reuses this
    // reader because its field layout is the same.
    put(inst, {reg(rd(w), is64), reg(rn(w), is64),
               shifted(rm(w), is64, kShifts[bits(w, 23, 22)], bits(w, 15, 10))});
}

void add_sub_shifted(std::uint32_t w, DecodedInstruction& inst) { logical_shifted(w, inst); }

void add_sub_extended(std::uint32_t w, DecodedInstruction& inst) {
    const bool is64 = bit(w, 31);
    const bool sets_flags = bit(w, 29);
    const std::uint32_t option = bits(w, 15, 13);
    // The index register is X only for the UXTX/SXTX options of a 64-bit operation. The extend
    // amount imm3 comes from bits 12..10.
    const bool index64 = is64 && (option & 3) == 3;
    put(inst, {sets_flags ? reg(rd(w), is64) : reg_or_sp(rd(w), is64), reg_or_sp(rn(w), is64),
               shifted(rm(w), index64, kExtends[option], bits(w, 12, 10))});
}

void conditional_compare(std::uint32_t w, DecodedInstruction& inst) {
    const bool is64 = bit(w, 31);
    // Bit 11 chooses between an imm5 second operand and Rm. The nzcv fallback value comes from
    // bits 3..0 and the condition from bits 15..12.
    const Operand second = bit(w, 11) ? imm(bits(w, 20, 16)) : reg(rm(w), is64);
    put(inst, {reg(rn(w), is64), second, imm(bits(w, 3, 0)), cond(bits(w, 15, 12))});
}

void conditional_select(std::uint32_t w, DecodedInstruction& inst) {
    const bool is64 = bit(w, 31);
    put(inst, {reg(rd(w), is64), reg(rn(w), is64), reg(rm(w), is64), cond(bits(w, 15, 12))});
}

void data_processing_2(std::uint32_t w, DecodedInstruction& inst) {
    const bool is64 = bit(w, 31);
    const std::uint32_t opcode = bits(w, 15, 10);
    if (opcode >= 0x10 && opcode <= 0x17) {  // CRC32, CRC32C
        // CRC32 accumulates in W registers. The data register is X only when sz (bits 11..10) is
        // 3.
        put(inst, {reg(rd(w), false), reg(rn(w), false), reg(rm(w), bits(w, 11, 10) == 3)});
    } else if (opcode == 2 || opcode == 3 || (opcode >= 8 && opcode <= 11)) {  // divide, shift
        put(inst, {reg(rd(w), is64), reg(rn(w), is64), reg(rm(w), is64)});
    }
}

void data_processing_1(std::uint32_t w, DecodedInstruction& inst) {
    if (bits(w, 20, 16) != 0 || bits(w, 15, 10) > 5) return;  // RBIT, REV*, CLZ, CLS only
    const bool is64 = bit(w, 31);
    put(inst, {reg(rd(w), is64), reg(rn(w), is64)});
}

void data_processing_3(std::uint32_t w, DecodedInstruction& inst) {
    const bool is64 = bit(w, 31);
    switch (bits(w, 23, 21)) {
        case 0:  // MADD, MSUB
            put(inst, {reg(rd(w), is64), reg(rn(w), is64), reg(rm(w), is64), reg(ra(w), is64)});
            break;
        case 1: case 5:  // SMADDL, SMSUBL, UMADDL, UMSUBL
            // The widening multiplies take W sources and write and accumulate in X.
            put(inst, {reg(rd(w), true), reg(rn(w), false), reg(rm(w), false), reg(ra(w), true)});
            break;
        case 2: case 6:  // SMULH, UMULH
            put(inst, {reg(rd(w), true), reg(rn(w), true), reg(rm(w), true)});
            break;
        default: break;
    }
}

// --- scalar floating point ------------------------------------------------------

unsigned ftype_size(std::uint32_t w) { return fp_scalar_size(bits(w, 23, 22)); }

void fp_multiply_add(std::uint32_t w, DecodedInstruction& inst) {
    const unsigned size = ftype_size(w);
    put(inst, {scalar(rd(w), size), scalar(rn(w), size), scalar(rm(w), size), scalar(ra(w), size)});
}

void fp_binary(std::uint32_t w, DecodedInstruction& inst) {
    const unsigned size = ftype_size(w);
    put(inst, {scalar(rd(w), size), scalar(rn(w), size), scalar(rm(w), size)});
}

void fp_unary(std::uint32_t w, DecodedInstruction& inst) {
    const unsigned size = ftype_size(w);
    const std::uint32_t opcode = bits(w, 20, 15);
    // For FCVT, the destination precision comes from the low two opcode bits through the ftype
    // table. FCVT Dd, Sn has opcode 5, giving D, with source ftype 0 giving S.
    const bool converts = opcode == 4 || opcode == 5 || opcode == 7;  // FCVT
    put(inst, {scalar(rd(w), converts ? fp_scalar_size(opcode & 3) : size), scalar(rn(w), size)});
}

void fp_compare(std::uint32_t w, DecodedInstruction& inst) {
    const unsigned size = ftype_size(w);
    // When bit 3 is set the comparison is against zero, so the second operand is fp_imm(0) instead
    // of Rm.
    put(inst, {scalar(rn(w), size), bit(w, 3) ? fp_imm(0) : scalar(rm(w), size)});
}

void fp_conditional_compare(std::uint32_t w, DecodedInstruction& inst) {
    const unsigned size = ftype_size(w);
    put(inst, {scalar(rn(w), size), scalar(rm(w), size), imm(bits(w, 3, 0)), cond(bits(w, 15, 12))});
}

void fp_conditional_select(std::uint32_t w, DecodedInstruction& inst) {
    const unsigned size = ftype_size(w);
    put(inst, {scalar(rd(w), size), scalar(rn(w), size), scalar(rm(w), size), cond(bits(w, 15, 12))});
}

void fp_immediate(std::uint32_t w, DecodedInstruction& inst) {
    put(inst, {scalar(rd(w), ftype_size(w)), fp_imm(fp_immediate_bits(bits(w, 20, 13)))});
}

void fp_integer_conversion(std::uint32_t w, DecodedInstruction& inst) {
    const bool is64 = bit(w, 31);
    const std::uint32_t opcode = bits(w, 18, 16);
    // ftype 2 is handled here before ftype_size is used. Opcode 6 moves the upper 64-bit lane out
    // into X, and the other opcode moves X into it.
    if (bits(w, 23, 22) == 2) {  // FMOV to and from the upper half, Vn.D[1]
        if (opcode == 6) put(inst, {reg(rd(w), true), element(rn(w), kSizeD, 1)});
        else put(inst, {element(rd(w), kSizeD, 1), reg(rn(w), true)});
        return;
    }
    const unsigned size = ftype_size(w);
    // SCVTF, UCVTF and FMOV-to-FP write an FP register from a general register. The remaining
    // opcodes go the other way, so the operand order flips.
    const bool into_vector = opcode == 2 || opcode == 3 || opcode == 7;  // SCVTF, UCVTF, FMOV
    if (into_vector) put(inst, {scalar(rd(w), size), reg(rn(w), is64)});
    else put(inst, {reg(rd(w), is64), scalar(rn(w), size)});
}

void fp_fixed_conversion(std::uint32_t w, DecodedInstruction& inst) {
    const bool is64 = bit(w, 31);
    const unsigned size = ftype_size(w);
    // The scale field encodes 64 minus the number of fraction bits. For example, scale 48 gives 16
    // fraction bits.
    const Operand fraction_bits = imm(64 - bits(w, 15, 10));
    if (bits(w, 18, 16) >= 2) put(inst, {scalar(rd(w), size), reg(rn(w), is64), fraction_bits});
    else put(inst, {reg(rd(w), is64), scalar(rn(w), size), fraction_bits});
}

// --- Advanced SIMD ----------------------------------------------------------------

bool q_bit(std::uint32_t w) { return bit(w, 30); }

// Element size code of the floating-point vector forms: S, or D when sz is set.
unsigned fp_element(std::uint32_t w) { return kSizeS + bits(w, 22, 22); }

void simd_copy(std::uint32_t w, DecodedInstruction& inst) {
    const std::uint32_t imm5 = bits(w, 20, 16), imm4 = bits(w, 14, 11);
    // The lowest set bit of imm5 gives the element size, and the bits above it give the lane. For
    // example, imm5 0b01100 gives size 2 (S) and lane 1. imm5 0 gives countr_zero 32 and 0b10000
    // gives 4, and both are rejected.
    const unsigned size = std::countr_zero(imm5);
    if (size > 3) return;
    const unsigned lane = imm5 >> (size + 1);
    const bool full = q_bit(w);
    if (bit(w, 29)) {  // INS (element)
        // The source lane is imm4 shifted down by the element size. For an S element, imm4 0b1000
        // gives lane 2.
        put(inst, {element(rd(w), size, lane), element(rn(w), size, imm4 >> size)});
        return;
    }
    switch (imm4) {
        case 0: put(inst, {arranged(rd(w), full, size), element(rn(w), size, lane)}); break;  // DUP
        // The general-register source of DUP is X only for D elements.
        case 1: put(inst, {arranged(rd(w), full, size), reg(rn(w), size == 3)}); break;      // DUP
        case 3: put(inst, {element(rd(w), size, lane), reg(rn(w), size == 3)}); break;       // INS
        // For SMOV/UMOV, the destination is X when Q is set and W otherwise.
        case 5: case 7: put(inst, {reg(rd(w), full), element(rn(w), size, lane)}); break;    // SMOV, UMOV
        default: break;
    }
}

void simd_scalar_copy(std::uint32_t w, DecodedInstruction& inst) {  // DUP (scalar)
    const std::uint32_t imm5 = bits(w, 20, 16);
    const unsigned size = std::countr_zero(imm5);
    if (size > 3) return;
    put(inst, {scalar(rd(w), size), element(rn(w), size, imm5 >> (size + 1))});
}

void simd_modified_immediate(std::uint32_t w, DecodedInstruction& inst) {
    const bool full = q_bit(w), op = bit(w, 29);
    const std::uint32_t cmode = bits(w, 15, 12);
    // imm8 is a:b:c from bits 18..16 placed above defgh from bits 9..5.
    const std::uint32_t imm8 = (bits(w, 18, 16) << 5) | bits(w, 9, 5);
    if (cmode == 0xf) {  // FMOV (vector, immediate)
        // With bit 11 set this is the half-precision form, which gets no operands.
        if (bit(w, 11)) return;  // half precision
        put(inst, {arranged(rd(w), full, op ? kSizeD : kSizeS), fp_imm(fp_immediate_bits(imm8))});
    } else if (cmode == 0xe) {
        // cmode 0xe: op 0 gives byte MOVI with imm8 as is. op 1 expands each bit to a byte,
        // writing Dd when Q is clear or the 2D arrangement when Q is set.
        if (!op) put(inst, {arranged(rd(w), full, kSizeB), imm(imm8)});
        else if (!full) put(inst, {scalar(rd(w), kSizeD), imm(byte_mask_immediate(imm8))});
        else put(inst, {arranged(rd(w), true, kSizeD), imm(byte_mask_immediate(imm8))});
    } else if ((cmode & 0x9) == 0x0) {  // 32-bit shifted
        // cmode 0, 2, 4 and 6 shift imm8 by 0, 8, 16 or 24 in 32-bit lanes. The op bit is not
        // consulted here.
        put(inst, {arranged(rd(w), full, kSizeS), imm_shifted(imm8, 8 * ((cmode >> 1) & 3))});
    } else if ((cmode & 0xd) == 0x8) {  // 16-bit shifted
        // cmode 8 and 10 shift imm8 by 0 or 8 in 16-bit lanes.
        put(inst, {arranged(rd(w), full, kSizeH), imm_shifted(imm8, 8 * ((cmode >> 1) & 1))});
    } else if ((cmode & 0xe) == 0xc) {  // shifting ones in
        // cmode 12 and 13 shift ones in by 8 or 16. Odd cmode values below 12 match no branch and
        // get no operands.
        put(inst, {arranged(rd(w), full, kSizeS), imm_msl(imm8, (cmode & 1) ? 16 : 8)});
    }
}

void simd_shift_immediate(std::uint32_t w, DecodedInstruction& inst) {
    const std::uint32_t immh = bits(w, 22, 19);
    const std::uint32_t shift = bits(w, 22, 16);  // immh:immb
    // The highest set bit of immh gives the element size: 0001 is B, 001x is H, 01xx is S and 1xxx
    // is D. immh is never zero here, because decode_operands tries the modified-immediate class
    // first.
    const unsigned size = std::bit_width(immh) - 1;
    const unsigned element_bits = 8u << size;
    const bool full = q_bit(w);
    const Mnemonic m = inst.mnemonic;
    if (m == Mnemonic::SHL) {
        // The left shift is immh:immb minus the element width. For example, immh:immb 19 with immh
        // 0b0010 means H (16 bits) and SHL #3.
        put(inst, {arranged(rd(w), full, size), arranged(rn(w), full, size), imm(shift - element_bits)});
    } else if (m == Mnemonic::SCVTF || m == Mnemonic::UCVTF) {
        // Fixed-point conversions encode fraction bits as 2 × element width minus immh:immb. For
        // example, S lanes with 56 give 64 - 56 = 8 fraction bits.
        put(inst, {arranged(rd(w), full, size), arranged(rn(w), full, size),
                   imm(2 * element_bits - shift)});
    }
}

void simd_indexed_element(std::uint32_t w, DecodedInstruction& inst, bool is_scalar) {
    const Mnemonic m = inst.mnemonic;
    if (m != Mnemonic::FMLA && m != Mnemonic::FMLS && m != Mnemonic::FMUL && m != Mnemonic::FMULX) return;
    const std::uint32_t size = bits(w, 23, 22);
    const std::uint32_t h = bits(w, 11, 11), l = bits(w, 21, 21), mbit = bits(w, 20, 20);
    unsigned element_size, lane;
    std::uint8_t index_reg = static_cast<std::uint8_t>(bits(w, 19, 16));
    switch (size) {
        // Half-precision elements index lanes with H:L:M (0..7), and the index register is only 4
        // bits, V0..V15.
        case 0: element_size = kSizeH; lane = (h << 2) | (l << 1) | mbit; break;
        // For S elements, M becomes bit 4 of the index register and the lane is H:L (0..3).
        case 2: element_size = kSizeS; lane = (h << 1) | l; index_reg |= mbit << 4; break;
        // For D elements the lane is just H. size 1 has no floating-point form and returns with no
        // operands.
        case 3: element_size = kSizeD; lane = h; index_reg |= mbit << 4; break;
        default: return;
    }
    const Operand vm = element(index_reg, element_size, lane);
    if (is_scalar) {
        put(inst, {scalar(rd(w), element_size), scalar(rn(w), element_size), vm});
    } else {
        const bool full = q_bit(w);
        put(inst, {arranged(rd(w), full, element_size), arranged(rn(w), full, element_size), vm});
    }
}

void simd_vector_indexed(std::uint32_t w, DecodedInstruction& inst) {
    simd_indexed_element(w, inst, false);
}
void simd_scalar_indexed(std::uint32_t w, DecodedInstruction& inst) {
    simd_indexed_element(w, inst, true);
}

// Element size of the three-same forms: logical operations work on bytes, the
// floating-point half of the table (opcode 0x18 and up) on S or D.
unsigned three_same_element(std::uint32_t w) {
    const std::uint32_t opcode = bits(w, 15, 11);
    // Opcode 0x03 is the logical group, where bits 23..22 select the operation rather than a size,
    // so the elements are always bytes.
    if (opcode == 0x03) return kSizeB;
    if (opcode >= 0x18) return fp_element(w);
    return bits(w, 23, 22);
}

void simd_three_same(std::uint32_t w, DecodedInstruction& inst) {
    const bool full = q_bit(w);
    const unsigned size = three_same_element(w);
    put(inst, {arranged(rd(w), full, size), arranged(rn(w), full, size), arranged(rm(w), full, size)});
}

void simd_scalar_three_same(std::uint32_t w, DecodedInstruction& inst) {
    const unsigned size = three_same_element(w);
    put(inst, {scalar(rd(w), size), scalar(rn(w), size), scalar(rm(w), size)});
}

void simd_two_register_misc(std::uint32_t w, DecodedInstruction& inst) {
    const bool full = q_bit(w);
    const unsigned size = bits(w, 23, 22);
    const Operand vd = arranged(rd(w), full, size), vn = arranged(rn(w), full, size);
    switch (inst.mnemonic) {
        case Mnemonic::REV16: case Mnemonic::REV32: case Mnemonic::REV64: case Mnemonic::CNT:
            put(inst, {vd, vn});
            break;
        case Mnemonic::XTN: case Mnemonic::XTN2:
            // The narrowing source is always a full register whose elements are twice the
            // destination size.
            put(inst, {vd, arranged(rn(w), true, size + 1)});
            break;
        case Mnemonic::CMEQ: case Mnemonic::CMGE: case Mnemonic::CMGT: case Mnemonic::CMLE:
        case Mnemonic::CMLT:
            put(inst, {vd, vn, imm(0)});
            break;
        case Mnemonic::FCMEQ: case Mnemonic::FCMGE: case Mnemonic::FCMGT: case Mnemonic::FCMLE:
        case Mnemonic::FCMLT: {
            const unsigned fp = fp_element(w);
            put(inst, {arranged(rd(w), full, fp), arranged(rn(w), full, fp), fp_imm(0)});
            break;
        }
        case Mnemonic::FABS: case Mnemonic::FNEG: case Mnemonic::FSQRT: case Mnemonic::FRINTN:
        case Mnemonic::FRINTM: case Mnemonic::FRINTP: case Mnemonic::FRINTZ: case Mnemonic::FRINTA:
        case Mnemonic::FRINTX: case Mnemonic::FRINTI: case Mnemonic::SCVTF: case Mnemonic::UCVTF: {
            const unsigned fp = fp_element(w);
            put(inst, {arranged(rd(w), full, fp), arranged(rn(w), full, fp)});
            break;
        }
        default: break;
    }
}

void simd_across_lanes(std::uint32_t w, DecodedInstruction& inst) {
    const unsigned size = bits(w, 23, 22);
    const Operand vn = arranged(rn(w), q_bit(w), size);
    switch (inst.mnemonic) {
        case Mnemonic::ADDV: case Mnemonic::SMAXV: case Mnemonic::SMINV: case Mnemonic::UMAXV:
        case Mnemonic::UMINV:
            put(inst, {scalar(rd(w), size), vn});
            break;
        case Mnemonic::SADDLV: case Mnemonic::UADDLV:
            // The long sums write a scalar one size larger than the source elements.
            put(inst, {scalar(rd(w), size + 1), vn});
            break;
        default: break;
    }
}

void simd_scalar_pairwise(std::uint32_t w, DecodedInstruction& inst) {
    const std::uint32_t opcode = bits(w, 16, 12);
    if (bit(w, 29) && opcode == 0x0d) {  // FADDP, single or double
        const unsigned size = fp_element(w);
        // For single precision, the two source elements fill a 64-bit 2S register. For double
        // precision, they fill a full 2D register.
        put(inst, {scalar(rd(w), size), arranged(rn(w), size == kSizeD, size)});
    } else if (!bit(w, 29) && opcode == 0x1b) {  // ADDP
        // Integer ADDP (scalar) always sums the two D lanes of a full register.
        put(inst, {scalar(rd(w), kSizeD), arranged(rn(w), true, kSizeD)});
    }
}

void simd_permute(std::uint32_t w, DecodedInstruction& inst) {
    const bool full = q_bit(w);
    const unsigned size = bits(w, 23, 22);
    put(inst, {arranged(rd(w), full, size), arranged(rn(w), full, size), arranged(rm(w), full, size)});
}

void simd_extract(std::uint32_t w, DecodedInstruction& inst) {
    const bool full = q_bit(w);
    // imm4 is the starting byte index into the concatenated source registers.
    put(inst, {arranged(rd(w), full, kSizeB), arranged(rn(w), full, kSizeB),
               arranged(rm(w), full, kSizeB), imm(bits(w, 14, 11))});
}

// --- the class table ------------------------------------------------------------

using OperandReader = void (*)(std::uint32_t, DecodedInstruction&);

// A word belongs to a class when word & mask equals value. `read` then fills the operands from
// that word.
struct EncodingClass {
    std::uint32_t mask;
    std::uint32_t value;
    OperandReader read;
};

// Tried in order; the first class whose bits match reads the operands.
constexpr std::array kClasses = std::to_array<EncodingClass>({
    // data processing, immediate
    {0x1f000000, 0x10000000, pc_relative_address},
    {0x1f800000, 0x11000000, add_sub_immediate},
    {0x1f800000, 0x12000000, logical_immediate},
    {0x1f800000, 0x12800000, move_wide},
    {0x1f800000, 0x13000000, bitfield},
    {0x1f800000, 0x13800000, extract},
    // branches, exception generation, system
    {0x7c000000, 0x14000000, branch_immediate},
    {0xff000010, 0x54000000, conditional_branch},
    {0x7e000000, 0x34000000, compare_and_branch},
    {0x7e000000, 0x36000000, test_and_branch},
    {0xff000000, 0xd4000000, exception},
    {0xffff0000, 0x00000000, permanently_undefined},
    {0xfe1ffc1f, 0xd61f0000, branch_register},
    {0xfff00000, 0xd5300000, move_from_system},
    {0xfff00000, 0xd5100000, move_to_system},
    {0xfffff01f, 0xd503201f, hint},
    {0xfffff0df, 0xd503309f, barrier},  // DSB, DMB
    {0xffd80000, 0xd5080000, system_instruction},  // SYS, SYSL
    // loads and stores
    {0x3f000000, 0x08000000, exclusive_or_ordered},
    {0x3f200c00, 0x19000000, ordered_unscaled},
    {0x3b000000, 0x18000000, load_literal},
    {0x3a000000, 0x28000000, load_store_pair},
    {0x3b000000, 0x39000000, load_store_unsigned_offset},
    {0x3b200000, 0x38000000, load_store_immediate9},
    {0x3b200c00, 0x38200800, load_store_register_offset},
    {0x3f200c00, 0x38200000, atomic_memory},
    {0xbf9f0000, 0x0d000000, single_structure_offset},
    {0xbf800000, 0x0d800000, single_structure_post},
    // data processing, register
    {0x1f000000, 0x0a000000, logical_shifted},
    {0x1f200000, 0x0b000000, add_sub_shifted},
    {0x1f200000, 0x0b200000, add_sub_extended},
    {0x1fe00000, 0x1a400000, conditional_compare},
    {0x1fe00000, 0x1a800000, conditional_select},
    {0x5fe00000, 0x1ac00000, data_processing_2},
    {0x5fe00000, 0x5ac00000, data_processing_1},
    {0x1f000000, 0x1b000000, data_processing_3},
    // scalar floating point
    {0x5f000000, 0x1f000000, fp_multiply_add},
    {0x5f201fe0, 0x1e201000, fp_immediate},
    {0x5f203c00, 0x1e202000, fp_compare},
    {0x5f207c00, 0x1e204000, fp_unary},
    {0x5f200c00, 0x1e200400, fp_conditional_compare},
    {0x5f200c00, 0x1e200800, fp_binary},
    {0x5f200c00, 0x1e200c00, fp_conditional_select},
    {0x5f20fc00, 0x1e200000, fp_integer_conversion},
    {0x5f200000, 0x1e000000, fp_fixed_conversion},
    // Advanced SIMD
    {0x9fe08400, 0x0e000400, simd_copy},
    {0xdfe08400, 0x5e000400, simd_scalar_copy},
    {0x9ff80400, 0x0f000400, simd_modified_immediate},
    {0x9f800400, 0x0f000400, simd_shift_immediate},
    {0x9f000400, 0x0f000000, simd_vector_indexed},
    {0xdf000400, 0x5f000000, simd_scalar_indexed},
    {0x9f200400, 0x0e200400, simd_three_same},
    {0xdf200400, 0x5e200400, simd_scalar_three_same},
    {0x9f3e0c00, 0x0e200800, simd_two_register_misc},
    {0x9f3e0c00, 0x0e300800, simd_across_lanes},
    {0xdf3e0c00, 0x5e300800, simd_scalar_pairwise},
    {0xbf208c00, 0x0e000800, simd_permute},
    {0xbfe08400, 0x2e000000, simd_extract},
});

}  // namespace

void decode_operands(std::uint32_t word, DecodedInstruction& inst) {
    // Readers switch on inst.mnemonic, so the mnemonic must already be set before this runs. A
    // word that matches no class leaves inst untouched. The order matters where one pattern
    // contains another: every word matching the modified-immediate class also matches the
    // shift-immediate pattern with immh zero. The earlier entry takes it, so simd_shift_immediate
    // never sees an immh whose bit_width is zero.
    for (const EncodingClass& cls : kClasses) {
        if ((word & cls.mask) == cls.value) {
            cls.read(word, inst);
            return;
        }
    }
}

}  // namespace vantorel::analysis
