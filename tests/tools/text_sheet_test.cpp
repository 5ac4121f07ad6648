// `text-sheet`: the font lines of the practice file, the sheet's PNG, and the
// command end to end over data.zip archives made here with real fonts.
#include <gtest/gtest.h>

#include <png.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.hpp"
#include "font_files.hpp"
#include "practice/practice_font.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "tools/png.hpp"
#include "tools/text_sheet.hpp"
#include "zip_writer.hpp"

namespace vantorel::tools {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

TEST(ParseFontLines, PicksTheRegionsLineOverLatin) {
    struct Case {
        std::string text;
        gamedata::TextRegion region;
        std::string expected;  // the entry in hexadecimal, or the error
    };
    const Case cases[] = {
        {"font latin 1A2B\n", 0, "1a2b"},
        {"font latin 1A2B\n", 13, "1a2b"},
        {"font latin 10\nfont en-US 20\n", 0, "20"},
        {"font en-US 20\nfont latin 10\n", 0, "20"},
        {"font en-US 20\nfont latin 10\n", 1, "10"},
        {"font en-us 20\nfont latin 10\n", 1, "line 1: en-us is neither latin nor a text region"},
        {"font latin 1\nfont latin 2\n", 0, "line 2: a second font for latin"},
        {"font latin 1\nfont de-DE 2\nfont de-DE 3\n", 1, "1"},
        {"font latin 1\nfont de-DE 2\nfont de-DE 3\n", 2, "line 3: a second font for de-DE"},
        {"font latin 0x1A2B\n", 0, "line 1: 0x1A2B is not a data.zip entry name"},
        {"font latin +1a2b\n", 0, "1a2b"},
        {"font latin -1\n", 0, "line 1: -1 is not a data.zip entry name"},
        {"font latin +\n", 0, "line 1: + is not a data.zip entry name"},
        {"font latin 00000000000000001\n", 0, "1"},
        {"font latin 10000000000000000\n", 0, "line 1: 10000000000000000 is not a data.zip entry name"},
        {"fonts latin 1\n#font latin 2\nfont latin 3\n", 0, "3"},
        {"\n\nfont latin 1 extra\n", 0, "line 3: font takes a region and an entry"},
        {"font latin\n", 0, "line 1: font takes a region and an entry"},
        {"font\n", 0, "line 1: font takes a region and an entry"},
        {"  font  latin\t5\r\nfont en-US 6", 0, "6"},
        {"font\u3000latin\u30007\n", 3, "7"},
        {"font ja-JP 1\n", 0, "no font line for en-US or latin"},
        {"", 4, "no font line for es-419 or latin"},
    };
    for (const Case& c : cases) {
        auto entry = parse_font_lines(c.text, c.region);
        // Entries are formatted in lowercase hex, so the input "1A2B" is expected as "1a2b".
        std::string got = entry ? fmt::format("{:x}", *entry) : entry.error().message;
        EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.text) << " region " << c.region;
    }
}

TEST(TextPixelSize, ScalesFrom1080) {
    // The height is scaled by 32/1080, rounded to nearest, and clamped to 1..65535. For example,
    // 720 gives 21.3, so 21; 51 gives 1.51, so 2; 16 gives 0.47, clamped up to 1; the maximum
    // clamps to 65535.
    const std::pair<std::uint32_t, std::uint16_t> cases[] = {
        {1080, 32}, {720, 21}, {2160, 64}, {0, 1}, {16, 1}, {17, 1}, {50, 1}, {51, 2}, {4294967295u, 65535}};
    for (auto [height, size] : cases) EXPECT_EQ(text_pixel_size(height), size) << height;
}

