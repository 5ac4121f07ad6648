/*
 * Checks the launcher's settings record end to end: load_settings turning file bytes into a record
 * plus an optional problem text, read_settings_value reading an already parsed JSON value,
 * save_settings writing the file, and get_settings/set_settings working on the launcher.json next
 * to a program. Each load case runs in a fresh scratch folder and compares the record and the
 * problem, with the real path put in. It then checks that the file itself is never changed, and
 * that a .bad copy of its bytes exists exactly when a problem is reported. Repairs of old records
 * (the legacy `hud` flag and an old game program path) apply to loaded files, not to parsed
 * arguments.
 */
#include "launcher/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/json.hpp"
#include "file_text.hpp"
#include "launcher/paths.hpp"
#include "scratch_dir.hpp"

namespace vantorel::launcher {
namespace {
namespace fs = std::filesystem;
using testing::ScratchDir;

// Writes the bytes untranslated in binary mode, so cases such as the carriage return in " {}
// \r\n\t" reach the loader exactly; an existing file is truncated first.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again and the loop always ends; "{P} kept as {P}.bad" gets exactly two replacements.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A JSON array of the first `count` fields, all at their defaults but `hud`.
std::string array_of(std::size_t count, bool hud) {
    // Entry i decides whether field i is written as an empty string or as false; indexes from 26
    // on lie past the table and always get an empty string, so array_of(27, false) holds one
    // element more than a record accepts.
    static constexpr bool kText[26] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        if (i >= 26) out += "\"\"";
        else if (kText[i]) out += "\"\"";
        else out += i == 20 && hud ? "true" : "false";
    }
    return out + "]";
}

// Builds a default record and applies one edit; a captureless lambda converts to the function
// pointer, so each expected record reads as the defaults plus the named changes.
Settings with(void (*change)(Settings&)) {
    Settings settings;
    change(settings);
    return settings;
}

// The doubled slash after /R is part of the stored path; when `repo` is "/R", the repaired record
// comes back with a single slash and a different program name.
constexpr const char* kHarness = "/R//generated/game/target/release/harness";

TEST(LoadSettings, FileBytesGiveRecordAndProblem) {
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // none: no file
        Settings record;
        std::optional<std::string> problem;  // "{P}" stands for the file's path
    };
    // 127 opening brackets inside the outer object make 128 nesting levels; the brace is column 1,
    // `"x": ` runs to column 6, and the brackets fill columns 7 to 133, which is where the
    // recursion limit error points.
    std::string nested = "{\"x\": " + std::string(127, '[') + std::string(127, ']') + "}";
    // Cases cover bytes that fail to parse, parse to the wrong type, or parse but break a record
    // rule; unknown keys, even repeated ones, are skipped, while a known key given twice is an
    // error. Columns are 1-based, except the empty file's column 0.
    const Case cases[] = {
        {"no file", std::nullopt, {}, std::nullopt},
        {"empty", "",
         {},
         "{P} is invalid (EOF while parsing a value at line 1 column 0): kept as {P}.bad, the defaults are used"},
        {"byte-order mark", "\xEF\xBB\xBF{}",
         {},
         "{P} is invalid (expected value at line 1 column 1): kept as {P}.bad, the defaults are used"},
        {"null text", "{\"save\": null}",
         {},
         "{P} is invalid (invalid type: null, expected a string at line 1 column 13): kept as {P}.bad, the "
         "defaults are used"},
        {"number for a boolean", "{\"fullscreen\": 1}",
         {},
         "{P} is invalid (invalid type: integer `1`, expected a boolean at line 1 column 16): kept as {P}.bad, "
         "the defaults are used"},
        {"list for a text", "{\"repo\": \"/R\",\n \"data\": [1, {}]}",
         {},
         "{P} is invalid (invalid type: sequence, expected a string at line 2 column 16): kept as {P}.bad, the "
         "defaults are used"},
        {"field twice", "{\"save\": \"\", \"save\": \"\"}",
         {},
         "{P} is invalid (duplicate field `save` at line 1 column 19): kept as {P}.bad, the defaults are used"},
        {"a number", "5",
         {},
         "{P} is invalid (invalid type: integer `5`, expected struct Settings at line 1 column 1): kept as "
         "{P}.bad, the defaults are used"},
        {"a text", " \"x\"",
         {},
         "{P} is invalid (invalid type: string \"x\", expected struct Settings at line 1 column 4): kept as "
         "{P}.bad, the defaults are used"},
        {"unknown key twice", "{\"x\": 1, \"x\": [true, {\"y\": null}], \"save\": \"s\"}\n",
         with([](Settings& s) { s.save = "s"; }), std::nullopt},
        {"empty object", " {} \r\n\t", {}, std::nullopt},
        {"array with legacy hud", array_of(21, true),
         with([](Settings& s) { s.hud_speed = s.hud_fps = s.hud_markers = true; }), std::nullopt},
        {"array of 26", array_of(26, false), {}, std::nullopt},
        {"array of 27", array_of(27, false),
         {},
         "{P} is invalid (trailing characters at line 1 column 142): kept as {P}.bad, the defaults are used"},
        {"trailing text", "{} x",
         {},
         "{P} is invalid (trailing characters at line 1 column 4): kept as {P}.bad, the defaults are used"},
        {"128 levels", nested,
         {},
         "{P} is invalid (recursion limit exceeded at line 1 column 133): kept as {P}.bad, the defaults are used"},
        {"old game program", std::string("{\"repo\": \"/R\", \"build\": \"") + kHarness + "\"}",
         with([](Settings& s) {
             // The release harness under `repo` is rewritten to `vantorel` in the same folder; the
             // debug harness, a path differing in case, and the same path without `repo` all stay
             // as written.
             s.repo = "/R";
             s.build = "/R/generated/game/target/release/vantorel";
         }),
         std::nullopt},
        {"old game program without repo", std::string("{\"build\": \"") + kHarness + "\"}",
         with([](Settings& s) { s.build = kHarness; }), std::nullopt},
        {"another program", "{\"repo\": \"/R\", \"build\": \"/R/generated/game/target/debug/harness\"}",
         with([](Settings& s) {
             s.repo = "/R";
             s.build = "/R/generated/game/target/debug/harness";
         }),
         std::nullopt},
        {"program differing in case", "{\"repo\": \"/R\", \"build\": \"/R/Generated/game/target/release/harness\"}",
         with([](Settings& s) {
             s.repo = "/R";
             s.build = "/R/Generated/game/target/release/harness";
         }),
         std::nullopt},
    };
    // Each case gets its own scratch folder, so a .bad file left by one case cannot change the
    // outcome of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        fs::path path = dir / "launcher.json";
        // In the "no file" case nothing is written, and the loader must not create the file
        // either, as checked below.
        if (c.bytes) write_bytes(path, *c.bytes);
        LoadedSettings loaded = load_settings(path);
        EXPECT_EQ(loaded.settings, c.record);
        std::optional<std::string> problem;
        // Problem texts name the real path, known only once the scratch folder exists, so every
        // "{P}" is substituted here.
        if (c.problem) problem = replace_all(*c.problem, "{P}", path.string());
        EXPECT_EQ(loaded.problem, problem);
        // Loading never deletes, creates or rewrites launcher.json: it exists afterwards exactly
        // when the case wrote it.
        EXPECT_EQ(fs::exists(path), c.bytes.has_value());
        if (c.bytes) {
            EXPECT_EQ(vantorel::testing::file_text(path), *c.bytes) << "the file itself stays as it was";
        }
        fs::path bad = dir / "launcher.json.bad";
        // A problem always comes with a .bad copy holding the exact original bytes, and no problem
        // means no copy.
        EXPECT_EQ(fs::exists(bad), c.problem.has_value());
        if (c.problem) {
            EXPECT_EQ(vantorel::testing::file_text(bad), *c.bytes);
        }
    }
}

