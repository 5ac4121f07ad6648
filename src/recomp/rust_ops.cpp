// Statements of the data operations in generated Rust. Registers are the fields
// of the `Cpu` record (`c.x[n]`, `c.vr[n]`, `c.tpidr`); guest memory and the flags
// are reached only through the runtime crate's helpers (`rt::ld32`, `rt::adds64`,
// `rt::cond`, ...). A 32-bit result is written zero-extended.
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "common/error.hpp"
#include "recomp/rust_function.hpp"

namespace vantorel::recomp {

namespace {

using std::string;
using std::string_view;

// The trailing space lets `store_text` place the fence directly before a write-back statement.
constexpr string_view kFence = "std::sync::atomic::fence(std::sync::atomic::Ordering::SeqCst); ";

unsigned width_of(bool is64) { return is64 ? 64 : 32; }

// The statement that writes `value` to a register; a 32-bit write is truncated first.
string write_reg_text(RegRef reg, bool is64, string_view value) {
    // A 32-bit result is cut to u32 and widened back, which clears bits 63 to 32. For example, "a
    // + b" written to w3 becomes "c.x[3] = (a + b) as u32 as u64;".
    const string v = is64 ? string(value) : fmt::format("({}) as u32 as u64", value);
    switch (reg.form) {
    // A write to the zero register still evaluates the value, so side effects such as the flag
    // updates in `rt::adds64` still happen.
    case RegForm::Zero: return fmt::format("let _ = {};", v);
    // SP is kept in slot 31 of `c.x`, after x0 to x30.
    case RegForm::Sp: return fmt::format("c.x[31] = {};", v);
    case RegForm::Gpr: break;
    }
    return fmt::format("c.x[{}] = {};", reg.num, v);
}

// The low `width` bits of a 64-bit expression, sign- or zero-extended to u64.
string extend_text(const string& reg, unsigned width, bool is_signed) {
    if (width == 64) return reg;
    // A signed 8-bit extension gives "(r as u8 as i8 as i64 as u64)": truncate, reinterpret as
    // signed, then widen, which copies bit 7 upward.
    if (is_signed) return fmt::format("({0} as u{1} as i{1} as i64 as u64)", reg, width);
    return fmt::format("({} as u{} as u64)", reg, width);
}

string operand2_text(const Operand2& rhs, bool is64) {
    switch (rhs.form) {
    case Operand2Form::Imm:
        // An immediate of a 32-bit operation is cut to its low 32 bits before it is emitted.
        return fmt::format("{:#x}u64", is64 ? rhs.value : rhs.value & 0xffffffffu);
    case Operand2Form::Shifted: {
        const string r = read_reg_text(rhs.reg, is64);
        // A zero-amount shift is just the register. A zero-amount rotate still passes through
        // `rotate_right`, which leaves the value unchanged.
        if (rhs.amount == 0 && rhs.shift != Shift::Ror) return r;
        switch (rhs.shift) {
        case Shift::Lsl: return fmt::format("({} << {})", r, rhs.amount);
        case Shift::Lsr: return fmt::format("({} >> {})", r, rhs.amount);
        case Shift::Asr:
            // The 32-bit form goes through i32 so that the sign comes from bit 31, then is
            // zero-extended again.
            return is64 ? fmt::format("(({} as i64) >> {}) as u64", r, rhs.amount)
                        : fmt::format("(({} as u32 as i32) >> {}) as u32 as u64", r, rhs.amount);
        case Shift::Ror:
            return is64 ? fmt::format("{}.rotate_right({})", r, rhs.amount)
                        : fmt::format("(({} as u32).rotate_right({}) as u64)", r, rhs.amount);
        }
        break;
    }
    case Operand2Form::Extended: {
        // The register is read at 64 bits and then cut to `width` by `extend_text`.
        const string e = extend_text(read_reg_text(rhs.reg, true), rhs.width, rhs.is_signed != 0);
        if (rhs.left_shift == 0) return e;
        return fmt::format("({} << {})", e, rhs.left_shift);
    }
    }
    // Reached only when the form, or the shift of a shifted operand, matches no case.
    internal_failure("an operand of unknown form");
}

// `address` is the expression for the access address. `writeback` is a statement that updates the
// base register and refers to `a`, the name that each caller binds to that address.
struct AddressText {
    string address;
    string writeback;
};

AddressText address_text(const MemOperand& mem) {
    const string base = read_reg_text(mem.base, true);
    AddressText text;
    if (mem.mode == MemMode::Immediate) {
        // Post-index accesses use the unmodified base: the offset is added only in the write-back.
        text.address = (mem.offset == 0 || mem.writeback == Writeback::PostIndex)
                           ? base
                           : fmt::format("{}.wrapping_add({:#x}u64)", base, mem.offset);
    } else {
        // In register mode the index register is cut to `index_width`, extended as signed or
        // unsigned, and then shifted. For example, a signed 32-bit index with shift 3 gives
        // "base.wrapping_add((x as u32 as i32 as i64 as u64) << 3)".
        const string index = extend_text(read_reg_text(mem.index, true), mem.index_width,
                                         mem.mode == MemMode::IndexSignExtended);
        text.address = fmt::format("{}.wrapping_add({} << {})", base, index, mem.shift);
    }
    switch (mem.writeback) {
    case Writeback::None: break;
    // Pre-index stores the already offset address `a` back into the base.
    case Writeback::PreIndex: text.writeback = write_reg_text(mem.base, true, "a"); break;
    case Writeback::PostIndex:
        // Post-index stores `a` plus the offset, so the access used the old base while the
        // register moves on.
        text.writeback = write_reg_text(mem.base, true, fmt::format("a.wrapping_add({:#x}u64)", mem.offset));
        break;
    }
    return text;
}

string load_extend_text(const string& load, unsigned size, bool is_signed, bool is64) {
    if (!is_signed) return load;
    // `size` is the log2 of the byte count, so `8u << size` is the bit width. A signed 16-bit load
    // (size 1) into a 64-bit register gives "(v as u16 as i16 as i64 as u64)".
    if (is64) return fmt::format("({0} as u{1} as i{1} as i64 as u64)", load, 8u << size);
    // For a 32-bit destination the sign stops at bit 31 and the upper half is zeroed.
    return fmt::format("({0} as u{1} as i{1} as i32 as u32 as u64)", load, 8u << size);
}

// A scalar is the low 64 or 32 bits of the 128-bit vector register, reinterpreted as a float.
string float_read(unsigned reg, bool is_double) {
    return is_double ? fmt::format("f64::from_bits(c.vr[{}] as u64)", reg)
                     : fmt::format("f32::from_bits(c.vr[{}] as u32)", reg);
}

// Expects the enclosing text to bind the result as `r`. The u128 widening zeroes every bit above
// the scalar.
string float_write(unsigned reg) { return fmt::format("c.vr[{}] = r.to_bits() as u128;", reg); }

// " & 0xffu128" .. " & 0xffffffffffffffffu128" for element sizes 0 to 3; nothing for 4.
string lane_mask(unsigned size) {
    if (size >= 4) return {};
    // Size 3 spells out all ones, because `1 << 64` on a 64-bit value is undefined in C++. Size 1
    // gives 0xffff.
    const std::uint64_t mask = size == 3 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8u << size)) - 1;
    return fmt::format(" & {:#x}u128", mask);
}

