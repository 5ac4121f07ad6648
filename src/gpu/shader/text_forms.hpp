// The WGSL expression forms several translators share: float and integer
// comparisons, LOP3 tables, predicate combination, constant sub-words, texture
// swizzles, image bounds and the words of a memory access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "gpu/shader/state.hpp"

namespace vantorel::gpu {

// The swizzle helper: components k - 2 of v for selector k in 2..5, 1u for 6,
// 1.0 as bits for 7, 0 otherwise; three bits per component of `s`.
extern const std::string_view kSwzHelper;

std::string float_compare(unsigned code, std::string_view a, std::string_view b);
std::string int_compare(unsigned code, std::string_view a, std::string_view b);
std::string lop3_text(std::uint8_t lut, std::string_view a, std::string_view b, std::string_view c);
std::string combine_predicate(std::uint8_t op, std::string_view a, std::string_view b);
Result<std::string> cbuf_subword(TranslationState& state, std::uint8_t bank, std::uint16_t offset, unsigned width,
                                 bool signed_);
std::string apply_swizzle(TranslationState& state, unsigned texture, std::string_view value);
std::string image_bounds(unsigned image, std::string_view coords, unsigned count,
                         std::optional<std::string_view> layer);
Result<unsigned> access_words(const Coded<MemType>& size);

}  // namespace vantorel::gpu
