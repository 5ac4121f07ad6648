// The move instructions: register and uniform moves, uniform constant loads,
// system registers, warp votes and shuffles, predicate logic and packing, and the
// uniform-datapath integer instructions, which also keep the uniform registers'
// known values.
#include <fmt/format.h>

#include "gpu/sass_text.hpp"
#include "gpu/shader/emitters.hpp"
#include "gpu/shader/operands.hpp"
#include "gpu/shader/text_forms.hpp"

namespace vantorel::gpu {
namespace {

// Operation codes passed to combine_predicate.
constexpr std::uint8_t kAnd = 0;
constexpr std::uint8_t kOr = 1;
constexpr std::uint32_t kCbufBytes = 0x10000;
// A SHFL.BFLY clamp of 31 is translated as a whole-subgroup XOR shuffle.
constexpr std::uint32_t kWholeWarp = 31;
// The clamp value under which lane masks 1 to 3 map to quad swaps.
constexpr std::uint32_t kWithinQuad = 0x1c03;

std::string pred_of(TranslationState& state, const Pred& p) { return pred_expr(state, p.not_, p.reg); }

// Bit widths and signedness of the sub-word uniform loads.
struct SubwordLoad {
    UldcMem mem;
    unsigned width;
    bool signed_;
};
constexpr SubwordLoad kSubwordLoads[] = {
    {UldcMem::U8, 8, false}, {UldcMem::S8, 8, true}, {UldcMem::U16, 16, false}, {UldcMem::S16, 16, true}};

// System registers the compute entry point provides, by number.
struct SystemRegister {
    std::uint8_t sr;
    const char* text;
};
// Lane index 0 is the only entry that also sets uses_lane. The others name local and workgroup id
// components.
constexpr SystemRegister kSystemRegisters[] = {{0, "lane"},   {33, "lid.x"}, {34, "lid.y"}, {35, "lid.z"},
                                               {37, "wid.x"}, {38, "wid.y"}, {39, "wid.z"}};

// Vote forms over {0} = the predicate.
constexpr const char* kVoteForms[] = {"subgroupAll({0})", "subgroupAny({0})",
                                      "(subgroupAll({0}) || !subgroupAny({0}))", nullptr};

// Quad swaps by butterfly lane mask 1 to 3.
constexpr const char* kQuadSwaps[] = {nullptr, "quadSwapX({})", "quadSwapY({})", "quadSwapDiagonal({})"};

ValueExpr add3(ValueExpr a, ValueExpr b, ValueExpr c) {
    return ValueExpr{ValueExpr::Add{ExprOperands{std::move(a), std::move(b), std::move(c)}}};
}

struct MovesEmitter {
    TranslationState& state;
    std::string& out;
    const MovesOp& op;

    tl::unexpected<Error> refuse() const { return tl::unexpected(unsupported(op)); }

    Result<void> operator()(const MovesOp::Mov& i) const {
        // Only moves to all four quad lanes are translated.
        if (i.quad_lanes != 15) return refuse();
        // The tracked value is read before the assignment, since the destination may be the source
        // register.
        auto known = operand_tracked_value(state, i.src);
        auto text = operand_value(state, i.src);
        if (!text) return tl::unexpected(text.error());
        assign_reg(state, out, i.dst, *text);
        record_register_value(state, i.dst, std::move(known));
        pointer_origin(state, i.dst, i.src, i.src, i.src, 1);
        return {};
    }

    Result<void> operator()(const MovesOp::UMov& i) const {
        // Read first because assign_ureg erases the destination's known value, which would lose it
        // when dst equals the source.
        auto known = operand_tracked_value(state, i.src);
        auto text = operand_value(state, i.src);
        if (!text) return tl::unexpected(text.error());
        assign_ureg(state, out, i.dst, *text);
        record_uniform_value(state, i.dst, std::move(known));
        return {};
    }

