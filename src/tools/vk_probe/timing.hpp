// Timing shared by the probe's parts: how long they wait and sample, the
// milliseconds of one timed call, and the statistics line of a list of times.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantorel::tools::vk_probe {

// The probe's fixed waits. The command always runs with the defaults; shorter
// ones serve tests only. The report texts name the defaults ("30 s", "5 s")
// whatever is set here.
struct ProbeTimers {
    // The link part keeps its pipelines alive this long, sampling every step.
    std::chrono::nanoseconds link_idle = std::chrono::seconds(30);
    std::chrono::nanoseconds link_idle_step = std::chrono::seconds(5);
    // The background part draws this long and reports every period.
    std::chrono::nanoseconds background = std::chrono::seconds(30);
    std::chrono::nanoseconds background_report = std::chrono::seconds(5);
    // The compile part's memory sampler looks this often.
    std::chrono::nanoseconds memory_sampler = std::chrono::milliseconds(20);
};

// When the background part reports: at every whole period since its start
// (period, 2 x period, ...) that falls before its end. A report is due once the
// time since the start reaches it; after a report the next one is one period
// later, however late this one came, so a sweep slower than the period moves the
// schedule by one report only.
struct ReportSchedule {
    std::chrono::nanoseconds period;
    std::chrono::nanoseconds end;
    std::uint64_t next = 1;  // the number of the next report

    std::chrono::nanoseconds next_at() const { return period * std::int64_t(next); }
    bool due(std::chrono::nanoseconds since_start) const { return next_at() < end && since_start >= next_at(); }
    // Whether any report is still to come.
    bool pending() const { return next_at() < end; }
    void advance() { ++next; }
};

// Milliseconds between two instants, as (seconds + nanoseconds / 10^9) x 1000.
double elapsed_milliseconds(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);

// "{label}: none" for no times; otherwise "{label}: {n} made, mean {:.2} ms,
// median {:.2}, p95 {:.2}, max {:.2}, total {:.1} s" over the sorted times: the
// median is the value at (n - 1) / 2 and the p95 the one at 95 (n - 1) / 100,
// both rounded down; the total is in seconds.
std::string timing_stats(std::string_view label, std::span<const double> milliseconds);

}  // namespace vantorel::tools::vk_probe
