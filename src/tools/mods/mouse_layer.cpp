/*
 * Builds the mouse layer on a copy of the quit layer by rewriting two archive entries as text. In
 * the tutorial's root level, the named list has its first two objects exchanged. In its first
 * sequence, every gate member is turned false. build_mouse_layer reads each settings value and
 * both entries before editing. Each edit goes through edit_checked, which parses the result
 * strictly and puts the entry's role before any message. The quit layer is copied, and the two
 * entries replaced under their names, only after both edits succeed, so a failure returns no
 * partial layer.
 */
#include "tools/mods/mouse_layer.hpp"

#include <array>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "tools/mods/entry_text.hpp"

namespace vantorel::tools::mods {
namespace {

// Role names that start this file's messages, for example "the tutorial's root level is not UTF-8:
// ...".
constexpr std::string_view kRootLevel = "the tutorial's root level";
constexpr std::string_view kSequence = "the tutorial's sequence 1";

struct ObjectSpan {
    std::size_t begin;  // the "{"
    std::size_t end;    // one past the "}"
};

// Views the entry's bytes as characters, rejects them if they are not valid UTF-8, and returns an
// owned copy, because the edits below work on text.
Result<std::string> entry_as_text(const NamedEntry& entry, std::string_view role) {
    std::string_view text(reinterpret_cast<const char*>(entry.bytes.data()), entry.bytes.size());
    if (auto utf8 = check_utf8(text); !utf8) return fail(fmt::format("{} is not UTF-8: {}", role, utf8.error().message));
    return std::string(text);
}

// An edit of one entry, read back strictly before the layer keeps it.
template <class Edit>
Result<std::string> edit_checked(std::string_view role, Edit edit) {
    auto edited = edit();
    if (edited) {
        // A successful edit is replaced by the strict parser's message, so text that edits cleanly
        // but is no longer strict JSON is refused like any other failure.
        if (auto strict = parse_json_strict(*edited); !strict) edited = tl::unexpected(strict.error());
    }
    if (!edited) return tl::unexpected(with_context(role, edited.error()));
    return edited;
}

}  // namespace

Result<std::string> edit_tutorial_list(std::string_view text, std::string_view list,
                                       std::span<const std::string> names) {
    // The settings value must name exactly two objects: names[0] is expected first and names[1]
    // second.
    if (names.size() != 2) return fail("mods.txt: mouse.first wants two names");
    const std::size_t opening = text.find(fmt::format("\"{}\": [", list));
    if (opening == std::string_view::npos) return fail(fmt::format("no list {}", list));
    const std::size_t bracket = text.find('[', opening);
    std::array<ObjectSpan, 4> objects{};
    std::size_t found = 0;
    std::size_t depth = 0;
    // Depth counts braces only, so every "{" opens an object and every "}" closes one. Only
    // depth-zero objects are recorded, and scanning stops once four are found.
    for (std::size_t i = bracket + 1; i < text.size() && found < objects.size(); ++i) {
        if (text[i] == '{') {
            if (depth == 0) objects[found].begin = i;
            ++depth;
        } else if (text[i] == '}') {
            // A "}" at depth zero before the fourth object means the text closes more objects than
            // it opened after the list's "[".
            if (depth == 0) return fail(fmt::format("the list {} closes more than it opens", list));
            if (--depth == 0) objects[found++].end = i + 1;
        }
    }
    if (found < objects.size()) return fail(fmt::format("the list {} has fewer than four objects", list));
    const auto [a, b] = std::pair(objects[0], objects[1]);
    std::string_view first = text.substr(a.begin, a.end - a.begin);
    std::string_view second = text.substr(b.begin, b.end - b.begin);
    // The check is a substring search inside each object's text, not a match on a particular
    // member.
    if (first.find(names[0]) == std::string_view::npos || second.find(names[1]) == std::string_view::npos)
        return fail(fmt::format("the list {} does not start with {} then {}", list, names[0], names[1]));
    std::string out;
    out.reserve(text.size());
    // The output is rebuilt from the text before the first object, then the second object, the
    // separator between the two, the first object, and the rest, so every other byte is kept.
    out += text.substr(0, a.begin);
    out += second;
    out += text.substr(a.end, b.begin - a.end);
    out += first;
    out += text.substr(b.end);
    return out;
}

Result<std::string> check_lessons(std::string_view text, std::string_view member, std::uint64_t expected) {
    const std::string pattern = fmt::format("\"{}\": true", member);
    const std::size_t count = count_occurrences(text, pattern);
    // The count is checked before anything is rewritten, so a mismatch returns the message and no
    // text.
    if (count != expected)
        return fail(fmt::format("{} lessons require their objectives, {} expected", count, expected));
    const std::string replacement = fmt::format("\"{}\": false", member);
    std::string out;
    // "false" is one byte longer than "true", so each replacement adds one byte; with count 3 the
    // output is text.size() + 3 bytes.
    out.reserve(text.size() + count);
    std::size_t copied = 0;
    // Each search resumes just after the previous replacement, so matches never overlap and the
    // output's length grows by exactly one per match.
    for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, copied)) {
        out += text.substr(copied, at - copied);
        out += replacement;
        copied = at + pattern.size();
    }
    out += text.substr(copied);
    return out;
}

Result<Layer> build_mouse_layer(const ModsSettings& settings, DumpArchive& archive, const Layer& quit) {
    auto root_key = mods_value(settings, "mouse.root");
    if (!root_key) return tl::unexpected(root_key.error());
    auto root = read_entry_by_hex(archive, *root_key);
    if (!root) return tl::unexpected(root.error());
    auto root_text = entry_as_text(*root, kRootLevel);
    if (!root_text) return tl::unexpected(root_text.error());
    auto list = mods_value(settings, "mouse.list");
    if (!list) return tl::unexpected(list.error());
    auto first = mods_values(settings, "mouse.first");
    if (!first) return tl::unexpected(first.error());
    auto new_root = edit_checked(kRootLevel, [&] { return edit_tutorial_list(*root_text, *list, *first); });
    if (!new_root) return tl::unexpected(new_root.error());

    auto sequence_key = mods_value(settings, "mouse.sequence");
    if (!sequence_key) return tl::unexpected(sequence_key.error());
    auto sequence = read_entry_by_hex(archive, *sequence_key);
    if (!sequence) return tl::unexpected(sequence.error());
    auto gates_text = mods_value(settings, "mouse.gates");
    if (!gates_text) return tl::unexpected(gates_text.error());
    // The expected gate count comes from settings text and must parse as an unsigned 64-bit
    // integer, or the message names mouse.gates.
    auto gates = parse_integer<std::uint64_t>(*gates_text);
    if (!gates) return fail(fmt::format("mods.txt: mouse.gates: {}", gates.error().message));
    auto sequence_text = entry_as_text(*sequence, kSequence);
    if (!sequence_text) return tl::unexpected(sequence_text.error());
    auto gate = mods_value(settings, "mouse.gate");
    if (!gate) return tl::unexpected(gate.error());
    auto new_sequence = edit_checked(kSequence, [&] { return check_lessons(*sequence_text, *gate, *gates); });
    if (!new_sequence) return tl::unexpected(new_sequence.error());

    // The quit layer's entries are carried over unchanged. Assigning by name then replaces the
    // root level and sequence entries, or adds them if the copy lacks them.
    Layer layer = copy_layer(quit);
    layer.about = std::string(kMouseAbout);
    layer.entries[root->name] = Bytes(new_root->begin(), new_root->end());
    layer.entries[sequence->name] = Bytes(new_sequence->begin(), new_sequence->end());
    return layer;
}

}  // namespace vantorel::tools::mods
