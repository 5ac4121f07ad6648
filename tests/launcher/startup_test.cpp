/*
 * Tests the launcher's start-up logic: how command-line arguments become LaunchOptions, how
 * take_lock retries on launcher.lock and when it refuses or runs unlocked, the exact scripts put
 * into windows, and the close and window rules. The lock tests use a separate python3 process that
 * holds an flock on the same file. The script tests also run the generated globals through node.
 * The host-based tests record scripts and events on FakeHost instead of opening real windows.
 */
#include "launcher/startup.hpp"

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "fake_host.hpp"
#include "launcher/platform/process.hpp"
#include "launcher/play.hpp"
#include "launcher/settings.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"

namespace vantorel::launcher {
namespace {

using testing::FakeHost;
using namespace std::chrono_literals;

TEST(ScanArguments, WholeArgumentsOnly) {
    struct Case {
        std::vector<std::string> args;
        bool play;
        bool after_update;
        std::optional<std::string> updated_from;
    };
    // Only exact, whole arguments count, the first one included. --updated-from takes the next
    // argument whatever it is, yet that argument is still scanned, so "--play" after it sets both
    // flags. With no next argument only after_update is set, and when the flag is repeated the
    // first value wins.
    const Case cases[] = {
        {{"launcher"}, false, false, std::nullopt},
        {{"launcher", "--play"}, true, false, std::nullopt},
        {{"--play"}, true, false, std::nullopt},
        {{"launcher", "--Play", "--play=1", "-play", " --play"}, false, false, std::nullopt},
        {{"launcher", "--updated-from", "/old/src"}, false, true, "/old/src"},
        {{"launcher", "--updated-from", "--play"}, true, true, "--play"},
        {{"launcher", "--updated-from"}, false, true, std::nullopt},
        {{"launcher", "--updated-from", "a", "--updated-from", "b"}, false, true, "a"},
        {{"launcher", "--updated-from=a", "--Updated-from", "a"}, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        LaunchOptions options = scan_arguments(c.args);
        // The last argument labels a failing case.
        EXPECT_EQ(options.play, c.play) << c.args.back();
        EXPECT_EQ(options.after_update, c.after_update) << c.args.back();
        EXPECT_EQ(options.updated_from, c.updated_from) << c.args.back();
    }
}

// Another process that holds launcher.lock until it is killed.
platform::Child hold_lock(const std::filesystem::path& folder) {
    // Starts python3 to take an exclusive flock on launcher.lock and hold it for 60 s unless it is
    // killed.
    platform::StartOptions options;
    options.program = "python3";
    options.args = {"-c",
                    "import fcntl, os, sys, time\n"
                    "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT)\n"
                    "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                    "print('held', flush=True)\n"
                    "time.sleep(60)\n",
                    (folder / "launcher.lock").string()};
    options.output = platform::Stream::pipe();
    auto child = platform::start(options);
    if (!child) throw std::runtime_error(child.error().message);
    // Five zeroed bytes leave room for a terminator after the four bytes of "held"; the read
    // blocks until the child holds the lock, so the test cannot run ahead of it.
    char text[5] = {};
    if (::read(child->output_pipe(), text, 4) != 4 || std::string(text) != "held") throw std::runtime_error("no lock");
    return std::move(*child);
}

TEST(TakeLock, AnotherHolderRefusesUntilItEnds) {
    vantorel::testing::ScratchDir dir;
    platform::Child holder = hold_lock(dir.path());
    // With no retries the refusal comes at once; with 3 retries 50 ms apart it takes at least 3 ×
    // 50 = 150 ms.
    EXPECT_EQ(take_lock(dir.path(), 0, 1ms).state, LockState::Refused);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(take_lock(dir.path(), 3, 50ms).state, LockState::Refused);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

    // Retries outlast a holder that ends meanwhile.
    std::thread ender([&] {
        // The holder is killed after 300 ms, while 150 retries 20 ms apart last about 3 s, so a
        // later attempt gets the lock.
        std::this_thread::sleep_for(300ms);
        holder.kill();
        (void)holder.wait();
    });
    Lock lock = take_lock(dir.path(), 150, 20ms);
    ender.join();
    EXPECT_EQ(lock.state, LockState::Held);
    ::close(lock.fd);
}

TEST(TakeLock, StaleFileIsTakenAndKept) {
    vantorel::testing::ScratchDir dir;
    ASSERT_TRUE(write_file(dir / "launcher.lock", std::string_view("left over")));
    // A lock file that exists but is not locked is taken, and its contents are left as they were.
    Lock lock = take_lock(dir.path(), 0, 1ms);
    ASSERT_EQ(lock.state, LockState::Held);
    EXPECT_EQ(*read_text_file(dir / "launcher.lock"), "left over");

    // The descriptor is close-on-exec: a program started by fork and exec,
    // without closing anything, does not hold it.
    FILE* listing = ::popen("ls -l /proc/self/fd/", "r");
    ASSERT_NE(listing, nullptr);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, listing)) > 0;) text.append(buffer, n);
    ::pclose(listing);
    // Seeing "/proc/" confirms that the listing worked, so the absence of the lock file means
    // something.
    EXPECT_NE(text.find("/proc/"), std::string::npos) << text;
    EXPECT_EQ(text.find("launcher.lock"), std::string::npos) << text;
    ::close(lock.fd);
}

TEST(TakeLock, OtherFailuresRunUnlocked) {
    vantorel::testing::ScratchDir dir;
    std::filesystem::create_directory(dir / "launcher.lock");
    // A directory at the lock path, or a folder that does not exist, gives neither Held nor
    // Refused: the launcher goes on Unlocked.
    EXPECT_EQ(take_lock(dir.path(), 150, 200ms).state, LockState::Unlocked);
    EXPECT_EQ(take_lock(dir / "missing", 150, 200ms).state, LockState::Unlocked);
}

