// The macro engine: instruction and data RAM, start addresses, the decoded and
// prepared groups, the interpreter and the listing of a macro's code.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/debug_text.hpp"
#include "gpu/memory_reader.hpp"

namespace vantorel::gpu {

struct CommandProcessor;
struct GpuEvent;

inline constexpr std::size_t kMacroCodeWords = 0x3000;
inline constexpr std::size_t kMacroGroups = kMacroCodeWords / 3;
inline constexpr std::size_t kMacroDataWords = 0xC00;
inline constexpr std::size_t kMacroCount = 128;
inline constexpr std::uint32_t kNoMacro = 0xFFFFFFFF;

// The 32 ALU operations, by their 5-bit code. Comparisons and sets treat a and b
// as signed unless named unsigned; the carry cell also holds the high word of the
// last product.
enum class MacroAluOp : std::uint8_t {
    Add, AddWithCarry, Subtract, SubtractWithBorrow, MultiplySigned, ReadCarry, MultiplyUnsigned, NoOperation,
    CountLeadingZeros, ShiftLeft, ShiftRight, ShiftRightArithmetic, And, Nand, Or, Xor,
    MergeBits, SetLess, SetLessUnsigned, SetLessEqual, SetLessEqualUnsigned, SetEqual, StateRead, Loop,
    Jump, BranchLess, BranchLessUnsigned, BranchLessEqual, BranchLessEqualUnsigned, BranchEqual, DataRead, DataWrite,
};
inline constexpr std::size_t kMacroAluOps = 32;

// The operation's name: "Add", "BranchLessEqualUnsigned", ...
std::string_view macro_alu_op_name(MacroAluOp op);

// One ALU as encoded; `op` is the operation's code (`MacroAluOp`).
struct Alu {
    std::uint8_t op = 0, dst = 0;
    std::array<std::uint8_t, 2> src{};
    std::uint16_t imm = 0;
};

// One 96-bit instruction group as decoded.
struct Group {
    bool end_next = false;
    std::uint8_t pred_mode = 0, pred = 0;
    std::array<Alu, 2> alu{};
    std::array<std::pair<std::uint8_t, std::uint8_t>, 2> out{};  // (method operand, emit operand)
};

enum class MacroFaultKind : std::uint8_t { NoMacro, OutOfCode, BadRegister, Runaway };

struct MacroFault {
    MacroFaultKind kind = MacroFaultKind::Runaway;
    std::uint64_t value = 0;  // the macro, pc or register the fault names
    bool operator==(const MacroFault&) const = default;
};

// A source as the interpreter reads it: register cell OR constant. Immediates read
// the zero cell (24) with their value as the constant; loads read cells 28 and 29;
// the ALU results sit in cells 30 and 31 for the output operands.
struct PreparedSource {
    std::uint8_t cell = 24;
    std::uint32_t constant = 0;
};

struct PreparedAlu {
    MacroAluOp op = MacroAluOp::Add;
    std::uint16_t imm = 0;
    std::array<PreparedSource, 2> src{};
    std::uint8_t dst = 0;       // the destination as encoded
    std::uint8_t dst_cell = 0;  // the cell written: the discard cell for 24 and above
    bool bad_dst = false;       // 25 and above
    std::uint8_t bad_src = 0;   // the first source of 30 or 31, 0 when none
};

struct PreparedOutput {
    PreparedSource method, emit;
    bool has_method = false, has_emit = false;
};

struct PreparedGroup {
    PreparedSource pred;
    std::uint8_t bad_pred = 0;  // 30 or 31 when the predicate needs it, else 0
    std::uint8_t pred_mode = 0;
    std::uint8_t run_if_zero = 0, run_if_nonzero = 0;  // slot masks: alu0, alu1, out0, out1
    bool load0 = false, load1 = false, end_next = false;
    std::array<PreparedAlu, 2> alu{};
    std::array<PreparedOutput, 2> out{};
};

inline constexpr std::size_t kRunCells = 33;  // 32 registers and the discard cell

// The buffers of a run's memory reads, reused from run to run, and the memory
// writes of the event list found so far (the list is looked through once per run).
struct MacroReads {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> words;   // the words of the last read
    std::vector<std::size_t> writes;    // indices of `MemoryWrite` events
    std::size_t scanned = 0;            // events looked at
};

struct MacroEngine {
    std::array<std::uint32_t, kMacroCodeWords> code{};
    std::array<std::uint32_t, kMacroCount> starts{};
    std::array<std::uint32_t, kMacroDataWords> data{};
    std::array<PreparedGroup, kMacroGroups> prepared{};
    std::uint64_t code_position = 0;
    std::uint64_t start_position = 0;
    std::uint64_t calls = 0;
    std::uint64_t groups_executed = 0;
    std::uint64_t step_limit = 0x400000;
    std::vector<std::uint32_t> fifo;  // reused by every run
    MacroReads reads;                 // likewise
};

// What a macro run works on: the calling subchannel and its parameters, the
// processor it emits into, the segment's events and the reader.
struct MacroCall {
    CommandProcessor& processor;
    std::uint8_t subchannel;
    std::span<const std::uint32_t> parameters;
    std::vector<GpuEvent>& events;
    MemoryReader& reader;
};

std::unique_ptr<MacroEngine> new_macro_engine();

Group decode_group(std::span<const std::uint32_t, 3> words);
PreparedGroup prepare_group(const Group& group);

// Stores one instruction word at the upload position (prepares its group again)
// and advances the position; words past the RAM are dropped.
void upload_macro_word(MacroEngine& engine, std::uint32_t value);

// "{:4}: {:?}" of group i, or none past the RAM.
std::optional<std::string> decode_macro_group(const MacroEngine& engine, std::uint64_t group);

// The lines of a macro's code, from its start up to the next macro's start.
std::vector<std::string> list_macro(const MacroEngine& engine, std::uint64_t macro);

std::optional<MacroFault> run_macro(MacroEngine& engine, std::uint64_t macro, MacroCall& call);

// The words a macro reads from memory: the reader's answer with the segment's
// earlier memory writes laid over it, into `reads.words`. Appends the `MacroRead`
// event.
void read_macro_memory(MacroCall& call, std::uint64_t address, std::uint32_t words, MacroReads& reads);

void debug(DebugText& out, const Alu& value);
void debug(DebugText& out, const Group& value);
void debug(DebugText& out, const MacroFault& value);

}  // namespace vantorel::gpu
