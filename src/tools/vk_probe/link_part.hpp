// The link part: for the vertex and pixel program pairs that play made (from the
// shader cache), what libraries, fast links, links with link-time optimisation and
// whole pipelines cost; then what the process costs while every pipeline lives
// and nothing is done.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "tools/vk_probe/device.hpp"
#include "tools/vk_probe/parts.hpp"
#include "tools/vk_probe/timing.hpp"

namespace vantorel::tools::vk_probe {

PartOutcome run_link_part(const ProbeDevice& device, const std::optional<std::filesystem::path>& cache_folder,
                          const std::string& entry_name, std::size_t pair_cap, const ProbeTimers& timers);

// Sleeps `timers.link_idle` in steps of `timers.link_idle_step`, printing the
// process's threads and committed memory at the start and after each step with
// the CPU it used in the step.
void sample_idle_cost(const ProbeTimers& timers);

}  // namespace vantorel::tools::vk_probe
