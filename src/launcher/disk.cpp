/*
 * Wraps POSIX stat, opendir/readdir and std::filesystem for the launcher's file questions. The
 * stat-based queries all go through `metadata`, which follows links and turns any stat failure
 * into an empty result. A path that cannot be examined therefore reads as missing, never as an
 * error. Folder listings are sorted. `folder_names` drops a listing error and gives no names.
 */
#include "launcher/disk.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vantorel::launcher {
namespace fs = std::filesystem;
namespace {

// `stat` follows symbolic links, so a link is judged by its target, and a dangling link is absent.
std::optional<struct stat> metadata(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

}  // namespace

OpenFile::~OpenFile() {
    if (fd >= 0) ::close(fd);
}

std::optional<FileTime> modified_time(const fs::path& path) {
    auto info = metadata(path);
    if (!info) return std::nullopt;
    // Keeps the nanoseconds, so two writes within one second still order correctly.
    return FileTime{std::int64_t(info->st_mtim.tv_sec), std::int64_t(info->st_mtim.tv_nsec)};
}

bool path_exists(const fs::path& path) { return metadata(path).has_value(); }

bool is_folder(const fs::path& path) {
    auto info = metadata(path);
    return info && S_ISDIR(info->st_mode);
}

bool is_ordinary_file(const fs::path& path) {
    auto info = metadata(path);
    return info && S_ISREG(info->st_mode);
}

Result<std::vector<std::string>> list_folder(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return tl::unexpected(last_io_error());
    std::vector<std::string> names;
    for (;;) {
        // errno is reset before each readdir, but the loop stops on any null entry. A failure
        // part-way therefore keeps the names read so far.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    // Sorting makes the order independent of how the file system returns entries.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> folder_names(const fs::path& folder) {
    return list_folder(folder).value_or(std::vector<std::string>{});
}

Result<void> make_folder_tree(const fs::path& folder) {
    std::error_code error;
    // The error_code overload does not throw, and an existing folder is not reported as an error.
    fs::create_directories(folder, error);
    if (error) return tl::unexpected(io_error(error.value()));
    return {};
}

}  // namespace vantorel::launcher
