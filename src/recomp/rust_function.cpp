// One guest function as Rust source. A function of one block that never
// branches back to its own start is written straight through; every other one
// becomes `loop { match b { .. } }` over its block numbers, where a branch inside
// the function sets `b` and a transfer out of it is a tail call and a return.
#include "recomp/rust_function.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "recomp/function_context.hpp"
#include "recomp/lift.hpp"

namespace vantorel::recomp {

namespace {

using analysis::Cfg;

// The number of the block that starts exactly at `address`, if one does.
std::optional<std::size_t> block_number(const Cfg& cfg, std::uint64_t address) {
    // The binary search assumes `cfg.blocks` holds (start, length) pairs sorted by start. It finds
    // the first block that starts at or after `address`. For blocks starting at 0x4000 and 0x4010,
    // address 0x4010 lands on index 1.
    auto found = std::lower_bound(cfg.blocks.begin(), cfg.blocks.end(), address,
                                  [](const auto& block, std::uint64_t a) { return block.first < a; });
    // An address inside a block but not at its start gives none, so a branch there is emitted as a
    // transfer out of the function.
    if (found == cfg.blocks.end() || found->first != address) return std::nullopt;
    // The number is the block's index in `cfg.blocks`, the same value that `write_rust_function`
    // uses for its match arm.
    return static_cast<std::size_t>(found - cfg.blocks.begin());
}

// The words of a block: its length rounded up to whole words; none when its end
// would pass 2^64.
std::uint64_t block_words(std::uint64_t start, std::uint64_t length) {
    // A wrapping end yields no words, so such a block emits no statements. For example, start
    // 0xffff_ffff_ffff_fff8 with length 16 wraps to 8, which is below start.
    if (start + length < start) return 0;
    // Partial words count as whole: a length of 6 gives 2 words, and a length of 8 gives 2.
    return (length + 3) / 4;
}

// Start 0x4010 gives "f_4010". `write_rust_function` uses the same name, so direct calls from
// other generated functions match the definitions.
std::string function_name(std::uint64_t start) { return fmt::format("f_{:x}", start); }

// The call of a target outside the function: directly when a sampled function
// starts there, else through the runtime.
std::string call_text(const GuestQuestions& questions, std::uint64_t target) {
    // `resolve` decides whether the target is a known function start. When it is not, its
    // `address` is still the value handed to the runtime, not the raw target.
    const Resolved resolved = questions.resolve(target);
    if (!resolved.known) return fmt::format("unsafe {{ rt::vantorel_call(c, {:#x}) }}", resolved.address);
    // A known function is called with resume 0, so it runs from its start instead of taking its
    // miss path.
    return fmt::format("unsafe {{ {}(c, 0) }}", function_name(resolved.address));
}

std::string branch_text(const Cfg& cfg, const GuestQuestions& questions, std::uint64_t target) {
    // A target that starts a block of this function only sets `b`, and the enclosing loop
    // dispatches to it. Any other target becomes a call followed by `return`, which ends this
    // function.
    if (auto number = block_number(cfg, target)) return fmt::format("b = {};", *number);
    return fmt::format("{}; return;", call_text(questions, target));
}

// Builds arms such as "0x4020 => 3, ". Targets that do not start a block here get no arm and fall
// to the catch-all arm that `register_branch_text` appends.
std::string jump_table_arms(std::span<const std::uint64_t> targets, const Cfg& cfg) {
    std::string arms;
    for (std::uint64_t target : targets) {
        if (auto number = block_number(cfg, target)) fmt::format_to(std::back_inserter(arms), "{:#x} => {}, ", target, *number);
    }
    return arms;
}

// After one of these kinds, the block needs no fall-through branch. Calls, supervisor calls and
// data operations return to the next word and do not end a block.
bool ends_block(OpKind kind) {
    switch (kind) {
    case OpKind::DirectBranch:
    case OpKind::ConditionalBranch:
    case OpKind::RegisterBranch:
    case OpKind::FunctionReturn:
    case OpKind::TrapInstruction: return true;
    default: return false;
    }
}

// Only direct and conditional branches are checked. A register branch outside a jump table always
// leaves through the runtime, so it never loops back to the block.
bool is_branch_to(const LiftedOp& op, std::uint64_t target) {
    if (op.kind == OpKind::DirectBranch) return op.direct_branch.target == target;
    if (op.kind == OpKind::ConditionalBranch) return op.conditional_branch.target == target;
    return false;
}

// One block without jump tables that never branches to its own start needs no loop.
bool is_straight_line(const Cfg& cfg, const GuestQuestions& questions) {
    // Any second block or any jump table forces the loop form, because a `b = n` assignment needs
    // a loop to dispatch on.
    if (cfg.blocks.size() != 1 || !cfg.jump_tables.empty()) return false;
    const auto [start, length] = cfg.blocks.front();
    const std::uint64_t words = block_words(start, length);
    // Each word is lifted again here just to find a branch back to `start`. The lift in
    // `write_rust_function` repeats the work for the emitted text.
    for (std::uint64_t i = 0; i < words; ++i) {
        const std::uint64_t address = start + 4 * i;
        if (is_branch_to(lift_word(questions.read_word(address), address), start)) return false;
    }
    return true;
}

std::string condition_text(const ConditionalBranch& branch) {
    // `test` applies only to the register forms. `rt::cond` evaluates the condition code against
    // the flags itself, so `negate` plays no part there.
    const char* test = branch.negate ? "!=" : "==";
    switch (branch.form) {
    case BranchForm::Condition: return fmt::format("rt::cond(c, {})", branch.cond);
    // For example, a 64-bit compare-zero on x3 without negate becomes "c.x[3] == 0".
    case BranchForm::CompareZero: return fmt::format("{} {} 0", read_reg_text(branch.reg, branch.is64 != 0), test);
    // Bit tests always read the full 64-bit register. For example, bit 5 of x2 gives "(c.x[2] >>
    // 5) & 1 == 0".
    case BranchForm::TestBit: return fmt::format("({} >> {}) & 1 {} 0", read_reg_text(branch.reg, true), branch.bit, test);
    }
    return {};
}

// A linear scan for the jump table whose `site` is the branching word; the first match wins.
const analysis::JumpTable* jump_table_at(const Cfg& cfg, std::uint64_t site) {
    for (const auto& table : cfg.jump_tables) {
        if (table.site == site) return &table;
    }
    return nullptr;
}

std::string register_branch_text(const Cfg& cfg, RegRef reg, std::uint64_t address) {
    const std::string target = read_reg_text(reg, true);
    const analysis::JumpTable* table = jump_table_at(cfg, address);
    // Without a table, the target is computed into `t` before the runtime call, and the function
    // returns afterwards.
    if (table == nullptr) return fmt::format("let t = {}; unsafe {{ rt::vantorel_call(c, t) }}; return;", target);
    // A sorted copy with duplicates removed, so each table value appears in exactly one match arm,
    // whatever order or repetition the table holds.
    std::vector<std::uint64_t> targets = table->targets;
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    // The match yields the new block number. Any value not in the table is handed to
    // `vantorel_miss`, and the function returns. With targets 0x4010 and 0x4020 at blocks 0 and 1
    // and x8 as the register, this gives "b = match c.x[8] { 0x4010 => 0, 0x4020 => 1, t => {
    // rt::vantorel_miss(c, t); return; } };".
    return fmt::format("b = match {} {{ {}t => {{ rt::vantorel_miss(c, t); return; }} }};", target,
                       jump_table_arms(targets, cfg));
}

// The statement of the word `word` at `address`, lifted to `op`; empty for a `Nop`.
std::string statement_text(const Cfg& cfg, const GuestQuestions& questions, const LiftedOp& op,
                           std::uint64_t address, std::uint32_t word) {
    // `next` is both the fall-through target of a conditional branch and the return address stored
    // by calls.
    const std::uint64_t next = address + 4;
    switch (op.kind) {
    case OpKind::DirectBranch:
        // A branch to its own address would spin forever, so it is emitted as a trap with
        // `TRAP_SELF_LOOP` instead.
        if (op.direct_branch.target == address) {
            return fmt::format("rt::vantorel_trap(c, {:#x}, rt::TRAP_SELF_LOOP); return;", address);
        }
        return branch_text(cfg, questions, op.direct_branch.target);
    case OpKind::ConditionalBranch:
        // The taken and fall-through targets each go through `branch_text`, so either one can be a
        // block switch or a tail call.
        return fmt::format("if {} {{ {} }} else {{ {} }}", condition_text(op.conditional_branch),
                           branch_text(cfg, questions, op.conditional_branch.target),
                           branch_text(cfg, questions, next));
    case OpKind::DirectCall:
        // Sets x30 to the following word before the call. The block then continues after the
        // callee returns, because `DirectCall` does not end a block.
        return fmt::format("c.x[30] = {:#x}; {};", next, call_text(questions, op.direct_call.target));
    case OpKind::RegisterCall:
        // The target register is read into `t` before x30 is overwritten, so a call through x30
        // itself still uses the old value.
        return fmt::format("let t = {}; c.x[30] = {:#x}; unsafe {{ rt::vantorel_call(c, t) }};",
                           read_reg_text(op.register_call.reg, true), next);
    case OpKind::RegisterBranch: return register_branch_text(cfg, op.register_branch.reg, address);
    // The return address is copied to `pc` so that the caller or the runtime can see where control
    // goes next.
    case OpKind::FunctionReturn: return "c.pc = c.x[30]; return;";
    case OpKind::TrapInstruction:
        return fmt::format("rt::vantorel_trap(c, {:#x}, {}); return;", address, op.trap_instruction.imm16);
    case OpKind::SupervisorCall:
        return fmt::format("unsafe {{ rt::vantorel_svc(c, {:#x}, {}) }};", address, op.supervisor_call.imm16);
    case OpKind::CounterRead: {
        const RegRef reg = op.counter_read.reg;
        // A counter read into a non-GPR register (the zero register) passes 31 as its register
        // number.
        return fmt::format("unsafe {{ rt::vantorel_counter(c, {:#x}, {}) }};", address,
                           reg.form == RegForm::Gpr ? unsigned{reg.num} : 31u);
    }
    case OpKind::WaitHint: return fmt::format("rt::vantorel_yield(c, {:#x}, {});", address, op.wait_hint.hint);
    // These kinds emit no guest semantics: the runtime gets the address and the raw word instead.
    case OpKind::Unhandled:
    case OpKind::Crc32:
    case OpKind::AtomicRmw:
    case OpKind::CompareSwap: return fmt::format("rt::vantorel_unhandled(c, {:#x}, {:#x});", address, word);
    default: break;
    }
    // This test relies on the `OpKind` enumerators from `VecLoadLane` to `VecReduce` being
    // contiguous. Every kind in that range is left to the runtime like the kinds above.
    if (op.kind >= OpKind::VecLoadLane && op.kind <= OpKind::VecReduce) {
        return fmt::format("rt::vantorel_unhandled(c, {:#x}, {:#x});", address, word);
    }
    // All remaining kinds are data operations. `write_rust_op` ends the program on any kind it
    // does not handle.
    std::string text;
    write_rust_op(text, op, address, word);
    return text;
}

}  // namespace

void write_rust_function(std::string& out, const analysis::FunctionRange& function, const Cfg& cfg,
                         const GuestQuestions& questions) {
    auto put = std::back_inserter(out);
    fmt::format_to(put, "#[unsafe(no_mangle)]\npub unsafe extern \"C\" fn {}(c: *mut Cpu, resume: u64) {{\n",
                   function_name(function.start));
    // Every generated function sends any non-zero resume address to `vantorel_miss`. Only entry
    // with resume 0 runs the body.
    out += "    let c = unsafe { &mut *c };\n    if resume != 0 {\n        rt::vantorel_miss(c, resume);\n"
           "        return;\n    }\n";

    // The straight form emits the block's statements directly in the function body, with no `b`,
    // loop or match.
    const bool straight = is_straight_line(cfg, questions);
    if (!straight) {
        // `b` starts at the block that begins at the function's start. If no block begins there,
        // the number falls back to 0.
        fmt::format_to(put, "    let mut b: u32 = {};\n    loop {{\n        match b {{\n",
                       block_number(cfg, function.start).value_or(0));
    }
    // Blocks are emitted in `cfg` order, so the arm number `n` equals the index that
    // `block_number` returns.
    for (std::size_t n = 0; n < cfg.blocks.size(); ++n) {
        const auto [start, length] = cfg.blocks[n];
        if (!straight) fmt::format_to(put, "            {} => {{\n", n);
        bool ended = false;
        const std::uint64_t words = block_words(start, length);
        for (std::uint64_t i = 0; i < words; ++i) {
            const std::uint64_t address = start + 4 * i;
            const std::uint32_t word = questions.read_word(address);
            const LiftedOp op = lift_word(word, address);
            // A probe call, when present, is emitted before the word's own statement.
            if (questions.is_probe(address)) {
                fmt::format_to(put, "                unsafe {{ rt::vantorel_probe(c, {:#x}) }};\n", address);
            }
            const std::string statement = statement_text(cfg, questions, op, address, word);
            // An empty statement (a `Nop`) produces no line at all.
            if (!statement.empty()) fmt::format_to(put, "                {}\n", statement);
            // Only the last word's kind survives the loop. A block whose final word does not end
            // it gets a fall-through branch.
            ended = ends_block(op.kind);
        }
        // The fall-through goes to the word after the block. If a block starts there, `b` is set;
        // otherwise the function tail-calls out and returns.
        if (!ended) fmt::format_to(put, "                {}\n", branch_text(cfg, questions, start + length));
        // In the straight form this brace closes the function body. In the loop form it closes
        // block `n`'s arm.
        out += straight ? "}\n" : "            }\n";
    }
    // Closes the match, the loop and the function. `b` only ever holds numbers of emitted arms, so
    // the catch-all arm is never taken.
    if (!straight) out += "            _ => unreachable!(),\n        }\n    }\n}\n";
}

}  // namespace vantorel::recomp
