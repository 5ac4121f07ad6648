// The integer instructions: selects, compares, adds with carries, shift-and-add,
// three-input logic, min/max, funnel shifts, sign extension, multiply-add, find
// leading one and bit reverse. Registers stay `u32`; signed forms go through
// `bitcast<i32>`.
#include <fmt/format.h>

#include "gpu/shader/emitters.hpp"
#include "gpu/shader/operands.hpp"
#include "gpu/shader/text_forms.hpp"

namespace vantorel::gpu {

// WGSL text of a helper that returns the high 32 bits of a 32 x 32 product, built from 16-bit
// partial products; mid gathers the carries out of the low word. The signed form subtracts b when
// a is negative and a when b is negative, modulo 2^32. E.g. a = b = 0x10000 gives hi = 1.
const std::string_view kMulHiHelper =
    "fn mul_hi(a: u32, b: u32, signed: bool) -> u32 {\n"
    "    let ll = (a & 0xffffu) * (b & 0xffffu);\n"
    "    let lh = (a & 0xffffu) * (b >> 16u);\n"
    "    let hl = (a >> 16u) * (b & 0xffffu);\n"
    "    let mid = (ll >> 16u) + (lh & 0xffffu) + (hl & 0xffffu);\n"
    "    var hi = (a >> 16u) * (b >> 16u) + (lh >> 16u) + (hl >> 16u) + (mid >> 16u);\n"
    "    if signed {\n"
    "        hi = hi - select(0u, b, bitcast<i32>(a) < 0) - select(0u, a, bitcast<i32>(b) < 0);\n"
    "    }\n"
    "    return hi;\n"
    "}\n";

// Helper that selects each result byte k by nibble k of s. The nibble's low three bits pick one of
// eight bytes, 0..3 from a and 4..7 from c, and bit 3 fills the byte with copies of its top bit.
// E.g. s = 0x3210 returns a and s = 0x7654 returns c.
const std::string_view kPrmtHelper =
    "fn prmt(a: u32, s: u32, c: u32) -> u32 {\n"
    "    var r = 0u;\n"
    "    for (var k = 0u; k < 4u; k++) {\n"
    "        let n = (s >> (4u * k)) & 0xfu;\n"
    "        let j = n & 7u;\n"
    "        var byte = select((c >> (8u * (j & 3u))) & 0xffu, (a >> (8u * j)) & 0xffu, j < 4u);\n"
    "        if ((n & 8u) != 0u) { byte = select(0u, 0xffu, (byte & 0x80u) != 0u); }\n"
    "        r |= byte << (8u * k);\n"
    "    }\n"
    "    return r;\n"
    "}\n";

// Helpers that shift the 64-bit pair hi:lo and return (low, high). Shifts of 32..63 move one word
// across and fill the other, using sign copies of hi for arithmetic right shifts; shifts of 64 and
// above return only fill. E.g. shf_r by 40 gives (hi >> 8, fill) and shf_l by 40 gives (0, lo <<
// 8). Zero is handled first because 32u - s would be 32, which is not a valid u32 shift.
const std::string_view kShfHelper =
    "fn shf_r(lo: u32, hi: u32, s: u32, arith: bool) -> vec2<u32> {\n"
    "    let fill = select(0u, select(0u, 0xffffffffu, bitcast<i32>(hi) < 0), arith);\n"
    "    let h_s = select(hi >> (s & 31u), bitcast<u32>(bitcast<i32>(hi) >> (s & 31u)), arith);\n"
    "    if (s == 0u) { return vec2<u32>(lo, hi); }\n"
    "    if (s < 32u) { return vec2<u32>((lo >> s) | (hi << (32u - s)), h_s); }\n"
    "    if (s < 64u) { return vec2<u32>(h_s, fill); }\n"
    "    return vec2<u32>(fill, fill);\n"
    "}\n"
    "fn shf_l(lo: u32, hi: u32, s: u32) -> vec2<u32> {\n"
    "    if (s == 0u) { return vec2<u32>(lo, hi); }\n"
    "    if (s < 32u) { return vec2<u32>(lo << s, (hi << s) | (lo >> (32u - s))); }\n"
    "    if (s < 64u) { return vec2<u32>(0u, lo << (s & 31u)); }\n"
    "    return vec2<u32>(0u, 0u);\n"
    "}\n";

namespace {

// Operation codes passed to combine_predicate for LOP3's predicate output.
constexpr std::uint8_t kAnd = 0;
constexpr std::uint8_t kOr = 1;

const char* word(bool value) { return value ? "true" : "false"; }
// Wraps the text in bitcast<i32> so that compares act on signed values.
std::string as_signed(std::string text, bool signed_) { return signed_ ? "bitcast<i32>(" + text + ")" : text; }

// Visitor over the integer variants; registers are written as u32 text.
struct IntEmitter {
    TranslationState& state;
    std::string& out;
    const IntOp& op;

