/*
 * Reads the command line, takes the single-instance lock on a file, builds the script each window
 * runs first, and decides what the first window and the window made after a game show.
 * scan_arguments gives the LaunchOptions that setup_launcher uses either to start a game at once
 * or to make the first window, carrying a failed start's notice or the updated-from value. The
 * host's busy flag is the shared state: reopen_after_game gives it back, while close_allowed and
 * end_when_window_gone read it to keep the window and the loop alive while a step or an update
 * runs.
 */
#include "launcher/startup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "launcher/dispatch.hpp"
#include "launcher/paths.hpp"
#include "launcher/settings.hpp"

namespace vantorel::launcher {
namespace fs = std::filesystem;

LaunchOptions scan_arguments(const std::vector<std::string>& args) {
    LaunchOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--play") options.play = true;
        if (args[i] != "--updated-from") continue;
        // Only the first "--updated-from" takes the next argument, since after_update is set just
        // below: {"launcher", "--updated-from", "a", "--updated-from", "b"} gives "a". A trailing
        // "--updated-from" sets after_update with no value.
        if (!options.after_update && i + 1 < args.size()) options.updated_from = args[i + 1];
        options.after_update = true;
    }
    return options;
}

Lock take_lock(const fs::path& folder, int retries, std::chrono::milliseconds pause) {
    // Each attempt reopens the file, and a descriptor that could not be locked is closed before
    // the pause, so only a held lock leaves one open.
    for (int attempt = 0;; ++attempt) {
        fs::path path = join_path(folder, kLockName);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        // A lock file that cannot be opened gives Unlocked, not Refused.
        if (fd < 0) return {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {LockState::Held, fd};
        // errno is saved first because close may overwrite it.
        int error = errno;
        ::close(fd);
        if (error != EWOULDBLOCK) return {};
        // With retries 0 the first EWOULDBLOCK refuses at once; with 150 retries and 200 ms, up to
        // 151 attempts span about 30 seconds.
        if (attempt >= retries) return {LockState::Refused, -1};
        std::this_thread::sleep_for(pause);
    }
}

std::string script_json(const JsonValue& value) {
    std::string json;
    write_json_compact(value, false, json);
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (json.compare(i, 2, "\xE2\x80") == 0 && i + 2 < json.size() &&
            (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Skips the two bytes already consumed; the loop's ++i then moves past the third.
            i += 2;
            continue;
        }
        out += json[i];
    }
    return out;
}

std::string window_script(bool first, std::string_view extra) {
    return fmt::format("window.__VERSION__ = {}; window.__FIRST_WINDOW__ = {}; {}",
                       script_json(JsonValue(kLauncherVersion)), first ? "true" : "false", extra);
}

std::string global_script(std::string_view name, std::string_view text) {
    return fmt::format("window.{} = {};", name, script_json(JsonValue(text)));
}

std::string first_window_extra(const LaunchOptions& options, const std::optional<std::string>& play_error) {
    if (options.play) {
        if (!play_error) return {};
        return global_script("__NOTICE__", "The game did not start: " + *play_error);
    }
    if (options.updated_from) return global_script("__UPDATED_FROM__", *options.updated_from);
    return {};
}

Result<void> create_main_window(Host& host, std::string_view extra) {
    // exchange returns the old value, so only the first call of the process, on any thread, gets
    // first = true.
    bool first = !host.first_window_done.exchange(true);
    return host.create_window(window_script(first, extra));
}

void reopen_after_game(Host& host) {
    auto made = create_main_window(host, kAfterGameScript);
    // Busy is given back whether or not the window was made; only a failure ends the process, with
    // 1.
    host.busy.store(false);
    if (!made) host.exit(1);
}

Result<void> setup_launcher(Host& host, const LaunchOptions& options) {
    std::optional<std::string> play_error;
    if (options.play) {
        Settings settings = load_settings(settings_path(host.program)).settings;
        // A started game returns with no window made.
        auto started = play_command(host, settings, true);
        if (started) return {};
        // The start's failure becomes a notice on the first window made below.
        play_error = started.error().message;
    }
    return create_main_window(host, first_window_extra(options, play_error));
}

bool close_allowed(Host& host) {
    if (!host.busy.load()) return true;
    host.emit("notice", JsonValue(kBusyNotice));
    return false;
}

bool end_when_window_gone(const Host& host) { return !host.busy.load(); }

}  // namespace vantorel::launcher