    Result<void> operator()(const MovesOp::Uldc& i) const {
        const auto* cb = std::get_if<Source::CBuf>(&i.src.value);
        if (!cb) return refuse();
        if (i.mem == UldcMem::B128 || i.mem == UldcMem::Reserved7) return fail("ULDC of " + debug_text(i.mem));
        // Sub-word loads assign the value without recording a known value.
        for (const SubwordLoad& load : kSubwordLoads) {
            if (load.mem != i.mem) continue;
            auto text = cbuf_subword(state, cb->bank, cb->offset, load.width, load.signed_);
            if (!text) return tl::unexpected(text.error());
            assign_ureg(state, out, i.dst, *text);
            return {};
        }
        const unsigned count = i.mem == UldcMem::B64 ? 2 : 1;
        std::string words[2];
        for (unsigned k = 0; k < count; ++k) {
            // The offset is computed in 32 bits, so 0xfffc + 4 is rejected instead of wrapping.
            const std::uint32_t offset = cb->offset + 4u * k;
            // The second word of a pair at 0xfffc would be row 4096 of a 4096-row buffer.
            if (offset >= kCbufBytes) return fail("ULDC of B64 past the constant buffer");
            auto text = cbuf_load(state, cb->bank, static_cast<std::uint16_t>(offset));
            if (!text) return tl::unexpected(text.error());
            words[k] = *text;
        }
        for (unsigned k = 0; k < count; ++k) {
            // A pair into URZ discards both words.
            const auto dst = static_cast<std::uint8_t>(i.dst == kUrz ? kUrz : i.dst + k);
            assign_ureg(state, out, dst, words[k]);
            record_uniform_value(state, dst,
                                 ValueExpr{ValueExpr::CBuf{cb->bank, static_cast<std::uint16_t>(cb->offset + 4 * k)}});
        }
        return {};
    }

    Result<void> operator()(const MovesOp::UldcIndexed&) const { return refuse(); }

    Result<void> operator()(const MovesOp::Cs2r& i) const {
        // Only a CS2R from RZ is translated, and it writes zeros. The wide form also zeros the
        // next register.
        if (i.sr != kRz) return refuse();
        assign_reg(state, out, i.dst, "0u");
        if (i.wide) assign_reg(state, out, i.dst == kRz ? kRz : static_cast<std::uint8_t>(i.dst + 1), "0u");
        return {};
    }

    Result<void> operator()(const MovesOp::S2r& i) const {
        if (state.stage != Stage::Compute) return refuse();
        for (const SystemRegister& sr : kSystemRegisters) {
            if (sr.sr != i.sr) continue;
            if (sr.sr == 0) state.uses_lane = true;
            assign_reg(state, out, i.dst, sr.text);
            return {};
        }
        return refuse();
    }

    Result<void> operator()(const MovesOp::Vote& i) const {
        const char* form = kVoteForms[static_cast<unsigned>(i.mode)];
        if (!form) return refuse();
        const std::string p = pred_of(state, i.pred);
        const std::string t1 = fresh_temp(state);
        const std::string t2 = fresh_temp(state);
        // Both the vote and the ballot are computed into temporaries before either result is
        // assigned, so writing the vote predicate cannot change the ballot's input. The ballot
        // keeps only its first 32-bit word.
        fmt::format_to(std::back_inserter(out), "let {} = {};\nlet {} = subgroupBallot({}).x;\n", t1,
                       fmt::format(fmt::runtime(form), p), t2, p);
        if (i.uniform) {
            assign_upred(state, out, i.vote, t1);
            assign_ureg(state, out, i.dst, t2);
        } else {
            assign_pred(state, out, i.vote, t1);
            assign_reg(state, out, i.dst, t2);
        }
        return {};
    }

    Result<void> operator()(const MovesOp::Shfl& i) const {
        const auto* lane = std::get_if<Source::Imm>(&i.lane.value);
        const auto* clamp = std::get_if<Source::Imm>(&i.c.value);
        // Lane and clamp must be immediates, and only butterfly mode is translated.
        if (!lane || !clamp || i.mode != ShflMode::Bfly) return refuse();
        const char* form = nullptr;
        if (clamp->value == kWholeWarp) form = "subgroupShuffleXor({}, {}u)";
        if (clamp->value == kWithinQuad && lane->value >= 1 && lane->value <= 3) form = kQuadSwaps[lane->value];
        if (!form) return fail(fmt::format("SHFL.BFLY {} with c {:#x}", lane->value, clamp->value));
        const std::string src = reg_expr(state, i.src);
        assign_reg(state, out, i.dst, fmt::format(fmt::runtime(form), src, lane->value));
        // The in-bounds predicate is always set to true.
        assign_pred(state, out, i.in_bounds, "true");
        return {};
    }

    Result<void> operator()(const MovesOp::Plop3& i) const {
        const std::string p0 = pred_of(state, i.src[0]);
        const std::string p1 = pred_of(state, i.src[1]);
        const std::string p2 = i.src2_uniform ? upred_expr(state, i.src[2].not_, i.src[2].reg) : pred_of(state, i.src[2]);
        std::string tables[2];
        for (std::size_t k = 0; k < 2; ++k)
            tables[k] = fmt::format("((({:#x}u >> ((u32({}) << 2u) | (u32({}) << 1u) | u32({}))) & 1u) != 0u)",
                                    i.lut[k], p0, p1, p2);
        // Both results read the sources as they were: when the first result
        // overwrites a source the second reads, the second is taken first.
        const auto source = [&](std::size_t k) { return !(k == 2 && i.src2_uniform) && i.src[k].reg == i.dst[0]; };
        // The second result is pinned only when both results are written and a source is the first
        // destination.
        if (i.dst[0] != kPt && i.dst[1] != kPt && (source(0) || source(1) || source(2))) {
            const std::string t = fresh_temp(state);
            fmt::format_to(std::back_inserter(out), "let {} = {};\n", t, tables[1]);
            tables[1] = t;
        }
        for (std::size_t k = 0; k < 2; ++k)
            if (i.dst[k] != kPt) assign_pred(state, out, i.dst[k], tables[k]);
        return {};
    }

