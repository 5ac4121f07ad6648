/*
 * Checks the play settings, prepares the folders and save folder the game needs, builds the game's
 * command line and starts the game as a child. start_game validates first, then takes the busy
 * flag. launch then makes the logs folder, picks the next session name, prepares the save
 * according to save_mode, finds SDL3, sets the game's streams and spawns settings.build. The new
 * and copy save modes rebuild a fixed folder under the data folder, after checking that the save
 * folder does not overlap it. copy_tree and copy_one_file do the copying for the copy mode.
 */
#include "launcher/play.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "common/text.hpp"
#include "launcher/disk.hpp"
#include "launcher/last_session.hpp"
#include "launcher/lower_case.hpp"
#include "launcher/paths.hpp"
#include "launcher/settings.hpp"

namespace vantorel::launcher {
namespace fs = std::filesystem;
namespace {

// A setting named as the play messages name it.
struct NamedSetting {
    // How messages name the setting, alongside the field it reads.
    std::string_view name;
    std::string Settings::*field;
};

// Folders made before a game starts; each may be unset but must be a full path when set.
constexpr NamedSetting kMadeFolders[] = {
    {"data folder", &Settings::data},
    {"save folder", &Settings::save},
    {"shader cache folder", &Settings::cache},
};

// Must be set and exist (file or folder alike).
constexpr NamedSetting kRequired[] = {
    {"game build", &Settings::build},
    {"game's exefs folder", &Settings::exefs},
    {"data folder (Setup tab)", &Settings::data},
};

// May be unset; when set, a full path (whether it exists is the game's concern).
constexpr NamedSetting kOptionalPaths[] = {
    {"save folder", &Settings::save},
    {"shader cache folder", &Settings::cache},
    {"hooks file", &Settings::hooks},
    {"mod", &Settings::layer},
    {"practice file", &Settings::practice},
};

}  // namespace

// All values are checked before any folder is made, so a bad later setting leaves no folders half
// made.
Result<void> make_folders(const Settings& settings) {
    for (const NamedSetting& folder : kMadeFolders) {
        const std::string& value = settings.*folder.field;
        if (!value.empty() && !is_full_path(value))
            return fail(fmt::format("the {} is not a full path: {}", folder.name, value));
    }
    for (const NamedSetting& folder : kMadeFolders) {
        const std::string& value = settings.*folder.field;
        if (value.empty()) continue;
        if (auto made = make_folder_tree(text_path(value)); !made)
            return fail(fmt::format("the {} ({}) could not be made: {}", folder.name, value, made.error().message));
    }
    return {};
}

// Example: logs holding play-3.log, play-12.err.txt and notes.txt. The numbers before the first
// '.' are 3 and 12, and notes.txt lacks the prefix, so the result is play-13. An empty or missing
// folder gives play-1.
std::string next_session_name(const fs::path& logs) {
    constexpr std::string_view kPrefix = "play-";
    std::uint64_t largest = 0;
    for (const std::string& name : folder_names(logs)) {
        // Names that are not UTF-8 are skipped before any text test.
        if (!is_valid_utf8(name) || !name.starts_with(kPrefix)) continue;
        std::string_view rest = std::string_view(name).substr(kPrefix.size());
        // A number that parse_integer rejects for std::uint32_t is ignored rather than failing the
        // call.
        auto number = parse_integer<std::uint32_t>(rest.substr(0, rest.find('.')));
        if (number) largest = std::max<std::uint64_t>(largest, *number);
    }
    // Counted in 64 bits: the session after play-4294967295 is play-4294967296.
    return fmt::format("play-{}", largest + 1);
}

namespace {

// Copies one file's bytes and permissions; links are followed, and a source that
// is no regular file (a folder behind a link, a pipe) is refused before the
// target is made.
Result<void> copy_one_file(const fs::path& source, const fs::path& target) {
    // Opening for reading follows links, so a link is copied as the file it points to.
    OpenFile from{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (from.fd < 0) return tl::unexpected(last_io_error());
    struct stat info {};
    if (::fstat(from.fd, &info) != 0) return tl::unexpected(last_io_error());
    // A folder reports EISDIR and every other non-regular type EINVAL, before the target is
    // created.
    if (!S_ISREG(info.st_mode)) return tl::unexpected(io_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    // Keeps the permission bits, setuid, setgid and sticky included.
    mode_t mode = info.st_mode & 07777;
    // The mode here applies only to a new file and is reduced by the umask.
    OpenFile to{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    if (to.fd < 0) return tl::unexpected(last_io_error());
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(from.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected(last_io_error());
        if (n == 0) break;
        // write may take fewer bytes than asked; this loop repeats until the whole chunk is
        // written.
        for (ssize_t done = 0; done < n;) {
            ssize_t written = ::write(to.fd, chunk + done, std::size_t(n - done));
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) return tl::unexpected(last_io_error());
            done += written;
        }
    }
    // Sets the exact source mode whether the target was new or already existed.
    if (::fchmod(to.fd, mode) != 0) return tl::unexpected(last_io_error());
    // The close result is checked, since a write error may only be reported there.
    if (::close(std::exchange(to.fd, -1)) != 0) return tl::unexpected(last_io_error());
    return {};
}

}  // namespace

// Any error stops the copy at once; what was copied so far stays in target.
Result<void> copy_tree(const fs::path& source, const fs::path& target) {
    if (auto made = make_folder_tree(target); !made) return made;
    auto names = list_folder(source);
    if (!names) return tl::unexpected(names.error());
    for (const std::string& name : *names) {
        fs::path from = join_path(source, name);
        fs::path to = join_path(target, name);
        struct stat info {};
        // lstat, so that a link to a folder is not recursed into; copy_one_file then follows it
        // and refuses the folder with EISDIR.
        if (::lstat(from.c_str(), &info) != 0) return tl::unexpected(last_io_error());
        auto copied = S_ISDIR(info.st_mode) ? copy_tree(from, to) : copy_one_file(from, to);
        if (!copied) return copied;
    }
    return {};
}

namespace {

// The names of a path after its root, with empty and "." names dropped.
std::vector<std::string_view> names_of(std::string_view text) {
    std::vector<std::string_view> names;
    std::size_t at = 0;
    // Example: /d//./Save/ gives d and Save; the loop runs once past the last slash so that a
    // final name without one is kept.
    while (at <= text.size()) {
        std::size_t slash = std::min(text.find('/', at), text.size());
        std::string_view name = text.substr(at, slash - at);
        if (!name.empty() && name != ".") names.push_back(name);
        at = slash + 1;
    }
    return names;
}

// Whether one path lies inside the other (or both are one), name by name, letter
// case ignored: a folder d/save-new lies inside d, not inside d/save.
bool overlaps(const fs::path& a, const fs::path& b) {
    // Lower-cased before comparing, so Save and save count as the same folder.
    std::string lower_a = lower_case(path_text(a));
    std::string lower_b = lower_case(path_text(b));
    std::vector<std::string_view> names_a = names_of(lower_a);
    std::vector<std::string_view> names_b = names_of(lower_b);
    // Only the shorter list's names are compared: the paths overlap when one is a prefix of the
    // other, and a root with no names overlaps every path.
    std::size_t common = std::min(names_a.size(), names_b.size());
    return std::equal(names_a.begin(), names_a.begin() + std::ptrdiff_t(common), names_b.begin());
}

Result<fs::path> absolute_form(const fs::path& path) {
    std::error_code error;
    // A relative path is made absolute against the current folder.
    fs::path absolute = fs::absolute(path, error);
    if (error) return fail(fmt::format("{}: {}", path_text(path), io_error(error.value()).message));
    // lexically_normal folds '.' and '..' by text alone, without reading links.
    return absolute.lexically_normal();
}

std::optional<fs::path> resolved_form(const fs::path& path) {
    // realpath fails for a path that does not exist, giving none.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    return fs::path(resolved.get());
}

// The save folder must neither hold the launcher's folder nor lie inside it:
// compared as absolute paths, and again as resolved ones when both resolve.
Result<void> check_overlap(const Settings& settings, std::string_view name, const fs::path& target) {
    std::string refusal = fmt::format(
        "the save folder {} overlaps the launcher's {} folder: choose another save folder", settings.save, name);
    auto save = absolute_form(text_path(settings.save));
    if (!save) return tl::unexpected(save.error());
    auto absolute_target = absolute_form(target);
    if (!absolute_target) return tl::unexpected(absolute_target.error());
    // The first test compares both paths' text once made absolute, which catches a save folder not
    // yet on disk.
    if (overlaps(*save, *absolute_target)) return fail(refusal);
    auto resolved_save = resolved_form(text_path(settings.save));
    // The target may be absent, since it is rebuilt later, so its resolved form is taken as the
    // resolved data folder joined with the mode's folder name.
    auto resolved_data = resolved_form(text_path(settings.data));
    if (resolved_save && resolved_data && overlaps(*resolved_save, join_path(*resolved_data, name)))
        return fail(refusal);
    return {};
}

struct SaveMode {
    std::string_view mode;
    std::string_view folder;
    bool copies;
};

// new gives an empty save-new folder and copy a fresh save-copy holding the save folder's
// contents; both sit in the data folder.
constexpr SaveMode kSaveModes[] = {
    {"new", "save-new", false},
    {"copy", "save-copy", true},
};

}  // namespace

Result<std::string> prepare_save(const Settings& settings) {
    // With no mode, the save setting is passed on as it is, set or not.
    if (settings.save_mode.empty()) return settings.save;
    const SaveMode* mode = nullptr;
    for (const SaveMode& row : kSaveModes) {
        // Modes are compared exactly; an unknown one fails below.
        if (row.mode == settings.save_mode) mode = &row;
    }
    if (!mode) return fail(fmt::format("{} is no save mode", settings.save_mode));
    if (mode->copies) {
        if (settings.save.empty()) return fail("the save folder to copy is not set");
        if (!is_folder(text_path(settings.save)))
            return fail(fmt::format("the save folder to copy does not exist: {}", settings.save));
    }
    // Example: data /g/data in copy mode gives /g/data/save-copy.
    fs::path target = join_path(text_path(settings.data), mode->folder);
    if (!settings.save.empty()) {
        // Skipped when save is unset, as there is then nothing to overlap.
        if (auto checked = check_overlap(settings, mode->folder, target); !checked)
            return tl::unexpected(checked.error());
    }
    // A link in the target's place, or inside it, goes itself: never what it points to.
    std::error_code error;
    // Each start in this mode rebuilds the folder, so whatever an earlier session left in it is
    // gone.
    fs::remove_all(target, error);
    if (error) return fail(fmt::format("{}: {}", path_text(target), io_error(error.value()).message));
    if (auto made = make_folder_tree(target); !made)
        return fail(fmt::format("{}: {}", path_text(target), made.error().message));
    if (mode->copies) {
        if (auto copied = copy_tree(text_path(settings.save), target); !copied)
            return fail(fmt::format("copying {} to {}: {}", settings.save, path_text(target), copied.error().message));
    }
    // launch passes this text to the game as --save.
    return path_text(target);
}

std::string find_sdl3(const Settings& settings, const fs::path& launcher_folder) {
    // An explicit setting wins without any check that it exists.
    if (!settings.sdl.empty()) return settings.sdl;
    fs::path beside = join_path(launcher_folder, kSdlLibrary);
    // An empty result leaves the --sdl option out of the game's command line.
    return is_file(beside) ? path_text(beside) : std::string();
}

namespace {

struct GameOption {
    std::string_view name;
    std::string value;
};

struct GameFlag {
    std::string_view name;
    bool on;
};

}  // namespace

std::vector<std::string> game_command_line(const Settings& settings, const fs::path& logs, std::string_view session) {
    std::string hooks = settings.hooks;
    // With the debug menu on and no hooks file, the repository's templates/hooks.txt is used
    // without checking that it exists.
    if (settings.debug_menu && hooks.empty() && !settings.repo.empty())
        hooks = path_text(join_path(join_path(text_path(settings.repo), "templates"), "hooks.txt"));
    // --boost and the three HUD flags are passed only when a practice file is set.
    bool practice = !settings.practice.empty();
    const GameOption options[] = {
        {"--save", settings.save},
        {"--pipeline-cache", settings.cache},
        {"--language", settings.language},
        {"--sdl", settings.sdl},
        {"--hooks", hooks},
        {"--romfs-layer", settings.layer},
        {"--practice", settings.practice},
        {"--boost", practice ? settings.boost : std::string()},
        {"--renderer", settings.vulkan ? "vulkan" : ""},
        {"--log", path_text(join_path(logs, fmt::format("{}.log", session)))},
        {"--record", settings.record ? path_text(join_path(logs, fmt::format("{}.txt", session))) : std::string()},
    };
    const GameFlag flags[] = {
        {"--fullscreen", settings.fullscreen},
        {"--joycon", settings.joycon},
        {"--joycon-mouse", settings.joycon_mouse},
        {"--hud-speed", practice && settings.hud_speed},
        {"--hud-fps", practice && settings.hud_fps},
        {"--hud-markers", practice && settings.hud_markers},
    };
    // The leading arguments are fixed; options follow in the table's order as name then value,
    // then the flags that are on. Example: save /s, fullscreen on, nothing else set, session
    // play-3 gives boot, exefs, --play, --explore, --save, /s, --log, logs/play-3.log,
    // --fullscreen.
    std::vector<std::string> args = {"boot", settings.exefs, "--play", "--explore"};
    for (const GameOption& option : options) {
        // An empty value leaves the option out entirely.
        if (option.value.empty()) continue;
        args.emplace_back(option.name);
        args.push_back(option.value);
    }
    for (const GameFlag& flag : flags) {
        if (flag.on) args.emplace_back(flag.name);
    }
    return args;
}

namespace {

Result<void> check_play_settings(const Settings& settings) {
    for (const NamedSetting& required : kRequired) {
        const std::string& value = settings.*required.field;
        if (value.empty()) return fail(fmt::format("the {} is not set", required.name));
        // Existence is tested for files and folders alike.
        if (!is_full_path(value) || !path_exists(text_path(value)))
            return fail(fmt::format("the {} does not exist, or is not a full path: {}", required.name, value));
    }
    for (const NamedSetting& optional : kOptionalPaths) {
        const std::string& value = settings.*optional.field;
        if (!value.empty() && !is_full_path(value))
            return fail(fmt::format("the {} is not a full path: {}", optional.name, value));
    }
    return {};
}

// The game's standard streams. With the console setting the game shares the
// launcher's; without it, standard error goes to the session's "{}.err.txt"
// (created or emptied here), standard output nowhere.
Result<void> game_streams(const Settings& settings, const fs::path& logs, const std::string& session,
                          platform::StartOptions& options) {
    options.input = platform::Stream::inherit();
    if (settings.console) {
        options.output = platform::Stream::inherit();
        options.error = platform::Stream::inherit();
        return {};
    }
    fs::path errors = join_path(logs, session + ".err.txt");
    // Opened only to create or empty the file; the game then gets it through to_file in append
    // mode, so start's own open does not truncate it again.
    OpenFile file{::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (file.fd < 0) return tl::unexpected(last_io_error());
    // Without the console setting, standard output is discarded.
    options.output = platform::Stream::null();
    options.error = platform::Stream::to_file(errors, true);
    return {};
}

// Everything after `busy` was taken.
Result<StartedGame> launch(const Settings& settings, const fs::path& launcher_folder) {
    fs::path logs = logs_folder(settings);
    if (auto made = make_folder_tree(logs); !made)
        return fail(fmt::format("{}: {}", path_text(logs), made.error().message));
    // Read after the logs folder is made, so a first run gets play-1.
    std::string session = next_session_name(logs);
    // prepare_save may delete and rebuild a folder, so it runs only after start_game's checks and
    // once busy is held.
    auto save = prepare_save(settings);
    if (!save) return tl::unexpected(save.error());

    Settings prepared = settings;
    // The prepared copy carries the chosen save folder and SDL3 path into the command line;
    // settings itself is left unchanged.
    prepared.save = *save;
    prepared.sdl = find_sdl3(settings, launcher_folder);
    platform::StartOptions options;
    options.program = settings.build;
    options.args = game_command_line(prepared, logs, session);
    if (auto streams = game_streams(settings, logs, session, options); !streams)
        return tl::unexpected(streams.error());
    auto child = platform::start(options);
    if (!child) return fail(fmt::format("{}: {}", settings.build, child.error().message));
    // Written only after the game has started.
    write_session_start(session, logs);
    return StartedGame{std::move(*child), std::move(session), std::move(logs)};
}

}  // namespace

Result<StartedGame> start_game(const Settings& settings, std::atomic<bool>& busy, const fs::path& launcher_folder) {
    // Folders are made before the checks, so the data folder required below can exist by then.
    if (auto made = make_folders(settings); !made) return tl::unexpected(made.error());
    if (auto checked = check_play_settings(settings); !checked) return tl::unexpected(checked.error());
    // exchange both tests and sets the flag, so two starts cannot both pass it; a failed check
    // above never takes it.
    if (busy.exchange(true)) return fail("a game or a setup step is already running");
    auto started = launch(settings, launcher_folder);
    // Released only when launching failed; on success busy stays set, and nothing here clears it.
    if (!started) busy = false;
    return started;
}

}  // namespace vantorel::launcher
