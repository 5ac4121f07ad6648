/*
 * Turns decoded instructions into the text llvm-mc prints with aliases off, and rewrites llvm-mc's
 * own lines into one canonical form so the two strings can be compared. render_instruction joins
 * render_mnemonic with one rendered operand each. It has special cases for register-offset
 * addresses with LSL and for extended third operands beside the stack pointer. canonical_llvm_text
 * and canonical_text turn hexadecimal into signed decimal, floats into %.17g, drop zero offsets
 * and zero extend amounts, and map bitfield aliases back to BFM, SBFM or UBFM. render_mov_alias
 * covers the MOV spelling llvm-mc keeps for MOVZ, MOVN and ORR immediate.
 */
#include "llvm_text.hpp"

#include <cstdlib>
#include <cstring>
#include <regex>
#include <vector>

#include <fmt/format.h>

namespace vantorel::testing {
namespace {

using analysis::DecodedInstruction;
using analysis::Mnemonic;
using analysis::Operand;
using analysis::OperandKind;
using analysis::ShiftExtend;

// Indexed by the 4-bit condition field, in encoding order.
constexpr const char* kConditions[] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                       "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};
// Indexed by the ShiftExtend value, so it must follow that enum's order. shift_suffix also
// compares styles against MSL by that order.
constexpr const char* kStyles[] = {"",     "lsl",  "lsr",  "asr",  "ror",  "msl",  "uxtb",
                                   "uxth", "uxtw", "uxtx", "sxtb", "sxth", "sxtw", "sxtx"};
// Indexed by log2 of the element or register size in bytes: 0 is b, 4 is q.
constexpr char kScalarLetters[] = {'b', 'h', 's', 'd', 'q'};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Register 31 is the stack pointer or the zero register depending on `sp`. For example, gpr(31,
// 32, true) is "wsp" and gpr(3, 64, false) is "x3".
std::string gpr(unsigned n, unsigned width, bool sp) {
    if (n == 31) return sp ? (width == 64 ? "sp" : "wsp") : (width == 64 ? "xzr" : "wzr");
    return fmt::format("{}{}", width == 64 ? 'x' : 'w', n);
}

std::string arrangement(bool full, unsigned element) {
    // The lane count is the vector's bytes (16 full, 8 half) shifted down by the log2 element
    // size. Full with element 2 gives 16 >> 2 = 4, so "4s"; half with element 0 gives "8b".
    const unsigned lanes = (full ? 16 : 8) >> element;
    return fmt::format("{}{}", lanes, kScalarLetters[element]);
}

std::string number(std::int64_t v) { return fmt::format("#{}", v); }

std::string fp_number(std::int64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return fmt::format("#{:.17g}", d);
}

std::string shift_suffix(ShiftExtend style, unsigned amount) {
    const char* name = kStyles[static_cast<int>(style)];
    // LSL #0 prints nothing, and styles up to MSL always print their amount. Extends print the
    // amount only when it is non-zero. For example, (UXTW, 0) gives ", uxtw" and (ASR, 0) gives ",
    // asr #0".
    if (style == ShiftExtend::LSL) return amount == 0 ? "" : fmt::format(", lsl #{}", amount);
    if (style <= ShiftExtend::MSL) return fmt::format(", {} #{}", name, amount);
    return amount == 0 ? fmt::format(", {}", name) : fmt::format(", {} #{}", name, amount);
}

// log2 of the access size of a single-register load or store, from its mnemonic and
// transfer register.
unsigned access_log2(const DecodedInstruction& inst) {
    const Operand& rt = inst.operands[0];
    // For a SIMD&FP transfer register, the width field is already the log2 size. Integer loads and
    // stores take byte and halfword sizes from the mnemonic, otherwise the register width: an X
    // register gives 3 and a W register gives 2.
    if (rt.kind == OperandKind::VecScalar) return rt.width;
    switch (inst.mnemonic) {
        case Mnemonic::LDRB: case Mnemonic::STRB: case Mnemonic::LDRSB: return 0;
        case Mnemonic::LDRH: case Mnemonic::STRH: case Mnemonic::LDRSH: return 1;
        case Mnemonic::LDRSW: return 2;
        default: return rt.width == 64 ? 3 : 2;
    }
}

// An operand kind outside the switch renders as "?".
std::string render_operand(const Operand& op) {
    switch (op.kind) {
        case OperandKind::None: return "";
        case OperandKind::Reg: return gpr(op.reg, op.width, false);
        case OperandKind::RegOrSp: return gpr(op.reg, op.width, true);
        case OperandKind::ShiftedReg: return gpr(op.reg, op.width, false) + shift_suffix(op.style, op.amount);
        case OperandKind::Imm: return number(op.value);
        case OperandKind::ImmShifted: return number(op.value) + shift_suffix(ShiftExtend::LSL, op.amount);
        case OperandKind::ImmMsl: return number(op.value) + fmt::format(", msl #{}", op.amount);
        case OperandKind::FpImm: return fp_number(op.value);
        case OperandKind::PcRel: return number(op.value);
        case OperandKind::MemRegOffset: {
            // Only UXTW and SXTW index through a W register; every other style uses an X index.
            const bool w_index = op.style == ShiftExtend::UXTW || op.style == ShiftExtend::SXTW;
            return fmt::format("[{}, {}{}]", gpr(op.reg, 64, true), gpr(op.index, w_index ? 32 : 64, false),
                               shift_suffix(op.style, op.amount));
        }
        case OperandKind::MemPreIndex:
            // A zero offset without writeback prints as the bare base, "[x1]", the same form
            // canonical_text makes of llvm-mc's "[x1, #0]".
            if (op.value == 0 && !op.writeback) return fmt::format("[{}]", gpr(op.reg, 64, true));
            return fmt::format("[{}, #{}]{}", gpr(op.reg, 64, true), op.value, op.writeback ? "!" : "");
        case OperandKind::MemPostIndex: return fmt::format("[{}], #{}", gpr(op.reg, 64, true), op.value);
        case OperandKind::MemPostIndexReg:
            return fmt::format("[{}], {}", gpr(op.reg, 64, true), gpr(op.index, 64, false));
        case OperandKind::Cond: return kConditions[op.value & 15];
        case OperandKind::SysReg: {
            const auto v = static_cast<std::uint32_t>(op.value);
            // Printed in the generic s<op0>_<op1>_c<n>_c<m>_<op2> form, with the top field stored
            // minus 2. For example, v = (1<<14)|(3<<11)|(4<<7)|(2<<3) gives "s3_3_c4_c2_0".
            return fmt::format("s{}_{}_c{}_c{}_{}", 2 + (v >> 14), (v >> 11) & 7, (v >> 7) & 15,
                               (v >> 3) & 15, v & 7);
        }
        case OperandKind::SysCr: return fmt::format("c{}", op.value);
        case OperandKind::VecScalar: return fmt::format("{}{}", kScalarLetters[op.width], op.reg);
        case OperandKind::VecArranged: return fmt::format("v{}.{}", op.reg, arrangement(op.full, op.width));
        case OperandKind::VecElement:
            return fmt::format("v{}.{}[{}]", op.reg, kScalarLetters[op.width], op.lane);
        // "{{" and "}}" are fmt's escapes for literal braces; lists render with one register.
        case OperandKind::VecList: return fmt::format("{{ v{}.{} }}", op.reg, arrangement(op.full, op.width));
        case OperandKind::VecListLane:
            return fmt::format("{{ v{}.{} }}[{}]", op.reg, kScalarLetters[op.width], op.lane);
    }
    return "?";
}

// ADD and SUB (extended register) print an extend of the operation's own width
// as LSL when the destination or the first source is the stack pointer.
bool extend_prints_as_lsl(const DecodedInstruction& inst) {
    // Only a three-operand instruction whose third operand is a ShiftedReg qualifies. It also
    // needs register 31 as a RegOrSp destination or first source, and an extend of the
    // destination's width. For example, "add x0, sp, x2, uxtx #2" then prints as "add x0, sp, x2,
    // lsl #2".
    if (inst.operand_count != 3 || inst.operands[2].kind != OperandKind::ShiftedReg) return false;
    const Operand& d = inst.operands[0];
    const Operand& n = inst.operands[1];
    const bool uses_sp = (d.kind == OperandKind::RegOrSp && d.reg == 31) ||
                         (n.kind == OperandKind::RegOrSp && n.reg == 31);
    const ShiftExtend own = d.width == 64 ? ShiftExtend::UXTX : ShiftExtend::UXTW;
    return uses_sp && inst.operands[2].style == own;
}

// Replaces every match of `pattern` with what `rewrite` returns for it.
template <class F>
std::string replace_all(const std::string& text, const std::regex& pattern, F rewrite) {
    // Text between matches is copied unchanged; with no match the result is a copy of the input.
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), pattern);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        out.append(text, last, it->position() - last);
        out += rewrite(*it);
        last = it->position() + it->length();
    }
    out.append(text, last);
    return out;
}

