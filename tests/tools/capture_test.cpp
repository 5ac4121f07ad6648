// `capture` run on the built tool against windows of known colours on a virtual
// X server of the test's own.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include "run_program.hpp"
#include "virtual_display.hpp"

namespace vantorel::tools {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::run_program;
using testing::tools_binary;

using testing::Background;
using testing::VirtualDisplay;

// One decoded pixel; the defaulted == compares all four channels.
struct Rgba {
    std::uint8_t r, g, b, a;
    bool operator==(const Rgba&) const = default;
};
// Lets gtest print a wrong pixel as rgba(r,g,b,a) instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Rgba& c) {
    return os << "rgba(" << int(c.r) << ',' << int(c.g) << ',' << int(c.b) << ',' << int(c.a) << ')';
}

// Pixels are stored row by row, width per row. at() checks no bounds, so callers must keep x below
// width and y below height.
struct Image {
    std::uint32_t width = 0, height = 0;
    std::vector<Rgba> pixels;
    Rgba at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
};

// Decodes a PNG file with libpng into RGBA.
std::optional<Image> read_png(const fs::path& path) {
    // libpng's simplified API needs the structure zeroed and its version set before begin_read.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return std::nullopt;
    // Asking for RGBA after the header is read makes libpng convert any stored format to four
    // bytes per pixel, which matches Rgba's layout.
    png.format = PNG_FORMAT_RGBA;
    // The buffer is sized from the header before finish_read fills it. The size_t cast keeps width
    // times height from being computed in 32 bits.
    Image image{png.width, png.height, std::vector<Rgba>(std::size_t(png.width) * png.height)};
    // A row stride of 0 tells libpng the rows are packed; a failed read here also yields nullopt.
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) return std::nullopt;
    return image;
}

// The four quarter colours of a window drawn by window_drawer.
struct Quarters {
    const char* top_left;
    const char* top_right;
    const char* bottom_left;
    const char* bottom_right;
};

// Reads six hex digits, with red in bits 16 to 23; for example "a0b0c0" gives 160, 176, 192. Alpha
// is fixed at 255.
Rgba colour(const char* rrggbb) {
    unsigned long v = std::strtoul(rrggbb, nullptr, 16);
    return {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v), 255};
}

// Every pixel of the 64x48 image has its quarter's colour.
void expect_quarters(const fs::path& png, const Quarters& q) {
    std::optional<Image> image = read_png(png);
    ASSERT_TRUE(image) << "cannot decode " << png;
    ASSERT_EQ(image->width, 64u);
    ASSERT_EQ(image->height, 48u);
    // A pixel's quarter comes from integer division: rows 0 to 23 are the top and 24 to 47 the
    // bottom, columns 0 to 31 the left and 32 to 63 the right.
    const Rgba expected[2][2] = {{colour(q.top_left), colour(q.top_right)},
                                 {colour(q.bottom_left), colour(q.bottom_right)}};
    // Only the first three wrong pixels are reported, which keeps the output short; the first one
    // alone already fails the test.
    int wrong = 0;
    for (std::uint32_t y = 0; y < 48; ++y)
        for (std::uint32_t x = 0; x < 64; ++x)
            if (image->at(x, y) != expected[y / 24][x / 32] && wrong++ < 3)
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << image->at(x, y)
                              << ", not " << expected[y / 24][x / 32];
}

// The two sets differ in every quarter, so a capture of the wrong window cannot pass.
constexpr Quarters kWarm = {"ff0000", "00ff00", "0000ff", "ffffff"};
constexpr Quarters kCool = {"102030", "a0b0c0", "00ffff", "808000"};

// Each test gets its own virtual display and a scratch folder named after this process's pid.
class Capture : public ::testing::Test {
  protected:
    void SetUp() override {
        // The display is 320x240 at depth 24. Where Xvfb cannot start, the test is skipped rather
        // than failed.
        server_ = VirtualDisplay::start("320x240x24");
        if (!server_) GTEST_SKIP() << "Xvfb cannot start";
        folder_ = fs::temp_directory_path() / ("vantorel-capture-" + std::to_string(getpid()));
        // Removing first clears leftovers from an earlier run with the same pid, so the file
        // counts below start from an empty folder.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // The windows are dropped before the display that shows them is reset.
        windows_.clear();
        server_.reset();
        // folder_ is still empty when SetUp skipped before setting it, and then there is nothing
        // to remove.
        if (!folder_.empty()) fs::remove_all(folder_);
    }

