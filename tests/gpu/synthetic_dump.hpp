// A synthetic GPFIFO dump of typical macro traffic, shared by the gpfifo
// benchmark and tests: thousands of entries calling three macros (a loop that
// emits one method per parameter, a branchy state setter, a memory read into the
// FIFO) among plain methods and draws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "command_stream.hpp"

namespace vantorel::gpu::testing {

using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kAnd = 12, kOr = 14, kNop = 7;

// Macro 0: the first parameter is a count; one method per further parameter.
inline std::vector<GroupBits> loop_macro() {
    return {GroupBits().alu(0, kLoop, kZero, kLoad0, kZero, 2).alu(1, kNop, 0, 0, 0, 0x1000 | 0xA00).out(0, 6, 0),
            GroupBits().out(0, 0, 3), GroupBits().end_next(), GroupBits()};
}

// Macro 1: the first parameter is a mask; each of its four bits takes the next
// parameter into its own state method, skipped by a branch when clear.
inline std::vector<GroupBits> setter_macro() {
    std::vector<GroupBits> groups = {GroupBits().alu(0, kAdd, 1, kLoad0, kZero, 0)};
    for (std::uint32_t bit = 0; bit < 4; ++bit) {
        groups.push_back(GroupBits().alu(0, kAnd, 2, 1, kImm, 1u << bit));
        groups.push_back(GroupBits().alu(0, kBranchEq, 0, 2, kZero, 0x8000 | 2));
        groups.push_back(GroupBits().alu(0, kNop, 0, 0, 0, 0x980 + bit).out(0, 5, 3));
    }
    groups.push_back(GroupBits().end_next());
    groups.push_back(GroupBits());
    return groups;
}

// Macro 2: reads as many words as its parameter says into the FIFO, then emits
// each of them.
inline std::vector<GroupBits> read_macro() {
    return {GroupBits().alu(0, kNop, 0, 0, 0, 0x560 / 4).alu(1, kAdd, 1, kLoad0, kZero, 0).out(0, 5, 3),
            GroupBits().alu(0, kLoop, kZero, 1, kZero, 2).alu(1, kNop, 0, 0, 0, 0x1000 | 0xB00).out(0, 6, 0),
            GroupBits().out(0, 0, 3), GroupBits().end_next(), GroupBits()};
}

inline void call(Words& words, std::uint32_t macro, const Words& parameters) {
    words.push_back(header(kIncrementing, 0, 0x3800 + 8 * macro, 1));
    words.push_back(parameters[0]);
    if (parameters.size() > 1) {
        words.push_back(header(kNonIncrementing, 0, 0x3804 + 8 * macro, std::uint32_t(parameters.size() - 1)));
        words.insert(words.end(), parameters.begin() + 1, parameters.end());
    }
}

struct Dump {
    std::vector<Words> entries;
    std::uint64_t calls = 0;
};

// With `plain` the dump has no memory reads and no draws, whose events are the
// only things a replay allocates beyond the segment copies.
inline Dump build_dump(std::size_t entry_count, std::size_t calls_per_entry, bool plain) {
    std::mt19937 random(7);
    Dump dump;
    dump.entries.push_back(join({bind(0, 0xB197), upload(0, 0, 0, loop_macro()), upload(0, 1, 8, setter_macro()),
                                 upload(0, 2, 32, read_macro()),
                                 {header(kIncrementing, 0, 0x550, 2), 0, 0x10000, header(kIncrementing, 0, 0x121C, 1), 1}}));
    for (std::size_t e = 0; e < entry_count; ++e) {
        Words words = {header(kIncrementing, 0, 0x1C00, 4), 0x1010, 0, 0x100000, 0,  // plain state
                       header(kImmediate, 0, 0x1618, 5)};
        for (std::size_t c = 0; c < calls_per_entry; ++c) {
            const std::uint32_t shape = std::uint32_t(random() % (plain ? 7 : 8));
            if (shape < 5) {
                const std::uint32_t n = 3 + std::uint32_t(random() % 62);  // 4-64 parameters with the count
                Words parameters = {n};
                for (std::uint32_t i = 0; i < n; ++i) parameters.push_back(std::uint32_t(random()));
                call(words, 0, parameters);
            } else if (shape < 7) {
                Words parameters = {0xF};
                for (int i = 0; i < 4; ++i) parameters.push_back(std::uint32_t(random()));
                parameters[0] = std::uint32_t(random() % 16);
                call(words, 1, parameters);
            } else {
                call(words, 2, {4 + std::uint32_t(random() % 12)});
            }
            ++dump.calls;
        }
        if (!plain && e % 16 == 0) words.push_back(header(kImmediate, 0, 0xD78, 3));  // a draw now and then
        dump.entries.push_back(std::move(words));
    }
    return dump;
}

// Writes the dump as a --dump-gpfifo folder: the first entry (binding and macro
// uploads) as submit 0, the others as the files of submit 1.
inline void write_dump_folder(const Dump& dump, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    for (std::size_t i = 0; i < dump.entries.size(); ++i) {
        std::ofstream out(folder / fmt::format("submit-{:04}-{:04}-GPU.bin", i == 0 ? 0 : 1, i), std::ios::binary);
        for (std::uint32_t w : dump.entries[i]) {
            const char bytes[4] = {char(w), char(w >> 8), char(w >> 16), char(w >> 24)};
            out.write(bytes, 4);
        }
    }
}

}  // namespace vantorel::gpu::testing
