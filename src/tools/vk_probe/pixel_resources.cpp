/*
 * Creates the Vulkan objects that every drawn pixel program reads, and writes one program's
 * descriptor set over them. create_pixel_inputs fills seventeen host-visible uniform buffers and
 * eight textures from their seeds. It uploads each texture through a one-time command buffer, then
 * makes one sampler and one descriptor pool. write_program_set then allocates a set from that pool
 * for each program and points each binding at a buffer or texture chosen from its binding number.
 * The PixelInputs must therefore outlive every set and every draw that uses them.
 */
#include "tools/vk_probe/pixel_resources.hpp"

#include <cstring>

#include "tools/vk_probe/pixel_inputs.hpp"
#include "tools/vk_probe/results.hpp"

namespace vantorel::tools::vk_probe {
namespace {

// The format has four bytes per texel, which kTextureBytes assumes when it sizes the staging copy.
constexpr VkFormat kTextureFormat = VK_FORMAT_R8G8B8A8_UNORM;
constexpr VkImageUsageFlags kTextureUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;

// The first barrier starts from the undefined layout, which discards the old contents; the copy
// then rewrites all 64 by 64 texels. The second barrier leaves the image readable by shaders. Both
// barriers name all command stages on each side.
void record_upload(const ProbeDevice& device, VkCommandBuffer commands, VkBuffer staging, VkImage image) {
    const VkImageMemoryBarrier to_transfer =
        colour_barrier(image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    device.vk.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                                   0, nullptr, 0, nullptr, 1, &to_transfer);
    // A zero buffer offset, row length and image height mean the staging bytes are read as tightly
    // packed rows from the start of the buffer.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {kTextureSide, kTextureSide, 1};
    device.vk.vkCmdCopyBufferToImage(commands, staging, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    const VkImageMemoryBarrier to_read = colour_barrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    device.vk.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                                   0, nullptr, 0, nullptr, 1, &to_read);
}

// Fills the texture from its seed through a staging buffer and leaves it in the
// shader-read layout.
Result<void> upload_texture(const ProbeDevice& device, const TargetImage& texture, std::size_t number) {
    // The staging buffer and the command buffer are released when this function returns, so the
    // submission has to be finished by then; submit_and_wait is the last step.
    auto staging = create_host_buffer(device, kTextureBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    if (!staging) return tl::unexpected(staging.error());
    const std::vector<std::uint8_t> bytes = generator_bytes(texture_seed(number), kTextureBytes);
    std::memcpy(staging->data(), bytes.data(), bytes.size());

    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = device.command_pool.get();
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    if (VkResult r = device.vk.vkAllocateCommandBuffers(device.device, &allocate, &buffer); r != VK_SUCCESS)
        return fail(vk_error_text("command buffer", r));
    // From here on, the command buffer is freed on every return, including the begin and end
    // failures.
    OwnedCommandBuffer commands(device.device, device.command_pool.get(), device.vk.vkFreeCommandBuffers, buffer);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VkResult r = device.vk.vkBeginCommandBuffer(buffer, &begin); r != VK_SUCCESS)
        return fail(vk_error_text("begin", r));
    record_upload(device, buffer, staging->buffer.get(), texture.image.get());
    if (VkResult r = device.vk.vkEndCommandBuffer(buffer); r != VK_SUCCESS) return fail(vk_error_text("end", r));
    return submit_and_wait(device, buffer);
}

// Linear filtering with repeat addressing, so coordinates outside 0 to 1 wrap around the 64 by 64
// texture.
Result<Owned<VkSampler>> create_sampler(const ProbeDevice& device) {
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = VK_FILTER_LINEAR;
    info.minFilter = VK_FILTER_LINEAR;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    info.compareOp = VK_COMPARE_OP_NEVER;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    VkSampler sampler = VK_NULL_HANDLE;
    if (VkResult r = device.vk.vkCreateSampler(device.device, &info, nullptr, &sampler); r != VK_SUCCESS)
        return fail(vk_error_text("sampler", r));
    return Owned<VkSampler>(device.device, device.vk.vkDestroySampler, sampler);
}

// One pool serves the whole part, with room for 1024 sets. Each drawn program takes one set, and
// at most 200 programs are drawn. Without the free-descriptor-set flag, sets are only returned
// when the pool itself is destroyed.
Result<Owned<VkDescriptorPool>> create_pool(const ProbeDevice& device) {
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8192},
                                          {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 16384},
                                          {VK_DESCRIPTOR_TYPE_SAMPLER, 16384}};
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    info.maxSets = 1024;
    info.poolSizeCount = 3;
    info.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (VkResult r = device.vk.vkCreateDescriptorPool(device.device, &info, nullptr, &pool); r != VK_SUCCESS)
        return fail(vk_error_text("descriptor pool", r));
    return Owned<VkDescriptorPool>(device.device, device.vk.vkDestroyDescriptorPool, pool);
}

}  // namespace