    // Shows a window and returns once its content is on the screen.
    void show_window(const std::string& title, int x, int y, const Quarters& q) {
        // The drawer gets the title, the position and the four quarter colours as arguments.
        auto window = Background::start({WINDOW_DRAWER, title, std::to_string(x), std::to_string(y),
                                         q.top_left, q.top_right, q.bottom_left, q.bottom_right});
        ASSERT_TRUE(window);
        // Waiting for the drawer's "ready" line is how this knows the content is on screen before
        // any capture runs.
        ASSERT_EQ(window->read_line(), "ready");
        windows_.push_back(std::move(*window));
    }

    // --title is a piece to search for in window titles, not a whole title.
    static ProgramRun capture(const std::string& title, const fs::path& out) {
        return run_program({tools_binary(), "capture", "--title", title, "-o", out.string()});
    }

    std::optional<VirtualDisplay> server_;
    std::vector<Background> windows_;
    fs::path folder_;
};

// The output file already exists and must be replaced. Exactly one entry in the folder afterwards
// shows no temporary file was left beside it.
TEST_F(Capture, SavesTheNamedWindowReplacingTheFile) {
    show_window("Vantorel capture test", 10, 20, kWarm);
    fs::path out = folder_ / "shot.png";
    std::ofstream(out) << "old content";

    ProgramRun run = capture("capture test", out);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The message repeats the search text, not the window's full title.
    EXPECT_EQ(run.out, "captured \"capture test\" -> " + out.string() + "\n");
    EXPECT_EQ(run.err, "");
    expect_quarters(out, kWarm);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1)
        << "a temporary file was left behind";
}

// The window shown later is on top. The empty title matches both windows and takes the topmost;
// "lower" and "Vantorel l" match only the lower one.
TEST_F(Capture, TakesTheTopmostOfTheWindowsThatMatch) {
    show_window("Vantorel lower", 0, 0, kWarm);
    show_window("Vantorel upper", 100, 100, kCool);
    struct Case {
        std::string title;
        Quarters expected;
    };
    const Case cases[] = {
        {"", kCool},
        {"Vantorel", kCool},
        {"lower", kWarm},
        {"Vantorel l", kWarm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Every case writes to the same path, so each capture overwrites the last.
        fs::path out = folder_ / "shot.png";
        ProgramRun run = capture(c.title, out);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        expect_quarters(out, c.expected);
    }
}

// Each failure exits 2 with stdout empty. The search text is quoted with its quotes and newline
// escaped. Matching keeps case, so the lowercase title finds nothing. Write failures for a missing
// parent folder or a folder path come back as the capture's I/O error.
TEST_F(Capture, FailuresNameTheirCause) {
    show_window("Vantorel errors", 0, 0, kWarm);
    struct Case {
        std::string title;
        fs::path out;
        std::string error;
    };
    const Case cases[] = {
        {"no \"such\" window\n", folder_ / "a.png",
         "error: no window whose title contains \"no \\\"such\\\" window\\n\": "
         "no shown top-level window has it in its title\n"},
        {"vantorel errors", folder_ / "a.png",
         "error: no window whose title contains \"vantorel errors\": "
         "no shown top-level window has it in its title\n"},
        {"errors", folder_ / "missing" / "a.png",
         "error: capture failed: Frame handler error: I/O error: "
         "No such file or directory (os error 2)\n"},
        {"errors", folder_,
         "error: capture failed: Frame handler error: I/O error: Is a directory (os error 21)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ProgramRun run = capture(c.title, c.out);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.error);
    }
    // An empty folder afterwards shows that no failure left a partial file; the one case aiming at
    // a folder targets folder_ itself, which is not counted.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 0)
        << "a failed capture left a file behind";
}

// The window with the bad title is on top, so the search meets it first and stops with an error
// even though "Vantorel below" would match.
TEST_F(Capture, TitleThatIsNotUtf8StopsTheSearch) {
    show_window("Vantorel below", 0, 0, kWarm);
    show_window("bad \xff title", 100, 100, kCool);
    ProgramRun run = capture("below", folder_ / "a.png");
    EXPECT_EQ(run.exit_code, 2);
    // The window id in the message varies, so only its start and end are checked.
    EXPECT_TRUE(run.err.starts_with("error: no window whose title contains \"below\": the title of "
                                    "window 0x"))
        << run.err;
    EXPECT_TRUE(run.err.ends_with(" is not valid UTF-8\n")) << run.err;
}

TEST(CaptureWithoutDisplay, FailsClearly) {
    // This removes DISPLAY from this test process's environment for the rest of the run.
    unsetenv("DISPLAY");
    ProgramRun run = run_program({tools_binary(), "capture", "--title", "x", "-o", "x.png"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: no window whose title contains \"x\": no X display: DISPLAY is not set\n");
}

}  // namespace
}  // namespace vantorel::tools
