// The mouse layer: the tutorial's mouse question first in its root level's
// list, and no lesson of its first sequence requiring its objectives. Both
// entries are edited as text and read back as JSON.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "tools/mods/archive.hpp"
#include "tools/mods/layer.hpp"
#include "tools/mods/settings.hpp"

namespace vantorel::tools::mods {

inline constexpr std::string_view kMouseAbout =
    "Reach the tutorial's mouse question quickly (new save, Joy-Con with mouse mode)";

Result<Layer> build_mouse_layer(const ModsSettings& settings, DumpArchive& archive, const Layer& quit);

// Exchanges the first two objects of the list `"{list}": [`, found by counting
// braces (quoted ones too), when the first contains names[0] and the second names[1].
Result<std::string> edit_tutorial_list(std::string_view text, std::string_view list,
                                       std::span<const std::string> names);

// Turns every `"{member}": true` into `"{member}": false`; there must be `expected` of them.
Result<std::string> check_lessons(std::string_view text, std::string_view member, std::uint64_t expected);

}  // namespace vantorel::tools::mods
