/*
 * Builds the probe's Vulkan context one step after another: open_probe_device opens the loader
 * library, creates the instance (and the messenger when validating), picks a physical device,
 * checks its extensions and features, finds a graphics queue family, then creates the logical
 * device and command pool. Each step stores its handle in the shared ProbeDevice and installs a
 * Cleanup next to it. When a later step fails and returns early, the local ProbeDevice is
 * destroyed and releases what was already made. Command tables are filled by name through the
 * loader's lookup functions. The validation callback feeds process-wide atomic counters.
 */
#include "tools/vk_probe/device.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/output.hpp"
#include "common/text.hpp"
#include "tools/vk_probe/results.hpp"

namespace vantorel::tools::vk_probe {

// Each pNext points at the next structure, so one vkGetPhysicalDeviceFeatures2 call on `features`
// fills them all. Without the extension, `legacy` stays out of the chain and `features` points
// straight at `vertex_input`. `core11` ends the chain with its value-initialized null pNext.
FeatureChain::FeatureChain(bool with_legacy) {
    void* next = &vertex_input;
    if (with_legacy) {
        legacy.pNext = next;
        next = &legacy;
    }
    features.pNext = next;
    vertex_input.pNext = &shader_object;
    shader_object.pNext = &library;
    library.pNext = &core13;
    core13.pNext = &core12;
    core12.pNext = &core11;
}

// Each entry reads one flag from an already filled chain. open_probe_device fails on the first
// flag that is VK_FALSE, but its message names all four features together.
const std::array<RequiredFeature, 4> kRequiredFeatures{{
    {"graphicsPipelineLibrary", [](const FeatureChain& c) { return c.library.graphicsPipelineLibrary; }},
    {"shaderObject", [](const FeatureChain& c) { return c.shader_object.shaderObject; }},
    {"vertexInputDynamicState", [](const FeatureChain& c) { return c.vertex_input.vertexInputDynamicState; }},
    {"dynamicRendering", [](const FeatureChain& c) { return c.core13.dynamicRendering; }},
}};

namespace {

// Only warnings and errors are delivered to the callback; verbose and info messages never reach
// it.
constexpr VkDebugUtilsMessageSeverityFlagsEXT kMessengerSeverities =
    VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
constexpr VkDebugUtilsMessageTypeFlagsEXT kMessengerTypes = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;

Result<void> load_loader(ProbeDevice& probe) {
    // RTLD_NOW resolves the library's symbols when it is opened rather than on first use, and
    // RTLD_LOCAL keeps them out of the global symbol namespace.
    probe.loader = ::dlopen(kLoaderLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!probe.loader) {
        const char* why = ::dlerror();
        // dlerror can return null, so a fixed text stands in for the missing reason.
        return fail(fmt::format("Vulkan loader: {}", why ? why : "dlopen failed, but system did not report the error"));
    }
    // The dlclose action is installed only after a successful open, so a failed open never closes
    // a null handle.
    probe.release_loader = Cleanup([library = probe.loader] { ::dlclose(library); });
    return {};
}

PFN_vkGetInstanceProcAddr instance_proc_addr(void* loader) {
    return reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(loader, "vkGetInstanceProcAddr"));
}

// The macro expands to one lookup per command name. Every result is stored even after an earlier
// miss, and `complete` reports whether all of them resolved. The debug-utils commands are looked
// up only when `debug` is set, because the instance enables that extension only then.
bool load_instance_commands(PFN_vkGetInstanceProcAddr get, VkInstance instance, InstanceCommands& commands, bool debug) {
    bool complete = true;
#define VANTOREL_VK_LOAD(name)                                                                                   \
    commands.name = reinterpret_cast<PFN_##name>(get(instance, #name));                                          \
    complete = complete && commands.name != nullptr;
    VANTOREL_VK_INSTANCE_COMMANDS(VANTOREL_VK_LOAD)
    if (debug) {
        VANTOREL_VK_DEBUG_COMMANDS(VANTOREL_VK_LOAD)
    }
#undef VANTOREL_VK_LOAD
    return complete;
}

// The core and shader object commands decide `complete`. The state commands are looked up but may
// stay null without failing the load.
bool load_device_commands(PFN_vkGetDeviceProcAddr get, VkDevice device, DeviceCommands& commands) {
    bool complete = true;
#define VANTOREL_VK_LOAD(name)                                                                                   \
    commands.name = reinterpret_cast<PFN_##name>(get(device, #name));                                            \
    complete = complete && commands.name != nullptr;
    VANTOREL_VK_CORE_DEVICE_COMMANDS(VANTOREL_VK_LOAD)
    VANTOREL_VK_SHADER_OBJECT_COMMANDS(VANTOREL_VK_LOAD)
#undef VANTOREL_VK_LOAD
#define VANTOREL_VK_LOAD_OPTIONAL(name) commands.name = reinterpret_cast<PFN_##name>(get(device, #name));
    VANTOREL_VK_SHADER_OBJECT_STATE_COMMANDS(VANTOREL_VK_LOAD_OPTIONAL)
#undef VANTOREL_VK_LOAD_OPTIONAL
    return complete;
}

Result<void> create_instance(ProbeDevice& probe, bool validate) {
    const PFN_vkGetInstanceProcAddr get = instance_proc_addr(probe.loader);
    if (!get) return fail("Vulkan loader: Cannot load `vkGetInstanceProcAddr` symbol from library");
    const auto create =
        reinterpret_cast<PFN_vkCreateInstance>(get(VK_NULL_HANDLE, "vkCreateInstance"));
    if (!create) return fail(vk_error_text("instance", VK_ERROR_INITIALIZATION_FAILED));

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "vantorel vk-probe";
    app.apiVersion = VK_API_VERSION_1_3;
    const char* layers[] = {kValidationLayer};
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME};
    const VkValidationFeatureEnableEXT enabled[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
    VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = enabled;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    // Without `validate` the layer and extension arrays are built but never referenced, so the
    // instance gets no layers, no extensions and no synchronization validation.
    if (validate) {
        info.pNext = &features;
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = layers;
        info.enabledExtensionCount = 2;
        info.ppEnabledExtensionNames = extensions;
    }
    if (VkResult r = create(&info, nullptr, &probe.instance); r != VK_SUCCESS) return fail(vk_error_text("instance", r));
    // The destroy entry point is fetched from the new instance. Its Cleanup is installed before
    // the command tables load, so a failure there still destroys the instance.
    const auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(get(probe.instance, "vkDestroyInstance"));
    if (!destroy) return fail(vk_error_text("instance", VK_ERROR_INITIALIZATION_FAILED));
    probe.destroy_instance = Cleanup([destroy, instance = probe.instance] { destroy(instance, nullptr); });
    if (!load_instance_commands(get, probe.instance, probe.instance_commands, validate))
        return fail(vk_error_text("instance", VK_ERROR_INITIALIZATION_FAILED));
    return {};
}

// Uses the debug-utils commands, which are loaded only for a validating instance;
// open_probe_device calls this only when `validate` is set.
Result<void> create_messenger(ProbeDevice& probe) {
    VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    info.messageSeverity = kMessengerSeverities;
    info.messageType = kMessengerTypes;
    info.pfnUserCallback = vk_debug_callback;
    const InstanceCommands& vk = probe.instance_commands;
    if (VkResult r = vk.vkCreateDebugUtilsMessengerEXT(probe.instance, &info, nullptr, &probe.messenger); r != VK_SUCCESS)
        return fail(vk_error_text("debug messenger", r));
    // destroy_messenger is declared after destroy_instance in ProbeDevice, so it runs first and
    // the messenger goes before its instance.
    probe.destroy_messenger = Cleanup([destroy = vk.vkDestroyDebugUtilsMessengerEXT, instance = probe.instance,
                                       messenger = probe.messenger] { destroy(instance, messenger, nullptr); });
    return {};
}

Result<void> choose_physical_device(ProbeDevice& probe) {
    const InstanceCommands& vk = probe.instance_commands;
    std::uint32_t count = 0;
    // This is the two-call enumeration: the first call reads the count, the second fills the list.
    if (VkResult r = vk.vkEnumeratePhysicalDevices(probe.instance, &count, nullptr); r != VK_SUCCESS)
        return fail(vk_error_text("devices", r));
    std::vector<VkPhysicalDevice> devices(count);
    // Only errors fail the call. A positive VK_INCOMPLETE is accepted, and the resize keeps just
    // the entries actually written.
    if (VkResult r = vk.vkEnumeratePhysicalDevices(probe.instance, &count, devices.data()); r < VK_SUCCESS)
        return fail(vk_error_text("devices", r));
    devices.resize(count);
    if (devices.empty()) return fail("no Vulkan device");
    std::vector<std::uint32_t> vendors;
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties properties;
        vk.vkGetPhysicalDeviceProperties(device, &properties);
        vendors.push_back(properties.vendorID);
    }
    // For vendor IDs {X, kPreferredVendor, kPreferredVendor}, choose_device gives 1. When none
    // match it gives 0, which the empty check above makes a valid index.
    probe.physical = devices[choose_device(vendors)];
    VkPhysicalDeviceProperties properties;
    vk.vkGetPhysicalDeviceProperties(probe.physical, &properties);
    probe.name = device_name_text(std::span<const char, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE>(properties.deviceName));
    probe.driver = driver_text(properties.driverVersion);
    probe.max_uniform_buffer_range = properties.limits.maxUniformBufferRange;
    return {};
}

