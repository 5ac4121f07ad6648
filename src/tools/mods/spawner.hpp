// The level's spawner line and imports list: which vehicle prefab a mission's
// level spawns, edited line by line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vantorel::tools::mods {

// One element line of a level's imports list: two tabs, then the quoted import
// ("?{digits}:" prefix, then a GUID), then an optional comma.
struct ImportLine {
    std::string prefix;
    std::string guid;
    friend bool operator==(const ImportLine&, const ImportLine&) = default;
};

std::optional<ImportLine> parse_import_line(std::string_view line);

// The level with its spawner line naming `new_guid` (the old value must be one of
// `known_guids`) and `new_guid` a plain import, in the list's order.
Result<std::string> edit_spawner(std::string_view text, std::string_view key, std::string_view new_guid,
                                 std::span<const std::string> known_guids);

}  // namespace vantorel::tools::mods