// A non-full (64-bit) vector operation keeps only the low 64 bits of the result, which zeroes the
// upper half.
string full_mask(bool full) { return full ? string() : string(" & 0xffffffffffffffffu128"); }

string u128_text(const Vec128& value) {
    if (value.hi == 0) return fmt::format("{:#x}u128", value.lo);
    // The low half is padded to 16 digits so that the two halves join correctly. For example, hi 1
    // and lo 2 give 0x10000000000000002u128.
    return fmt::format("{:#x}{:016x}u128", value.hi, value.lo);
}

string vec_load_text(unsigned size, string_view address) {
    if (size == 4) return fmt::format("rt::ld128(c, {})", address);
    // Sizes 0 to 3 load 8 to 64 bits and widen to u128, so the upper bits of the register are
    // zero.
    return fmt::format("rt::ld{}(c, {}) as u128", 8u << size, address);
}

string vec_store_text(unsigned size, string_view address, unsigned vreg) {
    if (size == 4) return fmt::format("rt::st128(c, {}, c.vr[{}])", address, vreg);
    // Narrow stores first cut the vector register to u64. The helper for the width then stores
    // only its own bytes.
    return fmt::format("rt::st{}(c, {}, c.vr[{}] as u64)", 8u << size, address, vreg);
}

// --- integer operations -----------------------------------------------------

