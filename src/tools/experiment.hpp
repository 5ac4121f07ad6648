// The `experiment` command: a sample of the guest's functions (given addresses,
// optionally with everything they branch to, or every N-th unwind-described
// function of `main`), the count of its instructions and of those the lifter
// leaves untranslated, and the sample written by one of the two back ends.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/cfg.hpp"
#include "analysis/discovery.hpp"
#include "common/error.hpp"
#include "loader/link.hpp"

namespace vantorel::tools {

struct SampledFunction {
    const analysis::FunctionRange* range = nullptr;  // into the discovery result
    analysis::Cfg cfg;
};

// The chosen functions with their graphs, in the order of choice; a function
// chosen twice is listed twice.
struct Sample {
    std::vector<SampledFunction> functions;
    const loader::LinkedImage* image = nullptr;
    std::unordered_map<std::uint64_t, std::uint64_t> stub_targets;  // every PLT stub, also target 0
    std::unordered_set<std::uint64_t> chosen;                       // starts of the chosen functions
};

struct Census {
    std::uint64_t instructions = 0;
    std::uint64_t untranslated = 0;
    std::vector<std::pair<std::string, std::uint64_t>> names;  // at most 12, most frequent first
};

// An address of `--functions`: hexadecimal, any number of leading "0x" removed.
// The error is the integer parser's reason alone.
Result<std::uint64_t> parse_function_address(std::string_view text);

// The functions that contain the given addresses and, with `callees`, every
// function they reach through direct branches and calls (through PLT stubs too).
Result<Sample> select_functions(const loader::LinkedImage& image, const analysis::DiscoveryResult& discovered,
                                std::span<const std::uint64_t> addresses, bool callees);

// The first and then every `every`-th (0 counts as 1) unwind-described function of `main`.
Result<Sample> find_main_module(const loader::LinkedImage& image, const analysis::DiscoveryResult& discovered,
                                std::uint64_t every);

// The sample of the chosen ranges, each with its graph.
Result<Sample> build_sample(const loader::LinkedImage& image, std::span<const analysis::PltStub> stubs,
                            std::span<const analysis::FunctionRange* const> chosen);

// The instructions in the sample's graphs, and how many of which mnemonic stay untranslated.
Census census_functions(const Sample& sample);

// The two report lines of a census: "sample ..." and "untranslated: ...".
std::string census_report(std::size_t functions, const Census& census);

}  // namespace vantorel::tools