// Whether the device has the optional legacy vertex attributes extension.
Result<bool> check_extensions(const ProbeDevice& probe) {
    const InstanceCommands& vk = probe.instance_commands;
    std::uint32_t count = 0;
    if (VkResult r = vk.vkEnumerateDeviceExtensionProperties(probe.physical, nullptr, &count, nullptr); r != VK_SUCCESS)
        return fail(vk_error_text("extensions", r));
    std::vector<VkExtensionProperties> extensions(count);
    if (VkResult r = vk.vkEnumerateDeviceExtensionProperties(probe.physical, nullptr, &count, extensions.data()); r < VK_SUCCESS)
        return fail(vk_error_text("extensions", r));
    extensions.resize(count);
    // Each lookup is a linear scan. Comparing against the fixed char array reads the extension
    // name up to its NUL.
    const auto has = [&](std::string_view name) {
        return std::any_of(extensions.begin(), extensions.end(),
                           [&](const VkExtensionProperties& e) { return name == e.extensionName; });
    };
    // The first required name that is absent fails the run, and that name appears in the message.
    // The optional extension only decides the success value.
    for (std::string_view name : kRequiredExtensions)
        if (!has(name)) return fail(fmt::format("{}: no {}", probe.name, name));
    return has(kLegacyVertexAttributes);
}

