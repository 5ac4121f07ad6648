// The Vulkan side of the pixel programs' inputs: the uniform buffers and textures
// filled from their seeds, the sampler, the descriptor pool, and one program's
// descriptor set.
#pragma once

#include <span>
#include <vector>

#include "common/error.hpp"
#include "tools/vk_probe/device.hpp"
#include "tools/vk_probe/modules.hpp"
#include "tools/vk_probe/owners.hpp"
#include "tools/vk_probe/toolkit.hpp"

namespace vantorel::tools::vk_probe {

// Released in the pixels part's order by `release_in_order`; on any other path
// they go as members do.
struct PixelInputs {
    std::vector<TargetImage> textures;
    std::vector<HostBuffer> buffers;  // the 16 uniform buffers, then the extra buffer
    Owned<VkSampler> sampler;
    Owned<VkDescriptorPool> pool;
};

Result<PixelInputs> create_pixel_inputs(const ProbeDevice& device);

// A descriptor set of the pool with `layout`, written for every binding of the
// module (uniform buffers, 2D textures and the sampler).
Result<VkDescriptorSet> write_program_set(const ProbeDevice& device, const PixelInputs& inputs,
                                          VkDescriptorSetLayout layout, std::span<const ModuleBinding> bindings);

}  // namespace vantorel::tools::vk_probe
