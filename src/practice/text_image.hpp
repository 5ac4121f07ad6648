// 8-bit coverage images of text: glyphs composed into lines, lines stacked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace vantorel::practice {

// One glyph rasterised at one size. `left` and `top` place the coverage box
// relative to the pen on the baseline, y growing downwards; a glyph without an
// outline has an empty box and only its advance.
struct CachedGlyph {
    std::vector<std::uint8_t> coverage;  // width × height bytes, row by row
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float advance = 0;
};

struct TextImage {
    std::vector<std::uint8_t> pixels;  // width × height coverage bytes, row by row
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One line: glyphs placed by their advances from pen 0 (no kerning), in an image
// one column and one row larger than the drawn area, boxes clipped at its edges,
// overlaps keeping the larger coverage. Fails with "a text image of {w}x{h}
// pixels is too large" when a side is over `largest_side`.
Result<TextImage> render_line(std::span<const CachedGlyph* const> glyphs, std::int32_t baseline,
                              std::uint32_t line_height, std::uint64_t largest_side);

// The lines one below the other, left-aligned; 1 × 1 with no lines or no height.
// Fails like `render_line` when a side is over `largest_side`.
Result<TextImage> stack_lines(std::span<const TextImage> lines, std::uint64_t largest_side);

// `value` rounded half away from zero and saturated to 32 bits; NaN gives 0.
std::int32_t round_to_i32(float value);

}  // namespace vantorel::practice
