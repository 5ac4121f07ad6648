/*
 * Builds the WGSL text that stands for SASS operands and destinations, and records each register,
 * predicate, uniform register and constant bank it touches in the shared `TranslationState`, so
 * module assembly can later declare exactly those. Reads go through `operand_value`, which picks
 * the text by source kind. The integer, float and half-pair readers then add their own negation,
 * absolute value or swizzle. The zero register RZ and the zero uniform register URZ read as `0u`,
 * and the true predicate PT reads as `true`; none of them is recorded. Writes through `assign_reg`
 * also drop any value or pointer origin tracked for the destination.
 */
#include "gpu/shader/operands.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vantorel::gpu {
namespace {

// Prefixes `!` only when `not_` is set, so PT negated reads as `!true`.
std::string negated(bool not_, std::string text) { return not_ ? "!" + text : text; }

// Absolute value wraps first and negation second, so an operand with both flags reads as
// `(-abs(x))`.
std::string modified(std::string text, const Operand& operand) {
    if (operand.abs) text = "abs(" + text + ")";
    if (operand.neg) text = "(-" + text + ")";
    return text;
}
}  // namespace

std::string reg_expr(TranslationState& state, std::uint8_t reg) {
    if (reg == kRz) return "0u";
    state.regs.insert(reg);
    return fmt::format("r{}", reg);
}

// A pair based at RZ reads as zero for every `k`; otherwise register `reg + k` is read and marked,
// e.g. reg 4, k 1 gives `r5`.
std::string reg_pair_expr(TranslationState& state, std::uint8_t reg, std::uint8_t k) {
    if (reg == kRz) return "0u";
    return reg_expr(state, static_cast<std::uint8_t>(reg + k));
}

std::string ureg_expr(TranslationState& state, std::uint8_t reg) {
    if (reg == kUrz) return "0u";
    state.uregs.insert(reg);
    return fmt::format("ur{}", reg);
}

std::string pred_expr(TranslationState& state, bool not_, std::uint8_t pred) {
    if (pred == kPt) return negated(not_, "true");
    state.preds.insert(pred);
    return negated(not_, fmt::format("p{}", pred));
}

std::string upred_expr(TranslationState& state, bool not_, std::uint8_t pred) {
    if (pred == kPt) return negated(not_, "true");
    state.upreds.insert(pred);
    return negated(not_, fmt::format("up{}", pred));
}

// Reads one 32-bit word as a row of four words per 16 bytes, and grows the bank's recorded size to
// the end of that row. Example: offset 0x24 (36) gives row 2, word 1, the text `cb{bank}[2u][1u]`,
// and a size of at least 48 bytes.
Result<std::string> cbuf_load(TranslationState& state, std::uint8_t bank, std::uint16_t offset) {
    if (offset % 4 != 0) return fail(fmt::format("unaligned constant c[{}][{:#x}]", bank, offset));
    state.cbufs.insert(bank);
    const std::uint32_t row_end = std::min<std::uint32_t>(offset / 16u * 16u + 16u, 65536u);
    std::uint32_t& size = state.cbuf_sizes[bank];
    size = std::max(size, row_end);
    return fmt::format("cb{}[{}u][{}u]", bank, offset / 16, offset / 4 % 4);
}

Result<std::string> operand_value(TranslationState& state, const Operand& operand) {
    const Source& src = operand.src;
    if (const auto* r = std::get_if<Source::Reg>(&src.value)) return reg_expr(state, r->index);
    if (const auto* r = std::get_if<Source::UReg>(&src.value)) return ureg_expr(state, r->index);
    // Immediates print in hex with a `u` suffix, e.g. 16 prints as `0x10u`.
    if (const auto* imm = std::get_if<Source::Imm>(&src.value)) return fmt::format("{:#x}u", imm->value);
    if (const auto* cb = std::get_if<Source::CBuf>(&src.value)) return cbuf_load(state, cb->bank, cb->offset);
    // Any other source kind is a bindless constant-buffer read, and it ends translation with an
    // error. Here neg and abs are ignored; the typed readers below apply them.
    return fail("bindless constant buffer source");
}