TEST(LoadSettings, UnreadableFileAndCopyThatCannotBeKept) {
    ScratchDir dir;
    fs::path path = dir / "launcher.json";
    // A directory at the settings path makes reading fail; the problem is the path plus the
    // operating system's message, with no "is invalid" wording.
    fs::create_directory(path);
    EXPECT_EQ(load_settings(path).problem, path.string() + ": Is a directory (os error 21)");

    fs::remove(path);
    write_bytes(path, "{");
    // A non-empty directory named like the .bad copy stops the invalid bytes from being set aside;
    // the load still gives the defaults, says "not kept aside", and leaves both the directory and
    // the file untouched.
    fs::create_directories(dir / "launcher.json.bad" / "inside");
    LoadedSettings loaded = load_settings(path);
    EXPECT_EQ(loaded.settings, Settings{});
    EXPECT_EQ(loaded.problem, path.string() +
                                  " is invalid (EOF while parsing an object at line 1 column 1): not kept aside, "
                                  "the defaults are used");
    EXPECT_TRUE(fs::is_directory(dir / "launcher.json.bad" / "inside"));
    EXPECT_EQ(vantorel::testing::file_text(path), "{");
}

TEST(SettingsArgument, ReadFromTheParsedValue) {
    // Parses the text first, so each message below is the record reader's own error, without the
    // line and column that a file load adds.
    auto read = [](std::string_view text) {
        auto value = parse_json(text);
        EXPECT_TRUE(value) << text;
        auto record = read_settings_value(*value);
        return record ? std::string("ok") : record.error().message;
    };
    EXPECT_EQ(read("{\"save\": null}"), "invalid type: null, expected a string");
    EXPECT_EQ(read("{\"vulkan\": \"yes\"}"), "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(read("5"), "invalid type: integer `5`, expected struct Settings");
    EXPECT_EQ(read("null"), "invalid type: null, expected struct Settings");
    // The same 27-element array that a file load reports as trailing characters is reported here
    // as a length error.
    EXPECT_EQ(read(array_of(27, false)), "invalid length 27, expected fewer elements in array");
    // An unknown key with a null value is skipped here just as in files.
    EXPECT_EQ(read("{\"x\": null, \"repo\": \"/R\"}"), "ok");

    // Neither repair applies to an argument: `hud` stays as sent.
    auto value = parse_json(std::string("{\"hud\": true, \"repo\": \"/R\", \"build\": \"") + kHarness + "\"}");
    // The stored `hud` is not spread into hud_speed, and the harness path is not rewritten, even
    // though `repo` is given.
    auto record = read_settings_value(*value);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->hud);
    EXPECT_FALSE(record->hud_speed);
    EXPECT_EQ(record->build, kHarness);

    // Duplicates only reach here from values built in code.
    JsonValue twice(JsonValue::Object{{"save", "a"}, {"save", "b"}});
    EXPECT_EQ(read_settings_value(twice).error().message, "duplicate field `save`");
}

