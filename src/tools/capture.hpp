// `capture`: one frame of the first window whose title contains a text, saved as
// a PNG file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/error.hpp"
#include "tools/platform/window_capture.hpp"

namespace vantorel::tools {

// Writes the frame as a PNG file at `path`, created or replaced; the folder must
// exist. The file appears complete or not at all. Errors read "I/O error: {message}".
Result<void> save_frame_png(const platform::Frame& frame, const std::filesystem::path& path);

}  // namespace vantorel::tools
