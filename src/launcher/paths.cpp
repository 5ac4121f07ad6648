/*
 * Path helpers that work on the native path text instead of std::filesystem's rules: joining,
 * parent folders, and component-wise comparison. They are used to find the running program through
 * /proc/self/exe and the repository by walking up to crates/runtime/Cargo.toml. They also pick the
 * game, tools, cargo and rustup programs from the settings, the repository and the environment.
 */
#include "launcher/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/text.hpp"
#include "launcher/settings.hpp"

namespace vantorel::launcher {
namespace fs = std::filesystem;

// Joining is done on the text: one "/" is added unless the base already ends with one, and the
// name is appended as it is. Unlike operator/, a name starting with "/" does not replace the base:
// "/a" and "/b" give "/a//b". An empty base gives the name alone.
fs::path join_path(const fs::path& base, std::string_view name) {
    const std::string& text = base.native();
    if (text.empty()) return fs::path(std::string(name));
    std::string joined = text;
    if (joined.back() != '/') joined += '/';
    joined += name;
    return fs::path(std::move(joined));
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

fs::path text_path(std::string_view text) { return fs::path(std::string(text)); }

std::optional<fs::path> running_program() {
    std::string buffer(4096, '\0');
    for (;;) {
        // readlink neither adds a terminator nor reports truncation, so a result that fills the
        // buffer may be cut short. In that case the buffer is doubled (4096 to 8192) and the call
        // is tried again.
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (std::size_t(n) < buffer.size()) {
            buffer.resize(std::size_t(n));
            return fs::path(std::move(buffer));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<fs::path> parent_folder(const fs::path& path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    std::size_t slash = text.rfind('/');
    // The root and a bare name with no slash have no parent.
    if (text == "/" || slash == std::string::npos) return std::nullopt;
    std::size_t end = slash;
    while (end > 0 && text[end - 1] == '/') --end;
    return fs::path(end == 0 ? std::string("/") : text.substr(0, end));
}

namespace {

const char* environment(const char* name) { return std::getenv(name); }

}  // namespace

fs::path launcher_folder(const std::optional<fs::path>& program) {
    if (!program) return {};
    return parent_folder(*program).value_or(fs::path());
}

bool is_file(const fs::path& path) {
    struct stat info {};
    // stat follows links, and anything that is not a directory counts, devices included.
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::optional<fs::path> find_repository(const fs::path& start) {
    // The search starts at the parent of start, so start itself is never checked, and it climbs up
    // to "/".
    for (auto candidate = parent_folder(start); candidate; candidate = parent_folder(*candidate)) {
        fs::path manifest = join_path(join_path(join_path(*candidate, "crates"), "runtime"), "Cargo.toml");
        if (is_file(manifest)) return candidate;
    }
    return std::nullopt;
}

fs::path join_names(fs::path base, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) base = join_path(base, name);
    return base;
}

fs::path logs_folder(const Settings& settings) { return join_path(text_path(settings.data), "logs"); }

fs::path default_game_build(const fs::path& repo) {
    return join_names(repo, {"generated", "game", "target", "release", "vantorel"});
}

fs::path game_program(const Settings& settings, const fs::path& repo) {
    // An empty build setting means the repository's default build.
    if (!settings.build.empty()) return text_path(settings.build);
    return default_game_build(repo);
}

fs::path tools_program(const fs::path& repo, const std::optional<fs::path>& program) {
    // Candidates are tried in order: the cargo release build, the repository root, then beside the
    // launcher program.
    std::vector<fs::path> candidates = {join_names(repo, {"target", "release", "vantorel-tools"}),
                                        join_path(repo, "vantorel-tools")};
    if (program) {
        if (auto folder = parent_folder(*program)) candidates.push_back(join_path(*folder, "vantorel-tools"));
    }
    for (const fs::path& candidate : candidates) {
        if (is_file(candidate)) return candidate;
    }
    // When none exists, the first candidate is returned, so a later error names the expected
    // release build.
    return candidates.front();
}

namespace {

// The named program in the Rust tool chain's homes, $CARGO_HOME/bin then
// $HOME/.cargo/bin, when it is a file there.
std::optional<fs::path> rust_home_program(std::string_view name) {
    std::vector<fs::path> homes;
    // CARGO_HOME is used as it is; HOME has ".cargo" appended.
    if (const char* cargo_home = environment("CARGO_HOME")) homes.push_back(cargo_home);
    if (const char* home = environment("HOME")) homes.push_back(join_path(home, ".cargo"));
    for (const fs::path& home : homes) {
        fs::path candidate = join_names(home, {"bin", name});
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// The first executable file of that name in the folders of PATH.
std::optional<fs::path> search_path(std::string_view name) {
    const char* search = environment("PATH");
    if (!search) return std::nullopt;
    std::string_view folders = search;
    while (!folders.empty()) {
        std::size_t colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        // Empty PATH entries are skipped instead of meaning the current folder.
        if (folder.empty()) continue;
        fs::path candidate = join_path(fs::path(std::string(folder)), name);
        struct stat info {};
        // The file must be a regular file that this process may execute.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

}  // namespace

// Unlike rustup, cargo is not searched along PATH here. The bare name is returned, and the program
// starter looks it up.
fs::path cargo_program() { return rust_home_program("cargo").value_or("cargo"); }

std::optional<fs::path> rustup_program() {
    if (auto found = rust_home_program("rustup")) return found;
    return search_path("rustup");
}

bool is_full_path(std::string_view text) { return !text.empty() && text.front() == '/'; }

// A path cut into its root (when it has one) and its names.
std::vector<std::string_view> path_components(std::string_view text) {
    std::vector<std::string_view> parts;
    // The root is kept as its own component, so "/a" and "a" differ.
    if (!text.empty() && text.front() == '/') parts.push_back("/");
    std::size_t at = 0;
    // Using <= makes the text after the last slash count as a name; the loop ends once at passes
    // the end.
    while (at <= text.size()) {
        std::size_t slash = text.find('/', at);
        if (slash == std::string_view::npos) slash = text.size();
        std::string_view name = text.substr(at, slash - at);
        // "." is kept only as the first name: "./a" gives [".", "a"], and "a/./b" gives ["a",
        // "b"]. Empty names from "//" or a trailing "/" are dropped, so "/a//b/" matches "/a/b".
        // ".." and links are not resolved.
        bool leading_dot = at == 0 && name == ".";
        if (!name.empty() && (name != "." || leading_dot)) parts.push_back(name);
        at = slash + 1;
    }
    return parts;
}

bool same_path(std::string_view a, std::string_view b) {
    // Identical texts return without splitting.
    if (a == b) return true;
    return path_components(a) == path_components(b);
}

bool lies_under(std::string_view path, std::string_view folder) {
    auto names = path_components(path);
    auto base = path_components(folder);
    // The folder's components must be a prefix of the path's, so "/ab" is not under "/a", and a
    // path lies under itself.
    return names.size() >= base.size() && std::equal(base.begin(), base.end(), names.begin());
}

}  // namespace vantorel::launcher
