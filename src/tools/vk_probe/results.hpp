// Texts of Vulkan values in the probe's messages: results, validation severities
// and memory property flags.
#pragma once

#include <string>
#include <string_view>

#include "tools/vk_probe/vulkan.hpp"

namespace vantorel::tools::vk_probe {

// A result as the probe prints it: a fixed description from -13 to 5, else the
// registry's enumerant name without "VK_" (the core name before an extension's
// alias), else the signed number.
std::string vk_result_text(VkResult result);

// The enumerant name without "VK_" of every result, the described ones too
// ("SUCCESS", "ERROR_DEVICE_LOST"); the signed number for an unknown value.
std::string vk_result_name(VkResult result);

// "{operation}: {result text}".
std::string vk_error_text(std::string_view operation, VkResult result);

// The set severity bits by name (VERBOSE, INFO, WARNING, ERROR), lowest bit
// first, joined by " | ".
std::string severity_text(VkDebugUtilsMessageSeverityFlagsEXT severity);

// The property flags by name without prefix and suffix, lowest bit first, joined by
// " | " ("HOST_VISIBLE | HOST_COHERENT").
std::string memory_property_text(VkMemoryPropertyFlags flags);

}  // namespace vantorel::tools::vk_probe
