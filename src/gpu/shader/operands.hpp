// The texts through which every translator reads SASS operands and writes SASS
// destinations; they also mark the registers, predicates and constant buffers
// the module declares.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "gpu/shader/state.hpp"

namespace vantorel::gpu {

std::string reg_expr(TranslationState& state, std::uint8_t reg);
std::string reg_pair_expr(TranslationState& state, std::uint8_t reg, std::uint8_t k);
std::string ureg_expr(TranslationState& state, std::uint8_t reg);
std::string pred_expr(TranslationState& state, bool not_, std::uint8_t pred);
std::string upred_expr(TranslationState& state, bool not_, std::uint8_t pred);
Result<std::string> cbuf_load(TranslationState& state, std::uint8_t bank, std::uint16_t offset);
Result<std::string> operand_value(TranslationState& state, const Operand& operand);
Result<std::string> int_operand(TranslationState& state, const Operand& operand, bool extended);
// The texts of three operands in order, by `operand_value` or by `int_operand`;
// the first error ends it.
Result<std::array<std::string, 3>> operand_values_of(TranslationState& state, const Operand& a, const Operand& b,
                                                     const Operand& c);
Result<std::array<std::string, 3>> int_operands_of(TranslationState& state, const Operand& a, const Operand& b,
                                                   const Operand& c, bool extended);
Result<std::string> float_operand(TranslationState& state, const Operand& operand);
Result<std::string> half2_operand(TranslationState& state, const Operand& operand);
std::string saturate_expr(const std::string& text, bool saturate);
Result<std::string> int_to_float(TranslationState& state, const Operand& operand, bool signed_, unsigned width,
                                 unsigned byte_selector);
void assign_reg(TranslationState& state, std::string& out, std::uint8_t dst, const std::string& text);
// A new temporary's name: the counter goes up first, so the first is "t1".
std::string fresh_temp(TranslationState& state);
void assign_pred(TranslationState& state, std::string& out, std::uint8_t dst, const std::string& text);

}  // namespace vantorel::gpu
