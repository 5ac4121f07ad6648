#include "analysis/branch.hpp"
#include "common/bytes.hpp"

#include <array>

namespace vantorel::analysis {
namespace {

// The immediate field w[hi:lo], sign-extended and scaled by 4.
constexpr std::uint64_t branch_offset(std::uint32_t word, unsigned hi, unsigned lo) {
    const unsigned width = hi - lo + 1;
    const std::uint64_t field = bits(word, hi, lo);
    const std::uint64_t sign = std::uint64_t(1) << (width - 1);
    return ((field ^ sign) - sign) << 2;
}

// Where a direct branch keeps its offset; None for the classes without a target.
enum class OffsetField : std::uint8_t { None, Imm26, Imm19, Imm14 };

struct DirectForm {
    std::uint32_t mask;
    std::uint32_t value;
    BranchClass cls;
    OffsetField offset;
};

// Tried in order; the first row that matches decides. The UDF range (word < 0x10000)
// sits between the direct branches and BRK.
constexpr std::array<DirectForm, 5> kDirectBranches{{
    {0xfc000000, 0x94000000, BranchClass::Call, OffsetField::Imm26},        // BL
    {0xfc000000, 0x14000000, BranchClass::Branch, OffsetField::Imm26},      // B
    {0xff000010, 0x54000000, BranchClass::CondBranch, OffsetField::Imm19},  // B.cond
    {0x7e000000, 0x36000000, BranchClass::CondBranch, OffsetField::Imm14},  // TBZ, TBNZ
    {0x7e000000, 0x34000000, BranchClass::CondBranch, OffsetField::Imm19},  // CBZ, CBNZ
}};

constexpr std::array<DirectForm, 3> kExceptionForms{{
    {0xffe0001f, 0xd4200000, BranchClass::Trap, OffsetField::None},    // BRK
    {0xffe0001f, 0xd4400000, BranchClass::Trap, OffsetField::None},    // HLT
    {0xffffffff, 0xd69f03e0, BranchClass::Return, OffsetField::None},  // ERET
}};

std::uint64_t offset_of(std::uint32_t word, OffsetField field) {
    switch (field) {
        case OffsetField::Imm26: return branch_offset(word, 25, 0);
        case OffsetField::Imm19: return branch_offset(word, 23, 5);
        case OffsetField::Imm14: return branch_offset(word, 18, 5);
        case OffsetField::None: break;
    }
    return 0;
}

// The unconditional branch-to-register family, (w & 0xfe1f0000) == 0xd61f0000.
BranchInfo classify_register_branch(std::uint32_t word) {
    const std::uint32_t opc = bits(word, 24, 21);
    const std::uint32_t op3 = bits(word, 15, 10);
    const std::uint32_t op4 = bits(word, 4, 0);
    const auto rn = static_cast<std::uint8_t>(bits(word, 9, 5));
    const bool plain = op3 == 0 && op4 == 0;                     // BR, BLR, RET
    const bool zero_modifier = (op3 == 2 || op3 == 3) && op4 == 31;  // ..AAZ, ..ABZ
    const bool with_modifier = (word & 0xf800) == 0x0800;        // BRAA, BLRAA, ...
    switch (opc) {
        case 0b0000:
            if (plain || zero_modifier) return {BranchClass::IndirectBranch, rn, 0};
            break;
        case 0b0001:
            if (plain || zero_modifier) return {BranchClass::IndirectCall, 0, 0};
            break;
        case 0b0010:
            if (plain || (zero_modifier && rn == 31)) return {BranchClass::Return, 0, 0};
            break;
        case 0b1000:
            if (with_modifier) return {BranchClass::IndirectBranch, rn, 0};
            break;
        case 0b1001:
            if (with_modifier) return {BranchClass::IndirectCall, 0, 0};
            break;
        default: break;
    }
    return {};
}

// {Xn} as a mask, empty for register 31.
constexpr std::uint32_t reg_bit(std::uint32_t n) { return n == 31 ? 0 : 1u << n; }

// {Xn, Xn+1} for the register pairs of CASP and the exclusive pair forms.
constexpr std::uint32_t reg_pair_bits(std::uint32_t n) {
    return reg_bit(n) | (n < 30 ? reg_bit(n + 1) : 0);
}

struct Fields {
    std::uint32_t rd, rn, rt2, rm;
    bool vector;
};

constexpr Fields fields_of(std::uint32_t word) {
    return {bits(word, 4, 0), bits(word, 9, 5), bits(word, 14, 10), bits(word, 20, 16),
            bits(word, 26, 26) != 0};
}

std::uint32_t written_by_branch_or_system(std::uint32_t word) {
    const BranchClass cls = classify_branch(word, 0).cls;
    if (cls == BranchClass::Call || cls == BranchClass::IndirectCall) return CALL_CLOBBERS;
    if (word >= 0xd5280000 && word < 0xd5400000) return reg_bit(bits(word, 4, 0));  // SYSL, MRS
    return 0;
}

std::uint32_t written_by_register_data(std::uint32_t word) {
    if ((word & 0x1fe00000) == 0x1a400000) return 0;  // CCMP, CCMN
    return reg_bit(bits(word, 4, 0));
}

std::uint32_t written_by_fp_simd(std::uint32_t word) {
    const std::uint32_t rd = bits(word, 4, 0);
    if ((word & 0x5f20fc00) == 0x1e200000) {  // conversion between float and integer
        const std::uint32_t opcode = bits(word, 18, 16);
        const bool into_vector = opcode == 2 || opcode == 3 || opcode == 7;  // SCVTF, UCVTF, FMOV
        return into_vector ? 0 : reg_bit(rd);
    }
    if ((word & 0x5f200000) == 0x1e000000) {  // conversion between float and fixed point
        return bits(word, 18, 17) == 0 ? reg_bit(rd) : 0;
    }
    if ((word & 0xbfe08400) == 0x0e000400) {  // SMOV, UMOV
        const std::uint32_t imm4 = bits(word, 14, 11);
        if (imm4 == 0b0101 || imm4 == 0b0111) return reg_bit(rd);
    }
    return 0;
}

// The destination of a single-register load; empty for stores, prefetches and
// vector registers.
std::uint32_t single_load_target(std::uint32_t word, const Fields& f) {
    if (f.vector) return 0;
    const std::uint32_t opc = bits(word, 23, 22);
    const std::uint32_t size = bits(word, 31, 30);
    const bool loads = opc == 0b01 || opc == 0b11 || (opc == 0b10 && size != 0b11);
    return loads ? reg_bit(f.rd) : 0;
}

std::uint32_t written_by_load_store(std::uint32_t word) {
    const Fields f = fields_of(word);
    const std::uint32_t rt = f.rd;
    switch (bits(word, 29, 28)) {
        case 0b00: {  // exclusive, ordered, compare-and-swap; SIMD structures
            if (f.vector) return bits(word, 23, 23) ? reg_bit(f.rn) : 0;
            std::uint32_t mask = reg_pair_bits(f.rm);
            if (bits(word, 22, 22)) mask |= reg_pair_bits(rt) | reg_bit(f.rt2);
            return mask;
        }
        case 0b01:  // load literal; memory copy and set
            if (bits(word, 24, 24)) return reg_bit(f.rd) | reg_bit(f.rn) | reg_bit(f.rm);
            if (f.vector || bits(word, 31, 30) == 0b11) return 0;
            return reg_bit(rt);
        case 0b10: {  // register pairs
            std::uint32_t mask = 0;
            if (bits(word, 22, 22) && !f.vector) mask |= reg_bit(rt) | reg_bit(f.rt2);
            if (bits(word, 23, 23)) mask |= reg_bit(f.rn);
            return mask;
        }
        default: {  // single register
            const std::uint32_t target = single_load_target(word, f);
            if (bits(word, 24, 24)) return target;  // unsigned offset
            const std::uint32_t form = bits(word, 11, 10);
            if (bits(word, 21, 21)) {
                if (form == 0b00) return reg_bit(rt);  // atomic memory operations
                if (form == 0b10) return target;       // register offset
                return reg_bit(rt) | (bits(word, 11, 11) ? reg_bit(f.rn) : 0);  // LDRAA, LDRAB
            }
            if (form == 0b01 || form == 0b11) return target | reg_bit(f.rn);  // post-, pre-index
            return target;  // unscaled, unprivileged
        }
    }
}

}  // namespace

BranchInfo classify_branch(std::uint32_t word, std::uint64_t address) {
    for (const DirectForm& form : kDirectBranches) {
        if ((word & form.mask) == form.value) {
            return {form.cls, 0, address + offset_of(word, form.offset)};
        }
    }
    if (word < 0x10000) return {BranchClass::Trap, 0, 0};  // UDF #imm16
    for (const DirectForm& form : kExceptionForms) {
        if ((word & form.mask) == form.value) return {form.cls, 0, 0};
    }
    if ((word & 0xfe1f0000) == 0xd61f0000) return classify_register_branch(word);
    return {};
}

std::uint32_t written_registers(std::uint32_t word) {
    const Fields f = fields_of(word);
    switch (bits(word, 28, 25)) {
        case 0b0000: case 0b0001: case 0b0010: case 0b0011:  // reserved, SVE, unallocated
            return reg_bit(f.rd) | reg_bit(f.rn) | reg_bit(f.rm);
        case 0b1000: case 0b1001:  // data processing, immediate
            return reg_bit(f.rd);
        case 0b1010: case 0b1011:  // branches, exception generation, system
            return written_by_branch_or_system(word);
        case 0b0101: case 0b1101:  // data processing, register
            return written_by_register_data(word);
        case 0b0111: case 0b1111:  // scalar floating point and SIMD
            return written_by_fp_simd(word);
        default:  // 0100, 0110, 1100, 1110: loads and stores
            return written_by_load_store(word);
    }
}

}  // namespace vantorel::analysis
