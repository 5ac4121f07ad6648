/*
 * Encodes an 8-bit RGBA pixel buffer as PNG bytes in memory with libpng, and can then write those
 * bytes to a file. encode_png first checks the buffer length. It then points one row pointer per
 * image row into the caller's buffer and hands libpng a PngSink. libpng's output callback appends
 * to that sink's byte vector, and its error callback stores the message in the same sink and jumps
 * back to the setjmp in encode_png. save_png only chains encode_png and write_file.
 */
#include "tools/png.hpp"

#include <csetjmp>
#include <string>

#include <png.h>

#include <fmt/format.h>

#include "common/files.hpp"

namespace vantorel::tools {
namespace {

// What the libpng callbacks reach through their user pointers.
struct PngSink {
    // Grows with each chunk libpng writes; becomes the returned file bytes.
    std::vector<std::uint8_t> bytes;
    // Set just before the long jump, then read by the setjmp branch in encode_png.
    std::string error;
};

// Output callback: libpng passes each piece of encoded data here, in file order.
void append_to_sink(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->bytes.insert(sink->bytes.end(), data, data + length);
}

// Nothing to flush, because the output only ever goes into memory.
void flush_nothing(png_structp) {}

// libpng's error handler must not return, so it jumps back to encode_png's setjmp. The sink is
// registered as both the error pointer and the I/O pointer.
[[noreturn]] void record_png_error(png_structp png, png_const_charp message) {
    static_cast<PngSink*>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

// Warnings are dropped and encoding goes on.
void ignore_png_warning(png_structp, png_const_charp) {}

Result<void> check_length(std::uint32_t width, std::uint32_t height, std::size_t length) {
    // Multiplied in 64 bits so large sizes cannot wrap: 65536 × 65536 × 4 is 2^34, which fits
    // here.
    std::uint64_t expected = std::uint64_t(width) * height * 4;
    if (length == expected) return {};
    return fail(fmt::format("image data of {} bytes, {} expected for {}x{}", length, expected, width,
                            height));
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> rgba) {
    if (auto checked = check_length(width, height, rgba.size()); !checked)
        return tl::unexpected(checked.error());
    PngSink sink;
    std::vector<png_bytep> rows(height);
    // png_write_image takes non-const row pointers, hence the cast. Row y starts y × width × 4
    // bytes in, so with width 3, row 2 starts at byte 24.
    for (std::uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(rgba.data()) + std::size_t(y) * width * 4;

    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, record_png_error, ignore_png_warning);
    if (png == nullptr) return fail("cannot start the PNG encoder");
    png_infop info = png_create_info_struct(png);
    // Nothing with a destructor is created between here and the end of the encoding,
    // so a jump back from an encoder error skips no clean-up.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        // Runs both when the info struct could not be created and after any libpng error. It
        // releases both structs before returning the stored message.
        png_destroy_write_struct(&png, &info);
        return fail("cannot encode the PNG image: " + sink.error);
    }
    // Registered after setjmp, so any error from here on is caught by the branch above.
    png_set_write_fn(png, &sink, append_to_sink, flush_nothing);
    // Bit depth 8 with RGBA matches the 4 bytes per pixel checked earlier.
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // libpng needs this order: header, then every row, then the end chunk.
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(sink.bytes);
}

Result<void> save_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                      std::span<const std::uint8_t> rgba) {
    auto bytes = encode_png(width, height, rgba);
    if (!bytes) return tl::unexpected(bytes.error());
    return write_file(path, *bytes);
}

}  // namespace vantorel::tools
