/*
 * Loads a font that find_sfnt locates in an entry, and draws text with FreeType. load_font copies
 * the font bytes into a FontFace, which holds them together with the FreeType library and face;
 * its deleter releases the face first. draw_text splits the text into lines and maps each
 * character to a glyph through the face's Unicode character maps. It rasterises each glyph once
 * per pixel size into the font's glyph cache, hands each line's cached glyphs to render_line and
 * stacks the line images. missing_characters uses the same lookup to list what the font cannot
 * draw.
 */
#include "practice/practice_font.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BITMAP_H

#include "common/text.hpp"
#include "practice/sfnt.hpp"

namespace vantorel::practice {

struct FontFace {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::vector<std::uint8_t> bytes;  // FreeType reads the font from here while the face lives
};

void FontFaceDeleter::operator()(FontFace* font) const {
    // The face is released before the library that created it; either may be null when load_font
    // stopped part way.
    if (font->face != nullptr) FT_Done_Face(font->face);
    if (font->library != nullptr) FT_Done_FreeType(font->library);
    delete font;
}

namespace {

// A glyph box side above 4 em at the drawing size, or above this, is drawn empty.
constexpr std::uint32_t kLargestGlyphSide = 2048;
constexpr std::uint32_t kLargestGlyphEms = 4;

// The glyph of the character in the first Unicode character map, in font order,
// that maps it; 0 when none does.
FT_UInt glyph_index(FT_Face face, char32_t ch) {
    for (FT_Int i = 0; i < face->num_charmaps; ++i) {
        FT_CharMap map = face->charmaps[i];
        // FT_Set_Charmap makes each tried map the face's active one, which FT_Get_Char_Index then
        // consults; the last map tried stays active.
        if (map->encoding != FT_ENCODING_UNICODE || FT_Set_Charmap(face, map) != 0) continue;
        if (FT_UInt glyph = FT_Get_Char_Index(face, ch); glyph != 0) return glyph;
    }
    return 0;
}

// A glyph loaded in font units. `outline` is the face's glyph slot, valid until
// the next load, or null when the glyph has no outline or an empty control box.
struct LoadedGlyph {
    FT_Pos advance = 0;
    FT_Outline* outline = nullptr;
    FT_BBox box{};
};

LoadedGlyph load_glyph(FT_Face face, FT_UInt glyph) {
    LoadedGlyph loaded;
    // FT_LOAD_NO_SCALE keeps the advance and the outline in font units; callers scale them by s.
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE) != 0) return loaded;
    FT_GlyphSlot slot = face->glyph;
    loaded.advance = slot->advance.x;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_contours <= 0) return loaded;
    FT_Outline_Get_CBox(&slot->outline, &loaded.box);
    // A control box with no width or height, as for a space, leaves outline null while the advance
    // is kept.
    if (loaded.box.xMin < loaded.box.xMax && loaded.box.yMin < loaded.box.yMax)
        loaded.outline = &slot->outline;
    return loaded;
}

std::vector<char32_t> characters(std::string_view text) {
    std::vector<char32_t> out;
    char32_t c;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = decode_utf8(text, i, c);
        // An undecodable byte becomes U+FFFD and the scan resumes at the next byte, so each bad
        // byte yields one replacement character.
        if (length == 0) {
            c = 0xFFFD;
            length = 1;
        }
        out.push_back(c);
        i += length;
    }
    return out;
}

std::int32_t floor_to_i32(float value) { return round_to_i32(std::floor(value)); }
std::int32_t ceil_to_i32(float value) { return round_to_i32(std::ceil(value)); }
std::uint32_t side(std::int32_t from, std::int32_t to) {
    std::int64_t length = std::int64_t(to) - from;
    // Lengths at or below zero give 0, and lengths beyond the 32-bit range are clamped.
    return length <= 0 ? 0 : std::uint32_t(std::min<std::int64_t>(length, std::numeric_limits<std::uint32_t>::max()));
}

