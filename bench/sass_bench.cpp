// Speed of the SASS decoder: 10 million random words spread over the 166 opcodes
// the categories know, decoded on one thread.
//
//   sass_bench
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "gpu/sass.hpp"

using namespace vantorel;

namespace {

struct Word {
    std::uint64_t lo, hi;
};

std::vector<std::uint16_t> known_opcodes() {
    std::vector<std::uint16_t> opcodes;
    for (unsigned op = 0; op < 4096; ++op)
        if (gpu::sass_opcode_category(static_cast<std::uint16_t>(op))) opcodes.push_back(static_cast<std::uint16_t>(op));
    return opcodes;
}

void decode_speed() {
    const auto opcodes = known_opcodes();
    std::mt19937_64 random(1);
    std::vector<Word> words(10'000'000);
    for (auto& w : words) w = {(random() & ~0xfffull) | opcodes[random() % opcodes.size()], random()};
    using Clock = std::chrono::steady_clock;
    std::uint64_t decoded = 0, sum = 0;
    const auto start = Clock::now();
    for (const Word& w : words) {
        const auto inst = gpu::decode_sass(w.lo, w.hi);
        decoded += inst.has_value();
        sum += inst ? inst->value.index() : 0;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("decode_sass  {} words over {} opcodes ({} decoded) in {:.3f} s: {:.1f} M words/s{}\n", words.size(),
               opcodes.size(), decoded, seconds, words.size() / seconds / 1e6, sum == 42 ? " " : "");
}

}  // namespace

int main() {
    decode_speed();
    return 0;
}