string arith_logic_text(const ArithLogic& p) {
    const bool is64 = p.is64 != 0;
    const unsigned w = width_of(is64);
    string x;
    // With `set_flags`, the result comes from `rt::adds{w}` or `rt::subs{w}`, which also set the
    // flags. `as _` lets the helper's parameter types choose the operand widths.
    if (p.op == ArithOp::Add || p.op == ArithOp::Sub) {
        const char* name = p.op == ArithOp::Add ? "add" : "sub";
        x = p.set_flags ? fmt::format("rt::{}s{}(c, a as _, b as _) as u64", name, w)
                        : fmt::format("a.wrapping_{}(b)", name);
    } else {
        static constexpr string_view kLogic[] = {"", "", "a & b", "a | b", "a ^ b", "a & !b", "a | !b", "a ^ !b"};
        // Masking with 7 keeps the index within the table's eight entries.
        const string_view t = kLogic[static_cast<unsigned>(p.op) & 7];
        x = p.set_flags ? fmt::format("rt::logic{}(c, ({}) as _) as u64", w, t) : fmt::format("({})", t);
    }
    // Binding `a` and `b` first keeps the register reads out of the argument list of a helper that
    // takes `c` mutably. It also reads both operands before any destination write.
    return fmt::format("{{ let a = {}; let b = {}; {} }}", read_reg_text(p.src, is64),
                       operand2_text(p.rhs, is64), write_reg_text(p.dst, is64, x));
}

string move_wide_text(const MoveWide& p) {
    const bool is64 = p.is64 != 0;
    // For example, imm16 0x1234 with shift 16 gives value 0x12340000.
    const std::uint64_t value = std::uint64_t{p.imm16} << p.shift;
    string x;
    if (p.keep) {
        // Keep mode clears only the target 16-bit field and merges the immediate into it. With
        // shift 16, the mask is !0xffff0000 and the other bits of the register stay.
        x = fmt::format("({} & !{:#x}u64) | {:#x}u64", read_reg_text(p.dst, is64),
                        std::uint64_t{0xffff} << p.shift, value);
    } else {
        // The inversion covers all 64 bits. For a 32-bit destination, `write_reg_text` then drops
        // the upper half.
        x = fmt::format("{:#x}u64", p.invert ? ~value : value);
    }
    return write_reg_text(p.dst, is64, x);
}

string bitfield_text(const Bitfield& p) {
    const bool is64 = p.is64 != 0;
    const unsigned w = width_of(is64);
    // Insert mode passes the current destination as the value whose bits outside the field are
    // kept.
    const string x = p.insert ? fmt::format("rt::bfm({}, {}, {}, {}, {})", w, read_reg_text(p.dst, is64),
                                            read_reg_text(p.src, is64), p.immr, p.imms)
                              : fmt::format("rt::{}({}, {}, {}, {})", p.is_signed ? "sbfm" : "ubfm", w,
                                            read_reg_text(p.src, is64), p.immr, p.imms);
    return write_reg_text(p.dst, is64, x);
}

string extract_text(const Extract& p) {
    const bool is64 = p.is64 != 0;
    const string rm = read_reg_text(p.rm, is64);
    // An lsb of 0 returns `rm` alone, which avoids shifting `rn` by the full width. Lsb 8 at 64
    // bits gives "(rm >> 8) | (rn << 56)". At 32 bits, bits shifted above bit 31 are cut by the
    // 32-bit write.
    const string x = p.lsb == 0 ? rm
                                : fmt::format("({} >> {}) | ({} << {})", rm, p.lsb,
                                              read_reg_text(p.rn, is64), width_of(is64) - p.lsb);
    return write_reg_text(p.dst, is64, x);
}

string shift_var_text(const ShiftVar& p) {
    const bool is64 = p.is64 != 0;
    // The shift count is taken modulo the width. On a 32-bit shift, b = 33 becomes 33 & 31 = 1.
    const unsigned m = width_of(is64) - 1;
    string x;
    switch (p.shift) {
    case Shift::Lsl: x = fmt::format("a << (b & {})", m); break;
    case Shift::Lsr: x = fmt::format("a >> (b & {})", m); break;
    case Shift::Asr:
        x = is64 ? fmt::format("((a as i64) >> (b & {})) as u64", m)
                 : fmt::format("((a as u32 as i32) >> (b & {})) as u32 as u64", m);
        break;
    case Shift::Ror:
        x = is64 ? fmt::format("a.rotate_right((b & {}) as u32)", m)
                 : fmt::format("(a as u32).rotate_right((b & {}) as u32) as u64", m);
        break;
    }
    return fmt::format("{{ let a = {}; let b = {}; {} }}", read_reg_text(p.rn, is64),
                       read_reg_text(p.rm, is64), write_reg_text(p.dst, is64, x));
}

