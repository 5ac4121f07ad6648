// The half-precision instructions: packed pairs computed as `vec2<f32>` and
// packed back, the pair compare, the conversions, the uniform multiply-add, and
// the matrix multiply-accumulate and matrix move over subgroup shuffles.
#include <array>

#include <fmt/format.h>

#include "gpu/sass_text.hpp"
#include "gpu/shader/emitters.hpp"
#include "gpu/shader/operands.hpp"
#include "gpu/shader/text_forms.hpp"

namespace vantorel::gpu {
namespace {

// Visitor over the half-precision variants; each overload appends statements to out through state
// and returns an error for the forms it does not translate.
struct Fp16Emitter {
    TranslationState& state;
    std::string& out;
    const Fp16Op& op;

    // Builds its error text from debug_text(op) under the Fp16 label.
    tl::unexpected<Error> refuse() const { return tl::unexpected(Error{"unsupported: Fp16(" + debug_text(op) + ")"}); }

    // Converts both operands to half-pair texts; if the first fails, the second is never converted
    // and the first error is returned unchanged.
    Result<std::array<std::string, 2>> halves(const Operand& a, const Operand& b) const {
        auto at = half2_operand(state, a);
        if (!at) return tl::unexpected(at.error());
        auto bt = half2_operand(state, b);
        if (!bt) return tl::unexpected(bt.error());
        return std::array<std::string, 2>{*at, *bt};
    }

    Result<void> operator()(const Fp16Op::Hadd2& i) const {
        auto ab = halves(i.a, i.b);
        if (!ab) return tl::unexpected(ab.error());
        const std::string sum = (*ab)[0] + " + " + (*ab)[1];
        // With f32 set, only the x lane of the sum is kept, as float bits through u, and sat has
        // no effect. Otherwise both lanes are packed back to halves, clamped to [0, 1] when sat is
        // set.
        assign_reg(state, out, i.dst, i.f32 ? "u((" + sum + ").x)" : pack_half2(sum, i.sat));
        return {};
    }

    Result<void> operator()(const Fp16Op::Hfma2& i) const {
        // The f32, relu and bf16 forms are refused; the rest is one vector fma over the lane
        // pairs.
        if (i.f32 || i.relu || i.bf16) return refuse();
        auto ab = halves(i.a, i.b);
        if (!ab) return tl::unexpected(ab.error());
        auto c = half2_operand(state, i.c);
        if (!c) return tl::unexpected(c.error());
        assign_reg(state, out, i.dst, pack_half2(fmt::format("fma({}, {}, {})", (*ab)[0], (*ab)[1], *c), i.sat));
        return {};
    }

    Result<void> operator()(const Fp16Op::Hmul2& i) const {
        // Only the relu form is refused.
        if (i.relu) return refuse();
        auto ab = halves(i.a, i.b);
        if (!ab) return tl::unexpected(ab.error());
        assign_reg(state, out, i.dst, pack_half2((*ab)[0] + " * " + (*ab)[1], i.sat));
        return {};
    }

    Result<void> operator()(const Fp16Op::Hsetp2& i) const {
        if (i.bop == FloatBoolOp::Reserved3) return refuse();
        std::string t[6];
        for (int k = 0; k < 4; ++k) t[k] = fresh_temp(state);
        auto ab = halves(i.a, i.b);
        if (!ab) return tl::unexpected(ab.error());
        const auto cmp = static_cast<unsigned>(i.cmp);
        // The operand vectors are bound once so that both per-lane compares read the same values.
        fmt::format_to(std::back_inserter(out), "let {} = {};\nlet {} = {};\n", t[0], (*ab)[0], t[1], (*ab)[1]);
        fmt::format_to(std::back_inserter(out), "let {} = {};\nlet {} = {};\n", t[2],
                       float_compare(cmp, t[0] + ".x", t[1] + ".x"), t[3], float_compare(cmp, t[0] + ".y", t[1] + ".y"));
        const std::string p = pred_expr(state, i.accum.not_, i.accum.reg);
        // With h_and, the first destination gets both lanes passing and the second gets its
        // negation; otherwise each destination takes one lane. E.g. lanes x true and y false give
        // false and true under h_and, and true and false without it.
        const std::string e0 = i.h_and ? fmt::format("({} && {})", t[2], t[3]) : t[2];
        const std::string e1 = i.h_and ? fmt::format("!({} && {})", t[2], t[3]) : t[3];
        t[4] = fresh_temp(state);
        t[5] = fresh_temp(state);
        const auto bop = static_cast<std::uint8_t>(i.bop);
        // Both combined results are bound before either destination is written, so writing dst0
        // cannot change the accumulator predicate that is read for dst1.
        fmt::format_to(std::back_inserter(out), "let {} = {};\nlet {} = {};\n", t[4], combine_predicate(bop, e0, p),
                       t[5], combine_predicate(bop, e1, p));
        assign_pred(state, out, i.dst0, t[4]);
        assign_pred(state, out, i.dst1, t[5]);
        return {};
    }

