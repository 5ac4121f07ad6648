// The launcher's one configuration record, its readers (launcher.json and a
// command's argument), its writer, and the bodies of get_settings and set_settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vantorel::launcher {

// Texts are empty when unset; every boolean is false by default. The JSON key of
// each field is its name; `hud` is a legacy switch, read and never written.
struct Settings {
    std::string repo;
    std::string data;
    std::string build;
    std::string exefs;
    std::string save;
    std::string save_mode;
    std::string cache;
    std::string language;
    bool fullscreen = false;
    bool joycon = false;
    bool joycon_mouse = false;
    std::string sdl;
    std::string hooks;
    bool debug_menu = false;
    std::string layer;
    std::string practice;
    std::string boost;
    bool hud_speed = false;
    bool hud_fps = false;
    bool hud_markers = false;
    bool hud = false;
    bool record = false;
    bool console = false;
    bool no_update_check = false;
    bool vulkan = false;
    std::string probes;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// Reads a whole launcher.json text: an object by keys or an array by position,
// only white space after it. Faults end with " at line {} column {}".
Result<Settings> read_settings_text(std::string_view text);

// Reads a command's `settings` argument; a fault is the description alone.
Result<Settings> read_settings_value(const JsonValue& value);

// The record as an object of 25 keys in declaration order, without `hud`.
JsonValue settings_json(const Settings& settings);

// The text of launcher.json: "{", one line per field but `hud`, "}" with no line break after it.
std::string settings_file_text(const Settings& settings);

struct LoadedSettings {
    Settings settings;
    std::optional<std::string> problem;
};

// Never fails: a missing file gives the defaults; an unreadable or invalid one the
// defaults and a problem (an invalid one is first copied to "{path}.bad"). A valid
// file has the old game program name repaired and the legacy `hud` applied.
LoadedSettings load_settings(const std::filesystem::path& path);

// Writes the whole file under a unique temporary name beside it, then renames it
// over the file, so that the old file stays whole on any failure: "{path}: {error}".
Result<void> save_settings(const std::filesystem::path& path, const Settings& settings);

// launcher.json in the folder of the running program.
std::filesystem::path settings_path(const std::optional<std::filesystem::path>& program);

// get_settings: [record, problem], with `repo` found from the program's folder
// upwards when the file leaves it empty. Writes nothing.
JsonValue get_settings(const std::optional<std::filesystem::path>& program);

// set_settings: the record saved as received.
Result<void> set_settings(const std::optional<std::filesystem::path>& program, const Settings& settings);

}  // namespace vantorel::launcher
