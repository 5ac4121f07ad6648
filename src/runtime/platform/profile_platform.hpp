// The profiler's operating-system layer (Linux): stopping the profiled thread
// with a real-time signal whose handler copies its registers and first stack
// words, the process's mappings, symbol names of loaded objects, thread CPU time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "runtime/profile_report.hpp"
#include "runtime/profile_sampler.hpp"

namespace vantorel::runtime::platform {

// Copies min(16, (stack_end - sp) / 8) words from `sp` into `out`, none when `sp`
// lies outside [stack_low, stack_end); gives the count. Async-signal-safe.
std::size_t copy_stack_words(std::uint64_t sp, std::uint64_t stack_low, std::uint64_t stack_end,
                             std::uint64_t* out);

// Prepares the calling thread for sampling from another thread: its stack bounds,
// the answer semaphore, and the signal handler. Fails when any of them cannot be
// had, or when another thread is being sampled.
Result<std::unique_ptr<ThreadCapture>> open_calling_thread();

// The process's own memory: mappings from /proc/self/maps (read again, at most
// once a cycle, when an address lies in none of them), bytes through
// process_vm_readv, which fails instead of faulting on unmapped pages.
std::unique_ptr<MemoryView> process_memory();

// Module and symbol names from the symbol tables of the process's loaded objects.
std::unique_ptr<HostNames> process_symbols();

std::optional<std::chrono::nanoseconds> calling_thread_cpu_time();

}  // namespace vantorel::runtime::platform
