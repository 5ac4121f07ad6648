/*
 * Reads the practice file and the data.zip, then, for each text region in turn, picks the font
 * that the file's font lines name for it and draws that region's added texts as one row. Fonts are
 * kept in a map by entry name, so regions that share an entry load it only once. The rows are
 * stacked by compose_sheet into one RGBA image, which is saved as a PNG. Each region also gets a
 * printed line that names every character its font cannot draw. The outcome is true only when no
 * region lacks a character, but the sheet is written either way.
 */
#include "tools/text_sheet.hpp"

#include <array>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "gamedata/datazip.hpp"
#include "practice/practice_font.hpp"
#include "tools/handlers.hpp"
#include "tools/png.hpp"

namespace vantorel::tools {
namespace {

constexpr std::string_view kLatin = "latin";
constexpr std::uint32_t kSheetScreenHeight = 1080;
constexpr std::uint32_t kMargin = 16;
constexpr std::uint32_t kRowGap = 8;
constexpr std::array<std::uint8_t, 4> kBackground{40, 40, 40, 255};
constexpr std::uint64_t kLargestSheetSide = 8192;

// Entry names are read as hexadecimal; a word that does not parse gives nothing, so it never
// matches any entry.
std::optional<std::uint64_t> entry_name(std::string_view word) {
    auto value = parse_integer<std::uint64_t>(word, 16);
    if (!value) return std::nullopt;
    return *value;
}

// Where a font line's region word puts its entry.
enum class Slot : std::uint8_t { latin, requested, other };

// "latin" is tested first and the requested region second. Any other known region name gives
// `other`, and an unknown word gives nullopt, which the caller reports as an error.
std::optional<Slot> classify_region(std::string_view word, gamedata::TextRegion requested) {
    if (word == kLatin) return Slot::latin;
    if (word == gamedata::region_name(requested)) return Slot::requested;
    for (gamedata::TextRegion r = 0; r < gamedata::kTextRegionCount; ++r)
        if (word == gamedata::region_name(r)) return Slot::other;
    return std::nullopt;
}

// The three added texts, two spaces apart, followed by a fixed run of digits, so each row also
// shows digits drawn.
std::string line_text(gamedata::TextRegion region) {
    return fmt::format("{}  {}  {}  1230", gamedata::added_text(gamedata::AddedText::QuitGame, region),
                       gamedata::added_text(gamedata::AddedText::Speed, region), gamedata::added_text(gamedata::AddedText::Fps, region));
}

std::string missing_note(const std::vector<char32_t>& missing) {
    if (missing.empty()) return {};
    std::string note = "  (cannot draw";
    for (char32_t ch : missing) {
        note += ' ';
        append_utf8(ch, note);
    }
    note += ')';
    return note;
}

// Moves a channel toward white by the glyph coverage. With old 40 and coverage 128: 40 + 215 × 128
// / 255 ≈ 147.9, which rounds to 148.
std::uint8_t blend(std::uint8_t old, std::uint8_t coverage) {
    float value = std::round(float(old) + float(255 - old) * float(coverage) / 255.0f);
    return std::uint8_t(std::clamp(value, 0.0f, 255.0f));
}

// The sheet: the rows one below the other on the background, white by coverage.
Result<std::vector<std::uint8_t>> compose_sheet(const std::vector<practice::TextImage>& rows,
                                                const std::filesystem::path& out, std::uint32_t& width,
                                                std::uint32_t& height) {
    // Every row adds its gap, the last one included. Two rows 30 high and 500 wide give 532 ×
    // (30+8+30+8+32) = 532 × 108.
    std::uint64_t widest = 0;
    std::uint64_t total = 0;
    for (const auto& row : rows) {
        widest = std::max<std::uint64_t>(widest, row.width);
        total += std::uint64_t(row.height) + kRowGap;
    }
    std::uint64_t w = widest + 2 * kMargin;
    std::uint64_t h = total + 2 * kMargin;
    // Checked on 64-bit values before the narrowing to uint32 and before the allocation, so an
    // oversized sheet fails instead of wrapping.
    if (w > kLargestSheetSide || h > kLargestSheetSide)
        return fail(fmt::format("{}: a sheet of {}x{} pixels is too large", out.string(), w, h));
    width = std::uint32_t(w);
    height = std::uint32_t(h);

    std::vector<std::uint8_t> sheet(w * h * 4);
    for (std::size_t p = 0; p < sheet.size(); p += 4) std::copy(kBackground.begin(), kBackground.end(), &sheet[p]);
    std::uint64_t top = kMargin;
    for (const auto& row : rows) {
        for (std::uint32_t y = 0; y < row.height; ++y)
            for (std::uint32_t x = 0; x < row.width; ++x) {
                std::uint8_t c = row.pixels[std::size_t(y) * row.width + x];
                // Rows start at the left margin, each at its own `top`; rows narrower than the
                // widest leave background to their right.
                std::uint8_t* pixel = &sheet[((top + y) * w + kMargin + x) * 4];
                for (int channel = 0; channel < 3; ++channel) pixel[channel] = blend(pixel[channel], c);
            }
        top += std::uint64_t(row.height) + kRowGap;
    }
    return sheet;
}

// The font of the first directory entry whose name reads as `name`.
Result<practice::PracticeFont> load_entry_font(gamedata::DataZip& zip, const std::filesystem::path& zip_path,
                                               std::uint64_t name) {
    // Entries whose names are not hexadecimal never match. A read or font-load failure on the
    // matching entry ends the search with that error.
    for (const gamedata::ZipEntry& entry : zip.entries) {
        if (entry_name(entry.name) != name) continue;
        auto bytes = gamedata::read_zip_entry(zip, entry);
        if (!bytes) return tl::unexpected(bytes.error());
        return practice::load_font(*bytes);
    }
    return fail(fmt::format("{}: no entry {:x}", zip_path.string(), name));
}

}  // namespace

// Lines are counted from 1 and lines not starting with "font" are skipped. The other regions'
// lines still get their entry and region words checked before being skipped, and only latin or the
// requested region may appear twice as an error. The region's own line wins over latin whatever
// their order.
Result<std::uint64_t> parse_font_lines(std::string_view text, gamedata::TextRegion region) {
    std::optional<std::uint64_t> latin;
    std::optional<std::uint64_t> own;
    std::size_t number = 0;
    for (std::string_view line : text_lines(text)) {
        ++number;
        auto words = split_white_space(line);
        if (words.empty() || words[0] != "font") continue;
        if (words.size() != 3) return fail(fmt::format("line {}: font takes a region and an entry", number));
        auto entry = entry_name(words[2]);
        if (!entry) return fail(fmt::format("line {}: {} is not a data.zip entry name", number, words[2]));
        auto slot = classify_region(words[1], region);
        if (!slot) return fail(fmt::format("line {}: {} is neither latin nor a text region", number, words[1]));
        if (*slot == Slot::other) continue;
        auto& filled = *slot == Slot::latin ? latin : own;
        if (filled) return fail(fmt::format("line {}: a second font for {}", number, words[1]));
        filled = *entry;
    }
    if (own) return *own;
    if (latin) return *latin;
    return fail(fmt::format("no font line for {} or latin", gamedata::region_name(region)));
}

std::uint16_t text_pixel_size(std::uint32_t height) {
    // 32 px at 1080 lines, in proportion: 720 gives 21.33, which rounds to 21. A height of 0 gives
    // 0, raised to 1.
    float size = std::round(float(height) * 32.0f / 1080.0f);
    auto pixels = std::uint16_t(std::clamp(size, 0.0f, 65535.0f));
    return pixels == 0 ? 1 : pixels;
}

std::string region_characters(gamedata::TextRegion region) {
    std::string characters;
    for (gamedata::AddedText text : {gamedata::AddedText::QuitGame, gamedata::AddedText::Speed, gamedata::AddedText::Fps})
        characters += gamedata::added_text(text, region);
    return characters + " 0123456789";
}

Outcome draw_text_sheet(const TextSheet& args) {
    auto text = read_text_file(args.practice);
    if (!text) return tl::unexpected(with_context(args.practice.string(), text.error()));
    auto zip = gamedata::read_central_directory(args.zip);
    if (!zip) return tl::unexpected(with_context(args.zip.string(), zip.error()));

    // Cache by entry name, so several regions that resolve to the same entry share one loaded
    // font.
    std::map<std::uint64_t, practice::PracticeFont> fonts;
    bool drawable = true;
    std::vector<practice::TextImage> rows;
    for (gamedata::TextRegion region = 0; region < gamedata::kTextRegionCount; ++region) {
        // The whole file is parsed again for each region; a malformed font line fails on the first
        // region and ends the command.
        auto name = parse_font_lines(*text, region);
        if (!name) return tl::unexpected(name.error());
        auto font = fonts.find(*name);
        if (font == fonts.end()) {
            auto loaded = load_entry_font(*zip, args.zip, *name);
            if (!loaded) return tl::unexpected(loaded.error());
            font = fonts.emplace(*name, std::move(*loaded)).first;
        }
        std::string line = line_text(region);
        // Checked against region_characters, that is every digit and a space, not just the
        // characters in the drawn line.
        auto missing = practice::missing_characters(font->second, region_characters(region));
        drawable = drawable && missing.empty();
        print_out("{:7} {}: {}{}\n", gamedata::region_name(region), font->second.name, line, missing_note(missing));
        // Always drawn at the size for a 1080-line screen, so every row has the same em size.
        auto row = practice::draw_text(font->second, line, text_pixel_size(kSheetScreenHeight));
        if (!row) return tl::unexpected(row.error());
        rows.push_back(std::move(*row));
    }

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    auto sheet = compose_sheet(rows, args.out, width, height);
    if (!sheet) return tl::unexpected(sheet.error());
    std::error_code made;
    // A bare file name has no parent to create; `made` stays clear then.
    if (args.out.has_parent_path()) std::filesystem::create_directories(args.out.parent_path(), made);
    if (made) return tl::unexpected(io_error(made.value()));
    if (auto saved = save_png(args.out, width, height, *sheet); !saved) return tl::unexpected(saved.error());
    print_out("{}: {}x{}\n", args.out.string(), width, height);
    return drawable;
}

}  // namespace vantorel::tools
