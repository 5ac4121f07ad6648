// The profile's lifecycle: the state slot, the sampler thread, the report file.
#include "runtime/profile.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "common/files.hpp"
#include "common/output.hpp"
#include "runtime/platform/profile_platform.hpp"

namespace vantorel::runtime {

std::atomic<std::uint64_t> guest_thread_hook{0};
std::atomic<Cpu*> guest_cpu_hook{nullptr};
std::atomic<bool> profiling_switch{false};

std::unordered_map<std::uint32_t, std::uint64_t>& interpreted_words() {
    thread_local std::unordered_map<std::uint32_t, std::uint64_t> words;
    return words;
}

namespace {

// A running profile. The sampler thread owns the capture and fills `samples`
// when it ends normally; joining hands both back.
struct ProfilerState {
    std::filesystem::path report_path;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::optional<SampleTable>> samples;
    std::thread sampler;
};

// Never destroyed: a process that ends while a profile runs must not meet a
// joinable thread in a static destructor.
std::mutex g_state_lock;
std::optional<ProfilerState>& g_state = *new std::optional<ProfilerState>;

void sampler_main(std::unique_ptr<ThreadCapture> thread, std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<std::optional<SampleTable>> samples) {
    try {
        std::unique_ptr<MemoryView> memory = platform::process_memory();
        *samples = profiler_sample_loop(*stop, *thread, *memory);
    } catch (const std::exception&) {
        // The sampler did not end normally: no report.
    }
}

}  // namespace

void start_profiler(std::filesystem::path report_path, bool switch_on) {
    std::lock_guard lock(g_state_lock);
    // One profile at a time: a sampler that ended early still holds the slot
    // until the report joins it.
    auto thread = g_state ? fail("a profile runs") : platform::open_calling_thread();
    if (!thread) {
        print_err("vantorel: --profile: cannot open the thread\n");
        return;
    }
    ProfilerState state{std::move(report_path), std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<std::optional<SampleTable>>(), {}};
    try {
        state.sampler = std::thread(sampler_main, std::move(*thread), state.stop, state.samples);
    } catch (const std::system_error& e) {
        internal_failure(std::string("cannot start the profiler's sampler thread: ") + e.what());
    }
    g_state = std::move(state);
    profiling_switch.store(switch_on);
}

std::optional<StoppedProfile> stop_profiler() {
    std::optional<ProfilerState> state;
    {
        std::lock_guard lock(g_state_lock);
        state.swap(g_state);
    }
    if (!state) return std::nullopt;
    state->stop->store(true, std::memory_order_relaxed);
    profiling_switch.store(false);
    state->sampler.join();
    return StoppedProfile{std::move(state->report_path), std::move(*state->samples)};
}

void write_profile_report(const GuestDescriber& describer) {
    std::optional<StoppedProfile> stopped = stop_profiler();
    if (!stopped || !stopped->samples) return;
    const auto& table = interpreted_words();
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> words(table.begin(), table.end());
    std::string text = profile_report_text(*stopped->samples, *platform::process_symbols(), describer, words);
    const std::filesystem::path& path = stopped->report_path;
    if (path.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    if (auto written = write_file(path, text); !written)
        print_err("vantorel: --profile {}: {}\n", path.string(), written.error().message);
}

std::optional<std::chrono::nanoseconds> thread_cpu_time() { return platform::calling_thread_cpu_time(); }

}  // namespace vantorel::runtime
