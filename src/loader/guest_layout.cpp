/*
 * Both lookups scan kModuleSlots by exact name. guest_base reads the base at the index load_order
 * finds, so a name outside the table gives none from both.
 */
#include "loader/guest_layout.hpp"

namespace vantorel::loader {

std::optional<std::size_t> load_order(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kModuleSlots); ++i) {
        if (kModuleSlots[i].name == name) return i;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> guest_base(std::string_view name) {
    if (auto order = load_order(name)) return kModuleSlots[*order].base;
    return std::nullopt;
}

}  // namespace vantorel::loader
