/*
 * Sets up and drives one run of recompiled guest code. `create` reserves the guest window, sorts
 * the entry rows by address so that `find` can binary-search them, and maps the guest stack;
 * `load_image` then copies each module's bytes into the window and records their ranges, which
 * `code_word` reads. `run` picks the start through `start_address`, and `run_from` keeps calling
 * the function at `cpu_.pc` until it is 0. Faults and exits go through `finish`, which jumps back
 * to the `setjmp` in `run_from`, so `finish` may only be reached while a `run_from` is active.
 */
#include "runtime/session.hpp"

#include "common/output.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vantorel::runtime {

Result<std::unique_ptr<Session>> Session::create(std::vector<recomp::Entry> rows, SessionOptions options) {
    auto window = GuestWindow::reserve();
    if (!window) return tl::unexpected(window.error());
    // `find` uses `upper_bound` on `rows_`, so this sort must happen before any lookup.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.addr < b.addr; });
    std::unique_ptr<Session> session(new Session(std::move(*window), std::move(rows), options));
    auto stack = session->window_.map(kGuestStackBase, kGuestStackSize);
    if (!stack) return tl::unexpected(stack.error());
    return session;
}

Session::Session(GuestWindow window, std::vector<recomp::Entry> rows, SessionOptions options)
    : window_(std::move(window)), rows_(std::move(rows)), options_(options) {
    cpu_.memory_base = window_.base();
    cpu_.session = this;
}

Result<void> Session::load_image(const loader::LinkedImage& image) {
    for (const loader::LinkedModule& module : image.modules) {
        const auto& bytes = module.module.image;
        // An empty module gets no mapping and no range in `loaded_`, so `code_word` never reads
        // inside it.
        if (bytes.empty()) continue;
        auto mapped = window_.map(module.base, bytes.size());
        if (!mapped) return tl::unexpected(with_context(module.name, mapped.error()));
        std::memcpy(window_.bytes(module.base, bytes.size()).data(), bytes.data(), bytes.size());
        loaded_.emplace_back(module.base, module.base + bytes.size());
    }
    return {};
}

Result<std::uint64_t> Session::main_entry(const loader::LinkedImage& image) {
    for (const loader::LinkedModule& module : image.modules) {
        // The first module named "main" wins; its entry is its base plus the offset of its text.
        if (module.name == "main") return module.base + module.module.text.offset;
    }
    return fail("the image has no main module");
}

const recomp::Entry* Session::find(std::uint64_t address) const {
    // `after` is the first row starting above `address`, so the row before it is the last one
    // starting at or below it. Example: with rows at 0x1000 (len 0x40) and 0x2000, the address
    // 0x1010 gives the 0x1000 row (0x10 < 0x40), and 0x1050 gives null.
    auto after = std::upper_bound(rows_.begin(), rows_.end(), address,
                                  [](std::uint64_t a, const recomp::Entry& row) { return a < row.addr; });
    if (after == rows_.begin()) return nullptr;
    const recomp::Entry& row = *(after - 1);
    if (address - row.addr >= row.len) return nullptr;
    return &row;
}

// A margin above the lowest address of this thread's stack: generated code
// stops starting tail transfers below it.
std::uint64_t Session::host_stack_limit() const {
    pthread_attr_t attributes;
    void* low = nullptr;
    std::size_t size = 0;
    // When the attributes cannot be read, `low` stays null and the result is 0.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstack(&attributes, &low, &size);
        pthread_attr_destroy(&attributes);
    }
    if (low == nullptr) return 0;
    // The margin is the larger of 256 KiB and a quarter of the stack: an 8 MiB stack gets 2 MiB,
    // and a 512 KiB stack gets 256 KiB.
    const std::uint64_t margin = std::max<std::uint64_t>(256 * 1024, size / 4);
    return reinterpret_cast<std::uint64_t>(low) + margin;
}

