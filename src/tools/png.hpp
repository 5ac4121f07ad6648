// PNG files of 8-bit RGBA images, through libpng: `capture` and `text-sheet`
// both write theirs here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace vantorel::tools {

// The image as a PNG file's bytes: header, image data and end chunks only, bit
// depth 8, colour type RGBA, not interlaced, libpng's default compression and
// filters. `rgba` must hold exactly width × height × 4 bytes, rows top to bottom.
Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> rgba);

// Encodes the image in memory, then writes it at `path` (created or replaced)
// under a temporary name and renames it, so the file appears whole or not at
// all. A pixel buffer of the wrong length is refused before anything is written.
// The folder must exist; an I/O error is returned as the system's text alone.
Result<void> save_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                      std::span<const std::uint8_t> rgba);

}  // namespace vantorel::tools
