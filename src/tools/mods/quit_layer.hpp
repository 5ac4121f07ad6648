// The quit layer: a QUIT GAME string in the menus' string table, the QUIT GAME
// confirmation in the pause menu, a QUIT GAME line in the main menu, and the
// mission timer in vereviva_build.cvar.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "gamedata/regions.hpp"
#include "tools/mods/archive.hpp"
#include "tools/mods/layer.hpp"
#include "tools/mods/settings.hpp"

namespace vantorel::tools::mods {

// The GUID of the QUIT GAME string; the menus refer to the string by it.
inline constexpr std::string_view kQuitTextGuid = "83fbc756-fe56-4f74-87ae-29f6bec0e440";
inline constexpr std::string_view kQuitTextKey = "VANTOREL_QUIT_GAME";
inline constexpr std::string_view kQuitAbout = "Add QUIT GAME and the mission timer (the other mods add them too)";

using RegionTexts = std::array<std::string, gamedata::kTextRegionCount>;

// The QUIT GAME text of every region, en-US first.
RegionTexts quit_texts();

Result<Layer> build_quit_layer(const ModsSettings& settings, DumpArchive& archive, std::string_view build_cvar);

// The string table with a new entry made from the template's: its GUID, name,
// key, version hash and the 14 texts rewritten; the GUID also joins the header's
// strings and the exports. Messages come without the table's prefix.
Result<std::string> add_quit_string(std::string_view table, std::string_view template_id,
                                    const RegionTexts& texts);

// The member lines of the template entry that `rewrite_key_lines` replaces.
enum class TemplateKey : std::uint8_t { dollar_guid, guid, dollar_name, id, version_hash, text };

// Replaces the value of every line of the member; the count of such lines must
// be the member's own: "{} lines of {} in the template, {} expected".
Result<std::string> rewrite_key_lines(std::string_view entry, TemplateKey key, const RegionTexts& texts);

// 36 characters of 0-9, a-f and "-".
bool looks_like_guid(std::string_view text);

// Every such 36-character text between two double quotes, in order, without overlap.
std::vector<std::string_view> find_quoted_guids(std::string_view text);

// The "language" member the region's translation must have: none (null) for
// en-US, else {"country": "k_country_{}", "language": "k_language_{}"}.
JsonValue expected_language(gamedata::TextRegion region);

// The "language" member of each element, null where it has none.
std::vector<JsonValue> translation_languages(const JsonValue& translations);

// CRC-32C (reflected 0x82F63B78) started at 0 and not inverted at the end: the
// game's version hash of a string.
std::uint32_t version_hash(std::string_view bytes);

// vereviva_build.cvar written anew with the setting added, set to true.
Result<std::string> merge_build_cvar(std::string_view text, std::string_view setting);

}  // namespace vantorel::tools::mods
