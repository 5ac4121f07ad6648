/*
 * Turns POSIX file calls into error values. Whole files are read through a 64 KiB stack chunk.
 * Sequential and positional writes loop over partial and interrupted calls. A replacement is
 * written to "{path}.part" and renamed into place on commit. FileDescriptor owns each descriptor
 * and closes it when dropped, and FileReplacement owns its temporary until commit renames it or
 * its destructor unlinks it. write_file chains create, write_all and commit.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/text.hpp"

namespace vantorel {
namespace {

// Reads a whole file into a byte vector or a string, without a second copy.
template <class Bytes>
Result<Bytes> read_whole_file(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) return tl::unexpected(last_io_error());
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return tl::unexpected(last_io_error());
    // A directory can be opened read-only, so it is refused with EISDIR before any read is tried.
    if (S_ISDIR(info.st_mode)) return tl::unexpected(io_error(EISDIR));
    Bytes bytes;
    // The size is only a hint: the file is read to its end, however long it is.
    bytes.reserve(S_ISREG(info.st_mode) ? std::size_t(info.st_size) : 0);
    std::uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(last_io_error());
        }
        // A zero read is the end of the file, so an empty file gives an empty result.
        if (n == 0) return bytes;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

}  // namespace

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Swapping hands this object's old descriptor to `other`, whose destructor then closes it.
    std::swap(fd_, other.fd_);
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> FileDescriptor::close() {
    // The descriptor is marked closed before the call's result is known, so the destructor never
    // closes it again, even when close fails.
    if (::close(std::exchange(fd_, -1)) != 0) return tl::unexpected(last_io_error());
    return {};
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    return read_whole_file<std::vector<std::uint8_t>>(path);
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto text = read_whole_file<std::string>(path);
    if (text && !is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
    return text;
}

Result<std::size_t> read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // The position advances with `done`, so a partial read resumes where it stopped: asking
        // 100 bytes and getting 60 makes the next pread ask 40 at offset + 60.
        const ssize_t n = ::pread(fd, bytes + done, size - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(last_io_error());
        }
        // A zero read means end of file, and the short count is returned rather than an error.
        if (n == 0) break;
        done += std::size_t(n);
    }
    return done;
}

Result<void> write_all(int fd, const void* buffer, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(last_io_error());
        }
        // A partial write advances past the bytes taken and writes the rest on the next pass.
        bytes += n;
        size -= std::size_t(n);
    }
    return {};
}

Result<void> write_at(int fd, std::uint64_t offset, const void* buffer, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    while (size > 0) {
        // pwrite leaves the file position alone, so `offset` is advanced by hand with each partial
        // write.
        const ssize_t n = ::pwrite(fd, bytes, size, off_t(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(last_io_error());
        }
        bytes += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
    return {};
}

FileReplacement::FileReplacement(std::filesystem::path path, std::filesystem::path temporary, FileDescriptor file)
    : path_(std::move(path)), temporary_(std::move(temporary)), file_(std::move(file)) {}

Result<FileReplacement> FileReplacement::create(const std::filesystem::path& path) {
    std::filesystem::path temporary = path;
    // The temporary sits beside the target, e.g. "out.json" is written as "out.json.part", so the
    // rename stays within one directory.
    temporary += ".part";
    // O_TRUNC makes a leftover temporary from an earlier run start empty.
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.is_open()) return tl::unexpected(last_io_error());
    return FileReplacement(path, std::move(temporary), std::move(file));
}

FileReplacement::~FileReplacement() {
    if (file_.is_open()) {
        // A committed or moved-from replacement holds no descriptor, so only a live, uncommitted
        // one closes and removes its temporary here.
        file_ = FileDescriptor();
        ::unlink(temporary_.c_str());
    }
}

Result<void> FileReplacement::commit(Durability durability) {
    Result<void> done;
    if (durability == Durability::synced && ::fsync(file_.get()) != 0) done = tl::unexpected(last_io_error());
    // The close runs even after a failed fsync, and its error is kept only when nothing failed
    // before it, so the first fault is the one reported.
    if (auto closed = file_.close(); !closed && done) done = closed;
    if (done && ::rename(temporary_.c_str(), path_.c_str()) != 0) done = tl::unexpected(last_io_error());
    // On any failure the temporary is removed and the target is left untouched.
    if (!done) ::unlink(temporary_.c_str());
    return done;
}

Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        Durability durability) {
    auto file = FileReplacement::create(path);
    if (!file) return tl::unexpected(file.error());
    // On a failed write `file` is dropped uncommitted, and its destructor unlinks the temporary.
    if (auto written = write_all(file->fd(), bytes.data(), bytes.size()); !written) return written;
    return file->commit(durability);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view text, Durability durability) {
    // The text's bytes are viewed as a byte span without copying.
    return write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), durability);
}

}  // namespace vantorel
