// The threads that follow a setup step or a game after its command has answered:
// the output pumps, the step watcher and the game watcher. They are detached and
// reach the rest of the launcher only through the host.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "launcher/host.hpp"
#include "launcher/platform/process.hpp"

namespace vantorel::launcher {

// A child's end as the launcher records it: its exit code, 128 + N when signal N
// killed it, -1 when waiting for it failed.
int exit_code(const Result<platform::ExitStatus>& status);

// Cuts a child's output into the page's lines: at each LF; a line's bytes as
// UTF-8 (U+FFFD for invalid sequences), of which only the last piece between
// CRs that is not empty is kept (a progress line rewritten with CR shows its last
// state; "\r\n" loses its CR).
class LineSplitter {
public:
    void feed(std::string_view bytes, const std::function<void(std::string)>& line);
    // The output has ended: a last line without LF, if any.
    void finish(const std::function<void(std::string)>& line);

private:
    std::string pending_;
};

// The kept text of one line's bytes (without its LF).
std::string page_line(std::string_view bytes);

// Reads the pipe through 8192-byte reads to its end (or a read error) and emits
// "line" for each line. Owns the descriptor and closes it.
void pump_child_output(Host& host, int fd);

// How long a step's watcher waits for the pumps after the step ended: a
// process the step left behind may hold its pipes.
inline constexpr std::chrono::milliseconds kPumpGrace{2000};

// Takes over a started step: its output and error pipes go to two pump threads,
// the child to a watcher thread, which waits for it, then up to `kPumpGrace` for
// the pumps, gives Busy back and emits "done" with the exit code. Nothing joins them.
void follow_step(Host& host, platform::Child child);

// Takes over a started game: a watcher thread waits for it, records its end in
// last.json of the logs folder, then ends the launcher (a clean end with
// `exit_after`) or waits until the window is gone and has it made again.
void follow_game(Host& host, platform::Child game, std::string session, std::filesystem::path logs,
                 bool exit_after);

}  // namespace vantorel::launcher