TEST(RegionCharacters, AddedTextsThenTheDigits) {
    // Regions 0 and 1 share the English texts. The three added texts run together with no
    // separator, then a space and the ten digits follow.
    EXPECT_EQ(region_characters(0), "QUIT GAMESPEEDFPS 0123456789");
    EXPECT_EQ(region_characters(1), "QUIT GAMESPEEDFPS 0123456789");
    EXPECT_EQ(region_characters(9), "QUITTER LE JEUVITESSEIPS 0123456789");
}

struct DecodedPng {
    std::uint32_t width = 0, height = 0;
    Bytes rgba;
    // The chunk types are kept so a test can check exactly which chunks the writer emitted, in
    // order.
    std::vector<std::string> chunks;
};

// libpng's reader: the pixels as RGBA, and the chunk types in file order.
DecodedPng decode_png(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    DecodedPng decoded;
    // The walk starts after the 8-byte signature. Each chunk is a 4-byte big-endian length, a
    // 4-byte type, the data and a 4-byte CRC, hence the step of 12 + length.
    for (std::size_t at = 8; at + 8 <= file.size();) {
        std::size_t length = std::size_t(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
        decoded.chunks.emplace_back(reinterpret_cast<const char*>(&file[at + 4]), 4);
        at += 12 + length;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()));
    // The format is set after begin_read, so libpng converts whatever the file stores to 4 bytes
    // per pixel. PNG_IMAGE_SIZE must be computed after this line.
    image.format = PNG_FORMAT_RGBA;
    decoded.width = image.width;
    decoded.height = image.height;
    decoded.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows are packed with no padding.
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr));
    return decoded;
}

