// What `vk-probe`'s measurements of the process cost: committed memory, thread
// count and process CPU time, each read many times; and what the compile part's
// memory sampler (one read every 20 ms) takes of one core.
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tools/platform/process_metrics.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class Read>
double microseconds_per_read(Read read, int reads) {
    std::uint64_t sink = 0;
    const auto start = Clock::now();
    for (int i = 0; i < reads; ++i) sink += std::uint64_t(read());
    const std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
    if (sink == 42) fmt::print("");  // keeps the reads
    return elapsed.count() / reads;
}

}  // namespace

int main() {
    using namespace vantorel::tools::platform;
    // Threads beside the main one, as a driver would have.
    std::vector<std::jthread> idle;
    for (int i = 0; i < 16; ++i) idle.emplace_back([](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    constexpr int kReads = 20000;
    const double memory = microseconds_per_read([] { return committed_memory(); }, kReads);
    const double threads = microseconds_per_read([] { return thread_count(); }, kReads);
    const double cpu = microseconds_per_read([] { return process_cpu_time().count(); }, kReads);
    fmt::print("committed memory   {:.2f} us a read ({:.1f} MB now)\n", memory, double(committed_memory()) / 1e6);
    fmt::print("thread count       {:.2f} us a read ({} threads)\n", threads, thread_count());
    fmt::print("process CPU time   {:.2f} us a read\n", cpu);
    fmt::print("memory sampler     {:.4f} % of one core at one read every 20 ms\n", memory / 20000.0 * 100.0);
}
