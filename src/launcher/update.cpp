/*
 * Checks for, downloads, installs and switches to a newer launcher release. check_update reports
 * the running version, the latest release and any reason an update cannot go ahead; apply_update
 * takes the host's busy flag and runs restart_into_update on a detached thread. That thread
 * installs the update in order (both downloads checked by size and SHA-256, new sources next to
 * the repository, launcher.json rebased onto them, then the programs), each failure undoing the
 * earlier steps, starts the new launcher with "--updated-from", and ends this process with 0 or
 * undoes the install. The page hears of progress and failure through "update" and "update-failed"
 * events.
 */
#include "launcher/update.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/disk.hpp"
#include "launcher/paths.hpp"
#include "launcher/platform/process.hpp"

namespace vantorel::launcher {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMegabyte = 1048576;
constexpr std::string_view kSettingsFile = "launcher.json";
// mkdtemp replaces the trailing XXXXXX.
constexpr std::string_view kDownloadFolder = "vantorel-update-XXXXXX";

bool exists_in(const fs::path& folder, std::string_view name) { return path_exists(join_path(folder, name)); }

Error path_error(const fs::path& path, const Error& error) {
    return Error{fmt::format("{}: {}", path_text(path), error.message)};
}

void remove_tree(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// A private folder for the downloads, mode 0700.
Result<fs::path> make_download_folder() {
    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    if (error) return fail(fmt::format("the temporary folder: {}", io_error(error.value()).message));
    std::string folder = join_path(temp, kDownloadFolder).native();
    // mkdtemp fills in the name in place, so the string then holds the folder it made with mode
    // 0700.
    if (!::mkdtemp(folder.data())) return tl::unexpected(path_error(temp, last_io_error()));
    return fs::path(std::move(folder));
}

// launcher.json's bytes, or none when there is no file.
Result<std::optional<std::string>> settings_bytes(const fs::path& path) {
    struct stat info {};
    // Only a missing file gives none; any other stat failure falls through to read_file, which
    // reports it.
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return std::optional<std::string>();
    auto bytes = read_file(path);
    if (!bytes) return tl::unexpected(path_error(path, bytes.error()));
    return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}

void restore_settings(const fs::path& path, const std::optional<std::string>& bytes) {
    // The write's result is ignored; with no old bytes the file is removed, since the update made
    // it.
    if (bytes) (void)write_file(path, std::string_view(*bytes));
    else ::unlink(path.c_str());
}

void send(Host& host, std::string text) { host.emit("update", JsonValue(std::move(text))); }

struct Downloads {
    fs::path programs;
    fs::path source;
};

// Steps from the downloads on, inside the download folder, which the caller removes.
Result<InstalledUpdate> download_and_place(Host& host, const UpdateOptions& options, const Settings& settings,
                                           const UpdateRelease& release, const fs::path& folder,
                                           const Downloads& downloads) {
    // Both assets are downloaded and checked before anything is installed.
    if (auto got = download_asset(release.programs, downloads.programs); !got) return tl::unexpected(got.error());
    if (auto got = download_asset(release.source, downloads.source); !got) return tl::unexpected(got.error());
    send(host, fmt::format("Installing Vantorel {}\u2026", release.tag));

    // previous is the old repository setting, later passed to the new launcher as
    // "--updated-from".
    InstalledUpdate update{settings.repo, {}, folder, {}, {}};
    auto sources = install_sources(downloads.source, release.tag, text_path(settings.repo), options.limits);
    if (!sources) return tl::unexpected(sources.error());
    update.sources = *sources;

    fs::path settings_file = join_path(folder, kSettingsFile);
    auto before = settings_bytes(settings_file);
    // A failure to read the old settings and a failure to save the new ones both remove the new
    // sources.
    Result<void> saved = before ? Result<void>() : tl::unexpected(before.error());
    if (saved) saved = save_settings(settings_file, rebase_settings(settings, settings.repo, path_text(*sources)));
    if (!saved) {
        remove_tree(update.sources);
        return tl::unexpected(saved.error());
    }
    // The old bytes are kept so that undoing can restore launcher.json or remove it.
    update.settings_bytes = std::move(*before);

    auto placed = install_programs(downloads.programs, folder, options.limits);
    if (!placed) {
        // Undone in reverse order: settings first, then sources.
        restore_settings(settings_file, update.settings_bytes);
        remove_tree(update.sources);
        return tl::unexpected(placed.error());
    }
    update.placed = std::move(*placed);
    return update;
}

void update_failed(Host& host, std::string text) {
    // Busy is given back before the page hears of the failure.
    host.busy.store(false);
    host.emit("update-failed", JsonValue(std::move(text)));
}

Result<fs::path> own_program(const std::optional<fs::path>& program) {
    if (!program) return fail(fmt::format("/proc/self/exe: {}", io_error(ENOENT).message));
    return *program;
}

}  // namespace

std::optional<std::string> update_blocker(const fs::path& program, const Settings& settings) {
    // A launcher inside Vantorel's sources is never updated; a Git clone gets its own message.
    if (auto sources = find_repository(program)) {
        if (exists_in(*sources, ".git"))
            return "this launcher was built in a Git clone: update the clone with git pull, then build the tools and "
                   "the game again";
        return fmt::format("this launcher is inside Vantorel's sources ({}): keep a release's programs in a folder "
                           "of their own, or get the new version from its page",
                           path_text(*sources));
    }
    fs::path repo = text_path(settings.repo);
    // The repository must be a full path holding crates/runtime/Cargo.toml and not be a Git clone;
    // only then is there no blocker.
    if (is_full_path(settings.repo) && is_file(join_names(repo, {"crates", "runtime", "Cargo.toml"}))) {
        if (!exists_in(repo, ".git")) return std::nullopt;
        return "your repository is a Git clone: update it with git pull, then get the new programs from the "
               "release's page";
    }
    return "the repository (Setup, step 1) is not set, or holds no Vantorel sources: the new sources go next to it";
}

std::optional<std::string> missing_digest(const UpdateRelease& release) {
    std::string_view version = tag_version(release.tag);
    // The programs asset is checked first, so it is the one named when both lack a digest.
    for (auto [kind, asset] : {std::pair{kProgramsKind, &release.programs}, std::pair{kSourceKind, &release.source}}) {
        if (!asset->sha256)
            return fmt::format("release {} gives no SHA-256 for {}: get it from {}", release.tag,
                               asset_name(version, kind), release.page);
    }
    return std::nullopt;
}

std::uint64_t download_megabytes(std::uint64_t programs, std::uint64_t source) {
    // The rounded-up total of both sizes in MB, summed by parts: 1572864 and 786432 bytes give
    // whole 1 and rest 1310720, so 1 + 1 + 1 = 3.
    std::uint64_t whole = programs / kMegabyte + source / kMegabyte;
    std::uint64_t rest = programs % kMegabyte + source % kMegabyte;
    return whole + rest / kMegabyte + (rest % kMegabyte != 0 ? 1 : 0);
}

Result<std::string> file_sha256(const fs::path& path) {
    auto digest = vantorel::file_sha256(path);
    if (!digest) return tl::unexpected(path_error(path, digest.error()));
    std::string text;
    hex_text(*digest, text);
    return text;
}

Result<void> download_asset(const ReleaseAsset& asset, const fs::path& path) {
    if (!asset.sha256) return fail(fmt::format("{}: no SHA-256 to check it by", asset.url));
    // curl tries twice more, caps the transfer at 30 minutes and aborts below 1024 bytes a second
    // for 60 seconds.
    auto fetched = run_curl({"--retry", "2", "--connect-timeout", "30", "--max-time", "1800", "--retry-max-time",
                             "1800", "--speed-limit", "1024", "--speed-time", "60", "--output", path.native(),
                             asset.url});
    if (!fetched) return tl::unexpected(fetched.error());
    struct stat info {};
    // A file that cannot be stat'ed counts as 0 bytes received.
    std::uint64_t received = ::stat(path.c_str(), &info) == 0 ? std::uint64_t(info.st_size) : 0;
    if (received != asset.size)
        return fail(fmt::format("{}: {} bytes received, {} announced", asset.url, received, asset.size));
    auto digest = file_sha256(path);
    if (!digest) return tl::unexpected(digest.error());
    if (*digest != *asset.sha256)
        return fail(fmt::format("{}: its SHA-256 is not the one GitHub gives ({})", asset.url, *asset.sha256));
    return {};
}

Result<InstalledUpdate> install_update(Host& host, const UpdateOptions& options, const Settings& settings,
                                       const fs::path& program) {
    // Every check runs before anything is downloaded: blocker, folder, release, sources folder,
    // digests.
    if (auto blocker = update_blocker(program, settings)) return fail(*blocker);
    auto folder = parent_folder(program);
    if (!folder) return fail("the launcher is in no folder");
    auto answer = query_latest_release(options.host);
    if (!answer) return tl::unexpected(answer.error());
    // No release from the query means the running version is the latest.
    if (!*answer) return fail("this is the latest version");
    const UpdateRelease& release = **answer;
    if (auto checked = new_sources_folder(text_path(settings.repo), release.tag); !checked)
        return tl::unexpected(checked.error());
    if (auto missing = missing_digest(release)) return fail(*missing);

    send(host, fmt::format("Downloading Vantorel {} ({} MB)\u2026", release.tag,
                           download_megabytes(release.programs.size, release.source.size)));
    auto downloads_folder = make_download_folder();
    if (!downloads_folder) return tl::unexpected(downloads_folder.error());
    Downloads downloads{join_path(*downloads_folder, fmt::format("vantorel-{}-{}.zip", release.tag, kProgramsKind)),
                        join_path(*downloads_folder, fmt::format("vantorel-{}-{}.zip", release.tag, kSourceKind))};
    auto update = download_and_place(host, options, settings, release, *folder, downloads);
    // The download folder goes whatever the result; what was installed outside it stays.
    remove_tree(*downloads_folder);
    return update;
}

void undo_update(const InstalledUpdate& update) {
    // Undone in the reverse order of the install: programs, settings, sources.
    undo_programs(update.folder, update.placed);
    restore_settings(join_path(update.folder, kSettingsFile), update.settings_bytes);
    remove_tree(update.sources);
}

void restart_into_update(Host& host, const UpdateOptions& options, const Settings& settings, const fs::path& program) {
    auto update = install_update(host, options, settings, program);
    if (!update) return update_failed(host, update.error().message);
    platform::StartOptions start;
    start.program = program.native();
    start.args = {"--updated-from", update->previous};
    start.folder = update->folder;
    start.input = start.output = start.error = platform::Stream::inherit();
    auto child = platform::start(start);
    if (!child) {
        undo_update(*update);
        return update_failed(host, fmt::format("{}: {}", path_text(program), child.error().message));
    }
    // Any end within the grace time, exit 0 included, counts as a failed start; a failed try_wait
    // counts as still running.
    std::this_thread::sleep_for(options.grace);
    auto ended = child->try_wait();
    if (ended && *ended) {
        undo_update(*update);
        return update_failed(
            host, fmt::format("the new launcher stopped at its start ({}): the update is undone", (*ended)->text()));
    }
    // The new launcher, started with "--updated-from", retries the lock this process still holds
    // until it ends.
    host.exit(0);
}

Result<JsonValue> check_update(const UpdateOptions& options, const Settings& settings,
                               const std::optional<fs::path>& program) {
    auto own = own_program(program);
    if (!own) return tl::unexpected(own.error());
    auto answer = query_latest_release(options.host);
    if (!answer) return tl::unexpected(answer.error());
    std::optional<std::string> blocker = update_blocker(*own, settings);
    // The release's own checks run only when no other blocker stands and a newer release exists.
    if (!blocker && *answer) {
        if (auto folder = new_sources_folder(text_path(settings.repo), (*answer)->tag); !folder)
            blocker = folder.error().message;
        else blocker = missing_digest(**answer);
    }
    // release and blocker are null when there is none.
    return JsonValue(JsonValue::Object{
        {"version", kLauncherVersion},
        {"release", *answer ? update_release_json(**answer) : JsonValue(nullptr)},
        {"blocker", blocker ? JsonValue(*blocker) : JsonValue(nullptr)},
    });
}

Result<void> apply_update(Host& host, const UpdateOptions& options, const Settings& settings,
                          const std::optional<fs::path>& program) {
    auto own = own_program(program);
    if (!own) return tl::unexpected(own.error());
    // The blocker is checked before busy is taken, so a refusal leaves busy untouched.
    if (auto blocker = update_blocker(*own, settings)) return fail(*blocker);
    if (host.busy.exchange(true)) return fail("a game or a setup step is running");
    try {
        // std::thread copies options, settings and the path; host goes by reference and must
        // outlive the thread.
        std::thread(restart_into_update, std::ref(host), options, settings, *own).detach();
    } catch (const std::system_error& error) {
        // A thread that cannot start throws system_error, and busy is given back.
        host.busy.store(false);
        return fail(fmt::format("the update could not start: {}", io_error(error.code().value()).message));
    }
    return {};
}

}  // namespace vantorel::launcher
