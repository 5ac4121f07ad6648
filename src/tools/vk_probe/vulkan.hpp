// The Vulkan declarations of the probe: Debian's headers (1.3.239) without
// prototypes (the loader is opened at run time), plus the two extensions those
// headers predate, VK_EXT_shader_object and VK_EXT_legacy_vertex_attributes,
// declared here from the Vulkan registry.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

#ifndef VK_EXT_shader_object
// This block is declared only when the included vulkan.h lacks the extension. A newer header skips
// the whole block, so nothing here is declared twice, and defining the name makes later checks of
// VK_EXT_shader_object see it as present.
#define VK_EXT_shader_object 1
// Extensions are matched by this exact string against what the driver reports, so its spelling
// must not change.
#define VK_EXT_SHADER_OBJECT_EXTENSION_NAME "VK_EXT_shader_object"
// An opaque handle which, like other non-dispatchable handles, is a pointer type on 64-bit builds
// and a 64-bit integer otherwise, so it compares with VK_NULL_HANDLE.
VK_DEFINE_NON_DISPATCHABLE_HANDLE(VkShaderEXT)

inline constexpr VkStructureType VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_FEATURES_EXT = VkStructureType(1000482000);
// These are typed constants rather than enum members, since the older header's enums cannot be
// extended. The values must equal the registry's, because drivers and layers recognise a chained
// structure by this number alone.
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_PROPERTIES_EXT = VkStructureType(1000482001);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_SHADER_CREATE_INFO_EXT = VkStructureType(1000482002);
inline constexpr VkObjectType VK_OBJECT_TYPE_SHADER_EXT = VkObjectType(1000482000);
// Positive, so by Vulkan's convention a status rather than an error. A check for negative results
// alone lets it through, while a comparison with VK_SUCCESS catches it.
inline constexpr VkResult VK_INCOMPATIBLE_SHADER_BINARY_EXT = VkResult(1000482000);

// SPIR-V code is given as bytes in codeSize. BINARY takes data read back earlier through
// vkGetShaderBinaryDataEXT.
typedef enum VkShaderCodeTypeEXT {
    VK_SHADER_CODE_TYPE_BINARY_EXT = 0,
    VK_SHADER_CODE_TYPE_SPIRV_EXT = 1,
    // Forces a 32-bit underlying type, so the codeType field has the size and offset the driver's
    // layout expects.
    VK_SHADER_CODE_TYPE_MAX_ENUM_EXT = 0x7FFFFFFF
} VkShaderCodeTypeEXT;

typedef VkFlags VkShaderCreateFlagsEXT;
// Set on each shader of one vkCreateShadersEXT call to have them linked together. Without it each
// stage is created on its own and can be bound beside any compatible other stage.
inline constexpr VkShaderCreateFlagsEXT VK_SHADER_CREATE_LINK_STAGE_BIT_EXT = 0x1;

// Chained through pNext when querying features and when creating the device. Member order and
// types must match the registry, because the driver reads the structure by its layout.
typedef struct VkPhysicalDeviceShaderObjectFeaturesEXT {
    VkStructureType sType;
    void* pNext;
    VkBool32 shaderObject;
} VkPhysicalDeviceShaderObjectFeaturesEXT;

// The UUID and version together identify which shader binaries this device accepts; a binary from
// a different pair fails with VK_INCOMPATIBLE_SHADER_BINARY_EXT.
typedef struct VkPhysicalDeviceShaderObjectPropertiesEXT {
    VkStructureType sType;
    void* pNext;
    uint8_t shaderBinaryUUID[VK_UUID_SIZE];
    uint32_t shaderBinaryVersion;
} VkPhysicalDeviceShaderObjectPropertiesEXT;

