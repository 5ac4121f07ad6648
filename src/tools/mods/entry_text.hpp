// The tools the layer builders edit the game's JSON entries with: the checks
// that an entry is the plain text they know, anchors that must occur once, the
// objects of one level, and the game's lists of GUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vantorel::tools::mods {

// The bytes as text when they are ASCII without CR: "{label} is not ASCII: not
// the entry this tool knows", then "{label} has CR line ends; the dump's entry has LF only".
Result<std::string> check_entry_text(std::span<const std::uint8_t> bytes, std::string_view label);

// The position of the anchor's one occurrence (occurrences counted without
// overlap); "the anchor for {label} found {count} times, expected exactly once".
Result<std::size_t> find_anchor_once(std::string_view text, std::string_view anchor, std::string_view label);

// Replaces every occurrence of `from`, left to right without overlap (none when empty).
void replace_all(std::string& text, std::string_view from, std::string_view to);

// Non-overlapping occurrences of `part` in `text`.
std::size_t count_occurrences(std::string_view text, std::string_view part);

// The items that are objects whose "level" is the string `level`, in order.
std::vector<JsonValue> items_of_level(std::span<const JsonValue> items, std::string_view level);

// Five "-" groups of 8, 4, 4, 4 and 12 lower-case hexadecimal digits.
bool is_guid_text(std::string_view text);

// The second and third "-" groups are both "0000": the game's engine types.
bool is_engine_type_guid(std::string_view text);

// The game's order of GUIDs: the groups third, second, first, fourth, fifth,
// each compared as text. None for a text of fewer than five groups.
using GuidSortKey = std::array<std::string_view, 5>;
std::optional<GuidSortKey> guid_sort_key(std::string_view text);

// JSON equality in which objects are member sets: the same keys with equal
// values, in any order. Kinds must match (1 is not 1.0).
bool json_same(const JsonValue& a, const JsonValue& b);

}  // namespace vantorel::tools::mods