string mul_add_text(const MulAdd& p) {
    const bool is64 = p.is64 != 0;
    const string x = fmt::format("{}.{}({}.wrapping_mul({}))", read_reg_text(p.ra, is64),
                                 p.subtract ? "wrapping_sub" : "wrapping_add", read_reg_text(p.rn, is64),
                                 read_reg_text(p.rm, is64));
    return write_reg_text(p.dst, is64, x);
}

string mul_add_long_text(const MulAddLong& p) {
    // Both multiplicands are read as 32-bit values. Signed operands are sign-extended to 64 bits
    // before the 64-bit multiply and accumulate.
    auto operand = [&](RegRef reg) {
        const string r = read_reg_text(reg, false);
        return p.is_signed ? fmt::format("({} as u32 as i32 as i64 as u64)", r) : r;
    };
    const string x = fmt::format("{}.{}({}.wrapping_mul({}))", read_reg_text(p.ra, true),
                                 p.subtract ? "wrapping_sub" : "wrapping_add", operand(p.rn), operand(p.rm));
    return write_reg_text(p.dst, true, x);
}

string mul_high_text(const MulHigh& p) {
    const string rn = read_reg_text(p.rn, true);
    const string rm = read_reg_text(p.rm, true);
    // The upper 64 bits of the full 128-bit product. The signed form widens through i64 so the
    // sign carries into the product.
    const string x = p.is_signed ? fmt::format("((({} as i64 as i128) * ({} as i64 as i128)) >> 64) as u64", rn, rm)
                                 : fmt::format("((({} as u128) * ({} as u128)) >> 64) as u64", rn, rm);
    return write_reg_text(p.dst, true, x);
}

string divide_text(const Divide& p) {
    const bool is64 = p.is64 != 0;
    // A zero divisor gives 0 rather than a Rust panic. The signed forms use `wrapping_div`, so the
    // minimum value divided by -1 wraps instead of panicking.
    const string_view x =
        !p.is_signed ? "if b == 0 { 0 } else { a / b }"
        : is64       ? "if b == 0 { 0 } else { (a as i64).wrapping_div(b as i64) as u64 }"
                     : "if b == 0 { 0 } else { (a as u32 as i32).wrapping_div(b as u32 as i32) as u32 as u64 }";
    return fmt::format("{{ let a = {}; let b = {}; {} }}", read_reg_text(p.rn, is64),
                       read_reg_text(p.rm, is64), write_reg_text(p.dst, is64, x));
}

string cond_select_text(const CondSelect& p) {
    const bool is64 = p.is64 != 0;
    const string rm = read_reg_text(p.rm, is64);
    string f;
    // Increment with invert gives negation, since !x + 1 equals -x. For x = 5, the result is
    // 0xfffffffffffffffb before any 32-bit cut.
    if (p.increment && p.invert) f = fmt::format("{}.wrapping_neg()", rm);
    else if (p.increment) f = fmt::format("{}.wrapping_add(1)", rm);
    else if (p.invert) f = fmt::format("!{}", rm);
    else f = rm;
    // The first register is chosen when the condition holds; otherwise the transformed second
    // register is.
    const string x = fmt::format("if rt::cond(c, {}) {{ {} }} else {{ {} }}", p.cond, read_reg_text(p.rn, is64), f);
    return write_reg_text(p.dst, is64, x);
}

string cond_compare_text(const CondCompare& p) {
    const bool is64 = p.is64 != 0;
    // When the condition holds, a flag-setting add (negate) or subtract runs only for its flags
    // and its result is discarded. Otherwise the flags are set to the immediate `nzcv`.
    return fmt::format(
        "if rt::cond(c, {}) {{ let a = {}; let b = {}; rt::{}{}(c, a as _, b as _); }} else {{ rt::set_nzcv(c, {}); }}",
        p.cond, read_reg_text(p.rn, is64), operand2_text(p.rhs, is64), p.negate ? "adds" : "subs",
        width_of(is64), p.nzcv);
}

