// The syntax tree to the typed module: names resolved, types checked, the
// rules of entry points and resources applied. The first error ends the check.
#pragma once

#include <variant>

#include "wgsl/diagnostic.hpp"
#include "wgsl/typed_module.hpp"

namespace vantorel::wgsl {

std::variant<TypedModule, Diagnostic> check(SyntaxTree tree);

}  // namespace vantorel::wgsl
