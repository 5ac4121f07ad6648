/*
 * Sets up a Vulkan 1.3 instance, device, queue, command pool, descriptor pool and two samplers for
 * tests, then runs compute dispatches and draws against buffers and images it owns. open picks the
 * driver, the first device reporting 1.3 and the first family with both graphics and compute, and
 * checks the features the tests need; every later method uses that device, its one queue and its
 * pools. Buffers and images are heap objects kept in vectors until destruction, so the references
 * handed out stay valid for the harness's life. Each operation records into a one-shot command
 * buffer from begin and ends with submit_and_wait, which blocks until the queue is idle, so no two
 * operations overlap on the GPU. Images live in GENERAL layout throughout, and full barriers order
 * transfers and shader work.
 */
#include "vulkan_harness.hpp"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace vantorel::testing {
namespace {

// Gives only the numeric code, so VK_ERROR_INITIALIZATION_FAILED becomes "VkResult -3".
std::string result_text(VkResult result) { return fmt::format("VkResult {}", int(result)); }

// Selects the unpacked newer lavapipe when scripts/setup made it: its ICD file,
// and its libdrm loaded first so that the driver binds to it by soname.
void select_driver() {
    // Resolved against the source tree, so the test binary's working directory does not matter.
    const std::filesystem::path mesa = std::filesystem::path(VANTOREL_SOURCE_DIR) / "target" / "mesa";
    // Without that ICD file nothing is changed and the loader finds drivers its usual way.
    if (!std::filesystem::exists(mesa / "lvp_icd.json")) return;
    ::setenv("VK_ICD_FILENAMES", (mesa / "lvp_icd.json").c_str(), 1);
    ::dlopen((mesa / "usr" / "lib" / "x86_64-linux-gnu" / "libdrm.so.2").c_str(), RTLD_NOW | RTLD_GLOBAL);
}

}  // namespace

