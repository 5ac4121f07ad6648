/*
 * Checks that raw entry bytes are ASCII text with LF line ends, finds anchors that must occur
 * exactly once, replaces text, and keeps the JSON items whose "level" string matches. It also
 * tests and orders GUID texts by their dash groups. All GUID helpers share dash_groups, which cuts
 * the text at every "-" and keeps empty groups. json_same compares parsed values, matching object
 * members by key rather than by position.
 */
#include "tools/mods/entry_text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vantorel::tools::mods {
namespace {

// Works like the line split: "a--b" gives "a", "" and "b", and a text with no dash gives one
// group, the whole text.
std::vector<std::string_view> dash_groups(std::string_view text) {
    std::vector<std::string_view> groups;
    for (std::size_t start = 0;;) {
        std::size_t dash = text.find('-', start);
        groups.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
        if (dash == std::string_view::npos) return groups;
        start = dash + 1;
    }
}

// Only lower-case letters pass, so the same GUID written in upper case is not GUID text here.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// The ASCII check runs first, so bytes that fail both checks report only the non-ASCII error. On
// success every byte is copied unchanged into the string.
Result<std::string> check_entry_text(std::span<const std::uint8_t> bytes, std::string_view label) {
    if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x80; }))
        return fail(fmt::format("{} is not ASCII: not the entry this tool knows", label));
    if (std::find(bytes.begin(), bytes.end(), std::uint8_t('\r')) != bytes.end())
        return fail(fmt::format("{} has CR line ends; the dump's entry has LF only", label));
    return std::string(bytes.begin(), bytes.end());
}

// The result is built in a new string, and each search runs on the unchanged original, so text
// brought in by `to` is never searched again. For example, replacing "ab" with "abab" in "abab"
// gives "abababab".
void replace_all(std::string& line, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + from.size())) {
        out.append(line, copied, at - copied);
        out += to;
        copied = at + from.size();
    }
    out.append(line, copied);
    line = std::move(out);
}

// The search resumes after each match, so "aaa" holds "aa" once. With an empty part the step is
// one, so "ab" counts three empty matches.
std::size_t count_occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + std::max<std::size_t>(part.size(), 1)))
        ++count;
    return count;
}

// The count comes first, so the position returned is that of the only occurrence.
Result<std::size_t> find_anchor_once(std::string_view text, std::string_view anchor, std::string_view label) {
    std::size_t count = count_occurrences(text, anchor);
    if (count != 1)
        return fail(fmt::format("the anchor for {} found {} times, expected exactly once", label, count));
    return text.find(anchor);
}

// Items whose "level" is missing or not a string are dropped; kept items are pushed as copies.
std::vector<JsonValue> items_of_level(std::span<const JsonValue> items, std::string_view level) {
    std::vector<JsonValue> kept;
    for (const JsonValue& item : items) {
        const JsonValue* value = item.find("level");
        const auto* name = value ? std::get_if<std::string>(&value->data) : nullptr;
        if (name && *name == level) kept.push_back(item);
    }
    return kept;
}

// Both the group count and each group's length are checked, so a sixth group or a seven-digit
// first group fails.
bool is_guid_text(std::string_view text) {
    static constexpr std::array<std::size_t, 5> kLengths{8, 4, 4, 4, 12};
    auto groups = dash_groups(text);
    if (groups.size() != kLengths.size()) return false;
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (groups[i].size() != kLengths[i] || !std::all_of(groups[i].begin(), groups[i].end(), is_lower_hex))
            return false;
    return true;
}

// Only the second and third groups are examined, so the text need not be a complete GUID.
bool is_engine_type_guid(std::string_view text) {
    auto groups = dash_groups(text);
    return groups.size() >= 3 && groups[1] == "0000" && groups[2] == "0000";
}

// The key holds views into `text`, so it is valid only while that text lives. Arrays compare
// element by element, so the third group decides first.
std::optional<GuidSortKey> guid_sort_key(std::string_view text) {
    auto groups = dash_groups(text);
    if (groups.size() < 5) return std::nullopt;
    return GuidSortKey{groups[2], groups[1], groups[0], groups[3], groups[4]};
}

// Arrays compare element by element in order. Objects compare by size, then each of a's keys is
// looked up in b. std::get on b cannot throw, because the kinds have already matched. All other
// kinds fall back to operator==.
bool json_same(const JsonValue& a, const JsonValue& b) {
    if (a.kind() != b.kind()) return false;
    if (const auto* left = std::get_if<JsonValue::Array>(&a.data)) {
        const auto& right = std::get<JsonValue::Array>(b.data);
        return std::equal(left->begin(), left->end(), right.begin(), right.end(), json_same);
    }
    if (const auto* left = std::get_if<JsonValue::Object>(&a.data)) {
        const auto& right = std::get<JsonValue::Object>(b.data);
        if (left->size() != right.size()) return false;
        return std::all_of(left->begin(), left->end(), [&](const JsonMember& member) {
            const JsonValue* other = b.find(member.key);
            return other && json_same(member.value, *other);
        });
    }
    return a == b;
}

}  // namespace vantorel::tools::mods