TEST(SavePng, WritesAWholeFileOrNone) {
    testing::ScratchDir dir;
    Bytes pixel{40, 40, 40, 255};
    ASSERT_TRUE(save_png(dir / "one.png", 1, 1, pixel));
    DecodedPng decoded = decode_png(dir / "one.png");
    EXPECT_EQ(decoded.width, 1u);
    EXPECT_EQ(decoded.height, 1u);
    EXPECT_EQ(decoded.rgba, pixel);
    EXPECT_EQ(decoded.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

    // 2 x 3 pixels need 24 bytes; one fewer is refused with a message giving both counts.
    Bytes short_by_one(2 * 3 * 4 - 1);
    auto refused = save_png(dir / "short.png", 2, 3, short_by_one);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "image data of 23 bytes, 24 expected for 2x3");
    auto missing = save_png(dir / "absent" / "x.png", 1, 1, pixel);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    // Only one.png remains, so neither failed call left a partial file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A data.zip whose entries hold the given bytes under the given names.
fs::path make_zip(const testing::ScratchDir& dir, const std::vector<std::pair<std::string, Bytes>>& entries) {
    testing::ZipLayout layout;
    for (const auto& [name, data] : entries) layout.entries.push_back({.name = name, .data = data});
    fs::path path = dir / "data.zip";
    testing::save(path, testing::write_zip(layout).bytes);
    return path;
}

Bytes font_entry(const Bytes& font, std::string_view name) {
    // The entry begins with a name="..." marker ahead of the font bytes; the tool reports the font
    // by that path.
    std::string before = "name=\"" + std::string(name) + "\"\0";
    Bytes b(before.begin(), before.end());
    b.insert(b.end(), font.begin(), font.end());
    return b;
}

Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct SheetRun {
    testing::ProgramRun run;
    fs::path out;
};

SheetRun text_sheet(const testing::ScratchDir& dir, const fs::path& zip, std::string_view practice) {
    // Each call rewrites practice.txt, so several runs can share one scratch folder.
    testing::save(dir / "practice.txt", text_bytes(practice));
    // sheets/new does not exist beforehand. ErrorsWriteNoSheet checks that a failed run leaves
    // `sheets` absent.
    fs::path out = dir / "sheets" / "new" / "sheet.png";
    return {testing::run_program({testing::tools_binary(), "text-sheet", "--zip", zip.string(), "--practice",
                                  (dir / "practice.txt").string(), "--out", out.string()}),
            out};
}

TEST(TextSheet, DejaVuCannotDrawTheEastAsianTexts) {
    VANTOREL_FONT_OR_SKIP(dejavu, "fonts-dejavu-core", "DejaVuSans.ttf");
    testing::ScratchDir dir;
    // The later entry reads as the same number but holds no font: the first wins.
    fs::path zip = make_zip(dir, {{"readme", text_bytes("/fonts/ nothing")},
                                  {"0001A2B", font_entry(dejavu, "rom:/fonts/DejaVuSans.ttf")},
                                  {"+1a2b", text_bytes("no font here")}});
    SheetRun sheet = text_sheet(dir, zip, "# the practice fonts\nfont latin 1a2b\n");
    // Exit 1 with an empty stderr, and a sheet is still written; stdout ends with the sheet path
    // and its size.
    EXPECT_EQ(sheet.run.exit_code, 1) << sheet.run.err;
    EXPECT_EQ(sheet.run.err, "");
    std::string golden = vantorel::testing::file_text(fs::path(VANTOREL_SOURCE_DIR) / "tests/tools/golden/text_sheet_dejavu.out");
    ASSERT_TRUE(sheet.run.out.starts_with(golden)) << sheet.run.out;

    DecodedPng png = decode_png(sheet.out);
    EXPECT_EQ(sheet.run.out.substr(golden.size()),
              fmt::format("{}: {}x{}\n", sheet.out.string(), png.width, png.height));
    // 14 rows of 39 pixels (line height 38 + 1) and the margins; the widest row
    // drawn by the practice font itself, plus 32.
    EXPECT_EQ(png.height, 14u * 39 + 144);
    // The name given here differs from the one in the zip; the test rebuilds each row from the
    // same texts and size to find the expected width.
    auto font = practice::load_font(font_entry(dejavu, "/fonts/a.ttf"));
    ASSERT_TRUE(font);
    std::uint32_t widest = 0;
    for (gamedata::TextRegion region = 0; region < gamedata::kTextRegionCount; ++region) {
        // Each row is the three added texts two spaces apart, then "1230", drawn at 32 pixels,
        // which is text_pixel_size(1080).
        auto row = practice::draw_text(*font,
                                       fmt::format("{}  {}  {}  1230", gamedata::added_text(gamedata::AddedText::QuitGame, region),
                                                   gamedata::added_text(gamedata::AddedText::Speed, region),
                                                   gamedata::added_text(gamedata::AddedText::Fps, region)),
                                       32);
        ASSERT_TRUE(row);
        widest = std::max(widest, row->width);
    }
    EXPECT_EQ(png.width, widest + 32);
    bool white = false;
    for (std::uint32_t y = 0; y < png.height; ++y)
        for (std::uint32_t x = 0; x < png.width; ++x) {
            const std::uint8_t* p = &png.rgba[(std::size_t(y) * png.width + x) * 4];
            // The margins are 16 pixels on the left, right and top and 24 at the bottom. They must
            // be plain background, while every pixel anywhere must be opaque.
            bool margin = x < 16 || x >= png.width - 16 || y < 16 || y >= png.height - 24;
            if (margin) {
                ASSERT_EQ(Bytes(p, p + 4), (Bytes{40, 40, 40, 255})) << x << "," << y;
            }
            // At least one pure white pixel must exist, showing that some text was drawn.
            white = white || Bytes(p, p + 4) == Bytes{255, 255, 255, 255};
            ASSERT_EQ(p[3], 255);
        }
    EXPECT_TRUE(white);
}

TEST(TextSheet, UnifontDrawsEveryText) {
    VANTOREL_FONT_OR_SKIP(unifont, "fonts-unifont", "unifont.otf");
    testing::ScratchDir dir;
    fs::path zip = make_zip(dir, {{"7", font_entry(unifont, "/fonts/unifont.otf")}});
    SheetRun sheet = text_sheet(dir, zip, "font latin 7\n");
    EXPECT_EQ(sheet.run.exit_code, 0) << sheet.run.err;
    // No region reports a text it cannot draw, and the zh-CN row carries its Chinese texts.
    EXPECT_EQ(sheet.run.out.find("cannot draw"), std::string::npos) << sheet.run.out;
    EXPECT_NE(sheet.run.out.find("zh-CN   /fonts/unifont.otf: 退出游戏  速度  FPS  1230\n"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(sheet.out));
}

TEST(TextSheet, ErrorsWriteNoSheet) {
    VANTOREL_FONT_OR_SKIP(dejavu, "fonts-dejavu-core", "DejaVuSans.ttf");
    testing::ScratchDir dir;
    // Setting units per em to 8 makes the font load fail with InvalidFont; 16 makes its text image
    // too large to draw, as the cases below show.
    Bytes tiny = font_entry(testing::with_units_per_em(dejavu, 8), "/fonts/tiny.ttf");
    Bytes huge = font_entry(testing::with_units_per_em(dejavu, 16), "/fonts/huge.ttf");
    fs::path zip = make_zip(dir, {{"1", font_entry(dejavu, "/fonts/a.ttf")},
                                  {"2", text_bytes("/fonts/ and no font")},
                                  {"3", tiny},
                                  {"4", huge}});
    const std::string first_two = "en-US   /fonts/a.ttf: QUIT GAME  SPEED  FPS  1230\n"
                                  "en-GB   /fonts/a.ttf: QUIT GAME  SPEED  FPS  1230\n";
    struct Case {
        std::string practice;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"font latin 1A2B\n", "", "error: " + zip.string() + ": no entry 1a2b\n"},
        {"font latin 2\n", "", "error: no OpenType font under /fonts/ in the entry\n"},
        {"font latin 3\n", "", "error: /fonts/tiny.ttf: InvalidFont\n"},
        {"font latin 4\n", "en-US   /fonts/huge.ttf: QUIT GAME  SPEED  FPS  1230\n",
         "error: /fonts/huge.ttf: a text image of 62395x4769 pixels is too large\n"},
        {"font latin 1\nfont de-DE 1\nfont de-DE 1\n", first_two, "error: line 3: a second font for de-DE\n"},
        {"font latin 9 9\n", "", "error: line 1: font takes a region and an entry\n"},
    };
    for (const Case& c : cases) {
        SheetRun sheet = text_sheet(dir, zip, c.practice);
        EXPECT_EQ(sheet.run.exit_code, 2) << c.practice;
        EXPECT_EQ(sheet.run.out, c.out) << c.practice;
        EXPECT_EQ(sheet.run.err, c.err) << c.practice;
        // No failing case may create the output folder.
        EXPECT_FALSE(fs::exists(dir / "sheets")) << c.practice;
    }
    // An unreadable zip and a practice file that is not UTF-8.
    testing::save(dir / "bad.txt", Bytes{'f', 0xff, '\n'});
    auto bad_text = testing::run_program({testing::tools_binary(), "text-sheet", "--zip", zip.string(), "--practice",
                                          (dir / "bad.txt").string(), "--out", (dir / "x.png").string()});
    EXPECT_EQ(bad_text.err, "error: " + (dir / "bad.txt").string() + ": stream did not contain valid UTF-8\n");
    auto no_zip = testing::run_program({testing::tools_binary(), "text-sheet", "--zip", dir.path().string(),
                                        "--practice", (dir / "practice.txt").string(), "--out",
                                        (dir / "x.png").string()});
    EXPECT_EQ(no_zip.exit_code, 2);
    // The zip argument is a folder. Only the prefix is checked, leaving the OS error text after it
    // free.
    EXPECT_TRUE(no_zip.err.starts_with("error: " + dir.path().string() + ": ")) << no_zip.err;
}

}  // namespace
}  // namespace vantorel::tools
