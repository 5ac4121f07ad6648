// The macro engine: the ALU operations, predicate modes, loads, control flow,
// faults, memory reads and the listing, each run through the command processor.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_stream.hpp"

namespace vantorel::gpu {
namespace {

using namespace testing;

// ALU operation numbers for alu(). 14 is the OR row of the table below (0xC and 0xA give 0xE), and
// 7 yields 0 there.
constexpr std::uint32_t kOr = 14, kCarry = 5, kNop = 7;

// A processor with the 3D class on subchannel `sub` and the groups uploaded at
// group `at` as macro 0.
struct MacroRun {
    CommandProcessor processor = traced_processor();
    std::vector<GpuEvent> events;
    std::uint32_t sub = 0;

    explicit MacroRun(const std::vector<GroupBits>& groups, std::uint32_t at = 0, std::uint32_t sub = 0,
                      std::uint32_t class_id = 0xC797)
        : sub(sub) {
        // Binding and upload share one GPFIFO entry, and the trace is then cleared so only a later
        // call's methods are listed.
        queue_gpfifo_entry(processor, join({bind(sub, class_id), upload(sub, 0, at, groups)}));
        processor.trace->clear();
    }

    // Calls macro 0 with the parameters (at least one) in one segment after `before`.
    void call(const std::vector<std::uint32_t>& parameters, const std::vector<std::uint32_t>& before = {}) {
        // The first parameter goes to 0x3800, the start of macro 0, with an incrementing header.
        // The rest go to 0x3804 with a non-incrementing header, so each lands on the same
        // parameter method; an empty list makes `at(0)` throw.
        std::vector<std::uint32_t> words = before;
        words.push_back(header(kIncrementing, sub, 0x3800, 1));
        words.push_back(parameters.at(0));
        if (parameters.size() > 1) {
            words.push_back(header(kNonIncrementing, sub, 0x3804, std::uint32_t(parameters.size() - 1)));
            words.insert(words.end(), parameters.begin() + 1, parameters.end());
        }
        // `events` holds only this entry's events.
        events = queue_gpfifo_entry(processor, words);
    }

