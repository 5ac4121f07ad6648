/*
 * Compiles each program's SPIR-V module by itself as a graphics-pipeline library piece and times
 * the creation. A pass hands out module indices through an atomic counter, so any number of
 * workers can share one list. Each pass also runs a sampler thread that keeps the peak committed
 * memory. When all workers have joined, the pass prints timing stats by stage, the failure count
 * and the memory peak. run_compile_part builds the modules, splits them, and runs four passes over
 * the split's lists: the first half on one thread into a fresh cache, the second half on `threads`
 * threads into another, then `again` from the first cache with the fail flags, and `again` once
 * more with an empty cache.
 */
#include "tools/vk_probe/compile_part.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/output.hpp"
#include "tools/platform/process_metrics.hpp"
#include "tools/vk_probe/compile_plan.hpp"
#include "tools/vk_probe/results.hpp"
#include "tools/vk_probe/timing.hpp"
#include "tools/vk_probe/toolkit.hpp"

namespace vantorel::tools::vk_probe {
namespace {

// Failures whose message contains this text are counted as compile requests and left out of the
// printed list.
constexpr std::string_view kCompileRequired = "PIPELINE_COMPILE_REQUIRED";
constexpr std::size_t kListedFailures = 5;

// What the workers and the memory sampler of one pass share.
struct PassState {
    std::atomic<std::size_t> next{0};
    std::mutex times_lock;
    std::vector<std::pair<VkShaderStageFlags, double>> times;
    std::mutex failed_lock;
    std::vector<std::string> failed;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> peak{0};
};

struct StageRow {
    VkShaderStageFlags flags;
    std::string_view name;
};
// Only vertex and pixel rows are printed; times carrying any other stage flags are collected but
// never shown.
constexpr StageRow kStages[] = {{VK_SHADER_STAGE_VERTEX_BIT, "vertex"}, {VK_SHADER_STAGE_FRAGMENT_BIT, "pixel"}};

// Runs `push` under the lock; a lock that cannot be taken ends the tool.
template <class Push>
void push_locked(std::mutex& lock, std::string_view what, Push push) {
    try {
        std::lock_guard guard(lock);
        push();
    } catch (const std::system_error&) {
        internal_failure(what);
    }
}

// Starts a thread of the pass; one that cannot be started ends the tool.
template <class Thread, class... Args>
Thread start_thread(Args&&... args) {
    try {
        return Thread(std::forward<Args>(args)...);
    } catch (const std::system_error&) {
        internal_failure("a compile thread could not be started");
    }
}

void compile_worker(const ProbeDevice& device, std::span<const SpirvModule* const> modules,
                    const std::string& entry_name, VkPipelineCache cache, VkPipelineCreateFlags flags,
                    PassState& state) {
    for (;;) {
        // fetch_add hands each index to exactly one worker; every worker leaves after its first
        // index past the end.
        const std::size_t index = state.next.fetch_add(1);
        if (index >= modules.size()) return;
        const SpirvModule& module = *modules[index];
        Result<double> time = compile_program(device, module, entry_name, cache, flags);
        if (time)
            push_locked(state.times_lock, "times", [&] { state.times.emplace_back(module.stage_flags, *time); });
        else
            push_locked(state.failed_lock, "failed", [&] { state.failed.push_back(std::move(time.error().message)); });
    }
}

// Samples until stopped, and `peak` only ever rises. If `stop` is already set when the thread
// starts, `peak` stays 0.
void sample_peak_private_usage(PassState& state, std::chrono::nanoseconds interval) {
    while (!state.stop.load()) {
        const std::uint64_t now = platform::committed_memory();
        std::uint64_t peak = state.peak.load();
        // On failure compare_exchange_weak reloads `peak`, so the loop ends once `now` is no
        // longer above the current peak.
        while (now > peak && !state.peak.compare_exchange_weak(peak, now)) {
        }
        std::this_thread::sleep_for(interval);
    }
}

bool asked_for_compile(const std::string& failure) { return failure.find(kCompileRequired) != std::string::npos; }

void print_pass(const std::string& label, const PassState& state, double seconds, std::uint64_t baseline) {
    for (const StageRow& stage : kStages) {
        std::vector<double> times;
        for (const auto& [flags, milliseconds] : state.times)
            if (flags == stage.flags) times.push_back(milliseconds);
        const std::string stats = timing_stats("", times);
        // timing_stats is given an empty label, so everything up to and including its first ": "
        // is cut off.
        print_out("  {}, {} libraries: {}\n", label, stage.name, stats.substr(stats.find(": ") + 2));
    }
    const auto compile_asked = std::count_if(state.failed.begin(), state.failed.end(), asked_for_compile);
    const double increase = memory_increase_mb(state.peak.load(), baseline);
    print_out("  {}: {:.1f} s in all, {} failed ({} asked for a compile), committed memory peak +{:.0f} MB\n", label,
              seconds, state.failed.size(), compile_asked, increase);
    std::size_t listed = 0;
    for (const std::string& failure : state.failed) {
        if (asked_for_compile(failure)) continue;
        // The post-increment lets exactly kListedFailures failures print before the break.
        if (listed++ == kListedFailures) break;
        print_out("    {}\n", failure);
    }
}

// The pointers point into `modules`, which must not be resized while the passes use them.
std::vector<const SpirvModule*> modules_at(const std::vector<SpirvModule>& modules,
                                           const std::vector<std::size_t>& positions) {
    std::vector<const SpirvModule*> out;
    for (std::size_t i : positions) out.push_back(&modules[i]);
    return out;
}

}  // namespace

Result<double> compile_program(const ProbeDevice& device, const SpirvModule& module, const std::string& entry_name,
                               VkPipelineCache cache, VkPipelineCreateFlags flags) {
    auto set_layout = create_set_layout(device, &module);
    if (!set_layout) return tl::unexpected(set_layout.error());
    // The module's set layout goes into the vertex slot for vertex modules and into the fragment
    // slot otherwise; the other slot stays null.
    const bool vertex = module.stage_flags == VK_SHADER_STAGE_VERTEX_BIT;
    const VkDescriptorSetLayout own = set_layout->get();
    auto layout = create_pipeline_layout(device, vertex ? own : VK_NULL_HANDLE, vertex ? VK_NULL_HANDLE : own, true);
    if (!layout) return tl::unexpected(layout.error());
    PieceRequest piece;
    piece.library = true;
    piece.parts = vertex ? VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT
                         : VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT;
    piece.modules = {&module};
    piece.entry_name = entry_name.c_str();
    piece.layout = layout->get();
    piece.targets = 1;
    piece.flags = flags;
    piece.cache = cache;
    // Only the piece creation is timed; layout creation happens before the clock starts.
    const auto start = std::chrono::steady_clock::now();
    auto pipeline = create_pipeline_piece(device, piece);
    const auto end = std::chrono::steady_clock::now();
    if (!pipeline) return fail(fmt::format("{:016x}: {}", module.key, vk_result_text(pipeline.error())));
    return elapsed_milliseconds(start, end);
}

void run_compile_pass(const ProbeDevice& device, std::span<const SpirvModule* const> modules,
                      const std::string& entry_name, std::size_t workers, VkPipelineCache cache,
                      VkPipelineCreateFlags flags, const std::string& label,
                      std::chrono::nanoseconds sampler_interval) {
    PassState state;
    // The baseline is read before any thread starts, so the printed increase covers the whole
    // pass.
    const std::uint64_t baseline = platform::committed_memory();
    auto sampler = start_thread<std::thread>(sample_peak_private_usage, std::ref(state), sampler_interval);
    const auto start = std::chrono::steady_clock::now();
    {
        // The jthreads join at the end of this block, so `seconds` covers every worker.
        std::vector<std::jthread> threads;
        // At least one worker, even when 0 is asked for.
        for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i)
            threads.push_back(start_thread<std::jthread>(compile_worker, std::cref(device), modules,
                                                         std::cref(entry_name), cache, flags, std::ref(state)));
    }
    const double seconds = elapsed_milliseconds(start, std::chrono::steady_clock::now()) / 1000.0;
    // Stopped only after the timing, so memory is sampled for as long as any worker runs.
    state.stop = true;
    sampler.join();
    print_pass(label, state, seconds, baseline);
}

