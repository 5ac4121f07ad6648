/*
 * Runs the detached threads that follow a started step or game after its command has answered.
 * follow_step duplicates the child's output and error pipes, closes the child's own copies and
 * starts one pump thread per pipe, which cuts the bytes into lines and emits "line". It also
 * starts a watcher thread, which waits for the child, then waits for the pumps through a shared
 * counter, releases Busy and emits "done". follow_game starts a watcher that writes last.json,
 * then either exits or waits for the window to go and posts its reopening.
 */
#include "launcher/workers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "common/json.hpp"
#include "common/text.hpp"
#include "launcher/last_session.hpp"
#include "launcher/startup.hpp"

namespace vantorel::launcher {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 8192;
constexpr std::chrono::milliseconds kPumpPoll{50};
constexpr std::chrono::milliseconds kWindowPoll{10};

// A pipe end of the child handed to a pump of its own, which closes it: the
// child's record may go before a grandchild lets go of the pipe.
int take_pipe(int fd) {
    // A negative descriptor means the child has no such pipe; returning -1 makes follow_step start
    // no pump for it. F_DUPFD_CLOEXEC marks the copy close-on-exec, so children started later do
    // not inherit it.
    if (fd < 0) return -1;
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// The pumps decrement the shared counter as they finish. The watcher polls every 50 ms until the
// counter reaches zero or kPumpGrace has passed, so "done" usually follows the last "line". A step
// that leaves a process holding a pipe gets "done" after 2000 ms while its pump is still running.
void watch_step(Host& host, platform::Child child, std::shared_ptr<std::atomic<int>> pumps_left) {
    int code = exit_code(child.wait());
    auto deadline = Clock::now() + kPumpGrace;
    while (pumps_left->load() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(kPumpPoll);
    // Busy is released before "done" is emitted.
    host.busy.store(false);
    host.emit("done", JsonValue(code));
}

// start is taken by follow_game when the thread is created. duration_cast truncates, so a 59.9 s
// game is recorded as 59 seconds.
void watch_game(Host& host, platform::Child game, const std::string& session, const std::filesystem::path& logs,
                bool exit_after, Clock::time_point start) {
    int code = exit_code(game.wait());
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    write_last(logs, Last{session, code, std::uint64_t(seconds)});
    // Only exit_after together with exit code 0 ends the launcher. Any other end polls every 10 ms
    // until the window is gone, then posts reopen_after_game to the host rather than calling it
    // from this thread.
    if (exit_after && code == 0) return host.exit(0);
    while (host.window_exists()) std::this_thread::sleep_for(kWindowPoll);
    host.post([&host] { reopen_after_game(host); });
}

}  // namespace

// A failed wait becomes -1.
int exit_code(const Result<platform::ExitStatus>& status) { return status ? status->code() : -1; }

// Splits at each CR and keeps the last piece that is not empty. For example, "10%\r50%\r" gives
// the pieces "10%" and "50%", so the result is "50%". A line made only of CRs gives "".
std::string page_line(std::string_view bytes) {
    std::string text = lossy_utf8(bytes);
    std::string_view rest = text;
    std::string_view kept;
    while (!rest.empty()) {
        auto cr = rest.find('\r');
        std::string_view piece = rest.substr(0, cr);
        if (!piece.empty()) kept = piece;
        if (cr == std::string_view::npos) break;
        rest.remove_prefix(cr + 1);
    }
    return std::string(kept);
}

// Each LF completes pending_ into one line, and the bytes after the last LF wait for the next
// feed. Feeding "ab" and then "c\nd" emits "abc" and keeps "d".
void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string)>& line) {
    for (;;) {
        auto lf = bytes.find('\n');
        if (lf == std::string_view::npos) break;
        pending_.append(bytes.substr(0, lf));
        line(page_line(pending_));
        pending_.clear();
        bytes.remove_prefix(lf + 1);
    }
    pending_.append(bytes);
}

// Clearing pending_ means a second finish emits nothing.
void LineSplitter::finish(const std::function<void(std::string)>& line) {
    if (!pending_.empty()) line(page_line(pending_));
    pending_.clear();
}

// EINTR retries the read. End of file (0) or any other error stops the loop, and finish then
// flushes a last line that has no LF.
void pump_child_output(Host& host, int fd) {
    LineSplitter splitter;
    auto emit = [&host](std::string text) { host.emit("line", JsonValue(std::move(text))); };
    char buffer[kReadSize];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        splitter.feed(std::string_view(buffer, std::size_t(n)), emit);
    }
    splitter.finish(emit);
    ::close(fd);
}

// The pipes are duplicated before the child's copies are closed, so the pumps keep readable
// descriptors. The counter is incremented before each pump starts, so no decrement can come before
// its increment. The detached threads hold host by reference, so host has to outlive them.
void follow_step(Host& host, platform::Child child) {
    int pipes[2] = {take_pipe(child.output_pipe()), take_pipe(child.error_pipe())};
    child.close_output();
    child.close_error();
    auto pumps_left = std::make_shared<std::atomic<int>>(0);
    for (int fd : pipes) {
        if (fd < 0) continue;
        pumps_left->fetch_add(1);
        std::thread([&host, fd, pumps_left] {
            pump_child_output(host, fd);
            pumps_left->fetch_sub(1);
        }).detach();
    }
    std::thread(watch_step, std::ref(host), std::move(child), pumps_left).detach();
}

void follow_game(Host& host, platform::Child game, std::string session, std::filesystem::path logs,
                 bool exit_after) {
    std::thread(watch_game, std::ref(host), std::move(game), std::move(session), std::move(logs), exit_after,
                Clock::now())
        .detach();
}

}  // namespace vantorel::launcher
