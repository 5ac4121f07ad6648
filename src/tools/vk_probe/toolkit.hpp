// The Vulkan objects the probe's parts make again and again: set layouts from a
// module's bindings, pipeline caches and layouts, graphics pipeline library pieces
// and whole pipelines with one fixed state, links of four pieces, shader-object
// pairs, 64 x 64 render targets, host-visible buffers, descriptor sets, and one
// draw whose targets are read back. Every object comes in its owner; failures are
// texts (or the Vulkan result alone where the callers word the message).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tools/vk_probe/device.hpp"
#include "tools/vk_probe/modules.hpp"
#include "tools/vk_probe/owners.hpp"

namespace vantorel::tools::vk_probe {

inline constexpr std::uint32_t kTargetSide = 64;
inline constexpr VkFormat kTargetFormat = VK_FORMAT_R32G32B32A32_SFLOAT;
inline constexpr std::size_t kTargetBytes = std::size_t(kTargetSide) * kTargetSide * 16;
inline constexpr VkImageUsageFlags kTargetUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;

// LIBRARY with RETAIN_LINK_TIME_OPTIMIZATION_INFO; with FAIL_ON_PIPELINE_COMPILE_REQUIRED.
inline constexpr VkPipelineCreateFlags kLibraryFlags = 0x800800;
inline constexpr VkPipelineCreateFlags kLibraryFailFlags = 0x800900;

template <class T>
using VkResultOr = tl::expected<T, VkResult>;

// A 2D image with its memory and view; released view, image, memory.
struct TargetImage {
    Owned<VkDeviceMemory> memory;
    Owned<VkImage> image;
    Owned<VkImageView> view;
};

// A buffer with its memory mapped for `size` bytes; released buffer, mapping, memory.
struct HostBuffer {
    Owned<VkDeviceMemory> memory;
    OwnedMapping mapping;
    Owned<VkBuffer> buffer;
    VkDeviceSize size = 0;
    void* data() const { return mapping.get(); }
};

// One pipeline piece (a library when `library`), or a whole pipeline.
struct PieceRequest {
    bool library = false;
    VkGraphicsPipelineLibraryFlagsEXT parts = 0;
    std::vector<const SpirvModule*> modules;  // at most two, in stage order
    const char* entry_name = "main";
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::uint32_t targets = 1;
    VkPipelineCreateFlags flags = 0;
    VkPipelineCache cache = VK_NULL_HANDLE;
};

// A vertex and a fragment shader object, unlinked.
struct ShaderPair {
    Owned<VkShaderEXT> vertex;
    Owned<VkShaderEXT> fragment;
};

// What one draw runs: a whole (or linked) pipeline, or a pair of shader objects.
struct DrawInput {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkShaderEXT vertex = VK_NULL_HANDLE;
    VkShaderEXT fragment = VK_NULL_HANDLE;
};

// One vertex buffer at binding 0 (stride 16) with one attribute at location 0.
struct VertexFeed {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
};

// One binding per module binding (none without a module). "set layout: {}".
Result<Owned<VkDescriptorSetLayout>> create_set_layout(const ProbeDevice& device, const SpirvModule* module);

// "pipeline cache: {}".
Result<Owned<VkPipelineCache>> create_pipeline_cache(const ProbeDevice& device);

// Set 0 (vertex side) and set 1 (fragment side). "pipeline layout: {}".
Result<Owned<VkPipelineLayout>> create_pipeline_layout(const ProbeDevice& device, VkDescriptorSetLayout set0,
                                                       VkDescriptorSetLayout set1, bool independent_sets);

// One vkCreateGraphicsPipelines call; any result but VK_SUCCESS is the failure.
VkResultOr<Owned<VkPipeline>> create_pipeline_piece(const ProbeDevice& device, const PieceRequest& request);

// The four pieces (vertex input, pre-rasterization, fragment shader, fragment
// output) linked, with link-time optimisation when `optimise`.
VkResultOr<Owned<VkPipeline>> link_pieces(const ProbeDevice& device, const std::array<VkPipeline, 4>& pieces,
                                          VkPipelineLayout layout, bool optimise, VkPipelineCache cache);

// One vkCreateShadersEXT call: the vertex shader (next stage fragment) and the
// fragment shader, not linked, each with both set layouts.
VkResultOr<ShaderPair> create_shader_pair(const ProbeDevice& device, const SpirvModule& vertex, const SpirvModule& fragment,
                                          const char* entry_name, const std::array<VkDescriptorSetLayout, 2>& set_layouts);

// A 64 x 64 image on device-local memory with its view. "image: {}", "no memory
// type {}", "memory: {}", "bind: {}", "view: {}".
Result<TargetImage> create_target_image(const ProbeDevice& device, VkFormat format, VkImageUsageFlags usage);

// A buffer on host-visible, host-coherent memory, mapped. "buffer: {}", "no memory
// type {}", "memory: {}", "bind: {}", "map: {}".
Result<HostBuffer> create_host_buffer(const ProbeDevice& device, VkDeviceSize size, VkBufferUsageFlags usage);

// Releases the view, the image and the memory.
void destroy_target_image(TargetImage& image);

// One set per layout from the pool.
VkResultOr<std::vector<VkDescriptorSet>> allocate_descriptor_sets(const ProbeDevice& device, VkDescriptorPool pool,
                                                                  std::span<const VkDescriptorSetLayout> layouts);

// Draws one triangle of three vertices into `targets` cleared targets and gives
// their bytes: target i at i x 65536, rows top down, RGBA floats per pixel.
Result<std::vector<std::uint8_t>> draw_and_read(const ProbeDevice& device, const DrawInput& input, VkPipelineLayout layout,
                                                std::optional<VkDescriptorSet> set, std::uint32_t targets,
                                                std::optional<VertexFeed> feed);

}  // namespace vantorel::tools::vk_probe
