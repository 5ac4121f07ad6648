/*
 * Translates one decoded instruction into statements appended to a block of generated shader text,
 * and builds the epilogue that writes a program's outputs. emit_instruction reads the guard
 * predicate from the instruction word and sends control-flow instructions to emit_flow, which
 * writes `pc` assignments or the exit epilogue and reports whether the block ends. Every other
 * instruction goes to CategoryEmitter, which calls its category's emitter into a separate body
 * string; that body is then wrapped in an `if` on the guard unless the guard is always true.
 * Without a TargetResolver, jumps other than a BRA offset of -16 fail. All emitters share one
 * TranslationState, which they use to allocate temporaries and to render register and predicate
 * expressions.
 */
#include "gpu/shader/dispatch.hpp"

#include <fmt/format.h>

#include "gpu/sass_text.hpp"
#include "gpu/shader/emitters.hpp"
#include "gpu/shader/operands.hpp"

namespace vantorel::gpu {
namespace {

// True only for the non-negated PT register; a negated PT is not counted as always true, so it
// still produces a predicate expression.
bool always(const Pred& p) { return p.reg == kPt && !p.not_; }

// The guard and the record's own condition joined by " && "; empty when both
// are always true.
std::string condition(TranslationState& state, const Pred& guard, const Pred& cond) {
    std::string text;
    // The guard is written first; a guard such as P0 with an always-true cond yields only the
    // guard's pred_expr text, with no separator.
    for (const Pred& p : {guard, cond}) {
        if (always(p)) continue;
        if (!text.empty()) text += " && ";
        text += pred_expr(state, p.not_, p.reg);
    }
    return text;
}

Result<bool> direct_jump(TranslationState& state, std::string& block, std::uint64_t index, const Pred& guard,
                         std::int64_t offset, const Pred& cond, const TargetResolver* resolver) {
    // Without a resolver the target stays default-constructed with valid false, so straight-line
    // code rejects every direct jump; a resolver that returns an invalid target fails the same
    // way.
    const BranchTarget target = resolver ? (*resolver)(index, offset) : BranchTarget{};
    if (!target.valid) return fail("branch in straight-line code");
    const std::string when = condition(state, guard, cond);
    // A conditional jump needs an explicit fall-through: the else arm sets pc to index + 1, the
    // next instruction.
    if (when.empty())
        fmt::format_to(std::back_inserter(block), "pc = {}u;\n", target.index);
    else
        fmt::format_to(std::back_inserter(block), "if ({}) {{ pc = {}u; }} else {{ pc = {}u; }}\n", when,
                       target.index, index + 1);
    // Either form hands control to pc, so the block ends.
    return true;
}

Result<bool> indirect_jump(TranslationState& state, std::string& block, std::uint64_t index, const Pred& guard,
                           std::uint8_t reg, std::int64_t offset, const Pred& cond, const TargetResolver* resolver) {
    if (!resolver) return fail("indirect jump in straight-line code");
    // Builds the byte address that the register is added to: 16 bytes per instruction, measured
    // from the next instruction. E.g. index 3 and offset 32 give 16*3 + 16 + 32 = 96, so the
    // target is (reg + 96) >> 4. A negative offset wraps through the unsigned cast, and the u32
    // sum stays correct modulo 2^32.
    const auto base = static_cast<std::uint32_t>(16 * index + 16 + static_cast<std::uint64_t>(offset));
    const std::string target = fmt::format("(({} + {}u) >> 4u)", reg_expr(state, reg), base);
    const std::string when = condition(state, guard, cond);
    if (when.empty())
        fmt::format_to(std::back_inserter(block), "pc = {};\n", target);
    else
        fmt::format_to(std::back_inserter(block), "if ({}) {{ pc = {}; }} else {{ pc = {}u; }}\n", when, target,
                       index + 1);
    return true;
}

// Control flow proper: branches, indirect jumps, calls, returns and exits; none
// for the other control instructions.
std::optional<Result<bool>> emit_flow(TranslationState& state, std::string& block, std::uint64_t index,
                                      const Pred& guard, const ControlOp& op, const TargetResolver* resolver) {
    if (const auto* bra = std::get_if<ControlOp::Bra>(&op.value)) {
        // An offset of -16 is emitted as the exit epilogue instead of a jump and ends the block;
        // no resolver is consulted for it.
        if (bra->offset == -16) {
            block += emit_exit(state);
            return true;
        }
        return direct_jump(state, block, index, guard, bra->offset, bra->cond, resolver);
    }
    // CALL is emitted as a plain jump to its target; no return address is written here.
    if (const auto* call = std::get_if<ControlOp::Call>(&op.value))
        return direct_jump(state, block, index, guard, call->offset, call->cond, resolver);
    // BRX and RET both jump through a register plus an offset.
    if (const auto* brx = std::get_if<ControlOp::Brx>(&op.value))
        return indirect_jump(state, block, index, guard, brx->target, brx->offset, brx->cond, resolver);
    if (const auto* ret = std::get_if<ControlOp::Ret>(&op.value))
        return indirect_jump(state, block, index, guard, ret->target, ret->offset, ret->cond, resolver);
    if (const auto* exit = std::get_if<ControlOp::Exit>(&op.value)) {
        const std::string when = condition(state, guard, exit->cond);
        const std::string epilogue = emit_exit(state);
        if (when.empty()) {
            block += epilogue;
            return true;
        }
        fmt::format_to(std::back_inserter(block), "if ({}) {{\n{}}}\n", when, epilogue);
        // An exit under a real condition does not end the block: when the condition is false the
        // following statements still run, so false is returned.
        return false;
    }
    // Non-flow control instructions fall through to emit_instruction's general path, where
    // ControlEmitter handles them under the guard.
    return std::nullopt;
}

// Visits the remaining control instructions and appends to out; the template overload refuses any
// variant without its own overload.
struct ControlEmitter {
    TranslationState& state;
    std::string& out;
    const ControlOp& op;

