// The 32-bit float instructions: arithmetic, the quad swizzle-add, selects and
// min/max, compares, the multi-function unit and the conversions. Registers hold
// float bits; values go through `f` and `u`.
#include <array>

#include <fmt/format.h>

#include "common/text.hpp"
#include "gpu/sass_text.hpp"
#include "gpu/shader/emitters.hpp"
#include "gpu/shader/operands.hpp"
#include "gpu/shader/text_forms.hpp"

namespace vantorel::gpu {
namespace {

// The WGSL rounding function of each rounding mode.
constexpr std::array<const char*, 4> kRoundFunctions = {"round", "floor", "ceil", "trunc"};

// The multi-function unit's operations over the operand text; none where the
// function is not translated.
constexpr std::array<const char*, 10> kMufuForms = {
    "cos({} * 6.2831853)", "sin({} * 6.2831853)", "exp2({})", "log2({})", "1.0 / {}",
    "inverseSqrt({})",     nullptr,               nullptr,    "sqrt({})", "tanh({})",
};

// The lane expressions of a swizzle-add entry over {0} = a and {1} = b.
constexpr std::array<const char*, 4> kSwizzleForms = {"({0} + {1})", "({0} - {1})", "({1} - {0})", nullptr};

const char* round_function(Rounding rnd) { return kRoundFunctions[static_cast<unsigned>(rnd)]; }

// Visitor over the 32-bit float variants; operands are read as f32 text, and results are turned
// back into register bits with u before assign_reg.
struct Fp32Emitter {
    TranslationState& state;
    std::string& out;
    const Fp32Op& op;

    tl::unexpected<Error> refuse() const { return tl::unexpected(unsupported(op)); }

    // The float texts of two operands in field order.
    Result<std::array<std::string, 2>> pair(const Operand& a, const Operand& b) const {
        // The second operand is converted only when the first succeeded.
        auto at = float_operand(state, a);
        if (!at) return tl::unexpected(at.error());
        auto bt = float_operand(state, b);
        if (!bt) return tl::unexpected(bt.error());
        return std::array<std::string, 2>{*at, *bt};
    }

    Result<void> operator()(const Fp32Op::Fadd& i) const {
        auto ab = pair(i.a, i.b);
        if (!ab) return tl::unexpected(ab.error());
        // Saturation is applied to the float sum before it is turned back into bits.
        assign_reg(state, out, i.dst, "u(" + saturate_expr((*ab)[0] + " + " + (*ab)[1], i.sat) + ")");
        return {};
    }

    Result<void> operator()(const Fp32Op::Fmul& i) const {
        // Scale fields outside 1..7 fail; a scale of 4 means no scaling.
        if (i.scale < 1 || i.scale > 7) return fail(fmt::format("FMUL with scale field {}", i.scale));
        auto ab = pair(i.a, i.b);
        if (!ab) return tl::unexpected(ab.error());
        std::string value = (*ab)[0] + " * " + (*ab)[1];
        if (i.scale != 4) {
            // Above 4 the product is multiplied by 2^(scale - 4), and below 4 by 1 / 2^(4 -
            // scale): scale 6 gives 4.0 and scale 1 gives 0.125.
            const float factor = i.scale > 4 ? float(1u << (i.scale - 4)) : 1.0f / float(1u << (4 - i.scale));
            value = "(" + value + ") * " + debug_float_text(factor);
        }
        assign_reg(state, out, i.dst, "u(" + saturate_expr(value, i.sat) + ")");
        return {};
    }

    Result<void> operator()(const Fp32Op::Ffma& i) const {
        auto ab = pair(i.a, i.b);
        if (!ab) return tl::unexpected(ab.error());
        auto c = float_operand(state, i.c);
        if (!c) return tl::unexpected(c.error());
        assign_reg(state, out, i.dst,
                   "u(" + saturate_expr(fmt::format("fma({}, {}, {})", (*ab)[0], (*ab)[1], *c), i.sat) + ")");
        return {};
    }

    Result<void> operator()(const Fp32Op::Fswzadd& i) const {
        // Refused outside fragment shaders, because the lane is taken from the fragment position.
        if (state.stage != Stage::Pixel) return refuse();
        const std::string a = "f(" + reg_expr(state, i.a) + ")";
        const std::string b = "f(" + reg_expr(state, i.b) + ")";
        std::array<std::string, 4> lanes;
        for (std::size_t k = 0; k < 4; ++k) {
            // Entry 3 of kSwizzleForms is null, so an op with that value fails.
            const char* form = kSwizzleForms[static_cast<unsigned>(i.ops[k])];
            if (!form) return fail("FSWZADD mov2");
            lanes[k] = fmt::format(fmt::runtime(form), a, b);
        }
        const std::string t = fresh_temp(state);
        // The quad position is the x parity plus twice the y parity of the fragment coordinate,
        // read from the generated input i.
        fmt::format_to(std::back_inserter(out), "let {} = (u32(i.frag.x) & 1u) | ((u32(i.frag.y) & 1u) << 1u);\n", t);
        // The nested selects pick lanes[t]. For t = 2, the outer test t >= 2 is true and the inner
        // test t == 3 is false, so lanes[2] is chosen.
        assign_reg(state, out, i.dst,
                   fmt::format("u(select(select({0}, {1}, {2} == 1u), select({3}, {4}, {2} == 3u), {2} >= 2u))",
                               lanes[0], lanes[1], t, lanes[2], lanes[3]));
        return {};
    }

    Result<void> operator()(const Fp32Op::Fsel& i) const {
        auto ab = pair(i.a, i.b);
        if (!ab) return tl::unexpected(ab.error());
        const std::string p = pred_expr(state, i.cond.not_, i.cond.reg);
        // WGSL select returns its second argument when the predicate holds, so a is chosen when
        // cond is true and b otherwise.
        assign_reg(state, out, i.dst, fmt::format("u(select({}, {}, {}))", (*ab)[1], (*ab)[0], p));
        return {};
    }

