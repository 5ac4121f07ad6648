// Runs work in a child process whose address space is capped at 1 GiB and whose
// time is limited, so that a test sees a large allocation or a hang as a failure
// instead of suffering it. AddressSanitizer reserves far more address space than
// the cap, so sanitizer builds run such work in process instead (`kLimitedChild`).
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace vantorel::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kLimitedChild = false;
#else
inline constexpr bool kLimitedChild = true;
#endif

inline constexpr std::uint64_t kChildAddressSpace = std::uint64_t(1) << 30;
inline constexpr unsigned kChildSeconds = 20;

// `work()`'s text, sent back through a pipe; "child died by signal {}" when the
// child is killed (SIGALRM after the time limit) or crashes.
inline std::string in_limited_child(const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const rlimit limit{kChildAddressSpace, kChildAddressSpace};
        ::setrlimit(RLIMIT_AS, &limit);
        ::alarm(kChildSeconds);
        std::string text;
        try {
            text = work();
        } catch (const std::exception& e) {
            text = fmt::format("exception: {}", e.what());
        }
        [[maybe_unused]] auto written = ::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return fmt::format("child died by signal {}", WTERMSIG(status));
    return text;
}

}  // namespace vantorel::testing
