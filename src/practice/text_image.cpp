/*
 * Composes cached glyph coverage into line images and stacks those lines into one image, refusing
 * any image side over the limit before allocating. render_line places glyphs with a float pen
 * rounded through round_to_i32, which stays defined for any float; stack_lines then copies the
 * finished lines row by row.
 */
#include "practice/text_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace vantorel::practice {
namespace {

Result<void> check_side(std::uint64_t width, std::uint64_t height, std::uint64_t largest_side) {
    if (width <= largest_side && height <= largest_side) return {};
    return fail(fmt::format("a text image of {}x{} pixels is too large", width, height));
}

}  // namespace

std::int32_t round_to_i32(float value) {
    if (std::isnan(value)) return 0;
    float rounded = std::round(value);
    // float(INT32_MAX) rounds to 2^31, which no int32 can hold, so >= saturates it before the cast
    // below.
    if (rounded <= float(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (rounded >= float(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return std::int32_t(rounded);
}

Result<TextImage> render_line(std::span<const CachedGlyph* const> glyphs, std::int32_t baseline,
                              std::uint32_t line_height, std::uint64_t largest_side) {
    // The pen accumulates advances unrounded, so fractional advances add no drift; only each
    // glyph's start is rounded. Example: advances 5.6 and 5.6, left 0 and width 5 give x 0 and 6,
    // right 11 and a final pen of 11.2, so w is 11 and the width is 12.
    float pen = 0;
    std::int64_t right = 0;
    std::vector<std::int64_t> xs;
    xs.reserve(glyphs.size());
    for (const CachedGlyph* glyph : glyphs) {
        std::int64_t x = std::int64_t(round_to_i32(pen)) + glyph->left;
        xs.push_back(x);
        right = std::max(right, x + std::int64_t(glyph->width));
        pen += glyph->advance;
    }
    std::int64_t w = std::max<std::int64_t>(round_to_i32(pen), right);
    if (w < 0) w = 0;
    std::uint64_t width = std::uint64_t(w) + 1;
    std::uint64_t height = std::uint64_t(line_height) + 1;
    if (auto checked = check_side(width, height, largest_side); !checked)
        return tl::unexpected(checked.error());

    TextImage image{std::vector<std::uint8_t>(width * height), std::uint32_t(width), std::uint32_t(height)};
    for (std::size_t k = 0; k < glyphs.size(); ++k) {
        const CachedGlyph& glyph = *glyphs[k];
        std::int64_t y0 = std::int64_t(baseline) + glyph.top;
        for (std::uint32_t j = 0; j < glyph.height; ++j) {
            std::int64_t y = y0 + j;
            // Clipping to line_height rows by w columns keeps the extra bottom row and right
            // column zero, and cuts off only the outside part of a glyph that crosses an edge.
            if (y < 0 || y >= std::int64_t(line_height)) continue;
            for (std::uint32_t i = 0; i < glyph.width; ++i) {
                std::int64_t x = xs[k] + i;
                if (x < 0 || x >= w) continue;
                std::uint8_t& target = image.pixels[std::size_t(y) * width + std::size_t(x)];
                // The maximum, unlike a sum, cannot wrap a byte where glyphs overlap.
                target = std::max(target, glyph.coverage[std::size_t(j) * glyph.width + i]);
            }
        }
    }
    return image;
}

Result<TextImage> stack_lines(std::span<const TextImage> lines, std::uint64_t largest_side) {
    std::uint64_t width = 1;
    std::uint64_t height = 0;
    if (!lines.empty()) {
        width = 0;
        for (const TextImage& line : lines) {
            width = std::max<std::uint64_t>(width, line.width);
            height += line.height;
        }
    }
    if (height == 0) height = 1;
    if (auto checked = check_side(width, height, largest_side); !checked)
        return tl::unexpected(checked.error());

    TextImage image{std::vector<std::uint8_t>(width * height), std::uint32_t(width), std::uint32_t(height)};
    std::size_t row = 0;
    for (const TextImage& line : lines) {
        for (std::uint32_t y = 0; y < line.height; ++y, ++row) {
            // A zero-width line has no pixels to index; narrower lines leave their right columns
            // zero. Example: lines of 12x20 and 30x20 give a 30x40 image.
            if (line.width > 0)
                std::memcpy(&image.pixels[row * width], &line.pixels[std::size_t(y) * line.width], line.width);
        }
    }
    return image;
}

}  // namespace vantorel::practice