TEST(WindowScript, ExactTexts) {
    // Each global is written as `statement; `, so the extra text follows a space, and an empty
    // extra leaves the trailing space.
    EXPECT_EQ(window_script(true, ""), "window.__VERSION__ = \"1.1.0\"; window.__FIRST_WINDOW__ = true; ");
    EXPECT_EQ(window_script(false, kAfterGameScript),
              "window.__VERSION__ = \"1.1.0\"; window.__FIRST_WINDOW__ = false; window.__AFTER_GAME__ = true;");
    LaunchOptions play{true, true, "/old"};
    // With --play, a start error gives only the notice and the updated-from path is dropped; with
    // no error nothing is added, even after an update.
    EXPECT_EQ(first_window_extra(play, "a \"b\""),
              R"(window.__NOTICE__ = "The game did not start: a \"b\"";)");
    EXPECT_EQ(first_window_extra(play, std::nullopt), "");
    LaunchOptions updated{false, true, "C:\\old \"src\""};
    // Strings are written as JSON literals, so backslashes and quotes come out escaped.
    EXPECT_EQ(first_window_extra(updated, std::nullopt), R"(window.__UPDATED_FROM__ = "C:\\old \"src\"";)");
    EXPECT_EQ(first_window_extra(LaunchOptions{}, std::nullopt), "");
}

TEST(WindowScript, GlobalsReadBackUnchangedInNode) {
    const std::string texts[] = {
        "plain",
        "quotes \" and ' and backslashes \\ \\\\",
        "non-ASCII: é ü 日本 \xF0\x9F\x8E\xAE",
        "line separators \xE2\x80\xA8 and \xE2\x80\xA9, tab\t, newline\n, NUL",
        "</script><!--",
    };
    std::string script = window_script(false, "");
    JsonValue::Array expected;
    for (const std::string& text : texts) {
        script += global_script("__UPDATED_FROM__", text);
        script += "window.__seen.push(window.__UPDATED_FROM__);";
        expected.push_back(JsonValue(text));
    }
    // script_json must not leave the raw separator bytes of texts[3] in its output; they have to
    // appear escaped.
    EXPECT_EQ(script_json(JsonValue(texts[3])).find("\xE2\x80\xA8"), std::string::npos);
    // Node runs the scripts against a plain object named window; each global read back is pushed
    // to __seen, and the output must equal the original texts.
    std::string program = "const window = { __seen: [] };\n" + script +
                          "\nprocess.stdout.write(JSON.stringify([window.__VERSION__, window.__FIRST_WINDOW__, window.__seen]));";
    // Needs `node` on PATH; a non-zero exit shows node's standard error.
    auto run = vantorel::testing::run_program({"node", "-e", program});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto read = parse_json(run.out);
    ASSERT_TRUE(read) << run.out;
    EXPECT_EQ(*read, JsonValue(JsonValue::Array{JsonValue("1.1.0"), JsonValue(false), JsonValue(expected)}));
}

TEST(SetupLauncher, TheFirstWindowSaysWhyItOpened) {
    // Default settings cannot start a game; the notice carries the reason.
    std::atomic<bool> busy = false;
    // The refusal's message is reused below to build the expected notice.
    auto refused = start_game(Settings{}, busy, "/nonexistent");
    ASSERT_FALSE(refused);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string extra;
    };
    const Case cases[] = {
        {"plain", {"l"}, ""},
        {"after an update", {"l", "--updated-from", "/old/\"src\""}, R"(window.__UPDATED_FROM__ = "/old/\"src\"";)"},
        {"a failed --play start shows only the notice",
         {"l", "--updated-from", "/old", "--play"},
         global_script("__NOTICE__", "The game did not start: " + refused.error().message)},
    };
    // Each case gets a new folder and a new FakeHost; setup must make exactly one window, the
    // first, with the case's extra script, and leave the host not busy.
    for (const Case& c : cases) {
        vantorel::testing::ScratchDir dir;
        FakeHost host;
        host.program = dir / "vantorel-launcher";
        ASSERT_TRUE(setup_launcher(host, scan_arguments(c.args))) << c.what;
        EXPECT_EQ(host.scripts(), std::vector<std::string>{window_script(true, c.extra)}) << c.what;
        EXPECT_FALSE(host.busy);
    }
    FakeHost host;
    // A host that refuses to make a window turns setup into an error carrying the host's message.
    host.refuse_window = true;
    auto made = setup_launcher(host, LaunchOptions{});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "no display");
}

TEST(CloseRules, BusyKeepsTheWindowAndTheProcess) {
    FakeHost host;
    // While idle, closing and ending are both allowed, and nothing is sent to the page.
    EXPECT_TRUE(close_allowed(host));
    EXPECT_TRUE(end_when_window_gone(host));
    EXPECT_TRUE(host.events().empty());
    host.busy = true;
    EXPECT_FALSE(close_allowed(host));
    // While busy, both refuse, but the two calls together send only one notice event.
    EXPECT_FALSE(end_when_window_gone(host));
    auto events = host.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "notice");
    // The payload is the notice text as a JSON string.
    EXPECT_EQ(events[0].payload, "\"A setup step or an update is running: close the window once it ends.\"");
}

TEST(CreateMainWindow, OnlyTheFirstOfTheProcessIsFirst) {
    FakeHost host;
    // Each call adds one window script; only the host's first call marks its window as first.
    ASSERT_TRUE(create_main_window(host, ""));
    ASSERT_TRUE(create_main_window(host, "x"));
    EXPECT_EQ(host.scripts(), (std::vector<std::string>{window_script(true, ""), window_script(false, "x")}));
}

}  // namespace
}  // namespace vantorel::launcher