// Undoes the bitfield aliases that llvm-mc prints even without aliases.
std::string bitfield_canonical(const std::string& text) {
    // Mnemonic, destination, source and up to two decimal immediates; only decimal forms match, so
    // numbers must already be canonical.
    static const std::regex form(R"(^(\w+) ([wx])(\w+), ([wx])(\w+)(?:, #(-?\d+))?(?:, #(-?\d+))?$)");
    static const std::regex clear(R"(^bfc ([wx])(\w+), #(\d+), #(\d+)$)");
    std::smatch m;
    // BFC becomes BFM from the zero register: "bfc w0, #4, #8" gives "bfm w0, wzr, #28, #7", as
    // (32 - 4) % 32 = 28 and 8 - 1 = 7.
    if (std::regex_match(text, m, clear)) {
        const int size = m[1] == "x" ? 64 : 32;
        const long lsb = std::strtol(m[3].str().c_str(), nullptr, 10);
        const long width = std::strtol(m[4].str().c_str(), nullptr, 10);
        return fmt::format("bfm {}{}, {}zr, #{}, #{}", m[1].str(), m[2].str(), m[1].str(),
                           (size - lsb) % size, width - 1);
    }
    if (!std::regex_match(text, m, form)) return text;
    const std::string op = m[1];
    const int size = m[2] == "x" ? 64 : 32;
    const std::string rd = m[2].str() + m[3].str();
    // The extend aliases take a W source; out() widens it for 64-bit SBFM and UBFM. For example,
    // "sxtw x0, w1" becomes "sbfm x0, x1, #0, #31".
    const std::string rn = (op == "sxtw" || op == "sxtb" || op == "sxth" || op == "uxtb" || op == "uxth")
                               ? "w" + m[5].str().substr(0) : m[4].str() + m[5].str();
    const bool has_a = m[6].matched, has_b = m[7].matched;
    const long a = has_a ? std::strtol(m[6].str().c_str(), nullptr, 10) : 0;
    const long b = has_b ? std::strtol(m[7].str().c_str(), nullptr, 10) : 0;
    auto out = [&](const char* name, long immr, long imms) {
        const std::string src = (std::string(name) != "bfm" && rn[0] == 'w' && size == 64)
                                    ? "x" + rn.substr(1) : rn;
        return fmt::format("{} {}, {}, #{}, #{}", name, rd, src, immr, imms);
    };
    // LSL by a maps to immr (size - a) % size and imms size - 1 - a. "lsl x0, x1, #4" becomes
    // "ubfm x0, x1, #60, #59", and a shift of 0 gives #0, #63.
    if (op == "lsl" && has_a && !has_b) return out("ubfm", (size - a) % size, size - 1 - a);
    if (op == "lsr" && has_a && !has_b) return out("ubfm", a, size - 1);
    if (op == "asr" && has_a && !has_b) return out("sbfm", a, size - 1);
    // Extracts take immr = lsb and imms = lsb + width - 1: "ubfx w0, w1, #3, #5" becomes "ubfm w0,
    // w1, #3, #7".
    if ((op == "ubfx" || op == "sbfx" || op == "bfxil") && has_b) {
        return out(op == "ubfx" ? "ubfm" : op == "sbfx" ? "sbfm" : "bfm", a, a + b - 1);
    }
    // Inserts take immr = (size - lsb) % size and imms = width - 1: "bfi x0, x1, #8, #16" becomes
    // "bfm x0, x1, #56, #15".
    if ((op == "ubfiz" || op == "sbfiz" || op == "bfi") && has_b) {
        return out(op == "ubfiz" ? "ubfm" : op == "sbfiz" ? "sbfm" : "bfm", (size - a) % size, b - 1);
    }
    if (!has_a) {
        if (op == "uxtb") return out("ubfm", 0, 7);
        if (op == "uxth") return out("ubfm", 0, 15);
        if (op == "sxtb") return out("sbfm", 0, 7);
        if (op == "sxth") return out("sbfm", 0, 15);
        if (op == "sxtw") return out("sbfm", 0, 31);
    }
    // Lines that fit none of the forms are returned unchanged.
    return text;
}

}  // namespace

