// AArch64 snippets for tests: assembled with llvm-mc-19 and placed at a guest
// address by ld.lld-19, so that labels, branches and ADRP pages resolve.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantorel::testing {

// The bytes of `source` (AArch64 assembly, everything in .text) placed at `base`.
// Throws std::runtime_error with the tools' output when assembling fails.
std::vector<std::uint8_t> assemble_aarch64(std::string_view source, std::uint64_t base);

// The same bytes as little-endian words (the length must be a multiple of 4).
std::vector<std::uint32_t> assemble_words(std::string_view source, std::uint64_t base);

}  // namespace vantorel::testing
