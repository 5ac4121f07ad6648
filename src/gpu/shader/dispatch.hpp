// The single entry that translates one decoded instruction: the guard predicate,
// the control instructions, and the hand-off to the category translators; and
// the epilogue that writes a program's outputs and returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "gpu/shader/state.hpp"

namespace vantorel::gpu {

struct BranchTarget {
    bool valid = false;
    std::uint64_t index = 0;
};

// Maps (instruction index, relative byte offset) to the target instruction.
using TargetResolver = std::function<BranchTarget(std::uint64_t index, std::int64_t offset)>;

// Appends the instruction's statements to `block`; answers whether it ended the
// block. `resolver` is null in straight-line code.
Result<bool> emit_instruction(TranslationState& state, std::string& block, std::uint64_t index, InstructionWord word,
                              const SassInstruction& instruction, const TargetResolver* resolver);

// The statements that write the program's outputs and return.
std::string emit_exit(TranslationState& state);

}  // namespace vantorel::gpu