void print_library_properties(const ProbeDevice& probe) {
    VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT library{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT};
    // The library properties are chained behind VkPhysicalDeviceProperties2 so a single query
    // fills them. Both flags are VkBool32 and print as 0 or 1.
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &library};
    probe.instance_commands.vkGetPhysicalDeviceProperties2(probe.physical, &properties);
    print_out("libraries    fast linking {}, independent interpolation {}\n", library.graphicsPipelineLibraryFastLinking,
              library.graphicsPipelineLibraryIndependentInterpolationDecoration);
}

// Returns the lowest family index whose flags include graphics. For families {transfer,
// graphics|compute} this gives 1, and with no families at all it fails.
Result<std::uint32_t> graphics_family(const ProbeDevice& probe) {
    std::uint32_t count = 0;
    probe.instance_commands.vkGetPhysicalDeviceQueueFamilyProperties(probe.physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    probe.instance_commands.vkGetPhysicalDeviceQueueFamilyProperties(probe.physical, &count, families.data());
    for (std::uint32_t i = 0; i < count; ++i)
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) return i;
    return fail("no graphics queue");
}

Result<void> create_device(ProbeDevice& probe, FeatureChain& chain, bool legacy) {
    std::vector<const char*> extensions;
    // The views are over string literals, so data() yields NUL-terminated names that Vulkan can
    // read.
    for (std::string_view name : kRequiredExtensions) extensions.push_back(name.data());
    if (legacy) extensions.push_back(kLegacyVertexAttributes.data());
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = probe.queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // The chain filled by the feature query is passed back unchanged, so every feature the device
    // reported is also enabled.
    info.pNext = &chain.features;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = std::uint32_t(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    auto device = create_logical_device(probe.instance_commands, probe.physical, info);
    if (!device) return fail(vk_error_text("device", device.error()));
    probe.device = device->device;
    probe.vk = device->commands;
    // destroy_device is declared after destroy_messenger, so the device is destroyed before the
    // messenger and the instance.
    probe.destroy_device = Cleanup([destroy = probe.vk.vkDestroyDevice, device = probe.device] { destroy(device, nullptr); });
    return {};
}

Result<void> create_command_pool(ProbeDevice& probe) {
    // Takes queue 0 of the chosen family, the only queue requested in create_device.
    probe.vk.vkGetDeviceQueue(probe.device, probe.queue_family, 0, &probe.queue);
    VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // This flag lets each command buffer from the pool be reset on its own.
    info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    info.queueFamilyIndex = probe.queue_family;
    VkCommandPool pool = VK_NULL_HANDLE;
    if (VkResult r = probe.vk.vkCreateCommandPool(probe.device, &info, nullptr, &pool); r != VK_SUCCESS)
        return fail(vk_error_text("command pool", r));
    probe.command_pool = Owned<VkCommandPool>(probe.device, probe.vk.vkDestroyCommandPool, pool);
    // wait_idle is the last member of ProbeDevice, so at teardown it runs first and the device is
    // idle before the pool is destroyed.
    probe.wait_idle = Cleanup([wait = probe.vk.vkDeviceWaitIdle, device = probe.device] { wait(device); });
    return {};
}

}  // namespace

