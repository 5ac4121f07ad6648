// Child processes of the launcher: started from an argument vector (never through
// a shell), each standard stream from or to the null device, a pipe, a file or the
// launcher's own, and waited for by their owner.
//
// Every descriptor the launcher opens is close-on-exec and every start closes all
// descriptors above 2 in the child, so a child holds exactly its three streams.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace vantorel::launcher::platform {

enum class StreamKind { Null, Pipe, File, Inherit };

struct Stream {
    StreamKind kind = StreamKind::Null;
    // For `File`: read for standard input; written for the others, appended to
    // when `append`, else created or truncated.
    std::filesystem::path file;
    bool append = false;

    static Stream null() { return {}; }
    static Stream pipe() { return {StreamKind::Pipe, {}, false}; }
    static Stream inherit() { return {StreamKind::Inherit, {}, false}; }
    static Stream to_file(std::filesystem::path path, bool append = false) {
        return {StreamKind::File, std::move(path), append};
    }
};

struct StartOptions {
    // A path, or a bare name looked up along PATH.
    std::string program;
    // The arguments after the program's name.
    std::vector<std::string> args;
    // The working folder; empty: the launcher's.
    std::filesystem::path folder;
    // Set in the child's environment on top of the launcher's, replacing inherited values.
    std::vector<std::pair<std::string, std::string>> environment;
    Stream input;
    Stream output;
    Stream error;
    // The child leads a process group of its own, so that its descendants can be stopped with it.
    bool own_group = false;
};

// How a child ended: a normal exit with its code, or death by a signal.
struct ExitStatus {
    bool by_signal = false;
    int number = 0;

    static ExitStatus from_wait_status(int status);
    // The exit code, or 128 + the signal's number.
    int code() const { return by_signal ? 128 + number : number; }
    bool success() const { return !by_signal && number == 0; }
    // "exit code: {N}" or "signal: {N}".
    std::string text() const;
};

// A started child. Its owner waits for it; the pipe ends are closed with it.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The launcher's ends of the pipes asked for, or -1.
    int input_pipe() const { return input_; }
    int output_pipe() const { return output_; }
    int error_pipe() const { return error_; }
    // Closes the launcher's end of a pipe (for example standard input, to send end of file).
    void close_input();
    void close_output();
    void close_error();

    // Blocks until the child has ended, then reaps it.
    Result<ExitStatus> wait();
    // The status when the child has ended (reaping it), none while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // SIGKILL to the child, or to its whole group when it leads one.
    void kill();

private:
    friend Result<Child> start(const StartOptions& options);
    pid_t pid_ = -1;
    bool own_group_ = false;
    bool reaped_ = false;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
};

// Starts the child; fails with the I/O error when it cannot be started or a file
// stream cannot be opened.
Result<Child> start(const StartOptions& options);

// Starts a child nobody waits for: a small thread reaps it when it ends. Pipes
// are not offered (a pipe stream counts as the null device). Gives its process id.
Result<pid_t> start_detached(const StartOptions& options);

}  // namespace vantorel::launcher::platform
