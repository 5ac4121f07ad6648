/*
 * Turns VkResult values and two kinds of flag masks into the probe's texts. Results are looked up
 * by value in a fixed table of 46 rows. Flags are named by walking a table of bits in its own
 * order and joining the names that are set.
 */
#include "tools/vk_probe/results.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace vantorel::tools::vk_probe {
namespace {

// One known result: its value compared as a signed 32-bit number, its name without prefix, and a
// description used in place of the name when not empty.
struct ResultRow {
    std::int32_t value;
    std::string_view name;
    std::string_view description;  // empty outside -13 to 5
};

// Every result of the Vulkan registry under its current core name.
constexpr std::array<ResultRow, 46> kResults{{
    {0, "SUCCESS", "Command completed successfully"},
    {1, "NOT_READY", "A fence or query has not yet completed"},
    {2, "TIMEOUT", "A wait operation has not completed in the specified time"},
    {3, "EVENT_SET", "An event is signaled"},
    {4, "EVENT_RESET", "An event is unsignaled"},
    {5, "INCOMPLETE", "A return array was too small for the result"},
    {-1, "ERROR_OUT_OF_HOST_MEMORY", "A host memory allocation has failed"},
    {-2, "ERROR_OUT_OF_DEVICE_MEMORY", "A device memory allocation has failed"},
    {-3, "ERROR_INITIALIZATION_FAILED", "Initialization of an object has failed"},
    {-4, "ERROR_DEVICE_LOST",
     "The logical device has been lost. See "
     "<https://registry.khronos.org/vulkan/specs/1.3-extensions/html/vkspec.html#devsandqueues-lost-device>"},
    {-5, "ERROR_MEMORY_MAP_FAILED", "Mapping of a memory object has failed"},
    {-6, "ERROR_LAYER_NOT_PRESENT", "Layer specified does not exist"},
    {-7, "ERROR_EXTENSION_NOT_PRESENT", "Extension specified does not exist"},
    {-8, "ERROR_FEATURE_NOT_PRESENT", "Requested feature is not available on this device"},
    {-9, "ERROR_INCOMPATIBLE_DRIVER", "Unable to find a Vulkan driver"},
    {-10, "ERROR_TOO_MANY_OBJECTS", "Too many objects of the type have already been created"},
    {-11, "ERROR_FORMAT_NOT_SUPPORTED", "Requested format is not supported on this device"},
    {-12, "ERROR_FRAGMENTED_POOL", "A requested pool allocation has failed due to fragmentation of the pool's memory"},
    {-13, "ERROR_UNKNOWN", "An unknown error has occurred, due to an implementation or application bug"},
    {-1000069000, "ERROR_OUT_OF_POOL_MEMORY", ""},
    {-1000072003, "ERROR_INVALID_EXTERNAL_HANDLE", ""},
    {-1000161000, "ERROR_FRAGMENTATION", ""},
    {-1000257000, "ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS", ""},
    {1000297000, "PIPELINE_COMPILE_REQUIRED", ""},
    {-1000174001, "ERROR_NOT_PERMITTED", ""},
    {-1000000000, "ERROR_SURFACE_LOST_KHR", ""},
    {-1000000001, "ERROR_NATIVE_WINDOW_IN_USE_KHR", ""},
    {1000001003, "SUBOPTIMAL_KHR", ""},
    {-1000001004, "ERROR_OUT_OF_DATE_KHR", ""},
    {-1000003001, "ERROR_INCOMPATIBLE_DISPLAY_KHR", ""},
    {-1000011001, "ERROR_VALIDATION_FAILED_EXT", ""},
    {-1000012000, "ERROR_INVALID_SHADER_NV", ""},
    {-1000023000, "ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR", ""},
    {-1000023001, "ERROR_VIDEO_PICTURE_LAYOUT_NOT_SUPPORTED_KHR", ""},
    {-1000023002, "ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR", ""},
    {-1000023003, "ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR", ""},
    {-1000023004, "ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR", ""},
    {-1000023005, "ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR", ""},
    {-1000158000, "ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT", ""},
    {-1000255000, "ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT", ""},
    {1000268000, "THREAD_IDLE_KHR", ""},
    {1000268001, "THREAD_DONE_KHR", ""},
    {1000268002, "OPERATION_DEFERRED_KHR", ""},
    {1000268003, "OPERATION_NOT_DEFERRED_KHR", ""},
    {-1000338000, "ERROR_COMPRESSION_EXHAUSTED_EXT", ""},
    {1000482000, "INCOMPATIBLE_SHADER_BINARY_EXT", ""},
}};

// Linear scan in which the first row with the same value wins; an unknown value gives nullptr,
// which both callers turn into the signed number.
const ResultRow* find_result(VkResult result) {
    for (const ResultRow& row : kResults)
        if (row.value == std::int32_t(result)) return &row;
    return nullptr;
}

struct FlagName {
    std::uint32_t bit;
    std::string_view name;
};

// Table order is output order, and these rows run from the lowest bit up, as do the memory
// property rows below.
constexpr std::array<FlagName, 4> kSeverities{{
    {VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT, "VERBOSE"},
    {VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, "INFO"},
    {VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, "WARNING"},
    {VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, "ERROR"},
}};

// Bits not listed here never appear in the text, since flag_names only walks the table.
constexpr std::array<FlagName, 6> kMemoryProperties{{
    {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, "DEVICE_LOCAL"},
    {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, "HOST_VISIBLE"},
    {VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, "HOST_COHERENT"},
    {VK_MEMORY_PROPERTY_HOST_CACHED_BIT, "HOST_CACHED"},
    {VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT, "LAZILY_ALLOCATED"},
    {VK_MEMORY_PROPERTY_PROTECTED_BIT, "PROTECTED"},
}};

// Flags of 0, or with only unlisted bits, give an empty string; HOST_VISIBLE together with
// HOST_COHERENT gives "HOST_VISIBLE | HOST_COHERENT".
template <std::size_t N>
std::string flag_names(std::uint32_t flags, const std::array<FlagName, N>& names) {
    std::string text;
    for (const FlagName& flag : names) {
        if (!(flags & flag.bit)) continue;
        // The separator goes only between names, never before the first.
        if (!text.empty()) text += " | ";
        text += flag.name;
    }
    return text;
}

}  // namespace

// For example, -1 gives "A host memory allocation has failed". -1000001004 gives
// "ERROR_OUT_OF_DATE_KHR" because its description is empty, and an unlisted 7 gives "7".
std::string vk_result_text(VkResult result) {
    const ResultRow* row = find_result(result);
    if (!row) return fmt::format("{}", std::int32_t(result));
    return std::string(row->description.empty() ? row->name : row->description);
}

// Same lookup, but always the name, so 0 gives "SUCCESS" rather than its description.
std::string vk_result_name(VkResult result) {
    const ResultRow* row = find_result(result);
    return row ? std::string(row->name) : fmt::format("{}", std::int32_t(result));
}

// For example, operation "memory" with result -1 gives "memory: A host memory allocation has
// failed".
std::string vk_error_text(std::string_view operation, VkResult result) {
    return fmt::format("{}: {}", operation, vk_result_text(result));
}

std::string severity_text(VkDebugUtilsMessageSeverityFlagsEXT severity) { return flag_names(severity, kSeverities); }

std::string memory_property_text(VkMemoryPropertyFlags flags) { return flag_names(flags, kMemoryProperties); }

}  // namespace vantorel::tools::vk_probe
