// Programs beside a test (ended with SIGTERM when their object goes) and a
// virtual X server of the test's own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vantorel::testing {

// Where a background program's standard streams go.
struct BackgroundStreams {
    // Standard output: a pipe that `read_line` reads, else this file (empty: /dev/null).
    bool output_pipe = true;
    std::string output_file;
    std::string error_file;
};

class Background {
public:
    // Starts argv (looked up along PATH) in the test's environment changed by
    // `environment`.
    static std::optional<Background> start(const std::vector<std::string>& argv, BackgroundStreams streams = {},
                                           const std::vector<std::string>& environment = {}) {
        int out[2] = {-1, -1};
        if (streams.output_pipe && pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (streams.output_pipe) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1,
                                             streams.output_file.empty() ? "/dev/null" : streams.output_file.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2,
                                         streams.error_file.empty() ? "/dev/null" : streams.error_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // "NAME=value" sets a variable; "NAME" alone removes it.
        auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            bool replaced = false;
            for (const std::string& own : environment) replaced = replaced || name_of(*e) == name_of(own);
            if (!replaced) env_text.push_back(*e);
        }
        for (const std::string& own : environment)
            if (own.find('=') != std::string::npos) env_text.push_back(own);
        std::vector<char*> env;
        for (std::string& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (out[1] >= 0) close(out[1]);
        if (rc != 0) {
            if (out[0] >= 0) close(out[0]);
            return std::nullopt;
        }
        return Background(pid, out[0]);
    }

    Background(Background&& other) noexcept
        : pid_(std::exchange(other.pid_, 0)), out_(std::exchange(other.out_, -1)) {}
    Background& operator=(Background&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, 0);
            out_ = std::exchange(other.out_, -1);
        }
        return *this;
    }
    ~Background() { stop(); }

    pid_t pid() const { return pid_; }

    // One line of the program's output without its line feed; empty at its end.
    std::string read_line() {
        std::string line;
        char c;
        while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }

    // Its exit status once it ended within the time (-1 after a signal), else none.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    Background(pid_t pid, int out) : pid_(pid), out_(out) {}
    void stop() {
        if (out_ >= 0) close(out_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        out_ = -1;
        pid_ = 0;
    }
    pid_t pid_;
    int out_;
};

// An Xvfb server on a free display number; DISPLAY names it while it runs.
class VirtualDisplay {
public:
    // Starts the server; none when Xvfb cannot start.
    static std::optional<VirtualDisplay> start(const std::string& screen) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
        fcntl(fds[1], F_SETFD, 0);
        // Xvfb picks a free display number itself and writes it to the descriptor.
        // It does not reset when its last client leaves: a program connecting
        // just then would be refused.
        auto server = Background::start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                         "-nolisten", "tcp", "-noreset"},
                                        {false, "", ""});
        close(fds[1]);
        std::string number;
        char c;
        while (server && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        close(fds[0]);
        if (!server || number.empty()) return std::nullopt;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        return VirtualDisplay(std::move(*server), ":" + number);
    }

    const std::string& name() const { return name_; }

private:
    VirtualDisplay(Background server, std::string name) : server_(std::move(server)), name_(std::move(name)) {}
    Background server_;
    std::string name_;
};

}  // namespace vantorel::testing