    Result<void> operator()(const MovesOp::P2r& i) const {
        // Only the seven predicates P0 to P6 can be packed.
        if (i.mask >= 128) return refuse();
        // Bits outside the mask keep a's value. Mask 0x5 gives (a & 0xfffffffa) | select(0u, 0x1u,
        // P0) | select(0u, 0x4u, P2).
        std::string text = fmt::format("({} & {:#x}u)", reg_expr(state, i.a), ~i.mask);
        for (unsigned bit = 0; bit < 7; ++bit)
            if (i.mask >> bit & 1)
                text = fmt::format("{} | select(0u, {:#x}u, {})", text, 1u << bit,
                                   pred_expr(state, false, static_cast<std::uint8_t>(bit)));
        assign_reg(state, out, i.dst, "(" + text + ")");
        return {};
    }

    Result<void> operator()(const MovesOp::R2p& i) const {
        const std::string src = reg_expr(state, i.src);
        // Every masked predicate is set from the matching bit of the source register. The register
        // is not written, so the order does not matter.
        for (unsigned bit = 0; bit < 7; ++bit)
            if (i.mask >> bit & 1)
                assign_pred(state, out, static_cast<std::uint8_t>(bit), fmt::format("(({} >> {}u) & 1u) != 0u", src, bit));
        return {};
    }

    Result<void> operator()(const MovesOp::Redux&) const { return refuse(); }

    Result<void> operator()(const MovesOp::UIAdd3& i) const {
        // Only the form with no carry input and no overflow predicates is translated.
        if (i.x || i.overflow[0] != kPt || i.overflow[1] != kPt) return refuse();
        std::optional<ValueExpr> value;
        // A known value is built only when all three operands are known. It is captured before
        // assign_ureg erases the destination's record.
        if (auto known = operand_values3(state, i.a, i.b, i.c))
            value = add3((*known)[0], (*known)[1], (*known)[2]);
        auto abc = int_operands_of(state, i.a, i.b, i.c, false);
        if (!abc) return tl::unexpected(abc.error());
        assign_ureg(state, out, i.dst, fmt::format("{} + {} + {}", (*abc)[0], (*abc)[1], (*abc)[2]));
        record_uniform_value(state, i.dst, std::move(value));
        return {};
    }

    Result<void> operator()(const MovesOp::ULea& i) const {
        if (i.x || !not_pt(i.carry)) return refuse();
        std::optional<ValueExpr> value;
        auto a_known = operand_tracked_value(state, i.a);
        auto b_known = operand_tracked_value(state, i.b);
        // Only the low, non-negated form gets a known value: a shifted left by shift, plus b.
        if (a_known && b_known && !i.hi && !i.neg_shifted) {
            ValueExpr shifted{ValueExpr::Shf{
                ExprOperands{std::move(*a_known), ValueExpr{ValueExpr::Imm{i.shift}}, ValueExpr{ValueExpr::Imm{0}}},
                31, false, false, false, false}};
            value = add3(std::move(shifted), std::move(*b_known), ValueExpr{ValueExpr::Imm{0}});
        }
        auto temps = emit_lea(state, out, i.a, i.b, i.c, i.shift, i.hi, i.neg_shifted);
        if (!temps) return tl::unexpected(temps.error());
        // An unsigned sum below its shifted term means the add wrapped. Shifted 0xfffffff0 plus
        // 0x20 gives sum 0x10, so the predicate is set.
        assign_upred(state, out, i.overflow, fmt::format("{} < {}", temps->sum, temps->shifted));
        assign_ureg(state, out, i.dst, temps->sum);
        record_uniform_value(state, i.dst, std::move(value));
        return {};
    }

