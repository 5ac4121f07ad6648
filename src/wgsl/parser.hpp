// Tokens to the syntax tree, by recursive descent over WGSL's grammar,
// including its operator precedence and the rules that forbid mixing some
// operators without parentheses.
#pragma once

#include <string_view>
#include <variant>

#include "wgsl/diagnostic.hpp"
#include "wgsl/syntax.hpp"

namespace vantorel::wgsl {

// Deepest nesting of braces and of expressions the parser accepts.
inline constexpr unsigned kMaxBraceDepth = 127;
inline constexpr unsigned kMaxExpressionDepth = 255;

std::variant<SyntaxTree, Diagnostic> parse(std::string_view text);

// True for the words WGSL keeps for itself (keywords and reserved words).
bool is_reserved_word(std::string_view word);

}  // namespace vantorel::wgsl
