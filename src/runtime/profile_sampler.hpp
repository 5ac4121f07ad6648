// The sampler thread's side of the profiler: one cycle takes a snapshot of the
// profiled thread (instruction pointer, stack pointer and the first stack words),
// then, with that thread running again, finds the first return address among the
// words, reads the guest hooks and counts the sample.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "runtime/profile.hpp"

namespace vantorel::runtime {

// Stack words copied from the stack pointer upward at each sample.
inline constexpr std::size_t kStackWords = 16;

// What the profiled thread gives while it is stopped.
struct StackSnapshot {
    std::uint64_t pc = 0;
    std::uint64_t sp = 0;
    std::array<std::uint64_t, kStackWords> words{};
    std::size_t count = 0;  // words copied, 0 to kStackWords
};

// A snapshot that could not be taken: the system call that failed and its error
// number. A failed signal ends sampling; a missing answer ends it only before the
// first sample and is skipped after it.
struct CaptureError {
    enum Kind { Signal, Answer } kind;
    std::string_view call;
    int errnum;
};

// Takes snapshots of the profiled thread.
class ThreadCapture {
public:
    virtual ~ThreadCapture() = default;
    virtual tl::expected<StackSnapshot, CaptureError> capture() = 0;
};

// A mapped region of the process: where it begins and whether it is readable
// and executable.
struct MemoryRegion {
    std::uint64_t base = 0;
    bool executable = false;
};

// The process's memory as the return-address search sees it.
class MemoryView {
public:
    virtual ~MemoryView() = default;
    // Called at the top of each sampling cycle.
    virtual void start_cycle() {}
    // The mapped region holding `address`, or none.
    virtual std::optional<MemoryRegion> region_at(std::uint64_t address) = 0;
    // Fills `bytes` from `address`; false when any of them cannot be read.
    virtual bool read(std::uint64_t address, std::span<std::uint8_t> bytes) = 0;
};

// True when the six bytes before an address end with an x86-64 call instruction
// form: E8 rel32; FF 15 disp32; FF 90+r disp32; FF 54 SIB disp8; FF 50+r disp8;
// FF 10+r; FF D0+r; and the last two with a 41 prefix. A pattern test: bytes that
// merely look like a call pass.
bool ends_with_call(std::span<const std::uint8_t, 6> before);

// The first word, in stack order, that points into readable executable memory at
// least 0x10000 and at least 6 bytes past the start of its region, just behind a
// call form; 0 when no word does.
std::uint64_t find_return_address(std::span<const std::uint64_t> words, MemoryView& memory);

// The body of the sampler thread: until `stop` reads true at the top of a cycle,
// sleeps 1 ms, takes a snapshot and counts the sample. Failures are printed on
// standard error as "vantorel: --profile: {call}: {error}".
SampleTable profiler_sample_loop(const std::atomic<bool>& stop, ThreadCapture& thread, MemoryView& memory);

}  // namespace vantorel::runtime
