/*
 * Reads, writes and repairs the launcher's settings record through one table that pairs each JSON
 * key with a pointer to a member of Settings. Both readers, text on a JsonReader cursor and an
 * already parsed JsonValue, look keys up in that table, skip unknown keys, refuse a repeated key,
 * and take an array as the fields by position. Both writers walk the same table in order and leave
 * out `hud`. load_settings reads the file, copies an invalid one aside, then repairs `build` and
 * folds the legacy `hud` switch into the three HUD flags; get_settings and set_settings are thin
 * command bodies over loading and saving.
 */
#include "launcher/settings.hpp"

#include <sys/stat.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "common/files.hpp"
#include "launcher/paths.hpp"

namespace vantorel::launcher {
namespace fs = std::filesystem;
namespace {

using Member = std::variant<std::string Settings::*, bool Settings::*>;

// A JSON key and the member it sets; which alternative the variant holds decides whether the value
// must be a string or a boolean.
struct Field {
    std::string_view name;
    Member member;
};

// The fields in declaration order; an array gives them by these positions.
constexpr std::array<Field, 26> kFields = {{
    {"repo", &Settings::repo},
    {"data", &Settings::data},
    {"build", &Settings::build},
    {"exefs", &Settings::exefs},
    {"save", &Settings::save},
    {"save_mode", &Settings::save_mode},
    {"cache", &Settings::cache},
    {"language", &Settings::language},
    {"fullscreen", &Settings::fullscreen},
    {"joycon", &Settings::joycon},
    {"joycon_mouse", &Settings::joycon_mouse},
    {"sdl", &Settings::sdl},
    {"hooks", &Settings::hooks},
    {"debug_menu", &Settings::debug_menu},
    {"layer", &Settings::layer},
    {"practice", &Settings::practice},
    {"boost", &Settings::boost},
    {"hud_speed", &Settings::hud_speed},
    {"hud_fps", &Settings::hud_fps},
    {"hud_markers", &Settings::hud_markers},
    {"hud", &Settings::hud},
    {"record", &Settings::record},
    {"console", &Settings::console},
    {"no_update_check", &Settings::no_update_check},
    {"vulkan", &Settings::vulkan},
    {"probes", &Settings::probes},
}};

// The one field both writers skip, so a legacy `hud` is read but never saved back.
constexpr std::string_view kWritten = "hud";
// The record's name in type errors when the top value is neither an object nor an array.
constexpr std::string_view kRecordKind = "struct Settings";
constexpr std::string_view kTrailingCharacters = "trailing characters";

// A linear search over the names; the position it returns indexes both kFields and the `seen`
// bitsets, and an unknown key gives nothing.
std::optional<std::size_t> field_index(std::string_view key) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (kFields[i].name == key) return i;
    }
    return std::nullopt;
}

bool is_text_field(const Field& field) { return std::holds_alternative<std::string Settings::*>(field.member); }

// The expected kind named in a type error, chosen by the member's type.
std::string_view wanted_kind(const Field& field) { return is_text_field(field) ? "a string" : "a boolean"; }

// ---------------------------------------------------------------------------
// launcher.json, read on the shared cursor.

Result<void> read_field(JsonReader& reader, const Field& field, Settings& settings) {
    // Peeking tells the value's kind without consuming it, so a value of the wrong kind is refused
    // before any of it is read.
    auto start = reader.peek();
    if (!start) return tl::unexpected(start.error());
    if (auto text = std::get_if<std::string Settings::*>(&field.member)) {
        if (*start != JsonStart::String) return refuse_json_value(reader, *start, wanted_kind(field));
        auto value = reader.read_string();
        if (!value) return tl::unexpected(value.error());
        settings.*(*text) = std::string(*value);
        return {};
    }
    if (*start != JsonStart::Bool) return refuse_json_value(reader, *start, wanted_kind(field));
    auto value = reader.read_bool();
    if (!value) return tl::unexpected(value.error());
    // std::get cannot throw here, because the text alternative was handled and returned above.
    settings.*std::get<bool Settings::*>(field.member) = *value;
    return {};
}

