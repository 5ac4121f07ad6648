/*
 * Tests for the launcher's worker helpers: a splitter that cuts chunked child output into page
 * lines, a pump that forwards pipe lines to a host, followers for step and game processes, and the
 * mapping of exit statuses to codes. Each test drives a FakeHost and checks what it recorded:
 * events, exit codes, posted tasks and scripts. The follower tests start real /bin/sh children and
 * then poll with wait_for, because the results arrive after follow_step or follow_game has
 * returned.
 */
#include "launcher/workers.hpp"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "fake_host.hpp"
#include "scratch_dir.hpp"

namespace vantorel::launcher {
namespace {

using testing::FakeHost;
using namespace std::chrono_literals;

// Feeds every chunk in order, then calls finish so a last line without an LF is still delivered.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    auto add = [&](std::string line) { lines.push_back(std::move(line)); };
    for (const auto& chunk : chunks) splitter.feed(chunk, add);
    splitter.finish(add);
    return lines;
}

TEST(LineSplitter, CutsChunkedOutputIntoPageLines) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // A lone CR drops the pending text, so only "100%" survives. A CR ending one chunk still pairs
    // with an LF that starts the next. A byte that is not valid UTF-8 becomes the U+FFFD bytes,
    // while a sequence cut between reads is joined back together.
    const Case cases[] = {
        {"progress rewritten with CR", {"50%\r75%\r100%\n"}, {"100%"}},
        {"CRLF", {"one\r\ntwo\r\n"}, {"one", "two"}},
        {"CRLF split across reads", {"one\r", "\ntw", "o\r", "\n"}, {"one", "two"}},
        {"empty lines", {"\n\nx\n"}, {"", "", "x"}},
        {"CRs only", {"\r\r\n"}, {""}},
        {"trailing CR kept piece", {"done\r\n\r"}, {"done", ""}},
        {"last line without LF", {"a\nlast"}, {"a", "last"}},
        {"a final LF adds no line", {"a\n"}, {"a"}},
        {"nothing", {}, {}},
        {"0xFF", {"\xFF" "a\n"}, {"\xEF\xBF\xBD" "a"}},
        {"UTF-8 split across reads", {"\xC3", "\xA9\n"}, {"\xC3\xA9"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.chunks), c.lines) << c.what;
}

TEST(PumpChildOutput, ReadsALineLongerThanItsBufferWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A 20000-byte line with one differing byte shows the line arrives whole and in order, as a
    // single event.
    std::string line(20000, 'x');
    line[8191] = 'y';
    // The writer runs on its own thread so the pump reads while it writes. Closing the write end
    // gives the EOF that ends the pump.
    std::thread writer([&] {
        std::string text = line + "\nend";
        // write may accept only part of the text, so the loop advances by the count it returns.
        for (std::size_t at = 0; at < text.size();) at += std::size_t(::write(fds[1], text.data() + at, text.size() - at));
        ::close(fds[1]);
    });
    FakeHost host;
    host.set_window(true);
    pump_child_output(host, fds[0]);
    writer.join();
    auto events = host.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "line");
    // Line payloads arrive as JSON strings, hence the added quotes.
    EXPECT_EQ(events[0].payload, "\"" + line + "\"");
    EXPECT_EQ(events[1].payload, "\"end\"");
}

// Runs the script with sh -c. When pipes is set, both stdout and stderr are piped, and a failed
// start throws so the test stops.
platform::Child start_shell(const std::string& script, bool pipes) {
    platform::StartOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    if (pipes) options.output = options.error = platform::Stream::pipe();
    auto child = platform::start(options);
    if (!child) throw std::runtime_error(child.error().message);
    return std::move(*child);
}

// Reads events_locked because it is only called from wait_for predicates.
bool has_done(const FakeHost& host) {
    for (const auto& event : host.events_locked())
        if (event.name == "done") return true;
    return false;
}

TEST(FollowStep, EmitsBothStreamsThenDoneWithBusyFree) {
    FakeHost host;
    host.busy = true;
    // printf 'out2' ends without a newline yet still yields a line, and exit 2 shows up as the
    // done payload.
    follow_step(host, start_shell("echo out1; echo err1 >&2; printf 'out2'; exit 2", true));
    ASSERT_TRUE(host.wait_for([&] { return has_done(host); }));
    auto events = host.events();
    ASSERT_EQ(events.size(), 4u);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].name, "line");
        lines.push_back(events[i].payload);
    }
    // The two streams are read separately, so their lines may interleave in any order; sorting
    // makes the comparison stable.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"\"err1\"", "\"out1\"", "\"out2\""}));
    EXPECT_EQ(events[3].name, "done");
    EXPECT_EQ(events[3].payload, "2");
    EXPECT_FALSE(events[3].busy);
    EXPECT_FALSE(host.busy);
}