// One per stage: nextStage names the stages allowed to follow this one, codeSize counts the bytes
// at pCode, and pName is the entry point. A shader object takes its set layouts and push-constant
// ranges here directly, where a pipeline would take a pipeline layout, which is why
// create_shader_pair passes both set layouts.
typedef struct VkShaderCreateInfoEXT {
    VkStructureType sType;
    const void* pNext;
    VkShaderCreateFlagsEXT flags;
    VkShaderStageFlagBits stage;
    VkShaderStageFlags nextStage;
    VkShaderCodeTypeEXT codeType;
    size_t codeSize;
    const void* pCode;
    const char* pName;
    uint32_t setLayoutCount;
    const VkDescriptorSetLayout* pSetLayouts;
    uint32_t pushConstantRangeCount;
    const VkPushConstantRange* pPushConstantRanges;
    const VkSpecializationInfo* pSpecializationInfo;
} VkShaderCreateInfoEXT;

// Creates createInfoCount shaders in one call, writing one handle per create info into pShaders in
// the same order; pShaders must therefore have room for createInfoCount handles.
typedef VkResult(VKAPI_PTR* PFN_vkCreateShadersEXT)(VkDevice device, uint32_t createInfoCount,
                                                   const VkShaderCreateInfoEXT* pCreateInfos,
                                                   const VkAllocationCallbacks* pAllocator, VkShaderEXT* pShaders);
// Destroys one shader; it takes the same allocator, or null, that was given at creation.
typedef void(VKAPI_PTR* PFN_vkDestroyShaderEXT)(VkDevice device, VkShaderEXT shader, const VkAllocationCallbacks* pAllocator);
// Follows Vulkan's usual two-call pattern: with pData null it writes the needed size to pDataSize,
// and a second call with a buffer of that size copies the binary.
typedef VkResult(VKAPI_PTR* PFN_vkGetShaderBinaryDataEXT)(VkDevice device, VkShaderEXT shader, size_t* pDataSize, void* pData);
// pStages and pShaders are parallel arrays of stageCount entries; a null shader given for a stage
// unbinds that stage.
typedef void(VKAPI_PTR* PFN_vkCmdBindShadersEXT)(VkCommandBuffer commandBuffer, uint32_t stageCount,
                                                 const VkShaderStageFlagBits* pStages, const VkShaderEXT* pShaders);
#endif

#ifndef VK_EXT_legacy_vertex_attributes
// Same guard as above, for the extension whose feature decides whether the vertex-input part draws
// at all.
#define VK_EXT_legacy_vertex_attributes 1
#define VK_EXT_LEGACY_VERTEX_ATTRIBUTES_EXTENSION_NAME "VK_EXT_legacy_vertex_attributes"

// These values must also match the registry; the features structure chains into the same feature
// query as the shader-object one.
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LEGACY_VERTEX_ATTRIBUTES_FEATURES_EXT = VkStructureType(1000495000);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LEGACY_VERTEX_ATTRIBUTES_PROPERTIES_EXT = VkStructureType(1000495001);

// When legacyVertexAttributes is enabled, a vertex attribute's numeric type need not match the
// shader input's type. That is what makes the vertex-input part's UINT-as-vec4<f32> fetch defined.
typedef struct VkPhysicalDeviceLegacyVertexAttributesFeaturesEXT {
    VkStructureType sType;
    void* pNext;
    VkBool32 legacyVertexAttributes;
} VkPhysicalDeviceLegacyVertexAttributesFeaturesEXT;

// nativeUnalignedPerformance reports whether the device fetches attributes at unaligned offsets
// without a slowdown.
typedef struct VkPhysicalDeviceLegacyVertexAttributesPropertiesEXT {
    VkStructureType sType;
    void* pNext;
    VkBool32 nativeUnalignedPerformance;
} VkPhysicalDeviceLegacyVertexAttributesPropertiesEXT;
#endif

