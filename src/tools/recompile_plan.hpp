// The planning half of `recompile`: the PLT stubs and headers as functions of
// their own, the byte-balanced cut into batches, and the report's lines.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analysis/discovery.hpp"
#include "loader/link.hpp"

namespace vantorel::tools {

// One range per PLT stub (16 bytes), then one per PLT header (32 bytes) found
// 32 bytes below the first stub of a run.
std::vector<analysis::FunctionRange> add_plt_ranges(const analysis::DiscoveryResult& discovery,
                                                    const loader::LinkedImage& image);

// Cuts ranges (sorted by start) into at most `threads` (0 counts as 1) runs of
// about equal guest bytes; returns [begin, end) index pairs, never fewer than one.
std::vector<std::pair<std::size_t, std::size_t>> cut_batches(
    std::span<const analysis::FunctionRange> ranges, std::uint64_t threads);

// Totals over all compiler threads.
struct RecompileTotals {
    std::uint64_t functions = 0;
    std::uint64_t instructions = 0;
    std::uint64_t resume_points = 0;
    std::uint64_t object_bytes = 0;
    std::map<std::string, std::uint64_t> untranslated;  // by instruction name
};

struct ReportFacts {
    RecompileTotals totals;
    double compile_seconds = 0;
    std::uint64_t batches = 0;
    std::uint64_t plt_ranges = 0;
    std::uint64_t probes = 0;
    std::string out;  // the output folder as given
};

// The four report lines.
std::string recompile_report(const ReportFacts& facts);

}  // namespace vantorel::tools
