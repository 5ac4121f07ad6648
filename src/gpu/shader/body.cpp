/*
 * Turns a list of decoded instructions into the text of the entry point's body. emit_body first
 * resolves each Brx or Ret to a jump table. It does so by walking back from the jump to an indexed
 * constant load, and from that load to a shift and an unsigned min that bound the index. It stores
 * the tables in the state, and find_leaders then reads them to cut the program into blocks. Each
 * block is emitted through emit_instruction and ends by setting pc to the next leader unless an
 * instruction ended it. Instruction i sits at byte 16 i, and errors report that address.
 */
#include "gpu/shader/body.hpp"

#include <set>
#include <type_traits>

#include <fmt/format.h>

#include "gpu/shader/dispatch.hpp"

namespace vantorel::gpu {
namespace {

// How many instructions the backward searches for a table load and its index bound examine before
// giving up.
constexpr unsigned kSearchWindow = 8;

// Checked at compile time: a record writes r when its integral dst starts a four-register run
// holding r, so dst 4 covers 4 to 7. A record with an io member is also checked through that
// member. dst + 3 is computed in int, so dst 254 covers 254 to 257 without wrapping.
template <class Record>
bool record_writes(const Record& record, std::uint8_t r) {
    bool hit = false;
    if constexpr (requires { record.dst; }) {
        if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(record.dst)>>)
            hit = record.dst <= r && r <= record.dst + 3;
    }
    if constexpr (requires { record.io.dst; }) hit = hit || record_writes(record.io, r);
    return hit;
}

const ControlOp* control_of(const DecodedInstruction& d) { return std::get_if<ControlOp>(&d.op.value); }

// A direct branch or call: its byte offset, when not the branch to itself.
std::optional<std::int64_t> direct_offset(const DecodedInstruction& d) {
    const ControlOp* c = control_of(d);
    if (!c) return std::nullopt;
    std::optional<std::int64_t> offset;
    if (const auto* b = std::get_if<ControlOp::Bra>(&c->value)) offset = b->offset;
    if (const auto* b = std::get_if<ControlOp::Call>(&c->value)) offset = b->offset;
    // An offset of -16 aims at the branch's own address (16 i + 16 - 16). Such a branch gets no
    // direct target and so adds no leader.
    if (offset && *offset == -16) return std::nullopt;
    return offset;
}

struct Indirect {
    std::uint8_t target;
    std::int64_t offset;
};

std::optional<Indirect> indirect_of(const DecodedInstruction& d) {
    const ControlOp* c = control_of(d);
    if (!c) return std::nullopt;
    if (const auto* b = std::get_if<ControlOp::Brx>(&c->value)) return Indirect{b->target, b->offset};
    if (const auto* b = std::get_if<ControlOp::Ret>(&c->value)) return Indirect{b->target, b->offset};
    return std::nullopt;
}

// The byte target 16 i + 16 + offset and its index; valid from -15 on.
BranchTarget relative_target(std::uint64_t index, std::int64_t offset) {
    // Truncating division maps every t from -15 to 15 to index 0. For i = 2 and offset -48, t is 0
    // and the index is 0; for i = 0 and offset -32, t is -16 and the result is invalid.
    const std::int64_t t = static_cast<std::int64_t>(16 * index + 16) + offset;
    if (t < -15) return {};
    return {true, static_cast<std::uint64_t>(t / 16)};
}

const MemoryOp::Ldc* table_load(const DecodedInstruction& d, std::uint8_t r) {
    const auto* memory = std::get_if<MemoryOp>(&d.op.value);
    if (!memory) return nullptr;
    const auto* ldc = std::get_if<MemoryOp::Ldc>(&memory->value);
    // Only a 32-bit indexed constant load into exactly the jump's register counts as the table
    // load.
    if (!ldc || ldc->dst != r || ldc->ty.kind != MemType::B32 || ldc->mode.kind != LdcMode::Indexed) return nullptr;
    return ldc;
}

std::optional<std::uint8_t> reg_of(const Operand& o) {
    if (const auto* r = std::get_if<Source::Reg>(&o.src.value)) return r->index;
    return std::nullopt;
}

std::optional<std::uint32_t> imm_of(const Operand& o) {
    if (const auto* i = std::get_if<Source::Imm>(&o.src.value)) return i->value;
    return std::nullopt;
}

const IntOp* int_of(const DecodedInstruction& d) { return std::get_if<IntOp>(&d.op.value); }

// The entry count of a table whose index register x is bounded by
// `min(s, M)` then shifted left by 2; none when unbounded.
std::optional<std::uint32_t> table_bound(std::span<const DecodedInstruction> program, std::uint64_t load, std::uint8_t x) {
    // Stays empty until the shift that forms x is found; after that it names the register the
    // shift reads.
    std::optional<std::uint8_t> s;
    for (std::uint64_t step = 1; step <= kSearchWindow && step <= load; ++step) {
        const DecodedInstruction& d = program[load - step];
        const IntOp* op = int_of(d);
        if (!s) {
            const auto* shf = op ? std::get_if<IntOp::Shf>(&op->value) : nullptr;
            // The shift must be a left shift of register s by the immediate 2, with RZ as its high
            // half, writing x, so x = s * 4.
            if (shf && record_writes(*shf, x) && !shf->right && !shf->dst_hi && reg_of(shf->lo) &&
                imm_of(shf->shift) == 2u && reg_of(shf->hi) == kRz) {
                s = reg_of(shf->lo);
                continue;
            }
            // Any other write to x before the shift is found means the index comes from elsewhere.
            if (writes_register(d.op, x)) return std::nullopt;
            continue;
        }
        const auto* mn = op ? std::get_if<IntOp::IMnMx>(&op->value) : nullptr;
        // An unsigned min of s against an immediate M, under the plain PT predicate, caps the
        // index at M, so the table has M + 1 entries: M = 3 gives 4.
        if (mn && record_writes(*mn, *s) && reg_of(mn->a) == *s && imm_of(mn->b) && !mn->signed_ &&
            mn->min.reg == kPt && !mn->min.not_) {
            const std::uint32_t m = *imm_of(mn->b);
            // For the all-ones bound, M + 1 would wrap to 0 in 32 bits, so it is treated as
            // unbounded.
            if (m == 0xffffffffu) return std::nullopt;
            return m + 1;
        }
        if (writes_register(d.op, *s)) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<ShaderJumpTable> resolve_one(std::span<const DecodedInstruction> program, const std::set<std::uint64_t>& targets,
                                           std::uint64_t j, const Indirect& jump) {
    const std::int64_t base = static_cast<std::int64_t>(16 * j + 16) + jump.offset;
    // The table base must fit in 32 bits, the width ShaderJumpTable stores.
    if (base < 0 || base > 0xffffffffll) return std::nullopt;
    std::uint64_t k = j;
    for (unsigned step = 0; step < kSearchWindow; ++step) {
        // The search never crosses a block entry. Reaching an index that some branch targets, or
        // the start of the program, ends it without a table.
        if (targets.count(k) || k == 0) return std::nullopt;
        --k;
        const DecodedInstruction& d = program[k];
        if (const auto* ldc = table_load(d, jump.target)) {
            return ShaderJumpTable{ldc->bank, static_cast<std::uint32_t>(base), ldc->offset,
                                   table_bound(program, k, ldc->index)};
        }
        // A control instruction, or another write to the target register, between the load and the
        // jump breaks the link, so no table is produced.
        if (control_of(d) || writes_register(d.op, jump.target)) return std::nullopt;
    }
    return std::nullopt;
}

struct Blocks {
    std::set<std::uint64_t> leaders;
    bool forward_only = true;
};

tl::expected<Blocks, TranslateError> find_leaders(const TranslationState& state,
                                                  std::span<const DecodedInstruction> program, bool indirect) {
    const std::uint64_t n = program.size();
    Blocks blocks;
    if (!indirect) {
        // With no indirect jump, blocks start only at 0 and at the branch, fall-through and exit
        // leaders added below.
        blocks.leaders = {0};
    } else if (state.jump_tables && state.jump_targets) {
        blocks.leaders.insert(0);
        for (std::uint64_t target : *state.jump_targets)
            if (target < n) blocks.leaders.insert(target);
    } else {
        // Without resolved tables, every instruction may be an indirect target, so each starts a
        // block. The hint inserts at the end because i rises.
        for (std::uint64_t i = 0; i < n; ++i) blocks.leaders.insert(blocks.leaders.end(), i);
    }
    // Indirect jumps may go backward, so they force the loop form.
    blocks.forward_only = !indirect;
    for (std::uint64_t i = 0; i < n; ++i) {
        const ControlOp* c = control_of(program[i]);
        if (!c) continue;
        if (auto offset = direct_offset(program[i])) {
            const BranchTarget target = relative_target(i, *offset);
            if (!target.valid || target.index >= n)
                return tl::unexpected(TranslateError{16 * i, "branch outside the program"});
            blocks.leaders.insert(target.index);
            blocks.leaders.insert(i + 1);
            // A target at or before the branch needs the loop form.
            if (target.index <= i) blocks.forward_only = false;
        } else if (indirect_of(program[i])) {
            blocks.leaders.insert(i + 1);
        } else if (const auto* exit = std::get_if<ControlOp::Exit>(&c->value)) {
            const bool guarded = instruction_predicate(program[i].word) != Pred{};
            // Pred{} is the non-negated PT. Any other guard, or an exit condition other than plain
            // PT, makes the exit conditional, so the next instruction starts a block. An
            // unconditional exit adds no leader.
            if (guarded || exit->cond.reg != kPt || exit->cond.not_) blocks.leaders.insert(i + 1);
        }
    }
    return blocks;
}

tl::expected<std::string, TranslateError> emit_block(TranslationState& state, std::span<const DecodedInstruction> program,
                                                     std::uint64_t first, std::uint64_t next,
                                                     const TargetResolver* resolver) {
    std::string text;
    for (std::uint64_t i = first; i < next; ++i) {
        auto ended = emit_instruction(state, text, i, program[i].word, program[i].op, resolver);
        if (!ended) return tl::unexpected(TranslateError{16 * i, ended.error().message});
        // True means the instruction ended the block itself, so no fall-through assignment
        // follows.
        if (*ended) return text;
    }
    // Falling off the end of the block hands control to the next leader.
    fmt::format_to(std::back_inserter(text), "pc = {}u;\n", next);
    return text;
}

}  // namespace

bool writes_register(const SassInstruction& instruction, std::uint8_t r) {
    return std::visit(
        [r](const auto& category) {
            // The outer visit picks the category, and the inner visit picks the instruction record
            // inside it.
            return std::visit([r](const auto& record) { return record_writes(record, r); }, category.value);
        },
        instruction.value);
}

tl::expected<std::set<std::uint64_t>, TranslateError> block_leaders(const TranslationState& state,
                                                                     std::span<const DecodedInstruction> program) {
    // The indirect flag is recomputed from the program, while the tables are read from the state
    // as emit_body left them.
    auto blocks = find_leaders(state, program, has_indirect_jumps(program));
    if (!blocks) return tl::unexpected(blocks.error());
    return std::move(blocks->leaders);
}

bool has_indirect_jumps(std::span<const DecodedInstruction> program) {
    for (const DecodedInstruction& d : program)
        if (indirect_of(d)) return true;
    return false;
}

std::optional<std::vector<ShaderJumpTable>> resolve_jump_tables(std::span<const DecodedInstruction> program) {
    if (!has_indirect_jumps(program)) return std::nullopt;
    std::set<std::uint64_t> targets;
    for (std::uint64_t i = 0; i < program.size(); ++i)
        if (auto offset = direct_offset(program[i]))
            if (const BranchTarget t = relative_target(i, *offset); t.valid) targets.insert(t.index);
    std::vector<ShaderJumpTable> tables;
    for (std::uint64_t j = 0; j < program.size(); ++j) {
        const auto jump = indirect_of(program[j]);
        if (!jump) continue;
        auto table = resolve_one(program, targets, j, *jump);
        // One unresolved jump drops every table, and find_leaders then makes every instruction a
        // leader.
        if (!table) return std::nullopt;
        tables.push_back(*table);
    }
    return tables;
}

tl::expected<std::string, TranslateError> emit_body(TranslationState& state,
                                                    std::span<const DecodedInstruction> program) {
    const bool indirect = has_indirect_jumps(program);
    // This must run before find_leaders, which reads state.jump_tables to choose its leaders.
    state.jump_tables = resolve_jump_tables(program);
    auto blocks = find_leaders(state, program, indirect);
    if (!blocks) return tl::unexpected(blocks.error());
    const std::uint64_t n = program.size();
    // A single leader means nothing splits the program, so it is emitted straight through with no
    // pc variable and no resolver.
    if (blocks->leaders.size() == 1) {
        std::string text;
        for (std::uint64_t i = 0; i < n; ++i) {
            auto ended = emit_instruction(state, text, i, program[i].word, program[i].op, nullptr);
            if (!ended) return tl::unexpected(TranslateError{16 * i, ended.error().message});
            if (*ended) return text;
        }
        // The exit code is appended only when no instruction ended the body first.
        return text + emit_exit(state);
    }
    // The resolver lets branch instructions map their offsets to block indexes the same way
    // find_leaders does.
    const TargetResolver resolver = relative_target;
    const bool loop = !blocks->forward_only;
    // In the forward-only form, the blocks run as a chain of if tests in order, each setting pc to
    // a later leader. Otherwise a loop dispatches on pc on every pass.
    std::string text = loop ? "var pc: u32 = 0u;\nloop {\nswitch pc {\n" : "var pc: u32 = 0u;\n";
    for (auto it = blocks->leaders.begin(); it != blocks->leaders.end(); ++it) {
        const auto next_it = std::next(it);
        // The last block runs to the end of the program.
        const std::uint64_t next = next_it == blocks->leaders.end() ? n : *next_it;
        auto block = emit_block(state, program, *it, next, &resolver);
        if (!block) return block;
        // Doubled braces are literal braces in the format. fmt::runtime is needed because the
        // format string is chosen at run time.
        fmt::format_to(std::back_inserter(text), fmt::runtime(loop ? "case {}u: {{\n{}}}\n" : "if (pc == {}u) {{\n{}}}\n"), *it,
                       *block);
    }
    const std::string epilogue = emit_exit(state);
    if (loop)
        fmt::format_to(std::back_inserter(text), "default: {{\n{0}}}\n}}\n}}\n{0}", epilogue);
    else
        text += epilogue;
    return text;
}

}  // namespace vantorel::gpu
