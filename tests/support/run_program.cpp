/*
 * Spawns a program without a shell, with standard input from /dev/null and standard output and
 * error piped back, or standard output sent to a given file. It reads both pipes until each
 * closes, then waits for the child and records its exit code or signal.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

extern char** environ;

namespace vantorel::testing {
namespace {

void drain(std::array<int, 2> fds, std::string& out, std::string& err) {
    // Both pipes are polled together rather than read one after the other, so a child filling one
    // pipe cannot stall while the other is being waited on. A read of zero or less closes that
    // pipe, and its fd of -1 makes poll skip it afterwards.
    std::array<pollfd, 2> polls{{{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(polls.data(), polls.size(), -1) < 0) throw std::runtime_error("poll failed");
        for (int i = 0; i < 2; ++i) {
            if (polls[i].fd < 0 || polls[i].revents == 0) continue;
            char buffer[65536];
            ssize_t n = read(polls[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, std::size_t(n));
            } else {
                close(polls[i].fd);
                polls[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const std::string& stdout_path) {
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child except where dup2 places them on descriptors
    // 1 and 2.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_path.empty())
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must be closed before reading, or drain would never see end of file
    // on either pipe.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    ProgramRun run;
    drain({out_pipe[0], err_pipe[0]}, run.out, run.err);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

std::string tools_binary() { return std::string(VANTOREL_BINARY_DIR) + "/vantorel-tools"; }

}  // namespace vantorel::testing
