// What the benchmark programs share: the text words of a module, and a rate meter.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "loader/nso.hpp"

namespace vantorel::bench {

// The guest address the words of a module are measured at.
constexpr std::uint64_t kBaseAddress = 0x7100000000;

// Every whole word of an NSO file's text segment; empty (with a message) when the
// file cannot be read.
inline std::vector<std::uint32_t> text_words(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    auto module = loader::parse_nso(file);
    if (!module) {
        fmt::print(stderr, "{}: {}\n", path, module.error().message);
        return {};
    }
    std::vector<std::uint32_t> words;
    const std::uint64_t end = module->text.offset + module->text.size;
    for (std::uint64_t o = module->text.offset; o + 4 <= end; o += 4) {
        const std::uint8_t* p = module->image.data() + o;
        words.push_back(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24);
    }
    return words;
}

// Runs `step(item, address)` over the items (item i at kBaseAddress + 4i) until at
// least `minimum` calls and 0.5 s have passed; returns calls per second. The sum
// keeps the calls from being optimised away.
template <class Item, class Step>
double rate(const std::vector<Item>& items, std::size_t minimum, Step step) {
    using Clock = std::chrono::steady_clock;
    std::uint64_t sum = 0, calls = 0;
    const auto start = Clock::now();
    double seconds = 0;
    while (calls < minimum || seconds < 0.5) {
        for (std::size_t i = 0; i < items.size(); ++i) sum += step(items[i], kBaseAddress + 4 * i);
        calls += items.size();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::fprintf(stderr, "%s", sum == 42 ? " " : "");
    return double(calls) / seconds;
}

}  // namespace vantorel::bench
