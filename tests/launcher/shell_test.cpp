// vantorel-launcher itself on a virtual X server: its window, its page, and a
// test build whose page probes the bridge and reports into launcher.json.
#include <png.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "launcher/startup.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "virtual_display.hpp"
#include "x_windows.hpp"

namespace vantorel::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantorel::testing::Background;
using vantorel::testing::BackgroundStreams;
using vantorel::testing::VirtualDisplay;

// The build folder is fixed at compile time; both the launcher and the probe build are taken from
// it.
const fs::path kBinary = VANTOREL_BINARY_DIR;
const std::string kTitle(kWindowTitle);
constexpr auto kStartLimit = 60s;

// A missing or unreadable file reads as empty text, so polling loops and failure messages never
// stop on a read error.
std::string file_text(const fs::path& path) {
    auto text = read_text_file(path);
    return text ? *text : "";
}

// Each test gets an Xvfb display and a scratch folder that holds the program copy, a private home
// and launcher.json; a test is skipped, not failed, when Xvfb cannot start.
class LauncherShell : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = VirtualDisplay::start("1280x1024x24");
        if (!display_) GTEST_SKIP() << "Xvfb cannot start";
        fs::create_directories(dir_ / "home");
        // Settings are written before any launch, so every start sees no_update_check set.
        write_settings();
    }

    // Also called between launches to replace a file whose `hooks` field the probe page has filled
    // with its report, so a later report() sees only the new process's report.
    void write_settings() { ASSERT_TRUE(write_file(dir_ / "launcher.json", std::string_view(R"({"no_update_check": true})"))); }

    // Copies the program into the test's folder (as vantorel-launcher) and starts
    // it there with a private HOME; its outputs go to files named after `name`.
    Background launch(const fs::path& program, const std::string& name, const std::vector<std::string>& args = {},
                      std::vector<std::string> environment = {}) {
        // The copy is made once per test folder; later launches in the same test run that same
        // copy, whatever `program` they are given.
        fs::path copy = dir_ / "vantorel-launcher";
        if (!fs::exists(copy)) fs::copy_file(program, copy);
        std::vector<std::string> argv{copy.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        environment.push_back("HOME=" + (dir_ / "home").string());
        // These two entries are appended after the caller's own, so every start gets the private
        // HOME and leak detection turned off.
        environment.push_back("ASAN_OPTIONS=detect_leaks=0");
        // Standard output and error go to <name>.out and <name>.err in the scratch folder, where
        // output() and errors() read them later.
        auto started = Background::start(
            argv, BackgroundStreams{false, (dir_ / (name + ".out")).string(), (dir_ / (name + ".err")).string()},
            environment);
        if (!started) throw std::runtime_error("cannot start " + copy.string());
        return std::move(*started);
    }

    std::string output(const std::string& name) { return file_text(dir_ / (name + ".out")); }
    // WebKit writes the page's console there, with the content policy's refusals.
    std::string console(const std::string& name) { return output(name) + errors(name); }
    std::string errors(const std::string& name) { return file_text(dir_ / (name + ".err")); }

    // Asks the window to close until `happened` says it did what a close does. A
    // delete request that reaches a window in the moment it appears can be lost,
    // so one request alone makes the tests depend on timing.
    template <typename Happened>
    bool close_until(std::uint32_t window, Happened happened) {
        // Five close requests at most; each counts only if `happened` confirms within its own
        // wait, such as wait_exit(4s) in the callback, so one lost request costs one wait rather
        // than the test.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!vantorel::testing::close_window(window)) return false;
            if (happened()) return true;
        }
        return false;
    }

    // The probe page's latest report, once it has `key`.
    std::optional<JsonValue> report(const std::string& key, std::chrono::milliseconds limit = kStartLimit) {
        // The probe page stores its report as JSON text in the `hooks` field of launcher.json; the
        // file is re-read every 100 ms until that text parses and holds `key`, and a file that
        // does not parse yet is simply tried again.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto settings = parse_json(file_text(dir_ / "launcher.json"));
            const JsonValue* hooks = settings ? settings->find("hooks") : nullptr;
            if (hooks && hooks->kind() == JsonKind::String) {
                auto found = parse_json(std::get<std::string>(hooks->data));
                if (found && found->find(key)) return *found;
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // Empty when Xvfb could not start; SetUp then skips the test.
    std::optional<VirtualDisplay> display_;
    vantorel::testing::ScratchDir dir_;
};

const fs::path kLauncher = kBinary / "vantorel-launcher";
const fs::path kProbe = kBinary / "tests" / "launcher" / "launcher-page-probe";

// Whether the PNG holds more than one colour.
bool has_content(const fs::path& png_path) {
    // Uses libpng's simplified API: the header is read first, then the format is set to RGBA so
    // each pixel fills one 32-bit word, then the pixels are read; a read failure counts as no
    // content.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, png_path.c_str())) return false;
    png.format = PNG_FORMAT_RGBA;
    std::vector<std::uint32_t> pixels(std::size_t(png.width) * png.height);
    if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) return false;
    // Any pixel that differs from the first means more than one colour, so something was drawn
    // over the background.
    for (std::uint32_t pixel : pixels)
        if (pixel != pixels.front()) return true;
    return false;
}