// On any failure it returns null and sets why_not; the half-built harness is released by the
// unique_ptr, and its destructor frees only what was created.
std::unique_ptr<VulkanHarness> VulkanHarness::open(std::string& why_not) {
    // Runs before vkCreateInstance so that VK_ICD_FILENAMES is already set when the loader looks
    // for drivers.
    select_driver();
    std::unique_ptr<VulkanHarness> h(new VulkanHarness);
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "vantorel-tests";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pApplicationInfo = &app;
    if (VkResult r = vkCreateInstance(&instance_info, nullptr, &h->instance_); r != VK_SUCCESS) {
        why_not = "no Vulkan instance: " + result_text(r);
        return nullptr;
    }
    // Two-call enumeration: first the count, then the handles into a vector of that size.
    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(h->instance_, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(h->instance_, &count, devices.data());
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(device, &properties);
        // The first device in the loader's order reporting 1.3 or higher wins, even if a later one
        // is better.
        if (properties.apiVersion >= VK_API_VERSION_1_3) {
            h->physical_ = device;
            h->properties_ = properties;
            break;
        }
    }
    if (!h->physical_) {
        why_not = "no Vulkan 1.3 device";
        return nullptr;
    }
    // have13 is chained through have's pNext, so one query fills core and 1.3 features together.
    VkPhysicalDeviceVulkan13Features have13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceFeatures2 have{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &have13};
    vkGetPhysicalDeviceFeatures2(h->physical_, &have);
    // These five features are required; the ones copied into want further down are enabled only
    // when the device reports them.
    if (!have.features.robustBufferAccess || !have13.robustImageAccess || !have13.shaderZeroInitializeWorkgroupMemory ||
        !have13.shaderDemoteToHelperInvocation || !have13.dynamicRendering) {
        why_not = "the Vulkan device lacks a feature the tests need";
        return nullptr;
    }
    // subgroup_ is filled through properties2's pNext; the core properties in properties2 are not
    // kept, since properties_ already holds them.
    h->subgroup_.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    VkPhysicalDeviceProperties2 properties2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &h->subgroup_};
    vkGetPhysicalDeviceProperties2(h->physical_, &properties2);
    vkGetPhysicalDeviceMemoryProperties(h->physical_, &h->memory_);

    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(h->physical_, &families, nullptr);
    std::vector<VkQueueFamilyProperties> family_properties(families);
    vkGetPhysicalDeviceQueueFamilyProperties(h->physical_, &families, family_properties.data());
    // Takes the first family supporting both graphics and compute, so dispatch and draw share one
    // queue.
    for (std::uint32_t i = 0; i < families; ++i) {
        if ((family_properties[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) == (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) {
            h->family_ = i;
            break;
        }
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = h->family_;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    // Enables exactly the five features checked above, so device creation cannot fail on them.
    VkPhysicalDeviceVulkan13Features want13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    want13.robustImageAccess = want13.shaderZeroInitializeWorkgroupMemory = want13.shaderDemoteToHelperInvocation = want13.dynamicRendering = VK_TRUE;
    VkPhysicalDeviceFeatures2 want{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &want13};
    want.features.robustBufferAccess = VK_TRUE;
    // Optional features mirror what the device reports: creation does not fail where they are
    // missing, and tests can use them where present.
    want.features.fragmentStoresAndAtomics = have.features.fragmentStoresAndAtomics;
    want.features.vertexPipelineStoresAndAtomics = have.features.vertexPipelineStoresAndAtomics;
    want.features.shaderStorageImageReadWithoutFormat = have.features.shaderStorageImageReadWithoutFormat;
    want.features.shaderStorageImageWriteWithoutFormat = have.features.shaderStorageImageWriteWithoutFormat;
    want.features.shaderStorageImageExtendedFormats = have.features.shaderStorageImageExtendedFormats;
    want.features.imageCubeArray = have.features.imageCubeArray;
    want.features.shaderClipDistance = have.features.shaderClipDistance;
    want.features.sampleRateShading = have.features.sampleRateShading;
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &want};
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    if (VkResult r = vkCreateDevice(h->physical_, &device_info, nullptr, &h->device_); r != VK_SUCCESS) {
        why_not = "no Vulkan device: " + result_text(r);
        return nullptr;
    }
    vkGetDeviceQueue(h->device_, h->family_, 0, &h->queue_);
    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.queueFamilyIndex = h->family_;
    // The reset flag permits resetting single command buffers; submit_and_wait frees each buffer
    // after use instead.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    vkCreateCommandPool(h->device_, &pool_info, nullptr, &h->pool_);
    // These counts are totals over the pool's life: descriptor_set never frees a set, so at most
    // 256 sets and 256 descriptors of each type can be allocated per harness.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 256}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 256},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 256}, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 256},
                                          {VK_DESCRIPTOR_TYPE_SAMPLER, 256}};
    VkDescriptorPoolCreateInfo descriptor_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    descriptor_info.maxSets = 256;
    descriptor_info.poolSizeCount = std::uint32_t(std::size(sizes));
    descriptor_info.pPoolSizes = sizes;
    vkCreateDescriptorPool(h->device_, &descriptor_info, nullptr, &h->descriptors_);
    // Nearest filtering and clamp-to-edge, so a sample returns one exact texel and never wraps.
    VkSamplerCreateInfo sampler_info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler_info.magFilter = sampler_info.minFilter = VK_FILTER_NEAREST;
    sampler_info.addressModeU = sampler_info.addressModeV = sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler_info.maxLod = VK_LOD_CLAMP_NONE;  // every level an image has
    vkCreateSampler(h->device_, &sampler_info, nullptr, &h->sampler_);
    // The second sampler reuses the same settings with depth comparison LESS; descriptor_set gives
    // it to bindings marked compare.
    sampler_info.compareEnable = VK_TRUE;
    sampler_info.compareOp = VK_COMPARE_OP_LESS;
    vkCreateSampler(h->device_, &sampler_info, nullptr, &h->compare_sampler_);
    return h;
}