    tl::unexpected<Error> refuse() const { return tl::unexpected(unsupported(op)); }

    Result<void> operator()(const IntOp::Sel& i) const {
        auto a = operand_value(state, i.a);
        if (!a) return tl::unexpected(a.error());
        auto b = operand_value(state, i.b);
        if (!b) return tl::unexpected(b.error());
        const std::string cond = pred_expr(state, i.cond.not_, i.cond.reg);
        // select takes a when cond holds and b otherwise.
        assign_reg(state, out, i.dst, fmt::format("select({}, {}, {})", *b, *a, cond));
        return {};
    }

    Result<void> operator()(const IntOp::ISetP& i) const {
        if (i.ex) return refuse();
        auto a = operand_value(state, i.a);
        if (!a) return tl::unexpected(a.error());
        auto b = operand_value(state, i.b);
        if (!b) return tl::unexpected(b.error());
        // The compare and the accumulator are bound first, so writing dst cannot change what dst1
        // reads; dst1 combines the negated compare.
        const std::string t1 = fresh_temp(state);
        fmt::format_to(std::back_inserter(out), "let {} = {};\n", t1,
                       int_compare(static_cast<unsigned>(i.cmp), as_signed(*a, i.signed_), as_signed(*b, i.signed_)));
        const std::string t2 = fresh_temp(state);
        fmt::format_to(std::back_inserter(out), "let {} = {};\n", t2, pred_expr(state, i.accum.not_, i.accum.reg));
        const auto bop = static_cast<std::uint8_t>(i.op);
        assign_pred(state, out, i.dst, combine_predicate(bop, t1, t2));
        assign_pred(state, out, i.dst1, combine_predicate(bop, "!" + t1, t2));
        return {};
    }

    Result<void> operator()(const IntOp::IAdd3& i) const {
        // Refuses a second carry-out, and any carry-out on the .X form.
        if (i.overflow[1] != kPt) return fail("IADD3 second carry-out");
        if (i.x && i.overflow[0] != kPt) return fail("IADD3.X with a carry-out");
        auto abc = int_operands_of(state, i.a, i.b, i.c, i.x);
        if (!abc) return tl::unexpected(abc.error());
        const auto& [a, b, c] = *abc;
        std::string sum = fmt::format("{} + {} + {}", a, b, c);
        // The .X form adds each carry predicate for which not_pt does not hold as 0 or 1, and
        // returns before pointer_origin.
        if (i.x) {
            for (const Pred& carry : i.carry)
                if (!not_pt(carry)) sum = fmt::format("{} + select(0u, 1u, {})", sum, pred_expr(state, carry.not_, carry.reg));
            assign_reg(state, out, i.dst, sum);
            return {};
        }
        if (i.overflow[0] != kPt) {
            const std::string t1 = fresh_temp(state);
            const std::string t2 = fresh_temp(state);
            // The carry-out is set when either add wraps: t1 < a for the first add, t2 < t1 for
            // the second. E.g. a = 0xffffffff, b = 2 and c = 0 give t1 = 1, which is below a.
            fmt::format_to(std::back_inserter(out), "let {0} = {1} + {2};\nlet {3} = {0} + {4};\n", t1, a, b, t2, c);
            assign_pred(state, out, i.overflow[0], fmt::format("({0} < {1}) || ({2} < {0})", t1, a, t2));
            assign_reg(state, out, i.dst, t2);
        } else {
            assign_reg(state, out, i.dst, sum);
        }
        pointer_origin(state, i.dst, i.a, i.b, i.c, 3);
        return {};
    }

