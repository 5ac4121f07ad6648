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
#include "loader/nso.hpp"
#include "recomp/lift.hpp"

using namespace vantorel;

namespace {

constexpr std::uint64_t base_address = 0x7100000000;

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

// Runs `step` over the items until at least `minimum` calls and 0.5 s have passed;
// returns calls per second. The sum keeps the calls from being optimised away.
template <class Item, class Step>
double rate(const std::vector<Item>& items, std::size_t minimum, Step step) {
    using Clock = std::chrono::steady_clock;
    std::uint64_t sum = 0, calls = 0;
    const auto start = Clock::now();
    double seconds = 0;
    while (calls < minimum || seconds < 0.5) {
        for (std::size_t i = 0; i < items.size(); ++i) sum += step(items[i], base_address + 4 * i);
        calls += items.size();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::fprintf(stderr, "%s", sum == 42 ? " " : "");
    return double(calls) / seconds;
}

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
        unhandled += recomp::lift_word(words[i], base_address + 4 * i).kind == recomp::OpKind::Unhandled;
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