Settings sample_settings() {
    Settings s;
    s.repo = "/home/p/vantorel";
    s.data = "/home/p/data \"quoted\"";
    s.build = "C:\\Games\\vantorel.exe";
    s.save = "/saves/\x01\n\t";
    s.language = "fr-CA";
    s.layer = "/mods/ébène 雪";
    s.fullscreen = true;
    s.debug_menu = true;
    s.hud = true;
    s.hud_fps = true;
    s.vulkan = true;
    s.probes = "/p.txt";
    return s;
}

// The saved form uses two-space indents and a fixed key order, has every field but `hud`, and ends
// with no newline after the closing brace.
constexpr const char* kGolden = R"({
  "repo": "/home/p/vantorel",
  "data": "/home/p/data \"quoted\"",
  "build": "C:\\Games\\vantorel.exe",
  "exefs": "",
  "save": "/saves/\u0001\n\t",
  "save_mode": "",
  "cache": "",
  "language": "fr-CA",
  "fullscreen": true,
  "joycon": false,
  "joycon_mouse": false,
  "sdl": "",
  "hooks": "",
  "debug_menu": true,
  "layer": "/mods/ébène 雪",
  "practice": "",
  "boost": "",
  "hud_speed": false,
  "hud_fps": true,
  "hud_markers": false,
  "record": false,
  "console": false,
  "no_update_check": false,
  "vulkan": true,
  "probes": "/p.txt"
})";

