// The pixels part: each drawable game pixel program drawn by a whole pipeline, a
// fast link, a link with link-time optimisation and a pair of shader objects,
// with the same inputs, and the bytes compared with the whole pipeline's; then
// the background part over up to 20 of the linked programs.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "tools/vk_probe/device.hpp"
#include "tools/vk_probe/parts.hpp"
#include "tools/vk_probe/program_set.hpp"
#include "tools/vk_probe/timing.hpp"

namespace vantorel::tools::vk_probe {

// `limit`: at most this many programs drawn (and never more than 200).
PartOutcome run_pixels_part(const ProbeDevice& device, std::span<const ProbeProgram> programs,
                            const std::string& entry_name, std::uint64_t limit, const ProbeTimers& timers);

}  // namespace vantorel::tools::vk_probe
