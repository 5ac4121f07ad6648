#include "tools/capture.hpp"

#include <cerrno>
#include <csetjmp>
#include <string>

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "tools/handlers.hpp"

namespace vantorel::tools {
namespace {

// What the libpng callbacks reach through their user pointers.
struct PngSink {
    std::vector<std::uint8_t> bytes;
    std::string error;
};

void append_to_sink(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->bytes.insert(sink->bytes.end(), data, data + length);
}

void flush_nothing(png_structp) {}

[[noreturn]] void record_png_error(png_structp png, png_const_charp message) {
    static_cast<PngSink*>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

void ignore_png_warning(png_structp, png_const_charp) {}

Error save_error(const Error& io) { return Error{"I/O error: " + io.message}; }

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const platform::Frame& frame) {
    PngSink sink;
    std::vector<png_bytep> rows(frame.height);
    for (std::uint32_t y = 0; y < frame.height; ++y)
        rows[y] = const_cast<png_bytep>(frame.rgba.data()) + std::size_t(y) * frame.width * 4;

    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, record_png_error, ignore_png_warning);
    if (png == nullptr) return fail("cannot start the PNG encoder");
    png_infop info = png_create_info_struct(png);
    // Nothing with a destructor is created between here and the end of the encoding,
    // so a jump back from an encoder error skips no clean-up.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return fail("cannot encode the PNG image: " + sink.error);
    }
    png_set_write_fn(png, &sink, append_to_sink, flush_nothing);
    png_set_IHDR(png, info, frame.width, frame.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(sink.bytes);
}

Result<void> save_frame_png(const platform::Frame& frame, const std::filesystem::path& path) {
    auto bytes = encode_png(frame);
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
