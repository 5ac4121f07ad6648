// The background part: the programs the pixels part held are linked fast once
// more and drawn over and over, while the process's CPU beside the drawing
// thread, its threads and its committed memory are reported, and every drawing is
// compared with the one right after the link.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gpu/program_framing.hpp"
#include "tools/vk_probe/device.hpp"
#include "tools/vk_probe/owners.hpp"
#include "tools/vk_probe/parts.hpp"
#include "tools/vk_probe/timing.hpp"

namespace vantorel::tools::vk_probe {

// A linked program of the pixels part, kept for the background part. It owns
// its two shader pieces; the output piece, the layout and the descriptor set
// belong to the pixels part.
struct HeldProgram {
    std::vector<std::uint8_t> fast_link_bytes;
    Owned<VkPipeline> pre_rasterization;
    Owned<VkPipeline> fragment;
    VkPipeline output = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    std::uint32_t targets = 0;
    gpu::ProgramKey key = 0;
};

PartOutcome measure_background_work(const ProbeDevice& device, std::span<const HeldProgram> held,
                                    VkPipeline vertex_input, VkPipelineCache cache, const ProbeTimers& timers);

}  // namespace vantorel::tools::vk_probe
