/*
 * Builds the quit layer. It adds a QUIT GAME string to the menus' string table, edits the pause
 * menu and the main menu, and appends a setting to the build cvar. The string-table edit works on
 * text laid out exactly as the k-constants spell it. It checks the new texts and the table, cuts
 * out a template entry, checks that entry's shape, and rewrites its key lines in TemplateKey
 * order. It then splices the GUID into the header strings, the new entry after the last exported
 * object, and the GUID into exports. build_quit_layer runs the four edits in order and returns the
 * first error, with no partial layer.
 */
#include "tools/mods/quit_layer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "tools/mods/entry_text.hpp"
#include "tools/mods/main_menu.hpp"
#include "tools/mods/pause_menu.hpp"

namespace vantorel::tools::mods {
namespace {

// The places of the string table that the edit finds and writes.
constexpr std::string_view kHeaderStart =
    "{\n\t\"segments\": [\n\t\t{\n\t\t\t\"exported_objects\": [\n\t\t\t\t{\n\t\t\t\t\t\"strings\": [\n";
// These pieces are matched byte for byte, tabs included, so a table written with other indentation
// fails find_table_places instead of being edited.
constexpr std::string_view kStringsEnd = "\n\t\t\t\t\t],\n";
constexpr std::string_view kExportsStart = "\n\t\"exports\": [\n";
constexpr std::string_view kObjectsEnd = "\n\t\t\t\t}\n\t\t\t],\n";
constexpr std::string_view kFileEnd = "\n\t]\n}";
constexpr std::string_view kEntryStart = "\n\t\t\t\t{\n";
constexpr std::string_view kEntryEnd = "\n\t\t\t\t}";
constexpr std::string_view kTranslateType = "k_locs_translation_type_translate";
// $name becomes the first kNameLength characters of kQuitTextKey, lowercased.
constexpr std::size_t kNameLength = 19;

constexpr std::string_view kLayoutFault = "\"exported_objects\" or \"exports\" is not where this tool expects it";

// With no backslash or quote, the value can stand unescaped between the line's quotes.
bool is_plain_value(std::string_view v) { return v.find_first_of("\\\"") == std::string_view::npos; }

// Digits only, at least one, and no sign.
bool is_decimal(std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One JSON string literal: every backslash takes the next character along, no
// other double quote stands inside, and the closing quote is not escaped.
bool is_string_literal(std::string_view v) {
    // For example, "a\"b" passes, while "a\" fails because its backslash would escape the closing
    // quote.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
    const std::size_t close = v.size() - 1;
    for (std::size_t i = 1; i < close;) {
        if (v[i] == '\\') {
            // A backslash just before the closing quote would escape it, leaving the literal
            // unclosed.
            if (i + 1 >= close) return false;
            i += 2;
        } else if (v[i] == '"') {
            return false;
        } else {
            ++i;
        }
    }
    return true;
}

// A line matches when it has tabs leading tabs, then prefix, a value that passes test, and suffix
// at its end. expected is how many such lines the template must hold.
struct KeyLineRow {
    std::string_view name;
    std::size_t tabs;
    std::string_view prefix;
    std::string_view suffix;
    bool (*test)(std::string_view);
    std::size_t expected;
};

// One row per `TemplateKey`, in its order.
constexpr std::array<KeyLineRow, 6> kKeyLines{{
    {"$guid", 5, "\"$guid\": \"", "\",", looks_like_guid, 1},
    {"guid", 5, "\"guid\": \"", "\",", looks_like_guid, 1},
    {"$name", 5, "\"$name\": \"", "\",", is_plain_value, 1},
    {"id", 5, "\"id\": \"", "\",", is_plain_value, 1},
    {"version_hash", 5, "\"version_hash\": ", ",", is_decimal, 1},
    {"text", 7, "\"text\": ", "", is_string_literal, gamedata::kTextRegionCount},
}};

std::string quit_name() {
    std::string name(kQuitTextKey.substr(0, kNameLength));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return name;
}

// The new value of the k-th matching line.
std::string replacement(TemplateKey key, std::size_t k, const RegionTexts& texts) {
    switch (key) {
        case TemplateKey::dollar_guid:
        case TemplateKey::guid: return std::string(kQuitTextGuid);
        case TemplateKey::dollar_name: return quit_name();
        case TemplateKey::id: return std::string(kQuitTextKey);
        case TemplateKey::version_hash: return std::to_string(version_hash(texts[0]));
        case TemplateKey::text: return json_string_text(texts[k], false);
    }
    return {};
}

// Builds a reflected, table-driven CRC table once. Each entry is its index shifted right eight
// times, with the polynomial xored in whenever a one bit drops out.
const std::array<std::uint32_t, 256>& crc32c_table() {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

const JsonValue* member(const JsonValue& object, std::string_view key) { return object.find(key); }

// Steps 1 to 3: the texts, and a table that holds none of what the edit adds.
Result<void> check_new_string(std::string_view table, const RegionTexts& texts) {
    for (std::size_t r = 0; r < texts.size(); ++r) {
        bool control = std::any_of(texts[r].begin(), texts[r].end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20; });
        if (texts[r].empty() || control)
            return fail(fmt::format("text {} is empty or holds a control character", r));
    }
    if (table.find(fmt::format("\"id\": \"{}\"", kQuitTextKey)) != std::string_view::npos)
        return fail(fmt::format("the id {} is already in the table", kQuitTextKey));
    if (table.find(kQuitTextGuid) != std::string_view::npos)
        return fail(fmt::format("the GUID {} is already in the table", kQuitTextGuid));
    return {};
}

// Step 4 and 5: the template entry's text, from its line of four tabs and "{"
// to its closing "}".
Result<std::string_view> template_entry(std::string_view table, std::string_view template_id) {
    // The id line must have five tabs and a trailing comma. Counting the shorter form as well
    // makes a second occurrence anywhere fail.
    const std::string id_line = fmt::format("\n\t\t\t\t\t\"id\": \"{}\",\n", template_id);
    const std::size_t p = table.find(id_line);
    if (p == std::string_view::npos || count_occurrences(table, fmt::format("\"id\": \"{}\"", template_id)) != 1)
        return fail(fmt::format("the template {} is not in the table exactly once", template_id));
    // The entry starts at the last four-tab "{" line before the id, and the +1 below skips that
    // newline. It ends at the first four-tab "}" after the id. For example, start 100 and end 400
    // give the text from 101 through 405.
    const std::size_t start = table.substr(0, p).rfind(kEntryStart);
    if (start == std::string_view::npos) return fail("no start of the template's object");
    const std::size_t end = table.find(kEntryEnd, p);
    if (end == std::string_view::npos) return fail("no end of the template's object");
    return table.substr(start + 1, end + kEntryEnd.size() - (start + 1));
}

// Steps 6 to 9: the template is a translated string with one translation per
// region in the region order, and its two GUID members agree.
Result<void> check_template(std::string_view entry) {
    auto parsed = parse_json(entry);
    if (!parsed) return tl::unexpected(parsed.error());
    const JsonValue* type = member(*parsed, "type");
    // When type is missing, a default JsonValue is written into the message.
    if (!type || *type != JsonValue(kTranslateType)) {
        std::string shown;
        write_json_compact(type ? *type : JsonValue(), false, shown);
        return fail(fmt::format("the template's type is {}, not translate", shown));
    }
    const JsonValue* translations = member(*parsed, "translations");
    auto languages = translation_languages(translations ? *translations : JsonValue(JsonValue::Array{}));
    // Region 0 expects the default JsonValue, which translation_languages also gives for an item
    // without a language.
    bool in_order = languages.size() == gamedata::kTextRegionCount;
    for (std::size_t r = 0; in_order && r < languages.size(); ++r)
        in_order = json_same(languages[r], expected_language(r));
    if (!in_order)
        return fail(fmt::format("the template has {} translations, or not in the expected region order",
                                languages.size()));
    const JsonValue* dollar_guid = member(*parsed, "$guid");
    const JsonValue* guid = member(*parsed, "guid");
    // The $guid and guid members must be both absent, or both present and equal.
    bool agree = (!dollar_guid && !guid) || (dollar_guid && guid && json_same(*dollar_guid, *guid));
    if (!agree) return fail("the template's $guid and guid differ");
    return {};
}

// Where the new GUID, the new entry and the new export go.
struct TablePlaces {
    std::size_t strings_end;
    std::size_t objects_end;
};

// Step 11: the layout the insertions rely on.
Result<TablePlaces> find_table_places(std::string_view table) {
    // s is the first close of a strings array. Since the file must start with the header, that is
    // the header's own strings array.
    const std::size_t s = table.find(kStringsEnd);
    if (s == std::string_view::npos) return fail("no header");
    if (!table.starts_with(kHeaderStart))
        return fail("the file does not start with the header's \"strings\"");
    // Takes the GUIDs quoted before s, which are the header's strings.
    auto header = find_quoted_guids(table.substr(0, s));
    const std::size_t x = table.find(kExportsStart);
    if (x == std::string_view::npos) return fail("no exports");
    const std::size_t o = table.find(kObjectsEnd);
    // The pieces must also follow each other so that the cuts below are in order.
    bool placed = count_occurrences(table, kObjectsEnd) == 1 && table.ends_with(kFileEnd) && s < o && o < x &&
                  x + kExportsStart.size() <= table.size() - kFileEnd.size() &&
                  table.substr(x, table.size() - kFileEnd.size() - x).find("\n\t]") == std::string_view::npos;
    if (!placed) return fail(std::string(kLayoutFault));
    auto exports = find_quoted_guids(table.substr(x));
    // Exports must hold one extra GUID first and then exactly the header's GUIDs in order. The new
    // GUID is appended to both lists to keep that shape.
    if (exports.size() != header.size() + 1 || !std::equal(header.begin(), header.end(), exports.begin() + 1))
        return fail("\"exports\" is not the header followed by the header's \"strings\"");
    return TablePlaces{s, o};
}

}  // namespace

RegionTexts quit_texts() {
    RegionTexts texts;
    for (gamedata::TextRegion r = 0; r < gamedata::kTextRegionCount; ++r) texts[r] = std::string(gamedata::added_text(gamedata::AddedText::QuitGame, r));
    return texts;
}

// Only the length and the character set are checked: lowercase hex digits and '-' at any place.
// Uppercase fails.
bool looks_like_guid(std::string_view text) {
    return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
           });
}

