// Finding the source repository that generated workspaces depend on, and the
// path text that generated manifests and build scripts carry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vantorel::tools {

// The first of `start` and its ancestors whose crates/runtime/Cargo.toml is a regular file.
std::optional<std::filesystem::path> has_runtime_manifest(const std::filesystem::path& start);

// The repository root: searched upward from the running program, then from the
// current folder. The root is returned as found, not made canonical.
Result<std::filesystem::path> find_repository_root();

// The same search from given starting points (the program's path, the current folder).
Result<std::filesystem::path> find_repository_root_from(const std::filesystem::path& program,
                                                        const std::filesystem::path& current);

// The path of `<root>/<folder>/<name>`, made canonical where possible, as generated-file text.
Result<std::string> repository_path_text(std::string_view folder, std::string_view name);

// `repository_path_text("crates", name)`.
Result<std::string> repository_crate_path(std::string_view name);

// A path as generated files write it: forward slashes, no verbatim prefix.
std::string cargo_path_text(const std::filesystem::path& path);

// Generated manifests and build scripts hold paths inside string literals and
// format strings: a path text with a quote, a backslash, a brace or a control
// character is refused.
Result<void> check_generated_text(std::string_view text);

// The output folder of a generated workspace may not be the repository root,
// whose manifest and lock file it would overwrite.
Result<void> check_output_folder(const std::filesystem::path& out);

}  // namespace vantorel::tools