tl::expected<LogicalDevice, VkResult> create_logical_device(const InstanceCommands& instance, VkPhysicalDevice physical,
                                                            const VkDeviceCreateInfo& info) {
    LogicalDevice made;
    if (VkResult r = instance.vkCreateDevice(physical, &info, nullptr, &made.device); r != VK_SUCCESS)
        return tl::unexpected(r);
    // When any required device command is missing, the new device is destroyed through a
    // separately fetched vkDestroyDevice, but only if that entry point exists.
    if (!load_device_commands(instance.vkGetDeviceProcAddr, made.device, made.commands)) {
        const auto destroy =
            reinterpret_cast<PFN_vkDestroyDevice>(instance.vkGetDeviceProcAddr(made.device, "vkDestroyDevice"));
        if (destroy) destroy(made.device, nullptr);
        return tl::unexpected(VK_ERROR_INITIALIZATION_FAILED);
    }
    return made;
}

Result<ProbeDevice> open_probe_device(bool validate) {
    ProbeDevice probe;
    probe.validation = validate;
    if (auto r = load_loader(probe); !r) return tl::unexpected(r.error());
    if (auto r = create_instance(probe, validate); !r) return tl::unexpected(r.error());
    // The messenger needs the debug-utils commands, which were loaded only for a validating
    // instance.
    if (validate)
        if (auto r = create_messenger(probe); !r) return tl::unexpected(r.error());
    if (auto r = choose_physical_device(probe); !r) return tl::unexpected(r.error());
    // The extension check has to come before the chain is built, because whether `legacy` joins
    // the chain depends on it.
    auto legacy = check_extensions(probe);
    if (!legacy) return tl::unexpected(legacy.error());
    FeatureChain chain(*legacy);
    // Queries every chained feature. The same chain, unchanged, later enables them in
    // create_device.
    probe.instance_commands.vkGetPhysicalDeviceFeatures2(probe.physical, &chain.features);
    for (const RequiredFeature& feature : kRequiredFeatures)
        if (!feature.read(chain))
            return fail(fmt::format("{}: pipeline libraries, shader objects, dynamic vertex input or dynamic rendering missing",
                                    probe.name));
    print_library_properties(probe);
    auto family = graphics_family(probe);
    if (!family) return tl::unexpected(family.error());
    // create_device reads queue_family, so it must be set before the device is made.
    probe.queue_family = *family;
    if (auto r = create_device(probe, chain, *legacy); !r) return tl::unexpected(r.error());
    if (auto r = create_command_pool(probe); !r) return tl::unexpected(r.error());
    probe.instance_commands.vkGetPhysicalDeviceMemoryProperties(probe.physical, &probe.memory);
    // True only when the extension was enabled and the device also reported the feature.
    probe.legacy_vertex_attributes = *legacy && chain.legacy.legacyVertexAttributes == VK_TRUE;
    return probe;
}

