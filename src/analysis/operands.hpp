// The operand slots of a decoded word, read from its bits. The caller has already
// established that the word is a valid instruction and found its mnemonic.
#pragma once

#include <cstdint>

#include "analysis/decode.hpp"

namespace vantorel::analysis {

// Fills `operands`, `operand_count` and `payload` of `inst` for the forms that
// lifting reads; other forms keep empty slots.
void decode_operands(std::uint32_t word, DecodedInstruction& inst);

}  // namespace vantorel::analysis
