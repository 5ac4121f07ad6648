/*
 * Puts a downloaded release in place by unpacking each zip into a staging folder beside its target
 * and renaming what it needs into position. Sources go to a new versioned folder next to the
 * repository; new_sources_folder checks that folder's name before anything is unpacked.
 * install_programs swaps the launcher folder's release files and keeps each replaced file as a
 * leftover, which undo_programs restores and delete_update_leftovers removes. rebase_settings
 * rewrites setting paths from the old repository into the new one, field by field from a fixed
 * table, and every rename goes through move_with_retry.
 */
#include "launcher/placement.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "launcher/disk.hpp"
#include "launcher/host.hpp"
#include "launcher/paths.hpp"
#include "launcher/release.hpp"

namespace vantorel::launcher {
namespace fs = std::filesystem;
namespace {

constexpr int kMoveAttempts = 5;
constexpr std::chrono::seconds kMovePause{1};

// The file whose presence marks a folder as a sources root, the same file find_repository looks
// for.
fs::path sources_marker(const fs::path& folder) { return join_names(folder, {"crates", "runtime", "Cargo.toml"}); }

// Errors are dropped: it only tidies staging folders on paths that already have their result or
// failure.
void remove_tree(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// The folder's own root of the sources, or its first entry by name that is one.
std::optional<fs::path> sources_root(const fs::path& staging) {
    // A zip whose files sit at its top unpacks straight into the sources; one that wraps them in a
    // folder needs the loop below, which takes entries in folder_names order.
    if (is_file(sources_marker(staging))) return staging;
    for (const std::string& name : folder_names(staging)) {
        fs::path entry = join_path(staging, name);
        if (is_file(sources_marker(entry))) return entry;
    }
    return std::nullopt;
}

// A field of the settings and the folder under the old repository it is rebased from.
struct RebasedField {
    // Points at the setting to rewrite; base is the path under the old repository the value must
    // lie in; only_when_present keeps the old value unless the rebased path exists.
    std::string Settings::*field;
    std::vector<std::string_view> base;
    bool only_when_present;
};

// repo and build are rebased whenever they lie under the old repository; the other four only from
// their own folder, and only to a place that exists in the new sources.
const std::array<RebasedField, 6> kRebasedFields = {{
    {&Settings::repo, {}, false},
    {&Settings::build, {}, false},
    {&Settings::sdl, {"generated", "game", "target", "release"}, true},
    {&Settings::hooks, {"templates"}, true},
    {&Settings::practice, {"templates"}, true},
    {&Settings::probes, {"templates"}, true},
}};

// Example: old_repo /src/v, new_repo /src/v-2, hooks value /src/v/templates/hooks.txt. The base is
// /src/v/templates and the value lies under it. Its components are /, src, v, templates and
// hooks.txt. The first three (old_repo's count) are skipped and the rest are joined onto /src/v-2,
// giving /src/v-2/templates/hooks.txt when that exists.
std::string rebase_value(const std::string& value, const RebasedField& rule, const std::string& old_repo,
                         const std::string& new_repo) {
    // An unset value stays unset.
    if (value.empty()) return value;
    fs::path base_path = text_path(old_repo);
    for (std::string_view name : rule.base) base_path = join_path(base_path, name);
    std::string base = path_text(base_path);
    // Values outside the base, or outside the old repository, are returned untouched.
    if (!lies_under(value, base) || !lies_under(value, old_repo)) return value;
    auto names = path_components(value);
    std::size_t skip = path_components(old_repo).size();
    // A value naming the old repository itself becomes new_repo, with no existence check.
    if (names.size() == skip) return new_repo;
    fs::path moved = text_path(new_repo);
    for (std::size_t i = skip; i < names.size(); ++i) moved = join_path(moved, names[i]);
    // For the only_when_present fields, a rebased path missing from the new sources leaves the
    // setting pointing at the old one.
    if (rule.only_when_present && !path_exists(moved)) return value;
    return path_text(moved);
}

}  // namespace

// For example vantorel-tools in /opt/v gives /opt/v/vantorel-tools.old; there is one leftover per
// name, so the next update reuses the same path.
fs::path leftover_path(const fs::path& folder, std::string_view name) {
    return join_path(folder, fmt::format("{}.old", name));
}

Result<fs::path> new_sources_folder(const fs::path& repo, std::string_view tag) {
    // The tag goes into a folder name, so it must pass is_plain_name before it is used.
    if (!is_plain_name(tag)) return fail(fmt::format("{}: no version a folder can be named after", tag));
    auto parent = parent_folder(repo);
    if (!parent) return fail(fmt::format("{}: no folder above it", path_text(repo)));
    fs::path candidate = join_path(*parent, fmt::format("vantorel-{}", tag_version(tag)));
    // The candidate already is the repository, so these sources are in place and only this
    // launcher's programs differ from the release.
    if (same_path(path_text(candidate), path_text(repo)))
        return fail(fmt::format("your repository holds release {}'s sources, but this launcher says {}: get the "
                                "programs of {} from its page",
                                tag, kLauncherVersion, tag));
    // An existing folder is never overwritten or merged into; the user must move it first.
    if (path_exists(candidate))
        return fail(fmt::format("{} already exists: move it away, then look for updates again", path_text(candidate)));
    return candidate;
}

Result<fs::path> install_sources(const fs::path& zip, std::string_view tag, const fs::path& repo,
                                 const UnpackLimits& limits) {
    // The target's name is checked first, so a bad tag or an existing folder fails before any
    // unpacking.
    auto target = new_sources_folder(repo, tag);
    if (!target) return tl::unexpected(target.error());
    // Staging sits in the same parent as the target, so the final rename stays within one folder.
    fs::path staging(target->native() + ".part");
    if (auto unpacked = unpack_zip(zip, staging, limits); !unpacked) return tl::unexpected(unpacked.error());
    auto root = sources_root(staging);
    if (!root) {
        // The unpacked tree is removed on the failures after unpacking, so no .part folder is left
        // behind.
        remove_tree(staging);
        return fail(fmt::format("{}: no Vantorel sources in it", path_text(zip)));
    }
    // Renaming root rather than staging drops a wrapping top folder; when root is staging, the
    // staging folder itself becomes the target.
    if (auto moved = move_with_retry(*root, *target); !moved) {
        remove_tree(staging);
        return tl::unexpected(moved.error());
    }
    ::unlink(join_path(*target, kStagingMarker).c_str());
    // When root was a subfolder, the rest of the staging folder holds only what else the zip had.
    if (*root != staging) remove_tree(staging);
    return target;
}

Result<void> move_with_retry(const fs::path& from, const fs::path& to) {
    for (int attempt = 1;; ++attempt) {
        if (::rename(from.c_str(), to.c_str()) == 0) return {};
        int error = errno;
        // Only EBUSY is retried; any other error, or EBUSY on the fifth attempt, fails at once
        // with that error, so a target that stays busy costs four pauses of kMovePause.
        if (error != EBUSY || attempt == kMoveAttempts)
            return fail(fmt::format("{} -> {}: {}", path_text(from), path_text(to), io_error(error).message));
        std::this_thread::sleep_for(kMovePause);
    }
}

// Copies every setting, then rewrites the six path fields in kRebasedFields; all other fields keep
// their values.
Settings rebase_settings(const Settings& settings, const std::string& old_repo, const std::string& new_repo) {
    Settings rebased = settings;
    for (const RebasedField& rule : kRebasedFields)
        rebased.*rule.field = rebase_value(settings.*rule.field, rule, old_repo, new_repo);
    return rebased;
}

Result<PlacedFiles> install_programs(const fs::path& zip, const fs::path& folder, const UnpackLimits& limits) {
    fs::path staging = join_path(folder, kProgramsStaging);
    // Staging is inside the launcher folder itself, so each rename below stays within that folder.
    if (auto unpacked = unpack_zip(zip, staging, limits); !unpacked) return tl::unexpected(unpacked.error());
    std::vector<const ReleaseFile*> present;
    // Only regular files at the staging folder's top count; anything else in the zip is removed
    // with the staging folder.
    for (const ReleaseFile& file : kReleaseFiles) {
        if (is_ordinary_file(join_path(staging, file.name))) present.push_back(&file);
    }
    Result<PlacedFiles> placed;
    for (const ReleaseFile& file : kReleaseFiles) {
        bool found = std::find(present.begin(), present.end(), &file) != present.end();
        // A missing required file fails before anything moves; only the first missing one is
        // reported, since later ones find placed already failed.
        if (file.required && !found && placed) placed = fail(fmt::format("{}: no {} in it", path_text(zip), file.name));
    }
    for (const ReleaseFile* file : present) {
        if (!placed) break;
        fs::path source = join_path(staging, file->name);
        fs::path target = join_path(folder, file->name);
        fs::path old = leftover_path(folder, file->name);
        // Made executable while still in staging, so the program is never in place without its
        // mode.
        if (file->program) ::chmod(source.c_str(), 0755);
        ::unlink(old.c_str());
        if (path_exists(target)) {
            if (auto moved = move_with_retry(target, old); !moved) {
                undo_programs(folder, *placed);
                placed = tl::unexpected(moved.error());
                break;
            }
        }
        // Recorded before the move so that a failed move below is undone too: undo removes the
        // target and restores the leftover.
        placed->emplace_back(file->name);
        if (auto moved = move_with_retry(source, target); !moved) {
            undo_programs(folder, *placed);
            placed = tl::unexpected(moved.error());
        }
    }
    // Reached on success and failure alike; files that were not placed go with the staging folder.
    remove_tree(staging);
    return placed;
}

void undo_programs(const fs::path& folder, const PlacedFiles& placed) {
    // Goes through placed in order; a name with no leftover, such as a file new in this release,
    // is only removed.
    for (const std::string& name : placed) {
        fs::path target = join_path(folder, name);
        fs::path old = leftover_path(folder, name);
        ::unlink(target.c_str());
        if (path_exists(old)) ::rename(old.c_str(), target.c_str());
    }
}

void delete_update_leftovers(const fs::path& folder) {
    // Called for every name in kReleaseFiles, whether or not it has a leftover.
    for (const ReleaseFile& file : kReleaseFiles) ::unlink(leftover_path(folder, file.name).c_str());
}

}  // namespace vantorel::launcher
