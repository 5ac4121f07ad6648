/*
 * Plans a recompile. It adds function ranges for PLT stubs and for the PLT headers below them,
 * cuts the ranges into batches of about equal guest bytes, and formats the summary from the totals
 * the compiler threads gather. add_plt_ranges reads the image only to confirm a header word.
 * cut_batches returns index pairs into the ranges it was given, so callers must keep that order.
 */
#include "tools/recompile_plan.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vantorel::tools {

using analysis::FunctionRange;

// STP X16, X30, [SP, #-16]!: the first word of a PLT header.
constexpr std::uint32_t kPltHeaderWord = 0xa9bf7bf0;

std::vector<FunctionRange> add_plt_ranges(const analysis::DiscoveryResult& discovery,
                                          const loader::LinkedImage& image) {
    std::vector<FunctionRange> ranges;
    std::set<std::uint64_t> stubs;
    for (const analysis::PltStub& stub : discovery.plt_stubs) {
        ranges.push_back({{stub.stub}, stub.stub, 16, false});
        stubs.insert(stub.stub);
    }
    for (const analysis::PltStub& stub : discovery.plt_stubs) {
        // Only the lowest stub of a run has no stub 16 bytes below it, so only that stub is
        // checked for a header: with stubs at 0x1020 and 0x1030, 0x1030 is skipped and 0x1020
        // looks at 0x1000.
        if (stubs.contains(stub.stub - 16)) continue;
        std::uint64_t header = stub.stub - 32;
        auto bytes = loader::guest_bytes(image, header, 4);
        if (!bytes) continue;
        std::uint32_t word;
        std::memcpy(&word, bytes->data(), 4);
        if (word != kPltHeaderWord || analysis::function_at(discovery.functions, header)) continue;
        ranges.push_back({{header}, header, 32, false});
    }
    return ranges;
}

std::vector<std::pair<std::size_t, std::size_t>> cut_batches(std::span<const FunctionRange> ranges,
                                                             std::uint64_t threads) {
    const unsigned __int128 t = std::max<std::uint64_t>(threads, 1);
    unsigned __int128 total = 0;
    for (const FunctionRange& r : ranges) total += r.len;
    std::vector<std::pair<std::size_t, std::size_t>> batches;
    std::size_t begin = 0;
    unsigned __int128 sum = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        sum += ranges[i].len;
        std::uint64_t k = batches.size();
        // Cut k+1 is taken once the running sum reaches k+1 of t equal shares, tested as sum*t >=
        // (k+1)*total in 128 bits so the products cannot overflow, and at most t-1 cuts are made.
        // Example: lengths 10,10,10,10 on 2 threads give a total of 40 and a cut after index 1
        // (20*2 >= 40), so the batches are [0,2) and [2,4).
        if (k + 1 < t && sum * t >= (k + 1) * total) {
            batches.emplace_back(begin, i + 1);
            begin = i + 1;
        }
    }
    // The remainder always becomes the last batch, which can be empty: lengths 10,30 on 2 threads
    // cut after index 1 and leave [2,2), and an empty span gives the single batch [0,0).
    batches.emplace_back(begin, ranges.size());
    return batches;
}

std::string recompile_report(const ReportFacts& facts) {
    const RecompileTotals& totals = facts.totals;
    std::uint64_t untranslated = 0;
    std::vector<std::pair<std::string, std::uint64_t>> by_count(totals.untranslated.begin(),
                                                                totals.untranslated.end());
    for (const auto& [name, count] : by_count) untranslated += count;
    std::stable_sort(by_count.begin(), by_count.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string most;
    for (std::size_t i = 0; i < by_count.size() && i < 16; ++i)
        most += fmt::format("{}{} {}", i ? ", " : "", by_count[i].first, by_count[i].second);

    double share = double(untranslated) * 100.0 / double(totals.instructions);
    std::string report = fmt::format(
        "recompiled  {} functions, {} instructions, {} untranslated ({}%), in {} s on {} "
        "threads\n",
        totals.functions, totals.instructions, untranslated, float_text(share, 2),
        float_text(facts.compile_seconds, 1), facts.batches);
    report += fmt::format("untranslated: {}\n", most);
    report += fmt::format("            {} of them PLT stubs and PLT0s, {} resume points, {} probes\n",
                          facts.plt_ranges, totals.resume_points, facts.probes);
    report += fmt::format("objects     {} MiB in {} files -> {}\n",
                          float_text(double(totals.object_bytes) / 1048576.0, 0), facts.batches,
                          facts.out);
    return report;
}

}  // namespace vantorel::tools