string bit_op_text(const BitOp& p) {
    const bool is64 = p.is64 != 0;
    const string rn = read_reg_text(p.rn, is64);
    string x;
    switch (p.op) {
    case BitOpCode::Clz:
        x = is64 ? fmt::format("{}.leading_zeros() as u64", rn) : fmt::format("({} as u32).leading_zeros() as u64", rn);
        break;
    case BitOpCode::Rbit:
        x = is64 ? fmt::format("{}.reverse_bits()", rn) : fmt::format("({} as u32).reverse_bits() as u64", rn);
        break;
    case BitOpCode::Rev:
        x = is64 ? fmt::format("{}.swap_bytes()", rn) : fmt::format("({} as u32).swap_bytes() as u64", rn);
        break;
    // `rev16` takes the width because the byte swap covers the whole 32- or 64-bit value, two
    // bytes at a time.
    case BitOpCode::Rev16: x = fmt::format("rt::rev16({}, {})", width_of(is64), rn); break;
    case BitOpCode::Rev32: x = fmt::format("rt::rev32({})", rn); break;
    }
    return write_reg_text(p.dst, is64, x);
}

// --- memory -----------------------------------------------------------------

string load_text(const Load& p) {
    const AddressText at = address_text(p.mem);
    const string load = load_extend_text(fmt::format("rt::ld{}(c, a)", 8u << p.size), p.size, p.is_signed != 0,
                                         p.is64 != 0);
    // The write-back comes before the destination write, so when the destination equals the base
    // register, the loaded value is what remains.
    return fmt::format("{{ let a = {}; let v = {}; {} {} }}", at.address, load, at.writeback,
                       write_reg_text(p.dst, p.is64 != 0, "v"));
}

string store_text(const Store& p) {
    const AddressText at = address_text(p.mem);
    // The stored register is always read at 64 bits. `rt::st{8 << size}` receives the full value.
    return fmt::format("{{ let a = {}; rt::st{}(c, a, {}); {}{} }}", at.address, 8u << p.size,
                       read_reg_text(p.src, true), p.release ? kFence : string_view(), at.writeback);
}

string load_pair_text(const LoadPair& p) {
    const AddressText at = address_text(p.mem);
    const bool is64 = p.is64 != 0;
    // The second element sits `1 << size` bytes after the first: 8 bytes for size 3.
    auto load = [&](unsigned offset) {
        return load_extend_text(fmt::format("rt::ld{}(c, a.wrapping_add({}))", 8u << p.size, offset), p.size,
                                p.is_signed != 0, is64);
    };
    // Both values are loaded before the write-back and the register writes. `rt2` is written last,
    // so it wins if both destinations are the same register.
    return fmt::format("{{ let a = {}; let v1 = {}; let v2 = {}; {} {} {} }}", at.address, load(0),
                       load(1u << p.size), at.writeback, write_reg_text(p.rt, is64, "v1"),
                       write_reg_text(p.rt2, is64, "v2"));
}

string store_pair_text(const StorePair& p) {
    const AddressText at = address_text(p.mem);
    // Both registers are read into `v1` and `v2` before either store, and the base is updated only
    // after both stores.
    return fmt::format("{{ let a = {0}; let (v1, v2) = ({1}, {2}); rt::st{3}(c, a, v1); rt::st{3}(c, a.wrapping_add({4}), v2); {5} }}",
                       at.address, read_reg_text(p.rt, true), read_reg_text(p.rt2, true), 8u << p.size,
                       1u << p.size, at.writeback);
}

string vec_load_op_text(const VecLoad& p) {
    const AddressText at = address_text(p.mem);
    // The vector register is assigned after the base write-back.
    return fmt::format("{{ let a = {}; let v = {}; {} c.vr[{}] = v; }}", at.address, vec_load_text(p.size, "a"),
                       at.writeback, p.vreg);
}

string vec_store_op_text(const VecStore& p) {
    const AddressText at = address_text(p.mem);
    return fmt::format("{{ let a = {}; {}; {} }}", at.address, vec_store_text(p.size, "a", p.vreg), at.writeback);
}

string vec_load_pair_text(const VecLoadPair& p) {
    const AddressText at = address_text(p.mem);
    const string second = fmt::format("a.wrapping_add({})", 1u << p.size);
    return fmt::format("{{ let a = {}; let v1 = {}; let v2 = {}; {} c.vr[{}] = v1; c.vr[{}] = v2; }}", at.address,
                       vec_load_text(p.size, "a"), vec_load_text(p.size, second), at.writeback, p.vt, p.vt2);
}