TEST(FollowStep, DoesNotWaitLongForABackgroundProcessHoldingThePipes) {
    FakeHost host;
    host.busy = true;
    auto start = std::chrono::steady_clock::now();
    // The background subshell keeps the pipes open for 3 s. Done must come between 1.9 and 2.5 s,
    // so follow_step stops waiting on the pipes about two seconds after the shell exits. The late
    // line is still delivered after done.
    follow_step(host, start_shell("echo first; (sleep 3; echo later) & exit 0", true));
    ASSERT_TRUE(host.wait_for([&] { return has_done(host); }));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2500ms);
    EXPECT_GE(took, 1900ms);
    ASSERT_TRUE(host.wait_for([&] { return host.events_locked().size() == 3; }));
    auto events = host.events();
    EXPECT_EQ(events[0].payload, "\"first\"");
    EXPECT_EQ(events[1].name, "done");
    EXPECT_EQ(events[1].payload, "0");
    EXPECT_EQ(events[2].payload, "\"later\"");
}

TEST(ExitCode, SignalsAndFailedWaits) {
    EXPECT_EQ(exit_code(platform::ExitStatus{false, 3}), 3);
    // A signalled status maps to 128 plus the signal, so 9 gives 137. A failed wait gives -1.
    EXPECT_EQ(exit_code(platform::ExitStatus{true, 9}), 137);
    EXPECT_EQ(exit_code(fail("no child")), -1);
}

std::string last_json(const std::filesystem::path& logs) {
    // "(none)" stands in for an unreadable file, so a failed comparison prints something readable.
    auto text = read_text_file(logs / "last.json");
    return text ? *text : "(none)";
}

TEST(FollowGame, CleanEndAfterPlayOptionEndsTheLauncher) {
    vantorel::testing::ScratchDir logs;
    FakeHost host;
    host.busy = true;
    follow_game(host, start_shell("exit 0", false), "play-1", logs.path(), true);
    ASSERT_TRUE(host.wait_for([&] { return !host.exits_locked().empty(); }));
    EXPECT_EQ(host.exits(), std::vector<int>{0});
    EXPECT_EQ(last_json(logs.path()), R"({"session":"play-1","code":0,"seconds":0})");
    // The pause gives a stray task time to be posted before the check that none was.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(host.tasks(), 0u);
    EXPECT_TRUE(host.scripts().empty());
}

TEST(FollowGame, OtherEndsBringTheWindowBackOnceTheOldOneIsGone) {
    struct Case {
        const char* what;
        int code;
        bool exit_after;
        bool window_before;  // a window was made before the game
    };
    const Case cases[] = {
        {"71 after --play: the first window", 71, true, false},
        {"0 from the Play button", 0, false, true},
        {"71 from the Play button", 71, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vantorel::testing::ScratchDir logs;
        FakeHost host;
        host.busy = true;
        host.first_window_done = c.window_before;
        host.set_window(true);
        follow_game(host, start_shell("exit " + std::to_string(c.code), false), "play-2", logs.path(), c.exit_after);
        // Within 300 ms no task may be posted while the old window still exists.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(host.tasks(), 0u) << "posted while the old window still existed";
        host.set_window(false);
        ASSERT_TRUE(host.wait_for([&] { return host.tasks_locked() == 1; }));
        EXPECT_TRUE(host.busy);
        EXPECT_EQ(last_json(logs.path()), R"({"session":"play-2","code":)" + std::to_string(c.code) + R"(,"seconds":0})");
        host.run_tasks();
        ASSERT_EQ(host.scripts().size(), 1u);
        // __FIRST_WINDOW__ is true only when no window was made before the game.
        EXPECT_EQ(host.scripts()[0], std::string("window.__VERSION__ = \"1.1.0\"; window.__FIRST_WINDOW__ = ") +
                                         (c.window_before ? "false" : "true") + "; window.__AFTER_GAME__ = true;");
        EXPECT_FALSE(host.busy);
        EXPECT_TRUE(host.exits().empty());
    }
}

TEST(FollowGame, AWindowThatCannotBeMadeEndsWithOne) {
    vantorel::testing::ScratchDir logs;
    FakeHost host;
    host.busy = true;
    // When the window cannot be made, the posted task ends the launcher with 1 and clears busy.
    host.refuse_window = true;
    follow_game(host, start_shell("exit 3", false), "play-3", logs.path(), false);
    ASSERT_TRUE(host.wait_for([&] { return host.tasks_locked() == 1; }));
    host.run_tasks();
    EXPECT_EQ(host.exits(), std::vector<int>{1});
    EXPECT_FALSE(host.busy);
}

TEST(FollowGame, MissingLogsFolderRecordsNothingAndTheWindowComesBack) {
    vantorel::testing::ScratchDir root;
    FakeHost host;
    host.busy = true;
    // The logs folder does not exist; follow_game must not create it, yet the window still comes
    // back.
    follow_game(host, start_shell("exit 0", false), "play-4", root / "logs", false);
    ASSERT_TRUE(host.wait_for([&] { return host.tasks_locked() == 1; }));
    host.run_tasks();
    EXPECT_FALSE(std::filesystem::exists(root / "logs"));
    EXPECT_EQ(host.scripts().size(), 1u);
    EXPECT_TRUE(host.window_exists());
}

}  // namespace
}  // namespace vantorel::launcher
