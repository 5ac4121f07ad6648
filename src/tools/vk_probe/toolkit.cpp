/*
 * Vulkan helpers behind the probe's parts: descriptor set layouts, pipeline caches and two-set
 * pipeline layouts, pipelines or library pieces built from a PieceRequest with FixedState as their
 * fixed-function state, linked pipelines, vertex and fragment shader-object pairs, square colour
 * targets and mapped host buffers. The creation helpers wrap each object in Owned as soon as it
 * exists. draw_and_read ties these together: it checks the shader-object commands when no pipeline
 * is given, creates the targets and a readback buffer, records one draw with record_draw, submits
 * and waits on a fence, then copies the read-back bytes out.
 */
#include "tools/vk_probe/toolkit.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "tools/vk_probe/results.hpp"

namespace vantorel::tools::vk_probe {
namespace {

// The four component bits R, G, B and A, so every channel of a target is written.
constexpr VkColorComponentFlags kAllChannels = 0xF;
constexpr VkPipelineCreateFlags kLinkTimeOptimisation = VK_PIPELINE_CREATE_LINK_TIME_OPTIMIZATION_BIT_EXT;

// Indexed by the numeric value of BindingKind, so the table rows must stay in the enumerators'
// order. Three kinds share the sampled-image type and two share the sampler type, and a value past
// the eighth row has no entry.
VkDescriptorType descriptor_type(BindingKind kind) {
    static constexpr VkDescriptorType kTypes[] = {
        VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
        VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,  VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,  VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
        VK_DESCRIPTOR_TYPE_SAMPLER,        VK_DESCRIPTOR_TYPE_SAMPLER,
    };
    return kTypes[std::size_t(kind)];
}

// Returns the lowest memory type index whose bit is set in allowed and whose flags hold every
// wanted bit, extra bits permitted. For allowed 0b110 only types 1 and 2 are tried, in that order;
// nullopt means none fits.
std::optional<std::uint32_t> memory_type(const ProbeDevice& device, std::uint32_t allowed, VkMemoryPropertyFlags wanted) {
    for (std::uint32_t i = 0; i < device.memory.memoryTypeCount; ++i)
        if ((allowed & (1u << i)) && (device.memory.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    return std::nullopt;
}

Result<Owned<VkDeviceMemory>> allocate_memory(const ProbeDevice& device, const VkMemoryRequirements& requirements,
                                              VkMemoryPropertyFlags wanted) {
    const auto type = memory_type(device, requirements.memoryTypeBits, wanted);
    // The error names the wanted flags, such as "no memory type HOST_VISIBLE | HOST_COHERENT".
    if (!type) return fail(fmt::format("no memory type {}", memory_property_text(wanted)));
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = requirements.size;
    info.memoryTypeIndex = *type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (VkResult r = device.vk.vkAllocateMemory(device.device, &info, nullptr, &memory); r != VK_SUCCESS)
        return fail(vk_error_text("memory", r));
    // The memory is released through vkFreeMemory by the Owned wrapper.
    return Owned<VkDeviceMemory>(device.device, device.vk.vkFreeMemory, memory);
}

// The state every piece and whole pipeline carries; Vulkan takes from a piece
// what belongs to its library parts.
struct FixedState {
    VkPipelineVertexInputStateCreateInfo vertex_input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    std::vector<VkPipelineColorBlendAttachmentState> attachments;
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    std::vector<VkDynamicState> dynamic_states;
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    std::vector<VkFormat> formats;
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    VkGraphicsPipelineLibraryCreateInfoEXT library{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT};

    // The attachment and format arrays are sized by request.targets, so a request with 0 targets
    // has no colour attachments. Members not set here keep the zero value of the value-initialised
    // create infos, which leaves depth testing off.
    FixedState(const PieceRequest& request) {
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        viewport.viewportCount = 1;
        viewport.scissorCount = 1;
        raster.polygonMode = VK_POLYGON_MODE_FILL;
        raster.cullMode = VK_CULL_MODE_NONE;
        raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
        raster.lineWidth = 1.0f;
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState attachment{};
        attachment.colorWriteMask = kAllChannels;
        attachments.assign(request.targets, attachment);
        blend.attachmentCount = request.targets;
        blend.pAttachments = attachments.data();
        // A whole pipeline is treated as if it were the vertex input and pre-rasterization parts,
        // so it gets the same dynamic states as those pieces; a fragment output piece gets no
        // dynamic state at all.
        const VkGraphicsPipelineLibraryFlagsEXT parts =
            request.library ? request.parts
                            : VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT |
                                  VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT;
        // Vertex input is dynamic, so record_draw always sets it with vkCmdSetVertexInputEXT, even
        // without a feed.
        if (parts & VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT)
            dynamic_states.push_back(VK_DYNAMIC_STATE_VERTEX_INPUT_EXT);
        // Viewport and scissor are dynamic too, which is why record_draw sets them after binding a
        // pipeline.
        if (parts & VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT) {
            dynamic_states.push_back(VK_DYNAMIC_STATE_VIEWPORT);
            dynamic_states.push_back(VK_DYNAMIC_STATE_SCISSOR);
        }
        dynamic.dynamicStateCount = std::uint32_t(dynamic_states.size());
        dynamic.pDynamicStates = dynamic_states.data();
        formats.assign(request.targets, kTargetFormat);
        rendering.colorAttachmentCount = request.targets;
        rendering.pColorAttachmentFormats = formats.data();
        // Taken from request.parts even for a whole pipeline, but this struct is chained in only
        // for library requests. It carries rendering on its pNext, so a library piece still gets
        // the target formats.
        library.flags = request.parts;
        library.pNext = &rendering;
    }
    // The create infos hold pointers into the vectors above, so a copy would point into the
    // source's storage; the state must also outlive the pipeline call that reads it.
    FixedState(const FixedState&) = delete;
};

// Moves the single mip level and layer of a colour image between layouts with the broadest memory
// access masks, without a queue family transfer.
VkImageMemoryBarrier colour_barrier(VkImage image, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return barrier;
}

// Covers the whole kTargetSide square target with depth 0 to 1; the same values serve pipelines
// and shader objects.
constexpr VkViewport kViewport{0, 0, float(kTargetSide), float(kTargetSide), 0, 1};
constexpr VkRect2D kArea{{0, 0}, {kTargetSide, kTargetSide}};

// The state a draw with shader objects sets, in this order.
void set_shader_object_state(const ProbeDevice& device, VkCommandBuffer cb, std::uint32_t targets) {
    const DeviceCommands& vk = device.vk;
    // With shader objects no state comes from a pipeline, so each state the draw uses is set here;
    // draw_and_read first checks through missing_state_command that the device's shader-object
    // state commands were loaded.
    vk.vkCmdSetViewportWithCount(cb, 1, &kViewport);
    vk.vkCmdSetScissorWithCount(cb, 1, &kArea);
    vk.vkCmdSetRasterizerDiscardEnable(cb, VK_FALSE);
    vk.vkCmdSetCullMode(cb, VK_CULL_MODE_NONE);
    vk.vkCmdSetFrontFace(cb, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    vk.vkCmdSetDepthTestEnable(cb, VK_FALSE);
    vk.vkCmdSetDepthWriteEnable(cb, VK_FALSE);
    vk.vkCmdSetDepthBoundsTestEnable(cb, VK_FALSE);
    vk.vkCmdSetDepthBiasEnable(cb, VK_FALSE);
    vk.vkCmdSetDepthClampEnableEXT(cb, VK_FALSE);
    vk.vkCmdSetStencilTestEnable(cb, VK_FALSE);
    vk.vkCmdSetPrimitiveTopology(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    vk.vkCmdSetPrimitiveRestartEnable(cb, VK_FALSE);
    vk.vkCmdSetPolygonModeEXT(cb, VK_POLYGON_MODE_FILL);
    vk.vkCmdSetRasterizationSamplesEXT(cb, VK_SAMPLE_COUNT_1_BIT);
    // All 32 mask bits are set, so no sample is masked out.
    const VkSampleMask mask = 0xFFFFFFFF;
    vk.vkCmdSetSampleMaskEXT(cb, VK_SAMPLE_COUNT_1_BIT, &mask);
    vk.vkCmdSetAlphaToCoverageEnableEXT(cb, VK_FALSE);
    vk.vkCmdSetAlphaToOneEnableEXT(cb, VK_FALSE);
    vk.vkCmdSetLogicOpEnableEXT(cb, VK_FALSE);
    // With no targets the per-attachment commands are skipped, since they would take empty arrays.
    if (targets > 0) {
        // One entry per colour attachment, with blending off and all channels written, matching
        // the attachments FixedState gives pipelines.
        const std::vector<VkBool32> blending(targets, VK_FALSE);
        const std::vector<VkColorComponentFlags> masks(targets, kAllChannels);
        vk.vkCmdSetColorBlendEnableEXT(cb, 0, targets, blending.data());
        vk.vkCmdSetColorWriteMaskEXT(cb, 0, targets, masks.data());
    }
}

void set_vertex_input(const ProbeDevice& device, VkCommandBuffer cb, const std::optional<VertexFeed>& feed) {
    // Without a feed, the vertex input has no bindings or attributes.
    if (!feed) {
        device.vk.vkCmdSetVertexInputEXT(cb, 0, nullptr, 0, nullptr);
        return;
    }
    VkVertexInputBindingDescription2EXT binding{VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT};
    binding.binding = 0;
    // Each vertex takes 16 bytes of binding 0, read as one attribute at location 0 and offset 0 in
    // the feed's format.
    binding.stride = 16;
    binding.inputRate = VK_VERTEX_INPUT_RATE_VERTEX;
    binding.divisor = 1;
    VkVertexInputAttributeDescription2EXT attribute{VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT};
    attribute.location = 0;
    attribute.binding = 0;
    attribute.format = feed->format;
    attribute.offset = 0;
    device.vk.vkCmdSetVertexInputEXT(cb, 1, &binding, 1, &attribute);
    const VkDeviceSize offset = 0;
    // The buffer is bound at offset 0 of binding 0, matching the binding description above.
    device.vk.vkCmdBindVertexBuffers(cb, 0, 1, &feed->buffer, &offset);
}

// Records one complete draw. All targets go from undefined to attachment layout, and rendering
// clears them. The pipeline or shader objects are bound with their state, and one triangle is
// drawn. Each target then moves to transfer-source layout and is copied into its slice of
// readback. A final barrier makes the transfer writes visible to host reads after the fence.
void record_draw(const ProbeDevice& device, VkCommandBuffer cb, const DrawInput& input, VkPipelineLayout layout,
                 std::optional<VkDescriptorSet> set, const std::vector<TargetImage>& images, VkBuffer readback,
                 const std::optional<VertexFeed>& feed) {
    const DeviceCommands& vk = device.vk;
    const auto targets = std::uint32_t(images.size());
    std::vector<VkImageMemoryBarrier> barriers;
    for (const TargetImage& image : images)
        barriers.push_back(colour_barrier(image.image.get(), VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL));
    vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr,
                            targets, barriers.data());

    std::vector<VkRenderingAttachmentInfo> attachments;
    for (const TargetImage& image : images) {
        VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        attachment.imageView = image.view.get();
        attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // The clear value stays zero from the value-initialised struct, so each target starts all
        // zeros before the draw.
        attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        attachments.push_back(attachment);
    }
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = kArea;
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = targets;
    rendering.pColorAttachments = attachments.data();
    vk.vkCmdBeginRendering(cb, &rendering);
    // A non-null pipeline selects the pipeline path; otherwise the vertex and fragment shader
    // objects in input are bound.
    if (input.pipeline) {
        vk.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, input.pipeline);
        vk.vkCmdSetViewport(cb, 0, 1, &kViewport);
        vk.vkCmdSetScissor(cb, 0, 1, &kArea);
    } else {
        // All five graphics stages are bound at once, with null for the tessellation and geometry
        // stages, so no shader object stays bound there.
        const VkShaderStageFlagBits stages[] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                                                VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, VK_SHADER_STAGE_GEOMETRY_BIT,
                                                VK_SHADER_STAGE_FRAGMENT_BIT};
        const VkShaderEXT shaders[] = {input.vertex, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, input.fragment};
        vk.vkCmdBindShadersEXT(cb, 5, stages, shaders);
        set_shader_object_state(device, cb, targets);
    }
    set_vertex_input(device, cb, feed);
    // The set goes to set number 1 of the layout; set 0 is not bound here.
    if (set) vk.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 1, 1, &*set, 0, nullptr);
    // Three vertices and one instance draw a single triangle of the triangle-list topology.
    vk.vkCmdDraw(cb, 3, 1, 0, 0);
    vk.vkCmdEndRendering(cb);

    for (std::uint32_t i = 0; i < targets; ++i) {
        const VkImageMemoryBarrier barrier = colour_barrier(images[i].image.get(), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                                nullptr, 1, &barrier);
        VkBufferImageCopy copy{};
        // Target i lands at i * kTargetBytes, so target 2 starts at 2 * kTargetBytes; the readback
        // buffer draw_and_read makes holds targets * kTargetBytes bytes.
        copy.bufferOffset = VkDeviceSize(i) * kTargetBytes;
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {kTargetSide, kTargetSide, 1};
        vk.vkCmdCopyImageToBuffer(cb, images[i].image.get(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &copy);
    }
    // Without this barrier the transfer writes would not be guaranteed visible to the host read
    // that follows the fence wait.
    VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0, nullptr, 0, nullptr);
}

// The first dynamic-state command of shader objects that the device did not give.
std::optional<std::string_view> missing_state_command(const DeviceCommands& vk) {
// Expands to one null check per command in the device's shader-object state list, returning the
// name of the first absent one in list order.
#define VANTOREL_VK_CHECK(name)                                                                                  \
    if (!vk.name) return #name;
    VANTOREL_VK_SHADER_OBJECT_STATE_COMMANDS(VANTOREL_VK_CHECK)
#undef VANTOREL_VK_CHECK
    return std::nullopt;
}

// Submits one command buffer and blocks until it completes. It uses a new fence per call, released
// on every return, and waits with the largest timeout.
Result<void> submit_and_wait(const ProbeDevice& device, VkCommandBuffer cb) {
    const DeviceCommands& vk = device.vk;
    VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence_handle = VK_NULL_HANDLE;
    if (VkResult r = vk.vkCreateFence(device.device, &fence_info, nullptr, &fence_handle); r != VK_SUCCESS)
        return fail(vk_error_text("fence", r));
    const Owned<VkFence> fence(device.device, vk.vkDestroyFence, fence_handle);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    if (VkResult r = vk.vkQueueSubmit(device.queue, 1, &submit, fence.get()); r != VK_SUCCESS)
        return fail(vk_error_text("submit", r));
    // fence_handle is the same handle that fence owns.
    if (VkResult r = vk.vkWaitForFences(device.device, 1, &fence_handle, VK_TRUE, std::numeric_limits<std::uint64_t>::max());
        r != VK_SUCCESS)
        return fail(vk_error_text("fence", r));
    return {};
}

}  // namespace

// A null module gives a layout with no bindings, which can fill a set slot. Otherwise each binding
// holds one descriptor of its kind, visible to the module's stages.
Result<Owned<VkDescriptorSetLayout>> create_set_layout(const ProbeDevice& device, const SpirvModule* module) {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    if (module) {
        for (const ModuleBinding& b : module->bindings) {
            VkDescriptorSetLayoutBinding binding{};
            binding.binding = b.binding;
            binding.descriptorType = descriptor_type(b.kind);
            binding.descriptorCount = 1;
            binding.stageFlags = module->stage_flags;
            bindings.push_back(binding);
        }
    }
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = std::uint32_t(bindings.size());
    info.pBindings = bindings.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (VkResult r = device.vk.vkCreateDescriptorSetLayout(device.device, &info, nullptr, &layout); r != VK_SUCCESS)
        return fail(vk_error_text("set layout", r));
    return Owned<VkDescriptorSetLayout>(device.device, device.vk.vkDestroyDescriptorSetLayout, layout);
}

// An empty cache, created without initial data.
Result<Owned<VkPipelineCache>> create_pipeline_cache(const ProbeDevice& device) {
    VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    VkPipelineCache cache = VK_NULL_HANDLE;
    if (VkResult r = device.vk.vkCreatePipelineCache(device.device, &info, nullptr, &cache); r != VK_SUCCESS)
        return fail(vk_error_text("pipeline cache", r));
    return Owned<VkPipelineCache>(device.device, device.vk.vkDestroyPipelineCache, cache);
}

// Always exactly two set layouts, set0 then set1; independent_sets adds the independent-sets flag
// used with pipeline libraries.
Result<Owned<VkPipelineLayout>> create_pipeline_layout(const ProbeDevice& device, VkDescriptorSetLayout set0,
                                                       VkDescriptorSetLayout set1, bool independent_sets) {
    const VkDescriptorSetLayout sets[] = {set0, set1};
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.flags = independent_sets ? VK_PIPELINE_LAYOUT_CREATE_INDEPENDENT_SETS_BIT_EXT : 0;
    info.setLayoutCount = 2;
    info.pSetLayouts = sets;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (VkResult r = device.vk.vkCreatePipelineLayout(device.device, &info, nullptr, &layout); r != VK_SUCCESS)
        return fail(vk_error_text("pipeline layout", r));
    return Owned<VkPipelineLayout>(device.device, device.vk.vkDestroyPipelineLayout, layout);
}

// Builds either a library piece or a whole pipeline from request and returns the raw VkResult on
// failure, leaving callers to word it, as in "vertex input library: {}". The shader modules live
// in shader_modules until the function returns, after the pipeline has been created from them.
VkResultOr<Owned<VkPipeline>> create_pipeline_piece(const ProbeDevice& device, const PieceRequest& request) {
    const DeviceCommands& vk = device.vk;
    std::vector<Owned<VkShaderModule>> shader_modules;
    std::vector<VkPipelineShaderStageCreateInfo> stages;
    for (const SpirvModule* module : request.modules) {
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        info.codeSize = module->words.size() * sizeof(std::uint32_t);
        info.pCode = module->words.data();
        VkShaderModule shader = VK_NULL_HANDLE;
        if (VkResult r = vk.vkCreateShaderModule(device.device, &info, nullptr, &shader); r != VK_SUCCESS)
            return tl::unexpected(r);
        shader_modules.emplace_back(device.device, vk.vkDestroyShaderModule, shader);
        VkPipelineShaderStageCreateInfo stage{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        // Each module's stage flags must hold one stage bit, since they are used directly as the
        // stage.
        stage.stage = VkShaderStageFlagBits(module->stage_flags);
        stage.module = shader;
        stage.pName = request.entry_name;
        stages.push_back(stage);
    }
    const FixedState state(request);
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    // Library pieces chain the library info, which itself chains rendering; a whole pipeline
    // chains the rendering info directly.
    info.pNext = request.library ? static_cast<const void*>(&state.library) : static_cast<const void*>(&state.rendering);
    info.flags = request.flags;
    info.stageCount = std::uint32_t(stages.size());
    info.pStages = stages.data();
    info.pVertexInputState = &state.vertex_input;
    info.pInputAssemblyState = &state.assembly;
    info.pViewportState = &state.viewport;
    info.pRasterizationState = &state.raster;
    info.pMultisampleState = &state.multisample;
    info.pDepthStencilState = &state.depth;
    info.pColorBlendState = &state.blend;
    info.pDynamicState = &state.dynamic;
    info.layout = request.layout;
    // -1 names no base pipeline.
    info.basePipelineIndex = -1;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult r = vk.vkCreateGraphicsPipelines(device.device, request.cache, 1, &info, nullptr, &pipeline);
    // The handle is handed to Owned before r is checked, so the failure path releases it as well.
    Owned<VkPipeline> owned(device.device, vk.vkDestroyPipeline, pipeline);
    if (r != VK_SUCCESS) return tl::unexpected(r);
    return owned;
}

// Links four pieces into one pipeline. All state comes from the pieces, so only the layout, the
// cache and, when optimise is set, the link-time optimisation flag are given.
VkResultOr<Owned<VkPipeline>> link_pieces(const ProbeDevice& device, const std::array<VkPipeline, 4>& pieces,
                                          VkPipelineLayout layout, bool optimise, VkPipelineCache cache) {
    VkPipelineLibraryCreateInfoKHR libraries{VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR};
    libraries.libraryCount = std::uint32_t(pieces.size());
    libraries.pLibraries = pieces.data();
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &libraries;
    info.flags = optimise ? kLinkTimeOptimisation : 0;
    info.layout = layout;
    info.basePipelineIndex = -1;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult r = device.vk.vkCreateGraphicsPipelines(device.device, cache, 1, &info, nullptr, &pipeline);
    Owned<VkPipeline> owned(device.device, device.vk.vkDestroyPipeline, pipeline);
    if (r != VK_SUCCESS) return tl::unexpected(r);
    return owned;
}

// Creates the vertex and fragment shaders in one call, the vertex one naming fragment as its next
// stage. No link flag is set, so each is a separate unlinked shader; both use the same two set
// layouts and entry name.
VkResultOr<ShaderPair> create_shader_pair(const ProbeDevice& device, const SpirvModule& vertex, const SpirvModule& fragment,
                                          const char* entry_name, const std::array<VkDescriptorSetLayout, 2>& set_layouts) {
    VkShaderCreateInfoEXT infos[2];
    const SpirvModule* modules[2] = {&vertex, &fragment};
    for (int i = 0; i < 2; ++i) {
        VkShaderCreateInfoEXT& info = infos[i];
        // Reassigning from a fresh struct zeroes the flags, push constants and specialisation info
        // of each element of the uninitialised array.
        info = VkShaderCreateInfoEXT{VK_STRUCTURE_TYPE_SHADER_CREATE_INFO_EXT};
        info.stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
        info.nextStage = i == 0 ? VK_SHADER_STAGE_FRAGMENT_BIT : 0;
        info.codeType = VK_SHADER_CODE_TYPE_SPIRV_EXT;
        info.codeSize = modules[i]->words.size() * sizeof(std::uint32_t);
        info.pCode = modules[i]->words.data();
        info.pName = entry_name;
        info.setLayoutCount = 2;
        info.pSetLayouts = set_layouts.data();
    }
    VkShaderEXT shaders[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    const VkResult r = device.vk.vkCreateShadersEXT(device.device, 2, infos, nullptr, shaders);
    // Both handles are wrapped before r is checked, so whatever the call wrote is released on
    // failure too.
    ShaderPair pair{Owned<VkShaderEXT>(device.device, device.vk.vkDestroyShaderEXT, shaders[0]),
                    Owned<VkShaderEXT>(device.device, device.vk.vkDestroyShaderEXT, shaders[1])};
    if (r != VK_SUCCESS) return tl::unexpected(r);
    return pair;
}

// Makes a kTargetSide square, single-sample, single-level 2D image in device-local memory with a
// 2D view. Each piece goes into target as soon as it exists, so an early return releases what was
// already made.
Result<TargetImage> create_target_image(const ProbeDevice& device, VkFormat format, VkImageUsageFlags usage) {
    const DeviceCommands& vk = device.vk;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {kTargetSide, kTargetSide, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;
    if (VkResult r = vk.vkCreateImage(device.device, &info, nullptr, &image); r != VK_SUCCESS)
        return fail(vk_error_text("image", r));
    TargetImage target;
    target.image = Owned<VkImage>(device.device, vk.vkDestroyImage, image);
    VkMemoryRequirements requirements;
    vk.vkGetImageMemoryRequirements(device.device, image, &requirements);
    // Device-local only: the image is read back through a copy, not mapped.
    auto memory = allocate_memory(device, requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!memory) return tl::unexpected(memory.error());
    target.memory = std::move(*memory);
    if (VkResult r = vk.vkBindImageMemory(device.device, image, target.memory.get(), 0); r != VK_SUCCESS)
        return fail(vk_error_text("bind", r));
    VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (VkResult r = vk.vkCreateImageView(device.device, &view_info, nullptr, &view); r != VK_SUCCESS)
        return fail(vk_error_text("view", r));
    target.view = Owned<VkImageView>(device.device, vk.vkDestroyImageView, view);
    return target;
}

// Makes a buffer in host-visible, coherent memory, mapped over its whole size for its lifetime and
// unmapped by OwnedMapping. Coherent memory needs no flush or invalidate around host access.
Result<HostBuffer> create_host_buffer(const ProbeDevice& device, VkDeviceSize size, VkBufferUsageFlags usage) {
    const DeviceCommands& vk = device.vk;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (VkResult r = vk.vkCreateBuffer(device.device, &info, nullptr, &buffer); r != VK_SUCCESS)
        return fail(vk_error_text("buffer", r));
    HostBuffer host;
    host.size = size;
    host.buffer = Owned<VkBuffer>(device.device, vk.vkDestroyBuffer, buffer);
    VkMemoryRequirements requirements;
    vk.vkGetBufferMemoryRequirements(device.device, buffer, &requirements);
    auto memory =
        allocate_memory(device, requirements, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (!memory) return tl::unexpected(memory.error());
    host.memory = std::move(*memory);
    if (VkResult r = vk.vkBindBufferMemory(device.device, buffer, host.memory.get(), 0); r != VK_SUCCESS)
        return fail(vk_error_text("bind", r));
    void* data = nullptr;
    if (VkResult r = vk.vkMapMemory(device.device, host.memory.get(), 0, size, 0, &data); r != VK_SUCCESS)
        return fail(vk_error_text("map", r));
    host.mapping = OwnedMapping(device.device, vk.vkUnmapMemory, host.memory.get(), data);
    return host;
}

// Resets the view first, then the image, then the memory, because the view refers to the image and
// the image is bound to the memory.
void destroy_target_image(TargetImage& image) {
    image.view.reset();
    image.image.reset();
    image.memory.reset();
}

// Allocates one set per layout, in the same order; the sets come from pool as raw handles, not
// wrapped in Owned.
VkResultOr<std::vector<VkDescriptorSet>> allocate_descriptor_sets(const ProbeDevice& device, VkDescriptorPool pool,
                                                                  std::span<const VkDescriptorSetLayout> layouts) {
    VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    info.descriptorPool = pool;
    info.descriptorSetCount = std::uint32_t(layouts.size());
    info.pSetLayouts = layouts.data();
    std::vector<VkDescriptorSet> sets(layouts.size());
    if (VkResult r = device.vk.vkAllocateDescriptorSets(device.device, &info, sets.data()); r != VK_SUCCESS)
        return tl::unexpected(r);
    return sets;
}

// Runs one draw of input into targets fresh colour images and returns their pixels, target after
// target. Failures come back as text naming the step that failed.
Result<std::vector<std::uint8_t>> draw_and_read(const ProbeDevice& device, const DrawInput& input, VkPipelineLayout layout,
                                                std::optional<VkDescriptorSet> set, std::uint32_t targets,
                                                std::optional<VertexFeed> feed) {
    const DeviceCommands& vk = device.vk;
    // Only the shader-object path needs the dynamic-state commands, so a pipeline draw skips this
    // check.
    if (!input.pipeline)
        if (const auto missing = missing_state_command(vk)) return fail(fmt::format("shader objects: no {}", *missing));
    std::vector<TargetImage> images;
    for (std::uint32_t i = 0; i < targets; ++i) {
        auto image = create_target_image(device, kTargetFormat, kTargetUsage);
        if (!image) return tl::unexpected(image.error());
        images.push_back(std::move(*image));
    }
    // Vulkan has no buffer of zero bytes: a draw without targets reads nothing back.
    std::optional<HostBuffer> readback;
    // Vulkan has no zero-byte buffer, so with 0 targets readback stays empty and record_draw gets
    // a null buffer it never copies into.
    if (targets > 0) {
        auto buffer = create_host_buffer(device, VkDeviceSize(targets) * kTargetBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        if (!buffer) return tl::unexpected(buffer.error());
        readback = std::move(*buffer);
    }

    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = device.command_pool.get();
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (VkResult r = vk.vkAllocateCommandBuffers(device.device, &allocate, &cb); r != VK_SUCCESS)
        return fail(vk_error_text("command buffer", r));
    // Frees the command buffer on every return from here on.
    const OwnedCommandBuffer commands(device.device, device.command_pool.get(), vk.vkFreeCommandBuffers, cb);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    // Recorded for a single submission.
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VkResult r = vk.vkBeginCommandBuffer(cb, &begin); r != VK_SUCCESS) return fail(vk_error_text("begin", r));
    record_draw(device, cb, input, layout, set, images, readback ? readback->buffer.get() : VK_NULL_HANDLE, feed);
    if (VkResult r = vk.vkEndCommandBuffer(cb); r != VK_SUCCESS) return fail(vk_error_text("end", r));
    if (auto done = submit_and_wait(device, cb); !done) return tl::unexpected(done.error());

    // Holds targets * kTargetBytes bytes, laid out as the copies wrote them; 0 targets give an
    // empty vector.
    std::vector<std::uint8_t> bytes(std::size_t(targets) * kTargetBytes);
    // Read only after submit_and_wait has returned, with the host barrier recorded, so the copied
    // pixels are in the coherent mapping.
    if (readback) std::memcpy(bytes.data(), readback->data(), bytes.size());
    return bytes;
}

}  // namespace vantorel::tools::vk_probe
