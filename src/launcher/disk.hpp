// What the launcher's operations ask of the file system: whether a path names a
// file or a folder (links followed), when it was last modified, and the names a
// folder holds. A path that cannot be examined counts as absent.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vantorel::launcher {

// A descriptor the launcher opened, closed when it goes out of scope.
struct OpenFile {
    int fd = -1;

    explicit OpenFile(int descriptor) : fd(descriptor) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();
};

// A last-modification time with its nanoseconds, compared exactly.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;

    friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// The modification time when the path exists (file or folder alike).
std::optional<FileTime> modified_time(const std::filesystem::path& path);

// Whether the path exists, names a folder, names a regular file.
bool path_exists(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);
bool is_ordinary_file(const std::filesystem::path& path);

// The names in a folder but "." and "..", sorted by their bytes; the I/O error
// when it cannot be opened. A read that fails part-way ends the list there.
Result<std::vector<std::string>> list_folder(const std::filesystem::path& folder);

// The names of `list_folder`; none when the folder cannot be listed.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

// Makes the folder with its missing parents; an existing folder is no error.
Result<void> make_folder_tree(const std::filesystem::path& folder);

}  // namespace vantorel::launcher