// 26.6 fixed point: 1.5 becomes 96.
FT_Pos to_26_6(float value) { return FT_Pos(std::llround(double(value) * 64.0)); }

// Rasterises the outline with every point (x, y) placed at (x s - left, -y s - top),
// y downwards, into the glyph's coverage box. FreeType's bitmap rows run from the
// top while its y grows upwards, so y is placed at height - (-y s - top).
void rasterise(FT_Library library, const FT_Outline& source, float s, CachedGlyph& glyph) {
    // Zeroed first, so a failed outline allocation leaves a blank glyph of the right size.
    glyph.coverage.assign(std::size_t(glyph.width) * glyph.height, 0);
    FT_Outline placed;
    if (FT_Outline_New(library, source.n_points, source.n_contours, &placed) != 0) return;
    // The copy keeps the source's contours and point tags; only the point positions are replaced
    // below.
    FT_Outline_Copy(&source, &placed);
    for (int i = 0; i < placed.n_points; ++i) {
        float x = float(source.points[i].x) * s - float(glyph.left);
        float y = -float(source.points[i].y) * s - float(glyph.top);
        placed.points[i].x = to_26_6(x);
        placed.points[i].y = to_26_6(float(glyph.height) - y);
    }
    FT_Bitmap bitmap;
    FT_Bitmap_Init(&bitmap);
    bitmap.width = glyph.width;
    bitmap.rows = glyph.height;
    // A positive pitch of exactly the width keeps the rows contiguous in coverage, first row at
    // the top.
    bitmap.pitch = int(glyph.width);
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    bitmap.num_grays = 256;
    bitmap.buffer = glyph.coverage.data();
    // Draws straight into coverage through the borrowed buffer; the bitmap is not freed here
    // because coverage owns that memory.
    FT_Outline_Get_Bitmap(library, &placed, &bitmap);
    FT_Outline_Done(library, &placed);
}

CachedGlyph draw_glyph(const FontFace& font, FT_UInt index, float s, std::uint16_t pixel_size) {
    LoadedGlyph loaded = load_glyph(font.face, index);
    CachedGlyph glyph;
    // The advance is scaled even for glyphs drawn empty, so spaces and oversized glyphs still move
    // the pen.
    glyph.advance = s * float(loaded.advance);
    if (loaded.outline == nullptr) return glyph;
    // Pixel box edges round outwards with y flipped downwards: for x 100..900, y -200..1400 and s
    // = 1/64, left is 1, top -22, width 15 - 1 = 14 and height 4 + 22 = 26.
    std::int32_t left = floor_to_i32(float(loaded.box.xMin) * s);
    std::int32_t top = floor_to_i32(-float(loaded.box.yMax) * s);
    std::uint32_t width = side(left, ceil_to_i32(float(loaded.box.xMax) * s));
    std::uint32_t height = side(top, ceil_to_i32(-float(loaded.box.yMin) * s));
    // At pixel size 32 the bound is min(2048, 128) = 128 pixels.
    std::uint64_t largest = std::min<std::uint64_t>(kLargestGlyphSide, std::uint64_t(kLargestGlyphEms) * pixel_size);
    if (width > largest || height > largest) return glyph;
    glyph.left = left;
    glyph.top = top;
    glyph.width = width;
    glyph.height = height;
    rasterise(font.library, *loaded.outline, s, glyph);
    return glyph;
}

