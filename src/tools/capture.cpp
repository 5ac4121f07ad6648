/*
 * Finds a window by part of its title, captures from it, and saves the first frame delivered to a
 * PNG file. run_capture looks up the window, then hands capture_window a callback that encodes and
 * writes the frame and replies stop. A failed save becomes the callback's error and so the
 * capture's failure.
 */
#include "tools/capture.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "tools/handlers.hpp"
#include "tools/png.hpp"

namespace vantorel::tools {
namespace {

// Only write failures get this prefix. Errors from encode_png are passed on unchanged, as the
// early return after encoding shows.
Error save_error(const Error& io) { return Error{"I/O error: " + io.message}; }

}  // namespace

Result<void> save_frame_png(const platform::Frame& frame, const std::filesystem::path& path) {
    auto bytes = encode_png(frame.width, frame.height, frame.rgba);
    if (!bytes) return tl::unexpected(bytes.error());
    if (auto written = write_file(path, *bytes); !written)
        return tl::unexpected(save_error(written.error()));
    return {};
}

Outcome run_capture(const Capture& args) {
    auto window = platform::find_window_by_title_part(args.title);
    if (!window)
        return fail(fmt::format("no window whose title contains {}: {}", debug_quoted(args.title),
                                window.error().message));

    auto save_first_frame = [&args](const platform::Frame& frame) -> Result<platform::FrameReply> {
        if (auto saved = save_frame_png(frame, args.out); !saved)
            return tl::unexpected(saved.error());
        return platform::FrameReply::stop;
    };
    if (auto captured = platform::capture_window(*window, save_first_frame); !captured)
        return fail("capture failed: " + captured.error().message);

    print_out("captured {} -> {}\n", debug_quoted(args.title), args.out.string());
    return true;
}

}  // namespace vantorel::tools
