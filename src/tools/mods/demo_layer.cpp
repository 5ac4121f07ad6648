/*
 * Builds the demo layer from a copy of the quit layer by editing the main menu entry as text. For
 * each name in demo.lines it records two edits by line index: remove the collapsed line, and
 * insert a value block before the filter cvar line. It then repoints the CAMPAIGN explicit Up at
 * the last demo line's button in place and raises the line heights. Finally it applies the
 * recorded edits in one pass and requires the result to parse as strict JSON.
 */
#include "tools/mods/demo_layer.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "tools/mods/entry_text.hpp"
#include "tools/mods/line_heights.hpp"
#include "tools/mods/main_menu.hpp"

namespace vantorel::tools::mods {
namespace {

// The keys of an explicit Up's reference, one per line, in this order.
constexpr std::array<std::string_view, 5> kUpReferenceKeys{
    "\"debug_description\": ", "\"vtable\": ", "\"guid\": ", "\"entity_guid\": ", "\"path_hash\": "};
constexpr std::size_t kUpTargetReach = 20;

enum class LineEditKind : std::uint8_t { remove, insert };  // a removal first at one index

struct LineEdit {
    std::size_t index;
    LineEditKind kind;
    // The defaulted comparison orders by index, then by kind; the set also drops a duplicate edit
    // that is recorded twice.
    auto operator<=>(const LineEdit&) const = default;
};

// The start of a demo line's members: one past the previous name line at the
// same indentation, or 0.
std::size_t members_start(const EntryLines& lines, std::size_t name_at) {
    const std::string prefix = std::string(leading_tabs(lines[name_at])) + "\"name\": \"";
    for (std::size_t j = name_at; j-- > 0;)
        if (lines[j].starts_with(prefix)) return j + 1;
    return 0;
}

Result<void> demo_line_edits(const EntryLines& lines, std::string_view name, std::string_view filter,
                             std::set<LineEdit>& edits) {
    auto m = find_one_line(lines, 0, lines.size(), LineTest(LineTestKind::name_line, name),
                           fmt::format("{}'s name", name));
    if (!m) return tl::unexpected(m.error());
    const std::size_t start = members_start(lines, *m);
    auto collapsed = find_one_line(lines, start, *m, LineTest(LineTestKind::collapsed_line),
                                   fmt::format("{}'s collapsed box", name));
    if (!collapsed) return tl::unexpected(collapsed.error());
    auto cvar = find_one_line(lines, start, *m, LineTest(LineTestKind::cvar_line, filter),
                              fmt::format("{}'s filter", name));
    if (!cvar) return tl::unexpected(cvar.error());
    // The removal and insertion indices refer to the unedited lines. They are only recorded here,
    // because applying them now would shift the indices for the later names.
    if (*collapsed >= *cvar) return fail(fmt::format("{}: its parts are not in the order this tool knows", name));
    edits.insert({*cvar, LineEditKind::insert});
    edits.insert({*collapsed, LineEditKind::remove});
    return {};
}

// Points the explicit Up at the last demo line's button: its five reference
// lines take the button's, each keeping its own indentation.
Result<void> point_explicit_up(EntryLines& lines, const ModsSettings& settings, std::string_view last) {
    std::string_view values[3];
    const std::string_view keys[] = {"demo.up_field", "demo.up_old", "demo.widget"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto value = mods_value(settings, keys[i]);
        if (!value) return tl::unexpected(value.error());
        values[i] = *value;
    }
    auto up = find_one_line(lines, 0, lines.size(), LineTest(LineTestKind::field_line, values[0]),
                            "CAMPAIGN's explicit Up");
    if (!up) return tl::unexpected(up.error());
    // Clamped at 0 so that an Up in the first 20 lines does not wrap the unsigned start.
    auto target = find_one_line(lines, *up >= kUpTargetReach ? *up - kUpTargetReach : 0, *up,
                                LineTest(LineTestKind::description_prefix, values[1]), "the explicit Up's target");
    if (!target) return tl::unexpected(target.error());
    auto button = first_line_equal(lines, 0, lines.size(),
                                   fmt::format("\"debug_description\": \"{}{}\",", last, values[2]));
    if (!button) return fail(fmt::format("no button widget of {}", last));
    // All five key pairs are checked before any line is changed, so a failure leaves lines as they
    // were.
    for (std::size_t k = 0; k < kUpReferenceKeys.size(); ++k) {
        const std::size_t to = *target + k;
        const std::size_t from = *button + k;
        bool keyed = to < lines.size() && from < lines.size() &&
                     trim_white_space(lines[to]).starts_with(kUpReferenceKeys[k]) &&
                     trim_white_space(lines[from]).starts_with(kUpReferenceKeys[k]);
        if (!keyed)
            return fail(
                fmt::format("the explicit Up's reference and {}'s do not have the keys this tool knows", last));
    }
    // Replaces lines one for one and keeps the line count, so the edits recorded earlier still
    // point at the right lines.
    for (std::size_t k = 0; k < kUpReferenceKeys.size(); ++k)
        lines[*target + k] = std::string(leading_tabs(lines[*target + k])) +
                             std::string(trim_white_space(lines[*button + k]));
    return {};
}

// The edits in one pass: a value block before each insert record's line, each
// remove record's line left out.
EntryLines apply_line_edits(const EntryLines& lines, const std::set<LineEdit>& edits) {
    EntryLines out;
    out.reserve(lines.size() + 3 * edits.size());
    auto edit = edits.begin();
    // edits is sorted by index, so one iterator walks it alongside i. With a remove and an insert
    // at one index, the value block is written and the original line is left out.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        bool removed = false;
        for (; edit != edits.end() && edit->index == i; ++edit) {
            if (edit->kind == LineEditKind::remove) {
                removed = true;
            } else {
                auto block = value_block(lines[i]);
                out.insert(out.end(), block.begin(), block.end());
            }
        }
        if (!removed) out.push_back(lines[i]);
    }
    return out;
}

Result<std::string> edit_demo_lines(std::string_view text, const ModsSettings& settings) {
    auto names = mods_distinct_values(settings, "demo.lines");
    if (!names) return tl::unexpected(names.error());
    auto filter = mods_value(settings, "title.filter");
    if (!filter) return tl::unexpected(filter.error());
    auto height_text = mods_value(settings, "demo.height");
    if (!height_text) return tl::unexpected(height_text.error());
    auto per_line = parse_f64(*height_text);
    if (!per_line) return fail(fmt::format("mods.txt: demo.height: {}", per_line.error().message));

    EntryLines lines = split_entry_lines(text);
    std::set<LineEdit> edits;
    for (const std::string& name : *names)
        if (auto found = demo_line_edits(lines, name, *filter, edits); !found) return tl::unexpected(found.error());
    if (auto pointed = point_explicit_up(lines, settings, names->back()); !pointed)
        return tl::unexpected(pointed.error());
    // The height is the per-line value times the number of demo lines: demo.height 1.5 with 4
    // names gives 6.
    if (auto raised = edit_line_heights(lines, settings, *per_line * double(names->size()), 4); !raised)
        return tl::unexpected(raised.error());
    // The recorded edits are applied last, after point_explicit_up and edit_line_heights have
    // rewritten lines.
    std::string result = join_entry_lines(apply_line_edits(lines, edits));
    // The edited text is returned only if it parses as strict JSON, so a broken edit fails here
    // instead of in the written layer.
    if (auto strict = parse_json_strict(result); !strict) return tl::unexpected(strict.error());
    return result;
}

}  // namespace

