// Finding a top-level window by a part of its title and capturing frames of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantorel::tools::platform {

// A window of the display, by its identifier there.
struct WindowId {
    std::uint32_t value = 0;
};

// One frame: 8-bit RGBA pixels, rows top first, `width * 4` bytes a row.
struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// What a frame handler wants after a frame: the next one, or the end of the capture.
enum class FrameReply { more, stop };
using FrameHandler = std::function<Result<FrameReply>(const Frame&)>;

// The first window, topmost first, that is visible, top-level, not a tool window
// (menus, tooltips, docks, notifications...) and has an area, and whose title
// contains `part` (case-sensitive; an empty part takes the first such window).
// Fails when there is no display, no such window, a title before the match that
// is not valid UTF-8, or the window list cannot be read.
Result<WindowId> find_window_by_title_part(std::string_view part);

// Delivers frames of the window to `handler` until it asks to stop. The frames
// leave the mouse cursor out. Fails when the window goes away or cannot be read,
// and with "Frame handler error: {message}" when the handler fails.
Result<void> capture_window(WindowId window, const FrameHandler& handler);

}  // namespace vantorel::tools::platform