    Result<void> operator()(const IntOp::Lea& i) const {
        // Only the form without .X, and with a carry-in for which not_pt holds, is translated.
        if (i.x || !not_pt(i.carry)) return refuse();
        auto temps = emit_lea(state, out, i.a, i.b, i.c, i.shift, i.hi, i.neg_shifted);
        if (!temps) return tl::unexpected(temps.error());
        // Since the sum is shifted + b, the add wrapped exactly when the sum is below the shifted
        // value.
        assign_pred(state, out, i.overflow, fmt::format("{} < {}", temps->sum, temps->shifted));
        assign_reg(state, out, i.dst, temps->sum);
        // Only the low-word form records a pointer origin, and only from b.
        if (!i.hi) pointer_origin(state, i.dst, i.b, i.b, i.b, 1);
        return {};
    }

    Result<void> operator()(const IntOp::Lop3& i) const {
        // The operand values are taken before the destination is assigned; if any operand is
        // unknown, nullopt is recorded for dst.
        auto known = operand_values3(state, i.a, i.b, i.c);
        auto abc = operand_values_of(state, i.a, i.b, i.c);
        if (!abc) return tl::unexpected(abc.error());
        const std::string e = lop3_text(i.lut, (*abc)[0], (*abc)[1], (*abc)[2]);
        // With a predicate destination, the result is bound once; the predicate is its nonzero
        // test, combined with psrc by AND when pand is set and by OR otherwise.
        if (i.pdst != kPt) {
            const std::string t = fresh_temp(state);
            fmt::format_to(std::back_inserter(out), "let {} = {};\n", t, e);
            const std::string p = pred_expr(state, i.psrc.not_, i.psrc.reg);
            assign_pred(state, out, i.pdst, combine_predicate(i.pand ? kAnd : kOr, "(" + t + " != 0u)", p));
            assign_reg(state, out, i.dst, t);
        } else {
            assign_reg(state, out, i.dst, e);
        }
        std::optional<ValueExpr> value;
        if (known) value = ValueExpr{ValueExpr::Lop3{i.lut, ExprOperands{(*known)[0], (*known)[1], (*known)[2]}}};
        record_register_value(state, i.dst, std::move(value));
        return {};
    }

    Result<void> operator()(const IntOp::IAbs& i) const {
        auto src = operand_value(state, i.src);
        if (!src) return tl::unexpected(src.error());
        assign_reg(state, out, i.dst, fmt::format("bitcast<u32>(abs(bitcast<i32>({})))", *src));
        return {};
    }

    Result<void> operator()(const IntOp::Prmt& i) const {
        // Only the index mode is translated, through the prmt helper, which is requested in
        // state.helpers on each use.
        if (i.mode != PrmtMode::Index) return refuse();
        auto texts = operand_values_of(state, i.a, i.sel, i.c);
        if (!texts) return tl::unexpected(texts.error());
        state.helpers.emplace(kPrmtHelper);
        assign_reg(state, out, i.dst, fmt::format("prmt({}, {}, {})", (*texts)[0], (*texts)[1], (*texts)[2]));
        return {};
    }

    Result<void> operator()(const IntOp::IMnMx& i) const {
        const std::string m = pred_expr(state, i.min.not_, i.min.reg);
        auto a = operand_value(state, i.a);
        if (!a) return tl::unexpected(a.error());
        auto b = operand_value(state, i.b);
        if (!b) return tl::unexpected(b.error());
        // Signed min and max run on bitcast<i32> values and are cast back; min is chosen when the
        // predicate holds.
        const char* form = i.signed_ ? "bitcast<u32>(select(max(bitcast<i32>({0}), bitcast<i32>({1})), "
                                       "min(bitcast<i32>({0}), bitcast<i32>({1})), {2}))"
                                     : "select(max({0}, {1}), min({0}, {1}), {2})";
        assign_reg(state, out, i.dst, fmt::format(fmt::runtime(form), *a, *b, m));
        return {};
    }