    Result<void> operator()(const Fp16Op::F2fp& i) const {
        // Only the form with c equal to kRz, no merge and round-to-nearest-even is translated.
        if (i.c != kRz || i.merge_c || i.rnd != Rounding::NearestEven) return refuse();
        auto a = float_operand(state, i.a);
        if (!a) return tl::unexpected(a.error());
        auto b = float_operand(state, i.b);
        if (!b) return tl::unexpected(b.error());
        // pack2x16float puts its first component in the low 16 bits, so b lands in the low half
        // and a in the high half.
        assign_reg(state, out, i.dst, fmt::format("pack2x16float(vec2<f32>({}, {}))", *b, *a));
        return {};
    }

    Result<void> operator()(const Fp16Op::I2fp& i) const {
        // Only 32-bit source and destination are accepted; the conversion goes through
        // int_to_float with selector 0.
        if (i.dst_bits != 32 || i.src_bits != 32) return refuse();
        auto value = int_to_float(state, i.src, i.signed_, 32, 0);
        if (!value) return tl::unexpected(value.error());
        assign_reg(state, out, i.dst, *value);
        return {};
    }

    Result<void> operator()(const Fp16Op::Uimad& i) const {
        // Refuses the .X form, any carry-out other than PT, and any carry-in for which not_pt does
        // not hold.
        if (i.x || i.carry_out != kPt || !not_pt(i.carry_in)) return refuse();
        std::optional<ValueExpr> value;
        // When operand_values3 knows all three operands, the multiply-add is recorded as a Mad
        // expression for the uniform destination; otherwise nullopt is recorded.
        if (auto known = operand_values3(state, i.a, i.b, i.c))
            value = ValueExpr{ValueExpr::Mad{ExprOperands{(*known)[0], (*known)[1], (*known)[2]}}};
        auto abc = int_operands_of(state, i.a, i.b, i.c, false);
        if (!abc) return tl::unexpected(abc.error());
        assign_ureg(state, out, i.dst, fmt::format("{} * {} + {}", (*abc)[0], (*abc)[1], (*abc)[2]));
        record_uniform_value(state, i.dst, std::move(value));
        return {};
    }

    Result<void> operator()(const Fp16Op::Hmnmx2& i) const {
        if (i.f32 || i.nan || i.xorsign || i.bf16) return refuse();
        auto ab = halves(i.a, i.b);
        if (!ab) return tl::unexpected(ab.error());
        // WGSL select returns its second value when the predicate holds, so a true min predicate
        // picks min in both lanes.
        const std::string m = pred_expr(state, i.min.not_, i.min.reg);
        assign_reg(state, out, i.dst,
                   fmt::format("pack2x16float(select(max({0}, {1}), min({0}, {1}), {2}))", (*ab)[0], (*ab)[1], m));
        return {};
    }