Result<void> read_object(JsonReader& reader, Settings& settings) {
    // One bit per field, indexed like kFields, so a key given twice is caught.
    std::bitset<kFields.size()> seen;
    return read_json_members(reader, [&](std::string_view key) -> Result<void> {
        auto index = field_index(key);
        // An unknown key has its whole value skipped, so a file with extra keys still loads.
        if (!index) return reader.skip_value();
        // The second occurrence of a known key fails, with the position at the end of the key's
        // string.
        if (seen[*index])
            return tl::unexpected(reader.fail_at(fmt::format("duplicate field `{}`", key), reader.string_end()));
        seen[*index] = true;
        return read_field(reader, kFields[*index], settings);
    });
}

Result<void> read_array(JsonReader& reader, Settings& settings) {
    return read_json_elements(reader, [&](std::size_t index) -> Result<void> {
        // An index equal to the table's size is the 27th element, one past the last field, so a
        // longer array fails there; a shorter one leaves the remaining fields at their defaults.
        if (index == kFields.size()) return tl::unexpected(reader.fail_at(kTrailingCharacters, reader.position() + 1));
        return read_field(reader, kFields[index], settings);
    });
}

// ---------------------------------------------------------------------------
// A command's argument, already parsed.

Result<void> set_value(const Field& field, const JsonValue& value, Settings& settings) {
    // The same rules as read_field, applied to a parsed value, so a fault carries no position.
    if (auto text = std::get_if<std::string Settings::*>(&field.member)) {
        auto string = std::get_if<std::string>(&value.data);
        if (!string) return fail(json_invalid_type(json_found_text(value), wanted_kind(field)));
        settings.*(*text) = *string;
        return {};
    }
    auto flag = std::get_if<bool>(&value.data);
    if (!flag) return fail(json_invalid_type(json_found_text(value), wanted_kind(field)));
    settings.*std::get<bool Settings::*>(field.member) = *flag;
    return {};
}

// ---------------------------------------------------------------------------
// Repairs applied to launcher.json when it is read.

fs::path release_program(const std::string& repo, std::string_view name) {
    // Builds {repo}/generated/game/target/release/{name}, the place of the game program's release
    // build.
    fs::path path = text_path(repo);
    for (std::string_view part : {"generated", "game", "target", "release"}) path = join_path(path, part);
    return join_path(path, name);
}

// Earlier generated workspaces named the game program harness.
void repair_build(Settings& settings) {
    if (settings.repo.empty()) return;
    // Only a build path that is the same path as the old `harness` program under the repository is
    // rewritten; any other choice is left as it is.
    if (!same_path(settings.build, path_text(release_program(settings.repo, "harness")))) return;
    settings.build = path_text(release_program(settings.repo, "vantorel"));
}

void apply_legacy_hud(Settings& settings) {
    // If the old switch was on, all three HUD flags are turned on; if it was off they stay as
    // read. Clearing `hud` afterwards makes the record match what a later save will write, since
    // `hud` is never written.
    if (settings.hud) settings.hud_speed = settings.hud_fps = settings.hud_markers = true;
    settings.hud = false;
}

Error save_error(const fs::path& path, const Error& error) {
    return Error{fmt::format("{}: {}", path_text(path), error.message)};
}

}  // namespace

// The top value picks the reader: an object by key, an array by position, and anything else is
// refused as not a `struct Settings`.
Result<Settings> read_settings_text(std::string_view text) {
    JsonReader reader(text);
    auto start = reader.peek();
    if (!start) return tl::unexpected(start.error());
    Settings settings;
    Result<void> read;
    if (*start == JsonStart::Object) read = read_object(reader, settings);
    else if (*start == JsonStart::Array) read = read_array(reader, settings);
    else read = refuse_json_value(reader, *start, kRecordKind);
    // finish runs only after the body was read, so the first fault is the one reported.
    if (read) read = reader.finish();
    if (!read) return tl::unexpected(read.error());
    return settings;
}

