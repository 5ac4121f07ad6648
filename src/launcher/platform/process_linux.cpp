/*
 * Starts child processes with posix_spawnp and tracks them through Child. spawn opens the three
 * stream descriptors and turns them into dup2 actions. It also sets the working folder, the signal
 * state and the process group, and builds argv and the merged environment. start wraps the result
 * in a Child; start_detached hands the pid to a reaping thread instead. Child owns the launcher's
 * pipe ends and the pid, and once wait or try_wait has reaped the child, kill does nothing.
 */
#include "launcher/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/child_signals.hpp"

extern char** environ;

namespace vantorel::launcher::platform {
namespace {

// Can be called again: the descriptor becomes -1, so a repeat call does nothing.
void close_descriptor(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Descriptors opened for one start; the launcher's copies close when it ends.
struct Descriptors {
    // Child ends at 0-2 are always closed here once spawning is done, since the child has its own
    // copies; launcher ends at 3-5 stay open only when spawn clears them from the array.
    int fds[6] = {-1, -1, -1, -1, -1, -1};
    ~Descriptors() {
        for (int& fd : fds) close_descriptor(fd);
    }
};

// The environment of the child: the launcher's, with the given values set.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added) {
    std::vector<std::string> entries;
    // An entry without '=' is taken whole as its name.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        // An entry whose name matches any added key is dropped, so the added value replaces it
        // rather than appearing twice.
        for (const auto& [key, value] : added) replaced = replaced || name == key;
        if (!replaced) entries.emplace_back(text);
    }
    // Added pairs come last, in the given order.
    for (const auto& [key, value] : added) entries.push_back(key + "=" + value);
    return entries;
}

// The pointers point into the texts' own buffers, so texts must stay alive and unchanged until the
// spawn call; the trailing null ends the array as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Opens what one standard stream of the child reads or writes. `parent` receives
// the launcher's end of a pipe; `child` the descriptor to place at `target`.
Result<void> open_stream(const Stream& stream, int target, int& child, int& parent) {
    bool reading = target == STDIN_FILENO;
    switch (stream.kind) {
        // Neither end is set, so no dup2 is added and the child keeps the launcher's own
        // descriptor.
        case StreamKind::Inherit: return {};
        case StreamKind::Null:
            child = ::open("/dev/null", (reading ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            break;
        case StreamKind::File: {
            // Only output files are created, with mode 0644 before the umask; a file given as
            // input must already exist.
            int flags = reading ? O_RDONLY : O_WRONLY | O_CREAT | (stream.append ? O_APPEND : O_TRUNC);
            child = ::open(stream.file.c_str(), flags | O_CLOEXEC, 0644);
            break;
        }
        case StreamKind::Pipe: {
            int ends[2];
            // Both ends are close-on-exec; the child's end loses that flag when dup2 copies it
            // onto 0, 1 or 2, and the launcher's end never reaches the child.
            if (::pipe2(ends, O_CLOEXEC) != 0) return tl::unexpected(last_io_error());
            child = reading ? ends[0] : ends[1];
            parent = reading ? ends[1] : ends[0];
            break;
        }
    }
    // A failed open leaves -1 here; descriptors already opened for earlier streams are closed by
    // Descriptors.
    if (child < 0) return tl::unexpected(last_io_error());
    return {};
}

// The child starts with the signal state `reset_child_signals` gives, in a
// process group of its own when asked.
void reset_signals(posix_spawnattr_t& attributes, bool own_group) {
    short flags = reset_child_signals(attributes);
    if (own_group) {
        // Group 0 makes the child's group id its own pid, which Child::kill then signals as -pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
}

struct Spawned {
    pid_t pid;
    int input;
    int output;
    int error;
};

Result<Spawned> spawn(const StartOptions& options) {
    Descriptors open;
    int* fds = open.fds;  // child ends 0-2, launcher ends 3-5
    const Stream* streams[3] = {&options.input, &options.output, &options.error};
    // Stops at the first stream that cannot be opened.
    for (int target = 0; target < 3; ++target) {
        if (auto opened = open_stream(*streams[target], target, fds[target], fds[3 + target]); !opened)
            return tl::unexpected(opened.error());
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target = 0; target < 3; ++target) {
        // Inherited streams have -1 here and are left as they are.
        if (fds[target] >= 0) posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    }
    if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
    // Runs after the dup2 actions, so only 0, 1 and 2 stay open in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    reset_signals(attributes, options.own_group);

    // argv[0] is the program text as given, whether a path or a bare name.
    std::vector<std::string> argv_texts = {options.program};
    argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<std::string> env_texts = child_environment(options.environment);
    std::vector<char*> envp = pointers(env_texts);

    pid_t pid = -1;
    // posix_spawnp searches PATH when the program has no slash; it returns an error number rather
    // than setting errno, hence io_error(status).
    int status = ::posix_spawnp(&pid, options.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) return tl::unexpected(io_error(status));

    Spawned spawned{pid, fds[3], fds[4], fds[5]};
    // Cleared so that Descriptors keeps the launcher ends open; it still closes the child ends.
    fds[3] = fds[4] = fds[5] = -1;
    return spawned;
}

Result<ExitStatus> wait_for(pid_t pid, int flags, bool& ended) {
    int status = 0;
    for (;;) {
        // With WNOHANG a running child gives 0, so ended stays false and the status read means
        // nothing.
        pid_t got = ::waitpid(pid, &status, flags);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return tl::unexpected(last_io_error());
        ended = got == pid;
        return ExitStatus::from_wait_status(status);
    }
}

}  // namespace

// Anything not killed by a signal is read as an exit; for example SIGKILL (9) gives by_signal with
// number 9, and code() 137.
ExitStatus ExitStatus::from_wait_status(int status) {
    if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
    return {false, WEXITSTATUS(status)};
}

std::string ExitStatus::text() const {
    return fmt::format("{}: {}", by_signal ? "signal" : "exit code", number);
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// The pipes this Child held are closed first; its own child, if any, is not waited for.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        close_input();
        close_output();
        close_error();
        pid_ = std::exchange(other.pid_, -1);
        own_group_ = other.own_group_;
        // The moved-from Child is left with pid -1, so its kill does nothing.
        reaped_ = std::exchange(other.reaped_, false);
        input_ = std::exchange(other.input_, -1);
        output_ = std::exchange(other.output_, -1);
        error_ = std::exchange(other.error_, -1);
    }
    return *this;
}

Child::~Child() {
    close_input();
    close_output();
    close_error();
}

void Child::close_input() { close_descriptor(input_); }
void Child::close_output() { close_descriptor(output_); }
void Child::close_error() { close_descriptor(error_); }

Result<ExitStatus> Child::wait() {
    bool ended = false;
    auto status = wait_for(pid_, 0, ended);
    // Only a successful wait marks the child reaped.
    if (status) reaped_ = true;
    return status;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    bool ended = false;
    auto status = wait_for(pid_, WNOHANG, ended);
    if (!status) return tl::unexpected(status.error());
    if (!ended) return std::optional<ExitStatus>();
    reaped_ = true;
    return std::optional<ExitStatus>(*status);
}

void Child::kill() {
    // Once the child is reaped its pid may belong to another process, so no signal is sent then.
    if (pid_ <= 0 || reaped_) return;
    ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

Result<Child> start(const StartOptions& options) {
    auto spawned = spawn(options);
    if (!spawned) return tl::unexpected(spawned.error());
    Child child;
    child.pid_ = spawned->pid;
    child.own_group_ = options.own_group;
    child.input_ = spawned->input;
    child.output_ = spawned->output;
    child.error_ = spawned->error;
    return child;
}

Result<pid_t> start_detached(const StartOptions& options) {
    // A copy, since the caller's options are const; pipes become the null device because no one
    // would read them.
    StartOptions detached = options;
    for (Stream* stream : {&detached.input, &detached.output, &detached.error}) {
        if (stream->kind == StreamKind::Pipe) *stream = Stream::null();
    }
    auto spawned = spawn(detached);
    if (!spawned) return tl::unexpected(spawned.error());
    // Without this thread the ended child would stay a zombie; waitpid is retried only on EINTR.
    std::thread([pid = spawned->pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return spawned->pid;
}

}  // namespace vantorel::launcher::platform