string vec_store_pair_text(const VecStorePair& p) {
    const AddressText at = address_text(p.mem);
    const string second = fmt::format("a.wrapping_add({})", 1u << p.size);
    return fmt::format("{{ let a = {}; {}; {}; {} }}", at.address, vec_store_text(p.size, "a", p.vt),
                       vec_store_text(p.size, second, p.vt2), at.writeback);
}

// --- vector registers and floating point ---------------------------------------

string vec_logic_text(const VecLogic& p) {
    // Any operation not listed below keeps this default of "a | !b".
    string_view t = "a | !b";
    switch (p.op) {
    case ArithOp::And: t = "a & b"; break;
    case ArithOp::Orr: t = "a | b"; break;
    case ArithOp::Eor: t = "a ^ b"; break;
    case ArithOp::Bic: t = "a & !b"; break;
    default: break;
    }
    return fmt::format("{{ let (a, b) = (c.vr[{}], c.vr[{}]); c.vr[{}] = ({}){}; }}", p.vn, p.vm, p.vd, t,
                       full_mask(p.full != 0));
}

string vec_bit_select_text(const VecBitSelect& p) {
    // `d` is the destination's old value. `selector` modulo 3 chooses which of the three registers
    // acts as the bit mask.
    static constexpr string_view kSelect[] = {"(d & a) | (!d & b)", "(d & !b) | (a & b)", "(d & b) | (a & !b)"};
    return fmt::format("{{ let (d, a, b) = (c.vr[{0}], c.vr[{1}], c.vr[{2}]); c.vr[{0}] = ({3}){4}; }}", p.vd, p.vn,
                       p.vm, kSelect[static_cast<unsigned>(p.selector) % 3], full_mask(p.full != 0));
}

string fp_binary_text(const FpBinary& p, std::uint64_t address, std::uint32_t word) {
    const bool dbl = p.is_double != 0;
    const unsigned bits = dbl ? 64 : 32;
    string x;
    switch (p.op) {
    case FpBinaryOp::Add: x = "a + b"; break;
    case FpBinaryOp::Sub: x = "a - b"; break;
    case FpBinaryOp::Mul: x = "a * b"; break;
    case FpBinaryOp::Div: x = "a / b"; break;
    case FpBinaryOp::Max: x = fmt::format("rt::fmax{}(a, b)", bits); break;
    case FpBinaryOp::Min: x = fmt::format("rt::fmin{}(a, b)", bits); break;
    case FpBinaryOp::MaxNm:
        x = fmt::format("if a.is_nan() {{ b }} else if b.is_nan() {{ a }} else {{ rt::fmax{}(a, b) }}", bits);
        break;
    case FpBinaryOp::MinNm:
        x = fmt::format("if a.is_nan() {{ b }} else if b.is_nan() {{ a }} else {{ rt::fmin{}(a, b) }}", bits);
        break;
    case FpBinaryOp::NMul: x = "-(a * b)"; break;
    case FpBinaryOp::Abd: x = "(a - b).abs()"; break;
    }
    string store = float_write(p.vd);
    // For the operations at or before `Div` in `FpBinaryOp` order, a NaN result is not written:
    // the runtime's unhandled entry receives the address and word instead.
    if (p.op <= FpBinaryOp::Div) {
        store = fmt::format("if r.is_nan() {{ rt::vantorel_unhandled(c, {:#x}, {:#x}); }} else {{ {} }}", address, word,
                            store);
    }
    return fmt::format("{{ let (a, b) = ({}, {}); let r: f{} = {}; {} }}", float_read(p.vn, dbl),
                       float_read(p.vm, dbl), bits, x, store);
}

string fp_unary_text(const FpUnary& p) {
    static constexpr string_view kUnary[] = {"-a",      "a.abs()",  "a.sqrt()",          "a.floor()",
                                             "a.ceil()", "a.trunc()", "a.round_ties_even()", "a.round()"};
    return fmt::format("{{ let a = {}; let r = {}; {} }}", float_read(p.vn, p.is_double != 0),
                       kUnary[static_cast<unsigned>(p.op) & 7], float_write(p.vd));
}

string fp_mul_add_text(const FpMulAdd& p) {
    const bool dbl = p.is_double != 0;
    // `mul_add` computes (±n × m) + (±a) with a single rounding. The sign flags negate the
    // product's first factor and the addend separately.
    return fmt::format("{{ let r = ({}{}).mul_add({}, {}{}); {} }}", p.negate_product ? "-" : "",
                       float_read(p.vn, dbl), float_read(p.vm, dbl), p.negate_addend ? "-" : "",
                       float_read(p.va, dbl), float_write(p.vd));
}

