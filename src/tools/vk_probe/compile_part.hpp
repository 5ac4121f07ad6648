// The compile part: how long the driver takes to compile each vertex program
// into a pre-rasterization library and each pixel program into a fragment shader
// library, on one thread, on several, from the first pass's cache with compiling
// forbidden, and into an empty cache; with the committed memory peak of each pass.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>

#include "common/error.hpp"
#include "tools/vk_probe/device.hpp"
#include "tools/vk_probe/modules.hpp"
#include "tools/vk_probe/parts.hpp"

namespace vantorel::tools::vk_probe {

// The part: builds the modules of the program set (failures on standard error)
// and runs the four passes with `threads` workers in the second.
PartOutcome run_compile_part(const ProbeDevice& device, std::span<const ProbeProgram> programs,
                             const std::string& entry_name, std::size_t threads,
                             std::chrono::nanoseconds sampler_interval);

// One pass over the modules with `workers` threads (see compile_worker_count),
// printing its lines under `label`.
void run_compile_pass(const ProbeDevice& device, std::span<const SpirvModule* const> modules,
                      const std::string& entry_name, std::size_t workers, VkPipelineCache cache,
                      VkPipelineCreateFlags flags, const std::string& label, std::chrono::nanoseconds sampler_interval);

// One library piece of the module, timed alone: its milliseconds, or
// "{key:016x}: {result}".
Result<double> compile_program(const ProbeDevice& device, const SpirvModule& module, const std::string& entry_name,
                               VkPipelineCache cache, VkPipelineCreateFlags flags);

}  // namespace vantorel::tools::vk_probe
