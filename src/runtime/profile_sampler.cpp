#include "runtime/profile_sampler.hpp"

#include <thread>

#include "common/error.hpp"
#include "common/output.hpp"
#include "runtime/cpu.hpp"

namespace vantorel::runtime {
namespace {

// One call form: `length` bytes ending at the return address; the first bytes
// must equal `bytes` after masking with `masks` (0xF8 leaves a register number free).
struct CallForm {
    std::size_t length;
    std::array<std::uint8_t, 3> bytes;
    std::array<std::uint8_t, 3> masks;
    std::size_t fixed;  // how many of `bytes` are tested
};

constexpr CallForm kCallForms[] = {
    {5, {0xE8}, {0xFF}, 1},                    // call rel32
    {6, {0xFF, 0x15}, {0xFF, 0xFF}, 2},        // call [rip + disp32]
    {6, {0xFF, 0x90}, {0xFF, 0xF8}, 2},        // call [reg + disp32]
    {4, {0xFF, 0x54}, {0xFF, 0xFF}, 2},        // call [base + index + disp8]
    {3, {0xFF, 0x50}, {0xFF, 0xF8}, 2},        // call [reg + disp8]
    {2, {0xFF, 0x10}, {0xFF, 0xF8}, 2},        // call [reg]
    {2, {0xFF, 0xD0}, {0xFF, 0xF8}, 2},        // call reg
    {3, {0x41, 0xFF, 0x10}, {0xFF, 0xFF, 0xF8}, 3},  // call [r8-r15]
    {3, {0x41, 0xFF, 0xD0}, {0xFF, 0xFF, 0xF8}, 3},  // call r8-r15
};

bool matches(const CallForm& form, std::span<const std::uint8_t, 6> before) {
    const std::uint8_t* start = before.data() + before.size() - form.length;
    for (std::size_t i = 0; i < form.fixed; ++i)
        if ((start[i] & form.masks[i]) != form.bytes[i]) return false;
    return true;
}

bool is_return_address(std::uint64_t word, MemoryView& memory) {
    if (word < 0x10000) return false;
    const std::optional<MemoryRegion> region = memory.region_at(word);
    if (!region || !region->executable || word - 6 < region->base) return false;
    std::array<std::uint8_t, 6> before{};
    return memory.read(word - 6, before) && ends_with_call(before);
}

// Register 30 of the guest's register record, which the guest may be changing.
std::uint64_t guest_x30() {
    const Cpu* cpu = guest_cpu_hook.load(std::memory_order_relaxed);
    return cpu ? __atomic_load_n(&cpu->x[30], __ATOMIC_RELAXED) : 0;
}

}  // namespace

std::size_t ProfileSampleHash::operator()(const ProfileSample& s) const noexcept {
    std::uint64_t h = 0;
    for (std::uint64_t v : {s.thread, s.pc, s.x30, s.ret}) h = (h ^ v) * 0x9E3779B97F4A7C15u + (h >> 29);
    return std::size_t(h);
}

bool ends_with_call(std::span<const std::uint8_t, 6> before) {
    for (const CallForm& form : kCallForms)
        if (matches(form, before)) return true;
    return false;
}

std::uint64_t find_return_address(std::span<const std::uint64_t> words, MemoryView& memory) {
    for (std::uint64_t word : words)
        if (is_return_address(word, memory)) return word;
    return 0;
}

SampleTable profiler_sample_loop(const std::atomic<bool>& stop, ThreadCapture& thread, MemoryView& memory) {
    SampleTable table;
    while (!stop.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        memory.start_cycle();
        auto snapshot = thread.capture();
        if (!snapshot) {
            const CaptureError& e = snapshot.error();
            if (e.kind == CaptureError::Answer && !table.empty()) continue;
            print_err("vantorel: --profile: {}: {}\n", e.call, io_error(e.errnum).message);
            break;
        }
        const std::uint64_t x30 = guest_x30();
        const std::uint64_t guest_thread = guest_thread_hook.load(std::memory_order_relaxed);
        const std::uint64_t ret =
            find_return_address(std::span(snapshot->words.data(), snapshot->count), memory);
        ++table[ProfileSample{guest_thread, snapshot->pc, x30, ret}];
    }
    return table;
}

}  // namespace vantorel::runtime
