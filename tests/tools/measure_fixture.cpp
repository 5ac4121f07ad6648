// A program that builds a process tree with known memory for the measure tests.
// It runs its arguments as steps, left to right:
//   alloc:N      allocate N MiB and touch every page (kept until the end)
//   hold:N       sleep N milliseconds
//   exit:N       end with exit code N
//   signal:N     end by signal N
//   print ...    print every later argument on a line of its own and end
//   spawn [ … ]  run the steps in brackets in a child process and wait for it
//   detach [ … ] run the steps in brackets in a child process and go on once a
//                process of its subtree has reached its `ready` step (or all of
//                them have ended), without waiting for the child
//   start [ … ]  run the steps in brackets in a child process and go on at once
//   orphaned     wait until the parent has ended
//   ready        let the process whose `detach` started this subtree go on
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "measure_fixture: %s\n", what.c_str());
    std::exit(100);
}

void allocate_and_touch(std::size_t mebibytes) {
    std::size_t size = mebibytes << 20;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) die("mmap failed");
    std::memset(memory, 0x5a, size);
}

// The steps inside the brackets that open at `open` (which holds "["); `end`
// receives the index after the closing bracket.
std::vector<std::string> bracketed(const std::vector<std::string>& steps, std::size_t open,
                                   std::size_t& end) {
    if (open >= steps.size() || steps[open] != "[") die("expected [");
    int depth = 0;
    for (std::size_t i = open; i < steps.size(); ++i) {
        if (steps[i] == "[") ++depth;
        if (steps[i] == "]" && --depth == 0) {
            end = i + 1;
            return {steps.begin() + long(open) + 1, steps.begin() + long(i)};
        }
    }
    die("unclosed [");
}

// Starts a child running `steps`, telling it who started it (the parent may have
// ended before the child looks) and handing it the descriptor to notify, if any.
pid_t start_child(std::vector<std::string> steps, int notify_fd) {
    if (notify_fd >= 0) steps.insert(steps.begin(), "notify:" + std::to_string(notify_fd));
    steps.insert(steps.begin(), "parent:" + std::to_string(getpid()));
    std::vector<char*> argv;
    std::string self = "measure_fixture";
    argv.push_back(self.data());
    for (std::string& s : steps) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
        die("cannot start a child");
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) die("waitpid failed");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> steps(argv + 1, argv + argc);
    pid_t parent = getppid();
    int notify_fd = -1;
    for (std::size_t i = 0; i < steps.size();) {
        std::string_view step = steps[i];
        auto value = [&](std::string_view prefix) {
            return std::strtoull(std::string(step.substr(prefix.size())).c_str(), nullptr, 10);
        };
        if (step.starts_with("alloc:")) {
            allocate_and_touch(value("alloc:"));
        } else if (step.starts_with("hold:")) {
            usleep(useconds_t(value("hold:") * 1000));
        } else if (step.starts_with("exit:")) {
            return int(value("exit:"));
        } else if (step.starts_with("signal:")) {
            raise(int(value("signal:")));
        } else if (step.starts_with("parent:")) {
            parent = pid_t(value("parent:"));
        } else if (step.starts_with("notify:")) {
            notify_fd = int(value("notify:"));
        } else if (step == "ready") {
            if (notify_fd >= 0 && write(notify_fd, "r", 1) != 1) die("cannot notify");
            if (notify_fd >= 0) close(notify_fd);
            notify_fd = -1;
        } else if (step == "print") {
            for (++i; i < steps.size(); ++i) std::printf("%s\n", steps[i].c_str());
            return 0;
        } else if (step == "orphaned") {
            while (getppid() == parent) usleep(1000);
        } else if (step == "spawn") {
            std::size_t end = 0;
            int code = wait_for(start_child(bracketed(steps, i + 1, end), notify_fd));
            if (code != 0) return code;
            i = end;
            continue;
        } else if (step == "start") {
            std::size_t end = 0;
            start_child(bracketed(steps, i + 1, end), notify_fd);
            i = end;
            continue;
        } else if (step == "detach") {
            std::size_t end = 0;
            int fds[2];
            if (pipe(fds) != 0) die("pipe failed");
            fcntl(fds[0], F_SETFD, FD_CLOEXEC);
            start_child(bracketed(steps, i + 1, end), fds[1]);
            close(fds[1]);
            char byte;
            [[maybe_unused]] ssize_t got = read(fds[0], &byte, 1);
            close(fds[0]);
            i = end;
            continue;
        } else {
            die("unknown step " + std::string(step));
        }
        ++i;
    }
    return 0;
}