std::string render_mnemonic(const DecodedInstruction& inst) {
    switch (inst.mnemonic) {
        // The condition comes from the low 4 bits of the payload.
        case Mnemonic::B_cond: return std::string("b.") + kConditions[inst.payload & 15];
        case Mnemonic::LSLV: return "lsl";
        case Mnemonic::LSRV: return "lsr";
        case Mnemonic::ASRV: return "asr";
        case Mnemonic::RORV: return "ror";
        case Mnemonic::DUP:
            // DUP into a scalar SIMD&FP register is spelled mov; every other DUP keeps its name.
            if (inst.operands[0].kind == OperandKind::VecScalar) return "mov";
            break;
        default: break;
    }
    return lower(analysis::mnemonic_name(inst.mnemonic));
}

std::string render_instruction(const DecodedInstruction& inst) {
    std::string text = render_mnemonic(inst);
    // SYS prints its payload as a leading immediate, so with the loop's space the text reads "sys
    // #3, c7, ...".
    if (inst.mnemonic == Mnemonic::SYS) text += fmt::format(" #{},", inst.payload);
    const bool as_lsl = extend_prints_as_lsl(inst);
    for (std::uint8_t i = 0; i < inst.operand_count; ++i) {
        text += i == 0 ? " " : ", ";
        const Operand& op = inst.operands[i];
        if (op.kind == OperandKind::MemRegOffset && op.style == ShiftExtend::LSL) {
            // llvm-mc prints the access size as the amount of LSL whether or not
            // the shift is applied, once aliases are off.
            text += fmt::format("[{}, {}, lsl #{}]", gpr(op.reg, 64, true), gpr(op.index, 64, false),
                                access_log2(inst));
        } else if (i == 2 && as_lsl) {
            // The extend is printed as LSL of the same amount, so an amount of 0 leaves the bare
            // register.
            text += gpr(op.reg, op.width, false) + shift_suffix(ShiftExtend::LSL, op.amount);
        } else {
            text += render_operand(op);
        }
    }
    return text;
}

