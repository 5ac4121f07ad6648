// Renders a decoded instruction the way llvm-mc prints it without aliases, and
// brings llvm-mc's own text to the same canonical form, so the two can be compared.
#pragma once

#include <optional>
#include <string>

#include "analysis/decode.hpp"

namespace vantorel::testing {

// Mnemonic and operands, "ldr x0, [x1, #8]". Numbers in canonical form (see below).
std::string render_instruction(const analysis::DecodedInstruction& inst);

// The mnemonic alone as llvm-mc spells it ("ldr", "b.eq" needs the condition).
std::string render_mnemonic(const analysis::DecodedInstruction& inst);

// MOVZ, MOVN and ORR (immediate) the way llvm-mc prints them even without
// aliases: "mov x0, #value"; none for other instructions.
std::optional<std::string> render_mov_alias(const analysis::DecodedInstruction& inst);

// llvm-mc's line in canonical form: immediates as signed decimal, floating-point
// immediates in %.17g, the bitfield moves and their aliases as BFM/SBFM/UBFM, and
// zero offsets and shifts that print either way dropped.
std::string canonical_llvm_text(const std::string& line);

// The same canonical form for text that is already free of llvm-mc's own number
// spellings (our rendering).
std::string canonical_text(const std::string& line);

}  // namespace vantorel::testing
