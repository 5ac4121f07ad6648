/*
 * Runs the macro engine's programs. Each uploaded instruction word causes its three-word group to
 * be decoded and prepared again: sources become a cell plus a constant, and the predicate mode
 * becomes slot masks, so `run_macro` only reads tables. `run_macro` starts at a macro's start
 * group and, for each group, fills the load cells from the parameters and then the FIFO. It runs
 * up to two ALUs through `kAluOps` and sends method writes through `write_method`. Writes to the
 * two read methods fetch memory through `read_macro_memory`, which lays the segment's earlier
 * memory-write events over what the reader returns. The engine's `fifo` and `reads` buffers are
 * shared by all runs and are reset at the start of each run.
 */
#include "gpu/mme.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "gpu/gpu_event.hpp"
#include "gpu/method_writes.hpp"
#include "gpu/pushbuf.hpp"

namespace vantorel::gpu {
namespace {

using u128 = unsigned __int128;

// Cell 24 stays 0 for the whole run. Only destinations below 24 are written to their own cell, and
// the cells start zeroed, so ORing a constant onto this cell yields the constant.
constexpr std::uint8_t kZeroCell = 24;
constexpr std::uint8_t kLoad0Cell = 28;
constexpr std::uint8_t kLoad1Cell = 29;
// Both result cells are cleared before each group's ALUs run, so a skipped ALU leaves 0 for the
// outputs.
constexpr std::uint8_t kResultCell = 30;  // 30 and 31: the results of alu[0] and alu[1]
// Cell 32 takes destinations 24 and above, so those writes can never change the zero cell.
constexpr std::uint8_t kDiscardCell = 32;

// Takes `count` bits starting at bit `low` of the 128-bit group; every count used here is at most
// 16, so the shift that builds the mask stays defined.
std::uint32_t bits(u128 group, int low, int count) {
    return std::uint32_t(group >> low) & ((1u << count) - 1);
}

// For example, 0xFFFE becomes 0xFFFFFFFE and 0x7FFF stays 0x00007FFF.
std::uint32_t sign_extend16(std::uint16_t imm) { return std::uint32_t(std::int32_t(std::int16_t(imm))); }

// alu[0]'s immediate forms the high half: immediates 0x1234 and 0x5678 give 0x12345678.
std::uint32_t combined_immediate(const Group& group) {
    return std::uint32_t(group.alu[0].imm) << 16 | group.alu[1].imm;
}

// Registers 30 and 31 cannot be read as a source or a predicate. prepare_source maps them to a 0
// constant, and the fault for them is raised separately through bad_src or bad_pred.
bool is_invalid(std::uint8_t reg) { return reg >= 30; }

// A register named as an ALU source (of ALU `k`) or as the predicate (k = 0).
PreparedSource prepare_source(const Group& group, int k, std::uint8_t reg) {
    // 25 is this ALU's own immediate, sign-extended, and 26 is the other ALU's. Because the
    // predicate passes k = 0, 25 means alu[0]'s immediate there. All other registers, including 24
    // and the load cells 28 and 29, read their cell unchanged.
    switch (reg) {
    case 25: return {kZeroCell, sign_extend16(group.alu[k].imm)};
    case 26: return {kZeroCell, sign_extend16(group.alu[1 - k].imm)};
    case 27: return {kZeroCell, combined_immediate(group)};
    case 30:
    case 31: return {kZeroCell, 0};
    default: return {reg, 0};
    }
}

// An output operand (0 for none).
PreparedSource prepare_operand(const Group& group, std::uint8_t operand) {
    // Immediates here are zero-extended, unlike ALU sources. Operands 8 and 9 take the top nibble,
    // so imm 0x3ABC gives 3. Codes 0, 7 and 11 and above give the constant 0.
    const std::uint16_t imm0 = group.alu[0].imm, imm1 = group.alu[1].imm;
    switch (operand) {
    case 1: return {kResultCell, 0};
    case 2: return {kResultCell + 1, 0};
    case 3: return {kLoad0Cell, 0};
    case 4: return {kLoad1Cell, 0};
    case 5: return {kZeroCell, imm0};
    case 6: return {kZeroCell, imm1};
    case 8: return {kZeroCell, std::uint32_t(imm0 >> 12)};
    case 9: return {kZeroCell, std::uint32_t(imm1 >> 12)};
    case 10: return {kZeroCell, combined_immediate(group)};
    default: return {kZeroCell, 0};
    }
}

// The slots of each predicate mode, alu[0], alu[1], out[0], out[1]: U always, T
// when the predicate reads zero, F when it reads non-zero.
constexpr const char* kPredicateModes[16] = {"UUUU", "TTTT", "FFFF", "TTUU", "FFUU", "TFUU", "TUUU", "FUUU",
                                             "UUTT", "UUTF", "UUTU", "UUFT", "UUFF", "UUFU", "UUUT", "UUUF"};

// Tells whether a group uses a load cell, either as an ALU source, as the predicate, or through
// the matching output operand code (3 or 4). prepare_group uses this to decide whether the group
// takes a word; a destination naming the cell does not count.
bool names_cell(const Group& group, std::uint8_t reg, std::uint8_t output) {
    for (const Alu& alu : group.alu)
        if (alu.src[0] == reg || alu.src[1] == reg) return true;
    if (group.pred == reg) return true;
    for (const auto& [method, emit] : group.out)
        if (method == output || emit == output) return true;
    return false;
}

// `start` is the group holding the Loop operation and `end` is the last group of the body;
// `remaining` counts the passes still to come after the current one.
struct Loop {
    bool active = false;
    std::uint32_t remaining = 0;
    std::uint64_t start = 0, end = 0;
};

// The state of one run.
struct Run {
    Run(MacroEngine& engine, MacroCall& call) : engine(engine), call(call) {}