Result<Settings> read_settings_value(const JsonValue& value) {
    Settings settings;
    // The object rules of read_object: unknown keys ignored, a repeated known key refused.
    if (auto members = std::get_if<JsonValue::Object>(&value.data)) {
        std::bitset<kFields.size()> seen;
        for (const JsonMember& member : *members) {
            auto index = field_index(member.key);
            if (!index) continue;
            if (seen[*index]) return fail(fmt::format("duplicate field `{}`", member.key));
            seen[*index] = true;
            if (auto set = set_value(kFields[*index], member.value, settings); !set) return tl::unexpected(set.error());
        }
        return settings;
    }
    if (auto elements = std::get_if<JsonValue::Array>(&value.data)) {
        // The length is checked before any element is set: 27 elements fail at once, while 3
        // elements set only repo, data and build.
        if (elements->size() > kFields.size())
            return fail(fmt::format("invalid length {}, expected fewer elements in array", elements->size()));
        for (std::size_t i = 0; i < elements->size(); ++i) {
            if (auto set = set_value(kFields[i], (*elements)[i], settings); !set) return tl::unexpected(set.error());
        }
        return settings;
    }
    return fail(json_invalid_type(json_found_text(value), kRecordKind));
}

// Gives the 25 fields other than `hud`, in table order.
JsonValue settings_json(const Settings& settings) {
    JsonValue::Object members;
    for (const Field& field : kFields) {
        if (field.name == kWritten) continue;
        // std::visit picks the member's type, so each value becomes a JSON string or boolean.
        JsonValue value = std::visit([&](auto member) { return JsonValue(settings.*member); }, field.member);
        members.push_back(JsonMember{std::string(field.name), std::move(value)});
    }
    return JsonValue(std::move(members));
}

std::string settings_file_text(const Settings& settings) {
    std::string out = "{";
    bool first = true;
    for (const Field& field : kFields) {
        if (field.name == kWritten) continue;
        // The first field follows "{" directly on a new line and each later one starts with ",",
        // so no comma trails the last field.
        out += first ? "\n  " : ",\n  ";
        first = false;
        append_json_string(field.name, false, out);
        out += ": ";
        if (auto text = std::get_if<std::string Settings::*>(&field.member)) {
            append_json_string(settings.*(*text), false, out);
        } else {
            out += settings.*std::get<bool Settings::*>(field.member) ? "true" : "false";
        }
    }
    out += "\n}";
    return out;
}

LoadedSettings load_settings(const fs::path& path) {
    struct stat info {};
    // Only a file that does not exist gives the defaults with no problem; any other stat failure
    // goes on to read_file, which reports its own error.
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return {};
    auto bytes = read_file(path);
    // An unreadable file gives the defaults and the message "{path}: {error}".
    if (!bytes) return {Settings{}, save_error(path, bytes.error()).message};
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto record = read_settings_text(text);
    if (!record) {
        // For launcher.json the copy is launcher.json.bad, written with the original bytes
        // unchanged.
        fs::path copy(path.native() + ".bad");
        // Failing to write the copy does not fail loading; it only changes the text of the
        // problem.
        std::string kept = write_file(copy, std::span<const std::uint8_t>(*bytes))
                               ? fmt::format("kept as {}", path_text(copy))
                               : std::string("not kept aside");
        return {Settings{}, fmt::format("{} is invalid ({}): {}, the defaults are used", path_text(path),
                                        record.error().message, kept)};
    }
    // Repairs run only on a record that was read without fault.
    repair_build(*record);
    apply_legacy_hud(*record);
    return {std::move(*record), std::nullopt};
}

Result<void> save_settings(const fs::path& path, const Settings& settings) {
    std::string text = settings_file_text(settings);
    // The text is written with synced durability, and a failure is prefixed with the path.
    if (auto saved = write_file(path, text, Durability::synced); !saved)
        return tl::unexpected(save_error(path, saved.error()));
    return {};
}

fs::path settings_path(const std::optional<fs::path>& program) {
    return join_path(launcher_folder(program), "launcher.json");
}

JsonValue get_settings(const std::optional<fs::path>& program) {
    LoadedSettings loaded = load_settings(settings_path(program));
    // The repository is searched for only when the file leaves `repo` empty and the program's path
    // is known; the found value goes only into the answer.
    if (loaded.settings.repo.empty() && program) {
        if (auto repo = find_repository(*program)) loaded.settings.repo = path_text(*repo);
    }
    // The problem is null when the file loaded without one.
    JsonValue problem = loaded.problem ? JsonValue(*loaded.problem) : JsonValue(nullptr);
    return JsonValue(JsonValue::Array{settings_json(loaded.settings), std::move(problem)});
}

Result<void> set_settings(const std::optional<fs::path>& program, const Settings& settings) {
    return save_settings(settings_path(program), settings);
}

}  // namespace vantorel::launcher
