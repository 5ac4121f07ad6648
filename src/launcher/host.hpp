// What the launcher's work needs of its window shell: events to the page, the
// exit request, tasks for the window's thread and the one window. The GTK program
// implements it; tests use a recording fake.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vantorel::launcher {

// The launcher's version, as the page and the window script show it.
inline constexpr std::string_view kLauncherVersion = "1.1.0";

// The window's title.
inline constexpr std::string_view kWindowTitle = "Vantorel launcher";

class Host {
public:
    virtual ~Host() = default;

    // Sends an event with its payload to the page; any thread. Dropped when no
    // window exists or its page is gone.
    virtual void emit(std::string_view event, const JsonValue& payload) = 0;
    // Ends the event loop with this exit code; any thread, never refused.
    virtual void exit(int code) = 0;
    // Runs the task on the window's thread, later; any thread.
    virtual void post(std::function<void()> task) = 0;
    // Whether the window exists; any thread. False as soon as `destroy_window` was asked.
    virtual bool window_exists() const = 0;
    // Makes the window with this initialization script; window's thread only.
    virtual Result<void> create_window(const std::string& script) = 0;
    // Removes the window without a close request; window's thread only.
    virtual void destroy_window() = 0;

    // A game, a setup step, an update or the deletion of the previous sources is
    // under way. Taken by swapping in true, given back by storing false.
    std::atomic<bool> busy{false};
    // Swapped to true by the first window the process makes.
    std::atomic<bool> first_window_done{false};
    // The value after the first "--updated-from", fixed at start.
    std::optional<std::string> updated_from;
    // The running program, from which the launcher folder and launcher.json derive.
    std::optional<std::filesystem::path> program;
};

}  // namespace vantorel::launcher
