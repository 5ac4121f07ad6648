// Process-tree accounting on Linux. The tool becomes a child subreaper, so that
// processes orphaned inside the tree are handed to it rather than to init and stay
// visible as its descendants. While the program runs, the tree is sampled from
// /proc at a fixed interval: the resident sets of all its processes (the tool
// included) are summed for the tree's peak. The peak of one process does not rely
// on sampling: it is the kernel's high-water mark of each live process (VmHWM) and,
// for processes already waited for, the largest maxrss of the tool's waited
// children, which carries the maxima of their own waited descendants.
#include "tools/platform/process_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/child_signals.hpp"
#include "tools/platform/proc_status_linux.hpp"

extern char** environ;

namespace vantorel::tools::platform {
namespace {

using proc::parse_decimal;
using proc::status_kibibytes_as_bytes;
using proc::status_value;

// How often the tree is looked at while the program runs. Each look lists /proc
// and reads one short file per process of the tree (and per process not seen before).
constexpr long kSampleIntervalNanoseconds = 10'000'000;

struct ProcessSample {
    pid_t pid = 0;
    pid_t parent = 0;
    std::uint64_t resident = 0;             // bytes now (VmRSS)
    std::uint64_t resident_high_water = 0;  // bytes at the process's peak (VmHWM)
};

// Reads "/proc/{pid}/status": the parent, and the resident set now and at its peak
// (both 0 for a process without memory of its own, such as a zombie).
bool read_status(pid_t pid, ProcessSample& sample) {
    char path[64];
    char buffer[4096];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    std::string_view text = proc::read_file(path, buffer, sizeof buffer);
    sample.pid = pid;
    if (!parse_decimal(status_value(text, "PPid:"), sample.parent)) return false;
    sample.resident = status_kibibytes_as_bytes(text, "VmRSS:");
    sample.resident_high_water = status_kibibytes_as_bytes(text, "VmHWM:");
    return true;
}

// The peaks seen so far of the tool and its descendants. A process found outside
// the tree stays outside while it lives (orphans are handed to their nearest
// subreaper ancestor, which is never inside the tree for them), so it is not read
// again; that list is forgotten now and then, as its numbers may be reused.
class TreeSampler {
  public:
    TreeSampler() : self_(::getpid()) { proc_ = ::opendir("/proc"); }
    ~TreeSampler() {
        if (proc_) ::closedir(proc_);
    }
    TreeSampler(const TreeSampler&) = delete;
    TreeSampler& operator=(const TreeSampler&) = delete;

    void sample() {
        if (!proc_) return;
        if (++samples_ % kSamplesBetweenForgetting == 0) outsiders_.clear();
        read_processes_not_known_outside();
        mark_tree();
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < processes_.size(); ++i) {
            const ProcessSample& p = processes_[i];
            if (!in_tree_[i]) {
                if (parent_is_outside(p)) outsiders_.insert(p.pid);
                continue;
            }
            total += p.resident;
            peak_process_ = std::max(peak_process_, p.resident_high_water);
        }
        peak_tree_ = std::max(peak_tree_, total);
    }

    std::uint64_t peak_tree() const { return peak_tree_; }
    std::uint64_t peak_process() const { return peak_process_; }

  private:
    static constexpr unsigned kSamplesBetweenForgetting = 200;

    void read_processes_not_known_outside() {
        processes_.clear();
        ::rewinddir(proc_);
        while (const dirent* entry = ::readdir(proc_)) {
            pid_t pid = 0;
            ProcessSample sample;
            if (parse_decimal(std::string_view(entry->d_name), pid) && !outsiders_.contains(pid) &&
                read_status(pid, sample))
                processes_.push_back(sample);
        }
        listed_pids_.clear();
        for (const ProcessSample& p : processes_) listed_pids_.push_back(p.pid);
        std::sort(listed_pids_.begin(), listed_pids_.end());
    }

    // Whether a process that is not in the tree is known to stay out of it: its
    // parent was seen outside. Its parent may also have ended between the listing
    // and the reading, handing it to the tool; such a process is read again.
    bool parent_is_outside(const ProcessSample& p) const {
        return p.parent == 0 || outsiders_.contains(p.parent) ||
               std::binary_search(listed_pids_.begin(), listed_pids_.end(), p.parent);
    }

