// Test-side builders of command streams: method headers, macro groups, and the
// text of a segment's events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/debug_text.hpp"
#include "gpu/gpu_event.hpp"
#include "gpu/method_writes.hpp"
#include "gpu/mme.hpp"
#include "gpu/pushbuf.hpp"

namespace vantorel::gpu::testing {

// The value is shifted into bits 29-31 of a method header.
enum Opcode : std::uint32_t { kIncrementing = 1, kNonIncrementing = 3, kImmediate = 4, kIncrementOnce = 5, kEnd = 7 };

// A method header; `method` is a byte address.
inline std::uint32_t header(std::uint32_t opcode, std::uint32_t subchannel, std::uint32_t method, std::uint32_t count) {
    // Count takes 13 bits at 16, subchannel 3 bits at 13, and the word address 12 bits at 0;
    // header(kIncrementing, 0, 0x114, 1) = 0x20000000 | 0x10000 | 0x45 = 0x20010045.
    return opcode << 29 | (count & 0x1FFF) << 16 | (subchannel & 7) << 13 | ((method / 4) & 0xFFF);
}

// A macro group's 96 bits as its three instruction words: bits 64-95, 32-63, 0-31.
struct GroupBits {
    // unsigned __int128 is a GCC/Clang extension; only the low 96 bits are used.
    unsigned __int128 bits = 0;
    GroupBits& set(int low, int count, std::uint32_t value) {
        // The field is cleared before the masked value is ORed in, so setting it twice keeps the
        // last value and high bits of `value` beyond `count` are dropped.
        const unsigned __int128 mask = ((unsigned __int128)1 << count) - 1;
        bits = (bits & ~(mask << low)) | ((unsigned __int128)(value)&mask) << low;
        return *this;
    }
    GroupBits& end_next() { return set(0, 1, 1); }
    GroupBits& pred(std::uint32_t mode, std::uint32_t reg) { return set(1, 4, mode).set(5, 5, reg); }
    GroupBits& alu(int k, std::uint32_t op, std::uint32_t dst, std::uint32_t a, std::uint32_t b, std::uint32_t imm) {
        // ALU slot k starts at bit 10 + 36k and takes 36 bits: op, dst, a and b of 5 bits each,
        // then a 16-bit immediate. k is 0 or 1, filling bits 10-81.
        const int base = 10 + 36 * k;
        return set(base, 5, op).set(base + 5, 5, dst).set(base + 10, 5, a).set(base + 15, 5, b).set(base + 20, 16, imm);
    }
    GroupBits& out(int k, std::uint32_t method, std::uint32_t emit) {
        // Output slots sit at 82 + 7k, so k = 0 and 1 fill bits 82-95.
        return set(82 + 7 * k, 3, method).set(85 + 7 * k, 4, emit);
    }
    std::vector<std::uint32_t> words() const {
        return {std::uint32_t(bits >> 64), std::uint32_t(bits >> 32), std::uint32_t(bits)};
    }
};

// ALU operation numbers the tests use.
enum AluOp : std::uint32_t {
    kAdd = 0, kSub = 2, kLoop = 23, kJump = 24, kBranchEq = 29, kDataRead = 30, kDataWrite = 31
};
constexpr std::uint32_t kZero = 24, kImm = 25, kLoad0 = 28, kLoad1 = 29;

// The words that bind `class_id` to a subchannel.
inline std::vector<std::uint32_t> bind(std::uint32_t subchannel, std::uint32_t class_id) {
    return {header(kIncrementing, subchannel, 0, 1), class_id};
}

// The words that upload groups at group `at` as macro `macro`.
inline std::vector<std::uint32_t> upload(std::uint32_t subchannel, std::uint32_t macro, std::uint32_t at,
                                         const std::vector<GroupBits>& groups) {
    // The start group goes to 0x114, then 3 words per group stream into 0x118 without advancing;
    // two groups give a count of 6.
    std::vector<std::uint32_t> words = {header(kIncrementing, subchannel, 0x114, 1), at,
                                        header(kNonIncrementing, subchannel, 0x118, std::uint32_t(3 * groups.size()))};
    for (const GroupBits& g : groups)
        for (std::uint32_t w : g.words()) words.push_back(w);
    // Two incrementing words write `macro` to 0x11C and `at` to 0x120.
    words.insert(words.end(), {header(kIncrementing, subchannel, 0x11C, 2), macro, at});
    return words;
}

// Concatenates the parts in the order given.
inline std::vector<std::uint32_t> join(std::initializer_list<std::vector<std::uint32_t>> parts) {
    std::vector<std::uint32_t> words;
    for (const auto& part : parts) words.insert(words.end(), part.begin(), part.end());
    return words;
}

inline std::vector<std::string> texts(const std::vector<GpuEvent>& events, bool hex = true) {
    std::vector<std::string> lines;
    // `hex` picks debug_hex_text over debug_text for every event.
    for (const GpuEvent& event : events) lines.push_back(hex ? debug_hex_text(event) : debug_text(event));
    return lines;
}

inline CommandProcessor traced_processor() {
    CommandProcessor processor = new_command_processor();
    // Engages the processor's trace member with a default value.
    processor.trace.emplace();
    return processor;
}

}  // namespace vantorel::gpu::testing
