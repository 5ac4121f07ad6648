// The profiler on real threads of this test program: a busy function and its
// caller, a thread that only allocates, blocking pipe reads and writes, the
// report file, and the thread's CPU time.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "file_text.hpp"
#include "runtime/platform/profile_platform.hpp"
#include "runtime/profile.hpp"
#include "scratch_dir.hpp"

namespace vantorel::runtime {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Outside any anonymous namespace, so that the names are plain to find. The busy
// function keeps nothing in memory (a sanitizer's padding around stack objects
// would move its return address beyond the words the sampler copies).
// The thread's CPU time: the work lasts as long on a busy machine as on an idle one.
[[gnu::noinline]] std::int64_t profile_test_clock() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

[[gnu::noinline]] std::uint64_t profile_test_spin(std::int64_t until_ns) {
    std::uint64_t x = 1;
    for (;;) {
        for (int i = 0; i < 200000; ++i) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            asm volatile("" : "+r"(x));
        }
        if (profile_test_clock() >= until_ns) return x;
    }
}

[[gnu::noinline]] std::uint64_t profile_test_caller(std::int64_t how_long_ns) {
    const std::uint64_t x = profile_test_spin(profile_test_clock() + how_long_ns);
    asm volatile("" ::: "memory");
    return x ^ 1;  // work after the call: no tail call
}

namespace {

class EmptyDescriber : public GuestDescriber {
public:
    std::string describe(std::uint64_t) const override { return {}; }
};

// Work that calls into the C library all the time: allocations and frees, for
// as long as the thread's CPU time says.
void allocate_for(std::chrono::nanoseconds how_long) {
    const std::int64_t until = profile_test_clock() + how_long.count();
    std::uint64_t sum = 0;
    while (profile_test_clock() < until) {
        for (int i = 0; i < 64; ++i) {
            void* p = std::malloc(16 + std::size_t(i) * 40);
            sum += reinterpret_cast<std::uintptr_t>(p) & 1;
            std::free(p);
        }
    }
    EXPECT_EQ(sum, 0u);
}

std::uint64_t total(const SampleTable& table) {
    std::uint64_t n = 0;
    for (const auto& [sample, count] : table) n += count;
    return n;
}

void expect_no_guest_hooks(const SampleTable& table) {
    for (const auto& [sample, count] : table) {
        EXPECT_EQ(sample.thread, 0u);
        EXPECT_EQ(sample.x30, 0u);
    }
}

TEST(ProfileSampling, BusyFunctionDominatesAndItsCallerIsFound) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer holds signals back until a C library call";
#endif
    testing::ScratchDir dir;
    start_profiler(dir / "p.txt", true);
    EXPECT_TRUE(profiling_switch.load());
    EXPECT_NE(profile_test_caller(300'000'000), 0u);
    const std::optional<StoppedProfile> stopped = stop_profiler();
    EXPECT_FALSE(profiling_switch.load());
    ASSERT_TRUE(stopped && stopped->samples);
    const SampleTable& table = *stopped->samples;
    expect_no_guest_hooks(table);
    EXPECT_GE(total(table), 10u);

    auto names = platform::process_symbols();
    std::map<std::string, std::uint64_t> by_symbol, spin_callers;
    for (const auto& [sample, count] : table) {
        const std::string symbol = names->symbol_name_at(sample.pc);
        by_symbol[symbol] += count;
        if (!symbol.starts_with("vantorel::runtime::profile_test_spin")) continue;
        EXPECT_EQ(names->module_name_at(sample.pc), "runtime_profile_tests");
        spin_callers[sample.ret ? names->symbol_name_at(sample.ret) : "(none found)"] += count;
    }
    const auto top = std::max_element(by_symbol.begin(), by_symbol.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_TRUE(top->first.starts_with("vantorel::runtime::profile_test_spin(")) << top->first;
    EXPECT_GT(top->second * 2, total(table));
    const auto caller = std::find_if(spin_callers.begin(), spin_callers.end(), [](const auto& entry) {
        return entry.first.starts_with("vantorel::runtime::profile_test_caller(");
    });
    ASSERT_NE(caller, spin_callers.end());
    EXPECT_GT(caller->second * 2, top->second);
}

TEST(ProfileSampling, AllocatingThreadIsSampledAndFinishes) {
    SampleTable table;
    std::thread worker([&] {
        start_profiler("unused.txt", false);
        allocate_for(1s);
        auto stopped = stop_profiler();
        ASSERT_TRUE(stopped && stopped->samples);
        table = *stopped->samples;
    });
    worker.join();
    EXPECT_GT(total(table), 0u);
    expect_no_guest_hooks(table);
}

TEST(ProfileSampling, BlockingPipeReadsAndWritesSucceed) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    start_profiler("unused.txt", false);

