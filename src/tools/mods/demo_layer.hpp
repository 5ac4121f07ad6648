// The demo layer: the quit layer with the eShop demo's lines shown in the main
// menu, the menu's heights grown for them, and CAMPAIGN's explicit Up pointed
// at the last of them.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "tools/mods/entry_lines.hpp"
#include "tools/mods/layer.hpp"
#include "tools/mods/settings.hpp"

namespace vantorel::tools::mods {

inline constexpr std::string_view kDemoAbout =
    "Add the eShop demo's lines to the main menu (fresh copy: RARUR saves a new game)";

Result<Layer> build_demo_layer(const ModsSettings& settings, const Layer& quit);

// The first index in [begin, end) whose trimmed line equals `text`.
std::optional<std::size_t> first_line_equal(const EntryLines& lines, std::size_t begin, std::size_t end,
                                            std::string_view text);

}  // namespace vantorel::tools::mods
