/*
 * Raises height values in an entry's lines by replacing single lines. For the container, it takes
 * the first height line at or after the container's name. For each object behind, it takes the
 * nearest height line before that object's name. Each chosen line must parse as a tab-indented
 * plain-number height, with no other name line between it and its name, so that it belongs to that
 * object. The rewritten line keeps the old tabs and trailing comma.
 */
#include "tools/mods/line_heights.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vantorel::tools::mods {
namespace {

constexpr std::string_view kHeightKey = "\"height\": ";
constexpr std::string_view kNameMember = "\"name\": \"";

// A loose test used only to find the candidate line, accepting any indentation and any value.
// read_height_line then applies the strict check.
bool looks_like_height(std::string_view line) {
    std::string_view trimmed = trim_white_space(line);
    return trimmed.size() >= kHeightKey.size() && trimmed.starts_with(kHeightKey);
}

// A height line: its tabs, its value and whether a comma ends it.
struct HeightLine {
    std::string_view tabs;
    double value;
    bool comma;
};

// Requires at least one leading tab, with no spaces before the key, and a value made only of
// digits and dots. A sign, an exponent or a space makes it no height. For example, two tabs then
// "height": 40.5, gives the tabs, 40.5 and a comma.
std::optional<HeightLine> read_height_line(std::string_view line) {
    HeightLine height{leading_tabs(line), 0, false};
    if (height.tabs.empty()) return std::nullopt;
    std::string_view rest = line.substr(height.tabs.size());
    if (!rest.starts_with(kHeightKey)) return std::nullopt;
    rest.remove_prefix(kHeightKey.size());
    height.comma = rest.ends_with(',');
    if (height.comma) rest.remove_suffix(1);
    bool plain = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
    });
    auto value = plain ? parse_f64(rest) : Result<double>(fail(""));
    if (!value) return std::nullopt;
    height.value = *value;
    return height;
}

// Only the lines strictly between the two indices are checked, so neither the name line nor the
// height line counts.
bool names_between(const EntryLines& lines, std::size_t from, std::size_t to) {
    for (std::size_t i = from + 1; i < to; ++i)
        if (lines[i].find(kNameMember) != std::string::npos) return true;
    return false;
}

// Rewrites the height line at `at` for the object whose name line is `name_at`.
Result<void> raise_height(EntryLines& lines, std::optional<std::size_t> at, std::size_t name_at,
                          std::string_view what, double delta, std::optional<int> decimals) {
    // The line is reported 1-based, as name_at + 1.
    auto no_height = [&] {
        return fail(fmt::format("{}: no height of its own next to its name (line {})", what, name_at + 1));
    };
    if (!at) return no_height();
    auto height = read_height_line(lines[*at]);
    // The range is ordered in either direction, because the container's height lies below its name
    // and the other objects' heights lie above theirs.
    if (!height || names_between(lines, std::min(*at, name_at), std::max(*at, name_at))) return no_height();
    double value = height->value + delta;
    // The value is rounded by printing it and reading it back. For example, 40.123 with 1 decimal
    // prints "40.1" and becomes 40.1. If the read-back fails, the unrounded value is kept.
    if (decimals) {
        auto printed = parse_f64(float_text(value, *decimals));
        if (printed) value = *printed;
    }
    lines[*at] = fmt::format("{}{}{}{}", height->tabs, kHeightKey, json_float_text(value), height->comma ? "," : "");
    return {};
}

}  // namespace

Result<void> edit_line_heights(EntryLines& lines, const ModsSettings& settings, double delta,
                               std::optional<int> decimals) {
    auto container = mods_value(settings, "title.container");
    if (!container) return tl::unexpected(container.error());
    constexpr std::string_view kContainer = "the lines' container";
    // The container's name must appear on exactly one line of the whole entry.
    auto c = find_one_line(lines, 0, lines.size(), LineTest(LineTestKind::name_line, *container), kContainer);
    if (!c) return tl::unexpected(c.error());
    std::optional<std::size_t> below;
    // The search starts at the name line itself, which has no height key, and stops at the first
    // match.
    for (std::size_t i = *c; i < lines.size() && !below; ++i)
        if (looks_like_height(lines[i])) below = i;
    if (auto raised = raise_height(lines, below, *c, kContainer, delta, decimals); !raised) return raised;

    auto behind = mods_values(settings, "title.behind");
    if (!behind) return tl::unexpected(behind.error());
    for (const std::string& name : *behind) {
        auto m = find_one_line(lines, 0, lines.size(), LineTest(LineTestKind::name_line, name), name);
        if (!m) return tl::unexpected(m.error());
        std::optional<std::size_t> above;
        // `i-- > 0` walks from m - 1 down to 0 without unsigned wrap-around. A name on the first
        // line finds nothing and fails as having no height.
        for (std::size_t i = *m; i-- > 0 && !above;)
            if (looks_like_height(lines[i])) above = i;
        // The edit returns at the first failure, and heights raised before that point stay raised
        // in `lines`.
        if (auto raised = raise_height(lines, above, *m, name, delta, decimals); !raised) return raised;
    }
    return {};
}

}  // namespace vantorel::tools::mods
