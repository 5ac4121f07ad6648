// Where each module of an exefs folder lies in guest memory, and the order in
// which modules are loaded. Only these seven file names are modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantorel::loader {

struct ModuleSlot {
    std::string_view name;
    std::uint64_t base;
};

// In load order.
inline constexpr ModuleSlot kModuleSlots[] = {
    {"rtld", 0x7000000000},    {"main", 0x7100000000},    {"subsdk0", 0x7200000000},
    {"subsdk1", 0x7210000000}, {"subsdk2", 0x7220000000}, {"subsdk3", 0x7230000000},
    {"sdk", 0x7240000000},
};

std::optional<std::uint64_t> guest_base(std::string_view name);
std::optional<std::size_t> load_order(std::string_view name);

}  // namespace vantorel::loader