// Waits for the device to go idle before destroying anything still in use, then destroys views
// before images, objects before their memory, and everything before the device and the instance.
VulkanHarness::~VulkanHarness() {
    if (device_) {
        vkDeviceWaitIdle(device_);
        for (auto& b : buffers_) {
            vkDestroyBuffer(device_, b->buffer, nullptr);
            vkFreeMemory(device_, b->memory, nullptr);
        }
        for (auto& i : images_) {
            vkDestroyImageView(device_, i->view, nullptr);
            vkDestroyImage(device_, i->image, nullptr);
            vkFreeMemory(device_, i->memory, nullptr);
        }
        vkDestroySampler(device_, sampler_, nullptr);
        vkDestroySampler(device_, compare_sampler_, nullptr);
        vkDestroyDescriptorPool(device_, descriptors_, nullptr);
        vkDestroyCommandPool(device_, pool_, nullptr);
        vkDestroyDevice(device_, nullptr);
    }
    // Also reached when device creation failed, leaving only the instance to destroy.
    if (instance_) vkDestroyInstance(instance_, nullptr);
}

std::string VulkanHarness::device_name() const { return properties_.deviceName; }

// Returns the first memory type allowed by bits whose flags include all of flags: for bits 0b0110
// it checks only indices 1 and 2. When none matches it returns 0.
std::uint32_t VulkanHarness::memory_type(std::uint32_t bits, VkMemoryPropertyFlags flags) const {
    for (std::uint32_t i = 0; i < memory_.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (memory_.memoryTypes[i].propertyFlags & flags) == flags) return i;
    return 0;
}

// Each buffer gets host-visible, coherent memory that stays mapped at data, and transfer source
// and destination usage, so any buffer can serve as a copy source or target.
GpuBuffer& VulkanHarness::buffer(VkDeviceSize size, VkBufferUsageFlags usage) {
    auto b = std::make_unique<GpuBuffer>();
    b->size = size;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    vkCreateBuffer(device_, &info, nullptr, &b->buffer);
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device_, b->buffer, &needs);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    vkAllocateMemory(device_, &allocate, nullptr, &b->memory);
    vkBindBufferMemory(device_, b->buffer, b->memory, 0);
    // Maps size bytes, not needs.size, so data covers exactly the requested size.
    vkMapMemory(device_, b->memory, 0, size, 0, &b->data);
    // Zeroed through the mapping; coherent memory needs no flush for the device to see it.
    std::memset(b->data, 0, size);
    buffers_.push_back(std::move(b));
    return *buffers_.back();
}

// Returns a recording primary buffer for one submission; the caller must hand it to
// submit_and_wait, which ends and frees it.
VkCommandBuffer VulkanHarness::begin() {
    VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    info.commandPool = pool_;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device_, &info, &commands);
    VkCommandBufferBeginInfo begin_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commands, &begin_info);
    return commands;
}

// Uses no fence: waiting for the whole queue to go idle is what makes results readable on return.
// Returns empty text on success, else the failing result, and frees the command buffer either way.
std::string VulkanHarness::submit_and_wait(VkCommandBuffer commands) {
    vkEndCommandBuffer(commands);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    VkResult r = vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE);
    if (r == VK_SUCCESS) r = vkQueueWaitIdle(queue_);
    vkFreeCommandBuffers(device_, pool_, 1, &commands);
    return r == VK_SUCCESS ? "" : "submit: " + result_text(r);
}

