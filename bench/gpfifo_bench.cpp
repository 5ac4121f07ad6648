// Command processing speed on a synthetic dump built in memory: thousands of
// GPFIFO entries calling three macros of typical shapes (a loop that emits one
// method per parameter, a branchy state setter, a memory read into the FIFO)
// among plain methods and draws. The entries are replayed as `gpfifo --bench`
// replays them (no trace, the time of `queue_gpfifo_entry` only); the figures are
// ns per macro call, groups and methods per second, heap allocations per call
// beyond each entry's segment copy, and the time of one runaway macro. Times are
// the thread's CPU time.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "command_stream.hpp"

namespace {

std::uint64_t g_allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vantorel::gpu;
using namespace vantorel::gpu::testing;
// Thread CPU time: the figures should not depend on what else the machine runs.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock, duration>;
    static time_point now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration(std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
};
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kAnd = 12, kOr = 14, kNop = 7;

// Macro 0: the first parameter is a count; one method per further parameter.
std::vector<GroupBits> loop_macro() {
    return {GroupBits().alu(0, kLoop, kZero, kLoad0, kZero, 2).alu(1, kNop, 0, 0, 0, 0x1000 | 0xA00).out(0, 6, 0),
            GroupBits().out(0, 0, 3), GroupBits().end_next(), GroupBits()};
}

// Macro 1: the first parameter is a mask; each of its four bits takes the next
// parameter into its own state method, skipped by a branch when clear.
std::vector<GroupBits> setter_macro() {
    std::vector<GroupBits> groups = {GroupBits().alu(0, kAdd, 1, kLoad0, kZero, 0)};
    for (std::uint32_t bit = 0; bit < 4; ++bit) {
        groups.push_back(GroupBits().alu(0, kAnd, 2, 1, kImm, 1u << bit));
        groups.push_back(GroupBits().alu(0, kBranchEq, 0, 2, kZero, 0x8000 | 2));
        groups.push_back(GroupBits().alu(0, kNop, 0, 0, 0, 0x980 + bit).out(0, 5, 3));
    }
    groups.push_back(GroupBits().end_next());
    groups.push_back(GroupBits());
    return groups;
}

// Macro 2: reads as many words as its parameter says into the FIFO, then emits
// each of them.
std::vector<GroupBits> read_macro() {
    return {GroupBits().alu(0, kNop, 0, 0, 0, 0x560 / 4).alu(1, kAdd, 1, kLoad0, kZero, 0).out(0, 5, 3),
            GroupBits().alu(0, kLoop, kZero, 1, kZero, 2).alu(1, kNop, 0, 0, 0, 0x1000 | 0xB00).out(0, 6, 0),
            GroupBits().out(0, 0, 3), GroupBits().end_next(), GroupBits()};
}

void call(Words& words, std::uint32_t macro, const Words& parameters) {
    words.push_back(header(kIncrementing, 0, 0x3800 + 8 * macro, 1));
    words.push_back(parameters[0]);
    if (parameters.size() > 1) {
        words.push_back(header(kNonIncrementing, 0, 0x3804 + 8 * macro, std::uint32_t(parameters.size() - 1)));
        words.insert(words.end(), parameters.begin() + 1, parameters.end());
    }
}

struct Dump {
    std::vector<Words> entries;
    std::uint64_t calls = 0;
};

// With `plain` the dump has no memory reads and no draws, whose events are the
// only things a replay allocates beyond the segment copies.
Dump build_dump(std::size_t entry_count, std::size_t calls_per_entry, bool plain) {
    std::mt19937 random(7);
    Dump dump;
    dump.entries.push_back(join({bind(0, 0xB197), upload(0, 0, 0, loop_macro()), upload(0, 1, 8, setter_macro()),
                                 upload(0, 2, 32, read_macro()),
                                 {header(kIncrementing, 0, 0x550, 2), 0, 0x10000, header(kIncrementing, 0, 0x121C, 1), 1}}));
    for (std::size_t e = 0; e < entry_count; ++e) {
        Words words = {header(kIncrementing, 0, 0x1C00, 4), 0x1010, 0, 0x100000, 0,  // plain state
                       header(kImmediate, 0, 0x1618, 5)};
        for (std::size_t c = 0; c < calls_per_entry; ++c) {
            const std::uint32_t shape = std::uint32_t(random() % (plain ? 7 : 8));
            if (shape < 5) {
                const std::uint32_t n = 3 + std::uint32_t(random() % 62);  // 4-64 parameters with the count
                Words parameters = {n};
                for (std::uint32_t i = 0; i < n; ++i) parameters.push_back(std::uint32_t(random()));
                call(words, 0, parameters);
            } else if (shape < 7) {
                Words parameters = {0xF};
                for (int i = 0; i < 4; ++i) parameters.push_back(std::uint32_t(random()));
                parameters[0] = std::uint32_t(random() % 16);
                call(words, 1, parameters);
            } else {
                call(words, 2, {4 + std::uint32_t(random() % 12)});
            }
            ++dump.calls;
        }
        if (!plain && e % 16 == 0) words.push_back(header(kImmediate, 0, 0xD78, 3));  // a draw now and then
        dump.entries.push_back(std::move(words));
    }
    return dump;
}

// The methods of one replay with the trace on: push buffer and emitted.
std::uint64_t count_methods(const Dump& dump) {
    CommandProcessor processor = new_command_processor();
    processor.trace.emplace();
    std::uint64_t methods = 0;
    for (const Words& words : dump.entries) {
        queue_gpfifo_entry(processor, words);
        methods += processor.trace->size();
        processor.trace->clear();
    }
    return methods;
}

double runaway_seconds() {
    CommandProcessor processor = new_command_processor();
    queue_gpfifo_entry(processor, join({bind(0, 0xB197), upload(0, 0, 0, {GroupBits().alu(0, kJump, 0, 0, 0, 0)})}));
    const auto start = Clock::now();
    auto events = queue_gpfifo_entry(processor, Words{header(kIncrementing, 0, 0x3800, 1), 0});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (events.size() != 1) std::fprintf(stderr, "the runaway macro gave %zu events\n", events.size());
    return seconds;
}


struct Figures {
    std::uint64_t entries = 0, words = 0, calls = 0, groups = 0, methods = 0, allocations = 0;
    double seconds = 0;
};

Figures replay(const Dump& dump) {
    Figures f;
    for (const Words& entry : dump.entries) f.words += entry.size();
    f.methods = count_methods(dump);
    CommandProcessor processor = new_command_processor();
    queue_gpfifo_entry(processor, dump.entries[0]);
    const std::uint64_t calls_before = processor.engine->calls, groups_before = processor.engine->groups_executed;
    std::chrono::nanoseconds total{0};
    const std::uint64_t allocations_before = g_allocations;
    for (std::size_t i = 1; i < dump.entries.size(); ++i) {
        const auto start = Clock::now();
        auto events = queue_gpfifo_entry(processor, dump.entries[i]);
        total += Clock::now() - start;
    }
    f.allocations = g_allocations - allocations_before;
    f.calls = processor.engine->calls - calls_before;
    f.groups = processor.engine->groups_executed - groups_before;
    f.seconds = std::chrono::duration<double>(total).count();
    f.entries = dump.entries.size() - 1;
    return f;
}

void print(const char* name, const Figures& f) {
    fmt::print("{}: {} entries, {} words, {} macro calls, {} methods with the emitted ones\n", name, f.entries, f.words,
               f.calls, f.methods);
    fmt::print("  replay {:.1f} ms: {:.1f} ns per macro call, {:.1f} groups per call, {:.2f} ns per group\n",
               f.seconds * 1e3, f.seconds * 1e9 / double(f.calls), double(f.groups) / double(f.calls),
               f.seconds * 1e9 / double(f.groups));
    fmt::print("  rates: {:.1f} M groups/s, {:.1f} M methods/s\n", double(f.groups) / f.seconds / 1e6,
               double(f.methods) / f.seconds / 1e6);
    fmt::print("  heap allocations: {} in all, {:.3f} per macro call beyond each entry's segment copy\n", f.allocations,
               double(f.allocations - f.entries) / double(f.calls));
}

}  // namespace

int main() {
    print("mixed dump (loops, setters, memory reads, draws)", replay(build_dump(2000, 50, false)));
    print("without memory reads and draws", replay(build_dump(2000, 50, true)));
    fmt::print("one runaway macro (0x400000 groups): {:.3f} s\n", runaway_seconds());
    return 0;
}
