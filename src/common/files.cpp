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

struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(last_io_error());
        }
        data += n;
        size -= std::size_t(n);
    }
    return {};
}

// Reads a whole file into a byte vector or a string, without a second copy.
template <class Bytes>
Result<Bytes> read_whole_file(const std::filesystem::path& path) {
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return tl::unexpected(last_io_error());
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return tl::unexpected(last_io_error());
    if (S_ISDIR(info.st_mode)) return tl::unexpected(io_error(EISDIR));
    Bytes bytes;
    // The size is only a hint: the file is read to its end, however long it is.
    bytes.reserve(S_ISREG(info.st_mode) ? std::size_t(info.st_size) : 0);
    std::uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(file.fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(last_io_error());
        }
        if (n == 0) return bytes;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

}  // namespace

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    return read_whole_file<std::vector<std::uint8_t>>(path);
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto text = read_whole_file<std::string>(path);
    if (text && !is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
    return text;
}

Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::filesystem::path temporary = path;
    temporary += ".part";
    Result<void> written;
    {
        FileDescriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (file.fd < 0) return tl::unexpected(last_io_error());
        written = write_all(file.fd, bytes.data(), bytes.size());
        if (written && ::close(std::exchange(file.fd, -1)) != 0) written = tl::unexpected(last_io_error());
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0)
        written = tl::unexpected(last_io_error());
    if (!written) ::unlink(temporary.c_str());
    return written;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
    return write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vantorel
