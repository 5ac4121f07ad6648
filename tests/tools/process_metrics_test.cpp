// The process's own costs, read from the system while the test changes them.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tools/platform/process_metrics.hpp"

namespace vantorel::tools::platform {
namespace {

// Reads the count before the worker starts, while it runs and after it is joined. This assumes
// nothing else starts or ends a thread in the process meanwhile.
TEST(ProcessMetrics, ThreadCountRisesByOneWhileAThreadLives) {
    const std::uint64_t before = thread_count();
    ASSERT_GT(before, 0u);
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::thread worker([&] {
        // Set before the worker's loop, so the main thread's count can only be taken once the
        // thread exists.
        started = true;
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!started) std::this_thread::yield();
    // Read only after the worker has signalled, so the new thread is there to be counted.
    const std::uint64_t during = thread_count();
    stop = true;
    worker.join();
    EXPECT_EQ(during, before + 1);
    // Once joined, the thread no longer counts.
    EXPECT_EQ(thread_count(), before);
}

TEST(ProcessMetrics, CommittedMemoryCountsTouchedPagesOnly) {
    constexpr std::size_t kBytes = 100'000'000;
    // MAP_NORESERVE reserves address space without committing it. Only pages written later should
    // show in committed_memory.
    void* block = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    const double before = double(committed_memory());
    ASSERT_GT(before, 0);
    // Taken after the mapping and before any write. The check below allows it under 5 MB above
    // before.
    const double reserved = double(committed_memory());
    // Writes every byte, so all 100 MB of pages become committed. touched must then lie between 95
    // MB and 120 MB above before.
    std::memset(block, 1, kBytes);
    const double touched = double(committed_memory());
    ::munmap(block, kBytes);
    EXPECT_LT(reserved - before, 5e6);
    EXPECT_GT(touched - before, 95e6);
    // Under AddressSanitizer the block's shadow (an eighth of it) is touched too.
    EXPECT_LT(touched - before, 120e6);
}

// Spins for 50 ms of wall time and expects at least 20 ms more process CPU time, which leaves room
// for time the thread is not scheduled.
TEST(ProcessMetrics, ProcessCpuRisesAfterBusyWork) {
    const auto before = process_cpu_time();
    const auto start = std::chrono::steady_clock::now();
    // volatile keeps the busy loop's writes from being removed.
    volatile std::uint64_t sink = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(50)) sink = sink + 1;
    EXPECT_GE(process_cpu_time() - before, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace vantorel::tools::platform
