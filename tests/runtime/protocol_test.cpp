// The entry, return, transfer and runtime-call protocol of generated functions,
// run on the runtime core: small assembled programs, their exit codes and the
// entry-point calls they make.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "assemble.hpp"
#include "guest_code.hpp"
#include "runtime/session.hpp"

namespace vantorel {
namespace {

using recomp::RuntimeEntry;
using runtime::Event;
using runtime::Session;
using runtime::SessionOptions;

constexpr std::uint64_t kBase = 0x71'0000'0000;
constexpr std::uint64_t kSlot = 0x100;  // every snippet function gets a slot of this size

std::uint64_t at(unsigned slot, std::uint64_t offset = 0) { return kBase + slot * kSlot + offset; }

struct Ran {
    int exit_code = -1;
    std::vector<Event> events;
    std::string out;
    std::string fault;
    std::uint64_t icount = 0;
    std::uint64_t pc = 0;
    std::uint64_t x0 = 0;
};

struct Guest {
    std::string source;                  // functions at .org n * 0x100
    std::vector<unsigned> slots = {0};   // which slots are compiled functions
    std::vector<std::vector<std::uint64_t>> entries;  // extra entries per slot (optional)
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // (offset, length) instead of slots
    testing::CompileSetup setup;
    SessionOptions options;
    std::function<void(Session&)> prepare;  // runs after the image is loaded
};

Ran run_guest(const Guest& guest, std::uint64_t start, std::uint64_t resume = 0) {
    const auto bytes = testing::assemble_aarch64(guest.source, kBase);
    const loader::LinkedImage image = testing::image_of(kBase, bytes);
    std::vector<analysis::FunctionRange> functions;
    for (std::size_t i = 0; i < guest.slots.size(); ++i) {
        std::vector<std::uint64_t> entries;
        if (i < guest.entries.size()) entries = guest.entries[i];
        if (!entries.empty()) entries.insert(entries.begin(), at(guest.slots[i]));
        functions.push_back(testing::function_range(at(guest.slots[i]), kSlot, entries));
    }
    if (!guest.ranges.empty()) functions.clear();
    for (const auto& [offset, length] : guest.ranges) functions.push_back(testing::function_range(kBase + offset, length));
    auto code = testing::LoadedCode::compile(image, {functions}, testing::scratch_folder("protocol"), guest.setup);
    Ran ran;
    SessionOptions options = guest.options;
    options.output = &ran.out;
    options.trace = true;
    options.quiet = true;
    auto session = Session::create(code.rows(), options);
    EXPECT_TRUE(session.has_value());
    EXPECT_TRUE((*session)->load_image(image).has_value());
    if (guest.prepare) guest.prepare(**session);
    ran.exit_code = (*session)->run_from(start, resume);
    ran.events = (*session)->events();
    ran.fault = (*session)->fault();
    ran.icount = (*session)->cpu().icount;
    ran.pc = (*session)->cpu().pc;
    ran.x0 = (*session)->cpu().x[0];
    return ran;
}

std::size_t count(const std::vector<Event>& events, RuntimeEntry entry) {
    std::size_t n = 0;
    for (const Event& e : events) n += e.entry == entry;
    return n;
}

// A run starts where the unconditional branches at its entry lead, a few at
// most, when no compiled function starts at the entry.
TEST(Protocol, StartFollowsUnconditionalBranchesToACompiledFunction) {
    const std::string source =
        ".org 0x000\nb 1f\n"             // two branches to the function in slot 2
        ".org 0x100\n1: b 2f\n"
        ".org 0x200\n2: nop\nret\n"
        ".org 0x300\nb .\n"              // a branch to itself
        ".org 0x400\nb .+0x100000\n"     // to an address no module holds
        ".org 0x500\nnop\n"              // no branch
        ".org 0x600\nb 3f\n.org 0x700\n3: b 4f\n.org 0x800\n4: b 5f\n.org 0x900\n5: b 6f\n"
        ".org 0xa00\n6: b 2b\n";         // five branches: one too many
    const auto bytes = testing::assemble_aarch64(source, kBase);
    auto session = Session::create({{at(2), kSlot, nullptr}}, {});
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE((*session)->load_image(testing::image_of(kBase, bytes)).has_value());
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {at(0), at(2)}, {at(1), at(2)}, {at(2), at(2)}, {at(2, 4), at(2, 4)}, {at(3), at(3)},
        {at(4), at(4, 0x100000)}, {at(5), at(5)}, {at(6), at(0xa)},
    };
    for (const auto& [entry, start] : cases) {
        EXPECT_EQ((*session)->start_address(entry), start) << std::hex << entry;
    }
}

TEST(Protocol, ReturnToZeroEndsWithW0) {
    Guest guest{"movz x0, #5\nmovk x0, #1, lsl #32\nret\n"};
    Ran ran = run_guest(guest, at(0));
    EXPECT_EQ(ran.exit_code, 5);
    EXPECT_TRUE(ran.events.empty());
}

// A guest address reaches the host byte of its low 39 bits, also where a base
// register plus an offset, or the second half of a pair, carries out of them.
TEST(Protocol, AddressesThatCarryOutOfTheGuestBitsWrapToTheWindowsStart) {
    Guest guest{"movz x2, #0xfff0\nmovk x2, #0xffff, lsl #16\nmovk x2, #0x7f, lsl #32\nmovk x2, #0xff00, lsl #48\n"
                "ldr x0, [x2, #8]\nldp x3, x4, [x2, #8]\nldr x5, [x2, #0x18]\nldur x6, [x2, #-8]\n"
                "add x0, x0, x3\nadd x0, x0, x4\nadd x0, x0, x5\nadd x0, x0, x6\nret\n"};
    guest.prepare = [](Session& session) {
        const std::pair<std::uint64_t, std::uint64_t> words[] = {
            {0x7F'FFFF'FFE8, 5}, {0x7F'FFFF'FFF8, 40}, {0x0, 7}, {0x8, 2}};
        for (const auto& [address, value] : words) {
            ASSERT_TRUE(session.window().map(address, 8).has_value());
            std::memcpy(session.window().bytes(address, 8).data(), &value, 8);
        }
    };
    EXPECT_EQ(run_guest(guest, at(0)).exit_code, 40 + 40 + 7 + 2 + 5);
}

TEST(Protocol, SvcWritesAndExits) {
    Guest guest{"adr x0, text\nmov x1, #3\nsvc #0x27\nmov x0, #4\nsvc #0x7\ntext: .ascii \"hi\\n\"\n"};
    Ran ran = run_guest(guest, at(0));
    EXPECT_EQ(ran.out, "hi\n");
    EXPECT_EQ(ran.exit_code, 4);
}

// f0 calls f1 and uses what it returns; f1 returns with pc equal to the return address.
constexpr const char* kCaller =
    "stp x29, x30, [sp, #-16]!\n"
    "bl callee\n"
    "add x0, x0, #1\n"
    "b done\n"
    "other: mov x0, #2\n"
    "done: ldp x29, x30, [sp], #16\n"
    "ret\n"
    ".org 0x100\n"
    "callee: ";

TEST(Protocol, CallReturnsToTheReturnAddress) {
    Guest guest{std::string(kCaller) + "mov x0, #41\nret\n", {0, 1}};
    Ran ran = run_guest(guest, at(0));
    EXPECT_EQ(ran.exit_code, 42);
    EXPECT_EQ(count(ran.events, RuntimeEntry::Call), 0u) << "a known start is called directly";
}

TEST(Protocol, CallsSeeWhatEveryPathWroteAndCallersSeeWhatTheyWrote) {
    // x1 is written on one path of two before the call; the callee reads it and
    // the flags the caller set, and writes x5, which the caller reads back.
    Guest guest{"stp x29, x30, [sp, #-16]!\n"
                "mov x2, #0\n"
                "mov x3, #2\n"
                "loop: mov x1, #7\n"
                "cmp x3, #1\n"
                "b.ne 1f\n"
                "mov x1, #5\n"
                "1: bl callee\n"
                "add x2, x2, x0\n"
                "add x2, x2, x5\n"
                "subs x3, x3, #1\n"
                "b.ne loop\n"
                "mov x0, x2\n"
                "ldp x29, x30, [sp], #16\n"
                "ret\n"
                ".org 0x100\n"
                "callee: cset x4, eq\n"
                "add x0, x1, x1\n"
                "add x0, x0, x4\n"
                "mov x5, #100\n"
                "ret\n",
                {0, 1}};
    Ran ran = run_guest(guest, at(0));
    EXPECT_EQ(ran.exit_code, 14 + 100 + 11 + 100);
}

TEST(Protocol, CallerFlagsReachCalleesThatReadThemAndCallersSeeTheCalleesFlags) {
    // The caller's flags say "eq" at the call; after it, the caller reads the
    // flags the callee left.
    const std::string caller = "stp x29, x30, [sp, #-16]!\n"
                               "mov x1, #7\n"
                               "cmp x1, #7\n"
                               "bl callee\n"
                               "cset x6, eq\n"
                               "add x0, x0, x6, lsl #4\n"
                               "ldp x29, x30, [sp], #16\n"
                               "ret\n"
                               ".org 0x100\n"
                               "callee: ";
    const struct {
        const char* callee;
        int exit_code;
    } cases[] = {
        // Stores, loads and moves first, then a read of the caller's flags.
        {"stp x29, x30, [sp, #-16]!\nmov x4, #3\nldp x29, x30, [sp], #16\ncset x0, eq\nret\n", 1 + 16},
        // A compare first: the caller then reads "ne".
        {"stp x29, x30, [sp, #-16]!\ncmp x1, #8\ncset x0, ne\nldp x29, x30, [sp], #16\nret\n", 1},
        // A branch first, then a read.
        {"b 1f\n1: cset x0, eq\nret\n", 1 + 16},
    };
    for (const auto& c : cases) {
        Guest guest{caller + c.callee, {0, 1}};
        EXPECT_EQ(run_guest(guest, at(0)).exit_code, c.exit_code) << c.callee;
    }
}

// The caller's flags say "eq" at the call and its own code after the call
// compares first; each callee takes a way that sets no flag and returns, either
// to the caller or to `third`, which reads the flags it finds (exit code 1 for
// the caller's "eq").
TEST(Protocol, CallerFlagsReachWhereCalleesReturnOnWaysThatSetNoFlag) {
    const std::string caller = "stp x29, x30, [sp, #-16]!\n"
                               "mov x0, #0\n"
                               "mov x1, #7\n"
                               "adr x2, third\n"
                               "cmp x1, #7\n"
                               "bl callee\n"
                               "cmp x1, #100\n"
                               "cset x0, eq\n"
                               "ldp x29, x30, [sp], #16\n"
                               "ret\n"
                               ".org 0x100\n"
                               "callee: ";
    const std::string third = ".org 0x200\nthird: cset x0, eq\nsvc #0x7\n";
    const struct {
        const char* callee;
        int exit_code;
    } cases[] = {
        // X30 set to another address on the way that skips the compare.
        {"cbz x0, 1f\ncmp x1, #8\nret\n1: mov x30, x2\nret\n", 1},
        // The saved return address overwritten in its slot, off the stack pointer,
        // off a copy of it, and off the stack pointer moved since.
        {"stp x29, x30, [sp, #-16]!\ncbz x0, 1f\ncmp x1, #8\n1: str x2, [sp, #8]\nldp x29, x30, [sp], #16\nret\n", 1},
        {"stp x29, x30, [sp, #-16]!\nmov x3, sp\ncbz x0, 1f\ncmp x1, #8\n1: str x2, [x3, #8]\n"
         "ldp x29, x30, [sp], #16\nret\n", 1},
        {"stp x29, x30, [sp, #-16]!\nsub sp, sp, #16\ncbz x0, 1f\ncmp x1, #8\n1: str x2, [sp, #24]\n"
         "add sp, sp, #16\nldp x29, x30, [sp], #16\nret\n", 1},
        // Saved and put back unchanged: the call returns and the caller compares.
        {"stp x29, x30, [sp, #-16]!\ncbz x0, 1f\ncmp x1, #8\n1: ldp x29, x30, [sp], #16\nret\n", 0},
    };
    for (const auto& c : cases) {
        Guest guest{caller + c.callee + third, {0, 1, 2}};
        EXPECT_EQ(run_guest(guest, at(0)).exit_code, c.exit_code) << c.callee;
    }
}

TEST(Protocol, CallReturningToAnotherResumePointContinuesThere) {
    Guest guest{std::string(kCaller) + "adr x30, other\nret\n", {0, 1}};
    guest.entries = {{at(0, 16)}};  // `other` is an entry of f0
    Ran ran = run_guest(guest, at(0));
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_EQ(count(ran.events, RuntimeEntry::Miss), 0u);
}

TEST(Protocol, CallReturningElsewhereLeavesPcToTheCaller) {
    // f1 "returns" into f2, which f0 does not know: f0 returns with pc untouched
    // and the top level continues there.
    Guest guest{std::string(kCaller) + "adr x30, third\nret\n.org 0x200\nthird: mov x0, #7\nsvc #0x7\n", {0, 1, 2}};
    Ran ran = run_guest(guest, at(0));
    EXPECT_EQ(ran.exit_code, 7);
    EXPECT_EQ(count(ran.events, RuntimeEntry::Miss), 0u);
}

// A dense switch through a byte table: the branch reaches its cases, and a value
// that the table held when compiled but no longer does reaches the miss entry.
TEST(Protocol, JumpTableBranchesToCasesAndMissesOtherTargets) {
    struct Case {
        int index;
        int patched;  // the byte written over table[index] first; -1: none
        int exit_code;
        std::uint64_t miss;  // the value passed to the miss entry, if any
    };
    const std::vector<Case> cases = {
        {0, -1, 0, 0},
        {5, -1, 5, 0},
        {7, -1, 7, 0},
        {9, -1, 100, 0},                                   // out of range: the default
        {3, 12, 6, 0},                                     // another case of the table
        {3, 1, runtime::kFaultExitCode, at(0, 0x44)},      // inside a case
        {3, 16, runtime::kFaultExitCode, at(0, 0x80)},     // past the last case
        {3, 0xc0, runtime::kFaultExitCode, at(0, 0x340)},  // far beyond the function
    };
    for (const Case& c : cases) {
        std::string source = "mov w1, #" + std::to_string(c.index) + "\n";
        source += c.patched < 0 ? "nop\nnop\nnop\n"
                                : "adr x5, table\nmov w6, #" + std::to_string(c.patched) + "\nstrb w6, [x5, #" +
                                      std::to_string(c.index) + "]\n";
        source += "cmp w1, #7\nb.hi default\nadrp x2, table\nadd x2, x2, :lo12:table\n"
                  "ldrb w3, [x2, w1, uxtw]\nadr x4, cases\nadd x4, x4, w3, uxtw #2\nbr x4\n"
                  "default: mov x0, #100\nret\n.org 0x40\ncases:\n";
        for (int i = 0; i < 8; ++i) source += "mov x0, #" + std::to_string(i) + "\nret\n";
        source += ".org 0xc0\ntable: .byte 0, 2, 4, 6, 8, 10, 12, 14\n";
        Ran ran = run_guest(Guest{source}, at(0));
        SCOPED_TRACE(source);
        EXPECT_EQ(ran.exit_code, c.exit_code);
        EXPECT_EQ(count(ran.events, RuntimeEntry::Miss), c.miss != 0 ? 1u : 0u);
        if (c.miss != 0) EXPECT_EQ(ran.events.back(), (Event{RuntimeEntry::Miss, c.miss, 0}));
    }
}

TEST(Protocol, ResumeAtAnEntryAndAtANonResumeAddress) {
    Guest guest{"mov x0, #6\nret\n"};
    EXPECT_EQ(run_guest(guest, at(0), at(0)).exit_code, 6);
    Ran miss = run_guest(guest, at(0), at(0, 4));
    EXPECT_EQ(miss.exit_code, runtime::kFaultExitCode);
    EXPECT_EQ(miss.events, (std::vector<Event>{{RuntimeEntry::Miss, at(0, 4), 0}}));
}

TEST(Protocol, ResumeAfterSvcSkipsTheBlockCount) {
    Guest guest{"mov x1, #0\nsvc #0x27\nmov x0, #9\nret\n"};
    Ran ran = run_guest(guest, at(0), at(0, 8));
    EXPECT_EQ(ran.exit_code, 9);
    EXPECT_EQ(ran.icount, 0u);
    EXPECT_EQ(count(ran.events, RuntimeEntry::Svc), 0u);
}

TEST(Protocol, BranchToItselfTraps) {
    Guest guest{"mov x0, #1\nb .\n"};
    Ran ran = run_guest(guest, at(0));
    EXPECT_EQ(ran.exit_code, runtime::kFaultExitCode);
    EXPECT_EQ(ran.events, (std::vector<Event>{{RuntimeEntry::Trap, at(0, 4), recomp::kTrapSelfLoop}}));
}

TEST(Protocol, TailTransferStopsAtTheStackLimit) {
    // f0 branches to an address no compiled function starts at.
    Guest guest{"mov x0, #3\nb away\n.org 0x100\naway: ret\n"};
    Ran called = run_guest(guest, at(0));
    EXPECT_EQ(called.events, (std::vector<Event>{{RuntimeEntry::Call, at(1), 0}}));
    EXPECT_EQ(called.x0, 3u) << "the record is current for the call";

    guest.options.stack_limit = ~0ull;
    Ran stopped = run_guest(guest, at(0));
    EXPECT_TRUE(stopped.events.empty()) << "no call once the host stack is too deep";
    EXPECT_EQ(stopped.fault, "unknown call target 0x7100000100");
    EXPECT_EQ(stopped.pc, at(1));
    EXPECT_EQ(stopped.x0, 3u) << "and when the transfer stops";
}

TEST(Protocol, LoopHeadsYieldWhenTheBudgetIsSpent) {
    Guest guest{"mov x1, #0x100000\nloop: subs x1, x1, #1\nb.ne loop\nmov x0, #0\nret\n"};
    Ran ran = run_guest(guest, at(0));
    EXPECT_EQ(ran.exit_code, 0);
    // One instruction before the loop and two per turn: the count reaches the
    // budget half-way and again at the last turn, each time after the runtime
    // reset it to 0.
    EXPECT_EQ(count(ran.events, RuntimeEntry::Yield), 2u);
    for (const Event& e : ran.events) {
        EXPECT_EQ(e, (Event{RuntimeEntry::Yield, at(0, 4), recomp::kHintBudget}));
    }
}

TEST(Protocol, ProbeComesBeforeAnUntranslatedWord) {
    // LDAXP decodes but is not translated.
    Guest guest{"mov x0, #1\nldaxp x2, x3, [sp]\nret\n"};
    guest.setup.probes = {at(0, 4)};
    Ran ran = run_guest(guest, at(0));
    EXPECT_EQ(ran.exit_code, runtime::kFaultExitCode);
    const std::uint32_t word = testing::assemble_words("ldaxp x2, x3, [sp]", kBase).at(0);
    EXPECT_EQ(ran.events, (std::vector<Event>{{RuntimeEntry::Probe, at(0, 4), 0},
                                             {RuntimeEntry::Unhandled, at(0, 4), word}}));
}

TEST(Protocol, FunctionWithoutBlocksReportsItsFirstWord) {
    Guest guest{".inst 0xffffffff\nret\n"};
    Ran ran = run_guest(guest, at(0));
    EXPECT_EQ(ran.exit_code, runtime::kFaultExitCode);
    EXPECT_EQ(ran.events, (std::vector<Event>{{RuntimeEntry::Unhandled, at(0), 0xffffffff}}));
}

TEST(Protocol, CallAsTheLastWordContinuesThroughAnExit) {
    // f0 ends with a BL: its return address lies outside f0 and is no resume
    // point, so the return check goes on with a tail transfer there (f1).
    Guest guest{"mov x0, #20\nbl callee\nadd x0, x0, #9\nsvc #0x7\n.org 0x200\ncallee: add x0, x0, #1\nret\n"};
    guest.ranges = {{0, 8}, {8, 8}, {0x200, 8}};
    Ran ran = run_guest(guest, at(0));
    EXPECT_EQ(ran.exit_code, 30);
}

}  // namespace
}  // namespace vantorel
