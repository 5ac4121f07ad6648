// The practice font: a font embedded in a data.zip entry, loaded through
// FreeType, which tells the characters it cannot draw and draws UTF-8 texts into
// 8-bit coverage images. FreeType parses the font, maps characters, gives the
// outlines and metrics and rasterises; finding the font, the glyph cache, the
// layout and the composition of lines are ours.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "practice/text_image.hpp"

namespace vantorel::practice {

// The FreeType library and face over the font's own copy of its bytes.
struct FontFace;
struct FontFaceDeleter {
    void operator()(FontFace* face) const;
};

// One loaded font: its face, the name found before it in the entry, and every
// glyph drawn so far, keyed by glyph number and pixel size.
struct PracticeFont {
    std::unique_ptr<FontFace, FontFaceDeleter> face;
    std::string name;
    std::unordered_map<std::uint32_t, CachedGlyph> glyphs;
};

inline constexpr std::string_view kNoFontText = "no OpenType font under /fonts/ in the entry";

// A side of a text image above this many pixels is refused before it is allocated.
inline constexpr std::uint64_t kLargestTextImageSide = 8192;

// Finds the font in the entry's bytes and parses it (face 0). Errors: "no OpenType
// font under /fonts/ in the entry", "{name}: InvalidFont".
Result<PracticeFont> load_font(std::span<const std::uint8_t> entry);

// True when the font has no glyph for the character, or (for a character other
// than white space) its glyph has no outline.
bool cannot_draw(const PracticeFont& font, char32_t ch);

// The characters of the UTF-8 text that the font cannot draw, by code point, once each.
std::vector<char32_t> missing_characters(const PracticeFont& font, std::string_view text);

// Draws the UTF-8 text at `pixel_size` pixels per em, one line per LF, lines
// left-aligned. Every glyph is rasterised once per size and kept in the font. A
// glyph box with a side over 4 em or 2048 pixels is drawn as empty (its advance
// kept). Fails only on an image side over 8192 pixels: "{name}: a text image of
// {w}x{h} pixels is too large".
Result<TextImage> draw_text(PracticeFont& font, std::string_view text, std::uint16_t pixel_size);

}  // namespace vantorel::practice
