// libFuzzer target: the input as a data.zip file, opened, then the prefix and
// the whole of each of its first 64 entries read. Run with -malloc_limit_mb so
// that an allocation the input's size cannot justify is a finding; error
// results are the expected outcome of most inputs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "gamedata/datazip.hpp"

namespace {

constexpr std::size_t kEntriesRead = 64;

// The input in a memory-backed file, reachable by path.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("datazip", MFD_CLOEXEC)) {
        for (std::size_t done = 0; fd_ >= 0 && done < size;) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n <= 0) break;
            done += std::size_t(n);
        }
    }
    ~MemoryFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantorel::gamedata;
    const MemoryFile file(data, size);
    if (!file.ok()) return 0;
    auto zip = read_central_directory(file.path());
    if (!zip) return 0;
    for (std::size_t i = 0; i < zip->entries.size() && i < kEntriesRead; ++i) {
        const ZipEntry entry = zip->entries[i];
        (void)read_entry_prefix(*zip, entry, 4);
        (void)read_zip_entry(*zip, entry);
    }
    return 0;
}
