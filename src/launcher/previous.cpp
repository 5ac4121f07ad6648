/*
 * Removes the sources an update left beside the repository, after checks. delete_previous takes
 * the host's busy flag, reloads the settings and calls check_previous_sources. That function
 * confirms the folder is a release's source tree sharing the repository's parent, and refuses if
 * any set path in kCheckedSettings lies inside it or the game is not yet built in the repository.
 * Only then is the tree removed. Containment is judged on both forms from path_forms, and a match
 * on either form is enough.
 */
#include "launcher/previous.hpp"

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "launcher/disk.hpp"
#include "launcher/paths.hpp"

namespace vantorel::launcher {
namespace fs = std::filesystem;
namespace {

// Pairs the label used in the refusal message with the Settings member it reads, so one loop
// covers every field.
struct CheckedSetting {
    std::string_view name;
    std::string Settings::*field;
};

constexpr std::array<CheckedSetting, 11> kCheckedSettings = {{
    {"repository", &Settings::repo},
    {"data folder", &Settings::data},
    {"game build", &Settings::build},
    {"exefs folder", &Settings::exefs},
    {"save folder", &Settings::save},
    {"shader cache folder", &Settings::cache},
    {"SDL3 library", &Settings::sdl},
    {"hooks file", &Settings::hooks},
    {"mod", &Settings::layer},
    {"practice file", &Settings::practice},
    {"practice probes", &Settings::probes},
}};

// False when either form is missing; a path that does not exist has no final form, so only its
// absolute form can match.
bool under(const std::optional<std::string>& path, const std::optional<std::string>& folder) {
    return path && folder && lies_under(*path, *folder);
}

// A value that is not a full path counts as inside, so it blocks the removal rather than being
// resolved against the working folder.
bool inside(const std::string& value, const PathForms& previous) {
    if (!is_full_path(value)) return true;
    PathForms forms = path_forms(value);
    return under(forms.absolute, previous.absolute) || under(forms.final, previous.final);
}

// P is a release's sources (no Git clone) beside R, and not R itself.
bool beside_repository(const std::string& previous, const std::string& repo) {
    fs::path p = text_path(previous);
    if (!is_file(join_names(p, {"crates", "runtime", "Cargo.toml"}))) return false;
    if (path_exists(join_path(p, ".git"))) return false;
    auto p_parent = parent_folder(p);
    auto r_parent = parent_folder(text_path(repo));
    // Both parents must exist or both be absent, and if present they must be the same folder, e.g.
    // /home/u/old and /home/u/repo.
    if (p_parent.has_value() != r_parent.has_value()) return false;
    if (p_parent && !same_path(path_text(*p_parent), path_text(*r_parent))) return false;
    return !same_path(previous, repo);
}

}  // namespace

PathForms path_forms(const std::string& path) {
    PathForms forms;
    if (path.empty()) return forms;
    std::error_code error;
    fs::path absolute = fs::absolute(text_path(path), error);
    if (!error) forms.absolute = path_text(absolute.lexically_normal());
    // realpath allocates its answer, freed through the unique_ptr; a null answer leaves final
    // unset.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (real) forms.final = path_text(fs::path(real.get()));
    return forms;
}

Result<void> check_previous_sources(const Settings& settings, const std::string& previous, const std::string& repo) {
    if (!beside_repository(previous, repo))
        return fail(fmt::format("{} is no previous release's sources next to the repository", previous));
    PathForms forms = path_forms(previous);
    for (const CheckedSetting& setting : kCheckedSettings) {
        const std::string& value = settings.*setting.field;
        if (!value.empty() && inside(value, forms))
            return fail(fmt::format("{} holds your {} ({}): move it out first", previous, setting.name, value));
    }
    // Checked after the loop, so a misplaced setting is reported before a missing build.
    if (!is_file(default_game_build(text_path(repo))))
        return fail(fmt::format("the game is not built in {} yet: build it (Setup), then delete the previous sources",
                                repo));
    std::error_code error;
    fs::remove_all(text_path(previous), error);
    if (error) return fail(fmt::format("{}: {}", previous, io_error(error.value()).message));
    return {};
}

Result<void> delete_previous(Host& host) {
    if (!host.updated_from) return fail("this launcher was not started by an update");
    // exchange returns the old value, so a second caller sees true and leaves without clearing the
    // flag it does not own.
    if (host.busy.exchange(true)) return fail("a game, a setup step or an update is running");
    Settings settings = load_settings(settings_path(host.program)).settings;
    auto result = check_previous_sources(settings, *host.updated_from, settings.repo);
    host.busy.store(false);
    return result;
}

}  // namespace vantorel::launcher
