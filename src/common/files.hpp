// Whole-file reads and writes with errors as values, positional reads and writes
// that retry interrupted calls, and files replaced whole through a temporary
// name and a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantorel {

// An open file descriptor, closed when dropped.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Closes the descriptor now; its error, if any.
    Result<void> close();

private:
    int fd_;
};

// The whole file, read to its end.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

// The whole file as UTF-8 text; "stream did not contain valid UTF-8" when it is not.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Reads up to `size` bytes at `offset`, retrying interrupted reads; the count
// read, which is less than `size` only when the file ends first.
Result<std::size_t> read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size);

// Writes all `size` bytes at the file's position, or at `offset`, retrying
// interrupted and partial writes.
Result<void> write_all(int fd, const void* buffer, std::size_t size);
Result<void> write_at(int fd, std::uint64_t offset, const void* buffer, std::size_t size);

// Whether a replaced file's bytes reach the disk before the rename (`synced`),
// so that a crash leaves either the old file or the whole new one.
enum class Durability { cached, synced };

// A file written under the temporary name "{path}.part" beside `path` and renamed
// over `path` by `commit`, so that a failed write never leaves a partial file in
// place of the output. Dropped uncommitted, it removes the temporary.
class FileReplacement {
public:
    // Creates (or truncates) the temporary.
    static Result<FileReplacement> create(const std::filesystem::path& path);
    FileReplacement(FileReplacement&& other) noexcept = default;
    FileReplacement& operator=(FileReplacement&&) = delete;
    ~FileReplacement();

    int fd() const { return file_.get(); }

    // Closes the temporary (after flushing it to the disk when `synced`) and
    // renames it over the path; on failure the temporary is removed.
    Result<void> commit(Durability durability);

private:
    FileReplacement(std::filesystem::path path, std::filesystem::path temporary, FileDescriptor file);
    std::filesystem::path path_;
    std::filesystem::path temporary_;
    FileDescriptor file_;
};

// Replaces the file at `path` with the bytes through a `FileReplacement`.
Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        Durability durability = Durability::cached);
Result<void> write_file(const std::filesystem::path& path, std::string_view text,
                        Durability durability = Durability::cached);

}  // namespace vantorel
