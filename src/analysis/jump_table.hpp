// Jump tables of compiled switch statements: from one indirect branch back to the
// bounds check, the table load and the base add, then the table's targets.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/cfg_context.hpp"

namespace vantorel::analysis {

struct JumpTable {
    std::vector<std::uint64_t> targets;  // in table order, duplicates kept
    std::uint64_t site = 0;              // the indirect branch
    std::uint64_t table = 0;             // the table's guest address
    bool capped = false;  // count not proven by a compare: reading stopped at an invalid entry
    std::uint8_t entry_size = 0;  // 1, 2, 4 or 8

    friend bool operator==(const JumpTable&, const JumpTable&) = default;
};

enum class BoundKind { Exact, Width, Unknown };

// A half-open range [lo, hi) of table indices and how it was proven.
struct IndexBound {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    BoundKind kind = BoundKind::Unknown;
};

// The table that the indirect branch at `site` through `reg` reads, if it can be proven.
std::optional<JumpTable> resolve_jump_table(const CfgContext& context, std::uint64_t site,
                                            std::uint8_t reg);

// The addresses that can execute just before `address`; none at a function entry.
std::optional<std::vector<std::uint64_t>> predecessors(const CfgContext& context,
                                                       std::uint64_t address);

// The nearest writers of `reg` on every backward path from `address`, or none.
std::optional<std::vector<std::uint64_t>> reaching_definitions(const CfgContext& context,
                                                               std::uint64_t address,
                                                               std::uint8_t reg);

// The single constant `reg` holds just before `address`, or none.
std::optional<std::uint64_t> register_value(const CfgContext& context, std::uint64_t address,
                                            std::uint8_t reg);

// The bound of the index register `index` of the table load at `load`.
IndexBound find_jump_table_bound(const CfgContext& context, std::uint64_t load,
                                 std::uint8_t index);

// The bound one backward path (farthest address last) proves for `index` at `load`.
IndexBound trace_register_back(const CfgContext& context, const std::vector<std::uint64_t>& path,
                               std::uint64_t load, std::uint8_t index);

}  // namespace vantorel::analysis