string fp_compare_text(const FpCompare& p) {
    const bool dbl = p.is_double != 0;
    // Single values are widened to f64 before the compare. Without a register operand, the
    // comparison is against 0.0.
    return fmt::format("rt::fcmp(c, {} as f64, {} as f64);", float_read(p.vn, dbl),
                       p.with_register ? float_read(p.vm, dbl) : string("0.0"));
}

string fp_cond_compare_text(const FpCondCompare& p) {
    const bool dbl = p.is_double != 0;
    return fmt::format("if rt::cond(c, {}) {{ rt::fcmp(c, {} as f64, {} as f64); }} else {{ rt::set_nzcv(c, {}); }}",
                       p.cond, float_read(p.vn, dbl), float_read(p.vm, dbl), p.nzcv);
}

string fp_cond_select_text(const FpCondSelect& p) {
    // Each arm masks the chosen register to its low 64 bits (double) or 32 bits (single), so the
    // rest of the destination becomes zero.
    return fmt::format("c.vr[{0}] = if rt::cond(c, {1}) {{ c.vr[{2}]{3} }} else {{ c.vr[{4}]{3} }};", p.vd, p.cond, p.vn,
                       lane_mask(p.is_double ? 3 : 2), p.vm);
}

string fp_convert_text(const FpConvert& p) {
    const string r = p.to_double ? fmt::format("{} as f64", float_read(p.vn, false))
                                 : fmt::format("{} as f32", float_read(p.vn, true));
    return fmt::format("{{ let r = {}; {} }}", r, float_write(p.vd));
}

string int_to_fp_text(const IntToFp& p) {
    const bool src64 = p.src64 != 0;
    const string reg = read_reg_text(p.src, src64);
    string source;
    if (p.is_signed) source = src64 ? fmt::format("({} as i64)", reg) : fmt::format("({} as u32 as i32)", reg);
    else source = src64 ? reg : fmt::format("({} as u32)", reg);
    const string scale =
        p.is_double ? fmt::format("f64::from_bits({:#x})", (std::uint64_t{p.fbits} ^ 0x3ff) << 52)
                    : fmt::format("f32::from_bits({:#x})", 0x3f800000u - std::uint32_t{p.fbits} * 0x800000u);
    // `as` binds tighter than `*`, so the integer is converted first and then scaled.
    return fmt::format("{{ let r = {} as {} * {}; {} }}", source, p.is_double ? "f64" : "f32", scale,
                       float_write(p.vd));
}

string fp_to_int_text(const FpToInt& p) {
    const bool dst64 = p.dst64 != 0;
    const string_view type = p.is_signed ? (dst64 ? "i64" : "i32") : (dst64 ? "u64" : "u32");
    // Rust's float-to-integer `as` saturates at the type's bounds and turns NaN into 0. A 32-bit
    // signed result is sign-extended by the cast to u64, then cut by the 32-bit write.
    const string x = fmt::format("({} as {}) as u64", float_read(p.vn, p.is_double != 0), type);
    return write_reg_text(p.dst, dst64, x);
}

string vec_to_gpr_text(const VecToGpr& p) {
    // The lane is shifted down by lane × element bits and masked to one element. For size 2 and
    // lane 3, that is a shift of 96 and a mask of 0xffffffff. Only 64-bit elements are written as
    // a 64-bit register.
    const string x = fmt::format("((c.vr[{}] >> {}){}) as u64", p.vreg, (8u << p.size) * p.lane, lane_mask(p.size));
    return write_reg_text(p.dst, p.size == 3, x);
}

}  // namespace

std::string read_reg_text(RegRef reg, bool is64) {
    switch (reg.form) {
    case RegForm::Zero: return "0u64";
    // The zero register always reads as the constant. SP reads slot 31, cut to 32 bits when
    // needed.
    case RegForm::Sp: return is64 ? "c.x[31]" : "(c.x[31] as u32 as u64)";
    case RegForm::Gpr: break;
    }
    // A 32-bit read zero-extends the low half, so callers always work on u64 values.
    return is64 ? fmt::format("c.x[{}]", reg.num) : fmt::format("(c.x[{}] as u32 as u64)", reg.num);
}