namespace {

// Makes every write before it visible to every read and write after it, at all stages; coarse, but
// it needs no knowledge of the work around it.
void full_barrier(VkCommandBuffer commands) {
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Only these two formats get the depth aspect; any other format is treated as color.
VkImageAspectFlags aspect_of(VkFormat format) {
    return format == VK_FORMAT_D16_UNORM || format == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// Halves each dimension per level, at least 1: a 10x4x1 shape at level 3 gives 1x1x1, since 4>>3
// is 0.
VkExtent3D level_extent(const GpuImageShape& shape, std::uint32_t level) {
    return {std::max(shape.width >> level, 1u), std::max(shape.height >> level, 1u), std::max(shape.depth >> level, 1u)};
}

// One copy per level, between the packed bytes and the image.
std::vector<VkBufferImageCopy> whole(const GpuImage& image) {
    // Levels are packed one after another, each holding all its layers tightly (row length 0): for
    // 4x4, 2 levels, 1 layer, 4 bytes per texel, level 0 sits at 0 with 64 bytes and level 1 at 64
    // with 16.
    std::vector<VkBufferImageCopy> copies;
    VkDeviceSize offset = 0;
    for (std::uint32_t level = 0; level < image.shape.levels; ++level) {
        VkBufferImageCopy copy{};
        copy.bufferOffset = offset;
        // Copies all layers of the level at once, from layer 0.
        copy.imageSubresource = {aspect_of(image.format), level, 0, image.shape.layers};
        copy.imageExtent = level_extent(image.shape, level);
        copies.push_back(copy);
        offset += VkDeviceSize(copy.imageExtent.width) * copy.imageExtent.height * copy.imageExtent.depth * image.shape.layers *
                  image.texel_bytes;
    }
    return copies;
}

// Only the 1D and 3D view types give 1D and 3D images; every other view type gets a 2D image.
VkImageType image_type(VkImageViewType view) {
    return view == VK_IMAGE_VIEW_TYPE_1D ? VK_IMAGE_TYPE_1D : view == VK_IMAGE_VIEW_TYPE_3D ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
}

}  // namespace

// The end of the last level's copy is the whole packed size: 64 + 16 = 80 in the example above.
// The image must have at least one level, as back() needs a copy.
VkDeviceSize image_bytes(const GpuImage& image) {
    const VkBufferImageCopy last = whole(image).back();
    return last.bufferOffset + VkDeviceSize(last.imageExtent.width) * last.imageExtent.height * last.imageExtent.depth *
                                   image.shape.layers * image.texel_bytes;
}

// A single 2D image; the shape's other fields take their defaults.
GpuImage& VulkanHarness::image(std::uint32_t width, std::uint32_t height, VkFormat format, std::uint32_t texel_bytes, VkImageUsageFlags usage) {
    return image(GpuImageShape{VK_IMAGE_VIEW_TYPE_2D, width, height}, format, texel_bytes, usage);
}

// Creates an optimally tiled image with a view over all its levels and layers, then moves it to
// GENERAL and clears it to zero in one submission, so it starts with defined contents.
GpuImage& VulkanHarness::image(const GpuImageShape& shape, VkFormat format, std::uint32_t texel_bytes, VkImageUsageFlags usage) {
    auto i = std::make_unique<GpuImage>();
    i->format = format;
    // Level 0's width and height, which draw uses for its viewport and render area.
    i->width = shape.width;
    i->height = shape.height;
    i->texel_bytes = texel_bytes;
    i->shape = shape;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = image_type(shape.view);
    info.format = format;
    info.extent = level_extent(shape, 0);
    info.mipLevels = shape.levels;
    info.arrayLayers = shape.layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    vkCreateImage(device_, &info, nullptr, &i->image);
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(device_, i->image, &needs);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = needs.size;
    // Flags 0 match any type, so this is the first type the image allows.
    allocate.memoryTypeIndex = memory_type(needs.memoryTypeBits, 0);
    vkAllocateMemory(device_, &allocate, nullptr, &i->memory);
    vkBindImageMemory(device_, i->image, i->memory, 0);
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = i->image;
    view.viewType = shape.view;
    view.format = format;
    view.subresourceRange = {aspect_of(format), 0, shape.levels, 0, shape.layers};
    vkCreateImageView(device_, &view, nullptr, &i->view);
    VkCommandBuffer commands = begin();
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    // UNDEFINED discards any old contents, which is harmless since the image is cleared right
    // after.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = i->image;
    barrier.subresourceRange = view.subresourceRange;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    // The aspect chosen from the format decides the clear call: color to zero, or depth and
    // stencil to zero.
    if (view.subresourceRange.aspectMask == VK_IMAGE_ASPECT_COLOR_BIT) {
        VkClearColorValue zero{};
        vkCmdClearColorImage(commands, i->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &view.subresourceRange);
    } else {
        VkClearDepthStencilValue zero{};
        vkCmdClearDepthStencilImage(commands, i->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &view.subresourceRange);
    }
    // Orders the clear before any later use of the image.
    full_barrier(commands);
    submit_and_wait(commands);
    images_.push_back(std::move(i));
    return *images_.back();
}

// bytes must hold image_bytes(image) bytes packed in the order whole gives; the staging buffer
// stays allocated until the harness goes.
void VulkanHarness::upload(GpuImage& image, const void* bytes) {
    GpuBuffer& staging = buffer(image_bytes(image), VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    std::memcpy(staging.data, bytes, staging.size);
    VkCommandBuffer commands = begin();
    const std::vector<VkBufferImageCopy> copies = whole(image);
    // One region per level copies all levels in a single command.
    vkCmdCopyBufferToImage(commands, staging.buffer, image.image, VK_IMAGE_LAYOUT_GENERAL, std::uint32_t(copies.size()), copies.data());
    full_barrier(commands);
    submit_and_wait(commands);
}

// Returns the image's contents packed the same way upload expects them.
std::vector<std::uint8_t> VulkanHarness::download(GpuImage& image) {
    GpuBuffer& staging = buffer(image_bytes(image), VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    VkCommandBuffer commands = begin();
    // The first barrier makes earlier shader or clear writes visible to the copy; the second
    // orders the copy before the host reads the staging buffer.
    full_barrier(commands);
    const std::vector<VkBufferImageCopy> copies = whole(image);
    vkCmdCopyImageToBuffer(commands, image.image, VK_IMAGE_LAYOUT_GENERAL, staging.buffer, std::uint32_t(copies.size()), copies.data());
    full_barrier(commands);
    submit_and_wait(commands);
    const auto* bytes = static_cast<const std::uint8_t*>(staging.data);
    return std::vector<std::uint8_t>(bytes, bytes + staging.size);
}

// One descriptor per binding, visible to every stage in stages; the caller destroys the layout, as
// dispatch does.
VkDescriptorSetLayout VulkanHarness::set_layout(const std::vector<GpuBinding>& bindings, VkShaderStageFlags stages) {
    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
    for (const GpuBinding& b : bindings) layout_bindings.push_back({b.binding, b.type, 1, stages, nullptr});
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = std::uint32_t(layout_bindings.size());
    info.pBindings = layout_bindings.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    vkCreateDescriptorSetLayout(device_, &info, nullptr, &layout);
    return layout;
}

// Allocates a set from the shared pool and writes each binding: a buffer binding covers the whole
// buffer, any other gets a view (or none, for a lone sampler) with the plain or comparing sampler.
VkDescriptorSet VulkanHarness::descriptor_set(VkDescriptorSetLayout layout, const std::vector<GpuBinding>& bindings) {
    VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    info.descriptorPool = descriptors_;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    vkAllocateDescriptorSets(device_, &info, &set);
    // Both info vectors are sized up front so the pointers stored in writes do not move before
    // vkUpdateDescriptorSets reads them.
    std::vector<VkDescriptorBufferInfo> buffer_infos(bindings.size());
    std::vector<VkDescriptorImageInfo> image_infos(bindings.size());
    std::vector<VkWriteDescriptorSet> writes;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const GpuBinding& b = bindings[i];
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = set;
        write.dstBinding = b.binding;
        write.descriptorCount = 1;
        write.descriptorType = b.type;
        if (b.buffer) {
            buffer_infos[i] = {b.buffer->buffer, 0, VK_WHOLE_SIZE};
            write.pBufferInfo = &buffer_infos[i];
        } else {
            image_infos[i] = {b.compare ? compare_sampler_ : sampler_, b.image ? b.image->view : VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL};
            write.pImageInfo = &image_infos[i];
        }
        writes.push_back(write);
    }
    vkUpdateDescriptorSets(device_, std::uint32_t(writes.size()), writes.data(), 0, nullptr);
    return set;
}

namespace {

VkShaderModule shader_module(VkDevice device, const std::vector<std::uint32_t>& words) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize is in bytes, four per SPIR-V word.
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    vkCreateShaderModule(device, &info, nullptr, &module);
    return module;
}

}  // namespace

// Builds a compute pipeline for entry, runs x by y by z workgroups and waits; returns empty text
// on success, else the failing step. Layouts, module and pipeline are destroyed before return even
// after a failure; the descriptor set stays in the pool.
std::string VulkanHarness::dispatch(const std::vector<std::uint32_t>& words, const std::string& entry, const std::vector<GpuBinding>& bindings,
                                    std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    const VkDescriptorSetLayout layout = set_layout(bindings, VK_SHADER_STAGE_COMPUTE_BIT);
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &layout;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    vkCreatePipelineLayout(device_, &layout_info, nullptr, &pipeline_layout);
    const VkShaderModule module = shader_module(device_, words);
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, module, entry.c_str(), nullptr};
    info.layout = pipeline_layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult r = vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    // On pipeline failure nothing is recorded or submitted.
    std::string error = r == VK_SUCCESS ? "" : "compute pipeline: " + result_text(r);
    if (error.empty()) {
        const VkDescriptorSet set = descriptor_set(layout, bindings);
        VkCommandBuffer commands = begin();
        vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0, nullptr);
        vkCmdDispatch(commands, x, y, z);
        full_barrier(commands);
        error = submit_and_wait(commands);
    }
    vkDestroyPipeline(device_, pipeline, nullptr);
    vkDestroyShaderModule(device_, module, nullptr);
    vkDestroyPipelineLayout(device_, pipeline_layout, nullptr);
    vkDestroyDescriptorSetLayout(device_, layout, nullptr);
    return error;
}