std::optional<std::string> render_mov_alias(const DecodedInstruction& inst) {
    const Operand& rd = inst.operands[0];
    const Operand& src = inst.operands[1];
    const std::uint64_t width_mask = rd.width == 64 ? ~std::uint64_t(0) : 0xffffffff;
    std::uint64_t value;
    switch (inst.mnemonic) {
        // MOVZ takes the 16-bit value shifted into place, MOVN its complement, and ORR its decoded
        // bitmask immediate.
        case Mnemonic::MOVZ: value = std::uint64_t(src.value) << src.amount; break;
        case Mnemonic::MOVN: value = ~(std::uint64_t(src.value) << src.amount); break;
        case Mnemonic::ORR:
            if (inst.operand_count != 3 || inst.operands[2].kind != OperandKind::Imm) return std::nullopt;
            value = std::uint64_t(inst.operands[2].value);
            break;
        default: return std::nullopt;
    }
    value &= width_mask;
    // 32-bit results print sign-extended from bit 31. "movn w0, #0" masks ~0 to 0xffffffff and
    // shows -1, so the text is "mov w0, #-1".
    const std::int64_t shown = rd.width == 64 ? std::int64_t(value) : std::int64_t(std::int32_t(value));
    // ORR's destination can be the stack pointer, so register 31 prints as sp or wsp; for MOVZ and
    // MOVN it is the zero register.
    return fmt::format("mov {}, #{}", gpr(rd.reg, rd.width, inst.mnemonic == Mnemonic::ORR), shown);
}

std::string canonical_text(const std::string& line) {
    // "#0x1f" becomes "#31" and "#-0x10" becomes "#-16"; values with bit 63 set become negative
    // through the int64 cast.
    static const std::regex hex(R"(#(-?)0x([0-9a-f]+))");
    static const std::regex fp(R"(#(-?\d+\.\d+))");
    static const std::regex zero_offset(R"(, #0\])");
    // "[x0, w1, uxtw #0]" becomes "[x0, w1, uxtw]", matching how shift_suffix omits a zero extend
    // amount.
    static const std::regex zero_shift(R"(, (uxtw|sxtw|sxtx) #0\])");
    std::string text = replace_all(line, hex, [](const std::smatch& m) {
        const auto v = static_cast<std::int64_t>(std::strtoull(m[2].str().c_str(), nullptr, 16));
        return fmt::format("#{}", m[1].length() ? -v : v);
    });
    text = replace_all(text, fp, [](const std::smatch& m) {
        return fmt::format("#{:.17g}", std::strtod(m[1].str().c_str(), nullptr));
    });
    text = replace_all(text, zero_shift, [](const std::smatch& m) { return ", " + m[1].str() + "]"; });
    text = std::regex_replace(text, zero_offset, "]");
    // Bitfield rewriting runs last, because its patterns accept only decimal immediates.
    return bitfield_canonical(text);
}

std::string canonical_llvm_text(const std::string& line) {
    // MOVI of 64-bit elements prints its immediate as 16 hexadecimal digits.
    static const std::regex hex16(R"(#([0-9a-f]{16})\b)");
    // Only movi lines carry the prefix-less 16-digit form. "#ff00ff00ff00ff00" becomes signed
    // decimal, negative when the top bit is set, before the common rewriting.
    if (!line.starts_with("movi")) return canonical_text(line);
    return canonical_text(replace_all(line, hex16, [](const std::smatch& m) {
        return fmt::format("#{}", static_cast<std::int64_t>(std::strtoull(m[1].str().c_str(), nullptr, 16)));
    }));
}

}  // namespace vantorel::testing