// X(name): the instance commands the probe calls.
#define VANTOREL_VK_INSTANCE_COMMANDS(X)                                                                     \
    X(vkDestroyInstance)                                                                                    \
    X(vkEnumeratePhysicalDevices)                                                                           \
    X(vkGetPhysicalDeviceProperties)                                                                        \
    X(vkGetPhysicalDeviceProperties2)                                                                       \
    X(vkGetPhysicalDeviceFeatures2)                                                                         \
    X(vkGetPhysicalDeviceQueueFamilyProperties)                                                             \
    X(vkGetPhysicalDeviceMemoryProperties)                                                                  \
    X(vkEnumerateDeviceExtensionProperties)                                                                 \
    X(vkCreateDevice)                                                                                       \
    X(vkGetDeviceProcAddr)

// X(name): the instance commands of VK_EXT_debug_utils, loaded with validation only.
#define VANTOREL_VK_DEBUG_COMMANDS(X)                                                                        \
    X(vkCreateDebugUtilsMessengerEXT)                                                                       \
    X(vkDestroyDebugUtilsMessengerEXT)

// X(name): the device commands of core Vulkan 1.0 to 1.3 that the probe calls.
#define VANTOREL_VK_CORE_DEVICE_COMMANDS(X)                                                                  \
    X(vkDestroyDevice)                                                                                      \
    X(vkGetDeviceQueue)                                                                                     \
    X(vkDeviceWaitIdle)                                                                                     \
    X(vkQueueSubmit)                                                                                        \
    X(vkQueueWaitIdle)                                                                                      \
    X(vkCreateCommandPool)                                                                                  \
    X(vkDestroyCommandPool)                                                                                 \
    X(vkAllocateCommandBuffers)                                                                             \
    X(vkFreeCommandBuffers)                                                                                 \
    X(vkBeginCommandBuffer)                                                                                 \
    X(vkEndCommandBuffer)                                                                                   \
    X(vkCreateFence)                                                                                        \
    X(vkDestroyFence)                                                                                       \
    X(vkWaitForFences)                                                                                      \
    X(vkCreateShaderModule)                                                                                 \
    X(vkDestroyShaderModule)                                                                                \
    X(vkCreateDescriptorSetLayout)                                                                          \
    X(vkDestroyDescriptorSetLayout)                                                                         \
    X(vkCreatePipelineLayout)                                                                               \
    X(vkDestroyPipelineLayout)                                                                              \
    X(vkCreatePipelineCache)                                                                                \
    X(vkDestroyPipelineCache)                                                                               \
    X(vkGetPipelineCacheData)                                                                               \
    X(vkCreateGraphicsPipelines)                                                                            \
    X(vkDestroyPipeline)                                                                                    \
    X(vkCreateImage)                                                                                        \
    X(vkDestroyImage)                                                                                       \
    X(vkGetImageMemoryRequirements)                                                                         \
    X(vkBindImageMemory)                                                                                    \
    X(vkCreateImageView)                                                                                    \
    X(vkDestroyImageView)                                                                                   \
    X(vkCreateBuffer)                                                                                       \
    X(vkDestroyBuffer)                                                                                      \
    X(vkGetBufferMemoryRequirements)                                                                        \
    X(vkBindBufferMemory)                                                                                   \
    X(vkAllocateMemory)                                                                                     \
    X(vkFreeMemory)                                                                                         \
    X(vkMapMemory)                                                                                          \
    X(vkUnmapMemory)                                                                                        \
    X(vkCreateSampler)                                                                                      \
    X(vkDestroySampler)                                                                                     \
    X(vkCreateDescriptorPool)                                                                               \
    X(vkDestroyDescriptorPool)                                                                              \
    X(vkAllocateDescriptorSets)                                                                             \
    X(vkUpdateDescriptorSets)                                                                               \
    X(vkCmdPipelineBarrier)                                                                                 \
    X(vkCmdBeginRendering)                                                                                  \
    X(vkCmdEndRendering)                                                                                    \
    X(vkCmdBindPipeline)                                                                                    \
    X(vkCmdBindDescriptorSets)                                                                              \
    X(vkCmdBindVertexBuffers)                                                                               \
    X(vkCmdSetViewport)                                                                                     \
    X(vkCmdSetScissor)                                                                                      \
    X(vkCmdDraw)                                                                                            \
    X(vkCmdCopyImageToBuffer)                                                                               \
    X(vkCmdCopyBufferToImage)                                                                               \
    X(vkCmdSetViewportWithCount)                                                                            \
    X(vkCmdSetScissorWithCount)                                                                             \
    X(vkCmdSetRasterizerDiscardEnable)                                                                      \
    X(vkCmdSetCullMode)                                                                                     \
    X(vkCmdSetFrontFace)                                                                                    \
    X(vkCmdSetDepthTestEnable)                                                                              \
    X(vkCmdSetDepthWriteEnable)                                                                             \
    X(vkCmdSetDepthBoundsTestEnable)                                                                        \
    X(vkCmdSetDepthBiasEnable)                                                                              \
    X(vkCmdSetStencilTestEnable)                                                                            \
    X(vkCmdSetPrimitiveTopology)                                                                            \
    X(vkCmdSetPrimitiveRestartEnable)

