// Words per second of lifting on one thread, beside decoding, over the text of
// the NSO modules given on the command line and over random words:
// lift_word (decoding included), lift_instruction alone on decoded words, and
// decode_a64 for comparison.
//
//   lift_bench [module.nso ...]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "analysis/decode.hpp"
#include "bench_support.hpp"
#include "recomp/lift.hpp"

using namespace vantorel;

using bench::rate;
using bench::text_words;

namespace {

void report(const char* label, const std::vector<std::uint32_t>& words) {
    if (words.empty()) return;
    analysis::decode_a64(words[0]);  // builds this thread's decoder outside the timing
    const double decode = rate(words, 1'000'000, [](std::uint32_t w, std::uint64_t) {
        auto d = analysis::decode_a64(w);
        return d ? static_cast<std::uint64_t>(d->mnemonic) : 0;
    });
    const double lift = rate(words, 1'000'000, [](std::uint32_t w, std::uint64_t address) {
        return static_cast<std::uint64_t>(recomp::lift_word(w, address).kind);
    });
    std::vector<analysis::DecodedInstruction> decoded;
    std::size_t unhandled = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (auto d = analysis::decode_a64(words[i])) decoded.push_back(*d);
        unhandled += recomp::lift_word(words[i], bench::kBaseAddress + 4 * i).kind == recomp::OpKind::Unhandled;
    }
    const double lift_only = decoded.empty() ? 0 : rate(decoded, 10'000'000,
        [](const analysis::DecodedInstruction& d, std::uint64_t address) {
            return static_cast<std::uint64_t>(recomp::lift_instruction(d, address).kind);
        });
    fmt::print("{:<8} {:>9} words ({:>5.1f}% decodable, {:>5.1f}% Unhandled)  decode_a64 {:>7.2f} M/s  "
               "lift_word {:>7.2f} M/s  lift_instruction {:>8.1f} M/s\n",
               label, words.size(), 100.0 * decoded.size() / words.size(), 100.0 * unhandled / words.size(),
               decode / 1e6, lift / 1e6, lift_only / 1e6);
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
    for (auto& w : words) w = random();
    report("random", words);
    return 0;
}
