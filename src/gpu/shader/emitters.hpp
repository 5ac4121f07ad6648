// The category translators. Each appends the statements of one instruction to
// `out` or answers an error text; every check comes before the first text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "gpu/shader/state.hpp"

namespace vantorel::gpu {

Result<void> emit_int(TranslationState& state, std::string& out, const IntOp& op);
Result<void> emit_fp32(TranslationState& state, std::string& out, const Fp32Op& op);
Result<void> emit_moves(TranslationState& state, std::string& out, const MovesOp& op);
Result<void> emit_fp16(TranslationState& state, std::string& out, const Fp16Op& op);
Result<void> emit_memory(TranslationState& state, std::string& out, const MemoryOp& op);
Result<void> emit_texture(TranslationState& state, std::string& out, const TextureOp& op);
// The surface loads, stores, atomics and reductions of the memory category.
Result<void> emit_surface(TranslationState& state, std::string& out, const MemoryOp& op);

// Appends a texture record and its declarations (the texture, and a sampler or a
// comparison sampler unless `no_sampler`); the new texture number.
unsigned texture_binding(TranslationState& state, Handle handle, Coded<TexDim> dim, std::string_view type,
                         bool depth_compare, bool no_sampler);

// The shared-memory compare-and-swap helper (signed minimum and maximum,
// wrapping increment and decrement) and the image buffer structure.
extern const std::string_view kShmCasHelper;
extern const std::string_view kImageBufferHelper;

// "unsupported: {}" of the record's text form.
template <class Op>
Error unsupported(const Op& op);

// The helper functions the integer translation adds to a module: the high word
// of a 32 by 32 bit product, the byte permute, and the two 64-bit funnel shifts
// (one text shared with the uniform shift).
extern const std::string_view kMulHiHelper;
extern const std::string_view kPrmtHelper;
extern const std::string_view kShfHelper;

// The width mask of a funnel shift (63 for the 64-bit types, 31 for the 32-bit
// ones) and whether it fills with the sign.
std::uint32_t shift_limit(ShfType ty);
bool shift_arithmetic(ShfType ty);

// The 64-bit funnel shift of (lo, hi) by `shift`, clamped or wrapped to the type's
// width: its low word, or its high word with `high_word`. Adds the helper text.
std::string funnel_shift(TranslationState& state, std::string_view lo, std::string_view shift, std::string_view hi,
                         ShfType ty, bool wrap, bool right, bool high_word);

// The two temporaries of a shift-and-add: the shifted term and the sum.
struct LeaTemps {
    std::string shifted;
    std::string sum;
};

// Writes the shift-and-add of a (or the pair c:a with `hi`) shifted left by
// `shift`, plus b, as two `let` temporaries.
Result<LeaTemps> emit_lea(TranslationState& state, std::string& out, const Operand& a, const Operand& b,
                          const Operand& c, unsigned shift, bool hi, bool neg_shifted);

// Uniform register and predicate writes; URZ and UPT take nothing. A uniform
// register write forgets the register's known value.
void assign_ureg(TranslationState& state, std::string& out, std::uint8_t dst, const std::string& text);
void assign_upred(TranslationState& state, std::string& out, std::uint8_t dst, const std::string& text);

// Keeps a uniform register's known value; nothing for URZ or no value.
void record_uniform_value(TranslationState& state, std::uint8_t reg, std::optional<ValueExpr> value);

// A `vec2<f32>` text packed into two halves, clamped to [0, 1] with `saturate`.
std::string pack_half2(std::string_view text, bool saturate);

}  // namespace vantorel::gpu