TEST_F(LauncherShell, RealPageInItsWindow) {
    Background launcher = launch(kLauncher, "launcher");
    auto window = vantorel::testing::wait_for_window(kTitle, kStartLimit);
    ASSERT_TRUE(window) << errors("launcher");
    // The window must open at 960 by 820 and carry an icon property with more than two values.
    EXPECT_EQ(window->width, 960u);
    EXPECT_EQ(window->height, 820u);
    EXPECT_GT(window->icon_values, 2u);

    // The page is drawn once the capture shows more than its background.
    fs::path shot = kBinary / "tests" / "launcher" / "launcher-window.png";
    bool drawn = false;
    // Captures every 500 ms until one succeeds and shows content, up to the start limit; the last
    // capture stays at `shot` so it can be looked at after a failure.
    for (auto end = std::chrono::steady_clock::now() + kStartLimit; !drawn && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(500ms);
        auto run = vantorel::testing::run_program(
            {vantorel::testing::tools_binary(), "capture", "--title", kTitle, "-o", shot.string()});
        drawn = run.exit_code == 0 && has_content(shot);
    }
    EXPECT_TRUE(drawn) << "see " << shot;

    // Declared outside the callback so that the exit code seen by close_until is still available
    // afterwards.
    decltype(launcher.wait_exit(0ms)) launcher_code;
    ASSERT_TRUE(close_until(window->id, [&] { return (launcher_code = launcher.wait_exit(4s)).has_value(); }));
    EXPECT_EQ(launcher_code, std::optional(0)) << errors("launcher") << vantorel::testing::count_windows(kTitle);
    // No refusal from the content policy may appear in the console of the real page.
    EXPECT_EQ(console("launcher").find("Refused to"), std::string::npos) << console("launcher");
    // The web view's data folder is created in the scratch folder, where the program copy runs.
    EXPECT_TRUE(fs::is_directory(dir_ / "webview-data"));
}

