// The profiler's cost to the profiled thread, and the time its stop and report
// take. The profiled thread reads the monotonic clock in a tight loop and counts
// the gaps between two reads by length (0.25 us buckets), in alternating slices
// with and without the profiler, so that both see the same background load; the
// gaps that the profiler adds are the sampling signal's interruptions (delivery,
// handler, return), whose median and spread are printed beside the samples
// taken. Then how long stopping the sampler and writing a report take (the first
// report in a process reads the symbol tables of every loaded object).
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "runtime/profile.hpp"

namespace {

using vantorel::runtime::GuestDescriber;

constexpr std::int64_t kBucketNs = 250;
constexpr std::size_t kBuckets = 400;  // up to 100 us; longer gaps are not interruptions by a handler
using Histogram = std::array<std::int64_t, kBuckets>;

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Adds the gaps of at least 1 us between consecutive clock reads during
// `seconds` to the histogram.
void count_gaps(double seconds, Histogram& histogram) {
    const std::int64_t end = now_ns() + std::int64_t(seconds * 1e9);
    for (std::int64_t last = now_ns(); last < end;) {
        const std::int64_t t = now_ns();
        if (t - last >= 1000 && std::size_t((t - last) / kBucketNs) < kBuckets) ++histogram[std::size_t((t - last) / kBucketNs)];
        last = t;
    }
}

// The gap length below which `share` of the histogram's gaps lie, in us.
double quantile(const Histogram& histogram, double share) {
    std::int64_t total = 0;
    for (std::int64_t n : histogram) total += n;
    std::int64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
        seen += histogram[i];
        if (double(seen) >= share * double(total)) return double(i * kBucketNs + kBucketNs / 2) / 1e3;
    }
    return 0;
}

class NoGuest : public GuestDescriber {
public:
    std::string describe(std::uint64_t) const override { return {}; }
};

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::uint64_t sample_count(const std::optional<vantorel::runtime::StoppedProfile>& stopped) {
    std::uint64_t n = 0;
    if (stopped && stopped->samples)
        for (const auto& [sample, count] : *stopped->samples) n += count;
    return n;
}

}  // namespace

int main() {
    constexpr int kSlices = 20;
    constexpr double kSlice = 0.25;
    const auto report = std::filesystem::temp_directory_path() / fmt::format("vantorel-profile-bench-{}.txt", getpid());
    Histogram quiet{}, sampled{};
    std::uint64_t samples = 0;
    double stop_ms = 0;
    for (int slice = 0; slice < kSlices; ++slice) {
        count_gaps(kSlice, quiet);
        vantorel::runtime::start_profiler(report, false);
        count_gaps(kSlice, sampled);
        const auto start = std::chrono::steady_clock::now();
        samples += sample_count(vantorel::runtime::stop_profiler());
        stop_ms = std::max(stop_ms, ms_since(start));
    }
    Histogram added{};
    std::int64_t added_total = 0, quiet_total = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
        added[i] = std::max<std::int64_t>(0, sampled[i] - quiet[i]);
        added_total += added[i];
        quiet_total += quiet[i];
    }
    const double seconds = kSlices * kSlice;
    fmt::print("{} s profiled: {} samples ({:.0f} a second)\n", seconds, samples, double(samples) / seconds);
    fmt::print("gaps of 1 to 100 us in the profiled thread: {} without the profiler, {} more with it\n", quiet_total,
               added_total);
    fmt::print("interruptions by the sampling signal: median {:.2f} us, 10% {:.2f} us, 90% {:.2f} us\n",
               quantile(added, 0.5), quantile(added, 0.1), quantile(added, 0.9));
    fmt::print("stop_profiler: at most {:.2f} ms\n", stop_ms);

    for (int round = 1; round <= 2; ++round) {
        vantorel::runtime::start_profiler(report, false);
        count_gaps(0.2, quiet);
        const auto start = std::chrono::steady_clock::now();
        vantorel::runtime::write_profile_report(NoGuest());
        fmt::print("write_profile_report ({} in this process): {:.1f} ms\n", round == 1 ? "first" : "second",
                   ms_since(start));
    }
    std::filesystem::remove(report);
    return 0;
}
