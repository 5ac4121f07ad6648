// Control-flow graphs of discovered functions: blocks as address runs, the jump
// tables of their indirect branches, and what could not be settled.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "analysis/discovery.hpp"
#include "analysis/jump_table.hpp"

namespace vantorel::analysis {

struct Cfg {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;  // (start, length), ascending
    std::vector<JumpTable> jump_tables;                           // ascending by site
    std::vector<std::uint64_t> indirect;     // indirect branches without a table
    std::vector<std::uint64_t> undecodable;  // reached words that do not decode
};

// The graph of `function`, whose module image lies at guest `base`. Never fails:
// what cannot be settled is listed in the graph.
Cfg build_cfg(std::span<const std::uint8_t> image, std::uint64_t base,
              const FunctionRange& function);

// The number of words in the graph's blocks.
std::uint64_t count_range_words(const Cfg& cfg);

}  // namespace vantorel::analysis
