// Putting a downloaded release in place: the new sources in a folder beside the
// repository named after the release, the settings pointed into them, the
// release's programs in place of the launcher's own with the old files kept
// aside as leftovers, and the removal of those leftovers at the next start.
// Everything is put in place by renames from staging folders beside the targets.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "launcher/settings.hpp"
#include "launcher/unpack.hpp"

namespace vantorel::launcher {

struct ReleaseFile {
    std::string_view name;
    bool required;
    // Made executable once unpacked.
    bool program;
};

// The programs zip's files that are put in place, in the order of placing.
inline constexpr std::array<ReleaseFile, 5> kReleaseFiles = {{
    {"vantorel-launcher", true, true},
    {"vantorel-tools", true, true},
    {"libSDL3.so.0", false, false},
    {"LICENSE", false, false},
    {"SDL3-LICENSE.txt", false, false},
}};

// The programs' staging folder inside the launcher folder.
inline constexpr std::string_view kProgramsStaging = ".vantorel-programs";

// "{name}.old" in the folder.
std::filesystem::path leftover_path(const std::filesystem::path& folder, std::string_view name);

// The repository's parent joined with "vantorel-{version}", when the tag is a
// plain name, the repository has a parent, is not that folder already and the
// folder does not exist yet. Nothing is made.
Result<std::filesystem::path> new_sources_folder(const std::filesystem::path& repo, std::string_view tag);

// Unpacks the sources zip into "{N}.part", finds the sources' root (the staging
// folder itself, else its first entry by name holding crates/runtime/Cargo.toml)
// and renames it to N. Gives N.
Result<std::filesystem::path> install_sources(const std::filesystem::path& zip, std::string_view tag,
                                              const std::filesystem::path& repo, const UnpackLimits& limits = {});

// rename(2), tried again 1 s later while the target is busy, 5 attempts in all:
// "{from} -> {to}: {io error}".
Result<void> move_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);

// The settings with repo and build under the old repository, and sdl, hooks,
// practice and probes under its release build or templates folder (when the new
// place exists), pointed into the new sources folder.
Settings rebase_settings(const Settings& settings, const std::string& old_repo, const std::string& new_repo);

// The release files that `install_programs` moved in, in order.
using PlacedFiles = std::vector<std::string>;

// Unpacks the programs zip into the launcher folder's staging folder and moves
// each release file it holds at its top into the launcher folder, the old file
// first aside as "{name}.old". On a failure the files placed so far are put back.
Result<PlacedFiles> install_programs(const std::filesystem::path& zip, const std::filesystem::path& folder,
                                     const UnpackLimits& limits = {});

// Puts the old files back: each placed file removed and its leftover, when there
// is one, renamed back in one attempt. Failures are ignored.
void undo_programs(const std::filesystem::path& folder, const PlacedFiles& placed);

// Unlinks the leftover of every release file in the folder, ignoring failures.
void delete_update_leftovers(const std::filesystem::path& folder);

}  // namespace vantorel::launcher
