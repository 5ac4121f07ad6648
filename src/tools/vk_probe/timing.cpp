/*
 * Converts steady-clock spans to milliseconds and summarises a list of times as one line of mean,
 * median, 95th percentile, maximum and total.
 */
#include "tools/vk_probe/timing.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace vantorel::tools::vk_probe {

double elapsed_milliseconds(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    // Both parts convert to double exactly before being recombined; 1'500'000'000 ns splits into 1
    // s and 500'000'000 ns, giving 1500 ms.
    const auto seconds = elapsed / 1'000'000'000;
    const auto nanoseconds = elapsed % 1'000'000'000;
    return (double(seconds) + double(nanoseconds) / 1e9) * 1000.0;
}

std::string timing_stats(std::string_view label, std::span<const double> milliseconds) {
    // Checked first, since the mean divides by n and the indices below need at least one value.
    if (milliseconds.empty()) return fmt::format("{}: none", label);
    std::vector<double> sorted(milliseconds.begin(), milliseconds.end());
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double value : sorted) sum += value;
    const std::size_t n = sorted.size();
    const double mean = sum / double(n);
    // The indices round down: with 4 times the median is the second smallest, and with 20 times
    // the p95 is at index 95 * 19 / 100 = 18.
    const double median = sorted[(n - 1) / 2];
    const double p95 = sorted[95 * (n - 1) / 100];
    return fmt::format("{}: {} made, mean {:.2f} ms, median {:.2f}, p95 {:.2f}, max {:.2f}, total {:.1f} s", label, n,
                       mean, median, p95, sorted.back(), sum / 1000.0);
}

}  // namespace vantorel::tools::vk_probe
