// The body of the entry point: indirect jumps resolved to their tables, the
// program cut into blocks at every leader, and one of three forms: one straight
// sequence, guarded blocks when every branch goes forward, or a loop around a
// switch on the block variable `pc`.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "gpu/shader/state.hpp"
#include "gpu/shader/translate_error.hpp"

namespace vantorel::gpu {

// Whether the record writes register r: a field named `dst` (a number d, at any
// depth) with d <= r <= d + 3.
bool writes_register(const SassInstruction& instruction, std::uint8_t r);

// The jump tables of every indirect jump, or none when there is none or one
// could not be resolved.
std::optional<std::vector<ShaderJumpTable>> resolve_jump_tables(std::span<const DecodedInstruction> program);

// Whether the program has a `Brx` or a `Ret`.
bool has_indirect_jumps(std::span<const DecodedInstruction> program);

// The first instruction of every block, in order; fails on a branch outside
// the program. Reads the state's `jump_tables` and `jump_targets`.
tl::expected<std::set<std::uint64_t>, TranslateError> block_leaders(const TranslationState& state,
                                                                     std::span<const DecodedInstruction> program);

// Resolves the jump tables into the state, then emits the body.
tl::expected<std::string, TranslateError> emit_body(TranslationState& state,
                                                    std::span<const DecodedInstruction> program);

}  // namespace vantorel::gpu