// Draws vertices vertices as a triangle list into target with no vertex input, no descriptors and
// no culling, using dynamic rendering with target's format; vertex positions must come from the
// vertex shader itself.
std::string VulkanHarness::draw(const std::vector<std::uint32_t>& vertex, const std::string& vertex_entry, const std::vector<std::uint32_t>& fragment,
                                const std::string& fragment_entry, GpuImage& target, std::uint32_t vertices) {
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    vkCreatePipelineLayout(device_, &layout_info, nullptr, &pipeline_layout);
    const VkShaderModule vs = shader_module(device_, vertex), fs = shader_module(device_, fragment);
    const VkPipelineShaderStageCreateInfo stages[] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vs, vertex_entry.c_str(), nullptr},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, fs, fragment_entry.c_str(), nullptr}};
    VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Viewport and scissor cover the whole level-0 target.
    const VkViewport viewport{0, 0, float(target.width), float(target.height), 0, 1};
    const VkRect2D scissor{{0, 0}, {target.width, target.height}};
    VkPipelineViewportStateCreateInfo viewport_state{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport_state.viewportCount = viewport_state.scissorCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend_attachment{};
    // Writes all four channels, with blending left off.
    blend_attachment.colorWriteMask = 0xf;
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &blend_attachment;
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &target.format;
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport_state;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.layout = pipeline_layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult r = vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    std::string error = r == VK_SUCCESS ? "" : "graphics pipeline: " + result_text(r);
    if (error.empty()) {
        VkCommandBuffer commands = begin();
        VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        attachment.imageView = target.view;
        attachment.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        // Clears to zero before drawing, since the attachment's remaining fields, its clear value
        // included, are zero-initialized.
        attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo rendering_info{VK_STRUCTURE_TYPE_RENDERING_INFO};
        rendering_info.renderArea = scissor;
        rendering_info.layerCount = 1;
        rendering_info.colorAttachmentCount = 1;
        rendering_info.pColorAttachments = &attachment;
        vkCmdBeginRendering(commands, &rendering_info);
        vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        vkCmdDraw(commands, vertices, 1, 0, 0);
        vkCmdEndRendering(commands);
        full_barrier(commands);
        error = submit_and_wait(commands);
    }
    // Destroyed on both paths; a null pipeline from a failed creation is allowed here.
    vkDestroyPipeline(device_, pipeline, nullptr);
    vkDestroyShaderModule(device_, vs, nullptr);
    vkDestroyShaderModule(device_, fs, nullptr);
    vkDestroyPipelineLayout(device_, pipeline_layout, nullptr);
    return error;
}

}  // namespace vantorel::testing
