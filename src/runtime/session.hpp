// One run of recompiled guest code on the runtime core: the guest window with
// the linked modules and a stack, the entry tables of the compiled functions,
// the register record, and the dispatch loop that the top level and
// `vantorel_call` share.
//
// Guest conventions: execution starts with x30 = 0 and SP at the top of the
// guest stack, at `main`'s first instruction, or where the unconditional
// branches that begin there lead when no compiled function starts there; `svc #0x27` writes x1 bytes at guest x0 to the output;
// `svc #0x7` ends the run with exit code x0; a return to address 0 ends it with
// w0; an untranslated instruction, a trap, a resume or jump-table miss, an
// unknown call target or an unsupported svc ends it with exit code 71.
#pragma once

#include <array>
#include <csetjmp>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "loader/link.hpp"
#include "recomp/cpu_layout.hpp"
#include "runtime/cpu.hpp"
#include "runtime/guest_window.hpp"

namespace vantorel::runtime {

inline constexpr int kFaultExitCode = 71;
inline constexpr std::uint64_t kGuestStackBase = 0x7E'0000'0000;
inline constexpr std::uint64_t kGuestStackSize = 0x80'0000;  // 8 MiB
inline constexpr std::uint32_t kSvcExit = 0x7;
inline constexpr std::uint32_t kSvcWrite = 0x27;
// How many unconditional branches the start follows to a compiled function.
inline constexpr int kStartBranchSteps = 4;

// One call of a runtime entry point, recorded when tracing.
struct Event {
    recomp::RuntimeEntry entry;
    std::uint64_t address;  // the guest address passed (the target for calls)
    std::uint64_t value;    // the code, immediate, hint, register or word passed; 0 if none
    friend bool operator==(const Event&, const Event&) = default;
};

struct SessionOptions {
    std::string* output = nullptr;  // receives svc writes; standard output when none
    bool trace = false;             // record every entry-point call in `events`
    bool quiet = false;             // no fault message on standard error
    std::uint64_t stack_limit = 0;  // host stack limit; 0: a margin above this thread's stack end
};

class Session {
public:
    static Result<std::unique_ptr<Session>> create(std::vector<recomp::Entry> rows, SessionOptions options);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Maps every module of the image at its base, with its bytes.
    Result<void> load_image(const loader::LinkedImage& image);
    // The first instruction of `main`'s text, or an error when the image has no main.
    static Result<std::uint64_t> main_entry(const loader::LinkedImage& image);

    // Runs from `entry` until the guest ends; returns the exit code. A module's
    // first word is an unconditional B to its start routine: when no compiled
    // function starts at `entry`, the run goes on where such branches lead.
    int run(std::uint64_t entry);
    // Where a run from `entry` begins: `entry` itself, or the target of the
    // chain of unconditional branches there (at most kStartBranchSteps) that
    // first reaches a compiled function's start, or else the chain's last address.
    std::uint64_t start_address(std::uint64_t entry) const;
    // The same, but enters the function starting at `start` with `resume` first.
    int run_from(std::uint64_t start, std::uint64_t resume);
    // Enters the function that holds `target` (with resume 0 at its start) once;
    // an address no function holds ends the run. Every call through a register
    // comes here: a hit in the call cache goes straight to the function.
    void call(std::uint64_t target) {
        const CallCacheLine& line = call_cache_line(target);
        const recomp::Entry* row = line.row != nullptr && line.target == target ? line.row : row_for_call(target);
        row->function(&cpu_, target == row->addr ? 0 : target);
    }
    // Records why the run faults (printed on standard error unless quiet). The
    // caller then ends the run with `finish(kFaultExitCode)`: the text must not
    // live in a frame that `finish` jumps over.
    void report_fault(std::string reason);
    // Ends the run with `code`, back to `run`.
    [[noreturn]] void finish(int code);

    void record(recomp::RuntimeEntry entry, std::uint64_t address, std::uint64_t value) {
        if (options_.trace) [[unlikely]] add_event({entry, address, value});
    }
    // Names the probes; a probe that fires is reported on standard error by name.
    void set_probes(std::map<std::uint64_t, std::string> names) { probe_names_ = std::move(names); }
    void probe(std::uint64_t address);
    void write_output(std::uint64_t address, std::uint64_t length);

    Cpu& cpu() { return cpu_; }
    GuestWindow& window() { return window_; }
    const std::vector<Event>& events() const { return events_; }
    const std::string& fault() const { return fault_; }
    std::uint64_t yields() const { return yields_; }
    void count_yield() { ++yields_; }

private:
    Session(GuestWindow window, std::vector<recomp::Entry> rows, SessionOptions options);
    const recomp::Entry* find(std::uint64_t address) const;
    // `find` for a call that missed the call cache, which it fills; an address
    // no function holds ends the run.
    const recomp::Entry* row_for_call(std::uint64_t address);
    void add_event(const Event& event);
    // The instruction word at `address` when a loaded module holds it.
    std::optional<std::uint32_t> code_word(std::uint64_t address) const;
    std::uint64_t host_stack_limit() const;

    GuestWindow window_;
    std::vector<recomp::Entry> rows_;  // sorted by addr
    // The rows that calls reached lately, by target: a run belongs to one
    // thread, so each thread has its own. Calls through registers go to the
    // same few targets again and again, and a hit spares the search.
    struct CallCacheLine {
        std::uint64_t target = 0;
        const recomp::Entry* row = nullptr;
    };
    static constexpr std::size_t kCallCacheLines = 256;
    std::array<CallCacheLine, kCallCacheLines> call_cache_{};
    CallCacheLine& call_cache_line(std::uint64_t address) { return call_cache_[(address >> 2) % kCallCacheLines]; }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> loaded_;  // [begin, end) of each module's bytes
    SessionOptions options_;
    alignas(16) Cpu cpu_{};
    std::vector<Event> events_;
    std::string fault_;
    std::uint64_t yields_ = 0;
    std::map<std::uint64_t, std::string> probe_names_;
    int exit_code_ = 0;
    std::jmp_buf finish_point_{};
};

}  // namespace vantorel::runtime
