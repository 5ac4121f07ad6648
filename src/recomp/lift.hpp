// The lifter: one AArch64 word at one guest address to one `LiftedOp`.
#pragma once

#include <cstdint>

#include "analysis/decode.hpp"
#include "recomp/lifted_op.hpp"

namespace vantorel::recomp {

// Lifts the word at `address`. Never fails: an undecodable word, an operand of an
// unexpected kind or size, or an instruction no form accepts gives `Unhandled`.
// YIELD, WFE and WFI become `WaitHint` before decoding.
LiftedOp lift_word(std::uint32_t word, std::uint64_t address);

// Lifts a decoded instruction. Tries the vector forms, then the scalar
// floating-point and SIMD-register forms, then the general-register, atomic and
// system forms; gives kind `Declined` when none accepts the instruction.
LiftedOp lift_instruction(const analysis::DecodedInstruction& inst, std::uint64_t address);

}  // namespace vantorel::recomp
