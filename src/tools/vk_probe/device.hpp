// The probe's Vulkan context: the loader opened at run time, the instance (with
// the validation layer and its messenger when asked), the chosen physical device
// and its checks, the logical device with its command tables, the graphics queue
// and one command pool. Built once per run by `open_probe_device`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "tools/vk_probe/owners.hpp"
#include "tools/vk_probe/vulkan.hpp"

namespace vantorel::tools::vk_probe {

// The device extensions the probe needs, looked for in this order; the first one
// missing names the failure. No option relaxes them.
inline constexpr std::array<std::string_view, 4> kRequiredExtensions = {
    "VK_KHR_pipeline_library", "VK_EXT_graphics_pipeline_library", "VK_EXT_shader_object",
    "VK_EXT_vertex_input_dynamic_state"};
// Enabled when the device has it.
inline constexpr std::string_view kLegacyVertexAttributes = "VK_EXT_legacy_vertex_attributes";

inline constexpr std::uint32_t kPreferredVendor = 0x10DE;
inline constexpr const char* kLoaderLibrary = "libvulkan.so.1";
inline constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// The feature structures the device is asked for, chained in the order
// VkPhysicalDeviceFeatures2, legacy vertex attributes (when the extension is
// there), vertex input dynamic state, shader object, graphics pipeline library,
// Vulkan 1.3, 1.2, 1.1. The chain points into the object: it neither moves nor copies.
struct FeatureChain {
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceLegacyVertexAttributesFeaturesEXT legacy{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LEGACY_VERTEX_ATTRIBUTES_FEATURES_EXT};
    VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT};
    VkPhysicalDeviceShaderObjectFeaturesEXT shader_object{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_FEATURES_EXT};
    VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT library{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT};
    VkPhysicalDeviceVulkan13Features core13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features core12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan11Features core11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};

    explicit FeatureChain(bool with_legacy);
    FeatureChain(const FeatureChain&) = delete;
    FeatureChain& operator=(const FeatureChain&) = delete;
};

// The features the probe needs, by name; each reads its flag from a chain.
struct RequiredFeature {
    std::string_view name;
    VkBool32 (*read)(const FeatureChain&);
};
extern const std::array<RequiredFeature, 4> kRequiredFeatures;

// Runs its action once when it goes out of scope (unless moved from).
class Cleanup {
public:
    Cleanup() = default;
    explicit Cleanup(std::function<void()> action) : action_(std::move(action)) {}
    Cleanup(Cleanup&& other) noexcept : action_(std::exchange(other.action_, nullptr)) {}
    Cleanup& operator=(Cleanup&& other) noexcept {
        if (this != &other) {
            run();
            action_ = std::exchange(other.action_, nullptr);
        }
        return *this;
    }
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;
    ~Cleanup() { run(); }

private:
    void run() {
        if (action_) std::exchange(action_, nullptr)();
    }
    std::function<void()> action_;
};

// The Vulkan context of one probe run. Its members go in reverse order of
// declaration: the device is waited for, then the command pool, the device, the
// debug messenger, the instance and the loader are released.
struct ProbeDevice {
    void* loader = nullptr;
    Cleanup release_loader;
    InstanceCommands instance_commands;
    VkInstance instance = VK_NULL_HANDLE;
    Cleanup destroy_instance;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    Cleanup destroy_messenger;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    DeviceCommands vk;
    VkDevice device = VK_NULL_HANDLE;
    Cleanup destroy_device;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    Owned<VkCommandPool> command_pool;
    Cleanup wait_idle;

    VkPhysicalDeviceMemoryProperties memory{};
    std::string name;
    std::string driver;
    bool legacy_vertex_attributes = false;
    bool validation = false;
    std::uint32_t max_uniform_buffer_range = 0;
};

// Opens the loader, makes the instance (with the validation layer, synchronization
// validation and the messenger when `validate`), chooses and checks the physical
// device, prints the "libraries" line, and makes the device, queue and pool.
Result<ProbeDevice> open_probe_device(bool validate);

struct LogicalDevice {
    VkDevice device = VK_NULL_HANDLE;
    DeviceCommands commands;
};

// vkCreateDevice without allocation callbacks and the device's command tables. A
// command the device does not give counts as VK_ERROR_INITIALIZATION_FAILED (the
// device is destroyed again).
tl::expected<LogicalDevice, VkResult> create_logical_device(const InstanceCommands& instance, VkPhysicalDevice physical,
                                                            const VkDeviceCreateInfo& info);

// The index of the first device of the preferred vendor, else 0.
std::size_t choose_device(std::span<const std::uint32_t> vendor_ids);

// "{major}.{minor}": `driverVersion` >> 22, then bits 14 to 21.
std::string driver_text(std::uint32_t driver_version);

// The name up to the first NUL, invalid UTF-8 replaced; "?" without a NUL.
std::string device_name_text(std::span<const char, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE> name);

// The validation counters of the process: errors, layout reports (messages naming
// the layout identifier below) and printed messages. Never reset.
struct ValidationCounters {
    std::atomic<std::uint32_t> errors{0};
    std::atomic<std::uint32_t> layout_reports{0};
    std::atomic<std::uint32_t> printed{0};
};
ValidationCounters& validation_counters();

inline constexpr std::string_view kLayoutReportId = "VUID-StandaloneSpirv-None-10684";
inline constexpr std::uint32_t kPrintedMessages = 40;

// Counts one validation message and prints it to `sink` ("validation {severity}:
// {message}") while fewer than 40 were printed. A layout report is only counted.
void count_validation_message(ValidationCounters& counters, VkDebugUtilsMessageSeverityFlagsEXT severity,
                              std::string_view message, std::FILE* sink);

// The messenger's callback: `count_validation_message` on the process's counters
// and standard error. Returns VK_FALSE.
VKAPI_ATTR VkBool32 VKAPI_CALL vk_debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                 VkDebugUtilsMessageTypeFlagsEXT types,
                                                 const VkDebugUtilsMessengerCallbackDataEXT* data, void* user_data);

}  // namespace vantorel::tools::vk_probe
