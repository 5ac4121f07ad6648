// The practice font against FreeType's own rendering, its cache and its size limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "font_files.hpp"
#include "practice/practice_font.hpp"

namespace vantorel::practice {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts the name right before the font bytes, with no separator. The quotes in the default name are
// not part of the loaded name, as the check on font->name shows.
Bytes font_entry(const Bytes& font, std::string_view name = "\"rom:/fonts/test.ttf\"") {
    Bytes b(name.begin(), name.end());
    b.insert(b.end(), font.begin(), font.end());
    return b;
}

// FreeType's own rendering of the text's single glyph at the pixel size, without
// hinting, placed the way a line image places it: pen 0 on the baseline, clipped
// to the drawn area (the image less its last column and row).
TextImage freetype_reference(const Bytes& font, char32_t ch, std::uint16_t px, std::int32_t baseline,
                             std::uint32_t width, std::uint32_t height) {
    // Zero-filled with the same size as the drawn image, so the two can be compared pixel for
    // pixel.
    TextImage image{Bytes(std::size_t(width) * height), width, height};
    FT_Library library;
    FT_Face face;
    EXPECT_EQ(FT_Init_FreeType(&library), 0);
    EXPECT_EQ(FT_New_Memory_Face(library, font.data(), FT_Long(font.size()), 0, &face), 0);
    EXPECT_EQ(FT_Set_Pixel_Sizes(face, 0, px), 0);
    // Renders the unhinted outline to an 8-bit coverage bitmap, matching the practice font's
    // unhinted drawing.
    EXPECT_EQ(FT_Load_Char(face, ch, FT_LOAD_NO_HINTING | FT_LOAD_RENDER), 0);
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    for (unsigned j = 0; j < bitmap.rows; ++j)
        for (unsigned i = 0; i < bitmap.width; ++i) {
            long x = face->glyph->bitmap_left + long(i);
            // bitmap_top counts up from the baseline to the bitmap's top row, so row j lands at
            // baseline - top + j. With baseline 30 and top 23, row 0 goes to y 7.
            long y = baseline - face->glyph->bitmap_top + long(j);
            // Pixels in the last column or row are dropped, because a line image keeps those
            // empty.
            if (x >= 0 && y >= 0 && x < long(width) - 1 && y < long(height) - 1)
                image.pixels[std::size_t(y) * width + std::size_t(x)] = bitmap.buffer[j * bitmap.pitch + i];
        }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return image;
}

// Ink rows and columns: the first and last with coverage.
struct Ink {
    // A value of -1 means no pixel had coverage; it stays -1 for a blank image.
    long top = -1, bottom = -1, left = -1, right = -1;
    double total = 0;
};
Ink ink(const TextImage& image) {
    Ink k;
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x)
            if (std::uint8_t c = image.pixels[std::size_t(y) * image.width + x]; c > 0) {
                // Rows are scanned top down, so the first row with ink sets top and each later row
                // moves bottom.
                if (k.top < 0) k.top = y;
                k.bottom = y;
                if (k.left < 0 || x < k.left) k.left = x;
                if (long(x) > k.right) k.right = x;
                // The sum of all coverage values, used to compare overall darkness.
                k.total += c;
            }
    return k;
}

TEST(PracticeFont, GlyphsMatchFreeTypesRendering) {
    VANTOREL_FONT_OR_SKIP(dejavu, "fonts-dejavu-core", "DejaVuSans.ttf");
    auto font = load_font(font_entry(dejavu));
    ASSERT_TRUE(font) << font.error().message;
    EXPECT_EQ(font->name, "rom:/fonts/test.ttf");
    // DejaVu Sans: units per em 2048, ascender 1901: the baseline at ceil(1901 / 64).
    const std::int32_t baseline = 30;
    for (char32_t ch : {U'g', U'p', U'Q', U'A', U'é', U'4'})
        for (std::uint16_t px : {std::uint16_t(12), std::uint16_t(32), std::uint16_t(57)}) {
            std::string text;
            // Builds the one-character UTF-8 text. é is the only non-ASCII character, so the zero
            // byte placed for it is replaced by its UTF-8 literal.
            text += char(ch < 0x80 ? ch : 0);
            if (ch >= 0x80) text = "é";
            auto drawn = draw_text(*font, text, px);
            ASSERT_TRUE(drawn);
            // Scales ascent plus descent (1901 + 483 = 2384 units) to px, then takes the
            // ascender's share and rounds up. At 32 px this is ceil(29.70) = 30; at 12 px it is
            // ceil(11.14) = 12.
            std::int32_t line_baseline =
                std::int32_t(std::ceil(1901.0f * (float(px) * (1901.0f + 483.0f) / 2048.0f) / (1901.0f + 483.0f)));
            if (px == 32) EXPECT_EQ(line_baseline, baseline);
            TextImage reference = freetype_reference(dejavu, ch, px, line_baseline, drawn->width, drawn->height);
            Ink ours = ink(*drawn);
            Ink theirs = ink(reference);
            std::string shown = text + " at " + std::to_string(px);
            // Each ink edge may differ from FreeType's by one pixel, and the total coverage by 2%.
            EXPECT_LE(std::abs(ours.top - theirs.top), 1) << shown;
            EXPECT_LE(std::abs(ours.bottom - theirs.bottom), 1) << shown;
            EXPECT_LE(std::abs(ours.left - theirs.left), 1) << shown;
            EXPECT_LE(std::abs(ours.right - theirs.right), 1) << shown;
            EXPECT_NEAR(ours.total, theirs.total, theirs.total * 0.02) << shown;
            int worst = 0;
            for (std::size_t i = 0; i < drawn->pixels.size(); ++i)
                worst = std::max(worst, std::abs(int(drawn->pixels[i]) - int(reference.pixels[i])));
            // No single pixel may differ by more than 8 of 255.
            EXPECT_LE(worst, 8) << shown;
        }
}