// X(name): the device commands of VK_EXT_shader_object and of
// VK_EXT_vertex_input_dynamic_state.
#define VANTOREL_VK_SHADER_OBJECT_COMMANDS(X)                                                                \
    X(vkCreateShadersEXT)                                                                                   \
    X(vkDestroyShaderEXT)                                                                                   \
    X(vkGetShaderBinaryDataEXT)                                                                             \
    X(vkCmdBindShadersEXT)                                                                                  \
    X(vkCmdSetVertexInputEXT)

// X(name): the dynamic-state commands that VK_EXT_shader_object shares with
// VK_EXT_extended_dynamic_state3. Draws with shader objects need them; a layer
// that knows them only from the latter extension (Debian's validation layer)
// gives none, so they may be missing without failing the device.
#define VANTOREL_VK_SHADER_OBJECT_STATE_COMMANDS(X)                                                          \
    X(vkCmdSetDepthClampEnableEXT)                                                                          \
    X(vkCmdSetPolygonModeEXT)                                                                               \
    X(vkCmdSetRasterizationSamplesEXT)                                                                      \
    X(vkCmdSetSampleMaskEXT)                                                                                \
    X(vkCmdSetAlphaToCoverageEnableEXT)                                                                     \
    X(vkCmdSetAlphaToOneEnableEXT)                                                                          \
    X(vkCmdSetLogicOpEnableEXT)                                                                             \
    X(vkCmdSetColorBlendEnableEXT)                                                                          \
    X(vkCmdSetColorWriteMaskEXT)

namespace vantorel::tools::vk_probe {

// Each X(name) becomes a member of type PFN_name, named after its command and null until loaded.
// Every listed command therefore needs a PFN typedef, which is why the extension blocks above
// declare one for each command they add. VK_NO_PROTOTYPES keeps vulkan.h's PFN types while
// dropping its function declarations.
#define VANTOREL_VK_MEMBER(name) PFN_##name name = nullptr;
// The debug members stay null unless validation is on, so any call through them must first check
// that they were loaded.
struct InstanceCommands {
    VANTOREL_VK_INSTANCE_COMMANDS(VANTOREL_VK_MEMBER)
    VANTOREL_VK_DEBUG_COMMANDS(VANTOREL_VK_MEMBER)
};
// One table serves one device. The shader-object state members may stay null even on a working
// device, so a draw with shader objects has to check them before calling.
struct DeviceCommands {
    VANTOREL_VK_CORE_DEVICE_COMMANDS(VANTOREL_VK_MEMBER)
    VANTOREL_VK_SHADER_OBJECT_COMMANDS(VANTOREL_VK_MEMBER)
    VANTOREL_VK_SHADER_OBJECT_STATE_COMMANDS(VANTOREL_VK_MEMBER)
};
#undef VANTOREL_VK_MEMBER

}  // namespace vantorel::tools::vk_probe
