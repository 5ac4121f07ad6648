/*
 * Works out, from which files exist and how new they are, what blocks the setup and which setup
 * steps are done, then turns the answer into the page's JSON. `check` first validates the
 * repository and data folders. It then collects modification times for the tools program, the
 * generated workspace's Cargo.toml, the default game build, the game program, the probes file, the
 * shader caches' precompiled.txt files and the practice layer. A step counts as done by
 * `up_to_date` when its output exists and is not older than its newest input. `check_exefs` reads
 * the dump's build ID, which is then compared with the build named in the repository's practice
 * file.
 */
#include "launcher/check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/library.hpp"
#include "launcher/paths.hpp"
#include "launcher/settings.hpp"

namespace vantorel::launcher {
namespace fs = std::filesystem;
namespace {

// Equals kBuildIdAt + kBuildIdBytes (64 + 20), so the header read ends exactly at the build ID's
// last byte.
constexpr std::size_t kHeaderBytes = 84;
constexpr std::size_t kBuildIdAt = 64;
constexpr std::size_t kBuildIdBytes = 20;
// Twice kBuildIdBytes, the length of a 20-byte build ID written as hex, so the two texts can
// compare equal.
constexpr std::size_t kPracticeBuildDigits = 40;

// `read` may return fewer bytes than asked, so this loops. EINTR retries, while end of file (0) or
// any other error gives false. A file shorter than `size` therefore fails instead of leaving
// zeros.
bool read_exactly(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= std::size_t(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> read_dump_build_id(const fs::path& exefs) {
    // O_CLOEXEC keeps the descriptor out of programs started later. OpenFile closes it on every
    // return below.
    OpenFile file{::open(join_path(exefs, "main").c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    std::array<std::uint8_t, kHeaderBytes> header{};
    if (!read_exactly(file.fd, header.data(), header.size())) return std::nullopt;
    // Only the first four header bytes are compared with the magic, never the literal's
    // terminating NUL.
    if (!std::equal(header.begin(), header.begin() + 4, "NSO0")) return std::nullopt;
    std::string text;
    hex_text(std::span(header).subspan(kBuildIdAt, kBuildIdBytes), text);
    return text;
}

std::optional<std::string> read_practice_build(const fs::path& repo) {
    auto text = read_text_file(join_path(join_path(repo, "templates"), "practice.txt"));
    if (!text) return std::nullopt;
    std::size_t at = 0;
    // Scans runs of hex digits and accepts only a run of exactly 40, so a 41-digit run is skipped
    // whole rather than cut down. Example: with text "id=" followed by 40 digits, "id" gives a run
    // of length 1 ('d' is hex, 'i' is not) and is passed over, then the 40-digit run is returned.
    while (at <= text->size()) {
        std::size_t end = at;
        while (end < text->size() && is_hex_digit((*text)[end])) ++end;
        if (end - at == kPracticeBuildDigits) {
            std::string build = text->substr(at, kPracticeBuildDigits);
            // Lower-cases the digits so the comparison with the dump's lower-case hex text ignores
            // the file's case.
            std::transform(build.begin(), build.end(), build.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
            return build;
        }
        // Skips the character that ended the run. When the run reached the end, `at` becomes size
        // + 1 and the loop stops.
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<FileTime> precompiled_time(const fs::path& folder) {
    return modified_time(join_path(folder, "precompiled.txt"));
}

namespace {

// "{name}: not set", ": not a full path", and with `must_exist` ": folder not found".
std::optional<std::string> folder_problem(std::string_view name, const std::string& value, bool must_exist) {
    // The first failing test wins, so an empty value reports "not set" and never "not a full
    // path".
    if (value.empty()) return std::string(name) + ": not set";
    if (!is_full_path(value)) return std::string(name) + ": not a full path";
    if (must_exist && !is_folder(text_path(value))) return std::string(name) + ": folder not found";
    return std::nullopt;
}

// Done when what a step left exists and is not older than its newest input.
bool up_to_date(std::optional<FileTime> output, std::optional<FileTime> newest_input) {
    // Equal times count as done. Example: output at 10 s and input at 10 s is up to date. With no
    // input time, an existing output is enough.
    return output && (!newest_input || *output >= *newest_input);
}

// An absent time is ignored, and both absent give absent.
std::optional<FileTime> later(std::optional<FileTime> a, std::optional<FileTime> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

// The latest precompiled.txt among the entries of {cache}/vulkan.
std::optional<FileTime> shaders_time(const std::string& cache) {
    std::optional<FileTime> latest;
    fs::path vulkan = join_path(text_path(cache), "vulkan");
    // A missing vulkan folder lists no names, leaving `latest` empty, so the shaders step then
    // reads as not done.
    for (const std::string& name : folder_names(vulkan)) latest = later(latest, precompiled_time(join_path(vulkan, name)));
    return latest;
}

constexpr std::string_view kExefsName = "Your game's exefs folder";

// The exefs folder's problem, or its dump's build ID.
void check_exefs(const Settings& settings, SetupCheck& out) {
    out.exefs = folder_problem(kExefsName, settings.exefs, true);
    if (out.exefs) return;
    fs::path exefs = text_path(settings.exefs);
    auto parent = parent_folder(exefs);
    // The exefs folder must have a romfs sibling folder; a path with no parent fails the same way.
    if (!parent || !is_folder(join_path(*parent, "romfs"))) {
        out.exefs = std::string(kExefsName) + ": no romfs folder next to it";
        return;
    }
    // The dump is read only once the folder checks passed, so `dump` stays empty whenever `exefs`
    // holds a problem.
    out.dump = read_dump_build_id(exefs);
    if (!out.dump) out.exefs = std::string(kExefsName) + ": no main module in it (is it the exefs folder?)";
}

}  // namespace

SetupCheck check(const Settings& settings, const std::optional<fs::path>& program) {
    SetupCheck out;
    auto repo_problem = folder_problem("Repository", settings.repo, true);
    // The data folder must be set and full but need not exist yet (`must_exist` false).
    auto data_problem = folder_problem("Data folder", settings.data, false);
    for (const auto& problem : {repo_problem, data_problem}) {
        if (problem) out.setup.push_back(*problem);
    }
    // Computed before the no-build message is added, so `folders` reflects only the two folder
    // problems.
    out.folders = out.setup.empty();
    if (list_builds(settings).empty()) out.setup.push_back("No game build yet: recompile the game, then build it");

    bool usable_repo = !repo_problem;
    fs::path repo = text_path(settings.repo);
    fs::path game = join_names(repo, {"generated", "game"});

    std::optional<FileTime> tools_time;
    std::optional<FileTime> workspace_time;
    std::optional<FileTime> build_time;
    std::optional<FileTime> game_time;
    // With no probes file set, the probes condition holds trivially. Otherwise the generated
    // harness's main.rs must contain "trace:".
    bool probes_recompiled = settings.probes.empty();
    if (usable_repo) {
        tools_time = modified_time(tools_program(repo, program));
        workspace_time = modified_time(join_path(game, "Cargo.toml"));
        build_time = modified_time(default_game_build(repo));
        game_time = modified_time(game_program(settings, repo));
        if (!probes_recompiled) {
            auto main = read_text_file(join_names(game, {"harness", "src", "main.rs"}));
            probes_recompiled = main && main->find("trace:") != std::string::npos;
        }
    }
    std::optional<FileTime> probes_time;
    if (!settings.probes.empty()) probes_time = modified_time(text_path(settings.probes));

    out.tools = tools_time.has_value();
    // Example: tools at 100, probes at 120 and Cargo.toml at 110 gives not recompiled, because the
    // newest input is 120.
    out.recompiled = probes_recompiled && up_to_date(workspace_time, later(tools_time, probes_time));
    out.built = up_to_date(build_time, workspace_time);
    // `shaders` stays false when no cache is set or the game program is missing.
    if (!settings.cache.empty() && game_time) out.shaders = up_to_date(shaders_time(settings.cache), game_time);

    std::optional<FileTime> layers_time;
    // The layer's about.txt is looked for only under a full data path. If the tools program is
    // missing, an existing about.txt alone makes `mods` true.
    if (is_full_path(settings.data))
        layers_time = modified_time(join_names(text_path(settings.data), {"practice", "layer", "about.txt"}));
    out.mods = up_to_date(layers_time, tools_time);

    check_exefs(settings, out);
    if (out.dump && usable_repo) {
        // `dump_known` stays empty without a dump, a usable repository or a practice build in its
        // file.
        if (auto practice = read_practice_build(repo)) out.dump_known = *out.dump == *practice;
    }
    return out;
}

namespace {

// An absent text becomes JSON null rather than an empty string.
JsonValue optional_json(const std::optional<std::string>& text) {
    return text ? JsonValue(*text) : JsonValue(nullptr);
}

}  // namespace

// Keys are written in this order, with `exefs`, `dump` and `dump_known` as null when absent.
JsonValue check_json(const SetupCheck& check) {
    JsonValue::Array setup(check.setup.begin(), check.setup.end());
    return JsonValue::Object{
        {"setup", std::move(setup)},
        {"folders", check.folders},
        {"exefs", optional_json(check.exefs)},
        {"dump", optional_json(check.dump)},
        {"dump_known", check.dump_known ? JsonValue(*check.dump_known) : JsonValue(nullptr)},
        {"tools", check.tools},
        {"recompiled", check.recompiled},
        {"built", check.built},
        {"shaders", check.shaders},
        {"mods", check.mods},
    };
}

std::string serialize_check(const SetupCheck& check) {
    std::string out;
    write_json_compact(check_json(check), false, out);
    return out;
}

}  // namespace vantorel::launcher
