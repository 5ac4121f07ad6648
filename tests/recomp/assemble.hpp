// llvm-mc-19 as the reference assembler of test tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::testing {

// Assembles one instruction per line in a single llvm-mc run, with the guest's
// feature set; one word per line. Throws when llvm-mc rejects a line.
std::vector<std::uint32_t> assemble(const std::vector<std::string>& lines);

}  // namespace vantorel::testing
