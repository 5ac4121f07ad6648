// The sampler's side of the profiler with its platform replaced: the return-address
// search over a fake memory map, the stack copy, and the sampling loop over
// scripted snapshots and failures.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "runtime/cpu.hpp"
#include "runtime/platform/profile_platform.hpp"
#include "runtime/profile_sampler.hpp"

namespace vantorel::runtime {
namespace {

// A region covers the half-open range base to base + bytes.size(), so an empty byte vector makes a
// region that no address falls in.
struct FakeRegion {
    std::uint64_t base;
    std::vector<std::uint8_t> bytes;
    bool executable;
};

// Regions with contents; reads must lie inside one region.
class FakeMemory : public MemoryView {
public:
    explicit FakeMemory(std::vector<FakeRegion> regions) : regions_(std::move(regions)) {}
    // Reports the base and executability of the region that holds the address, or nullopt when no
    // region does, so an address between regions counts as unmapped.
    std::optional<MemoryRegion> region_at(std::uint64_t a) override {
        const FakeRegion* r = find(a);
        if (r) return MemoryRegion{r->base, r->executable};
        return std::nullopt;
    }
    // The whole read must fit in the region that holds its first byte, even when another region
    // starts right after it. For example, 4 bytes at kCode + 0x1FE in a 0x200-byte region end at
    // 0x202 and fail.
    bool read(std::uint64_t a, std::span<std::uint8_t> out) override {
        const FakeRegion* r = find(a);
        if (!r || a + out.size() > r->base + r->bytes.size()) return false;
        std::memcpy(out.data(), r->bytes.data() + (a - r->base), out.size());
        return true;
    }

private:
    // A linear search that returns the first matching region, so for overlapping regions the one
    // listed earlier wins.
    const FakeRegion* find(std::uint64_t a) const {
        for (const FakeRegion& r : regions_)
            if (a >= r.base && a < r.base + r.bytes.size()) return &r;
        return nullptr;
    }
    std::vector<FakeRegion> regions_;
};

// The test cases below place return addresses in regions at these bases.
constexpr std::uint64_t kCode = 0x400000;
constexpr std::uint64_t kData = 0x600000;

// A code region whose bytes at offset 0x100 - n.. are `call` (so that 0x100 is
// the address behind it), the rest 0xCC; and a data region with the same bytes.
FakeMemory memory_with(std::vector<std::uint8_t> call, std::uint64_t at = 0x100) {
    // The 0xCC filler matches none of the call patterns in the cases below, so only the copied
    // bytes can make a word pass.
    std::vector<std::uint8_t> bytes(0x200, 0xCC);
    // The copy ends exactly at offset at. A 5-byte call rel32 with at = 0x100 fills offsets 0xFB
    // to 0xFF. An empty call copies nothing.
    std::copy(call.begin(), call.end(), bytes.begin() + std::ptrdiff_t(at - call.size()));
    // All three regions hold the same bytes, so the cases differ only in the checks on the region:
    // kData is not executable, and 0x8000 is executable but lies below the 0x10000 bound the last
    // case tests.
    return FakeMemory({{kCode, bytes, true}, {kData, bytes, false}, {0x8000, bytes, true}});
}

TEST(ProfileReturnAddress, CallFormsAndRegionTests) {
    const struct {
        const char* what;
        std::vector<std::uint8_t> call;
        // The single stack word handed to find_return_address, and the return value expected when
        // taken is true.
        std::uint64_t word;
        bool taken;
    } cases[] = {
        {"call rel32", {0xE8, 1, 2, 3, 4}, kCode + 0x100, true},
        {"call [rip + disp32]", {0xFF, 0x15, 1, 2, 3, 4}, kCode + 0x100, true},
        {"call [rax + disp32]", {0xFF, 0x90, 1, 2, 3, 4}, kCode + 0x100, true},
        {"call [rdi + disp32]", {0xFF, 0x97, 1, 2, 3, 4}, kCode + 0x100, true},
        {"call [base + index + disp8]", {0xFF, 0x54, 0x24, 8}, kCode + 0x100, true},
        {"call [rbx + disp8]", {0xFF, 0x53, 8}, kCode + 0x100, true},
        {"call [rcx]", {0xFF, 0x11}, kCode + 0x100, true},
        {"call rdx", {0xFF, 0xD2}, kCode + 0x100, true},
        {"call [r9]", {0x41, 0xFF, 0x11}, kCode + 0x100, true},
        {"call r11", {0x41, 0xFF, 0xD3}, kCode + 0x100, true},
        // FF 54 is a 4-byte call (SIB and disp8), yet 3 bytes past it passes as
        // FF 50+r with one byte: the test is a pattern test.
        {"FF 54 and one byte, no call", {0xFF, 0x54, 0x24}, kCode + 0x100, true},
        {"jmp rdx (FF E2)", {0xFF, 0xE2}, kCode + 0x100, false},
        {"call rel32 one byte off", {0xE8, 1, 2, 3, 4, 5}, kCode + 0x100, false},
        {"no call before", {}, kCode + 0x100, false},
        {"in a readable, non-executable region", {0xE8, 1, 2, 3, 4}, kData + 0x100, false},
        {"in no region", {0xE8, 1, 2, 3, 4}, 0x900000, false},
        {"below 0x10000", {0xE8, 1, 2, 3, 4}, 0x8000 + 0x100, false},
    };
    // Each case builds its own memory, so bytes from one call pattern never carry over into the
    // next.
    for (const auto& c : cases) {
        FakeMemory memory = memory_with(c.call);
        const std::uint64_t words[] = {c.word};
        // A word that does not pass must give 0, not some other word.
        EXPECT_EQ(find_return_address(words, memory), c.taken ? c.word : 0) << c.what;
    }
}

// With the 6-byte window that the comment above describes: at = 2 puts the window at kCode - 4,
// below the region, so the search rejects it. At = 6 starts the window exactly at kCode, so the
// search accepts it.
TEST(ProfileReturnAddress, SixBytesAfterTheRegionStart) {
    // call reg at the very start of the region: its return address is 2 bytes in,
    // but the test reads 6 bytes before it, which would start below the region.
    FakeMemory memory = memory_with({0xFF, 0xD0}, 2);
    const std::uint64_t early[] = {kCode + 2};
    EXPECT_EQ(find_return_address(early, memory), 0u);
    FakeMemory later = memory_with({0xFF, 0xD0}, 6);
    const std::uint64_t six[] = {kCode + 6};
    EXPECT_EQ(find_return_address(six, later), kCode + 6);
}

// E8 at 0xFB ends a call rel32 at 0x100, and FF D0 at 0x17E ends a call reg at 0x180. The words 0
// and 0x1234 lie in no region, and kCode + 0x50 has only filler before it.
TEST(ProfileReturnAddress, FirstPassingWordInStackOrder) {
    std::vector<std::uint8_t> bytes(0x200, 0xCC);
    bytes[0x100 - 5] = 0xE8;
    bytes[0x180 - 2] = 0xFF;
    bytes[0x180 - 1] = 0xD0;
    FakeMemory memory({{kCode, bytes, true}});
    const std::uint64_t words[] = {0, 0x1234, kCode + 0x50, kCode + 0x180, kCode + 0x100};
    // Both kCode + 0x180 and kCode + 0x100 pass, but the one that comes first in the array is
    // returned.
    EXPECT_EQ(find_return_address(words, memory), kCode + 0x180);
    // The first three words alone hold no passing word, so the result is 0.
    EXPECT_EQ(find_return_address(std::span(words, 3), memory), 0u);
}

TEST(ProfileStackCopy, WordsUpToTheStackEnd) {
    std::uint64_t stack[32];
    for (std::uint64_t i = 0; i < 32; ++i) stack[i] = 100 + i;
    const auto low = reinterpret_cast<std::uint64_t>(&stack[0]);
    const std::uint64_t end = low + sizeof stack;
    std::uint64_t out[kStackWords] = {};
    // end - 40 is 216 bytes above low, which is stack[27]. The copy therefore holds 5 words, 127
    // to 131, and stops at end.
    EXPECT_EQ(platform::copy_stack_words(end - 40, low, end, out), 5u);
    EXPECT_EQ(out[0], 127u);
    EXPECT_EQ(out[4], 131u);
    // 32 words lie between low and end, but only 16 come back, so the copy is capped.
    EXPECT_EQ(platform::copy_stack_words(low, low, end, out), 16u);
    EXPECT_EQ(out[15], 115u);
    // A start at end or below low gives no words.
    EXPECT_EQ(platform::copy_stack_words(end, low, end, out), 0u);
    EXPECT_EQ(platform::copy_stack_words(low - 8, low, end, out), 0u);
}

// Snapshots and failures in a given order; the stop flag is set once they run out.
class ScriptedCapture : public ThreadCapture {
public:
    ScriptedCapture(std::deque<tl::expected<StackSnapshot, CaptureError>> script, std::atomic<bool>& stop)
        : script_(std::move(script)), stop_(stop) {}
    // The stop flag is set when the last entry is handed out. A loop that checks stop between
    // captures therefore makes one call per entry, unless a failure ends it sooner.
    tl::expected<StackSnapshot, CaptureError> capture() override {
        ++calls;
        auto next = script_.front();
        script_.pop_front();
        if (script_.empty()) stop_ = true;
        return next;
    }
    // The tests read this count to see after which capture the loop ended.
    int calls = 0;

private:
    std::deque<tl::expected<StackSnapshot, CaptureError>> script_;
    // This holds a reference, so the test's flag must outlive the capture.
    std::atomic<bool>& stop_;
};

// A snapshot with only the pc set, with no stack words and a count of 0, so no return address can
// be found.
StackSnapshot at_pc(std::uint64_t pc) { return StackSnapshot{pc, 0, {}, 0}; }
// An Answer failure carrying ETIMEDOUT. The loop prints it as "Connection timed out (os error
// 110)".
tl::unexpected<CaptureError> no_answer() {
    return tl::unexpected(CaptureError{CaptureError::Answer, "sem_timedwait", ETIMEDOUT});
}

TEST(ProfileSampleLoop, CountsSamplesAndSkipsLateFailures) {
    std::atomic<bool> stop{false};
    // Two samples at 0x10, a timeout, then one at 0x20. A timeout after samples have been taken is
    // skipped without printing, and capturing goes on.
    ScriptedCapture thread({at_pc(0x10), at_pc(0x10), no_answer(), at_pc(0x20)}, stop);
    // With no regions every word fails the region test, so each sample's return address stays 0.
    FakeMemory memory({});
    testing::internal::CaptureStderr();
    const SampleTable table = profiler_sample_loop(stop, thread, memory);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(thread.calls, 4);
    ASSERT_EQ(table.size(), 2u);
    // The sample fields are, in order, thread, pc, x30 and return address. Identical samples are
    // counted under one key.
    EXPECT_EQ(table.at(ProfileSample{0, 0x10, 0, 0}), 2u);
    EXPECT_EQ(table.at(ProfileSample{0, 0x20, 0, 0}), 1u);
}

TEST(ProfileSampleLoop, FailuresThatEndSampling) {
    std::atomic<bool> stop{false};
    // A timeout on the very first capture ends sampling with a message. The second entry is never
    // read, which is why calls is 1 and stop stays false.
    ScriptedCapture early({no_answer(), at_pc(0x10)}, stop);
    FakeMemory memory({});
    testing::internal::CaptureStderr();
    EXPECT_TRUE(profiler_sample_loop(stop, early, memory).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vantorel: --profile: sem_timedwait: Connection timed out (os error 110)\n");
    EXPECT_EQ(early.calls, 1);

    stop = false;
    // A Signal failure ends sampling even after a successful sample. The trailing at_pc entry is
    // never captured.
    ScriptedCapture signal({at_pc(0x10), tl::unexpected(CaptureError{CaptureError::Signal, "pthread_kill", ESRCH}),
                            at_pc(0x10)},
                           stop);
    testing::internal::CaptureStderr();
    // Only the first 0x10 sample is kept, since the loop ended before the third entry.
    EXPECT_EQ(profiler_sample_loop(stop, signal, memory).size(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vantorel: --profile: pthread_kill: No such process (os error 3)\n");
    EXPECT_EQ(signal.calls, 2);
}

TEST(ProfileSampleLoop, GuestHooksAndReturnAddress) {
    std::vector<std::uint8_t> bytes(0x200, 0xCC);
    // E8 at 0xFB makes kCode + 0x100 a word that passes the return-address test.
    bytes[0x100 - 5] = 0xE8;
    FakeMemory memory({{kCode, bytes, true}});
    StackSnapshot snapshot = at_pc(0x30);
    snapshot.words = {7, kCode + 0x100};
    snapshot.count = 2;
    // Same words as snapshot, but count 1 limits the search to the word 7, so no return address is
    // found.
    StackSnapshot one_word = snapshot;
    one_word.count = 1;  // the return address lies beyond the copied words

    auto cpu = std::make_unique<Cpu>();
    cpu->x[30] = 0x7100004444;
    // While these hooks are set, every sample takes its thread from guest_thread_hook and its x30
    // from the hooked Cpu. cpu must stay alive until the hook is cleared.
    guest_cpu_hook = cpu.get();
    guest_thread_hook = 12;
    std::atomic<bool> stop{false};
    ScriptedCapture thread({snapshot, one_word}, stop);
    const SampleTable table = profiler_sample_loop(stop, thread, memory);
    // The hooks are cleared right after the loop, so later tests in the same process see thread 0
    // and x30 0.
    guest_cpu_hook = nullptr;
    guest_thread_hook = 0;
    // The two snapshots differ only in the return address found, so they land as two entries of
    // count 1.
    EXPECT_EQ(table.at(ProfileSample{12, 0x30, 0x7100004444, kCode + 0x100}), 1u);
    EXPECT_EQ(table.at(ProfileSample{12, 0x30, 0x7100004444, 0}), 1u);
}

}  // namespace
}  // namespace vantorel::runtime