    Result<void> operator()(const Fp32Op::Fmnmx& i) const {
        auto ab = pair(i.a, i.b);
        if (!ab) return tl::unexpected(ab.error());
        const std::string p = pred_expr(state, i.min.not_, i.min.reg);
        // Gives min when the min predicate holds and max otherwise.
        assign_reg(state, out, i.dst,
                   fmt::format("u(select(max({0}, {1}), min({0}, {1}), {2}))", (*ab)[0], (*ab)[1], p));
        return {};
    }

    Result<void> operator()(const Fp32Op::Fset& i) const {
        auto ab = pair(i.a, i.b);
        if (!ab) return tl::unexpected(ab.error());
        const std::string acc = pred_expr(state, i.acc.not_, i.acc.reg);
        const std::string test = float_compare(static_cast<unsigned>(i.cmp), (*ab)[0], (*ab)[1]);
        assign_reg(state, out, i.dst,
                   fmt::format("select(0u, 0x3f800000u, {})",
                               combine_predicate(static_cast<std::uint8_t>(i.bop), test, acc)));
        return {};
    }

    Result<void> operator()(const Fp32Op::Fsetp& i) const {
        auto ab = pair(i.a, i.b);
        if (!ab) return tl::unexpected(ab.error());
        const std::string t1 = fresh_temp(state);
        // The compare and the accumulator are bound before either predicate is written, so writing
        // p cannot alter the inputs to q, which uses the negated compare.
        fmt::format_to(std::back_inserter(out), "let {} = {};\n", t1,
                       float_compare(static_cast<unsigned>(i.cmp), (*ab)[0], (*ab)[1]));
        const std::string acc = pred_expr(state, i.acc.not_, i.acc.reg);
        const std::string t2 = fresh_temp(state);
        fmt::format_to(std::back_inserter(out), "let {} = {};\n", t2, acc);
        const auto bop = static_cast<std::uint8_t>(i.bop);
        assign_pred(state, out, i.p, combine_predicate(bop, t1, t2));
        assign_pred(state, out, i.q, combine_predicate(bop, "!" + t1, t2));
        return {};
    }

    Result<void> operator()(const Fp32Op::Mufu& i) const {
        if (i.f16) return refuse();
        auto a = float_operand(state, i.src);
        if (!a) return tl::unexpected(a.error());
        const auto code = static_cast<unsigned>(i.func.kind);
        // Codes past the end of the table, and the two null entries, fail with the function's
        // text.
        const char* form = code < kMufuForms.size() ? kMufuForms[code] : nullptr;
        if (!form) return fail("MUFU " + debug_text(i.func));
        assign_reg(state, out, i.dst, "u(" + fmt::format(fmt::runtime(form), *a) + ")");
        return {};
    }

    Result<void> operator()(const Fp32Op::F2i& i) const {
        if (i.src_bits != 32 || (i.dst_bits != 8 && i.dst_bits != 16 && i.dst_bits != 32)) return refuse();
        const std::string t1 = fresh_temp(state);
        const std::string t2 = fresh_temp(state);
        const std::string t3 = fresh_temp(state);
        auto a = float_operand(state, i.src);
        if (!a) return tl::unexpected(a.error());
        // t3 is true for NaN: its magnitude bits exceed those of infinity.
        fmt::format_to(std::back_inserter(out),
                       "let {0} = {1};\nlet {2} = {3}({0});\nlet {4} = (u({0}) & 0x7fffffffu) > 0x7f800000u;\n", t1,
                       *a, t2, round_function(i.rnd), t3);
        // top is 2^(bits - 1) for signed and 2^bits for unsigned results. E.g. for signed 16 bits
        // top = 32768, so 40000.0 gives 32767 and -40000.0 gives -32768; for unsigned 8 bits,
        // 300.0 gives 255 and -5.0 gives 0. NaN gives 0 in both cases.
        const std::uint64_t top = std::uint64_t{1} << (i.signed_ ? i.dst_bits - 1 : i.dst_bits);
        const std::string value =
            i.signed_ ? fmt::format("select(bitcast<u32>(select(i32(max({0}, -{1}.0)), {2}i, {0} >= {1}.0)), 0u, {3})",
                                    t2, top, top - 1, t3)
                      : fmt::format("select(select(u32(max({0}, 0.0)), {1}u, {0} >= {2}.0), 0u, {3})", t2, top - 1,
                                    top, t3);
        assign_reg(state, out, i.dst, value);
        return {};
    }

    Result<void> operator()(const Fp32Op::I2f& i) const {
        if (i.dst_bits != 32) return refuse();
        // Only 32-bit results are accepted; the source width and the byte selector are passed to
        // int_to_float.
        auto value = int_to_float(state, i.src, i.signed_, i.src_bits, i.sel);
        if (!value) return tl::unexpected(value.error());
        assign_reg(state, out, i.dst, *value);
        return {};
    }

    Result<void> operator()(const Fp32Op::Frnd& i) const {
        // Rounds within float, so the result stays float bits.
        if (i.dst_bits != 32 || i.src_bits != 32) return refuse();
        auto a = float_operand(state, i.src);
        if (!a) return tl::unexpected(a.error());
        assign_reg(state, out, i.dst, fmt::format("u({}({}))", round_function(i.rnd), *a));
        return {};
    }
};

}  // namespace

Result<void> emit_fp32(TranslationState& state, std::string& out, const Fp32Op& op) {
    return std::visit(Fp32Emitter{state, out, op}, op.value);
}

}  // namespace vantorel::gpu
