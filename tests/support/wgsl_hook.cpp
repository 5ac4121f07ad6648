#include "wgsl_hook.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fnv1a.hpp"
#include "wgsl/check.hpp"
#include "wgsl/parser.hpp"

namespace vantorel::testing {
namespace {

std::variant<wgsl::TypedModule, wgsl::Diagnostic> check_text(std::string_view text) {
    auto tree = wgsl::parse(text);
    if (auto* fault = std::get_if<wgsl::Diagnostic>(&tree)) return std::move(*fault);
    return wgsl::check(std::move(std::get<wgsl::SyntaxTree>(tree)));
}

std::optional<wgsl::Diagnostic> diagnose(std::string_view text) {
    auto module = check_text(text);
    if (auto* fault = std::get_if<wgsl::Diagnostic>(&module)) return *fault;
    return std::nullopt;
}

// What the SPIR-V writer relies on in every accepted module: each expression
// has a concrete type at its use.
bool expect_concrete(const wgsl::TypedModule& module, std::string_view text) {
    for (std::size_t i = 0; i < module.exprs.size(); ++i) {
        if (!module.types.is_abstract(module.exprs[i].concrete)) continue;
        ADD_FAILURE() << "expression '" << module.tree.slice(module.tree.exprs[i].span) << "' keeps the abstract type "
                      << module.types.name(module.exprs[i].concrete) << "\n--- module ---\n" << text;
        return false;
    }
    return true;
}

// Files the module under its FNV-1a key; the same module is filed once.
void file_into_corpus(std::string_view text, std::string_view kind, std::string_view suffix) {
    const std::uint64_t key = fnv1a64(text);
    const std::filesystem::path folder = std::filesystem::path(VANTOREL_BINARY_DIR) / "wgsl-corpus" / std::string(kind);
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::filesystem::path path = folder / fmt::format("{:016x}{}.wgsl", key, suffix);
    if (std::filesystem::exists(path, ignored)) return;
    const std::filesystem::path partial = folder / fmt::format(".{:016x}.{}", key, ::getpid());
    std::ofstream(partial, std::ios::binary).write(text.data(), std::streamsize(text.size()));
    std::filesystem::rename(partial, path, ignored);
}

}  // namespace

bool expect_valid_wgsl(std::string_view text) {
    file_into_corpus(text, "valid", "");
    auto module = check_text(text);
    if (auto* valid = std::get_if<wgsl::TypedModule>(&module)) return expect_concrete(*valid, text);
    ADD_FAILURE() << "invalid WGSL:\n" << wgsl::render(std::get<wgsl::Diagnostic>(module), text, "wgsl") << "\n--- module ---\n" << text;
    return false;
}

bool expect_invalid_wgsl(std::string_view text, std::uint32_t line, std::uint32_t column) {
    file_into_corpus(text, "invalid", fmt::format("-{}-{}", line, column));
    const auto fault = diagnose(text);
    if (!fault) {
        ADD_FAILURE() << fmt::format("expected an error at wgsl:{}:{}, but the module is valid", line, column);
        return false;
    }
    const wgsl::Location at = wgsl::LineIndex(text).locate(fault->span.begin);
    if (at.line == line && at.column == column) return true;
    ADD_FAILURE() << fmt::format("expected an error at wgsl:{}:{}, found {}", line, column, wgsl::one_line(*fault, text));
    return false;
}

}  // namespace vantorel::testing