TEST_F(LauncherShell, ProbePageSeesOnlyTheBridge) {
    Background launcher = launch(kProbe, "probe");
    // Waits until the report holds `stayed`; every other key below is then read from that same
    // report.
    auto found = report("stayed");
    ASSERT_TRUE(found) << output("probe") << errors("probe");
    const JsonValue& r = *found;
    auto field = [&](const char* key) { return *r.find(key); };
    EXPECT_EQ(field("settings_read"), JsonValue(true));
    EXPECT_EQ(field("version"), JsonValue("1.1.0"));
    EXPECT_EQ(field("first"), JsonValue(true));
    EXPECT_EQ(field("updated_from"), JsonValue(nullptr));
    EXPECT_EQ(field("notice"), JsonValue(nullptr));
    EXPECT_EQ(field("after_game"), JsonValue(nullptr));
    EXPECT_EQ(field("inline_ran"), JsonValue(false));
    // Only `invoke` and `listen` are visible on the bridge, which is reported as frozen and kept.
    EXPECT_EQ(field("bridge_keys"), JsonValue("invoke,listen"));
    EXPECT_EQ(field("bridge_frozen"), JsonValue(true));
    EXPECT_EQ(field("bridge_kept"), JsonValue(true));
    // An unknown command and a command with a missing argument must fail with these exact texts.
    EXPECT_EQ(field("unknown"), JsonValue("unknown command \"nope\""));
    EXPECT_EQ(field("argument_error"), JsonValue("run_step: argument kind is missing"));
    EXPECT_EQ(field("listen"), JsonValue(true));
    EXPECT_EQ(field("opened"), JsonValue(false));
    EXPECT_EQ(field("address"), JsonValue("vantorel://launcher/index.html"));
    EXPECT_EQ(field("stayed"), JsonValue("vantorel://launcher/index.html"));
    // The page's console, refusals of the content policy with it, once the launcher ended.
    auto window = vantorel::testing::wait_for_window(kTitle, 5s);
    ASSERT_TRUE(window);
    decltype(launcher.wait_exit(0ms)) launcher_code;
    ASSERT_TRUE(close_until(window->id, [&] { return (launcher_code = launcher.wait_exit(4s)).has_value(); }));
    EXPECT_EQ(launcher_code, std::optional(0));
    // Here refusals must appear: the probe page's blocked script and image show that the content
    // policy is in force.
    EXPECT_NE(console("probe").find("Refused to execute a script"), std::string::npos) << console("probe");
    EXPECT_NE(console("probe").find("Refused to load https://example.invalid/blocked.png"), std::string::npos);
}

TEST_F(LauncherShell, SecondStartIsRefusedWithAMessage) {
    Background first = launch(kLauncher, "first");
    ASSERT_TRUE(vantorel::testing::wait_for_window(kTitle, kStartLimit)) << errors("first");
    // This file is put next to the program while the first launcher holds the lock; both refused
    // starts below must leave it as it was.
    ASSERT_TRUE(write_file(dir_ / "LICENSE.old", std::string_view("old licence")));

    Background second = launch(kLauncher, "second");
    // The second start shows a dialog with its own caption instead of a second main window, and it
    // keeps running while the dialog is open.
    auto dialog = vantorel::testing::wait_for_window(std::string(kAlreadyRunningCaption), 30s);
    ASSERT_TRUE(dialog) << errors("second");
    EXPECT_FALSE(second.wait_exit(200ms));
    decltype(second.wait_exit(0ms)) code;
    ASSERT_TRUE(close_until(dialog->id, [&] { return (code = second.wait_exit(2s)).has_value(); }));
    EXPECT_EQ(code, std::optional(0));

    // No retry and no wait: the refusal comes at once. The limit leaves room for
    // loading the program's libraries on a busy machine.
    Background headless = launch(kLauncher, "headless", {}, {"DISPLAY"});
    EXPECT_EQ(headless.wait_exit(5s), std::optional(0));
    EXPECT_EQ(errors("headless"), std::string(kAlreadyRunningCaption) + "\n" + std::string(kAlreadyRunningText) + "\n");
    EXPECT_EQ(file_text(dir_ / "LICENSE.old"), "old licence");
    // Through all of this, only the first launcher's window exists.
    EXPECT_EQ(vantorel::testing::count_windows(kTitle), 1u);
}

TEST_F(LauncherShell, AfterAnUpdateTheNewLauncherWaitsForTheOldOne) {
    Background old_one = launch(kProbe, "old");
    ASSERT_TRUE(report("stayed")) << errors("old");
    auto old_window = vantorel::testing::wait_for_window(kTitle, 5s);
    ASSERT_TRUE(old_window);
    // Resets launcher.json and drops the old process's report, so `first` can appear only from the
    // new process.
    write_settings();

    // The path holds quotes, a backslash and non-ASCII bytes, so the report shows whether
    // --updated-from reaches the page unchanged.
    const std::string previous = "/previous \"src\" \\ é \xE2\x80\xA8";
    Background new_one = launch(kProbe, "new", {"--updated-from", previous});
    // The new process gets 1.5 s and must still be running, with no window of its own, while the
    // old one lives.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(new_one.wait_exit(0ms));
    EXPECT_EQ(vantorel::testing::count_windows(kTitle), 1u);
    EXPECT_FALSE(report("first", 0ms)) << "the new launcher opened before the old one ended";

    decltype(old_one.wait_exit(0ms)) old_one_code;
    // Closing the old launcher lets the new one go on; its report then carries the previous path
    // exactly and counts as the first window.
    ASSERT_TRUE(close_until(old_window->id, [&] { return (old_one_code = old_one.wait_exit(4s)).has_value(); }));
    EXPECT_EQ(old_one_code, std::optional(0));
    auto found = report("stayed");
    ASSERT_TRUE(found) << errors("new");
    EXPECT_EQ(*found->find("updated_from"), JsonValue(previous));
    EXPECT_EQ(*found->find("first"), JsonValue(true));
}

