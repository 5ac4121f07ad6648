// The launcher's start: its two options, the single-instance lock, the window's
// initialization script, the first window and the window made after a game, and
// the rules for closing the window and ending the process while Busy.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "launcher/host.hpp"

namespace vantorel::launcher {

// What the command line asks. Options are whole arguments compared as bytes,
// the program's own path included.
struct LaunchOptions {
    bool play = false;
    // Some argument is "--updated-from": the lock is retried.
    bool after_update = false;
    // The argument after the first "--updated-from", when one follows it.
    std::optional<std::string> updated_from;
};

LaunchOptions scan_arguments(const std::vector<std::string>& args);

inline constexpr std::string_view kLockName = "launcher.lock";
inline constexpr int kLockRetriesAfterUpdate = 150;
inline constexpr std::chrono::milliseconds kLockPause{200};

inline constexpr std::string_view kAlreadyRunningCaption = "Vantorel launcher: already running";
inline constexpr std::string_view kAlreadyRunningText =
    "The launcher is already running: use its window, or close it first.\n\n"
    "During a game it has no window: it comes back when the game ends.";

enum class LockState { Held, Refused, Unlocked };

struct Lock {
    LockState state = LockState::Unlocked;
    // The open, close-on-exec descriptor when held; kept until the process ends.
    int fd = -1;
};

// Opens launcher.lock in the folder and locks it exclusively without waiting.
// Another holder: retried `retries` times, `pause` apart, then refused. Any
// other failure: unlocked, silently.
Lock take_lock(const std::filesystem::path& folder, int retries, std::chrono::milliseconds pause);

// A value as script text: compact JSON with U+2028 and U+2029 escaped, so
// that it reads back as the same value wherever a script puts it.
std::string script_json(const JsonValue& value);

// "window.__VERSION__ = "1.1.0"; window.__FIRST_WINDOW__ = {first}; {extra}".
std::string window_script(bool first, std::string_view extra);

inline constexpr std::string_view kAfterGameScript = "window.__AFTER_GAME__ = true;";

// "window.{name} = {text as a script string};"
std::string global_script(std::string_view name, std::string_view text);

// The extra script of the first window: the notice of a failed "--play" start,
// else the updated-from value, else nothing.
std::string first_window_extra(const LaunchOptions& options, const std::optional<std::string>& play_error);

// Makes the window; the first of the process says so to its page. Window's thread.
Result<void> create_main_window(Host& host, std::string_view extra);

// After a game: the window again, Busy given back, exit 1 when it cannot be made.
void reopen_after_game(Host& host);

// The setup hook, once the event loop runs: a "--play" start, or the first window.
Result<void> setup_launcher(Host& host, const LaunchOptions& options);

inline constexpr std::string_view kBusyNotice =
    "A setup step or an update is running: close the window once it ends.";

// The user asks to close the window: allowed unless Busy, when the page gets
// the notice instead.
bool close_allowed(Host& host);

// The window is gone without an exit code: the loop ends unless Busy.
bool end_when_window_gone(const Host& host);

}  // namespace vantorel::launcher