    // The 2x2 accumulator of half pairs in a `mat2x2<f32>`, k / 8 steps of four
    // shuffled dot products, rounded to half precision after each step.
    Result<void> operator()(const Fp16Op::Hmma& i) const {
        // Only the half-precision accumulator with source type 0 and k of 8 or 16 is translated,
        // and only in compute shaders; the shuffles below read the invocation's lane, hence
        // uses_lane.
        if (i.f32 || i.src_type != 0 || (i.k != 8 && i.k != 16) || state.stage != Stage::Compute) return refuse();
        state.uses_lane = true;
        const std::string m = fresh_temp(state);
        // Rows 0 and 1 of the accumulator come from the register pair starting at c.
        fmt::format_to(std::back_inserter(out), "var {} = mat2x2<f32>(unpack2x16float({}), unpack2x16float({}));\n", m,
                       reg_pair_expr(state, i.c, 0), reg_pair_expr(state, i.c, 1));
        // k = 16 gives two steps: step h reads A registers 2h and 2h+1 and B register h.
        for (unsigned h = 0; h < i.k / 8u; ++h) {
            const std::string a0 = reg_pair_expr(state, i.a, static_cast<std::uint8_t>(2 * h));
            const std::string a1 = reg_pair_expr(state, i.a, static_cast<std::uint8_t>(2 * h + 1));
            const std::string bh = reg_pair_expr(state, i.b, static_cast<std::uint8_t>(h));
            for (unsigned j = 0; j < 4; ++j) {
                std::string x[4];
                for (auto& name : x) name = fresh_temp(state);
                // A rows come from the four lanes of the invocation's quad, and B columns from
                // lanes 8*(lane%4)+j and 8*(lane%4)+4+j. E.g. lane 9 reads A from lanes 8..11 and
                // B from lanes 8..11 and 12..15.
                const char* row = "let {} = unpack2x16float(subgroupShuffle({}, 4u * (lane / 4u) + {}u));\n";
                fmt::format_to(std::back_inserter(out), fmt::runtime(row), x[0], a0, j);
                fmt::format_to(std::back_inserter(out), fmt::runtime(row), x[1], a1, j);
                fmt::format_to(std::back_inserter(out),
                               "let {} = unpack2x16float(subgroupShuffle({}, 8u * (lane % 4u) + {}u));\n", x[2], bh, j);
                fmt::format_to(std::back_inserter(out),
                               "let {} = unpack2x16float(subgroupShuffle({}, 8u * (lane % 4u) + 4u + {}u));\n", x[3],
                               bh, j);
                fmt::format_to(std::back_inserter(out),
                               "{0}[0] += vec2<f32>(dot({1}, {2}), dot({1}, {3}));\n"
                               "{0}[1] += vec2<f32>(dot({4}, {2}), dot({4}, {3}));\n",
                               m, x[0], x[2], x[3], x[1]);
            }
            // The pack and unpack round trip rounds both rows to half precision after each step.
            fmt::format_to(std::back_inserter(out),
                           "{0} = mat2x2<f32>(unpack2x16float(pack2x16float({0}[0])), "
                           "unpack2x16float(pack2x16float({0}[1])));\n",
                           m);
        }
        assign_reg(state, out, i.dst, fmt::format("pack2x16float({}[0])", m));
        // A kRz destination writes both rows to kRz instead of to the register after it.
        assign_reg(state, out, i.dst == kRz ? kRz : static_cast<std::uint8_t>(i.dst + 1),
                   fmt::format("pack2x16float({}[1])", m));
        return {};
    }

    Result<void> operator()(const Fp16Op::Movm& i) const {
        if (i.shape != 0 || state.stage != Stage::Compute) return refuse();
        state.uses_lane = true;
        const std::string s = reg_expr(state, i.src);
        std::string t[3];
        for (auto& name : t) name = fresh_temp(state);
        // Lane l takes words from lane 8*(l%4)+l/8 and from that lane plus 4; t[2] is 16 for lanes
        // whose l/4 is odd, else 0. E.g. lane 5 reads lanes 8 and 12 and takes their high halves.
        fmt::format_to(std::back_inserter(out),
                       "let {} = subgroupShuffle({}, 8u * (lane % 4u) + lane / 8u);\n"
                       "let {} = subgroupShuffle({}, 8u * (lane % 4u) + 4u + lane / 8u);\n"
                       "let {} = ((lane / 4u) % 2u) * 16u;\n",
                       t[0], s, t[1], s, t[2]);
        // The chosen 16-bit half of the first word becomes the low half of the result, and the
        // same half of the second word becomes the high half.
        assign_reg(state, out, i.dst,
                   fmt::format("(extractBits({0}, {1}, 16u) | (extractBits({2}, {1}, 16u) << 16u))", t[0], t[2], t[1]));
        return {};
    }
};

}  // namespace

std::string pack_half2(std::string_view text, bool saturate) {
    // Saturation clamps both lanes to [0, 1] before packing.
    if (saturate) return fmt::format("pack2x16float(clamp({}, vec2<f32>(0.0), vec2<f32>(1.0)))", text);
    return fmt::format("pack2x16float({})", text);
}

Result<void> emit_fp16(TranslationState& state, std::string& out, const Fp16Op& op) {
    return std::visit(Fp16Emitter{state, out, op}, op.value);
}

}  // namespace vantorel::gpu