TEST_F(LauncherShell, WindowStaysWhileAStepRunsAndClosesAfterIt) {
    // With this language value the probe page reports `started`, and a pkexec script placed first
    // on PATH prints `working`, sleeps 8 s and prints `finished`, so the step runs long enough to
    // try closing during it.
    ASSERT_TRUE(write_file(dir_ / "launcher.json", std::string_view(R"({"no_update_check": true, "language": "step-probe"})")));
    fs::create_directories(dir_ / "bin");
    ASSERT_TRUE(write_file(dir_ / "bin" / "pkexec", std::string_view("#!/bin/sh\necho working\nsleep 8\necho finished\n")));
    fs::permissions(dir_ / "bin" / "pkexec", fs::perms(0755));
    Background launcher = launch(kProbe, "step", {}, {"PATH=" + (dir_ / "bin").string() + ":" + std::getenv("PATH")});
    auto started = report("started");
    ASSERT_TRUE(started) << errors("step");
    ASSERT_EQ(*started->find("started"), JsonValue(true));
    auto window = vantorel::testing::wait_for_window(kTitle, 5s);
    ASSERT_TRUE(window);

    std::optional<JsonValue> noticed;
    // Closing while the step runs ends nothing: the page gets kBusyNotice instead, the step has
    // not reported `done`, and the window stays.
    ASSERT_TRUE(close_until(window->id, [&] { return (noticed = report("notice", 2s)).has_value(); }));
    EXPECT_EQ(*noticed->find("notice"), JsonValue(kBusyNotice));
    EXPECT_FALSE(noticed->find("done"));
    EXPECT_EQ(vantorel::testing::count_windows(kTitle), 1u);

    // The 20 s limit covers the script's 8 s sleep; the step's lines are the command echoed with a
    // "> " prefix, then the script's output.
    auto done = report("done", 20s);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done->find("done"), JsonValue(0));
    EXPECT_EQ(*done->find("lines"), JsonValue(JsonValue::Array{JsonValue("> pkexec apt-get install -y build-essential"),
                                                               JsonValue("working"), JsonValue("finished")}));
    // Once the step is done, closing ends the launcher normally.
    decltype(launcher.wait_exit(0ms)) launcher_code;
    ASSERT_TRUE(close_until(window->id, [&] { return (launcher_code = launcher.wait_exit(4s)).has_value(); }));
    EXPECT_EQ(launcher_code, std::optional(0));
}

