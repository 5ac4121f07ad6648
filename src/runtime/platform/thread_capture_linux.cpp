// Snapshots of the profiled thread through a real-time signal. The sampler asks
// with a sequence number and pthread_kill; the handler, on the profiled thread,
// claims the request, copies the instruction and stack pointers and the first
// stack words into one preallocated slot and posts a semaphore. It allocates
// nothing, takes no lock and leaves errno as it found it.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "runtime/platform/profile_platform.hpp"

namespace vantorel::runtime::platform {
namespace {

constexpr long kAnswerTimeoutNs = 100'000'000;

int sample_signal() { return SIGRTMIN + 4; }

// What the handler and the sampler share; one per process, since a handler has
// no other way to reach it.
struct SignalSlot {
    std::atomic<bool> taken{false};           // a thread is prepared for sampling
    std::atomic<pid_t> thread{0};             // its thread id; 0 when none
    std::atomic<std::uint64_t> request{0};    // the sequence number asked for; 0 once claimed or withdrawn
    std::uint64_t stack_low = 0, stack_end = 0;
    // Written by the handler that claimed a request, read by the sampler after
    // the post that follows.
    std::uint64_t answer = 0;
    StackSnapshot snapshot;
    sem_t answered;
};

SignalSlot g_slot;

void on_sample_signal(int, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    if (info->si_code == SI_TKILL && info->si_pid == ::getpid() &&
        g_slot.thread.load(std::memory_order_acquire) == ::gettid()) {
        if (const std::uint64_t sequence = g_slot.request.exchange(0, std::memory_order_acq_rel)) {
            const mcontext_t& registers = static_cast<const ucontext_t*>(context)->uc_mcontext;
            StackSnapshot& s = g_slot.snapshot;
            s.pc = std::uint64_t(registers.gregs[REG_RIP]);
            s.sp = std::uint64_t(registers.gregs[REG_RSP]);
            s.count = copy_stack_words(s.sp, g_slot.stack_low, g_slot.stack_end, s.words.data());
            g_slot.answer = sequence;
            ::sem_post(&g_slot.answered);
        }
    }
    errno = saved_errno;
}

timespec deadline_after(long nanoseconds) {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    t.tv_nsec += nanoseconds;
    t.tv_sec += t.tv_nsec / 1'000'000'000;
    t.tv_nsec %= 1'000'000'000;
    return t;
}

void wait_for_post() {
    while (::sem_wait(&g_slot.answered) != 0 && errno == EINTR) {
    }
}

class SignalCapture final : public ThreadCapture {
public:
    explicit SignalCapture(pthread_t thread) : thread_(thread) {}

    ~SignalCapture() override {
        // The handler stays installed: a late signal finds no thread and no request.
        g_slot.thread.store(0, std::memory_order_release);
        ::sem_destroy(&g_slot.answered);
        g_slot.taken.store(false, std::memory_order_release);
    }

    tl::expected<StackSnapshot, CaptureError> capture() override {
        while (::sem_trywait(&g_slot.answered) == 0) {
        }
        const std::uint64_t sequence = ++sequence_;
        g_slot.request.store(sequence, std::memory_order_release);
        if (const int error = ::pthread_kill(thread_, sample_signal()); error != 0) {
            if (!withdraw(sequence)) wait_for_post();
            return tl::unexpected(CaptureError{CaptureError::Signal, "pthread_kill", error});
        }
        const timespec deadline = deadline_after(kAnswerTimeoutNs);
        for (;;) {
            if (::sem_timedwait(&g_slot.answered, &deadline) == 0) {
                if (g_slot.answer == sequence) return g_slot.snapshot;
                continue;
            }
            if (errno == EINTR) continue;
            const int error = errno;
            if (withdraw(sequence)) return tl::unexpected(CaptureError{CaptureError::Answer, "sem_timedwait", error});
            // A handler claimed the request just now: its answer follows at once.
            wait_for_post();
            return g_slot.snapshot;
        }
    }

private:
    // Takes back an unanswered request; false when a handler has already claimed
    // it and is about to post.
    static bool withdraw(std::uint64_t sequence) {
        std::uint64_t expected = sequence;
        return g_slot.request.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }

    pthread_t thread_;
    std::uint64_t sequence_ = 0;
};

Result<std::pair<std::uint64_t, std::uint64_t>> calling_thread_stack() {
    pthread_attr_t attributes;
    if (const int error = ::pthread_getattr_np(::pthread_self(), &attributes); error != 0)
        return tl::unexpected(io_error(error));
    void* low = nullptr;
    std::size_t size = 0;
    const int error = ::pthread_attr_getstack(&attributes, &low, &size);
    ::pthread_attr_destroy(&attributes);
    if (error != 0) return tl::unexpected(io_error(error));
    const auto base = reinterpret_cast<std::uint64_t>(low);
    return std::pair(base, base + size);
}

Result<void> install_handler() {
    struct sigaction action {};
    action.sa_sigaction = on_sample_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(sample_signal(), &action, nullptr) != 0) return tl::unexpected(last_io_error());
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, sample_signal());
    if (const int error = ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr); error != 0)
        return tl::unexpected(io_error(error));
    return {};
}

}  // namespace

// Reads through volatile pointers so that the copy stays a plain loop, outside the
// sanitizers' view: the words may lie in a sanitizer's poisoned stack padding.
[[gnu::no_sanitize_address, gnu::no_sanitize_thread, gnu::no_sanitize_undefined]]
std::size_t copy_stack_words(std::uint64_t sp, std::uint64_t stack_low, std::uint64_t stack_end,
                             std::uint64_t* out) {
    if (sp < stack_low || sp >= stack_end) return 0;
    const std::size_t count = std::min<std::uint64_t>(kStackWords, (stack_end - sp) / 8);
    const volatile std::uint64_t* words = reinterpret_cast<const volatile std::uint64_t*>(sp);
    for (std::size_t i = 0; i < count; ++i) out[i] = words[i];
    return count;
}

Result<std::unique_ptr<ThreadCapture>> open_calling_thread() {
    if (g_slot.taken.exchange(true, std::memory_order_acq_rel)) return fail("another thread is being sampled");
    auto stack = calling_thread_stack();
    if (!stack) {
        g_slot.taken.store(false);
        return tl::unexpected(stack.error());
    }
    if (::sem_init(&g_slot.answered, 0, 0) != 0) {
        g_slot.taken.store(false);
        return tl::unexpected(last_io_error());
    }
    g_slot.stack_low = stack->first;
    g_slot.stack_end = stack->second;
    g_slot.request.store(0);
    auto capture = std::make_unique<SignalCapture>(::pthread_self());
    if (auto installed = install_handler(); !installed) return tl::unexpected(installed.error());
    g_slot.thread.store(::gettid(), std::memory_order_release);
    return std::unique_ptr<ThreadCapture>(std::move(capture));
}

std::optional<std::chrono::nanoseconds> calling_thread_cpu_time() {
    timespec t{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return std::nullopt;
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace vantorel::runtime::platform