Result<std::string> int_operand(TranslationState& state, const Operand& operand, bool extended) {
    auto value = operand_value(state, operand);
    // Errors and unnegated values pass through unchanged.
    if (!value || !operand.neg) return value;
    // Extended negation is a bitwise complement; plain negation is two's-complement subtraction
    // from zero.
    return extended ? "(~" + *value + ")" : "(0u - " + *value + ")";
}

Result<std::array<std::string, 3>> operand_values_of(TranslationState& state, const Operand& a, const Operand& b,
                                                     const Operand& c) {
    std::array<std::string, 3> texts;
    const Operand* operands[] = {&a, &b, &c};
    for (std::size_t i = 0; i < 3; ++i) {
        auto text = operand_value(state, *operands[i]);
        if (!text) return tl::unexpected(text.error());
        texts[i] = std::move(*text);
    }
    return texts;
}

Result<std::array<std::string, 3>> int_operands_of(TranslationState& state, const Operand& a, const Operand& b,
                                                   const Operand& c, bool extended) {
    std::array<std::string, 3> texts;
    const Operand* operands[] = {&a, &b, &c};
    for (std::size_t i = 0; i < 3; ++i) {
        auto text = int_operand(state, *operands[i], extended);
        if (!text) return tl::unexpected(text.error());
        texts[i] = std::move(*text);
    }
    return texts;
}

Result<std::string> float_operand(TranslationState& state, const Operand& operand) {
    auto value = operand_value(state, operand);
    if (!value) return value;
    // The value goes through `f(...)` before the float modifiers apply.
    return modified("f(" + *value + ")", operand);
}

Result<std::string> half2_operand(TranslationState& state, const Operand& operand) {
    auto value = operand_value(state, operand);
    if (!value) return value;
    std::string text;
    // Swizzle 0 keeps both halves, 2 repeats the low half and 3 repeats the high half. Any other
    // code, 1 included, converts the whole word with `f` and fills both lanes with it.
    switch (operand.swizzle) {
    case 0: text = "unpack2x16float(" + *value + ")"; break;
    case 2: text = "unpack2x16float(" + *value + ").xx"; break;
    case 3: text = "unpack2x16float(" + *value + ").yy"; break;
    default: text = "vec2<f32>(f(" + *value + "))"; break;
    }
    return modified(std::move(text), operand);
}

std::string saturate_expr(const std::string& text, bool saturate) {
    return saturate ? "clamp(" + text + ", 0.0, 1.0)" : text;
}

// Only 8-, 16- and 32-bit sources are accepted; other widths fail before any operand is read or
// recorded.
Result<std::string> int_to_float(TranslationState& state, const Operand& operand, bool signed_, unsigned width,
                                 unsigned byte_selector) {
    if (width != 8 && width != 16 && width != 32) return fail(fmt::format("I2F from {} bits", width));
    auto value = operand_value(state, operand);
    if (!value) return value;
    if (width == 32) return signed_ ? fmt::format("u(f32(bitcast<i32>({})))", *value) : fmt::format("u(f32({}))", *value);
    const std::string source = signed_ ? "bitcast<i32>(" + *value + ")" : *value;
    // Narrow sources take `width` bits starting at `byte_selector * width`, e.g. width 8 with
    // selector 2 takes bits 16 to 23. On the signed path `extractBits` works on an `i32`, so the
    // field is sign-extended.
    return fmt::format("u(f32(extractBits({}, {}u, {}u)))", source, byte_selector * width, width);
}

void assign_reg(TranslationState& state, std::string& out, std::uint8_t dst, const std::string& text) {
    // Tracked value and pointer origin are dropped before the RZ check. A translator that wants to
    // keep tracking must call `record_register_value` or `pointer_origin` after this, or its
    // record is lost.
    state.register_values.erase(dst);
    state.pointer_registers.erase(dst);
    if (dst == kRz) return;
    state.regs.insert(dst);
    fmt::format_to(std::back_inserter(out), "r{} = {};\n", dst, text);
}

// Writes to PT are discarded and emit no text.
void assign_pred(TranslationState& state, std::string& out, std::uint8_t dst, const std::string& text) {
    if (dst == kPt) return;
    state.preds.insert(dst);
    fmt::format_to(std::back_inserter(out), "p{} = {};\n", dst, text);
}

std::string fresh_temp(TranslationState& state) { return fmt::format("t{}", ++state.next_temp); }

}  // namespace vantorel::gpu