TEST(SaveSettings, GoldenFileAtomicReplaceAndFailure) {
    ScratchDir dir;
    fs::path path = dir / "launcher.json";
    // An older, longer file must be replaced whole, with no leftover bytes after the new text.
    write_bytes(path, "old and longer than nothing");
    ASSERT_TRUE(save_settings(path, sample_settings()));
    EXPECT_EQ(vantorel::testing::file_text(path), kGolden);
    // The saved file's permissions are exactly 0644.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no temporary file is left";

    // The file reads back as the record without `hud`.
    Settings back = sample_settings();
    back.hud = false;
    EXPECT_EQ(load_settings(path).settings, back);

    ScratchDir other;
    fs::path folder = other / "launcher.json";
    // A non-empty directory at the path cannot be replaced; saving fails with the OS message for
    // that path and leaves the directory as the only entry.
    fs::create_directories(folder / "inside");
    auto saved = save_settings(folder, sample_settings());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, folder.string() + ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_EQ(std::distance(fs::directory_iterator(other.path()), fs::directory_iterator()), 1)
        << "no temporary file is left";

    // A missing parent folder is not created; the error names the full file path.
    auto missing = save_settings(other / "no" / "launcher.json", Settings{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, (other / "no" / "launcher.json").string() +
                                           ": No such file or directory (os error 2)");
}

TEST(SettingsCommands, GetFindsTheRepositoryAndWritesNothing) {
    ScratchDir dir;
    // The folder counts as a repository because it has crates/runtime/Cargo.toml; the program sits
    // in its bin folder, where no launcher.json exists yet.
    fs::path repo = dir / "repo";
    fs::create_directories(repo / "crates" / "runtime");
    write_bytes(repo / "crates" / "runtime" / "Cargo.toml", "");
    fs::create_directories(repo / "bin");
    fs::path program = repo / "bin" / "vantorel-launcher";

    std::string answer;
    // get_settings answers with a two-element array: the record first and a second value that is
    // null here.
    write_json_compact(get_settings(program), false, answer);
    Settings expected;
    expected.repo = repo.string();
    std::string record;
    write_json_compact(settings_json(expected), false, record);
    EXPECT_EQ(answer, "[" + record + ",null]");
    // With no file, the answer is the defaults plus the found `repo`, and in the compact form
    // `repo` is followed directly by `data`.
    EXPECT_NE(record.find("\"repo\":\"" + repo.string() + "\",\"data\":\"\""), std::string::npos);
    // The compact record has no `hud` key, while the last field, `probes`, is present.
    EXPECT_EQ(record.find("\"hud\""), std::string::npos);
    EXPECT_EQ(settings_json(expected).find("probes") != nullptr, true);
    EXPECT_FALSE(fs::exists(repo / "bin" / "launcher.json"));

    // A set record comes back; the one in the file keeps its own `repo`.
    Settings saved = sample_settings();
    // set_settings writes launcher.json next to the program, byte for byte what save_settings
    // writes; the repository found from the program's folder does not replace the record's own
    // `repo`.
    ASSERT_TRUE(set_settings(program, saved));
    EXPECT_EQ(vantorel::testing::file_text(repo / "bin" / "launcher.json"), kGolden);
    answer.clear();
    write_json_compact(get_settings(program), false, answer);
    record.clear();
    // Reading back drops `hud`, as loading does, so the expected answer is the saved record with
    // `hud` cleared.
    saved.hud = false;
    write_json_compact(settings_json(saved), false, record);
    EXPECT_EQ(answer, "[" + record + ",null]");
}

}  // namespace
}  // namespace vantorel::launcher
