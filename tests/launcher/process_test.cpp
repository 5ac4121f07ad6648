/*
 * Checks the launcher's process layer from the outside. run_captured runs a program and yields its
 * standard output or an error text. platform::start launches a Child from StartOptions, which can
 * then be waited on or polled. platform::start_detached hands back only a pid. Most cases write
 * small shell scripts into a ScratchDir and check exit statuses, messages, streams, environment,
 * open descriptors and time limits. Two helpers watch /proc so that descendants that outlive the
 * child can be checked as well.
 */
#include "launcher/platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fake_program.hpp"
#include "file_text.hpp"
#include "launcher/needs.hpp"
#include "scratch_dir.hpp"

namespace vantorel::launcher {
namespace {
namespace fs = std::filesystem;
using testing::EnvironmentValue;
using testing::write_script;
using vantorel::testing::ScratchDir;

// Whether a process is gone or only a zombie left for its new parent.
bool process_ended(pid_t pid) {
    // A missing /proc entry means the process is already gone, so this counts as ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The state letter sits two characters after the last ')', because the command name in
    // parentheses may itself hold ')'. For example, in "123 (sleep) Z 1" the ')' is at index 10
    // and line[12] is 'Z'.
    std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls every 20 ms and gives false only when the process is still alive after the limit has
// passed.
bool ends_within(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(RunCaptured, LargeOutputsOnBothStreamsAtOnce) {
    ScratchDir dir;
    // Each stream carries 10 MB while the other is written too: reading one pipe
    // to its end before the other would never finish.
    std::string body =
        "yes aaaaaaaaa | head -c 10000000 &\n"
        "yes bbbbbbbbb | head -c 10000000 >&2\n"
        "wait\n"
        "exit \"$1\"";
    fs::path program = write_script(dir / "both", body);
    // Exit code 0 makes standard output the result, and the full 10,000,000 bytes show that
    // nothing is trimmed from it.
    auto out = run_captured(program.string(), {"0"});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 10000000u);
    EXPECT_EQ(out->substr(0, 10), "aaaaaaaaa\n");

    // A nonzero exit turns standard error into the message. Ten-byte lines divide 10,000,000
    // evenly, so the text ends in '\n', and trimming that newline leaves 9,999,999 bytes.
    auto err = run_captured(program.string(), {"3"});
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message.size(), 9999999u) << "standard error, trimmed";
    EXPECT_EQ(err.error().message.substr(0, 10), "bbbbbbbbb\n");
}

TEST(RunCaptured, OutcomesAndTheirTexts) {
    ScratchDir dir;
    fs::path invalid = write_script(dir / "invalid", "printf '\\377ok \\n'; printf 'ignored' >&2");
    EXPECT_EQ(run_captured(invalid.string(), {}), "\xEF\xBF\xBDok \n") << "kept untrimmed, U+FFFD for bad bytes";

    // With nothing on standard error, the message falls back to the program path plus its exit
    // code.
    fs::path quiet = write_script(dir / "quiet", "exit 1");
    EXPECT_EQ(run_captured(quiet.string(), {}).error().message, quiet.string() + " ended with exit code: 1");

    // Standard error holding only blanks counts as empty once it is trimmed.
    fs::path blank = write_script(dir / "blank", "printf ' \\n\\t' >&2; exit 4");
    EXPECT_EQ(run_captured(blank.string(), {}).error().message, blank.string() + " ended with exit code: 4");

    // Standard error is trimmed at both ends, and its invalid byte still becomes U+FFFD.
    fs::path said = write_script(dir / "said", "printf '\\n  no default tool chain \\377\\n' >&2; exit 1");
    EXPECT_EQ(run_captured(said.string(), {}).error().message, "no default tool chain \xEF\xBF\xBD");

    fs::path killed = write_script(dir / "killed", "kill -KILL $$");
    EXPECT_EQ(run_captured(killed.string(), {}).error().message, killed.string() + " ended with signal: 9");

    // When the program cannot start, the message is the program name, the system's error text and
    // the errno value.
    fs::path missing = dir / "missing";
    EXPECT_EQ(run_captured(missing.string(), {}).error().message,
              missing.string() + ": No such file or directory (os error 2)");
    // A bare name is looked up on PATH and fails in the same form as a missing path.
    EXPECT_EQ(run_captured("vantorel-no-such-program", {}).error().message,
              "vantorel-no-such-program: No such file or directory (os error 2)");
    EXPECT_EQ(run_captured("/bin/echo", {"a b", "", "$HOME"}), "a b  $HOME\n") << "arguments reach no shell";
}

// The variable is set to "1" here, yet the child prints "0", so run_captured sets it to "0"
// itself.
TEST(RunCaptured, ChildSeesNullInputTheVariableAndOnlyItsStreams) {
    EnvironmentValue inherited("RUSTUP_AUTO_INSTALL", "1");
    // Descriptors the test leaks on purpose, without close-on-exec.
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    // dup2 gives the new descriptor no close-on-exec flag, so only run_captured can keep
    // descriptor 57 out of the child.
    int high = ::dup2(leaked[0], 57);
    ASSERT_EQ(high, 57);
    // $$ is the shell's own pid, so ls lists the shell's descriptors and not the ones ls opens for
    // itself.
    auto out = run_captured("/bin/sh", {"-c", "echo \"$RUSTUP_AUTO_INSTALL\"; readlink /proc/$$/fd/0; ls /proc/$$/fd"});
    ::close(leaked[0]);
    ::close(leaked[1]);
    ::close(high);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, "0\n/dev/null\n0\n1\n2\n");
}

TEST(RunCaptured, TimeLimitStopsTheChildAndItsDescendants) {
    ScratchDir dir;
    fs::path pid_file = dir / "grandchild";
    // The script backgrounds a grandchild sleeper and records its pid, so the test can see whether
    // descendants are stopped too.
    fs::path sleeper = write_script(dir / "sleeper", "sleep 100 &\necho $! > '" + pid_file.string() + "'\nsleep 100");
    auto started = std::chrono::steady_clock::now();
    auto result = run_captured(sleeper.string(), {}, std::chrono::seconds(1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, sleeper.string() + " gave no answer within 1 s");
    // 20 s is far below the 100 s sleeps, which shows the call returned because of the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    pid_t grandchild = std::stoi(vantorel::testing::file_text(pid_file));
    // A zombie counts as ended, since a reparented grandchild may linger until its new parent
    // reaps it.
    EXPECT_TRUE(ends_within(grandchild, std::chrono::seconds(10)));
}

TEST(Process, StatusFileStreamsFolderAndWaits) {
    ScratchDir dir;
    platform::StartOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "pwd; echo \"$EXTRA\" >&2; kill -TERM $$"};
    options.folder = dir.path();
    options.environment = {{"EXTRA", "x=y"}};
    options.output = platform::Stream::to_file(dir / "out.txt");
    // Both streams go to one file, with error opened using the extra true flag. The file then
    // holds pwd's line followed by x=y in order.
    options.error = platform::Stream::to_file(dir / "out.txt", true);
    auto child = platform::start(options);
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status);
    // A signal death maps to 128 plus the signal number: 128 + 15 = 143.
    EXPECT_EQ(status->code(), 128 + SIGTERM);
    EXPECT_EQ(status->text(), "signal: 15");
    EXPECT_EQ(vantorel::testing::file_text(dir / "out.txt"), dir.path().string() + "\nx=y\n");

