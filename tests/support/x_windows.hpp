// The top-level windows of the X display named by DISPLAY, as the tests see them
// (no window manager runs on the test's Xvfb), and closing one the way a window
// manager does (WM_DELETE_WINDOW).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::testing {

struct XWindow {
    std::uint32_t id = 0;
    std::string title;  // _NET_WM_NAME, else WM_NAME
    unsigned width = 0;
    unsigned height = 0;
    bool viewable = false;
    // The number of 32-bit values in _NET_WM_ICON.
    std::size_t icon_values = 0;
};

std::vector<XWindow> top_windows();

// The first viewable top-level window with exactly this title, waiting up to `limit`.
std::optional<XWindow> wait_for_window(const std::string& title, std::chrono::milliseconds limit);

// How many viewable top-level windows have exactly this title.
std::size_t count_windows(const std::string& title);

// Sends WM_PROTOCOLS / WM_DELETE_WINDOW to the window.
bool close_window(std::uint32_t id);

}  // namespace vantorel::testing
