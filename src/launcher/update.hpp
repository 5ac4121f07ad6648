// The update of a release's copy: whether this copy can update itself, the
// check_update and apply_update commands, the downloads with their SHA-256
// checks, the install itself on the update thread, and the restart into the
// new launcher, which undoes the update when that launcher does not stay up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "launcher/host.hpp"
#include "launcher/placement.hpp"
#include "launcher/release.hpp"
#include "launcher/settings.hpp"
#include "launcher/unpack.hpp"

namespace vantorel::launcher {

// What an update works with; the commands use the built-in host and limits.
struct UpdateOptions {
    ReleaseHost host = built_in_release_host();
    UnpackLimits limits;
    // How long the new launcher must stay up before this one ends.
    std::chrono::milliseconds grace{3000};
};

// Why this copy cannot install an update itself: a launcher inside sources, a
// Git clone, or a repository setting that names no sources.
std::optional<std::string> update_blocker(const std::filesystem::path& program, const Settings& settings);

// Why the release cannot be installed without a digest to check it by: the first
// of its zips, programs first, that comes without a SHA-256.
std::optional<std::string> missing_digest(const UpdateRelease& release);

// The whole megabytes of both sizes together, rounded up, without overflow.
std::uint64_t download_megabytes(std::uint64_t programs, std::uint64_t source);

// The file's SHA-256 in lower-case hexadecimal, read in 64 KiB pieces: "{path}: {io error}".
Result<std::string> file_sha256(const std::filesystem::path& path);

// Downloads the asset to the path with curl, then checks its size and SHA-256.
Result<void> download_asset(const ReleaseAsset& asset, const std::filesystem::path& path);

// What a finished install did, so that it can be undone.
struct InstalledUpdate {
    // The repository as the update received it.
    std::string previous;
    // The new sources folder.
    std::filesystem::path sources;
    // The launcher folder and the release files put in place there.
    std::filesystem::path folder;
    PlacedFiles placed;
    // launcher.json's bytes before the update; none when there was no file.
    std::optional<std::string> settings_bytes;
};

// Downloads, checks and places the newer release, emitting the "update" events
// through the host. The downloads go into a private temporary folder, removed at the end.
Result<InstalledUpdate> install_update(Host& host, const UpdateOptions& options, const Settings& settings,
                                       const std::filesystem::path& program);

// Puts the old programs and launcher.json back and removes the new sources.
void undo_update(const InstalledUpdate& update);

// The update thread: installs, starts the new launcher with "--updated-from"
// and, when it is still running after the grace period, ends this one. Any
// failure undoes the update, gives Busy back and emits "update-failed".
void restart_into_update(Host& host, const UpdateOptions& options, const Settings& settings,
                         const std::filesystem::path& program);

// The check_update command: {"version", "release", "blocker"}.
Result<JsonValue> check_update(const UpdateOptions& options, const Settings& settings,
                               const std::optional<std::filesystem::path>& program);

// The apply_update command: takes Busy and starts the update thread.
Result<void> apply_update(Host& host, const UpdateOptions& options, const Settings& settings,
                          const std::optional<std::filesystem::path>& program);

}  // namespace vantorel::launcher