std::vector<std::string_view> find_quoted_guids(std::string_view text) {
    std::vector<std::string_view> found;
    // A match needs quotes at i and i+37 around 36 GUID characters. Skipping 38 keeps the closing
    // quote from being read as a new opening.
    for (std::size_t i = 0; i + 38 <= text.size();) {
        if (text[i] == '"' && text[i + 37] == '"' && looks_like_guid(text.substr(i + 1, 36))) {
            found.push_back(text.substr(i + 1, 36));
            i += 38;
        } else {
            ++i;
        }
    }
    return found;
}

JsonValue expected_language(gamedata::TextRegion region) {
    // Region 0 is the template's untagged translation.
    if (region == 0) return JsonValue();
    std::string name = gamedata::region_name(region);
    // A name such as "en-US" gives language "en" and country "us", so the result is k_country_us
    // and k_language_en. Without a dash, npos + 1 wraps to 0, so both parts are the whole name.
    std::size_t dash = name.find('-');
    std::string language = name.substr(0, dash);
    std::string country = name.substr(dash + 1);
    std::transform(country.begin(), country.end(), country.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return JsonValue(JsonValue::Object{{"country", JsonValue("k_country_" + country)},
                                       {"language", JsonValue("k_language_" + language)}});
}

std::vector<JsonValue> translation_languages(const JsonValue& translations) {
    std::vector<JsonValue> languages;
    // A non-array gives an empty list. An item without a language gives a default JsonValue, so
    // positions stay aligned with the items.
    if (const auto* items = std::get_if<JsonValue::Array>(&translations.data))
        for (const JsonValue& item : *items) {
            const JsonValue* language = item.find("language");
            languages.push_back(language ? *language : JsonValue());
        }
    return languages;
}

std::uint32_t version_hash(std::string_view bytes) {
    const auto& table = crc32c_table();
    // The CRC starts at zero and is not inverted at the end, so an empty input hashes to 0.
    std::uint32_t crc = 0;
    for (char c : bytes) crc = (crc >> 8) ^ table[(crc ^ static_cast<unsigned char>(c)) & 0xFF];
    return crc;
}

Result<std::string> rewrite_key_lines(std::string_view entry, TemplateKey key, const RegionTexts& texts) {
    const KeyLineRow& row = kKeyLines[std::size_t(key)];
    const std::string prefix = std::string(row.tabs, '\t') + std::string(row.prefix);
    std::string out;
    out.reserve(entry.size() + 256);
    std::size_t matches = 0;
    // Splits on '\n' and writes each newline back, so the line structure is kept. The last line
    // may lack a newline.
    for (std::size_t start = 0;;) {
        std::size_t end = std::min(entry.find('\n', start), entry.size());
        std::string_view line = entry.substr(start, end - start);
        bool match = line.size() >= prefix.size() + row.suffix.size() && line.starts_with(prefix) &&
                     line.ends_with(row.suffix) &&
                     row.test(line.substr(prefix.size(), line.size() - prefix.size() - row.suffix.size()));
        // Only the first expected matches are rewritten, but every match is counted. An extra
        // matching line therefore fails below instead of staying silently unchanged.
        if (match && matches < row.expected) {
            out += prefix;
            out += replacement(key, matches, texts);
            out += row.suffix;
        } else {
            out += line;
        }
        matches += match ? 1 : 0;
        if (end == entry.size()) break;
        out += '\n';
        start = end + 1;
    }
    if (matches != row.expected)
        return fail(fmt::format("{} lines of {} in the template, {} expected", matches, row.name, row.expected));
    return out;
}

Result<std::string> add_quit_string(std::string_view table, std::string_view template_id,
                                    const RegionTexts& texts) {
    if (auto checked = check_new_string(table, texts); !checked) return tl::unexpected(checked.error());
    // All checks run before any text is built, so a failed check returns nothing partial.
    auto entry = template_entry(table, template_id);
    if (!entry) return tl::unexpected(entry.error());
    if (auto checked = check_template(*entry); !checked) return tl::unexpected(checked.error());
    std::string rewritten(*entry);
    // Each rewrite runs on the previous one's output. The prefixes differ, so each pass matches
    // only its own key's lines.
    for (auto key : {TemplateKey::dollar_guid, TemplateKey::guid, TemplateKey::dollar_name, TemplateKey::id,
                     TemplateKey::version_hash, TemplateKey::text}) {
        auto next = rewrite_key_lines(rewritten, key, texts);
        if (!next) return tl::unexpected(next.error());
        rewritten = std::move(*next);
    }
    // The places are found in the original table, and the splice below cuts that original table.
    auto places = find_table_places(table);
    if (!places) return tl::unexpected(places.error());
    const auto [s, o] = *places;
    std::string out;
    out.reserve(table.size() + rewritten.size() + 128);
    out += table.substr(0, s);
    // This goes after the header's last string as a new last element, with a comma ending the
    // previous line.
    out += fmt::format(",\n\t\t\t\t\t\t\"{}\"", kQuitTextGuid);
    out += table.substr(s, o - s);
    // kObjectsEnd begins with the same six characters as kEntryEnd. Writing the last object's "}"
    // with a comma, then the new entry, and then resuming after those six characters leaves the
    // array's "\n\t\t\t]," in place.
    out += "\n\t\t\t\t},\n";
    out += rewritten;
    out += table.substr(o + kEntryEnd.size(), table.size() - kFileEnd.size() - (o + kEntryEnd.size()));
    // Adds the GUID as the last export, before the file's closing kFileEnd.
    out += fmt::format(",\n\t\t\"{}\"", kQuitTextGuid);
    out += kFileEnd;
    return out;
}

// The file is rewritten rather than spliced. Each member goes on its own tab-indented line in the
// parsed order, and the new setting is appended as true, followed by a final newline. The input
// must be an object that does not already set the key.
Result<std::string> merge_build_cvar(std::string_view text, std::string_view setting) {
    auto parsed = parse_json(text);
    if (!parsed) return fail(fmt::format("vereviva_build.cvar: {}", parsed.error().message));
    const auto* members = std::get_if<JsonValue::Object>(&parsed->data);
    if (!members) return fail("vereviva_build.cvar is not a JSON object");
    if (parsed->find(setting))
        return fail(fmt::format("vereviva_build.cvar already sets {}: not the dump this tool knows", setting));
    std::string out = "{\n";
    for (const JsonMember& m : *members) {
        out += '\t';
        append_json_string(m.key, true, out);
        out += ": ";
        write_json(m.value, 0, true, out);
        out += ",\n";
    }
    out += '\t';
    append_json_string(setting, true, out);
    out += ": true\n}\n";
    return out;
}

// Each entry is read by the hex key named in the settings and stored under its archive name. The
// four steps run in a fixed order, and the first failure ends the build with its context added.
Result<Layer> build_quit_layer(const ModsSettings& settings, DumpArchive& archive, std::string_view build_cvar) {
    const RegionTexts texts = quit_texts();
    Layer layer{std::string(kQuitAbout), {}, {}};

    auto strings_key = mods_value(settings, "quit.strings");
    if (!strings_key) return tl::unexpected(strings_key.error());
    auto strings = read_entry_by_hex(archive, *strings_key);
    if (!strings) return tl::unexpected(strings.error());
    // The bytes are viewed in place as text. The view stays valid only while strings is alive.
    std::string_view table(reinterpret_cast<const char*>(strings->bytes.data()), strings->bytes.size());
    if (auto utf8 = check_utf8(table); !utf8)
        return fail(fmt::format("the menus' string table is not UTF-8: {}", utf8.error().message));
    auto template_id = mods_value(settings, "quit.template");
    if (!template_id) return tl::unexpected(template_id.error());
    auto new_table = add_quit_string(table, *template_id, texts);
    if (!new_table) return tl::unexpected(with_context("the menus' string table", new_table.error()));
    layer.entries[strings->name] = Bytes(new_table->begin(), new_table->end());

    auto pause_key = mods_value(settings, "quit.pause");
    if (!pause_key) return tl::unexpected(pause_key.error());
    auto pause = read_entry_by_hex(archive, *pause_key);
    if (!pause) return tl::unexpected(pause.error());
    auto pause_text = check_entry_text(pause->bytes, "the pause menu");
    if (!pause_text) return tl::unexpected(pause_text.error());
    auto new_pause = edit_pause_menu(*pause_text, settings);
    if (!new_pause) return tl::unexpected(with_context("the pause menu", new_pause.error()));
    layer.entries[pause->name] = Bytes(new_pause->begin(), new_pause->end());

    auto level_key = mods_value(settings, "title.level");
    if (!level_key) return tl::unexpected(level_key.error());
    auto level = read_entry_by_hex(archive, *level_key);
    if (!level) return tl::unexpected(level.error());
    auto height_text = mods_value(settings, "title.height");
    if (!height_text) return tl::unexpected(height_text.error());
    // The height is parsed before the main menu's text is checked, so a bad setting fails first.
    auto height = parse_f64(*height_text);
    if (!height) return fail(fmt::format("mods.txt: title.height: {}", height.error().message));
    auto menu_text = check_entry_text(level->bytes, "the main menu");
    if (!menu_text) return tl::unexpected(menu_text.error());
    auto new_menu = edit_main_menu(*menu_text, settings, *height);
    if (!new_menu) return tl::unexpected(with_context("the main menu", new_menu.error()));
    layer.entries[level->name] = Bytes(new_menu->begin(), new_menu->end());

    auto timer = mods_value(settings, "timer.cvar");
    if (!timer) return tl::unexpected(timer.error());
    auto cvar = merge_build_cvar(build_cvar, *timer);
    if (!cvar) return tl::unexpected(cvar.error());
    layer.build_cvar = std::move(*cvar);
    return layer;
}

}  // namespace vantorel::tools::mods
