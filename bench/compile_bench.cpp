// Compile speed and memory of the native back end: a synthetic image of
// integer, memory and branch code, cut into one batch per thread, compiled
// with each optimisation pipeline. Prints guest instructions compiled per
// second per thread and the peak resident memory.
//
//   compile_bench [instructions-per-thread] [threads] [light|o2|none|all]
#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "recomp/compile_batch.hpp"

namespace {

using namespace vantorel;

// Guest address of the first word; function i starts at kBase + 800·i bytes, as main lays them
// out.
constexpr std::uint64_t kBase = 0x71'0000'0000;
// Each function is 199 random words and a closing RET.
constexpr std::uint64_t kFunctionWords = 200;

// Register numbers 0 to 28, so no generated instruction uses x29, x30 or register 31, which is SP
// or ZR by encoding.
std::uint32_t reg(std::mt19937& random) { return random() % 29; }

// One function: straight-line integer and memory work, forward conditional
// branches every few words, a loop back-edge, calls, and a return.
void write_function(std::vector<std::uint32_t>& words, std::size_t index, std::size_t count, std::mt19937& random) {
    // Index of this function's first word in the whole image; branch positions within the function
    // are measured from it.
    const std::size_t first = words.size();
    for (std::size_t i = 0; i + 1 < kFunctionWords; ++i) {
        const std::uint32_t d = reg(random), n = reg(random), m = reg(random);
        std::uint32_t word = 0;
        // Twelve cases with equal odds: ten plain instruction kinds, a conditional branch and, by
        // default, a call.
        switch (random() % 12) {
        case 0: word = 0x8B000000 | m << 16 | n << 5 | d; break;               // ADD
        case 1: word = 0xEB000000 | m << 16 | n << 5 | d; break;               // SUBS
        case 2: word = 0x8A000000 | m << 16 | n << 5 | d; break;               // AND
        case 3: word = 0xCA000000 | m << 16 | n << 5 | d; break;               // EOR
        case 4: word = 0xF9400000 | (random() % 64) << 10 | n << 5 | d; break;  // LDR
        case 5: word = 0xF9000000 | (random() % 64) << 10 | n << 5 | d; break;  // STR
        // The n register fills both the addend field at bit 10 and the first operand field at bit
        // 5.
        case 6: word = 0x9B000000 | m << 16 | n << 10 | n << 5 | d; break;     // MADD
        case 7: word = 0xD2800000 | (random() % 65536) << 5 | d; break;        // MOVZ
        // Condition codes 0 to 13 leave out 14 and 15 (always and never).
        case 8: word = 0x9A800000 | m << 16 | (random() % 14) << 12 | n << 5 | d; break;  // CSEL
        case 9: word = 0xB9400000 | (random() % 64) << 10 | n << 5 | d; break;  // LDR w
        case 10: {  // B.cond a few words ahead, or back to the function's start
            const std::size_t here = words.size() - first;
            const std::int32_t ahead = static_cast<std::int32_t>(1 + random() % 6);
            // A forward target must land before the RET at word 199; otherwise the branch goes
            // back to word 0. For here = 195 and ahead = 5, 200 is not below 199, so the offset is
            // -195.
            std::int32_t offset = here + ahead < kFunctionWords - 1 ? ahead : -static_cast<std::int32_t>(here);
            // One branch in eight becomes the loop back-edge to word 0, but never at word 0
            // itself, where an offset of 0 would branch to itself.
            if (random() % 8 == 0 && here > 0) offset = -static_cast<std::int32_t>(here);
            // The word offset is kept to 19 bits of two's complement at bit 5, and the condition
            // takes the low 4 bits.
            word = 0x54000000 | (static_cast<std::uint32_t>(offset) & 0x7FFFF) << 5 | (random() % 14);
            break;
        }
        default: {  // BL another function
            // Calls target the first word of a random function anywhere in the image; since all
            // functions sit in one contiguous vector, the offset is a word distance from this
            // word's index, may be negative, and is masked to 26 bits.
            const std::int64_t target = static_cast<std::int64_t>(random() % count) * kFunctionWords;
            const std::int64_t offset = target - static_cast<std::int64_t>(words.size());
            word = 0x94000000 | (static_cast<std::uint32_t>(offset) & 0x3FFFFFF);
            break;
        }
        }
        words.push_back(word);
    }
    words.push_back(0xD65F03C0);  // RET
    (void)index;
}

// Reads ru_maxrss as kibibytes and gives mebibytes.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Figures {
    double seconds = 0;
    std::uint64_t instructions = 0;
    std::uint64_t object_bytes = 0;
};

