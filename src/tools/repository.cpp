/*
 * Finds the source repository by walking up from a path to the first folder holding
 * crates/runtime/Cargo.toml, trying the running program's path before the current folder. It also
 * turns paths into the text that generated manifests and build scripts hold. repository_path_text
 * and check_output_folder each run the search again from scratch.
 */
#include "tools/repository.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vantorel::tools {
namespace fs = std::filesystem;

std::optional<fs::path> has_runtime_manifest(const fs::path& start) {
    // The error_code form makes an unreadable folder count as having no manifest instead of
    // throwing. The walk stops at a path with no relative part or one that is its own parent, so
    // /a/b checks /a/b, /a and /.
    for (fs::path candidate = start;; candidate = candidate.parent_path()) {
        std::error_code error;
        if (fs::is_regular_file(candidate / "crates" / "runtime" / "Cargo.toml", error))
            return candidate;
        if (!candidate.has_relative_path() || candidate.parent_path() == candidate)
            return std::nullopt;
    }
}

Result<fs::path> find_repository_root_from(const fs::path& program, const fs::path& current) {
    if (auto root = has_runtime_manifest(program)) return *root;
    if (auto root = has_runtime_manifest(current)) return *root;
    return fail(fmt::format(
        "{}: neither it nor the folder it runs in ({}) is inside Vantorel's repository (no "
        "crates/runtime above them): run it from the repository",
        program.string(), current.string()));
}

Result<fs::path> find_repository_root() {
    std::error_code error;
    // /proc/self/exe is the Linux link to the running executable, so the search starts from where
    // the program lives, not from where it was called.
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) return tl::unexpected(io_error(error.value()));
    fs::path current = fs::current_path(error);
    if (error) return tl::unexpected(io_error(error.value()));
    return find_repository_root_from(program, current);
}

Result<std::string> repository_path_text(std::string_view folder, std::string_view name) {
    auto root = find_repository_root();
    if (!root) return tl::unexpected(root.error());
    fs::path joined = *root / folder / name;
    std::error_code error;
    fs::path canonical = fs::canonical(joined, error);
    // canonical fails for a path that does not exist, and then the joined path is used as built.
    return cargo_path_text(error ? joined : canonical);
}

Result<std::string> repository_crate_path(std::string_view name) {
    return repository_path_text("crates", name);
}

std::string cargo_path_text(const fs::path& path) {
    std::string text = lossy_utf8(path.string());
    for (char& c : text)
        if (c == '\\') c = '/';
    while (text.starts_with("//?/")) text.erase(0, 4);
    return text;
}

Result<void> check_generated_text(std::string_view text) {
    bool fits = std::none_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        // Characters are compared as unsigned, so bytes of 0x80 and above pass; only the listed
        // ASCII characters are refused.
        return c == '"' || c == '\\' || c == '{' || c == '}' || c < 0x20 || c == 0x7f;
    });
    if (fits) return {};
    return fail(fmt::format("{}: a path that generated files cannot hold (it has a quote, a "
                            "backslash, a brace or a control character)",
                            text));
}

Result<void> check_output_folder(const fs::path& out) {
    auto root = find_repository_root();
    if (!root) return tl::unexpected(root.error());
    std::error_code error;
    // weakly_canonical lets an output folder that does not exist yet be compared, and it resolves
    // "." and ".." so another spelling of the root is still caught.
    const fs::path folder = fs::weakly_canonical(fs::absolute(out, error), error);
    const fs::path repository = fs::weakly_canonical(*root, error);
    if (!error && folder == repository)
        return fail(fmt::format("{}: the output folder is the repository root", out.string()));
    return {};
}

}  // namespace vantorel::tools
