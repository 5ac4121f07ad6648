/*
 * Handles the background part. Each held program is relinked from four pieces and drawn once, and
 * that drawing becomes its reference. For timers.background, sweeps then draw every relinked
 * pipeline and compare each result with its reference. Mismatches are counted per program key, and
 * the time of the first one is kept. On the schedule's ticks it prints the CPU used outside the
 * drawing thread since the last tick, plus the thread count and committed memory. At the end it
 * prints the draw summary and which references differ from the pixels part's fast_link_bytes. Any
 * failure returns its message as the outcome; success returns nullopt.
 */
#include "tools/vk_probe/background_part.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/output.hpp"
#include "runtime/profile.hpp"
#include "tools/platform/process_metrics.hpp"
#include "tools/vk_probe/pixels_text.hpp"
#include "tools/vk_probe/results.hpp"
#include "tools/vk_probe/toolkit.hpp"

namespace vantorel::tools::vk_probe {
namespace {

// The longest sleep of a sweep that drew nothing.
constexpr std::chrono::milliseconds kIdleNap{100};

// A relinked pipeline and its reference drawing, the bytes read back right after the link.
struct Relinked {
    Owned<VkPipeline> pipeline;
    std::vector<std::uint8_t> bytes;
};

// The process's and the drawing thread's CPU time; 0 for a reading that fails.
struct CpuReading {
    std::chrono::nanoseconds process;
    std::chrono::nanoseconds thread;
};

CpuReading read_cpu() {
    return {platform::process_cpu_time(), runtime::thread_cpu_time().value_or(std::chrono::nanoseconds(0))};
}

// Clamps to zero, so a reading that failed as 0 or went backwards never gives a negative span.
std::chrono::nanoseconds increase(std::chrono::nanoseconds now, std::chrono::nanoseconds before) {
    return now > before ? now - before : std::chrono::nanoseconds(0);
}

// CPU used beside the drawing thread since `before`, in milliseconds; 0 when the
// readings would make it negative.
double cpu_beside(const CpuReading& now, const CpuReading& before) {
    const auto process = increase(now.process, before.process);
    const auto thread = increase(now.thread, before.thread);
    return process > thread ? std::chrono::duration<double, std::milli>(process - thread).count() : 0.0;
}

// Decimal megabytes, 1e6 bytes each.
double committed_megabytes() { return double(platform::committed_memory()) / 1e6; }

Result<std::vector<std::uint8_t>> draw(const ProbeDevice& device, VkPipeline pipeline, const HeldProgram& program) {
    return draw_and_read(device, DrawInput{pipeline}, program.layout, program.set, program.targets,
                         std::nullopt);
}

}  // namespace

PartOutcome measure_background_work(const ProbeDevice& device, std::span<const HeldProgram> held,
                                    VkPipeline vertex_input, VkPipelineCache cache, const ProbeTimers& timers) {
    std::vector<Relinked> relinked;
    for (const HeldProgram& program : held) {
        // Piece order is vertex input, pre-rasterization, fragment, output; the vertex-input and
        // output pieces are shared by all programs.
        const std::array<VkPipeline, 4> pieces{vertex_input, program.pre_rasterization.get(), program.fragment.get(),
                                               program.output};
        auto pipeline = link_pieces(device, pieces, program.layout, false, cache);
        // The first link or draw failure ends the whole part, naming the program key.
        if (!pipeline) return fmt::format("{:016x}: link: {}", program.key, vk_result_text(pipeline.error()));
        auto bytes = draw(device, pipeline->get(), program);
        if (!bytes) return bytes.error().message;
        relinked.push_back({std::move(*pipeline), std::move(*bytes)});
    }
    print_out("background   {} pipelines linked fast again, then drawn over and over for 30 s\n", relinked.size());

    const auto start = std::chrono::steady_clock::now();
    CpuReading previous = read_cpu();
    ReportSchedule schedule{timers.background_report, timers.background};
    print_out("  0 s: {} threads, {:.0f} MB committed\n", platform::thread_count(), committed_megabytes());
    std::uint64_t draws = 0;
    std::map<gpu::ProgramKey, std::uint64_t> differing;
    std::optional<double> first_difference;
    const std::size_t drawn = std::min(relinked.size(), held.size());
    // The time is checked only between sweeps, so a sweep always draws every program even when it
    // runs past the deadline.
    for (auto since = std::chrono::steady_clock::now() - start; since < timers.background;
         since = std::chrono::steady_clock::now() - start) {
        for (std::size_t i = 0; i < drawn; ++i) {
            ++draws;
            auto bytes = draw(device, relinked[i].pipeline.get(), held[i]);
            if (!bytes) return bytes.error().message;
            if (*bytes == relinked[i].bytes) continue;
            ++differing[held[i].key];
            if (!first_difference)
                first_difference =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        // Refreshed after the sweep so the schedule and the idle sleep see the current time.
        since = std::chrono::steady_clock::now() - start;
        if (schedule.due(since)) {
            const CpuReading now = read_cpu();
            print_out("  {} s: {:.0f} ms of CPU beside the drawing thread in the last 5 s, {} threads, {:.0f} MB "
                      "committed\n",
                      std::chrono::duration_cast<std::chrono::seconds>(schedule.next_at()).count(),
                      cpu_beside(now, previous), platform::thread_count(), committed_megabytes());
            schedule.advance();
            previous = now;
        } else if (drawn == 0) {
            // Nothing to draw: wait for the next report or the end, a little at a time.
            const auto until = schedule.pending() ? schedule.next_at() : timers.background;
            // Sleeps at most 100 ms, so neither a report nor the end is overshot by more than
            // that.
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - since, kIdleNap));
        }
    }

    print_out("{}\n", background_draws_line(draws, differing, relinked.size(), first_difference));
    std::vector<gpu::ProgramKey> changed;
    for (std::size_t i = 0; i < drawn; ++i)
        if (relinked[i].bytes != held[i].fast_link_bytes) changed.push_back(held[i].key);
    print_out("{}\n", relinked_line(changed));
    // Destroys the relinked pipelines before returning; the held pieces they were linked from
    // remain owned by the pixels part.
    relinked.clear();
    return std::nullopt;
}

}  // namespace vantorel::tools::vk_probe