PartOutcome run_compile_part(const ProbeDevice& device, std::span<const ProbeProgram> programs,
                             const std::string& entry_name, std::size_t threads,
                             std::chrono::nanoseconds sampler_interval) {
    std::vector<SpirvModule> modules;
    // A module that fails to build is reported and left out of every pass.
    for (const ProbeProgram& program : programs)
        if (auto module = build_or_report(program, entry_name)) modules.push_back(std::move(*module));
    const auto vertex = std::count_if(modules.begin(), modules.end(), [](const SpirvModule& m) {
        return m.stage_flags == VK_SHADER_STAGE_VERTEX_BIT;
    });
    print_out("compile      {} programs: {} vertex, {} pixel\n", modules.size(), vertex,
              modules.size() - std::size_t(vertex));
    const CompileSplit split = split_compile_modules(modules.size());
    const auto half_a = modules_at(modules, split.half_a);
    const auto half_b = modules_at(modules, split.half_b);
    const auto again = modules_at(modules, split.again);

    auto first_cache = create_pipeline_cache(device);
    if (!first_cache) return first_cache.error().message;
    // compile_worker_count is given 1 here, for a single-threaded pass.
    run_compile_pass(device, half_a, entry_name, compile_worker_count(1, half_a.size()), first_cache->get(),
                     kLibraryFlags, "1 thread", sampler_interval);
    auto second_cache = create_pipeline_cache(device);
    if (!second_cache) return second_cache.error().message;
    run_compile_pass(device, half_b, entry_name, compile_worker_count(threads, half_b.size()), second_cache->get(),
                     kLibraryFlags, fmt::format("{} threads", threads), sampler_interval);
    // Reuses the first cache, filled by the first pass, with the fail flags, so modules not found
    // in it can come back as compile requests.
    run_compile_pass(device, again, entry_name, 1, first_cache->get(), kLibraryFailFlags,
                     "again, from the pipeline cache, failing on a compile", sampler_interval);
    auto third_cache = create_pipeline_cache(device);
    if (!third_cache) return third_cache.error().message;
    // A fresh cache, for comparison with the cached pass over the same modules.
    run_compile_pass(device, again, entry_name, 1, third_cache->get(), kLibraryFlags,
                     "again, with an empty pipeline cache", sampler_interval);
    return std::nullopt;
}

}  // namespace vantorel::tools::vk_probe