    // The methods the macro emitted, "method=value".
    std::vector<std::string> emitted() const {
        std::vector<std::string> lines;
        // Only records marked as coming from a macro count, so the call's own method writes never
        // appear.
        for (const MethodRecord& r : *processor.trace)
            if (r.context.from_macro) lines.push_back(fmt::format("{:#x}={:#x}", r.method, r.value));
        return lines;
    }
};

// Group 0 runs `op` on the two parameters into register 1; group 1 emits register 1
// to 0x2000 and the carry cell to 0x2004.
std::vector<GroupBits> alu_probe(std::uint32_t op, std::uint32_t imm) {
    // Group 1 ends the run, yet the empty third group still runs as the one more group end_next
    // allows, so it must be present.
    return {GroupBits().alu(0, op, 1, kLoad0, kLoad1, imm).alu(1, kNop, 0, 0, 0, 0),
            GroupBits().end_next().alu(0, kOr, kZero, 1, kZero, 0).alu(1, kCarry, kZero, 0, 0, 0x1800).out(0, 6, 1).out(1, 0, 2),
            GroupBits()};
}

struct AluCase {
    std::uint32_t op, a, b, imm, result, carry;
};

TEST(MacroEngine, AluOperations) {
    // In the op 16 rows, imm packs a source shift in bits 0-4, a width from bit 5 and a
    // destination bit from bit 10. 0xAB0 shifted right by 4 gives 0xAB, placed 8 wide at bit 8 of
    // 0xFFFFFFFF: 0xFFFFABFF. At bit 28 only four bits fit: 0xF2345678. Shift rows use b mod 32,
    // so 33 moves 1 to 2 and 63 moves 0x80000000 to 1.
    const AluCase cases[] = {
        {0, 0xFFFFFFFF, 2, 0, 1, 1},
        {0, 1, 2, 0, 3, 0},
        {2, 1, 2, 0, 0xFFFFFFFF, 1},
        {2, 5, 2, 0, 3, 0},
        {3, 5, 2, 0, 3, 0},                            // carry 0 from the start
        {4, 0xFFFFFFFE, 3, 0, 0xFFFFFFFA, 0xFFFFFFFF},  // signed product, high word in the carry cell
        {4, 0x10000, 0x10000, 0, 0, 1},
        {6, 0xFFFFFFFF, 2, 0, 0xFFFFFFFE, 1},
        {7, 5, 6, 0, 0, 0},
        {8, 0, 0, 0, 32, 0},
        {8, 1, 0, 0, 31, 0},
        {9, 1, 33, 0, 2, 0},
        {10, 0x80000000, 63, 0, 1, 0},
        {11, 0x80000000, 4, 0, 0xF8000000, 0},
        {12, 0xC, 0xA, 0, 0x8, 0},
        {13, 0xC, 0xA, 0, 0xFFFFFFF7, 0},
        {14, 0xC, 0xA, 0, 0xE, 0},
        {15, 0xC, 0xA, 0, 0x6, 0},
        {16, 0xFFFFFFFF, 0xAB0, 4 | 8 << 5 | 8 << 10, 0xFFFFABFF, 0},
        {16, 0x12345678, 0xFF, 0 | 8 << 5 | 28 << 10, 0xF2345678, 0},
        {16, 0x12345678, 0xFF, 0 | 8 << 5 | 40 << 10, 0x12345678, 0},  // destination above 31
        {17, 0xFFFFFFFF, 0, 0, 0xFFFFFFFF, 0},
        {18, 0xFFFFFFFF, 0, 0, 0, 0},
        {19, 3, 3, 0, 0xFFFFFFFF, 0},
        {19, 0, 0xFFFFFFFF, 0, 0, 0},
        {20, 3, 3, 0, 0xFFFFFFFF, 0},
        {21, 3, 4, 0, 0, 0},
        {21, 4, 4, 0, 0xFFFFFFFF, 0},
        {22, 0x600, 0x4, 0, 0x77, 0},    // the shadow word of method 0x1810
        {22, 0x7000, 0x1000, 0, 0, 0},   // index 0x8000 and above reads 0
        {30, 0xC00, 0, 0, 0, 0},         // past the data RAM
        {31, 0xC00, 9, 0, 0, 0},
    };
    // Each row gets its own processor, so no register, carry or data state leaks between rows.
    for (const AluCase& c : cases) {
        MacroRun run(alu_probe(c.op, c.imm));
        // The op 22 rows read this word back as index 0x600 + 0x4 = 0x604, which is 0x1810 / 4.
        queue_gpfifo_entry(run.processor, std::vector<std::uint32_t>{header(kIncrementing, 0, 0x1810, 1), 0x77});
        run.processor.trace->clear();
        run.call({c.a, c.b});
        EXPECT_EQ(run.emitted(), (std::vector<std::string>{fmt::format("0x2000={:#x}", c.result),
                                                           fmt::format("0x2004={:#x}", c.carry)}))
            << macro_alu_op_name(MacroAluOp(c.op)) << " a " << c.a << " b " << c.b;
    }
}

TEST(MacroEngine, CarryPassesBetweenTheAlusOfAGroup) {
    // alu[0] adds with a carry out, alu[1] adds with that carry in.
    MacroRun run({GroupBits().end_next().alu(0, kAdd, 1, kLoad0, kLoad1, 0x1800).alu(1, 1, 2, kZero, kZero, 0).out(0, 5, 1).out(1, 0, 2),
                  GroupBits()});
    // alu[0] adds 0xFFFFFFFF + 1 into 0 with carry 1, and alu[1]'s op 1 on two zero sources yields
    // just that carry, 1.
    run.call({0xFFFFFFFF, 1});
    EXPECT_EQ(run.emitted(), (std::vector<std::string>{"0x2000=0x0", "0x2004=0x1"}));
}

TEST(MacroEngine, ImmediateSourcesAreSignExtended) {
    MacroRun run({GroupBits().alu(0, kAdd, 1, kImm, kZero, 0x8000).alu(1, kAdd, 2, 26, kZero, 0x1234),
                  GroupBits().alu(0, kAdd, 3, 27, kZero, 0x8000).alu(1, kNop, 0, 0, 0, 0x1234),
                  GroupBits().end_next().alu(0, kOr, kZero, 1, kZero, 0).alu(1, kOr, kZero, 2, kZero, 0x1800).out(0, 6, 1).out(1, 0, 2),
                  GroupBits().alu(0, kOr, kZero, 3, kZero, 0).alu(1, kNop, kZero, 0, 0, 0x802).out(0, 6, 1)});
    // The 16-bit immediate 0x8000 has its top bit set, so the sum reads 0xFFFF8000 rather than
    // 0x8000.
    run.call({0});
    EXPECT_EQ(run.emitted(),
              (std::vector<std::string>{"0x2000=0xffff8000", "0x2004=0xffff8000", "0x2008=0x80001234"}));
}

TEST(MacroEngine, PredicateModes) {
    // Letters per slot: slots 0 and 1 gate alu[0] and alu[1], and slots 2 and 3 gate out[0] and
    // out[1]. U always runs, T runs when the predicate register is zero and F when it is not.
    const char* modes[16] = {"UUUU", "TTTT", "FFFF", "TTUU", "FFUU", "TFUU", "TUUU", "FUUU",
                             "UUTT", "UUTF", "UUTU", "UUFT", "UUFF", "UUFU", "UUUT", "UUUF"};
    for (std::uint32_t mode = 0; mode < 16; ++mode) {
        for (std::uint32_t predicate : {0u, 5u}) {
            // alu[0] makes 0x801, alu[1] 0x802; out[k] writes alu[k]'s result to its imm's method.
            MacroRun run({GroupBits().end_next().pred(mode, kLoad0)
                              .alu(0, kOr, kZero, kImm, kZero, 0x801).alu(1, kOr, kZero, kImm, kZero, 0x802)
                              .out(0, 5, 1).out(1, 6, 2),
                          GroupBits()});
            run.call({predicate});
            std::vector<std::string> expected;
            auto runs = [&](int slot) {
                const char s = modes[mode][slot];
                return s == 'U' || (s == 'T') == (predicate == 0);
            };
            for (int k = 0; k < 2; ++k) {
                // An output that runs after its ALU was skipped writes 0, the untouched value of
                // that register in a fresh run.
                if (runs(2 + k))
                    expected.push_back(fmt::format("{:#x}={:#x}", 0x2004 + 4 * k, runs(k) ? 0x801 + k : 0));
            }
            EXPECT_EQ(run.emitted(), expected) << "mode " << mode << " predicate " << predicate;
        }
    }
}

TEST(MacroEngine, LoadsAreConsumedBySlotsThatDoNotRun) {
    MacroRun run({GroupBits().pred(2, kZero).alu(0, kAdd, 1, kLoad0, kZero, 0),  // FFFF on a zero predicate
                  GroupBits().end_next().alu(0, kAdd, 1, kLoad0, kZero, 0x800).out(0, 5, 1), GroupBits()});
    // Mode 2 skips alu[0] under a zero predicate, yet its load still takes 7, so the next group's
    // load gets 9.
    run.call({7, 9});
    EXPECT_EQ(run.emitted(), std::vector<std::string>{"0x2000=0x9"});
}

TEST(MacroEngine, TwoLoadsInOneGroup) {
    MacroRun run({GroupBits().end_next().alu(0, kAdd, 0, kLoad0, kZero, 0x1800).alu(1, kAdd, 1, kLoad1, kZero, 0)
                      .out(0, 5, 1).out(1, 0, 2),
                  GroupBits()});
    // Loads are taken in slot order: alu[0] gets 7 and alu[1] gets 9.
    run.call({7, 9});
    EXPECT_EQ(run.emitted(), (std::vector<std::string>{"0x2000=0x7", "0x2004=0x9"}));
}

TEST(MacroEngine, MethodOperandSetsAddressAndIncrement) {
    MacroRun run({GroupBits().end_next().alu(0, kNop, 0, 0, 0, 0x1ABC).alu(1, kNop, 0, 0, 0, 0x55).out(0, 5, 6).out(1, 0, 6),
                  GroupBits()});
    // The operand's low 12 bits are the method index and the bits above are the increment. 0x1ABC
    // writes 0xABC * 4 = 0x2AF0, then 0x2AF4 for the next output.
    run.call({0});
    EXPECT_EQ(run.emitted(), (std::vector<std::string>{"0x2af0=0x55", "0x2af4=0x55"}));
}

TEST(MacroEngine, MethodAddressWrapsWithinTheBlock) {
    MacroRun run({GroupBits().end_next().alu(0, kNop, 0, 0, 0, 0x1FFF).alu(1, kNop, 0, 0, 0, 0xC797).out(0, 5, 6).out(1, 0, 6),
                  GroupBits()},
                 0, 7);
    // On subchannel 7, index 0xFFF is the last of its 0x1000-word block, and the increment wraps
    // to index 0 of that block instead of crossing into another one.
    run.call({0});
    EXPECT_EQ(run.emitted(), (std::vector<std::string>{"0x3ffc=0xc797", "0x0=0xc797"}));
    EXPECT_EQ(run.processor.registers[7 * 0x1000 + 0xFFF], 0xC797u);
}

std::vector<GroupBits> emit_group(std::uint32_t method_index) {
    // Writes its own method index as the value, e.g. 0xB00 to method 0x2C00.
    return {GroupBits().alu(0, kNop, 0, 0, 0, method_index).out(0, 5, 5)};
}

TEST(MacroEngine, LoopsRunTheirBodyCountTimes) {
    for (std::uint32_t count : {3u, 0u}) {
        std::vector<GroupBits> groups = {GroupBits().alu(0, kLoop, kZero, kLoad0, kZero, 3)};
        for (std::uint32_t index : {0xB00u, 0xC00u}) groups.push_back(emit_group(index)[0]);
        groups.push_back(emit_group(0xD00)[0].end_next());
        groups.push_back(GroupBits());
        MacroRun run(groups, 10);
        // A count of 0 skips the body. The groups run are the loop group, two body groups per
        // pass, the 0xD00 group and the one after it: 3 + 2 * count, so 9 for count 3.
        run.call({count});
        std::vector<std::string> expected;
        for (std::uint32_t i = 0; i < count; ++i) expected.insert(expected.end(), {"0x2c00=0xb00", "0x3000=0xc00"});
        expected.push_back("0x3400=0xd00");
        EXPECT_EQ(run.emitted(), expected);
        EXPECT_EQ(run.processor.engine->groups_executed, 3 + 2 * count);
    }
}

TEST(MacroEngine, EndNextRunsOneMoreGroup) {
    MacroRun run({GroupBits().end_next(), emit_group(0x800)[0], emit_group(0x801)[0]});
    // end_next on group 0 runs group 1 and then stops, so group 2's method never appears and only
    // two groups count.
    run.call({0});
    EXPECT_EQ(run.emitted(), std::vector<std::string>{"0x2000=0x800"});
    EXPECT_EQ(run.processor.engine->calls, 1u);
    EXPECT_EQ(run.processor.engine->groups_executed, 2u);
}

TEST(MacroEngine, BranchesAndJumps) {
    // A taken branch with offset 0x1000 ends the run after its group.
    MacroRun exit({GroupBits().alu(0, kBranchEq, 0, kZero, kZero, 0x9000).alu(1, kNop, 0, 0, 0, 0x800).out(0, 6, 6),
                   emit_group(0x801)[0]});
    exit.call({0});
    EXPECT_EQ(exit.emitted(), std::vector<std::string>{"0x2000=0x800"});
    EXPECT_EQ(exit.processor.engine->groups_executed, 1u);

    // Both ALUs jump: alu[1]'s target stands.
    MacroRun both({GroupBits().alu(0, kJump, 0, 0, 0, 3).alu(1, kJump, 0, 0, 0, 2), emit_group(0x801)[0],
                   emit_group(0x802)[0].end_next(), emit_group(0x803)[0].end_next(), GroupBits()});
    // The jump lands on group 2, which emits 0x802; its end_next lets group 3 run and emit 0x803,
    // while group 1 is skipped.
    both.call({0});
    EXPECT_EQ(both.emitted(), (std::vector<std::string>{"0x2008=0x802", "0x200c=0x803"}));

    // A branch back past group 0 wraps to a very large pc.
    MacroRun below({GroupBits().alu(0, kBranchEq, 0, kZero, kZero, 0x8000 | 0x1FFF)});
    below.call({0});
    EXPECT_EQ(texts(below.events, false),
              std::vector<std::string>{"MacroFault { fault: OutOfCode(18446744073709551615), macro: 0 }"});
}

TEST(MacroEngine, Faults) {
    struct FaultCase {
        std::vector<GroupBits> groups;
        std::string fault;
    };
    const FaultCase cases[] = {
        {{GroupBits().alu(0, kAdd, 25, kZero, kZero, 0)}, "BadRegister(25)"},
        {{GroupBits().alu(1, kAdd, 1, 30, kZero, 0)}, "BadRegister(30)"},
        {{GroupBits().alu(0, kAdd, 1, kZero, 31, 0).alu(1, kAdd, 1, 30, kZero, 0)}, "BadRegister(31)"},
        {{GroupBits().pred(1, 30)}, "BadRegister(30)"},
        {{GroupBits().alu(0, kJump, 0, 0, 0, 0)}, "Runaway"},
        {{GroupBits().alu(0, kJump, 0, 0, 0, 0x7FFF)}, "OutOfCode(32767)"},
    };
    for (const FaultCase& c : cases) {
        MacroRun run(c.groups);
        // Each case yields only the fault event, and `calls` stays 0, so a faulting run is not
        // counted. With bad registers in both ALUs, alu[0]'s 31 is the one reported.
        run.call({0});
        EXPECT_EQ(texts(run.events, false),
                  std::vector<std::string>{fmt::format("MacroFault {{ fault: {}, macro: 0 }}", c.fault)});
        EXPECT_EQ(run.processor.engine->calls, 0u);
    }
    // A fault of predicate 30 needs a mode other than 0.
    MacroRun mode0({GroupBits().end_next().pred(0, 30), GroupBits()});
    mode0.call({0});
    EXPECT_TRUE(mode0.events.empty());
}

TEST(MacroEngine, DataRam) {
    MacroRun run({GroupBits().alu(0, kDataWrite, 0, kLoad0, kLoad1, 0),
                  GroupBits().end_next().alu(0, kDataRead, 1, kLoad0, kZero, 0x800).out(0, 5, 1), GroupBits()});
    // DataWrite stores the second load at the first load's address, and the next group reads
    // address 0xBFF, the third parameter, back.
    run.call({0xBFF, 0x42, 0xBFF});
    EXPECT_EQ(run.emitted(), std::vector<std::string>{"0x2000=0x42"});
    EXPECT_EQ(run.processor.engine->data[0xBFF], 0x42u);
}

// Reads `words` words at the compute class's QMD address into the FIFO (0x560) or
// the data RAM (0x55C), then emits two loads from the FIFO.
std::vector<GroupBits> memory_reader(std::uint32_t method_index) {
    return {GroupBits().alu(0, kNop, 0, 0, 0, method_index).out(0, 5, 3),
            GroupBits().end_next().alu(0, kNop, 0, 0, 0, 0x1800).out(0, 5, 3).out(1, 0, 4), GroupBits()};
}

TEST(MacroEngine, MemoryReadSeesTheSegmentsWrites) {
    MacroRun run(memory_reader(0x560 / 4), 0, 1, 0xC0C0);
    const std::vector<std::uint32_t> qmd = {header(kIncrementing, 1, 0x318, 2), 0, 0x100,
                                            header(kIncrementing, 1, 0x550, 2), 0, 0x10004,
                                            header(kIncrementing, 1, 0x320, 3), 0x11, 0x22, 0x33};
    // The segment writes three words through 0x320 before the call. The read at 0x10004 returns
    // the second and third, 0x22 and 0x33, so it sees writes made earlier in the same segment.
    run.call({2}, qmd);
    EXPECT_EQ(run.emitted(), (std::vector<std::string>{"0x560=0x2", "0x2000=0x22", "0x2004=0x33"}));
    EXPECT_EQ(texts(run.events).back(), "MacroRead { address: 10004, words: 2 }");
}

TEST(MacroEngine, MemoryReadIntoDataRamStopsAtItsEnd) {
    MacroRun run(memory_reader(0x55C / 4), 0, 1, 0xC0C0);
    run.processor.engine->data[0] = 5;
    // Four words are asked for at data index 0xBFF, the last. Only the first, 0x11, is stored, and
    // nothing wraps to index 0, which keeps its 5.
    run.call({4}, {header(kIncrementing, 1, 0x318, 2), 0, 0x100, header(kIncrementing, 1, 0x550, 3), 0, 0x10000, 0xBFF,
                   header(kIncrementing, 1, 0x320, 2), 0x11, 0x22});
    EXPECT_EQ(run.processor.engine->data[0xBFF], 0x11u);
    EXPECT_EQ(run.processor.engine->data[0], 5u);
}

TEST(MacroEngine, RunawayReadsKeepOnlyTheWordsALoadCouldTake) {
    // Reads 0x1000 words into the FIFO every other group, forever.
    MacroRun run({GroupBits().alu(0, kNop, 0, 0, 0, 0x560 / 4).alu(1, kNop, 0, 0, 0, 0x1000).out(0, 5, 6),
                  GroupBits().alu(0, kBranchEq, 0, kZero, kZero, 0x8000 | 0x1FFF)});
    // With 0x1000 steps and a read every other group, 0x800 reads happen before the Runaway fault,
    // while the FIFO stays within two reads' worth of words.
    run.processor.engine->step_limit = 0x1000;
    run.call({0});
    EXPECT_EQ(texts(run.events).back(), "MacroFault { fault: Runaway, macro: 0 }");
    EXPECT_EQ(run.events.size(), 0x800u + 1);  // one read every other group
    EXPECT_LE(run.processor.engine->fifo.size(), 2u * 0x1000);
}

TEST(MacroEngine, ListingAndGroupText) {
    MacroRun run({GroupBits(), GroupBits()}, 10);
    queue_gpfifo_entry(run.processor, join({upload(0, 1, 12, {GroupBits()}),
                                            upload(0, 2, 7, {GroupBits().alu(0, kAdd, 1, kLoad0, kZero, 0)})}));
    // Macro 0's listing ends before group 12, where macro 1 starts. Each line pads the group index
    // to four columns, and the sources kLoad0 and kZero show as 28 and 24.
    EXPECT_EQ(list_macro(*run.processor.engine, 0),
              (std::vector<std::string>{
                  "  10: Group { end_next: false, pred_mode: 0, pred: 0, alu: [Alu { op: 0, dst: 0, src: [0, 0], imm: 0 }, "
                  "Alu { op: 0, dst: 0, src: [0, 0], imm: 0 }], out: [(0, 0), (0, 0)] }",
                  "  11: Group { end_next: false, pred_mode: 0, pred: 0, alu: [Alu { op: 0, dst: 0, src: [0, 0], imm: 0 }, "
                  "Alu { op: 0, dst: 0, src: [0, 0], imm: 0 }], out: [(0, 0), (0, 0)] }"}));
    EXPECT_EQ(decode_macro_group(*run.processor.engine, 7),
              "   7: Group { end_next: false, pred_mode: 0, pred: 0, alu: [Alu { op: 0, dst: 1, src: [28, 24], imm: 0 }, "
              "Alu { op: 0, dst: 0, src: [0, 0], imm: 0 }], out: [(0, 0), (0, 0)] }");
    EXPECT_EQ(list_macro(*run.processor.engine, 1).size(), 0x40u);  // nothing above: 0x40 groups
    EXPECT_TRUE(list_macro(*run.processor.engine, 3).empty());
    EXPECT_TRUE(list_macro(*run.processor.engine, 200).empty());
    // A group index past the code memory gives no text.
    EXPECT_FALSE(decode_macro_group(*run.processor.engine, 4096).has_value());
}

TEST(MacroEngine, CallingAMissingMacro) {
    MacroRun run({});
    // Macro n starts at method 0x3800 + 8 * n, and macro 5 was never uploaded, so the call faults
    // with NoMacro(5).
    run.events = queue_gpfifo_entry(run.processor, std::vector<std::uint32_t>{header(kIncrementing, 0, 0x3800 + 8 * 5, 1), 0});
    EXPECT_EQ(texts(run.events, false), std::vector<std::string>{"MacroFault { fault: NoMacro(5), macro: 5 }"});
}

// The same dump with the trace on and off: the same events, counters and registers.
TEST(MacroEngine, BulkParametersMatchTheTracedPath) {
    // A loop that emits one method per parameter, the count first.
    const std::vector<GroupBits> loop = {
        GroupBits().alu(0, kLoop, kZero, kLoad0, kZero, 2).alu(1, kNop, 0, 0, 0, 0x1800).out(0, 6, 0),
        GroupBits().alu(0, kAdd, 1, kLoad0, 1, 0).out(0, 0, 3),
        GroupBits().end_next().alu(0, kOr, kZero, 1, kZero, 0x900).out(0, 5, 1), GroupBits()};
    std::vector<std::uint32_t> call1 = {header(kIncrementing, 0, 0x3800, 1), 6, header(kNonIncrementing, 0, 0x3804, 6),
                                        1, 2, 3};
    // 4, 5 and 6 complete call1's six parameters, so that run spans two GPFIFO entries. Macro 0 is
    // then called again with 2, 7 and 8, and a plain write to 0x500 follows.
    std::vector<std::uint32_t> call2 = {4, 5, 6, header(kIncrementing, 0, 0x3800, 1), 2,
                                        header(kNonIncrementing, 0, 0x3804, 2), 7, 8, header(kIncrementing, 0, 0x500, 1), 1};
    auto replay = [&](bool traced) {
        CommandProcessor processor = new_command_processor();
        // Only this replay has a trace; the other takes the bulk path for parameters and must give
        // the same lines and registers.
        if (traced) processor.trace.emplace();
        std::vector<std::string> lines;
        for (const auto& words : {join({bind(0, 0xC797), upload(0, 0, 0, loop)}), call1, call2})
            for (std::string& line : texts(queue_gpfifo_entry(processor, words))) lines.push_back(line);
        lines.push_back(fmt::format("{} {}", processor.engine->calls, processor.engine->groups_executed));
        return std::pair(lines, processor.registers);
    };
    const auto traced = replay(true), bulk = replay(false);
    EXPECT_EQ(traced.first, bulk.first);
    // The first call runs the loop group, 6 one-group passes, the end group and the one after it,
    // 9 groups; the second call runs 5 with 2 passes; 14 in all.
    EXPECT_EQ(traced.first.back(), "2 14");
    EXPECT_EQ(traced.second, bulk.second);
    EXPECT_EQ(traced.second[0x2400 / 4], 15u);  // 7 + 8 of the last call
    EXPECT_EQ(traced.second[0x2014 / 4], 6u);   // the first call's last parameter
}

}  // namespace
}  // namespace vantorel::gpu