    MacroEngine& engine;
    MacroCall& call;
    // Value-initialised to zero, which the zero cell depends on.
    std::array<std::uint32_t, kRunCells> cells{};
    // Set by Add, Subtract and the two multiplies (which store the high word here); read by
    // AddWithCarry, SubtractWithBorrow and ReadCarry.
    std::uint32_t carry = 0;
    // Both this and `increment` persist across groups for the whole run; they are set only by an
    // output's method operand.
    std::uint32_t method = 0;  // dword index, 0-0xFFF
    std::uint32_t increment = 0;
    // Index of the next unread call parameter; `fifo_front` is the matching index into the
    // engine's FIFO.
    std::size_t parameter = 0;
    std::size_t fifo_front = 0;
    Loop loop;
    std::uint64_t pc = 0;
    // Reset to pc + 1 before each group's ALUs; Jump, the branches and a zero-count Loop overwrite
    // it.
    std::uint64_t next = 0;
    bool exit = false;

    // A register source carries constant 0 and an immediate reads the zero cell, so the OR returns
    // whichever of the two is non-zero.
    std::uint32_t value(const PreparedSource& source) const { return cells[source.cell] | source.constant; }

    // Takes the call's parameters in order, then words that memory reads placed in the FIFO, and
    // returns 0 once both are used up.
    std::uint32_t load() {
        if (parameter < call.parameters.size()) return call.parameters[parameter++];
        if (fifo_front < engine.fifo.size()) return engine.fifo[fifo_front++];
        return 0;
    }
};

using AluFunction = std::uint32_t (*)(Run& run, std::uint32_t a, std::uint32_t b, std::uint16_t imm);

// Returns an all-ones word for true, so set results can be used directly as bit masks.
std::uint32_t mask_of(bool holds) { return holds ? 0xFFFFFFFF : 0; }

// Imm bit 15 picks the sense: when it is set the branch is taken on a true condition, and when it
// is clear on a false one. Offset 0x1000 ends the run after this group's outputs instead of
// branching.
void branch(Run& run, bool holds, std::uint16_t imm) {
    if (holds != bool(imm & 0x8000)) return;
    const std::uint32_t offset = imm & 0x1FFF;
    if (offset == 0x1000) {
        run.exit = true;
        return;
    }
    // Bits 0-12 are a signed 13-bit group offset; a target below 0 wraps.
    const std::int64_t signed_offset = std::int32_t(offset << 19) >> 19;
    // For example, offset 0x1FFF sign-extends to -1 and targets pc - 1. A negative target becomes
    // a huge pc, which the next step reports as OutOfCode.
    run.next = run.pc + std::uint64_t(signed_offset);
}

// The carry is the unsigned overflow: 0xFFFFFFFF + 2 gives 1, and 1 < 0xFFFFFFFF sets carry to 1.
std::uint32_t add(Run& r, std::uint32_t a, std::uint32_t b, std::uint16_t) {
    const std::uint32_t sum = a + b;
    r.carry = sum < a;
    return sum;
}
// Adds the carry in but leaves the carry cell as it was.
std::uint32_t add_with_carry(Run& r, std::uint32_t a, std::uint32_t b, std::uint16_t) { return a + b + r.carry; }
// Here the carry holds the borrow: it is 1 when b is greater than a as unsigned values.
std::uint32_t subtract(Run& r, std::uint32_t a, std::uint32_t b, std::uint16_t) {
    r.carry = a < b;
    return a - b;
}
std::uint32_t subtract_with_borrow(Run& r, std::uint32_t a, std::uint32_t b, std::uint16_t) {
    return a - (b + r.carry);
}
// The carry takes the high word of the 64-bit signed product: -1 × 2 gives a result of 0xFFFFFFFE
// and a carry of 0xFFFFFFFF.
std::uint32_t multiply_signed(Run& r, std::uint32_t a, std::uint32_t b, std::uint16_t) {
    const std::int64_t product = std::int64_t(std::int32_t(a)) * std::int32_t(b);
    r.carry = std::uint32_t(std::uint64_t(product) >> 32);
    return std::uint32_t(product);
}
std::uint32_t read_carry(Run& r, std::uint32_t, std::uint32_t, std::uint16_t) { return r.carry; }
std::uint32_t multiply_unsigned(Run& r, std::uint32_t a, std::uint32_t b, std::uint16_t) {
    const std::uint64_t product = std::uint64_t(a) * b;
    r.carry = std::uint32_t(product >> 32);
    return std::uint32_t(product);
}
// Its 0 result is still written to the destination and to the result cell, like any other
// operation's.
std::uint32_t no_operation(Run&, std::uint32_t, std::uint32_t, std::uint16_t) { return 0; }
// Zero is handled apart because `__builtin_clz` is undefined for a zero argument.
std::uint32_t count_leading_zeros(Run&, std::uint32_t a, std::uint32_t, std::uint16_t) {
    return a == 0 ? 32u : std::uint32_t(__builtin_clz(a));
}
// Shift counts use only the low five bits of b, so b = 33 shifts by 1.
std::uint32_t shift_left(Run&, std::uint32_t a, std::uint32_t b, std::uint16_t) { return a << (b & 31); }
std::uint32_t shift_right(Run&, std::uint32_t a, std::uint32_t b, std::uint16_t) { return a >> (b & 31); }
std::uint32_t shift_right_arithmetic(Run&, std::uint32_t a, std::uint32_t b, std::uint16_t) {
    return std::uint32_t(std::int32_t(a) >> (b & 31));
}
std::uint32_t bit_and(Run&, std::uint32_t a, std::uint32_t b, std::uint16_t) { return a & b; }
std::uint32_t bit_nand(Run&, std::uint32_t a, std::uint32_t b, std::uint16_t) { return ~(a & b); }
std::uint32_t bit_or(Run&, std::uint32_t a, std::uint32_t b, std::uint16_t) { return a | b; }
std::uint32_t bit_xor(Run&, std::uint32_t a, std::uint32_t b, std::uint16_t) { return a ^ b; }

// Source position s = imm bits 0-4, width w = bits 5-9, destination position
// d = bits 10-15; the shifts by d are done on 64 bits.
std::uint32_t merge_bits(Run&, std::uint32_t a, std::uint32_t b, std::uint16_t imm) {
    // Example: imm = 4 | 4 << 5 | 8 << 10 moves bits 4-7 of b to bits 8-11 of a, so a = 0 and b =
    // 0xF0 give 0xF00. A width of 0 returns a unchanged; bits shifted past 31 are dropped by the
    // final cast.
    const std::uint32_t s = imm & 31, w = (imm >> 5) & 31, d = (imm >> 10) & 63;
    const std::uint64_t mask = (std::uint64_t(1) << w) - 1;
    return std::uint32_t((std::uint64_t(a) & ~(mask << d)) | ((std::uint64_t(b >> s) & mask) << d));
}

std::uint32_t set_less(Run&, std::uint32_t a, std::uint32_t b, std::uint16_t) {
    return mask_of(std::int32_t(a) < std::int32_t(b));
}
std::uint32_t set_less_unsigned(Run&, std::uint32_t a, std::uint32_t b, std::uint16_t) { return mask_of(a < b); }
std::uint32_t set_less_equal(Run&, std::uint32_t a, std::uint32_t b, std::uint16_t) {
    return mask_of(std::int32_t(a) <= std::int32_t(b));
}
std::uint32_t set_less_equal_unsigned(Run&, std::uint32_t a, std::uint32_t b, std::uint16_t) {
    return mask_of(a <= b);
}
std::uint32_t set_equal(Run&, std::uint32_t a, std::uint32_t b, std::uint16_t) { return mask_of(a == b); }

// The index is the low 16 bits of a + b plus 0x1000 per subchannel. Subchannel 2 with a + b = 0x40
// reads 0x2040; any index of 0x8000 or above reads 0.
std::uint32_t state_read(Run& run, std::uint32_t a, std::uint32_t b, std::uint16_t) {
    const std::uint32_t index = ((a + b) & 0xFFFF) + std::uint32_t(run.call.subchannel) * 0x1000;
    return index < 0x8000 ? run.call.processor.shadow[index] : 0;
}

// A count of 0 skips the body; otherwise the body, groups pc + 1 to pc + imm - 1,
// runs `a` times in all.
std::uint32_t loop(Run& run, std::uint32_t a, std::uint32_t, std::uint16_t imm) {
    // Example: pc 10, imm 4, a = 3 runs groups 11-13 three times, with end = 13 and remaining = 2.
    // With a = 0 the run goes straight to group 14. A new Loop replaces any loop already running.
    if (a == 0) run.next = run.pc + imm;
    else run.loop = Loop{true, a - 1, run.pc, run.pc - 1 + imm};
    return 0;
}
std::uint32_t jump(Run& r, std::uint32_t, std::uint32_t, std::uint16_t imm) {
    // Jumps only forward, by up to 0x7FFF groups relative to pc; no encoding ends the run.
    r.next = r.pc + (imm & 0x7FFF);
    return 0;
}
std::uint32_t branch_less(Run& r, std::uint32_t a, std::uint32_t b, std::uint16_t imm) {
    branch(r, std::int32_t(a) < std::int32_t(b), imm);
    return 0;
}
std::uint32_t branch_less_unsigned(Run& r, std::uint32_t a, std::uint32_t b, std::uint16_t imm) {
    branch(r, a < b, imm);
    return 0;
}
std::uint32_t branch_less_equal(Run& r, std::uint32_t a, std::uint32_t b, std::uint16_t imm) {
    branch(r, std::int32_t(a) <= std::int32_t(b), imm);
    return 0;
}
std::uint32_t branch_less_equal_unsigned(Run& r, std::uint32_t a, std::uint32_t b, std::uint16_t imm) {
    branch(r, a <= b, imm);
    return 0;
}
std::uint32_t branch_equal(Run& r, std::uint32_t a, std::uint32_t b, std::uint16_t imm) {
    branch(r, a == b, imm);
    return 0;
}
std::uint32_t data_read(Run& r, std::uint32_t a, std::uint32_t, std::uint16_t) {
    // An index outside data RAM reads 0, and data_write ignores it.
    return a < kMacroDataWords ? r.engine.data[a] : 0u;
}
std::uint32_t data_write(Run& r, std::uint32_t a, std::uint32_t b, std::uint16_t) {
    if (a < kMacroDataWords) r.engine.data[a] = b;
    return 0;
}

// Maps an operation to its display name and the function the interpreter calls for it.
struct AluRow {
    MacroAluOp op;
    std::string_view name;
    AluFunction run;
};

// One row per operation, in the order of their codes.
constexpr AluRow kAluOps[] = {
    {MacroAluOp::Add, "Add", add},
    {MacroAluOp::AddWithCarry, "AddWithCarry", add_with_carry},
    {MacroAluOp::Subtract, "Subtract", subtract},
    {MacroAluOp::SubtractWithBorrow, "SubtractWithBorrow", subtract_with_borrow},
    {MacroAluOp::MultiplySigned, "MultiplySigned", multiply_signed},
    {MacroAluOp::ReadCarry, "ReadCarry", read_carry},
    {MacroAluOp::MultiplyUnsigned, "MultiplyUnsigned", multiply_unsigned},
    {MacroAluOp::NoOperation, "NoOperation", no_operation},
    {MacroAluOp::CountLeadingZeros, "CountLeadingZeros", count_leading_zeros},
    {MacroAluOp::ShiftLeft, "ShiftLeft", shift_left},
    {MacroAluOp::ShiftRight, "ShiftRight", shift_right},
    {MacroAluOp::ShiftRightArithmetic, "ShiftRightArithmetic", shift_right_arithmetic},
    {MacroAluOp::And, "And", bit_and},
    {MacroAluOp::Nand, "Nand", bit_nand},
    {MacroAluOp::Or, "Or", bit_or},
    {MacroAluOp::Xor, "Xor", bit_xor},
    {MacroAluOp::MergeBits, "MergeBits", merge_bits},
    {MacroAluOp::SetLess, "SetLess", set_less},
    {MacroAluOp::SetLessUnsigned, "SetLessUnsigned", set_less_unsigned},
    {MacroAluOp::SetLessEqual, "SetLessEqual", set_less_equal},
    {MacroAluOp::SetLessEqualUnsigned, "SetLessEqualUnsigned", set_less_equal_unsigned},
    {MacroAluOp::SetEqual, "SetEqual", set_equal},
    {MacroAluOp::StateRead, "StateRead", state_read},
    {MacroAluOp::Loop, "Loop", loop},
    {MacroAluOp::Jump, "Jump", jump},
    {MacroAluOp::BranchLess, "BranchLess", branch_less},
    {MacroAluOp::BranchLessUnsigned, "BranchLessUnsigned", branch_less_unsigned},
    {MacroAluOp::BranchLessEqual, "BranchLessEqual", branch_less_equal},
    {MacroAluOp::BranchLessEqualUnsigned, "BranchLessEqualUnsigned", branch_less_equal_unsigned},
    {MacroAluOp::BranchEqual, "BranchEqual", branch_equal},
    {MacroAluOp::DataRead, "DataRead", data_read},
    {MacroAluOp::DataWrite, "DataWrite", data_write},
};

// Lets run_macro and macro_alu_op_name index kAluOps by the operation code alone, with no search;
// adding an operation without its row breaks the build.
constexpr bool rows_in_code_order() {
    for (std::size_t i = 0; i < std::size(kAluOps); ++i)
        if (std::size_t(kAluOps[i].op) != i) return false;
    return std::size(kAluOps) == kMacroAluOps;
}
static_assert(rows_in_code_order(), "one ALU row per code, in code order");

// Byte method addresses whose emitted value is a word count: after the write, a memory read fills
// the FIFO or the data RAM.
constexpr std::uint32_t kReadToFifo = 0x560;
constexpr std::uint32_t kReadToData = 0x55C;

void memory_read(Run& run, std::uint32_t method, std::uint32_t value) {
    MacroCall& call = run.call;
    const RegisterReader registers{call.processor.block(call.subchannel)};
    // The address is 49 bits: register 0x550 gives the high 17 bits and 0x554 the low 32. The
    // count is the emitted value, capped at 0x1000 words.
    const std::uint64_t address = std::uint64_t(registers.read(0x550) & 0x1FFFF) << 32 | registers.read(0x554);
    read_macro_memory(call, address, std::min<std::uint32_t>(value, 0x1000), run.engine.reads);
    const std::vector<std::uint32_t>& words = run.engine.reads.words;
    if (method == kReadToFifo) {
        // A run loads at most two words a group, so words beyond twice the step
        // limit could never be taken: they are not kept.
        std::vector<std::uint32_t>& fifo = run.engine.fifo;
        const std::uint64_t unread = fifo.size() - run.fifo_front;
        // For example, with the default step limit of 0x400000 the FIFO keeps at most 0x800000
        // unread words.
        const std::uint64_t room = 2 * run.engine.step_limit > unread ? 2 * run.engine.step_limit - unread : 0;
        fifo.insert(fifo.end(), words.begin(), words.begin() + std::ptrdiff_t(std::min<std::uint64_t>(room, words.size())));
        return;
    }
    // Register 0x558 gives where the words go in data RAM. A start outside the RAM drops the read,
    // and a read that would pass the end is cut short: index 0xBFE with 4 words copies 2.
    const std::uint32_t index = registers.read(0x558);
    if (index >= kMacroDataWords) return;
    const std::size_t n = std::min<std::size_t>(words.size(), kMacroDataWords - index);
    std::copy_n(words.begin(), n, run.engine.data.begin() + index);
}

// A method operand sets the dword index (low 12 bits) and the auto-increment (bits 12-15) before
// this same output's emit uses them. Each emit writes at index × 4 and then advances the index.
void emit(Run& run, const PreparedOutput& out) {
    if (out.has_method) {
        const std::uint32_t m = run.value(out.method);
        run.method = m & 0xFFF;
        run.increment = (m >> 12) & 0xF;
    }
    if (!out.has_emit) return;
    const std::uint32_t method = run.method * 4;
    const std::uint32_t value = run.value(out.emit);
    write_method(run.call.processor, run.call.subchannel, method, value, run.call.events, run.call.reader);
    // The method address is a 12-bit dword index: advancing wraps within the block.
    run.method = (run.method + run.increment) & 0xFFF;
    // The memory read comes after write_method, so the register file already holds the emitted
    // count.
    if (method == kReadToFifo || method == kReadToData) memory_read(run, method, value);
}

MacroFault fault(MacroFaultKind kind, std::uint64_t value) { return MacroFault{kind, value}; }

}  // namespace

std::unique_ptr<MacroEngine> new_macro_engine() {
    auto engine = std::make_unique<MacroEngine>();
    // Unassigned macros keep kNoMacro, which run_macro reports as NoMacro.
    engine->starts.fill(kNoMacro);
    // This matches the prepared form of all-zero code, which `code` holds before any upload.
    engine->prepared.fill(prepare_group(Group{}));
    return engine;
}

Group decode_group(std::span<const std::uint32_t, 3> words) {
    // words[0] is the most significant: bit 0 is end_next, then 1-4 are the predicate mode, 5-9
    // the predicate, 10-45 ALU 0, 46-81 ALU 1, 82-88 output 0 and 89-95 output 1.
    const u128 g = u128(words[2]) | u128(words[1]) << 32 | u128(words[0]) << 64;
    Group group;
    group.end_next = bits(g, 0, 1);
    group.pred_mode = std::uint8_t(bits(g, 1, 4));
    group.pred = std::uint8_t(bits(g, 5, 5));
    for (int k = 0; k < 2; ++k) {
        const int base = 10 + 36 * k;
        Alu& alu = group.alu[k];
        alu.op = std::uint8_t(bits(g, base, 5));
        alu.dst = std::uint8_t(bits(g, base + 5, 5));
        alu.src = {std::uint8_t(bits(g, base + 10, 5)), std::uint8_t(bits(g, base + 15, 5))};
        alu.imm = std::uint16_t(bits(g, base + 20, 16));
    }
    group.out[0] = {std::uint8_t(bits(g, 82, 3)), std::uint8_t(bits(g, 85, 4))};
    group.out[1] = {std::uint8_t(bits(g, 89, 3)), std::uint8_t(bits(g, 92, 4))};
    return group;
}

PreparedGroup prepare_group(const Group& group) {
    PreparedGroup p;
    p.pred = prepare_source(group, 0, group.pred);
    p.pred_mode = group.pred_mode;
    // An invalid predicate register matters only in a predicated group; mode 0 never reads it.
    p.bad_pred = group.pred_mode != 0 && is_invalid(group.pred) ? group.pred : 0;
    p.end_next = group.end_next;
    // Whether a group takes a word is fixed when the group is prepared, and the word is taken even
    // if the predicate later skips the slot that uses it.
    p.load0 = names_cell(group, kLoad0Cell, 3);
    p.load1 = names_cell(group, kLoad1Cell, 4);
    for (int k = 0; k < 2; ++k) {
        const Alu& alu = group.alu[k];
        PreparedAlu& a = p.alu[k];
        a.op = MacroAluOp(alu.op & 31);
        a.imm = alu.imm;
        a.src = {prepare_source(group, k, alu.src[0]), prepare_source(group, k, alu.src[1])};
        a.dst = alu.dst;
        // Destination 24 is quietly discarded; 25 and above are also written to the discard cell,
        // but then fault.
        a.dst_cell = alu.dst < kZeroCell ? alu.dst : kDiscardCell;
        a.bad_dst = alu.dst > kZeroCell;
        a.bad_src = is_invalid(alu.src[0]) ? alu.src[0] : is_invalid(alu.src[1]) ? alu.src[1] : 0;
    }
    std::uint8_t never = 0;
    for (int k = 0; k < 2; ++k) {
        const auto [method, emit] = group.out[k];
        PreparedOutput& out = p.out[k];
        out.has_method = method != 0;
        out.has_emit = emit != 0;
        out.method = prepare_operand(group, method);
        out.emit = prepare_operand(group, emit);
        // An output with neither operand set does nothing, so bits 2 and 3 are cleared from both
        // masks below.
        if (method == 0 && emit == 0) never |= std::uint8_t(4 << k);
    }
    // Bit n of each mask enables slot n. Mode 5, "TFUU", gives 0b1101 for a zero predicate and
    // 0b1110 for a non-zero one, before empty outputs are removed.
    const char* slots = kPredicateModes[group.pred_mode & 15];
    for (int slot = 0; slot < 4; ++slot) {
        if (slots[slot] != 'F') p.run_if_zero |= std::uint8_t(1 << slot);
        if (slots[slot] != 'T') p.run_if_nonzero |= std::uint8_t(1 << slot);
    }
    p.run_if_zero &= std::uint8_t(~never);
    p.run_if_nonzero &= std::uint8_t(~never);
    return p;
}

void upload_macro_word(MacroEngine& engine, std::uint32_t value) {
    // The group is prepared again after each word, so a group uploaded partway is prepared from
    // its old or zero words until all three arrive. The position keeps counting past the RAM, so
    // later words are dropped.
    if (engine.code_position < kMacroCodeWords) {
        engine.code[engine.code_position] = value;
        const std::size_t group = engine.code_position / 3;
        engine.prepared[group] =
            prepare_group(decode_group(std::span<const std::uint32_t, 3>(engine.code.data() + 3 * group, 3)));
    }
    ++engine.code_position;
}

std::optional<std::string> decode_macro_group(const MacroEngine& engine, std::uint64_t group) {
    if (group >= kMacroGroups) return std::nullopt;
    // Decodes the raw code words instead of using the prepared table.
    const Group decoded = decode_group(std::span<const std::uint32_t, 3>(engine.code.data() + 3 * group, 3));
    return fmt::format("{:4}: {}", group, debug_text(decoded));
}

std::vector<std::string> list_macro(const MacroEngine& engine, std::uint64_t macro) {
    std::vector<std::string> lines;
    // A missing macro yields an empty list.
    if (macro >= kMacroCount || engine.starts[macro] == kNoMacro) return lines;
    const std::uint64_t start = engine.starts[macro];
    std::uint64_t end = start + 0x40;
    bool above = false;
    std::uint64_t lowest = 0;
    for (std::uint32_t other : engine.starts) {
        if (other != kNoMacro && other > start && (!above || other < lowest)) {
            lowest = other;
            above = true;
        }
    }
    // The listing ends at the nearest higher start, or after 0x40 groups when there is none, and
    // never runs past 0x100 groups. For example, start 10 with next start 20 lists groups 10-19;
    // groups past the RAM are left out.
    if (above) end = lowest;
    end = std::min(end, start + 0x100);
    for (std::uint64_t group = start; group < end; ++group) {
        if (auto line = decode_macro_group(engine, group)) lines.push_back(std::move(*line));
    }
    return lines;
}

std::optional<MacroFault> run_macro(MacroEngine& engine, std::uint64_t macro, MacroCall& call) {
    if (macro >= kMacroCount || engine.starts[macro] == kNoMacro) return fault(MacroFaultKind::NoMacro, macro);
    // The FIFO and the read buffers belong to the engine, so leftovers from the last run are
    // cleared here; scanned = 0 makes the event list be searched again from its start.
    engine.fifo.clear();
    engine.reads.writes.clear();
    engine.reads.scanned = 0;
    Run run{engine, call};
    run.pc = engine.starts[macro];
    bool pending_end = false;
    for (std::uint64_t step = 1;; ++step) {
        // Each loop pass is one group; any run longer than step_limit groups faults as Runaway.
        if (step > engine.step_limit) return fault(MacroFaultKind::Runaway, 0);
        if (run.pc >= kMacroGroups) return fault(MacroFaultKind::OutOfCode, run.pc);
        const PreparedGroup& g = engine.prepared[run.pc];
        if (g.load0) run.cells[kLoad0Cell] = run.load();
        if (g.load1) run.cells[kLoad1Cell] = run.load();
        std::uint8_t slots = g.run_if_zero;
        // With mode 0 every slot runs, and the predicate is neither read nor checked.
        if (g.pred_mode != 0) {
            if (g.bad_pred) return fault(MacroFaultKind::BadRegister, g.bad_pred);
            if (run.value(g.pred) != 0) slots = g.run_if_nonzero;
        }
        for (int k = 0; k < 2; ++k) {
            // An invalid source faults only if its ALU is going to run.
            if ((slots >> k & 1) && g.alu[k].bad_src) return fault(MacroFaultKind::BadRegister, g.alu[k].bad_src);
        }
        // All four sources are read before either ALU runs, so alu[1] sees a register as it was
        // before alu[0] wrote it.
        const std::uint32_t a0 = run.value(g.alu[0].src[0]), b0 = run.value(g.alu[0].src[1]);
        const std::uint32_t a1 = run.value(g.alu[1].src[0]), b1 = run.value(g.alu[1].src[1]);
        run.cells[kResultCell] = run.cells[kResultCell + 1] = 0;
        run.next = run.pc + 1;
        run.exit = false;
        for (int k = 0; k < 2; ++k) {
            if (!(slots >> k & 1)) continue;
            const PreparedAlu& alu = g.alu[k];
            const std::uint32_t result = kAluOps[std::size_t(alu.op)].run(run, k == 0 ? a0 : a1, k == 0 ? b0 : b1, alu.imm);
            run.cells[kResultCell + k] = result;
            // The destination is written before the check below, so a bad destination has already
            // filled the discard cell when the fault is returned.
            run.cells[alu.dst_cell] = result;
            if (alu.bad_dst) return fault(MacroFaultKind::BadRegister, alu.dst);
        }
        for (int k = 0; k < 2; ++k) {
            if (slots >> (2 + k) & 1) emit(run, g.out[k]);
        }
        // A set end_next gives one delay group: the group after it still runs in full. The calls
        // and groups_executed counters change only on a run that ends without a fault.
        if (pending_end || run.exit) {
            ++engine.calls;
            engine.groups_executed += step;
            return std::nullopt;
        }
        pending_end = g.end_next;
        // The loop back-edge is checked after the group and overrides any branch or jump that the
        // end group made.
        if (run.loop.active && run.loop.remaining > 0 && run.pc == run.loop.end) {
            --run.loop.remaining;
            run.next = run.loop.start + 1;
        }
        run.pc = run.next;
    }
}

void read_macro_memory(MacroCall& call, std::uint64_t address, std::uint32_t words, MacroReads& reads) {
    std::vector<std::uint8_t>& bytes = reads.bytes;
    // Bytes the reader does not fill stay zero.
    bytes.assign(std::size_t(words) * 4, 0);
    call.reader.read(address, bytes);
    // Only events added since the last scan are checked, so repeated reads in one run never go
    // through earlier events again.
    for (; reads.scanned < call.events.size(); ++reads.scanned) {
        if (std::holds_alternative<MemoryWrite>(call.events[reads.scanned].value)) reads.writes.push_back(reads.scanned);
    }
    // 128-bit bounds keep address + size from wrapping near the top of the address space.
    const u128 begin = address, end = begin + bytes.size();
    for (std::size_t index : reads.writes) {
        const auto& write = std::get<MemoryWrite>(call.events[index].value);
        const u128 write_begin = write.address, write_end = write_begin + write.bytes.size();
        const u128 from = std::max(begin, write_begin), to = std::min(end, write_end);
        // Writes are laid over in event order, so later ones win. A read of 8 bytes at 0x1000 and
        // a write of 8 bytes at 0x1004 share 0x1004-0x1007, which replaces bytes 4-7 of the read.
        for (u128 at = from; at < to; ++at) bytes[std::size_t(at - begin)] = write.bytes[std::size_t(at - write_begin)];
    }
    call.events.push_back(GpuEvent{MacroRead{address, words}});
    std::vector<std::uint32_t>& out = reads.words;
    out.resize(words);
    // Words are little-endian.
    for (std::size_t i = 0; i < words; ++i) out[i] = load_le32(bytes.data() + 4 * i);
}

// Indexing by code is valid because of the static_assert on kAluOps.
std::string_view macro_alu_op_name(MacroAluOp op) { return kAluOps[std::size_t(op)].name; }

void debug(DebugText& out, const Alu& value) {
    out.record("Alu").field("op", value.op).field("dst", value.dst).field("src", value.src).field("imm", value.imm);
}

void debug(DebugText& out, const Group& value) {
    out.record("Group")
        .field("end_next", value.end_next)
        .field("pred_mode", value.pred_mode)
        .field("pred", value.pred)
        .field("alu", value.alu)
        .field("out", value.out);
}

void debug(DebugText& out, const MacroFault& value) {
    // The names follow the order of MacroFaultKind; BadRegister prints its value as an 8-bit
    // register number, and Runaway prints no value.
    static constexpr const char* kNames[] = {"NoMacro", "OutOfCode", "BadRegister", "Runaway"};
    const char* name = kNames[int(value.kind)];
    if (value.kind == MacroFaultKind::Runaway) out.unit(name);
    else if (value.kind == MacroFaultKind::BadRegister) out.tuple(name).item(std::uint8_t(value.value));
    else out.tuple(name).item(value.value);
}

}  // namespace vantorel::gpu