std::uint32_t cache_key(FT_UInt glyph, std::uint16_t pixel_size) {
    // The glyph index's low 16 bits sit above the pixel size: glyph 3 at size 24 gives 0x00030018.
    return std::uint32_t(glyph & 0xFFFF) << 16 | pixel_size;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find('\n', start);
        // The last piece is kept even when empty, so an empty text gives one empty line and a
        // trailing newline adds an empty last line.
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

Result<PracticeFont> load_font(std::span<const std::uint8_t> entry) {
    auto found = find_sfnt(entry);
    if (!found) return fail(std::string(kNoFontText));
    // From here the deleter owns the FontFace, so each early return below releases whatever was
    // already created.
    PracticeFont font{std::unique_ptr<FontFace, FontFaceDeleter>(new FontFace), found->name, {}};
    auto start = entry.begin() + std::ptrdiff_t(found->offset);
    // FreeType reads from this copy, not from entry, so the face does not depend on the caller's
    // buffer.
    font.face->bytes.assign(start, start + std::ptrdiff_t(found->length));
    auto invalid = [&] { return fail(found->name + ": InvalidFont"); };
    if (FT_Init_FreeType(&font.face->library) != 0) return invalid();
    if (FT_New_Memory_Face(font.face->library, font.face->bytes.data(), FT_Long(font.face->bytes.size()), 0,
                           &font.face->face) != 0)
        return invalid();
    return font;
}

bool cannot_draw(const PracticeFont& font, char32_t ch) {
    FT_UInt glyph = glyph_index(font.face->face, ch);
    if (glyph == 0) return true;
    // A white-space character the font maps counts as drawable even without an outline.
    if (is_white_space(ch)) return false;
    return load_glyph(font.face->face, glyph).outline == nullptr;
}

std::vector<char32_t> missing_characters(const PracticeFont& font, std::string_view text) {
    std::vector<char32_t> missing;
    for (char32_t ch : characters(text))
        if (cannot_draw(font, ch)) missing.push_back(ch);
    // Sorting and then removing adjacent repeats lists each missing character once, in code point
    // order.
    std::ranges::sort(missing);
    auto repeats = std::ranges::unique(missing);
    missing.erase(repeats.begin(), repeats.end());
    return missing;
}

Result<TextImage> draw_text(PracticeFont& font, std::string_view text, std::uint16_t pixel_size) {
    FT_Face face = font.face->face;
    float ascender = float(face->ascender);
    float descender = float(face->descender);
    // s reduces to pixel_size / units_per_EM: at 32 pixels and 2048 units per em, one font unit is
    // 1/64 pixel.
    float h = float(pixel_size) * (ascender - descender) / float(face->units_per_EM);
    float s = h / (ascender - descender);

    std::vector<std::vector<const CachedGlyph*>> lines;
    for (std::string_view line : split_lines(text)) {
        std::vector<FT_UInt> indices;
        for (char32_t ch : characters(line)) indices.push_back(glyph_index(face, ch));
        for (FT_UInt index : indices) {
            std::uint32_t key = cache_key(index, pixel_size);
            // Each glyph is drawn only the first time its index and size are seen; later text at
            // the same size reuses the cached coverage.
            if (!font.glyphs.contains(key)) font.glyphs.emplace(key, draw_glyph(*font.face, index, s, pixel_size));
        }
        auto& placed = lines.emplace_back();
        // Pointers are taken only after every glyph of the line is in the cache.
        for (FT_UInt index : indices) placed.push_back(&font.glyphs.at(cache_key(index, pixel_size)));
    }

    float ascent = ascender * s;
    float descent = descender * s;
    std::int32_t baseline = ceil_to_i32(ascent);
    // With FreeType's negative descender, ascent - descent spans the whole line, and the baseline
    // lies ceil(ascent) pixels below the line top.
    std::int32_t line_height = ceil_to_i32(ascent - descent);
    // A negative line height gives height 0.
    std::uint32_t height = line_height < 0 ? 0 : std::uint32_t(line_height);
    std::vector<TextImage> images;
    for (const auto& glyphs : lines) {
        auto image = render_line(glyphs, baseline, height, kLargestTextImageSide);
        // Errors from rendering or stacking are prefixed with the font's name.
        if (!image) return tl::unexpected(with_context(font.name, image.error()));
        images.push_back(std::move(*image));
    }
    auto stacked = stack_lines(images, kLargestTextImageSide);
    if (!stacked) return tl::unexpected(with_context(font.name, stacked.error()));
    return stacked;
}

}  // namespace vantorel::practice
