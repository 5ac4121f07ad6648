// What the tool's own process costs, read at one moment: its committed memory,
// its thread count and the CPU time of all its threads. Each reading gives 0
// when the system cannot tell.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantorel::tools::platform {

// Bytes of private memory the process has touched: resident in RAM or swapped
// out. Memory reserved but never touched is not counted.
std::uint64_t committed_memory();

// The number of threads of the process.
std::uint64_t thread_count();

// The kernel plus user CPU time of every thread of the process, ended ones too.
std::chrono::nanoseconds process_cpu_time();

}  // namespace vantorel::tools::platform
