// Lines composed from hand-made glyphs, and lines stacked into one image.
#include <gtest/gtest.h>

#include <vector>

#include "practice/text_image.hpp"

namespace vantorel::practice {
namespace {

// Builds a glyph whose pixels all hold value. The count is computed in size_t, so the product of
// two uint32_t sides cannot wrap.
CachedGlyph box(std::int32_t left, std::int32_t top, std::uint32_t width, std::uint32_t height, std::uint8_t value,
                float advance) {
    return CachedGlyph{std::vector<std::uint8_t>(std::size_t(width) * height, value), left, top, width, height,
                       advance};
}

// Copies row y out of the row-major buffer, where rows are image.width bytes apart. y is not
// checked against the height.
std::vector<std::uint8_t> row(const TextImage& image, std::uint32_t y) {
    auto begin = image.pixels.begin() + std::ptrdiff_t(y) * image.width;
    return {begin, begin + image.width};
}

TEST(RenderLine, OverlapsKeepTheLargerCoverage) {
    CachedGlyph a = box(0, -2, 3, 2, 100, 2.0f);
    CachedGlyph b = box(0, -2, 3, 2, 60, 2.0f);
    std::vector<const CachedGlyph*> glyphs{&a, &b};
    // A glyph's top offset counts from the second argument: top -2 lands at row 0. The third
    // argument is the drawable line height, and one empty row and one empty column are added.
    auto line = render_line(glyphs, 2, 3, 8192);
    ASSERT_TRUE(line);
    // Pen ends at 4, the second box at 5: 5 columns drawn, one more empty; 3 + 1 rows.
    EXPECT_EQ(line->width, 6u);
    EXPECT_EQ(line->height, 4u);
    // Box a covers columns 0 to 2 and box b, starting at pen 2, covers columns 2 to 4, so column 2
    // keeps max(100, 60) = 100.
    EXPECT_EQ(row(*line, 0), (std::vector<std::uint8_t>{100, 100, 100, 60, 60, 0}));
    EXPECT_EQ(row(*line, 1), row(*line, 0));
    // Rows 2 and 3 stay zero: the boxes are two rows tall and row 3 is the added one.
    EXPECT_EQ(row(*line, 2), std::vector<std::uint8_t>(6, 0));
    EXPECT_EQ(row(*line, 3), std::vector<std::uint8_t>(6, 0));
}

TEST(RenderLine, BoxesAreClippedAtTheEdges) {
    // Left of column 0, above row 0, and below the line height.
    CachedGlyph left = box(-2, -1, 3, 1, 10, 1.0f);
    CachedGlyph high = box(0, -5, 1, 4, 20, 1.0f);
    CachedGlyph low = box(0, 0, 1, 4, 30, 0.4f);
    std::vector<const CachedGlyph*> glyphs{&left, &high, &low};
    // The pens are 0 for left, 1 for high and 2 for low. Low's rows 2 to 5 are cut at line height
    // 4, and of high's rows -3 to 0 only row 0 is kept.
    auto line = render_line(glyphs, 2, 4, 8192);
    ASSERT_TRUE(line);
    // Pen 2.4 rounds to 2; the last box ends at column 3; width 3 + 1.
    EXPECT_EQ(line->width, 4u);
    EXPECT_EQ(line->height, 5u);
    EXPECT_EQ(row(*line, 0), (std::vector<std::uint8_t>{0, 20, 0, 0}));
    EXPECT_EQ(row(*line, 1), (std::vector<std::uint8_t>{10, 0, 0, 0}));
    EXPECT_EQ(row(*line, 2), (std::vector<std::uint8_t>{0, 0, 30, 0}));
    EXPECT_EQ(row(*line, 3), (std::vector<std::uint8_t>{0, 0, 30, 0}));
    EXPECT_EQ(row(*line, 4), std::vector<std::uint8_t>(4, 0));
}

TEST(RenderLine, EmptyAndBlankLines) {
    auto empty = render_line({}, 3, 5, 8192);
    ASSERT_TRUE(empty);
    // With no glyphs the pen stays at 0, so the image is 0+1 columns by 5+1 rows.
    EXPECT_EQ(empty->width, 1u);
    EXPECT_EQ(empty->height, 6u);
    CachedGlyph space = box(0, 0, 0, 0, 0, 2.75f);
    std::vector<const CachedGlyph*> spaces{&space, &space};
    auto blank = render_line(spaces, 3, 5, 8192);
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->width, 7u);  // round(5.5) + 1
    // A zero-sized glyph draws nothing, but its advance still widens the image.
    EXPECT_EQ(blank->pixels, std::vector<std::uint8_t>(7 * 6, 0));
}

TEST(RenderLine, RefusesATooLargeImageBeforeAllocating) {
    CachedGlyph wide = box(0, 0, 0, 0, 0, 3.0e9f);
    std::vector<const CachedGlyph*> glyphs{&wide};
    // A too-large image comes back as an error value whose message names both sides.
    auto line = render_line(glyphs, 0, 10, 8192);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message, "a text image of 2147483648x11 pixels is too large");
    // Line height 8192 plus the added row gives 8193 rows, above the 8192 passed as the limit.
    EXPECT_EQ(render_line({}, 0, 8192, 8192).error().message, "a text image of 1x8193 pixels is too large");
}

TEST(StackLines, LeftAlignsShorterLines) {
    std::vector<TextImage> lines{{{1, 2, 3, 4}, 2, 2}, {{5, 6, 7}, 3, 1}, {{9}, 1, 1}};
    auto stacked = stack_lines(lines, 8192);
    ASSERT_TRUE(stacked);
    EXPECT_EQ(stacked->width, 3u);
    EXPECT_EQ(stacked->height, 4u);
    // The widest line, 3 columns, sets the width. Each line's rows are copied at the left and
    // padded with zeros, giving 2+1+1 = 4 rows.
    EXPECT_EQ(stacked->pixels, (std::vector<std::uint8_t>{1, 2, 0, 3, 4, 0, 5, 6, 7, 9, 0, 0}));

    auto none = stack_lines({}, 8192);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->width, 1u);
    EXPECT_EQ(none->height, 1u);
    // No lines still give a 1x1 zero image, not an empty one.
    EXPECT_EQ(none->pixels, std::vector<std::uint8_t>{0});

    std::vector<TextImage> tall(3, TextImage{std::vector<std::uint8_t>(4000), 1, 4000});
    // Three lines of 4000 rows stack to 12000, above the limit of 8192.
    EXPECT_EQ(stack_lines(tall, 8192).error().message, "a text image of 1x12000 pixels is too large");
}

}  // namespace
}  // namespace vantorel::practice
