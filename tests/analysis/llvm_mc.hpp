// llvm-mc-19 as the reference disassembler: the text it prints for each word,
// without aliases, with the guest's feature set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantorel::testing {

// One entry per word: the instruction text ("ldr x0, [x1, #8]", blanks collapsed),
// or none when llvm-mc reports an invalid encoding.
std::vector<std::optional<std::string>> llvm_mc_disassemble(std::span<const std::uint32_t> words);

}  // namespace vantorel::testing
