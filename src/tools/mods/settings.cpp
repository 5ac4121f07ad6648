/*
 * Parses mods.txt into a map from each key to its value words and answers lookups on that map.
 * parse_mods_settings runs once; mods_value and mods_distinct_values both go through mods_values,
 * so a missing key gives the same message from all three lookups.
 */
#include "tools/mods/settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vantorel::tools::mods {

Result<ModsSettings> parse_mods_settings(std::string_view text) {
    ModsSettings settings;
    // The count includes blank and comment lines, so a message names the line as an editor numbers
    // it.
    std::size_t number = 0;
    for (std::string_view line : text_lines(text)) {
        ++number;
        auto words = split_white_space(line);
        // Only a first word starting with "#" makes a comment line; a "#" word after the key stays
        // a value word.
        if (words.empty() || words.front().starts_with('#')) continue;
        std::string_view key = words.front();
        if (words.size() == 1) return fail(fmt::format("mods.txt, line {}: {} has no value", number, key));
        // A repeated key fails instead of replacing the first one; the lookup by string_view works
        // because the map compares with std::less<>.
        if (settings.values.contains(key))
            return fail(fmt::format("mods.txt, line {}: {} a second time", number, key));
        settings.values.emplace(std::string(key), std::vector<std::string>(words.begin() + 1, words.end()));
    }
    return settings;
}

Result<std::span<const std::string>> mods_values(const ModsSettings& settings, std::string_view key) {
    auto found = settings.values.find(key);
    if (found == settings.values.end()) return fail(fmt::format("mods.txt has no {}", key));
    return std::span<const std::string>(found->second);
}

Result<std::string_view> mods_value(const ModsSettings& settings, std::string_view key) {
    auto values = mods_values(settings, key);
    // The error is rewrapped because Result<span> and Result<string_view> are different types.
    if (!values) return tl::unexpected(values.error());
    if (values->size() != 1)
        return fail(fmt::format("mods.txt: {} has {} values, 1 expected", key, values->size()));
    return std::string_view(values->front());
}

Result<std::span<const std::string>> mods_distinct_values(const ModsSettings& settings, std::string_view key) {
    auto values = mods_values(settings, key);
    if (!values) return values;
    // Each value is searched for among the values before it, so the second copy is the one
    // reported: "k a b a" fails naming a.
    for (auto at = values->begin(); at != values->end(); ++at)
        if (std::find(values->begin(), at, *at) != at)
            return fail(fmt::format("mods.txt: {} names {} twice", key, *at));
    return values;
}

}  // namespace vantorel::tools::mods
