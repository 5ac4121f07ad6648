// What graph building hands to jump-table resolution about one function: its
// module's image, the function's range and entries, and the branch sites that
// jump to each address.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "analysis/discovery.hpp"
#include "analysis/image_words.hpp"

namespace vantorel::analysis {

struct CfgContext {
    std::span<const std::uint8_t> image;
    std::uint64_t base = 0;
    const FunctionRange* function = nullptr;
    // Target address -> the branch sites (direct branches inside the function and
    // resolved jump tables) that jump to it. Fall-through edges are not listed.
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> preds;

    std::uint32_t word(std::uint64_t address) const { return word_or_zero(image, base, address); }
    bool contains(std::uint64_t address) const {
        return address >= function->start && address - function->start < function->len;
    }
};

}  // namespace vantorel::analysis