    // The high byte of the wait status, 0x2a, is exit code 42.
    EXPECT_EQ(platform::ExitStatus::from_wait_status(0x2a00).text(), "exit code: 42");
    EXPECT_EQ(platform::ExitStatus::from_wait_status(0x2a00).code(), 42);

    platform::StartOptions slow;
    slow.program = "sleep";
    slow.args = {"0.3"};
    auto sleeper = platform::start(slow);
    ASSERT_TRUE(sleeper);
    // Polling at once succeeds but yields an empty optional while the 0.3 s sleep is still
    // running.
    auto early = sleeper->try_wait();
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    std::optional<platform::ExitStatus> ended;
    while (!ended) {
        auto polled = sleeper->try_wait();
        ASSERT_TRUE(polled);
        ended = *polled;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended->success());

    platform::StartOptions killed;
    killed.program = "/bin/sh";
    killed.args = {"-c", "kill -KILL $$"};
    auto victim = platform::start(killed);
    ASSERT_TRUE(victim);
    // SIGKILL gives 128 + 9 = 137.
    EXPECT_EQ(victim->wait()->code(), 137);

    // The folder does not exist, so start fails before running anything, and its message carries
    // no program name. Null streams keep out.txt unchanged.
    options.folder = dir / "no-such-folder";
    options.output = platform::Stream::null();
    options.error = platform::Stream::null();
    EXPECT_EQ(platform::start(options).error().message, "No such file or directory (os error 2)");
}

TEST(Process, DetachedChildIsReaped) {
    platform::StartOptions options;
    options.program = "true";
    options.output = platform::Stream::pipe();
    auto pid = platform::start_detached(options);
    ASSERT_TRUE(pid);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A zombie keeps its /proc entry, so the entry vanishing shows that start_detached reaped the
    // child.
    while (fs::exists("/proc/" + std::to_string(*pid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid))) << "no zombie is left";
}

}  // namespace
}  // namespace vantorel::launcher