std::optional<std::uint32_t> Session::code_word(std::uint64_t address) const {
    if (address % 4 != 0) return std::nullopt;
    for (auto [begin, end] : loaded_) {
        // The `end - address < 4` test rejects a word that would run past the module's last byte.
        if (address < begin || address >= end || end - address < 4) continue;
        std::uint32_t word = 0;
        std::memcpy(&word, window_.bytes(address, 4).data(), 4);
        return word;
    }
    return std::nullopt;
}

std::uint64_t Session::start_address(std::uint64_t entry) const {
    constexpr std::uint32_t kBranchMask = 0xFC00'0000;
    constexpr std::uint32_t kBranch = 0x1400'0000;  // B imm26
    std::uint64_t at = entry;
    for (int step = 0; step < kStartBranchSteps; ++step) {
        // The chain stops as soon as `at` is a compiled function's start, so an entry that already
        // is one is returned unchanged.
        if (const recomp::Entry* row = find(at); row != nullptr && row->addr == at) break;
        const std::optional<std::uint32_t> word = code_word(at);
        if (!word || (*word & kBranchMask) != kBranch) break;
        // imm26 counts words, signed.
        const auto words = static_cast<std::int64_t>(static_cast<std::uint64_t>(*word) << 38) >> 38;
        at += static_cast<std::uint64_t>(words * 4);
    }
    return at;
}

int Session::run(std::uint64_t entry) { return run_from(start_address(entry), 0); }

int Session::run_from(std::uint64_t start, std::uint64_t resume) {
    // With x30 = 0, the guest's final return sets pc to 0, which ends the loop below.
    cpu_.x[30] = 0;
    cpu_.x[31] = kGuestStackBase + kGuestStackSize;
    cpu_.pc = start;
    cpu_.stack_limit = options_.stack_limit != 0 ? options_.stack_limit : host_stack_limit();
    // A nonzero return means `finish` jumped back here, with the code already stored in
    // `exit_code_`.
    if (setjmp(finish_point_) != 0) return exit_code_;
    if (resume != 0) {
        const recomp::Entry* row = find(start);
        if (row == nullptr) {
            report_fault(fmt::format("unknown call target {:#x}", start));
            finish(kFaultExitCode);
        }
        row->function(&cpu_, resume);
    }
    while (cpu_.pc != 0) call(cpu_.pc);
    return static_cast<int>(static_cast<std::uint32_t>(cpu_.x[0]));
}

const recomp::Entry* Session::row_for_call(std::uint64_t address) {
    const recomp::Entry* row = find(address);
    if (row == nullptr) {
        report_fault(fmt::format("unknown call target {:#x}", address));
        finish(kFaultExitCode);
    }
    call_cache_line(address) = {address, row};
    return row;
}

void Session::add_event(const Event& event) { events_.push_back(event); }

void Session::report_fault(std::string reason) {
    // The reason is stored before the quiet check, so `fault()` returns it even in quiet mode.
    fault_ = std::move(reason);
    if (options_.quiet) return;
    const std::string line = fmt::format("guest fault: {}\n", fault_);
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

void Session::finish(int code) {
    // This must be set before the jump, because the `setjmp` branch in `run_from` returns it.
    exit_code_ = code;
    std::longjmp(finish_point_, 1);
}

void Session::probe(std::uint64_t address) {
    record(recomp::RuntimeEntry::Probe, address, 0);
    if (auto name = probe_names_.find(address); name != probe_names_.end())
        print_err("probe {} at {:#x}\n", name->second, address);
}

void Session::write_output(std::uint64_t address, std::uint64_t length) {
    auto bytes = window_.bytes(address, length);
    // A span shorter than `length` means the range leaves the guest window.
    if (bytes.size() != length) {
        report_fault(fmt::format("write outside guest memory at {:#x}", address));
        finish(kFaultExitCode);
    }
    if (options_.output != nullptr) {
        options_.output->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
    }
    std::size_t done = 0;
    // The loop retries partial writes; any write returning 0 or an error ends the run with a
    // fault.
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            report_fault("standard output cannot be written");
            finish(kFaultExitCode);
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace vantorel::runtime
