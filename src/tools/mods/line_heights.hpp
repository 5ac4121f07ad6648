// The heights of the main menu's lines container and of the objects behind it,
// raised by one amount in the entry's lines.
#pragma once

#include <optional>

#include "common/error.hpp"
#include "tools/mods/entry_lines.hpp"
#include "tools/mods/settings.hpp"

namespace vantorel::tools::mods {

// Adds `delta` to the height of the object named by title.container (its first
// height line at or below its name) and of each object named by title.behind
// (the nearest height line above its name). With `decimals` the new value is
// printed with that many decimals and read back. Lines are only replaced.
// "{}: no height of its own next to its name (line {})" when a height line is
// missing, belongs to another object or is not "\t...\"height\": digits[,]".
Result<void> edit_line_heights(EntryLines& lines, const ModsSettings& settings, double delta,
                               std::optional<int> decimals);

}  // namespace vantorel::tools::mods