    Result<void> operator()(const MovesOp::ULop3& i) const {
        std::optional<ValueExpr> value;
        if (auto known = operand_values3(state, i.a, i.b, i.c))
            value = ValueExpr{ValueExpr::Lop3{i.lut, ExprOperands{(*known)[0], (*known)[1], (*known)[2]}}};
        auto abc = operand_values_of(state, i.a, i.b, i.c);
        if (!abc) return tl::unexpected(abc.error());
        const std::string l = lop3_text(i.lut, (*abc)[0], (*abc)[1], (*abc)[2]);
        // Without a predicate result, the value goes straight into the register.
        if (i.pdst == kPt) {
            assign_ureg(state, out, i.dst, l);
        } else {
            const std::string t = fresh_temp(state);
            fmt::format_to(std::back_inserter(out), "let {} = {};\n", t, l);
            const std::string q = upred_expr(state, i.psrc.not_, i.psrc.reg);
            // The predicate result is whether the value is nonzero, combined with psrc by AND or
            // OR.
            assign_upred(state, out, i.pdst, combine_predicate(i.pand ? kAnd : kOr, "(" + t + " != 0u)", q));
            assign_ureg(state, out, i.dst, t);
        }
        record_uniform_value(state, i.dst, std::move(value));
        return {};
    }

    // Funnel shift of low and high by shift. Its known value is built only when all three operands
    // are known.
    Result<void> operator()(const MovesOp::UShf& i) const {
        auto texts = operand_values_of(state, i.low, i.shift, i.high);
        if (!texts) return tl::unexpected(texts.error());
        const auto& [low, shift, high] = *texts;
        assign_ureg(state, out, i.dst, funnel_shift(state, low, shift, high, i.ty, i.wrap, i.right, i.hi));
        std::optional<ValueExpr> value;
        if (auto known = operand_values3(state, i.low, i.shift, i.high))
            value = ValueExpr{ValueExpr::Shf{ExprOperands{(*known)[0], (*known)[1], (*known)[2]}, shift_limit(i.ty),
                                             i.wrap, i.right, shift_arithmetic(i.ty), i.hi}};
        record_uniform_value(state, i.dst, std::move(value));
        return {};
    }

    Result<void> operator()(const MovesOp::UISetP& i) const {
        if (i.ex) return refuse();
        auto a = operand_value(state, i.a);
        if (!a) return tl::unexpected(a.error());
        auto b = operand_value(state, i.b);
        if (!b) return tl::unexpected(b.error());
        // The signed comparison reinterprets both operands as i32.
        const std::string at = i.signed_ ? "bitcast<i32>(" + *a + ")" : *a;
        const std::string bt = i.signed_ ? "bitcast<i32>(" + *b + ")" : *b;
        const std::string t = fresh_temp(state);
        fmt::format_to(std::back_inserter(out), "let {} = {};\n", t, int_compare(static_cast<unsigned>(i.cmp), at, bt));
        std::string q = upred_expr(state, i.accum.not_, i.accum.reg);
        // The second result reads the accumulator as it was, also when the first
        // result overwrites it.
        if (i.accum.reg != kPt && i.accum.reg == i.dst[0] && i.dst[1] != kPt) {
            const std::string kept = fresh_temp(state);
            fmt::format_to(std::back_inserter(out), "let {} = {};\n", kept, q);
            q = kept;
        }
        const auto bop = static_cast<std::uint8_t>(i.set_op);
        assign_upred(state, out, i.dst[0], combine_predicate(bop, t, q));
        // The second result combines the negated comparison with the same accumulator.
        assign_upred(state, out, i.dst[1], combine_predicate(bop, "!" + t, q));
        return {};
    }

    Result<void> operator()(const MovesOp::UFlo&) const { return refuse(); }
};

}  // namespace

void assign_ureg(TranslationState& state, std::string& out, std::uint8_t dst, const std::string& text) {
    // The known value is erased even when the destination is URZ, and a write to URZ emits
    // nothing.
    state.uniform_values.erase(dst);
    if (dst == kUrz) return;
    state.uregs.insert(dst);
    fmt::format_to(std::back_inserter(out), "ur{} = {};\n", dst, text);
}

void assign_upred(TranslationState& state, std::string& out, std::uint8_t dst, const std::string& text) {
    // A write to PT is dropped. Other predicates are recorded as used, so they get declared.
    if (dst == kPt) return;
    state.upreds.insert(dst);
    fmt::format_to(std::back_inserter(out), "up{} = {};\n", dst, text);
}

void record_uniform_value(TranslationState& state, std::uint8_t reg, std::optional<ValueExpr> value) {
    // Callers assign first and record second, because assign_ureg erases the record. A missing
    // value leaves the register without one, and URZ never holds one.
    if (reg == kUrz || !value) return;
    state.uniform_values.insert_or_assign(reg, std::move(*value));
}

Result<void> emit_moves(TranslationState& state, std::string& out, const MovesOp& op) {
    // Dispatches on the active alternative of op.value.
    return std::visit(MovesEmitter{state, out, op}, op.value);
}

}  // namespace vantorel::gpu
