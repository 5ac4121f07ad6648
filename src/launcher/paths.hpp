// The places the launcher derives from where it runs, from the settings and from a
// few environment variables, and the two path tests its messages rest on. Nothing
// is cached: each answer reads the environment and the file system when asked.
//
// Whatever derives from the running program takes that program's path as a
// parameter; only the command bodies ask the system for it (`running_program`).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::launcher {

struct Settings;

// The name joined onto the base with one "/" between them; none is added after a
// base that already ends in "/", and an empty base gives the name alone.
std::filesystem::path join_path(const std::filesystem::path& base, std::string_view name);

// The names joined one after the other onto the base.
std::filesystem::path join_names(std::filesystem::path base, std::initializer_list<std::string_view> names);

// A path as text: bytes that are not UTF-8 become U+FFFD. Text becomes a path unchanged.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path text_path(std::string_view text);

// The folder above a path: the text before its last name (trailing separators
// ignored), the root for a name in the root, and none for the root itself or a
// lone relative name.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

// The running program's file, from /proc/self/exe; none when it cannot be had.
std::optional<std::filesystem::path> running_program();

// The folder that holds the program; the empty path when there is no program or
// no parent, so that a name joined to it stands relative to the current folder.
std::filesystem::path launcher_folder(const std::optional<std::filesystem::path>& program);

// The first of the start path's ancestors (its parent first, the root last) that
// holds crates/runtime/Cargo.toml as a file (links followed).
std::optional<std::filesystem::path> find_repository(const std::filesystem::path& start);

// `data` joined with logs.
std::filesystem::path logs_folder(const Settings& settings);

// repo/generated/game/target/release/vantorel.
std::filesystem::path default_game_build(const std::filesystem::path& repo);

// `build` unchanged when set, else the repository's default game build.
std::filesystem::path game_program(const Settings& settings, const std::filesystem::path& repo);

// The first of repo/target/release/vantorel-tools, repo/vantorel-tools and the
// copy beside the running program that is a file; the first when none is.
std::filesystem::path tools_program(const std::filesystem::path& repo,
                                    const std::optional<std::filesystem::path>& program);

// $CARGO_HOME/bin/cargo, then $HOME/.cargo/bin/cargo, when a file; else the bare
// name "cargo", looked up along PATH when started.
std::filesystem::path cargo_program();

// rustup where cargo is looked for: $CARGO_HOME/bin/rustup, $HOME/.cargo/bin/rustup,
// then the first executable rustup along PATH; none when there is none.
std::optional<std::filesystem::path> rustup_program();

// A full path begins with "/".
bool is_full_path(std::string_view text);

// A path cut into its root ("/", when it has one) and its names, with repeated
// separators, a trailing separator and "." components dropped (a leading "." of a
// relative path stays).
std::vector<std::string_view> path_components(std::string_view text);

// Whether two paths name the same path: compared by components, with repeated
// separators, a trailing separator and "." components dropped (a leading "." of a
// relative path stays); ".." is a name like any other and case matters.
bool same_path(std::string_view a, std::string_view b);

// Whether the path's components begin with all of the folder's (the folder
// itself included), compared exactly.
bool lies_under(std::string_view path, std::string_view folder);

// A file test that follows links; a folder, a missing file or a broken link is not a file.
bool is_file(const std::filesystem::path& path);

}  // namespace vantorel::launcher
