// Words per second of decode_a64, classify_branch and written_registers on one
// thread, over the text of the NSO modules given on the command line and over
// random words.
//
//   decode_bench [module.nso ...]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "analysis/branch.hpp"
#include "analysis/decode.hpp"
#include "bench_support.hpp"

using namespace vantorel;

using bench::rate;
using bench::text_words;

namespace {

// Nothing is printed for an empty list, as when no module was given or none could be read.
void report(const char* label, const std::vector<std::uint32_t>& words) {
    if (words.empty()) return;
    analysis::decode_a64(words[0]);  // builds this thread's decoder outside the timing
    // decode_a64 runs at least a million calls and the other two at least fifty million, each for
    // at least 0.5 s; every lambda returns a value so rate can sum it.
    const double decode = rate(words, 1'000'000, [](std::uint32_t w, std::uint64_t) {
        auto d = analysis::decode_a64(w);
        return d ? static_cast<std::uint64_t>(d->mnemonic) : 0;
    });
    const double classify = rate(words, 50'000'000, [](std::uint32_t w, std::uint64_t) {
        // Every word is classified at the same fixed address, not at the one rate passes.
        const auto info = analysis::classify_branch(w, 0x7100000000);
        return static_cast<std::uint64_t>(info.cls) + info.target;
    });
    const double written = rate(words, 50'000'000, [](std::uint32_t w, std::uint64_t) {
        return std::uint64_t(analysis::written_registers(w));
    });
    std::size_t valid = 0;
    // Untimed: the share of words for which decode_a64 returns a value.
    for (std::uint32_t w : words) valid += analysis::decode_a64(w).has_value();
    fmt::print("{:<10} {:>9} words ({:>5.1f}% decodable)  decode_a64 {:>7.2f} M/s  "
               "classify_branch {:>8.1f} M/s  written_registers {:>8.1f} M/s\n",
               label, words.size(), 100.0 * valid / words.size(), decode / 1e6, classify / 1e6,
               written / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint32_t> fixture;
    for (int i = 1; i < argc; ++i) {
        const auto more = text_words(argv[i]);
        fixture.insert(fixture.end(), more.begin(), more.end());
    }
    report("modules", fixture);
    std::mt19937 random(1);
    std::vector<std::uint32_t> words(1'000'000);
    // Seed 1, so the random words are the same on every run.
    for (auto& w : words) w = random();
    report("random", words);
    return 0;
}