    // Marks the tool and every process whose chain of parents reaches it.
    void mark_tree() {
        in_tree_.assign(processes_.size(), false);
        tree_pids_.clear();
        tree_pids_.push_back(self_);
        for (bool grown = true; grown;) {
            grown = false;
            for (std::size_t i = 0; i < processes_.size(); ++i) {
                if (in_tree_[i]) continue;
                const ProcessSample& p = processes_[i];
                bool is_member = p.pid == self_ || std::find(tree_pids_.begin(), tree_pids_.end(),
                                                             p.parent) != tree_pids_.end();
                if (!is_member) continue;
                in_tree_[i] = true;
                if (p.pid != self_) tree_pids_.push_back(p.pid);
                grown = true;
            }
        }
    }

    pid_t self_;
    DIR* proc_ = nullptr;
    unsigned samples_ = 0;
    std::unordered_set<pid_t> outsiders_;
    std::vector<ProcessSample> processes_;
    std::vector<pid_t> listed_pids_;
    std::vector<bool> in_tree_;
    std::vector<pid_t> tree_pids_;
    std::uint64_t peak_tree_ = 0;
    std::uint64_t peak_process_ = 0;
};

// The tool's own peak resident set in bytes.
std::uint64_t own_peak() {
    ProcessSample self;
    return read_status(::getpid(), self) ? self.resident_high_water : 0;
}

// While alive: the tool is a child subreaper, SIGCHLD has its default action (an
// inherited "ignore" would make the kernel reap children unseen) and is blocked,
// so that the end of a child can be awaited with sigtimedwait. All is restored
// afterwards.
class ChildWatch {
  public:
    ChildWatch() {
        ::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigaction(SIGCHLD, &default_action, &old_action_);
        sigemptyset(&child_signal_);
        sigaddset(&child_signal_, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &child_signal_, &old_mask_);
    }
    ~ChildWatch() {
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        ::sigaction(SIGCHLD, &old_action_, nullptr);
        ::prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_);
    }
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    // Returns after a child has changed state or after `nanoseconds`.
    void wait_for_child_signal(long nanoseconds) const {
        timespec timeout{0, nanoseconds};
        ::sigtimedwait(&child_signal_, nullptr, &timeout);
    }

  private:
    int was_subreaper_ = 0;
    struct sigaction old_action_ {};
    sigset_t child_signal_{};
    sigset_t old_mask_{};
};

// Starts the program with an empty signal mask and SIGPIPE at its default action
// (the tool itself ignores SIGPIPE, and an ignored signal would stay ignored).
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, reset_child_signals(attributes));

    pid_t pid = 0;
    int status = ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (status != 0) return tl::unexpected(io_error(status));
    return pid;
}

// Reaps every child that has ended (the program and orphans handed to the tool);
// returns the program's wait status once it is among them.
std::optional<int> reap_ended_children(pid_t program) {
    std::optional<int> program_status;
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            if (pid == program) program_status = status;
            continue;
        }
        if (pid < 0 && errno == EINTR) continue;
        return program_status;
    }
}

// The largest peak resident set of the children waited for, in bytes.
std::uint64_t waited_children_peak() {
    rusage usage{};
    if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) return 0;
    return std::uint64_t(usage.ru_maxrss) * 1024;
}

}  // namespace

Result<TreeRun> run_accounted(const std::string& program, const std::vector<std::string>& args) {
    ChildWatch watch;
    TreeSampler sampler;
    auto pid = spawn(program, args);
    if (!pid) return tl::unexpected(pid.error());

    std::optional<int> status;
    for (;;) {
        status = reap_ended_children(*pid);
        if (status) break;
        sampler.sample();
        watch.wait_for_child_signal(kSampleIntervalNanoseconds);
    }

    TreeRun run;
    if (WIFEXITED(*status)) run.exit_code = WEXITSTATUS(*status);
    run.peak_process = std::max({sampler.peak_process(), own_peak(),
                                 waited_children_peak()});
    run.peak_tree = std::max(sampler.peak_tree(), run.peak_process);
    return run;
}

}  // namespace vantorel::tools::platform
