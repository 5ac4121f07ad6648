// The category translators. Each appends the statements of one instruction to
// `out` or answers an error text; every check comes before the first text.
#pragma once

#include <string>

#include "common/error.hpp"
#include "gpu/shader/state.hpp"

namespace vantorel::gpu {

Result<void> emit_int(TranslationState& state, std::string& out, const IntOp& op);
Result<void> emit_fp32(TranslationState& state, std::string& out, const Fp32Op& op);
Result<void> emit_moves(TranslationState& state, std::string& out, const MovesOp& op);
Result<void> emit_fp16(TranslationState& state, std::string& out, const Fp16Op& op);
Result<void> emit_memory(TranslationState& state, std::string& out, const MemoryOp& op);
Result<void> emit_texture(TranslationState& state, std::string& out, const TextureOp& op);

// "unsupported: {}" of the record's text form.
template <class Op>
Error unsupported(const Op& op);

}  // namespace vantorel::gpu
