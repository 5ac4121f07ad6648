/*
 * Changes which prefab GUID a level's spawner line names and keeps the level's imports list in
 * step, editing the entry's lines so that all other bytes stay as they were. edit_spawner finds
 * the one line naming the key and rewrites its value. It then reads the imports lines itself,
 * checks them against a JSON parse of the same text and checks their order. Finally it makes the
 * new GUID a plain import, either by clearing an existing prefix or by inserting it at its sorted
 * place. The rebuilt text is parsed again and checked before it is returned.
 */
#include "tools/mods/spawner.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "tools/mods/entry_lines.hpp"
#include "tools/mods/entry_text.hpp"

namespace vantorel::tools::mods {
namespace {

// find_imports needs the list to open on exactly this line, indented by one tab.
constexpr std::string_view kImportsOpen = "\t\"imports\": [";
constexpr std::string_view kOrderMessage =
    "the imports are not in the order this tool knows (engine types first, the others sorted)";

// The indentation, value and trailing comma of a spawner line, kept so the line can be written
// back in the same shape.
struct Spawner {
    std::size_t tabs;
    std::string value;
    bool comma;
};

std::optional<Spawner> read_spawner_line(std::string_view line, std::string_view key) {
    const std::size_t tabs = leading_tabs(line).size();
    // A key at column zero is not accepted; the line must be indented by at least one tab.
    if (tabs == 0) return std::nullopt;
    const std::string head = fmt::format("\"{}\": \"", key);
    std::string_view rest = line.substr(tabs);
    if (!rest.starts_with(head)) return std::nullopt;
    rest.remove_prefix(head.size());
    // For key k, the line "\t\"k\": \"abc\"," gives tabs 1, value "abc" and comma true; without
    // the comma it takes the next branch.
    if (rest.size() > 1 && rest.ends_with("\",")) return Spawner{tabs, std::string(rest.substr(0, rest.size() - 2)), true};
    if (rest.ends_with('"')) return Spawner{tabs, std::string(rest.substr(0, rest.size() - 1)), false};
    return std::nullopt;
}

// True when a's guid_sort_key is greater than b's, that is, when a sorts after b.
bool key_greater(std::string_view a, std::string_view b) { return *guid_sort_key(a) > *guid_sort_key(b); }

// The string elements of the root's "imports", or none when it is no array.
std::optional<std::vector<std::string>> root_imports(const JsonValue& root) {
    const JsonValue* member = root.find("imports");
    if (!member || member->kind() != JsonKind::Array) return std::nullopt;
    std::vector<std::string> texts;
    // Elements that are not strings are dropped, so edit_spawner's count check fails if any are
    // present.
    for (const auto& item : std::get<JsonValue::Array>(member->data))
        if (item.kind() == JsonKind::String) texts.push_back(std::get<std::string>(item.data));
    return texts;
}

// Lines that name the key, or the one that does.
Result<std::size_t> find_key_line(const EntryLines& lines, std::string_view key) {
    std::size_t count = 0, found = 0;
    // Any line containing the key text counts, including lines where it appears inside a value;
    // anything other than exactly one match fails.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(key) != std::string::npos) ++count, found = i;
    if (count != 1) return fail(fmt::format("{} lines name {}, expected exactly one", count, key));
    return found;
}

// The imports list's element lines [first, close).
Result<std::pair<std::size_t, std::size_t>> find_imports(const EntryLines& lines) {
    std::size_t count = 0, open = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == kImportsOpen) ++count, open = i;
    if (count != 1) return fail(fmt::format("{} imports lists, expected exactly one", count));
    // The list closes at the first later line that is exactly "\t]" or "\t],"; the element lines
    // lie between the opening line and that one.
    for (std::size_t i = open + 1; i < lines.size(); ++i)
        if (lines[i] == "\t]" || lines[i] == "\t],") return std::pair(open + 1, i);
    return fail("the imports do not end");
}

// The imports' result must hold the new GUID plainly and no element twice.
Result<void> check_result(std::string_view text, std::string_view new_guid) {
    // The text must pass parse_json_strict, but only the value from parse_json is inspected.
    auto strict = parse_json_strict(text);
    if (!strict) return tl::unexpected(strict.error());
    auto value = parse_json(text);
    if (!value) return tl::unexpected(value.error());
    // Missing imports count as an empty list, so has_new stays false and the check fails.
    auto imports = root_imports(*value).value_or(std::vector<std::string>{});
    std::unordered_set<std::string_view> seen;
    bool has_new = false;
    for (const auto& import : imports) {
        // A repeated import and a missing new GUID fail with the same message.
        if (!seen.insert(import).second) return fail("the result's imports are wrong");
        has_new = has_new || import == new_guid;
    }
    if (!has_new) return fail("the result's imports are wrong");
    return {};
}

}  // namespace

