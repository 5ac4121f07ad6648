/*
 * Parses the text, then checks the tree. It returns the first failing stage's diagnostic, rendered
 * against the text, or nothing when both stages pass.
 */
#include "gpu/shader/validate.hpp"

#include <variant>

#include "wgsl/check.hpp"
#include "wgsl/parser.hpp"

namespace vantorel::gpu {

std::optional<std::string> validate_wgsl(std::string_view text) {
    auto tree = wgsl::parse(text);
    if (auto* fault = std::get_if<wgsl::Diagnostic>(&tree)) return wgsl::render(*fault, text, "wgsl");
    auto module = wgsl::check(std::move(std::get<wgsl::SyntaxTree>(tree)));
    if (auto* fault = std::get_if<wgsl::Diagnostic>(&module)) return wgsl::render(*fault, text, "wgsl");
    return std::nullopt;
}

}  // namespace vantorel::gpu
