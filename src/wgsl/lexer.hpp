// Source text to tokens: blankspace and comments (line, and nested block
// comments) skipped, identifiers, numeric literals and punctuation, then the
// template-list pass that marks the `<` and `>` of template lists.
#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "wgsl/diagnostic.hpp"
#include "wgsl/token.hpp"

namespace vantorel::wgsl {

// The tokens end with one `End` token at the end of the text.
std::variant<std::vector<Token>, Diagnostic> tokenize(std::string_view text);

}  // namespace vantorel::wgsl