void write_rust_op(std::string& out, const LiftedOp& op, std::uint64_t address, std::uint32_t word) {
    switch (op.kind) {
    case OpKind::ArithLogic: out += arith_logic_text(op.arith_logic); return;
    case OpKind::MoveWide: out += move_wide_text(op.move_wide); return;
    case OpKind::Bitfield: out += bitfield_text(op.bitfield); return;
    case OpKind::Extract: out += extract_text(op.extract); return;
    case OpKind::ShiftVar: out += shift_var_text(op.shift_var); return;
    case OpKind::MulAdd: out += mul_add_text(op.mul_add); return;
    case OpKind::MulAddLong: out += mul_add_long_text(op.mul_add_long); return;
    case OpKind::MulHigh: out += mul_high_text(op.mul_high); return;
    case OpKind::Divide: out += divide_text(op.divide); return;
    case OpKind::CondSelect: out += cond_select_text(op.cond_select); return;
    case OpKind::CondCompare: out += cond_compare_text(op.cond_compare); return;
    case OpKind::BitOp: out += bit_op_text(op.bit_op); return;
    case OpKind::SetConstant:
        // The constant is always written at 64 bits.
        out += write_reg_text(op.set_constant.dst, true, fmt::format("{:#x}u64", op.set_constant.value));
        return;
    case OpKind::Load: out += load_text(op.load); return;
    case OpKind::Store: out += store_text(op.store); return;
    case OpKind::LoadPair: out += load_pair_text(op.load_pair); return;
    case OpKind::StorePair: out += store_pair_text(op.store_pair); return;
    case OpKind::ReadThreadPointer:
        out += write_reg_text(op.read_thread_pointer.dst, true,
                              op.read_thread_pointer.read_only ? "c.tpidrro" : "c.tpidr");
        return;
    // The fence text keeps its trailing space, which is harmless as a statement on its own.
    case OpKind::Fence: out += kFence; return;
    case OpKind::Nop: return;
    case OpKind::VecLoad: out += vec_load_op_text(op.vec_load); return;
    case OpKind::VecStore: out += vec_store_op_text(op.vec_store); return;
    case OpKind::VecLoadPair: out += vec_load_pair_text(op.vec_load_pair); return;
    case OpKind::VecStorePair: out += vec_store_pair_text(op.vec_store_pair); return;
    case OpKind::VecSetConstant:
        out += fmt::format("c.vr[{}] = {};", op.vec_set_constant.vreg, u128_text(op.vec_set_constant.value));
        return;
    case OpKind::VecMove:
        // `lane_mask` keeps only the lowest element of the given size. Size 4 copies the whole 128
        // bits.
        out += fmt::format("c.vr[{}] = c.vr[{}]{};", op.vec_move.vd, op.vec_move.vn, lane_mask(op.vec_move.size));
        return;
    case OpKind::GprToVec:
        // The source register is read at 64 bits only for size 3, and is zero-extended into the
        // vector register.
        out += fmt::format("c.vr[{}] = {} as u128;", op.gpr_to_vec.vreg,
                           read_reg_text(op.gpr_to_vec.src, op.gpr_to_vec.size == 3));
        return;
    case OpKind::VecToGpr: out += vec_to_gpr_text(op.vec_to_gpr); return;
    case OpKind::VecLogic: out += vec_logic_text(op.vec_logic); return;
    case OpKind::VecBitSelect: out += vec_bit_select_text(op.vec_bit_select); return;
    case OpKind::FpBinary: out += fp_binary_text(op.fp_binary, address, word); return;
    case OpKind::FpUnary: out += fp_unary_text(op.fp_unary); return;
    case OpKind::FpMulAdd: out += fp_mul_add_text(op.fp_mul_add); return;
    case OpKind::FpCompare: out += fp_compare_text(op.fp_compare); return;
    case OpKind::FpCondCompare: out += fp_cond_compare_text(op.fp_cond_compare); return;
    case OpKind::FpCondSelect: out += fp_cond_select_text(op.fp_cond_select); return;
    case OpKind::FpConvert: out += fp_convert_text(op.fp_convert); return;
    case OpKind::IntToFp: out += int_to_fp_text(op.int_to_fp); return;
    case OpKind::FpToInt: out += fp_to_int_text(op.fp_to_int); return;
    default: break;
    }
    // Branches, calls, traps and the other block-level kinds are handled by `statement_text` and
    // never arrive here. Anything that does arrive ends the program.
    internal_failure("entered unreachable code: control flow is emitted by the block");
}

}  // namespace vantorel::recomp