std::optional<ImportLine> parse_import_line(std::string_view line) {
    // The line needs two tabs, a quote and at least one more character.
    if (line.size() <= 3 || !line.starts_with("\t\t\"")) return std::nullopt;
    std::string_view content = line.substr(3);
    if (content.ends_with("\",")) content.remove_suffix(2);
    else if (content.ends_with('"')) content.remove_suffix(1);
    else return std::nullopt;
    if (content.empty()) return std::nullopt;
    ImportLine import;
    // "?12:<guid>" gives prefix "?12:"; colon < 2 rejects "?:", so at least one digit is required.
    if (content.starts_with('?')) {
        const std::size_t colon = content.find(':');
        if (colon == std::string_view::npos || colon < 2) return std::nullopt;
        if (!std::all_of(content.begin() + 1, content.begin() + colon, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        import.prefix = std::string(content.substr(0, colon + 1));
        content.remove_prefix(colon + 1);
    }
    if (!is_guid_text(content)) return std::nullopt;
    import.guid = std::string(content);
    return import;
}

Result<std::string> edit_spawner(std::string_view text, std::string_view key, std::string_view new_guid,
                                 std::span<const std::string> known_guids) {
    // CR line ends are rejected because lines are matched exactly, for example against "\t]".
    if (text.find('\r') != std::string_view::npos)
        return fail("the input has CR line ends; the dump's entry has LF only");
    EntryLines lines = split_entry_lines(text);
    auto at = find_key_line(lines, key);
    if (!at) return tl::unexpected(at.error());
    auto spawner = read_spawner_line(lines[*at], key);
    // Only a spawner line already set to one of the configured vehicles' GUIDs is edited.
    if (!spawner || !is_guid_text(spawner->value) ||
        std::find(known_guids.begin(), known_guids.end(), spawner->value) == known_guids.end())
        return fail(fmt::format("the spawner line is not one this tool knows: {}", trim_white_space(lines[*at])));
    if (spawner->value == new_guid) return fail("the level already spawns that vehicle");
    // The original indentation and trailing comma are kept.
    lines[*at] = std::string(spawner->tabs, '\t') + fmt::format("\"{}\": \"{}\"{}", key, new_guid, spawner->comma ? "," : "");

    auto range = find_imports(lines);
    if (!range) return tl::unexpected(range.error());
    const auto [first, close] = *range;
    std::vector<ImportLine> imports;
    // The extra slot leaves room for the one import that may be inserted.
    imports.reserve(close - first + 1);
    for (std::size_t i = first; i < close; ++i) {
        auto import = parse_import_line(lines[i]);
        if (!import) return fail("the imports are not one GUID per line");
        imports.push_back(std::move(*import));
    }
    // The imports read line by line must equal the parser's, element by element with prefix and
    // GUID joined, so any list these lines misread stops the edit.
    auto value = parse_json(text);
    if (!value) return tl::unexpected(value.error());
    auto parsed = root_imports(*value);
    if (!parsed) return fail("no imports");
    if (parsed->size() != imports.size() ||
        !std::equal(imports.begin(), imports.end(), parsed->begin(),
                    [](const ImportLine& line, const std::string& import) { return line.prefix + line.guid == import; }))
        return fail("the imports read here are not those the parser reads");

    // The expected layout is a leading run of engine-type GUIDs, then the other GUIDs in
    // non-decreasing sort order with no engine type among them. Anything else fails with
    // kOrderMessage.
    const auto rest = std::find_if(imports.begin(), imports.end(),
                                   [](const ImportLine& line) { return !is_engine_type_guid(line.guid); });
    if (rest == imports.end()) return fail("no import but engine types");
    const std::size_t engine_run = std::size_t(rest - imports.begin());
    for (std::size_t i = engine_run; i < imports.size(); ++i)
        if (is_engine_type_guid(imports[i].guid) ||
            (i > engine_run && key_greater(imports[i - 1].guid, imports[i].guid)))
            return fail(std::string(kOrderMessage));
    // Only the imports after the engine run are searched. A matching import loses its prefix,
    // which makes it a plain import.
    bool old_found = false, new_found = false;
    for (std::size_t i = engine_run; i < imports.size(); ++i) {
        old_found = old_found || imports[i].guid == spawner->value;
        if (imports[i].guid == new_guid) imports[i].prefix.clear(), new_found = true;
    }
    if (!old_found) return fail("the old prefab is not among the level's imports");
    if (!new_found) {
        // The GUID format is checked only when the GUID has to be inserted.
        if (!is_guid_text(new_guid)) return fail(fmt::format("the new prefab {} is not a GUID", new_guid));
        // The new GUID goes before the first import whose key is greater, so after any equal keys,
        // or at the end.
        auto place = std::find_if(imports.begin() + std::ptrdiff_t(engine_run), imports.end(),
                                  [&](const ImportLine& line) { return key_greater(line.guid, new_guid); });
        imports.insert(place, ImportLine{"", std::string(new_guid)});
    }

    EntryLines written;
    written.reserve(lines.size() + 1);
    written.insert(written.end(), lines.begin(), lines.begin() + std::ptrdiff_t(first));
    // Every element line is rewritten, with a comma on all but the last, so an insertion at the
    // end keeps the commas right.
    for (std::size_t i = 0; i < imports.size(); ++i)
        written.push_back(fmt::format("\t\t\"{}{}\"{}", imports[i].prefix, imports[i].guid,
                                      i + 1 < imports.size() ? "," : ""));
    written.insert(written.end(), lines.begin() + std::ptrdiff_t(close), lines.end());
    std::string result = join_entry_lines(written);
    // The whole rewrite is checked on the finished text before it is returned.
    auto checked = check_result(result, new_guid);
    if (!checked) return tl::unexpected(checked.error());
    return result;
}

}  // namespace vantorel::tools::mods