std::optional<std::size_t> first_line_equal(const EntryLines& lines, std::size_t begin, std::size_t end,
                                            std::string_view text) {
    // Compares lines with white space trimmed, and never reads past the end of lines even when end
    // is larger.
    for (std::size_t i = begin; i < end && i < lines.size(); ++i)
        if (trim_white_space(lines[i]) == text) return i;
    return std::nullopt;
}

Result<Layer> build_demo_layer(const ModsSettings& settings, const Layer& quit) {
    auto level = mods_value(settings, "title.level");
    if (!level) return tl::unexpected(level.error());
    auto entry = quit.entries.find(std::string(*level));
    // The main menu is the entry named by title.level in the quit layer.
    if (entry == quit.entries.end()) return fail("the practice layer has no main menu");
    auto text = check_entry_text(entry->second, "the practice layer's main menu");
    if (!text) return tl::unexpected(text.error());
    auto edited = edit_demo_lines(*text, settings);
    if (!edited) return tl::unexpected(with_context("the main menu", edited.error()));
    // Copies the quit layer so that it stays unchanged; only about and the main menu entry differ.
    Layer layer = copy_layer(quit);
    layer.about = std::string(kDemoAbout);
    layer.entries[std::string(*level)] = std::vector<std::uint8_t>(edited->begin(), edited->end());
    return layer;
}

}  // namespace vantorel::tools::mods
