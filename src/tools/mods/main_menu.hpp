// The quit layer's main-menu edit: the demo line becomes the QUIT GAME line (its
// label, number and click exchanged, no longer collapsed, its filter false), the
// imports gain the GUIDs it refers to, and the lines' heights grow. Every edit is
// a line edit; the rest of the entry stays byte for byte.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "tools/mods/entry_lines.hpp"
#include "tools/mods/settings.hpp"

namespace vantorel::tools::mods {

// Messages come without the main menu's prefix.
Result<std::string> edit_main_menu(std::string_view text, const ModsSettings& settings, double height);

// Adds the GUIDs to the entry's top-level imports block in the game's order
// (engine types first, the others by `guid_sort_key`) and writes the block in
// its normal form: two tabs and the quoted GUID per line. `text` is the entry the
// lines came from. On a message the lines are unchanged.
Result<void> edit_imports_block(EntryLines& lines, std::string_view text, std::span<const std::string> added);

// The three lines that give a filter the member "value": {"bool": false}, at the
// indentation of the filter's cvar_name line, to go just before it.
std::array<std::string, 3> value_block(std::string_view cvar_line);

}  // namespace vantorel::tools::mods
