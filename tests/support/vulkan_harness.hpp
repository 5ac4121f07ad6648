// A small Vulkan 1.3 context for execution tests of SPIR-V modules, on the
// software driver: the one unpacked into target/mesa by scripts/setup when it
// is there, else the system's. The device enables robust buffer and image
// access, zero-initialised workgroup memory, demote to helper invocation and
// dynamic rendering. Host-visible buffers, images in the general layout,
// compute dispatches and one graphics draw, each waited for. Images may be
// one-, two- or three-dimensional, layered and with mip levels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

namespace vantorel::testing {

struct GpuBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* data = nullptr;  // mapped, coherent
    VkDeviceSize size = 0;
};

// The extent of an image's first level and its view: 1D, 2D, 3D or 2D array.
struct GpuImageShape {
    VkImageViewType view = VK_IMAGE_VIEW_TYPE_2D;
    std::uint32_t width = 1, height = 1, depth = 1, layers = 1, levels = 1;
};

struct GpuImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::uint32_t width = 0, height = 0, texel_bytes = 0;
    GpuImageShape shape;
};

// The bytes of every level of the image, tightly packed: level by level, in
// each its layers, slices, rows and texels.
VkDeviceSize image_bytes(const GpuImage& image);

struct GpuBinding {
    std::uint32_t binding = 0;
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    GpuBuffer* buffer = nullptr;
    // Storage and sampled images; samplers use the harness's sampler (nearest,
    // clamped to the edge, every level), or with `compare` its comparison twin
    // (a texel passes when the reference is less than it). Depth formats
    // (D16_UNORM, D32_SFLOAT) are the depth aspect.
    GpuImage* image = nullptr;
    bool compare = false;
};

class VulkanHarness {
public:
    // The harness, or null with the reason in `why_not` (no loader, no device).
    static std::unique_ptr<VulkanHarness> open(std::string& why_not);
    ~VulkanHarness();
    VulkanHarness(const VulkanHarness&) = delete;
    VulkanHarness& operator=(const VulkanHarness&) = delete;

    // A zeroed host-visible buffer, owned by the harness.
    GpuBuffer& buffer(VkDeviceSize size, VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    // A 2D image in the general layout, zeroed, owned by the harness.
    GpuImage& image(std::uint32_t width, std::uint32_t height, VkFormat format, std::uint32_t texel_bytes, VkImageUsageFlags usage);
    GpuImage& image(const GpuImageShape& shape, VkFormat format, std::uint32_t texel_bytes, VkImageUsageFlags usage);
    // Every level of the image, in the order of `image_bytes`.
    void upload(GpuImage& image, const void* bytes);
    std::vector<std::uint8_t> download(GpuImage& image);

    // Runs one compute pipeline made from the words; "" on success, else what failed.
    std::string dispatch(const std::vector<std::uint32_t>& words, const std::string& entry, const std::vector<GpuBinding>& bindings,
                         std::uint32_t x, std::uint32_t y = 1, std::uint32_t z = 1);
    // Draws `vertices` vertices (a triangle list, no vertex buffers) into one
    // colour target with dynamic rendering; "" on success.
    std::string draw(const std::vector<std::uint32_t>& vertex, const std::string& vertex_entry, const std::vector<std::uint32_t>& fragment,
                     const std::string& fragment_entry, GpuImage& target, std::uint32_t vertices);

    const VkPhysicalDeviceSubgroupProperties& subgroup() const { return subgroup_; }
    std::string device_name() const;

private:
    VulkanHarness() = default;
    std::string submit_and_wait(VkCommandBuffer commands);
    VkCommandBuffer begin();
    std::uint32_t memory_type(std::uint32_t bits, VkMemoryPropertyFlags flags) const;
    VkDescriptorSetLayout set_layout(const std::vector<GpuBinding>& bindings, VkShaderStageFlags stages);
    VkDescriptorSet descriptor_set(VkDescriptorSetLayout layout, const std::vector<GpuBinding>& bindings);

    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    std::uint32_t family_ = 0;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkDescriptorPool descriptors_ = VK_NULL_HANDLE;
    VkSampler sampler_ = VK_NULL_HANDLE;
    VkSampler compare_sampler_ = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory_{};
    VkPhysicalDeviceProperties properties_{};
    VkPhysicalDeviceSubgroupProperties subgroup_{};
    std::vector<std::unique_ptr<GpuBuffer>> buffers_;
    std::vector<std::unique_ptr<GpuImage>> images_;
};

}  // namespace vantorel::testing
