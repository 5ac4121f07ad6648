#include "loader/exefs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "loader/guest_layout.hpp"
#include "loader/nso.hpp"
#include "loader/try.hpp"

namespace vantorel::loader {
namespace {

// Closes a file descriptor on every way out.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool is_module_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return tl::unexpected(last_io_error());
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return tl::unexpected(last_io_error());
    std::vector<std::uint8_t> bytes;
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

Result<LinkedImage> load_exefs(const std::filesystem::path& folder) {
    std::vector<ModuleFile> files;
    for (const ModuleSlot& slot : kModuleSlots) {
        const std::filesystem::path path = folder / slot.name;
        if (!is_module_file(path)) continue;
        TRY(bytes, read_file(path));
        auto module = parse_nso(bytes);
        if (!module) return fail(fmt::format("{}: {}", path.string(), module.error().message));
        files.push_back({std::string(slot.name), std::move(*module)});
    }
    if (files.empty())
        return fail(fmt::format(
            "{}: no module here (main, rtld, sdk...): give the exefs folder of your dump",
            folder.string()));
    return link_modules(std::move(files));
}

}  // namespace vantorel::loader
