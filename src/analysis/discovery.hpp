// Function discovery over a linked guest image: the functions its unwind records
// describe, the PLT stubs of its imports, and the assembly code found in the gaps
// between them by following control flow from symbols, pointers and branches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "loader/link.hpp"

namespace vantorel::analysis {

// One discovered function.
struct FunctionRange {
    std::vector<std::uint64_t> entries;  // ascending, no duplicates
    std::uint64_t start = 0;
    std::uint64_t len = 0;
    bool from_fde = false;  // described by an unwind record; else found as assembly

    friend bool operator==(const FunctionRange&, const FunctionRange&) = default;
};

// One 16-byte import stub: ADRP X16; LDR X17, [X16, #slot]; ADD X16, X16, #slot; BR X17.
struct PltStub {
    std::uint64_t stub = 0;
    std::uint64_t slot = 0;
    std::uint64_t target = 0;  // the slot's value after linking, 0 when unreadable

    friend bool operator==(const PltStub&, const PltStub&) = default;
};

struct DiscoveryResult {
    std::vector<FunctionRange> functions;  // sorted by start, disjoint
    std::vector<PltStub> plt_stubs;        // module load order, ascending within a module
    std::uint64_t landing_pads = 0;
    std::uint64_t pointer_entries = 0;
    std::uint64_t non_code_refs = 0;
};

// Every function and PLT stub of the image, or the first inconsistency found.
Result<DiscoveryResult> discover_functions(const loader::LinkedImage& image);

// The range of `functions` (sorted by start) that contains `address`, if any.
const FunctionRange* function_at(std::span<const FunctionRange> functions, std::uint64_t address);

}  // namespace vantorel::analysis
