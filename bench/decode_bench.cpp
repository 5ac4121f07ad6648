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
#include "loader/nso.hpp"

using namespace vantorel;

namespace {

std::vector<std::uint32_t> text_words(const char* path) {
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

// Runs `step` over the words until at least `minimum` calls and 0.5 s have passed;
// returns calls per second. The sum keeps the calls from being optimised away.
template <class Step>
double rate(const std::vector<std::uint32_t>& words, std::size_t minimum, Step step) {
    using Clock = std::chrono::steady_clock;
    std::uint64_t sum = 0, calls = 0;
    const auto start = Clock::now();
    double seconds = 0;
    while (calls < minimum || seconds < 0.5) {
        for (std::uint32_t w : words) sum += step(w);
        calls += words.size();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::fprintf(stderr, "%s", sum == 42 ? " " : "");
    return double(calls) / seconds;
}

void report(const char* label, const std::vector<std::uint32_t>& words) {
    if (words.empty()) return;
    analysis::decode_a64(words[0]);  // builds this thread's decoder outside the timing
    const double decode = rate(words, 1'000'000, [](std::uint32_t w) {
        auto d = analysis::decode_a64(w);
        return d ? static_cast<std::uint64_t>(d->mnemonic) : 0;
    });
    const double classify = rate(words, 50'000'000, [](std::uint32_t w) {
        const auto info = analysis::classify_branch(w, 0x7100000000);
        return static_cast<std::uint64_t>(info.cls) + info.target;
    });
    const double written = rate(words, 50'000'000, [](std::uint32_t w) {
        return std::uint64_t(analysis::written_registers(w));
    });
    std::size_t valid = 0;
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
    for (auto& w : words) w = random();
    report("random", words);
    return 0;
}