// All batches share the start set and the empty redirect and probe sets by pointer; these live in
// this frame, which outlasts every worker because each is joined before the function returns.
Figures compile_all(const loader::LinkedImage& image, const std::vector<analysis::FunctionRange>& functions,
                    std::size_t threads, recomp::Pipeline pipeline, const std::filesystem::path& out) {
    std::unordered_set<std::uint64_t> starts;
    for (const auto& f : functions) starts.insert(f.start);
    std::unordered_map<std::uint64_t, std::uint64_t> redirects;
    std::unordered_set<std::uint64_t> probes;
    std::vector<recomp::Batch> batches(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        batches[i].linked = &image;
        batches[i].redirects = &redirects;
        batches[i].starts = &starts;
        batches[i].probes = &probes;
        batches[i].out = out;
        batches[i].index = i;
        batches[i].pipeline = pipeline;
    }
    // Function i goes to batch i·threads/size, giving contiguous runs: 10 functions on 3 threads
    // send 0–3, 4–6 and 7–9 to batches 0, 1 and 2.
    for (std::size_t i = 0; i < functions.size(); ++i) batches[i * threads / functions.size()].functions.push_back(functions[i]);
    std::vector<recomp::BatchStats> stats(threads);
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < threads; ++i) {
        // Each worker writes only its own stats slot; a failed batch ends the whole process with
        // exit code 1.
        workers.emplace_back([&, i] {
            auto result = recomp::compile_batch(batches[i]);
            if (!result) {
                std::fprintf(stderr, "batch %zu: %s\n", i, result.error().message.c_str());
                std::exit(1);
            }
            stats[i] = *result;
        });
    }
    for (auto& worker : workers) worker.join();
    Figures figures;
    // The time spans from before the first thread starts to the last join.
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    for (const auto& s : stats) {
        figures.instructions += s.instructions;
        figures.object_bytes += s.object_bytes;
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t per_thread = argc > 1 ? std::stoull(argv[1]) : 1'000'000;
    const std::size_t threads = argc > 2 ? std::stoul(argv[2]) : 1;
    const std::string which = argc > 3 ? argv[3] : "light";

    // Rounds up to whole functions: 1,000,000 instructions on one thread give 5,000 functions and
    // 1,000,001 give 5,001, so the image can hold slightly more than asked.
    const std::size_t count = (per_thread * threads + kFunctionWords - 1) / kFunctionWords;
    // Fixed seed, so every run compiles the same image.
    std::mt19937 random(1);
    std::vector<std::uint32_t> words;
    words.reserve(count * kFunctionWords);
    for (std::size_t i = 0; i < count; ++i) write_function(words, i, count, random);

    loader::LinkedModule module;
    module.name = "main";
    module.base = kBase;
    module.module.image.resize(words.size() * 4);
    std::memcpy(module.module.image.data(), words.data(), words.size() * 4);
    module.module.text = {0, module.module.image.size()};
    loader::LinkedImage image;
    image.modules.push_back(std::move(module));
    image.counts.emplace_back();
    std::vector<analysis::FunctionRange> functions(count);
    for (std::size_t i = 0; i < count; ++i) {
        functions[i].start = kBase + i * kFunctionWords * 4;
        functions[i].len = kFunctionWords * 4;
        functions[i].entries = {functions[i].start};
    }
    // One folder per process id, removed at the end.
    const auto out = std::filesystem::temp_directory_path() / fmt::format("vantorel-compile-bench-{}", getpid());
    std::filesystem::create_directories(out);

    std::vector<std::pair<std::string, recomp::Pipeline>> pipelines;
    if (which == "light" || which == "all") pipelines.emplace_back("light", recomp::Pipeline::Light);
    if (which == "o2" || which == "all") pipelines.emplace_back("o2", recomp::Pipeline::O2);
    if (which == "none" || which == "all") pipelines.emplace_back("none", recomp::Pipeline::None);
    fmt::print("{} functions, {} guest instructions, {} thread(s)\n", count, words.size(), threads);
    for (const auto& [name, pipeline] : pipelines) {
        const Figures figures = compile_all(image, functions, threads, pipeline, out);
        // Peak memory is the process's high-water mark, so with all, each later pipeline reports
        // at least the peaks of those before it; the per-thread figure just divides it evenly.
        fmt::print("{:>6}: {:>10} instructions in {:>8.2f} s = {:>8.0f} instructions/s/thread, "
                   "objects {:>6.1f} MiB, peak memory {:>7.1f} MiB ({:.1f} MiB/thread)\n",
                   name, figures.instructions, figures.seconds,
                   static_cast<double>(figures.instructions) / figures.seconds / static_cast<double>(threads),
                   static_cast<double>(figures.object_bytes) / (1024.0 * 1024.0), peak_rss_mib(),
                   peak_rss_mib() / static_cast<double>(threads));
    }
    std::filesystem::remove_all(out);
    return 0;
}
