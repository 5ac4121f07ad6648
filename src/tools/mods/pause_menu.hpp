// The pause menu's part of the quit layer: four prefab overrides per
// confirmation instance that turn its dialog into the QUIT GAME confirmation,
// and the QUIT GAME string's GUID among the level's imports. The text changes
// only by insertions at places found in the parsed level.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "tools/mods/settings.hpp"

namespace vantorel::tools::mods {

// The namespace of the overrides' name-based GUIDs.
inline constexpr std::string_view kQuitGuidNamespace = "5f1d6a0e-8c2b-4f37-9a41-3e7b2c9d0f18";

// Messages come without the pause menu's prefix.
Result<std::string> edit_pause_menu(std::string_view text, const ModsSettings& settings);

// Every object with its depth (the arrays and objects around it), in pre-order.
struct DepthObject {
    const JsonValue* object;
    int depth;
};
std::vector<DepthObject> collect_objects(const JsonValue& root);

// Text inserted at a byte position of the input text.
struct TextEdit {
    std::size_t position;
    std::string text;
};

// The text with every insertion made at its position in the input; insertions at
// one position go in the byte order of their texts.
std::string apply_text_edits(std::string_view text, std::vector<TextEdit> edits);

// The imports' tests: the first that is not an engine type; whether the list
// from there breaks the game's order; the first from there that sorts after `guid`.
std::optional<std::size_t> first_non_engine_import(std::span<const std::string> imports);
Result<bool> imports_out_of_order(std::span<const std::string> imports, std::size_t first);
Result<std::optional<std::size_t>> first_import_after(std::span<const std::string> imports, std::size_t first,
                                                      std::string_view guid);

}  // namespace vantorel::tools::mods
