/*
 * Rewrites the main menu entry so that the demo line becomes a shown line. It reads eight title.*
 * settings and finds the demo line's five part lines between the preceding line's name and the
 * demo line's name. It merges two GUIDs into the imports block, optionally raises the heights, and
 * then edits the part lines in place. The indices found before the imports edit stay valid because
 * the imports must come after the demo line. The parts are edited from the last one upwards. The
 * joined text is then parsed again and its imports checked before it is returned.
 */
#include "tools/mods/main_menu.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "tools/mods/entry_text.hpp"
#include "tools/mods/line_heights.hpp"
#include "tools/mods/quit_layer.hpp"

namespace vantorel::tools::mods {
namespace {

// Matched exactly, with one tab; the first such line at or after the imports line ends the block.
constexpr std::string_view kImportsClose = "\t],";

// The settings of the edit, in the order they are read.
struct MainMenuKeys {
    std::string_view old_text;
    std::string_view num_05;
    std::string_view num_06;
    std::string_view before;
    std::string_view line;
    std::string_view filter;
    std::string_view old_event;
    std::string_view new_event;
};

// The keys are read in the table's order, and the first missing key ends the read with that key's
// error.
Result<MainMenuKeys> read_main_menu_keys(const ModsSettings& settings) {
    MainMenuKeys keys;
    const std::pair<std::string_view, std::string_view*> rows[] = {
        {"title.old_text", &keys.old_text}, {"title.num_05", &keys.num_05},   {"title.num_06", &keys.num_06},
        {"title.before", &keys.before},     {"title.line", &keys.line},       {"title.filter", &keys.filter},
        {"title.old_event", &keys.old_event}, {"title.new_event", &keys.new_event},
    };
    for (const auto& [key, slot] : rows) {
        auto value = mods_value(settings, key);
        if (!value) return tl::unexpected(value.error());
        *slot = *value;
    }
    // The number's new handle joins the imports, which hold GUIDs only.
    if (!is_guid_text(keys.num_06)) return fail(fmt::format("mods.txt: title.num_06: {} is not a GUID", keys.num_06));
    return keys;
}

// The GUID an imports line holds: trimmed, trailing commas and surrounding quotes removed.
std::string import_item(std::string_view line) {
    // For example, two tabs followed by a quoted GUID and a comma gives the bare GUID. Any number
    // of commas and quotes are stripped.
    std::string_view item = trim_white_space(line);
    while (item.ends_with(',')) item.remove_suffix(1);
    while (item.starts_with('"')) item.remove_prefix(1);
    while (item.ends_with('"')) item.remove_suffix(1);
    return std::string(item);
}

// Both keys are dereferenced, so each text must have at least five dash groups. std::array
// compares the groups left to right, so the third group decides first.
bool key_less(std::string_view a, std::string_view b) { return *guid_sort_key(a) < *guid_sort_key(b); }

// Steps 3 to 8 of the edit: the lines of the demo line's parts, checked.
struct DemoLineParts {
    std::size_t label, number, click, collapsed, filter;
};

// Both names must occur exactly once in the whole entry, and the demo line's name must come at
// least two lines after the preceding line's name. The parts are then searched only in the lines
// strictly between the two names.
Result<DemoLineParts> find_demo_line(const EntryLines& lines, const MainMenuKeys& keys) {
    const std::size_t n = lines.size();
    auto before = find_one_line(lines, 0, n, LineTest(LineTestKind::name_line, keys.before),
                                "the name of the line before");
    if (!before) return tl::unexpected(before.error());
    auto demo = find_one_line(lines, 0, n, LineTest(LineTestKind::name_line, keys.line), "the demo line's name");
    if (!demo) return tl::unexpected(demo.error());
    if (*demo <= *before + 1) return fail(fmt::format("the demo line does not follow {}", keys.before));
    const struct {
        LineTest test;
        std::string_view what;
    } parts[] = {
        {LineTest(LineTestKind::handle_line, keys.old_text), "the label"},
        {LineTest(LineTestKind::handle_line, keys.num_05), "the number"},
        {LineTest(LineTestKind::event_line, keys.old_event), "the click's event"},
        {LineTest(LineTestKind::collapsed_line), "the collapsed box"},
        {LineTest(LineTestKind::cvar_line, keys.filter), "the filter"},
    };
    std::array<std::size_t, 5> found{};
    for (std::size_t i = 0; i < found.size(); ++i) {
        auto at = find_one_line(lines, *before + 1, *demo, parts[i].test, parts[i].what);
        if (!at) return tl::unexpected(at.error());
        found[i] = *at;
    }
    // The five indices must rise strictly in the table's order, from label to filter.
    // edit_main_menu's bottom-up edits rely on this order.
    if (!std::is_sorted(found.begin(), found.end()) || std::adjacent_find(found.begin(), found.end()) != found.end())
        return fail("the demo line's parts are not in the order this tool knows");
    return DemoLineParts{found[0], found[1], found[2], found[3], found[4]};
}

// The result must pass the strict parser, then parse into a value whose imports are distinct and
// hold both GUIDs. A missing or non-array imports counts as empty and so fails.
Result<void> check_result_imports(std::string_view result, std::string_view num_06) {
    if (auto strict = parse_json_strict(result); !strict) return strict;
    auto parsed = parse_json(result);
    if (!parsed) return tl::unexpected(parsed.error());
    const JsonValue* imports = parsed->find("imports");
    const auto* items = imports ? std::get_if<JsonValue::Array>(&imports->data) : nullptr;
    JsonValue::Array none;
    const auto& list = items ? *items : none;
    auto holds = [&](std::string_view guid) {
        return std::find(list.begin(), list.end(), JsonValue(guid)) != list.end();
    };
    bool distinct = true;
    // Each item is compared with all items after it, and the loop stops at the first duplicate.
    for (std::size_t i = 0; i < list.size() && distinct; ++i)
        distinct = std::find(list.begin() + std::ptrdiff_t(i) + 1, list.end(), list[i]) == list.end();
    if (!holds(kQuitTextGuid) || !holds(num_06) || !distinct) return fail("the result's imports are wrong");
    return {};
}

}  // namespace

// For example, a cvar line indented with three tabs gives "value": { and }, at three tabs, with
// "bool": false one tab deeper. These lines are inserted above the filter line.
std::array<std::string, 3> value_block(std::string_view cvar_line) {
    std::string tabs(leading_tabs(cvar_line));
    return {tabs + "\"value\": {", tabs + "\t\"bool\": false", tabs + "},"};
}

// The block's lines are read as GUIDs and cross-checked against the imports in the parsed
// document. This makes the line view and the JSON agree before anything is rewritten.
Result<void> edit_imports_block(EntryLines& lines, std::string_view text, std::span<const std::string> added) {
    auto imports = find_one_line(lines, 0, lines.size(), LineTest(LineTestKind::imports_line), "the imports");
    if (!imports) return tl::unexpected(imports.error());
    auto close = std::find(lines.begin() + std::ptrdiff_t(*imports), lines.end(), kImportsClose);
    if (close == lines.end()) return fail("the imports do not end");
    const auto close_at = std::size_t(close - lines.begin());
    std::vector<std::string> items;
    for (std::size_t i = *imports + 1; i < close_at; ++i) items.push_back(import_item(lines[i]));

    auto parsed = parse_json(text);
    if (!parsed) return tl::unexpected(parsed.error());
    const JsonValue* member = parsed->find("imports");
    const auto* array = member ? std::get_if<JsonValue::Array>(&member->data) : nullptr;
    if (!array) return fail("no imports");
    std::vector<std::string> listed;
    for (const JsonValue& v : *array)
        if (const auto* s = std::get_if<std::string>(&v.data)) listed.push_back(*s);
    // Every item must be a GUID, and the items must equal the parsed array's strings in order. A
    // non-string array item is left out of `listed`, so the two lists differ.
    if (!std::all_of(items.begin(), items.end(), [](const std::string& g) { return is_guid_text(g); }) ||
        items != listed)
        return fail("the imports are not one GUID per line");

    // Engine types must form a leading run, and everything after it must be non-engine and sorted
    // by key_less. For example, in E1, E2, A, B, `first` points at A.
    auto first = std::find_if(items.begin(), items.end(), [](const std::string& g) { return !is_engine_type_guid(g); });
    if (first == items.end()) return fail("no import but engine types");
    std::vector<std::string> rest(first, items.end());
    bool engine_later = std::any_of(rest.begin(), rest.end(), [](const std::string& g) { return is_engine_type_guid(g); });
    if (engine_later || !std::is_sorted(rest.begin(), rest.end(), key_less))
        return fail("the imports are not in the order this tool knows (engine types first, the others sorted)");

    // Added GUIDs already in the block are skipped. The rest are sorted and deduplicated, and each
    // is inserted after any equal key via upper_bound, so `rest` stays sorted.
    std::vector<std::string> fresh;
    for (const std::string& g : added)
        if (std::find(items.begin(), items.end(), g) == items.end()) fresh.push_back(g);
    std::stable_sort(fresh.begin(), fresh.end(), key_less);
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    for (const std::string& g : fresh)
        rest.insert(std::upper_bound(rest.begin(), rest.end(), g, key_less), g);

    std::vector<std::string> block;
    std::vector<std::string> final_list(items.begin(), first);
    final_list.insert(final_list.end(), rest.begin(), rest.end());
    // Every item is rewritten as two tabs and a quoted GUID, with a comma on each but the last,
    // whatever its old line held.
    for (std::size_t i = 0; i < final_list.size(); ++i)
        block.push_back(fmt::format("\t\t\"{}\"{}", final_list[i], i + 1 < final_list.size() ? "," : ""));
    // The erase uses `close` before anything has changed. The block may differ in length, so the
    // lines after it shift, but none of the part lines do.
    lines.erase(lines.begin() + std::ptrdiff_t(*imports) + 1, close);
    lines.insert(lines.begin() + std::ptrdiff_t(*imports) + 1, block.begin(), block.end());
    return {};
}

Result<std::string> edit_main_menu(std::string_view text, const ModsSettings& settings, double height) {
    auto keys = read_main_menu_keys(settings);
    if (!keys) return tl::unexpected(keys.error());
    EntryLines lines = split_entry_lines(text);
    auto parts = find_demo_line(lines, *keys);
    if (!parts) return tl::unexpected(parts.error());
    auto imports = find_one_line(lines, 0, lines.size(), LineTest(LineTestKind::imports_line), "the imports");
    if (!imports) return tl::unexpected(imports.error());
    // The imports must come after the filter, so the imports edit cannot move any part line.
    if (*imports < parts->filter) return fail("the imports come before the demo line: not the entry this tool knows");
    // Both GUIDs are offered to the imports, and either one already present is left where it is.
    const std::string added[] = {std::string(kQuitTextGuid), std::string(keys->num_06)};
    if (auto edited = edit_imports_block(lines, text, added); !edited) return tl::unexpected(edited.error());
    // A height of 0 leaves the heights untouched; edit_line_heights only replaces lines, so no
    // index moves.
    if (height != 0) {
        if (auto raised = edit_line_heights(lines, settings, height, std::nullopt); !raised)
            return tl::unexpected(raised.error());
    }
    // Inserting at the filter shifts only the filter line and the lines after it. Removing the
    // collapsed line then shifts only the lines after it, so the click, number and label keep
    // their indices.
    auto block = value_block(lines[parts->filter]);
    lines.insert(lines.begin() + std::ptrdiff_t(parts->filter), block.begin(), block.end());
    lines.erase(lines.begin() + std::ptrdiff_t(parts->collapsed));
    // Each of these lines passed an exact test containing the old value, so each replacement finds
    // that value. For example, the number's handle line changes num_05 to num_06.
    replace_all(lines[parts->click], keys->old_event, keys->new_event);
    replace_all(lines[parts->number], keys->num_05, keys->num_06);
    replace_all(lines[parts->label], keys->old_text, kQuitTextGuid);

    std::string result = join_entry_lines(lines);
    if (auto checked = check_result_imports(result, keys->num_06); !checked) return tl::unexpected(checked.error());
    return result;
}

}  // namespace vantorel::tools::mods
