// Command processing speed on a synthetic dump built in memory: thousands of
// GPFIFO entries calling three macros of typical shapes (a loop that emits one
// method per parameter, a branchy state setter, a memory read into the FIFO)
// among plain methods and draws. The entries are replayed as `gpfifo --bench`
// replays them (no trace, the time of `queue_gpfifo_entry` only); the figures are
// ns per macro call, groups and methods per second, heap allocations per call
// beyond each entry's segment copy, and the time of one runaway macro. Times are
// the thread's CPU time. With --write-dump DIR it writes the mixed dump as a
// folder that `vantorel-tools gpfifo DIR --first 1 --bench` replays instead.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "synthetic_dump.hpp"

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

int main(int argc, char** argv) {
    // --write-dump DIR: the mixed dump as a folder for `vantorel-tools gpfifo`.
    if (argc == 3 && std::string_view(argv[1]) == "--write-dump") {
        write_dump_folder(build_dump(2000, 50, false), argv[2]);
        return 0;
    }
    print("mixed dump (loops, setters, memory reads, draws)", replay(build_dump(2000, 50, false)));
    print("without memory reads and draws", replay(build_dump(2000, 50, true)));
    fmt::print("one runaway macro (0x400000 groups): {:.3f} s\n", runaway_seconds());
    return 0;
}