    Result<void> operator()(const IntOp::Shf& i) const {
        auto texts = operand_values_of(state, i.lo, i.shift, i.hi);
        if (!texts) return tl::unexpected(texts.error());
        const auto& [lo, shift, hi] = *texts;
        assign_reg(state, out, i.dst, funnel_shift(state, lo, shift, hi, i.ty, i.wrap, i.right, i.dst_hi));
        return {};
    }

    Result<void> operator()(const IntOp::Sgxt& i) const {
        auto a = operand_value(state, i.a);
        if (!a) return tl::unexpected(a.error());
        auto bits = operand_value(state, i.bits);
        if (!bits) return tl::unexpected(bits.error());
        // With wrap, the bit count is masked to 0..31; without it, counts of 32 or more leave a
        // unchanged through the outer select.
        const std::string count = i.wrap ? fmt::format("({} & 31u)", *bits) : *bits;
        const std::string extended =
            i.signed_ ? fmt::format("bitcast<u32>(extractBits(bitcast<i32>({}), 0u, min({}, 32u)))", *a, count)
                      : fmt::format("extractBits({}, 0u, min({}, 32u))", *a, count);
        assign_reg(state, out, i.dst, fmt::format("select({}, {}, {} < 32u)", *a, extended, count));
        return {};
    }

    Result<void> operator()(const IntOp::BMsk&) const { return refuse(); }

    Result<void> operator()(const IntOp::IMad& i) const {
        // Refuses .X, a predicate destination, and a negated addend on the high form.
        if (i.x || i.pdst != kPt || (i.hi && i.c.neg)) return refuse();
        if (!i.hi) {
            auto abc = int_operands_of(state, i.a, i.b, i.c, false);
            if (!abc) return tl::unexpected(abc.error());
            assign_reg(state, out, i.dst, fmt::format("{} * {} + {}", (*abc)[0], (*abc)[1], (*abc)[2]));
            // The low form records a pointer origin from the addend c.
            pointer_origin(state, i.dst, i.c, i.c, i.c, 1);
            return {};
        }
        auto a = int_operand(state, i.a, false);
        if (!a) return tl::unexpected(a.error());
        auto b = int_operand(state, i.b, false);
        if (!b) return tl::unexpected(b.error());
        // The addend is the register pair c, c + 1, or a 32-bit value.
        std::string low, high = "0u";
        const auto* reg = std::get_if<Source::Reg>(&i.c.src.value);
        // A register addend other than kRz is the 64-bit pair c, c + 1; any other addend adds zero
        // to the high word.
        if (reg && reg->index != kRz) {
            low = reg_expr(state, reg->index);
            high = reg_expr(state, static_cast<std::uint8_t>(reg->index + 1));
        } else {
            auto c = operand_value(state, i.c);
            if (!c) return tl::unexpected(c.error());
            low = *c;
        }
        state.helpers.emplace(kMulHiHelper);
        const std::string t = fresh_temp(state);
        // The low product is bound so that the carry out of adding the addend's low word can be
        // tested: t + low wraps below t. E.g. t = 0xffffffff and low = 1 add a carry of 1 to the
        // high word.
        fmt::format_to(std::back_inserter(out), "let {} = {} * {};\n", t, *a, *b);
        assign_reg(state, out, i.dst,
                   fmt::format("mul_hi({0}, {1}, {2}) + {3} + select(0u, 1u, {4} + {5} < {4})", *a, *b,
                               word(i.signed_), high, t, low));
        return {};
    }

