// Selects the newer Vulkan software driver (lavapipe with shader objects) that
// scripts/setup unpacks into target/mesa, for this process and the programs it
// starts: its ICD file, and its libdrm (loaded now, and on LD_LIBRARY_PATH for
// children). Children run without leak checking: the driver's own allocations
// outlive the device.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vantorel::testing {

inline std::filesystem::path newer_driver_folder() { return std::filesystem::path(VANTOREL_SOURCE_DIR) / "target" / "mesa"; }

// "" when selected, else why not, naming the setup step.
inline std::string use_newer_driver() {
    const std::filesystem::path mesa = newer_driver_folder();
    const std::filesystem::path icd = mesa / "lvp_icd.json";
    if (!std::filesystem::exists(icd))
        return "no " + icd.string() +
               ": run scripts/setup, whose step scripts/unpack-lavapipe target/mesa unpacks the newer lavapipe";
    const std::filesystem::path libraries = mesa / "usr" / "lib" / "x86_64-linux-gnu";
    ::setenv("VK_ICD_FILENAMES", icd.c_str(), 1);
    ::setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::dlopen((libraries / "libdrm.so.2").c_str(), RTLD_NOW | RTLD_GLOBAL);
    return "";
}

// The validation layer's own settings for --validate runs. Debian's layer
// (1.3.239) predates VK_EXT_shader_object and VK_EXT_legacy_vertex_attributes: it
// would wrap handles that it then passes unwrapped to commands it does not know
// (vkCreateShadersEXT), so handle wrapping is off; and it reports the two
// extensions' feature structures in the device's create info as unknown
// (VUID-VkDeviceCreateInfo-pNext-pNext); and it asks a link of library pieces
// for a colour blend state of its own, though the link takes its fragment output
// state from its fragment output piece (VUID-VkGraphicsPipelineCreateInfo-renderPass-06054).
// These two are filtered out.
inline constexpr const char* kPredatedMessageIds =
    "VUID-VkDeviceCreateInfo-pNext-pNext:VUID-VkGraphicsPipelineCreateInfo-renderPass-06054";

// The layer keeps some of its allocations until the process ends; it stays
// loaded so that a leak check can name it (see kValidationLayerLeaks).
inline void use_validation_settings() {
    ::dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
    ::setenv("VK_LAYER_DISABLES", "VK_VALIDATION_FEATURE_DISABLE_UNIQUE_HANDLES_EXT", 1);
    ::setenv("VK_LAYER_MESSAGE_ID_FILTER", kPredatedMessageIds, 1);
}

// LeakSanitizer suppressions for what the validation layer never frees, and for
// driver memory of an object a test leaks on purpose to see the layer report it.
inline constexpr const char* kValidationLayerLeaks =
    "leak:libVkLayer_khronos_validation.so\n"
    "leak:libvulkan_lvp.so\n";

}  // namespace vantorel::testing