    Result<void> operator()(const ControlOp::Kill& kill) const {
        // discard exists only in fragment shaders, so KILL is refused in every other stage.
        if (state.stage != Stage::Pixel) return tl::unexpected(unsupported(op));
        if (always(kill.cond))
            out += "discard;\n";
        else
            out += fmt::format("if ({}) {{ discard; }}\n", pred_expr(state, kill.cond.not_, kill.cond.reg));
        return {};
    }
    Result<void> operator()(const ControlOp::Bar& bar) const {
        // Only a plain synchronising barrier with no reduction maps to workgroupBarrier, and only
        // in compute shaders.
        if (state.stage != Stage::Compute || bar.mode != BarMode::Sync || bar.red_op != 0)
            return tl::unexpected(unsupported(op));
        out += "workgroupBarrier();\n";
        return {};
    }
    // Reconvergence and scheduling have no counterpart.
    Result<void> operator()(const ControlOp::Bsync&) const { return {}; }
    Result<void> operator()(const ControlOp::Break&) const { return {}; }
    Result<void> operator()(const ControlOp::Bssy&) const { return {}; }
    Result<void> operator()(const ControlOp::WarpSync&) const { return {}; }
    Result<void> operator()(const ControlOp::Nop&) const { return {}; }
    Result<void> operator()(const ControlOp::DepBar&) const { return {}; }
    template <class Other>
    Result<void> operator()(const Other&) const {
        return tl::unexpected(unsupported(op));
    }
};

// Routes each instruction category to its emitter; all of them write into the same out string.
struct CategoryEmitter {
    TranslationState& state;
    std::string& out;
    Result<void> operator()(const Fp32Op& op) const { return emit_fp32(state, out, op); }
    Result<void> operator()(const Fp16Op& op) const { return emit_fp16(state, out, op); }
    Result<void> operator()(const IntOp& op) const { return emit_int(state, out, op); }
    Result<void> operator()(const MovesOp& op) const { return emit_moves(state, out, op); }
    Result<void> operator()(const MemoryOp& op) const { return emit_memory(state, out, op); }
    Result<void> operator()(const TextureOp& op) const { return emit_texture(state, out, op); }
    Result<void> operator()(const ControlOp& op) const { return std::visit(ControlEmitter{state, out, op}, op.value); }
};

}  // namespace

Result<bool> emit_instruction(TranslationState& state, std::string& block, std::uint64_t index, InstructionWord word,
                              const SassInstruction& instruction, const TargetResolver* resolver) {
    const Pred guard = instruction_predicate(word);
    // Flow instructions apply the guard themselves through condition(), so their result is
    // returned before the guard check below.
    if (const auto* control = std::get_if<ControlOp>(&instruction.value))
        if (auto flow = emit_flow(state, block, index, guard, *control, resolver)) return std::move(*flow);
    // A guard for which not_pt holds emits nothing and leaves the block open.
    if (not_pt(guard)) return false;
    std::string body;
    // The body goes into its own string so that it can be wrapped whole in the guard's if.
    if (auto done = std::visit(CategoryEmitter{state, body}, instruction.value); !done)
        return tl::unexpected(done.error());
    // Instructions that translate to nothing, such as the reconvergence markers, add no empty if.
    if (body.empty()) return false;
    if (always(guard))
        block += body;
    else
        fmt::format_to(std::back_inserter(block), "if ({}) {{\n{}}}\n", pred_expr(state, guard.not_, guard.reg), body);
    // Non-flow instructions never end the block.
    return false;
}

std::string emit_exit(TranslationState& state) {
    // Vertex programs return the output struct o as it stands; compute programs return nothing.
    if (state.stage == Stage::Vertex) return "return o;\n";
    if (state.stage == Stage::Compute) return "return;\n";
    std::string text;
    unsigned written = 0;
    // Each of the eight targets with a nonzero nibble in sph[18] takes the next four registers in
    // order, and disabled targets consume none. E.g. sph[18] = 0x101 writes o.c0 from R0..R3 and
    // o.c2 from R4..R7.
    for (unsigned t = 0; t < 8; ++t) {
        if ((state.sph[18] >> (4 * t) & 0xf) == 0) continue;
        const auto reg = [&](unsigned k) { return "f(" + reg_expr(state, static_cast<std::uint8_t>(4 * written + k)) + ")"; };
        fmt::format_to(std::back_inserter(text), "o.c{} = vec4<f32>({}, {}, {}, {});\n", t, reg(0), reg(1), reg(2),
                       reg(3));
        ++written;
    }
    // Depth is enabled by bit 1 of sph[19] and is read from the second register after the colour
    // registers; after two targets that is R9.
    const bool depth = (state.sph[19] >> 1 & 1) != 0;
    if (depth)
        fmt::format_to(std::back_inserter(text), "o.depth = f({});\n",
                       reg_expr(state, static_cast<std::uint8_t>(4 * written + 1)));
    // With no colour target and no depth there is nothing to return in o.
    text += written == 0 && !depth ? "return;\n" : "return o;\n";
    return text;
}

}  // namespace vantorel::gpu
