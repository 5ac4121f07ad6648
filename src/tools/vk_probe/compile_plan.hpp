// How the compile part shares its modules out between its passes and workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorel::tools::vk_probe {

// Positions in the module list. Half A holds the even positions, half B the odd
// ones, each in list order; `again` is the first 200 of half A, compiled twice
// more (from the first pass's cache, then into an empty one).
struct CompileSplit {
    std::vector<std::size_t> half_a;
    std::vector<std::size_t> half_b;
    std::vector<std::size_t> again;
};

inline constexpr std::size_t kAgainModules = 200;
inline constexpr std::size_t kMostWorkers = 1024;

CompileSplit split_compile_modules(std::size_t modules);

// Threads of one pass: the asked count, at least 1, at most one per module and
// at most kMostWorkers.
std::size_t compile_worker_count(std::size_t asked, std::size_t modules);

// A pass's committed memory increase in MB (10^6 bytes): the peak the sampler
// saw above the baseline, 0 when it saw none.
double memory_increase_mb(std::uint64_t peak, std::uint64_t baseline);

}  // namespace vantorel::tools::vk_probe
