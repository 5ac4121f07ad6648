// The sampling profiler: a sampler thread stops the profiled thread about once a
// millisecond, takes its instruction pointer and the first return address on its
// stack, and counts identical samples; the report names them by module and
// symbol. Calling order: `start_profiler` on the thread to profile, the work, then
// `write_profile_report` on the same thread. One profile runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace vantorel::runtime {

struct Cpu;

// The key of one sample.
struct ProfileSample {
    std::uint64_t thread = 0;  // the guest thread number hook at the sample
    std::uint64_t pc = 0;      // the profiled thread's instruction pointer
    std::uint64_t x30 = 0;     // register 30 of the guest register record hook, 0 without one
    std::uint64_t ret = 0;     // the first return address found on the stack, 0 when none

    friend bool operator==(const ProfileSample&, const ProfileSample&) = default;
};

struct ProfileSampleHash {
    std::size_t operator()(const ProfileSample& s) const noexcept;
};

// Samples and how often each was taken.
using SampleTable = std::unordered_map<ProfileSample, std::uint64_t, ProfileSampleHash>;

// Hooks through which a running guest names its current guest thread and its
// register record. Written by a guest runtime only; the tools never set them.
extern std::atomic<std::uint64_t> guest_thread_hook;
extern std::atomic<Cpu*> guest_cpu_hook;

// The process-wide switch: `start_profiler` sets it from its second argument and
// the report clears it.
extern std::atomic<bool> profiling_switch;

// The calling thread's counts of the guest instruction words an interpreter ran.
std::unordered_map<std::uint32_t, std::uint64_t>& interpreted_words();

// Names guest addresses for the report.
class GuestDescriber {
public:
    virtual ~GuestDescriber() = default;
    virtual std::string describe(std::uint64_t guest_address) const = 0;
};

// Starts sampling the calling thread; the report goes to `report_path`. When the
// thread cannot be prepared for sampling, prints "vantorel: --profile: cannot open
// the thread" on standard error and does not profile.
void start_profiler(std::filesystem::path report_path, bool switch_on);

// Stops the sampler and writes the report; does nothing when no profile runs.
// A report that cannot be written is named on standard error.
void write_profile_report(const GuestDescriber& describer);

// What stopping a profile gives: the report path, and the sample table unless the
// sampler thread ended abnormally.
struct StoppedProfile {
    std::filesystem::path report_path;
    std::optional<SampleTable> samples;
};

// Takes the running profile out of its slot, stops and joins its sampler. None
// when no profile runs. `write_profile_report` is this, then the report.
std::optional<StoppedProfile> stop_profiler();

// The kernel plus user CPU time of the calling thread; none when the system
// cannot tell.
std::optional<std::chrono::nanoseconds> thread_cpu_time();

}  // namespace vantorel::runtime
