// The push-buffer parser and method writes: headers, split methods, the shadow RAM,
// host semaphores and acquires, resource methods and the side-effect bitmap.
#include <bit>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_stream.hpp"

namespace vantorel::gpu {
namespace {

using namespace testing;

// Queues the words as a single GPFIFO entry and returns the debug text of every event that entry
// produced. Tests that check only registers or the trace ignore the result.
std::vector<std::string> run(CommandProcessor& processor, const std::vector<std::uint32_t>& words) {
    return texts(queue_gpfifo_entry(processor, words));
}

// Dereferences processor.trace without a check, so the processor must come from traced_processor.
// Each record becomes one line, in the order the writes happened.
std::vector<std::string> trace_texts(const CommandProcessor& processor) {
    std::vector<std::string> lines;
    for (const MethodRecord& record : *processor.trace) lines.push_back(debug_hex_text(record));
    return lines;
}

// A macro that writes its first parameter to method 0x2000 and ends.
std::vector<GroupBits> store_first_parameter() {
    // The ALU adds the first loaded parameter to zero, and the output uses the immediate 0x800 as
    // a method index in words. 0x800 × 4 gives byte method 0x2000, which is the method the later
    // trace lines show. The second, empty group follows the group marked end_next.
    return {GroupBits().end_next().alu(0, kAdd, kZero, kLoad0, kZero, 0x800).out(0, 5, 3), GroupBits()};
}

// In the immediate header 0x80010123, the top bits select the immediate opcode, the field from bit
// 16 holds the value 1, and the low field holds word method 0x123. The trace prints the byte
// method 0x123 × 4 = 0x48c, while registers are indexed by the word number 0x123.
TEST(PushBuffer, ImmediateHeaderWritesItsCount) {
    CommandProcessor processor = traced_processor();
    EXPECT_TRUE(run(processor, {0x80010123}).empty());
    EXPECT_EQ(trace_texts(processor),
              std::vector<std::string>{"MethodRecord { context: PushBuffer, subchannel: 0, class: 0, method: 48c, value: 1 }"});
    EXPECT_EQ(processor.registers[0x123], 1u);
}

// The skipped headers consume no data words. 0x40010010 carries a count of 1, so if it swallowed a
// word, the following real header would be read as data and no record for method 0x400 would
// appear.
TEST(PushBuffer, CountZeroAndUnusedOpcodesAreSkipped) {
    CommandProcessor processor = traced_processor();
    // opcode 1 count 0, opcodes 0, 2 and 6, then a real header.
    run(processor, {0x20000000, 0x00000005, 0x40010010, 0xC0010010, header(kIncrementing, 1, 0x400, 1), 7});
    EXPECT_EQ(trace_texts(processor),
              std::vector<std::string>{"MethodRecord { context: PushBuffer, subchannel: 1, class: 0, method: 400, value: 7 }"});
}

// In increment-once mode, 1 goes to 0x500 and every later word goes to 0x504. In incrementing
// mode, the step after 0x3ffc yields 0x0 instead of 0x4000, so the method wraps inside its block.
TEST(PushBuffer, ModesAdvanceTheMethodAndWrapWithinTheBlock) {
    CommandProcessor processor = traced_processor();
    run(processor, {header(kIncrementOnce, 0, 0x500, 3), 1, 2, 3, header(kIncrementing, 0, 0x3FFC, 2), 4, 5});
    std::vector<std::string> methods;
    for (const MethodRecord& r : *processor.trace) methods.push_back(fmt::format("{:#x}={}", r.method, r.value));
    EXPECT_EQ(methods, (std::vector<std::string>{"0x500=1", "0x504=2", "0x504=3", "0x3ffc=4", "0x0=5"}));
}

// Method 0x3800 starts macro (0x3800 − 0x3800) / 8 = 0 with 7 as its first parameter. The 0x3804
// header promises five more parameters but this segment holds only two, so 3 stay outstanding in
// pending_method and the macro is held. The final Macro(0) record carries 7, the start value, as
// its first parameter.
TEST(PushBuffer, MethodDataAndMacroParametersSpanSegments) {
    CommandProcessor processor = traced_processor();
    run(processor, join({bind(0, 0xC797), upload(0, 0, 0, store_first_parameter())}));
    processor.trace->clear();
    // Macro 0 called with 7, then five parameters of which the first segment holds two.
    auto first = run(processor, {header(kIncrementing, 0, 0x3800, 1), 7, header(kNonIncrementing, 0, 0x3804, 5), 1, 2});
    EXPECT_TRUE(processor.pending_call.has_value());
    EXPECT_EQ(processor.pending_method->remaining, 3u);
    EXPECT_EQ(processor.trace->size(), 3u);  // the start and two parameters; the macro has not run
    run(processor, {3, 4, 5});
    EXPECT_FALSE(processor.pending_call.has_value());
    EXPECT_EQ(trace_texts(processor).back(),
              "MethodRecord { context: Macro(0), subchannel: 0, class: c797, method: 2000, value: 7 }");
}

// The kEnd header ends the segment right away. The 0x600 write after it is never executed, so its
// register stays 0, and the macro call left pending by 0x3800 still runs with 9.
TEST(PushBuffer, EndOfSegmentDropsTheRestAndRunsThePendingCall) {
    CommandProcessor processor = traced_processor();
    run(processor, join({bind(0, 0xC797), upload(0, 0, 0, store_first_parameter())}));
    processor.trace->clear();
    run(processor, {header(kIncrementing, 0, 0x3800, 1), 9, header(kEnd, 0, 0, 0), header(kIncrementing, 0, 0x600, 1), 1});
    EXPECT_EQ(trace_texts(processor).back(),
              "MethodRecord { context: Macro(0), subchannel: 0, class: c797, method: 2000, value: 9 }");
    EXPECT_EQ(processor.registers[0x600 / 4], 0u);
}

// The pending call and its parameter list are set by hand. Even a segment with no words at all
// must run that call, which writes 11 to word register 0x2000 / 4.
TEST(PushBuffer, EmptySegmentRunsThePendingCall) {
    CommandProcessor processor = traced_processor();
    run(processor, join({bind(0, 0xC797), upload(0, 0, 0, store_first_parameter())}));
    processor.pending_call = PendingMacroCall{0, 0};
    processor.macro_parameters = {11};
    run(processor, {});
    EXPECT_EQ(processor.registers[0x2000 / 4], 11u);
}

// Subchannel 2's registers start at word 2 × 0x1000. After 3 is written to method 0x124, the
// second write to 0x700 still appears in the trace with 5, but the stored register keeps the
// earlier 9.
TEST(MethodWrites, ShadowModeThreeReplacesTheStoredValue) {
    CommandProcessor processor = traced_processor();
    run(processor, {header(kIncrementing, 2, 0x700, 1), 9, header(kIncrementing, 2, 0x124, 1), 3,
                    header(kIncrementing, 2, 0x700, 1), 5});
    EXPECT_EQ(processor.registers[2 * 0x1000 + 0x700 / 4], 9u);
    EXPECT_EQ(processor.trace->back().value, 5u);
}

// No macro was uploaded, so every call that runs reports NoMacro. 0x3818 starts macro (0x3818 −
// 0x3800) / 8 = 3, and each 0x381C write appends a parameter. 0x380C is macro 1's parameter
// method: it first runs the pending macro 3, which gives the first fault, and then opens a call to
// macro 1.
TEST(MethodWrites, MacroCallsCollectTheirParameters) {
    CommandProcessor processor = traced_processor();
    run(processor, bind(0, 0xC797));
    std::vector<GpuEvent> events;
    NoMemory reader;
    write_method(processor, 0, 0x3818, 1, events, reader);
    write_method(processor, 0, 0x381C, 2, events, reader);
    write_method(processor, 0, 0x381C, 3, events, reader);
    EXPECT_EQ(processor.pending_call->macro, 3u);
    EXPECT_EQ(processor.macro_parameters, (std::vector<std::uint32_t>{1, 2, 3}));
    write_method(processor, 0, 0x380C, 4, events, reader);  // another macro's parameter starts a new call
    EXPECT_EQ(processor.pending_call->macro, 1u);
    EXPECT_EQ(processor.macro_parameters, std::vector<std::uint32_t>{4});
    write_method(processor, 0, 0x500, 0, events, reader);  // any other method runs it (no macro 1: a fault)
    EXPECT_EQ(texts(events), (std::vector<std::string>{"MacroFault { fault: NoMacro(3), macro: 3 }",
                                                       "MacroFault { fault: NoMacro(1), macro: 1 }"}));
}

// Single method writes on a subchannel of a given class and their events.
struct WriteCase {
    // Used as the suffix of the generated test name.
    const char* name;
    // 0 leaves the subchannel unbound; any other value is written to method 0 first to bind that
    // class.
    std::uint32_t class_id;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // (method, value) on subchannel 0
    // Expected event texts, in the order the writes produce them.
    std::vector<std::string> events;
};

class MethodEvents : public ::testing::TestWithParam<WriteCase> {};

// Each case gets a fresh processor without a trace and a reader that answers nothing. Only the
// event list is compared.
TEST_P(MethodEvents, Match) {
    const WriteCase& c = GetParam();
    CommandProcessor processor = new_command_processor();
    std::vector<GpuEvent> events;
    NoMemory reader;
    if (c.class_id) write_method(processor, 0, 0, c.class_id, events, reader);
    for (auto [method, value] : c.writes) write_method(processor, 0, method, value, events, reader);
    EXPECT_EQ(texts(events), c.events);
}

// The low address word 0x1000, shared by the transfer and constant-buffer cases.
constexpr std::uint32_t A = 0x1000;

// Worked addresses from these cases: HostRelease joins high 0xff with low 0x12345677 and drops the
// low two bits, giving 0xff12345674. InlineQmdWordsMerge shifts 0x100 left by 8 to get QMD address
// 0x10000 and merges two inline words into one 8-byte write. QmdLaunch's 1 becomes qmd_address
// 0x100, with a write at 0x100 + 0xfc. InlineTransferWithPitch writes two 8-byte lines at 0x1000
// and 0x1010, 16 apart. ConstantBufferLoadPastSize writes its first word at 0x1000 + 0x1fc, and
// the next word, at offset 0x200, reaches size 0x200 and is reported instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, MethodEvents,
    ::testing::Values(
        WriteCase{"HostRelease", 0, {{0x10, 0x1FF}, {0x14, 0x12345677}, {0x18, 5}, {0x1C, 2}},
                  {"SemaphoreRelease { address: ff12345674, payload: 5, method: 1c, size: 4, timestamp: true }"}},
        WriteCase{"HostReleaseWithoutTimestamp", 0, {{0x1C, 0x1000002}},
                  {"SemaphoreRelease { address: 0, payload: 0, method: 1c, size: 4, timestamp: false }"}},
        WriteCase{"HostSemaphoreOther", 0, {{0x1C, 16}}, {"NotExecuted { class: 0, method: 1c, value: 10 }"}},
        WriteCase{"WideRelease", 0, {{0x60, 0x1}, {0x5C, 0x20}, {0x64, 7}, {0x68, 1}, {0x6C, 0x03000001}},
                  {"SemaphoreRelease { address: 100000020, payload: 100000007, method: 6c, size: 8, timestamp: true }"}},
        WriteCase{"WideSemaphoreOther", 0, {{0x6C, 5}}, {"NotExecuted { class: 0, method: 6c, value: 5 }"}},
        WriteCase{"InlineQmdWordsMerge", 0xC0C0, {{0x318, 0}, {0x31C, 0x100}, {0x320, 0x04030201}, {0x324, 0x08070605}},
                  {"MemoryWrite { address: 10000, bytes: [1, 2, 3, 4, 5, 6, 7, 8] }"}},
        WriteCase{"QmdLaunchHeld", 0xC0C0, {{0x330, 0x1000}, {0x41C, 0}},
                  {"MemoryWrite { address: 10, bytes: [0, 10, 0, 0] }", "MemoryWrite { address: fc, bytes: [0, 0, 0, 0] }"}},
        WriteCase{"QmdLaunch", 0xC0C0, {{0x31C, 1}, {0x41C, 0}},
                  {"MemoryWrite { address: 1fc, bytes: [0, 0, 0, 0] }",
                   "Compute { launch: Reload, headers: Pool { address: 0, maximum_index: 0, entry_size: 20 }, samplers: "
                   "Pool { address: 0, maximum_index: 0, entry_size: 20 }, sampler_binding: Independently, qmd_address: 100 }"}},
        WriteCase{"DependenceMinusOne", 0xC0C0, {{0x2B4, 2}, {0x2C0, 7}},
                  {"Compute { launch: Dependence(ffffffff), headers: Pool { address: 0, maximum_index: 0, entry_size: 20 }, "
                   "samplers: Pool { address: 0, maximum_index: 0, entry_size: 20 }, sampler_binding: Independently, "
                   "qmd_address: 200 }"}},
        WriteCase{"ScheduleByLaunchMethod", 0xC0C0, {{0x2BC, 2}, {0x2BC, 1}},
                  {"Compute { launch: Schedule, headers: Pool { address: 0, maximum_index: 0, entry_size: 20 }, samplers: "
                   "Pool { address: 0, maximum_index: 0, entry_size: 20 }, sampler_binding: Independently, qmd_address: 0 }"}},
        WriteCase{"InlineTransferWithPitch", 0xA140,
                  {{0x180, 8}, {0x184, 2}, {0x18C, A}, {0x190, 16}, {0x1B0, 1}, {0x1B4, 0x03020100}, {0x1B4, 0x07060504},
                   {0x1B4, 0x0B0A0908}, {0x1B4, 0x0F0E0D0C}},
                  {"MemoryWrite { address: 1000, bytes: [0, 1, 2, 3, 4, 5, 6, 7] }",
                   "MemoryWrite { address: 1010, bytes: [8, 9, a, b, c, d, e, f] }"}},
        WriteCase{"InlineTransferPackedLines", 0xA140,
                  {{0x180, 6}, {0x184, 2}, {0x18C, A}, {0x1B0, 1}, {0x1B4, 1}, {0x1B4, 2}, {0x1B4, 3}, {0x1B4, 4}},
                  {"Unapplied(I2mLinePacking { address: 1000, line_length: 6, line_count: 2 })",
                   "Unapplied(Method { method: 1b4, value: 4 })"}},
        WriteCase{"InlineTransferOneLine", 0xA140,
                  {{0x180, 6}, {0x184, 1}, {0x18C, A}, {0x1B0, 1}, {0x1B4, 0x03020100}, {0x1B4, 0x07060504}},
                  {"MemoryWrite { address: 1000, bytes: [0, 1, 2, 3, 4, 5] }"}},
        WriteCase{"InlineTransferOfThreeBytes", 0xA140,
                  {{0x180, 3}, {0x184, 1}, {0x18C, A}, {0x1DC, 0x12}, {0x1E0, 0x40}, {0x1E4, 9}, {0x1B0, 0x2023},
                   {0x1B4, 0x44332211}},
                  {"MemoryWrite { address: 1000, bytes: [11, 22, 33] }",
                   "Release(Release { addr: 1200000040, payload: 9, reduction: Some(1), signed: false, wide: false, "
                   "timestamp: true })"}},
        WriteCase{"InlineTransferBlockLinear", 0xA140, {{0x180, 4}, {0x184, 1}, {0x1B0, 0}, {0x1B4, 5}},
                  {"Unapplied(I2mBlockLinear { address: 0, bytes: 4 })"}},
        WriteCase{"InlineDataWithoutTransfer", 0xA140, {{0x1B4, 5}}, {"Unapplied(Method { method: 1b4, value: 5 })"}},
        WriteCase{"ConstantBufferLoadPastSize", 0xC797,
                  {{0x2380, 0x200}, {0x2388, A}, {0x238C, 0x1FC}, {0x2390, 0x04030201}, {0x2394, 0x08070605}},
                  {"MemoryWrite { address: 11fc, bytes: [1, 2, 3, 4] }",
                   "Unapplied(CbufLoadPastSize { address: 1000, offset: 200, size: 200 })"}},
        WriteCase{"UnappliedBindGroup", 0xC797, {{0x24B0, 3}}, {"Unapplied(Method { method: 24b0, value: 3 })"}},
        WriteCase{"NotExecuted3d", 0xC797, {{0x26C, 1}, {0x17F0, 2}},
                  {"NotExecuted { class: c797, method: 26c, value: 1 }", "NotExecuted { class: c797, method: 17f0, value: 2 }"}},
        WriteCase{"ReportSemaphore", 0xC797, {{0x1B00, 0x1}, {0x1B04, 0x10}, {0x1B08, 3}, {0x1B0C, 0}, {0x1B0C, 0x800002},
                                             {0x1B0C, 0x10000002}, {0x1B0C, 1}},
                  {"SemaphoreRelease { address: 100000010, payload: 3, method: 1b0c, size: 4, timestamp: true }",
                   "SemaphoreRelease { address: 100000010, payload: 0, method: 1b0c, size: 8, timestamp: true }",
                   "SemaphoreRelease { address: 100000010, payload: 3, method: 1b0c, size: 4, timestamp: false }",
                   "NotExecuted { class: c797, method: 1b0c, value: 1 }"}},
        WriteCase{"CopyLaunch", 0xC7B5, {{0x404, 0x100}, {0x40C, 0x200}, {0x418, 64}, {0x240, 0x2000000}, {0x244, 8},
                                        {0x248, 1}, {0x300, 0x191}, {0x300, 0x12}},
                  {"Copy(Copy { src: 100, dst: 200, pitch_in: 0, pitch_out: 0, line_length: 40, line_count: 1, "
                   "dst_block: None })",
                   "SemaphoreRelease { address: 8, payload: 1, method: 300, size: 4, timestamp: true }",
                   "NotExecuted { class: c7b5, method: 300, value: 12 }",
                   "SemaphoreRelease { address: 8, payload: 1, method: 300, size: 4, timestamp: true }"}}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// The 0x6C value 0x01000003 sets bit 24, so the acquire is 8 bytes wide. Through write_method the
// acquire is only parked in pending_acquire, not tested. Only run_push_buffer retries it.
TEST(MethodWrites, WideAcquireIsParked) {
    CommandProcessor processor = new_command_processor();
    run(processor, {header(kIncrementing, 0, 0x6C, 1), 0x01000003});
    EXPECT_FALSE(processor.pending_acquire.has_value());  // a dump's reader reads nothing: satisfied at once
    std::vector<GpuEvent> events;
    NoMemory reader;
    write_method(processor, 0, 0x6C, 0x01000003, events, reader);
    ASSERT_TRUE(processor.pending_acquire.has_value());
    EXPECT_EQ(processor.pending_acquire->mode, 1);
    EXPECT_EQ(processor.pending_acquire->width, 8);
}

// A reader that answers from a table of 8-byte cells.
class TableReader final : public MemoryReader {
public:
    // Keyed by exact start address. A read at any other address fails, even one that falls inside
    // a stored cell.
    std::map<std::uint64_t, std::uint64_t> cells;
    // Copies at most 8 bytes of the cell in host byte order. Bytes of a longer buffer past the
    // eighth are left untouched.
    bool read(std::uint64_t address, std::span<std::uint8_t> buffer) override {
        auto found = cells.find(address);
        if (found == cells.end()) return false;
        std::memcpy(buffer.data(), &found->second, std::min<std::size_t>(buffer.size(), 8));
        return true;
    }
};

struct AcquireCase {
    // Low bits pick the comparison mode; bit 24 selects the 8-byte width.
    std::uint32_t operation;  // the value written to 0x6C (bit 24 for width 8)
    std::uint64_t payload;
    std::uint64_t memory;
    bool holds;
};

// The table's expectations: mode 0 needs equality. Mode 3 takes the wrapping difference memory −
// payload at the chosen width, so 1 − 0xffffffff holds at 4 bytes but fails at 8. Mode 2 is an
// unsigned at-least, and at 4 bytes the memory 0x100000004 is read as 4. Mode 4 holds when memory
// AND payload is nonzero, so 4 & 6 holds and 1 & 6 does not.
TEST(Semaphores, AcquireModesAtBothWidths) {
    const AcquireCase cases[] = {
        {0, 5, 5, true},  {0, 5, 6, false},
        {0x1000000, 0x100000005, 0x100000005, true}, {0x1000000, 0x100000005, 5, false},
        {3, 5, 5, true},  {3, 5, 4, false}, {3, 0xFFFFFFFF, 1, true},  // wrapping difference
        {0x1000003, 0xFFFFFFFF, 1, false}, {0x1000003, 0xFFFFFFFFFFFFFFFF, 1, true},
        {2, 0xFFFFFFFF, 1, false}, {2, 5, 0x100000004, false}, {0x1000002, 5, 0x100000004, true},
        {4, 0x6, 0x4, true}, {4, 0x6, 0x1, false}, {0x1000004, 0x100000000, 0x100000000, true},
    };
    for (const AcquireCase& c : cases) {
        CommandProcessor processor = new_command_processor();
        TableReader reader;
        reader.cells[0x800] = c.memory;
        // Words 0 to 4 load address 0x800 and the two payload halves through 0x5C..0x68. Words 5
        // and 6 are the acquire, and words 7 and 8 write 1 to register 0x400 / 4 = 0x100 only once
        // the acquire holds.
        processor.queue.push_back(Segment{{header(kIncrementing, 0, 0x5C, 4), 0x800, 0, std::uint32_t(c.payload),
                                           std::uint32_t(c.payload >> 32), header(kIncrementing, 0, 0x6C, 1), c.operation,
                                           header(kIncrementing, 0, 0x400, 1), 1}, 0});
        run_push_buffer(processor, reader);
        EXPECT_EQ(processor.queue.empty(), c.holds) << std::hex << c.operation << " " << c.payload << " " << c.memory;
        EXPECT_EQ(processor.registers[0x100], c.holds ? 1u : 0u);
        if (c.holds) continue;
        // The blocked segment waits with its position; the next run tests again.
        EXPECT_EQ(processor.queue.front().position, 7u);
        run_push_buffer(processor, reader);
        EXPECT_FALSE(processor.queue.empty());
        reader.cells.clear();  // an unreadable address satisfies the acquire
        run_push_buffer(processor, reader);
        EXPECT_TRUE(processor.queue.empty());
        EXPECT_EQ(processor.registers[0x100], 1u);
    }
}

// The 15 listed words add up to 147 set bits, for example 58 from index 3 and 29 from index 35. So
// the expected table and the popcount check must be changed together.
TEST(SideEffects, BitmapMatchesTheMethodTable) {
    SideEffectBitmap expected{};
    expected[1] = 0x00003FFF000001E0;
    expected[2] = 0x0001800028000000;
    expected[3] = 0xFFFFFFFFFFFFFF03;
    expected[4] = 0x00000000000000FF;
    expected[5] = 0x0000000000000006;
    expected[13] = 0x0000000040000000;
    expected[16] = 0x2000000000000000;
    expected[18] = 0x0000000000000060;
    expected[22] = 0x0000000000000040;
    expected[23] = 0x1F00000000000000;
    expected[25] = 0x0010000000000000;
    expected[27] = 0x0000000000000008;
    expected[35] = 0xFFFFFFF800000000;
    expected[36] = expected[37] = 0x1010101010101010;
    EXPECT_EQ(side_effect_bitmap(), expected);
    int marked = 0;
    for (std::uint64_t word : side_effect_bitmap()) marked += std::popcount(word);
    EXPECT_EQ(marked, 147);
}

}  // namespace
}  // namespace vantorel::gpu