    Result<void> operator()(const IntOp::Flo& i) const {
        if (i.pdst != kPt) return refuse();
        auto src = operand_value(state, i.src);
        if (!src) return tl::unexpected(src.error());
        // With not_ set, the source is inverted first.
        const std::string s = i.not_ ? "(~" + *src + ")" : *src;
        const std::string leading = i.signed_ ? fmt::format("bitcast<u32>(firstLeadingBit(bitcast<i32>({})))", s)
                                              : fmt::format("firstLeadingBit({})", s);
        const std::string t1 = fresh_temp(state);
        const std::string t2 = fresh_temp(state);
        // With sh set, the bit index becomes a count from the top, 31 - index, but the not-found
        // value 0xffffffff is kept. E.g. source 0x10 gives index 4, or 27 with sh.
        fmt::format_to(std::back_inserter(out),
                       "let {0} = {1};\nlet {2} = select({0}, 31u - {0}, {3} && {0} != 0xffffffffu);\n", t1, leading,
                       t2, word(i.sh));
        assign_reg(state, out, i.dst, t2);
        return {};
    }

    Result<void> operator()(const IntOp::BRev& i) const {
        auto src = operand_value(state, i.src);
        if (!src) return tl::unexpected(src.error());
        assign_reg(state, out, i.dst, fmt::format("reverseBits({})", *src));
        return {};
    }

    Result<void> operator()(const IntOp::PopC&) const { return refuse(); }
};

}  // namespace

// Largest in-range shift: 63 for the 64-bit types and 31 for the 32-bit ones.
std::uint32_t shift_limit(ShfType ty) { return ty == ShfType::S64 || ty == ShfType::U64 ? 63 : 31; }
bool shift_arithmetic(ShfType ty) { return ty == ShfType::S64 || ty == ShfType::S32; }

std::string funnel_shift(TranslationState& state, std::string_view lo, std::string_view shift, std::string_view hi,
                         ShfType ty, bool wrap, bool right, bool high_word) {
    state.helpers.emplace(kShfHelper);
    const std::uint32_t limit = shift_limit(ty);
    // With wrap, the amount is masked by the limit; otherwise it is clamped to limit + 1. E.g. a
    // 64-bit shift of 100 becomes 64, for which shf_r returns only fill, and a 32-bit shift of 100
    // becomes 32.
    const std::string amount =
        wrap ? fmt::format("({} & {}u)", shift, limit) : fmt::format("min({}, {}u)", shift, limit + 1);
    const std::string call = right ? fmt::format("shf_r({}, {}, {}, {})", lo, hi, amount, word(shift_arithmetic(ty)))
                                   : fmt::format("shf_l({}, {}, {})", lo, hi, amount);
    // x is the low word of the shifted pair and y the high word.
    return fmt::format("{}.{}", call, high_word ? "y" : "x");
}

Result<LeaTemps> emit_lea(TranslationState& state, std::string& out, const Operand& a, const Operand& b,
                          const Operand& c, unsigned shift, bool hi, bool neg_shifted) {
    auto av = operand_value(state, a);
    if (!av) return tl::unexpected(av.error());
    auto bv = int_operand(state, b, false);
    if (!bv) return tl::unexpected(bv.error());
    auto cv = operand_value(state, c);
    if (!cv) return tl::unexpected(cv.error());
    // The low form shifts a. The high form takes the high word of c:a shifted left, and a shift of
    // 0 uses c alone because a >> 32 is not a valid WGSL shift.
    std::string shifted = !hi         ? fmt::format("({} << {}u)", *av, shift)
                          : shift != 0 ? fmt::format("(({} << {}u) | ({} >> {}u))", *cv, shift, *av, 32 - shift)
                                       : *cv;
    if (neg_shifted) shifted = "(0u - " + shifted + ")";
    // The shifted temporary is named before the sum, and the sum is shifted + b: a = 3, shift 4
    // and b = 0x100 give 0x30 and 0x130.
    LeaTemps temps{fresh_temp(state), ""};
    temps.sum = fresh_temp(state);
    fmt::format_to(std::back_inserter(out), "let {0} = {1};\nlet {2} = {0} + {3};\n", temps.shifted, shifted,
                   temps.sum, *bv);
    return temps;
}

Result<void> emit_int(TranslationState& state, std::string& out, const IntOp& op) {
    return std::visit(IntEmitter{state, out, op}, op.value);
}

}  // namespace vantorel::gpu
