/*
 * Splits module positions between the compile passes, clamps a pass's worker count to a usable
 * range, and turns a sampled memory peak into a megabyte increase over the baseline.
 */
#include "tools/vk_probe/compile_plan.hpp"

#include <algorithm>

namespace vantorel::tools::vk_probe {

CompileSplit split_compile_modules(std::size_t modules) {
    CompileSplit split;
    for (std::size_t i = 0; i < modules; ++i) (i % 2 == 0 ? split.half_a : split.half_b).push_back(i);
    // With 5 modules half A is {0, 2, 4}, so `again` takes all three of them; from 400 modules on,
    // half A has at least 200 and `again` is capped at 200.
    const std::size_t again = std::min(split.half_a.size(), kAgainModules);
    split.again.assign(split.half_a.begin(), split.half_a.begin() + std::ptrdiff_t(again));
    return split;
}

std::size_t compile_worker_count(std::size_t asked, std::size_t modules) {
    return std::max<std::size_t>(1, std::min({asked, modules, kMostWorkers}));
}

double memory_increase_mb(std::uint64_t peak, std::uint64_t baseline) {
    return peak > baseline ? double(peak - baseline) / 1e6 : 0.0;
}

}  // namespace vantorel::tools::vk_probe