    // Reads that block until a slow writer sends the next chunk.
    std::thread writer([&] {
        char chunk[100];
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(5ms);
            std::fill(std::begin(chunk), std::end(chunk), char(i));
            ASSERT_EQ(::write(fds[1], chunk, sizeof chunk), ssize_t(sizeof chunk));
        }
    });
    std::size_t received = 0;
    while (received < 4000) {
        char buffer[100];
        const ssize_t n = ::read(fds[0], buffer, std::min<std::size_t>(sizeof buffer, 4000 - received));
        ASSERT_GT(n, 0) << "read: " << std::strerror(errno);
        EXPECT_EQ(buffer[0], char(received / 100));
        received += std::size_t(n);
    }
    writer.join();

    // Writes that block until a slow reader makes room in the pipe.
    constexpr std::size_t kBytes = 1 << 20;
    std::thread reader([&] {
        std::vector<char> buffer(16384);
        for (std::size_t got = 0; got < kBytes;) {
            std::this_thread::sleep_for(1ms);
            const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
            ASSERT_GT(n, 0);
            got += std::size_t(n);
        }
    });
    const std::vector<char> data(kBytes, 'x');
    for (std::size_t sent = 0; sent < kBytes;) {
        const ssize_t n = ::write(fds[1], data.data() + sent, kBytes - sent);
        ASSERT_GT(n, 0) << "write: " << std::strerror(errno);
        sent += std::size_t(n);
    }
    reader.join();
    auto stopped = stop_profiler();
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(stopped && stopped->samples);
    EXPECT_GT(total(*stopped->samples), 0u);
}

TEST(ProfileSampling, ReportFileInNewFoldersAndStopLatency) {
    testing::ScratchDir dir;
    const auto path = dir / "a/b/p.txt";
    start_profiler(path, false);
    allocate_for(100ms);
    const auto stop_begins = Clock::now();
    ::testing::internal::CaptureStderr();
    write_profile_report(EmptyDescriber());
    const auto latency = Clock::now() - stop_begins;
    // The C library's internal functions have no symbols here: the first one
    // named in this process is reported.
    EXPECT_TRUE(std::regex_match(::testing::internal::GetCapturedStderr(),
                                 std::regex("(vantorel: --profile: no symbol at 0x[0-9a-f]+: .*\n)?")));
    const std::string text = vantorel::testing::file_text(path);
    std::smatch first;
    ASSERT_TRUE(std::regex_search(text, first, std::regex("^# vantorel profile: ([0-9]+) samples of 1 ms")));
    EXPECT_GT(std::stoul(first[1]), 0u);
    EXPECT_NE(text.find("100.00%  thread 0\n"), std::string::npos) << text;
    const auto ms = std::chrono::duration<double, std::milli>(latency).count();
    RecordProperty("write_profile_report_ms", std::to_string(ms));
    std::printf("write_profile_report returned %.1f ms after the stop\n", ms);

    // The slot is empty again: a second report does nothing, a new profile starts.
    write_profile_report(EmptyDescriber());
    EXPECT_FALSE(stop_profiler());
    start_profiler(path, false);
    EXPECT_TRUE(stop_profiler());
}

TEST(ProfileSampling, UnwritableReportAndSecondProfile) {
    testing::ScratchDir dir;
    std::ofstream(dir / "file") << "x";
    const auto path = dir / "file/p.txt";
    start_profiler(path, false);
    ::testing::internal::CaptureStderr();
    start_profiler(dir / "second.txt", false);  // one profile at a time
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "vantorel: --profile: cannot open the thread\n");
    allocate_for(20ms);
    ::testing::internal::CaptureStderr();
    write_profile_report(EmptyDescriber());
    // On a loaded machine the first sample can go unanswered (the thread
    // sanitizer delivers signals late); sampling then ends with its own line
    // before the report's.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    const std::string report_line = "vantorel: --profile " + path.string() + ": Not a directory (os error 20)\n";
    EXPECT_TRUE(printed == report_line ||
                printed == "vantorel: --profile: sem_timedwait: Connection timed out (os error 110)\n" + report_line)
        << printed;
    EXPECT_FALSE(std::filesystem::exists(dir / "second.txt"));
}

// The calling thread's CPU time as getrusage reports it (microseconds).
std::chrono::microseconds rusage_thread_time() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto time = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return time(usage.ru_utime) + time(usage.ru_stime);
}

TEST(ProfileThreadCpuTime, GrowsWithWorkNotWithSleep) {
    const auto start = thread_cpu_time();
    ASSERT_TRUE(start);
    const auto rusage_start = rusage_thread_time();
    std::uint64_t x = 1;
    while (rusage_thread_time() - rusage_start < 200ms) x = x * 6364136223846793005u + 1;
    EXPECT_NE(x, 0u);
    const auto busy = thread_cpu_time();
    ASSERT_TRUE(busy);
    EXPECT_GE(*busy - *start, 199ms);
    std::this_thread::sleep_for(200ms);
    const auto slept = thread_cpu_time();
    ASSERT_TRUE(slept);
    EXPECT_LT(*slept - *busy, 20ms);
}

}  // namespace
}  // namespace vantorel::runtime