TEST(PracticeFont, LinesSpacesAndTheCache) {
    VANTOREL_FONT_OR_SKIP(dejavu, "fonts-dejavu-core", "DejaVuSans.ttf");
    auto font = load_font(font_entry(dejavu));
    ASSERT_TRUE(font);
    // At 32 px: ascent 29.70, descent -7.55: line height 38.
    auto empty = draw_text(*font, "", 32);
    ASSERT_TRUE(empty);
    // No advance plus the empty last column gives a width of 1. The height of 39 is the 38-row
    // line plus its empty last row.
    EXPECT_EQ(empty->width, 1u);
    EXPECT_EQ(empty->height, 39u);
    EXPECT_EQ(empty->pixels, Bytes(39, 0));

    auto one = draw_text(*font, "A", 32);
    auto two = draw_text(*font, "A\n", 32);
    ASSERT_TRUE(one && two);
    // The trailing newline adds an empty second line of 39 rows without widening the image.
    EXPECT_EQ(two->height, one->height + 39);
    EXPECT_EQ(two->width, one->width);

    // DejaVu's space advance is 651 units.
    auto spaces = draw_text(*font, "   ", 32);
    ASSERT_TRUE(spaces);
    // 3 × 651 × 32 / 2048 = 30.52 rounds to 31, plus the empty column, gives 32.
    EXPECT_EQ(spaces->width, std::uint32_t(std::lround(3 * 651 * 32 / 2048.0)) + 1);
    EXPECT_EQ(spaces->pixels, Bytes(spaces->pixels.size(), 0));

    // The last column and row of every line stay empty.
    auto lines = draw_text(*font, "Wg\nj", 32);
    ASSERT_TRUE(lines);
    for (std::uint32_t y = 0; y < lines->height; ++y)
        EXPECT_EQ(lines->pixels[std::size_t(y) * lines->width + lines->width - 1], 0);
    // Each line takes 39 rows, so rows 38 and 77 are the empty last rows of lines one and two.
    for (std::uint32_t y : {38u, 77u})
        for (std::uint32_t x = 0; x < lines->width; ++x) EXPECT_EQ(lines->pixels[std::size_t(y) * lines->width + x], 0);

    std::size_t cached = font->glyphs.size();
    ASSERT_TRUE(draw_text(*font, "WWWggg", 32));
    // W and g at 32 px are already cached from "Wg\nj", so nothing is added. The same W at 33 px
    // adds one entry, so the pixel size is part of the cache key.
    EXPECT_EQ(font->glyphs.size(), cached);
    ASSERT_TRUE(draw_text(*font, "W", 33));
    EXPECT_EQ(font->glyphs.size(), cached + 1);
}

TEST(PracticeFont, CharactersItCannotDraw) {
    VANTOREL_FONT_OR_SKIP(dejavu, "fonts-dejavu-core", "DejaVuSans.ttf");
    auto font = load_font(font_entry(dejavu));
    ASSERT_TRUE(font);
    EXPECT_FALSE(cannot_draw(*font, U'A'));
    EXPECT_FALSE(cannot_draw(*font, U' '));     // white space without an outline
    EXPECT_TRUE(cannot_draw(*font, U'\u3042'));  // no glyph
    // Lists each missing character once, in code-point order (U+51FA, U+5EA6, U+901F), even though
    // 速 appears twice.
    EXPECT_EQ(missing_characters(*font, "Bß速度 速A出"), (std::vector<char32_t>{U'出', U'度', U'速'}));
    EXPECT_TRUE(missing_characters(*font, "QUIT GAME 0123456789").empty());
}

TEST(PracticeFont, LoadErrors) {
    VANTOREL_FONT_OR_SKIP(dejavu, "fonts-dejavu-core", "DejaVuSans.ttf");
    // Font bytes with no name before them are not found.
    EXPECT_EQ(load_font(dejavu).error().message, kNoFontText);
    // At 8 units per em the font is refused, and the message starts with the name found before it.
    auto tiny = load_font(font_entry(testing::with_units_per_em(dejavu, 8), "x/fonts/tiny\0"));
    ASSERT_FALSE(tiny);
    EXPECT_EQ(tiny.error().message, "x/fonts/tiny: InvalidFont");
}

// At 16 units per em every box is 128 times larger than at 2048: too large to
// draw, so a glyph keeps only its advance; a long line is refused.
TEST(PracticeFont, HugeGlyphsAreDrawnEmpty) {
    VANTOREL_FONT_OR_SKIP(dejavu, "fonts-dejavu-core", "DejaVuSans.ttf");
    auto font = load_font(font_entry(testing::with_units_per_em(dejavu, 16)));
    ASSERT_TRUE(font) << font.error().message;
    EXPECT_FALSE(cannot_draw(*font, U'W'));
    auto w = draw_text(*font, "W", 32);
    ASSERT_TRUE(w) << w.error().message;
    // At 16 units per em and 32 px, each unit is 2 pixels: 2025 × 2 = 4050, plus the empty column.
    EXPECT_EQ(w->width, 2025u * 2 + 1);  // DejaVu's W advances 2025 units
    EXPECT_EQ(w->pixels, Bytes(w->pixels.size(), 0));
    auto line = draw_text(*font, "WWW", 32);
    ASSERT_FALSE(line);
    // Three W advances give 3 × 4050 + 1 = 12151. The height is (1901 + 483) × 2 = 4768, plus the
    // empty row, giving 4769.
    EXPECT_EQ(line.error().message, "rom:/fonts/test.ttf: a text image of 12151x4769 pixels is too large");
}

}  // namespace
}  // namespace vantorel::practice
