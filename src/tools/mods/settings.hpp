// mods.txt: one key per line followed by its value words, "#" lines as comments,
// and the two lookups through which every layer builder reads its settings.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantorel::tools::mods {

// Each key with its value words, in the order of its line (never empty).
struct ModsSettings {
    std::map<std::string, std::vector<std::string>, std::less<>> values;
};

// Lines are cut at LF (a CR before it dropped) and split into words at runs of
// Unicode white space. The first word is the key unless it begins with "#".
// Errors name the line, counting every line: "mods.txt, line {}: {} has no value",
// "mods.txt, line {}: {} a second time".
Result<ModsSettings> parse_mods_settings(std::string_view text);

// The key's value words; "mods.txt has no {}".
Result<std::span<const std::string>> mods_values(const ModsSettings& settings, std::string_view key);

// The key's one value word; "mods.txt: {} has {} values, 1 expected" for more.
Result<std::string_view> mods_value(const ModsSettings& settings, std::string_view key);

// The list of a key that names one thing per value: "mods.txt: {key} names {value}
// twice" for the first value given a second time.
Result<std::span<const std::string>> mods_distinct_values(const ModsSettings& settings, std::string_view key);

}  // namespace vantorel::tools::mods