// An empty span also gives 0, so the caller must make sure the list is non-empty.
std::size_t choose_device(std::span<const std::uint32_t> vendor_ids) {
    const auto preferred = std::find(vendor_ids.begin(), vendor_ids.end(), kPreferredVendor);
    return preferred == vendor_ids.end() ? 0 : std::size_t(preferred - vendor_ids.begin());
}

std::string driver_text(std::uint32_t driver_version) {
    // The major part is the top ten bits and the minor part is the eight bits above bit 13. For
    // example, (535 << 22) | (113 << 14) gives "535.113".
    return fmt::format("{}.{}", driver_version >> 22, (driver_version >> 14) & 0xFF);
}

std::string device_name_text(std::span<const char, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE> name) {
    const auto end = std::find(name.begin(), name.end(), '\0');
    // A name that fills the whole array without a NUL is not trusted to end anywhere and shows as
    // "?".
    if (end == name.end()) return "?";
    return lossy_utf8(std::string_view(name.data(), std::size_t(end - name.begin())));
}

ValidationCounters& validation_counters() {
    // A function-local static is initialized once even when several threads call this first, and
    // every caller shares it.
    static ValidationCounters counters;
    return counters;
}

void count_validation_message(ValidationCounters& counters, VkDebugUtilsMessageSeverityFlagsEXT severity,
                              std::string_view message, std::FILE* sink) {
    // Layout reports are checked first, so they never add to the error count or the printed count.
    if (message.find(kLayoutReportId) != std::string_view::npos) {
        counters.layout_reports.fetch_add(1);
        return;
    }
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) counters.errors.fetch_add(1);
    // fetch_add returns the previous count, so exactly 40 messages print. The counter keeps rising
    // after that, and every later message is dropped.
    if (counters.printed.fetch_add(1) < kPrintedMessages)
        write_or_die(sink, fmt::format("validation {}: {}\n", severity_text(severity), message));
}

VKAPI_ATTR VkBool32 VKAPI_CALL vk_debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                 VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                 void*) {
    // A null callback data or message becomes an empty text, which is still counted.
    const std::string message = data && data->pMessage ? lossy_utf8(data->pMessage) : std::string();
    count_validation_message(validation_counters(), severity, message, stderr);
    // VK_FALSE tells the layer not to abort the Vulkan call that triggered the message.
    return VK_FALSE;
}

}  // namespace vantorel::tools::vk_probe