TEST_F(LauncherShell, PlayOptionWithAFakeGame) {
    fs::create_directories(dir_ / "dump" / "exefs");
    // Each run rewrites launcher.json with only these four keys, which also drops the previous
    // run's report, so report() sees only the current process.
    auto settings_with = [&](const std::string& build) {
        JsonValue settings(JsonValue::Object{{"no_update_check", JsonValue(true)},
                                             {"build", JsonValue(build)},
                                             {"exefs", JsonValue((dir_ / "dump" / "exefs").string())},
                                             {"data", JsonValue((dir_ / "data").string())}});
        std::string text;
        write_json_compact(settings, false, text);
        return write_file(dir_ / "launcher.json", text);
    };
    // Two scripts act as the game: one ends with 0, the other with a non-zero code.
    ASSERT_TRUE(write_file(dir_ / "clean", std::string_view("#!/bin/sh\nexit 0\n")));
    ASSERT_TRUE(write_file(dir_ / "crash", std::string_view("#!/bin/sh\nexit 71\n")));
    fs::permissions(dir_ / "clean", fs::perms(0755));
    fs::permissions(dir_ / "crash", fs::perms(0755));

    // A clean end: no window, exit 0 once last.json holds the end.
    ASSERT_TRUE(settings_with((dir_ / "clean").string()));
    Background clean = launch(kProbe, "clean", {"--play"});
    EXPECT_EQ(clean.wait_exit(30s), std::optional(0)) << errors("clean");
    // A game that ends with 0 leaves no window and exit code 0; last.json records the session, the
    // code and the seconds.
    EXPECT_EQ(file_text(dir_ / "data" / "logs" / "last.json"), R"({"session":"play-1","code":0,"seconds":0})");
    EXPECT_EQ(vantorel::testing::count_windows(kTitle), 0u);

    // Another end: the window, the process's first, after the game.
    ASSERT_TRUE(settings_with((dir_ / "crash").string()));
    Background crash = launch(kProbe, "crash", {"--play"});
    auto after = report("stayed");
    ASSERT_TRUE(after) << errors("crash");
    EXPECT_EQ(*after->find("first"), JsonValue(true));
    // A non-zero end opens the window after the game; it is still the process's first window and
    // carries no notice.
    EXPECT_EQ(*after->find("after_game"), JsonValue(true));
    EXPECT_EQ(*after->find("notice"), JsonValue(nullptr));
    // The session counter continues from the first run in the same data folder, giving play-2.
    EXPECT_EQ(file_text(dir_ / "data" / "logs" / "last.json"), R"({"session":"play-2","code":71,"seconds":0})");
    auto window = vantorel::testing::wait_for_window(kTitle, 5s);
    ASSERT_TRUE(window);
    decltype(crash.wait_exit(0ms)) crash_code;
    ASSERT_TRUE(close_until(window->id, [&] { return (crash_code = crash.wait_exit(4s)).has_value(); }));
    EXPECT_EQ(crash_code, std::optional(0));

    // A start that fails: the first window with the notice.
    ASSERT_TRUE(settings_with((dir_ / "missing").string()));
    // A build path that does not exist makes the start fail; the first window then shows a notice
    // beginning with the fixed prefix and is not marked as after a game.
    Background failed = launch(kProbe, "failed", {"--play"});
    auto noticed = report("stayed");
    ASSERT_TRUE(noticed) << errors("failed");
    const JsonValue* notice = noticed->find("notice");
    ASSERT_EQ(notice->kind(), JsonKind::String);
    EXPECT_TRUE(std::get<std::string>(notice->data).starts_with("The game did not start: ")) << std::get<std::string>(notice->data);
    EXPECT_EQ(*noticed->find("after_game"), JsonValue(nullptr));
}

TEST(LauncherWithoutDisplay, FirstStartEndsWith101) {
    vantorel::testing::ScratchDir dir;
    // The copy runs alone in a fresh folder, with no launcher.json and no display variables.
    fs::copy_file(kLauncher, dir / "vantorel-launcher");
    // An update's leftovers go once the lock is held; other files stay.
    for (const char* name : {"vantorel-launcher.old", "vantorel-tools.old", "libSDL3.so.0.old", "notes.old"})
        ASSERT_TRUE(write_file(dir / name, std::string_view("x")));
    Background launcher = *Background::start({(dir / "vantorel-launcher").string()},
                                             BackgroundStreams{false, "", (dir / "err").string()},
                                             {"DISPLAY", "WAYLAND_DISPLAY", "ASAN_OPTIONS=detect_leaks=0"});
    // The start fails with exit code 101 and one line on standard error, but only after the lock
    // is taken, since the launcher, tools and SDL .old files are gone while notes.old stays.
    EXPECT_EQ(launcher.wait_exit(20s), std::optional(101));
    EXPECT_EQ(file_text(dir / "err"), "the launcher could not start: cannot open the display\n");
    EXPECT_FALSE(fs::exists(dir / "vantorel-launcher.old"));
    EXPECT_FALSE(fs::exists(dir / "vantorel-tools.old"));
    EXPECT_FALSE(fs::exists(dir / "libSDL3.so.0.old"));
    EXPECT_TRUE(fs::exists(dir / "notes.old"));
}

}  // namespace
}  // namespace vantorel::launcher