Result<PixelInputs> create_pixel_inputs(const ProbeDevice& device) {
    PixelInputs inputs;
    // The loop runs to kUniformBuffers inclusive, making seventeen buffers. Index 16,
    // kExtraBuffer, is filled from kExtraBufferSeed, so the result of uniform_buffer_of indexes
    // the vector directly.
    for (std::size_t i = 0; i <= kUniformBuffers; ++i) {
        auto buffer = create_host_buffer(device, kUniformBufferBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
        if (!buffer) return tl::unexpected(buffer.error());
        const auto bytes =
            generator_bytes(i == kExtraBuffer ? kExtraBufferSeed : uniform_buffer_seed(i), kUniformBufferBytes);
        std::memcpy(buffer->data(), bytes.data(), bytes.size());
        inputs.buffers.push_back(std::move(*buffer));
    }
    for (std::size_t i = 0; i < kInputTextures; ++i) {
        auto texture = create_target_image(device, kTextureFormat, kTextureUsage);
        if (!texture) return tl::unexpected(texture.error());
        // Any failure returns at once, and the buffers and textures already made are released
        // along with the unfinished inputs.
        if (auto uploaded = upload_texture(device, *texture, i); !uploaded) return tl::unexpected(uploaded.error());
        inputs.textures.push_back(std::move(*texture));
    }
    auto sampler = create_sampler(device);
    if (!sampler) return tl::unexpected(sampler.error());
    inputs.sampler = std::move(*sampler);
    auto pool = create_pool(device);
    if (!pool) return tl::unexpected(pool.error());
    inputs.pool = std::move(*pool);
    return inputs;
}

Result<VkDescriptorSet> write_program_set(const ProbeDevice& device, const PixelInputs& inputs,
                                          VkDescriptorSetLayout layout, std::span<const ModuleBinding> bindings) {
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = inputs.pool.get();
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (VkResult r = device.vk.vkAllocateDescriptorSets(device.device, &allocate, &set); r != VK_SUCCESS)
        return fail(vk_error_text("descriptor set", r));
    // Every uniform descriptor covers offset 0 up to this range: 65536 bytes, or the device's
    // limit when that is smaller.
    const VkDeviceSize range = uniform_descriptor_range(device.max_uniform_buffer_range);
    // Sized up front: the writes point into these.
    std::vector<VkDescriptorBufferInfo> buffer_infos(bindings.size());
    std::vector<VkDescriptorImageInfo> image_infos(bindings.size());
    std::vector<VkWriteDescriptorSet> writes;
    // Slot i of buffer_infos or image_infos belongs to binding i. The slot of the other kind stays
    // zeroed and unused.
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const ModuleBinding& binding = bindings[i];
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = set;
        write.dstBinding = binding.binding;
        write.descriptorCount = 1;
        switch (binding.kind) {
            case BindingKind::Uniform:
                buffer_infos[i] = {inputs.buffers[uniform_buffer_of(binding.binding)].buffer.get(), 0, range};
                write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
                write.pBufferInfo = &buffer_infos[i];
                break;
            case BindingKind::Texture2D:
                // The sampled image carries no sampler, because samplers come through their own
                // bindings.
                image_infos[i] = {VK_NULL_HANDLE, inputs.textures[texture_of(binding.binding)].view.get(),
                                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
                write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
                write.pImageInfo = &image_infos[i];
                break;
            case BindingKind::Sampler:
                // A sampler descriptor uses only the sampler; the view and layout are not read.
                image_infos[i] = {inputs.sampler.get(), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
                write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
                write.pImageInfo = &image_infos[i];
                break;
            default:
                // Modules with other kinds are not drawn.
                internal_failure("a binding kind that a drawn program cannot have");
        }
        writes.push_back(write);
    }
    // All writes go in one call, with no copies. A program with no bindings makes zero writes and
    // still gets its set.
    device.vk.vkUpdateDescriptorSets(device.device, std::uint32_t(writes.size()), writes.data(), 0, nullptr);
    return set;
}

}  // namespace vantorel::tools::vk_probe
