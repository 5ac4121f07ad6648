/*
 * Unpacks a zip into a fresh staging folder with libarchive, making every file and folder through
 * descriptors opened below the folder's root. unpack_zip clears an earlier marked staging folder,
 * makes and marks the new one, and hands the archive and the root's descriptor to an Unpacker. The
 * Unpacker reads entries in order, refuses any that is not a regular file or folder, names a place
 * outside the folder or repeats a name, and counts entries and written bytes against the limits.
 * Folders on an entry's path are made as they are needed, so entries may come in any order; a
 * failed unpack removes the whole folder.
 */
#include "launcher/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/disk.hpp"
#include "launcher/paths.hpp"

namespace vantorel::launcher {
namespace fs = std::filesystem;
namespace {

// One 64 KiB block serves both libarchive's file reads and the copy of each entry's data.
constexpr std::size_t kBlock = 65536;
constexpr mode_t kFolderMode = 0755;

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveCloser>;

// An entry's name cut into the names of its folders and its own, "." and empty
// pieces dropped; none when it is empty, absolute or climbs with "..".
std::optional<std::vector<std::string>> inside_names(std::string_view name) {
    // A leading '/' is refused; any ".." piece refuses the whole name, "a/../b" too.
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> names;
    std::size_t at = 0;
    // The <= handles the last piece, after the final slash or with no slash at all: "a//./b/"
    // gives pieces "a", "", ".", "b", "" and the names {"a", "b"}.
    while (at <= name.size()) {
        std::size_t slash = name.find('/', at);
        if (slash == std::string_view::npos) slash = name.size();
        std::string_view piece = name.substr(at, slash - at);
        if (piece == "..") return std::nullopt;
        if (!piece.empty() && piece != ".") names.emplace_back(piece);
        at = slash + 1;
    }
    // Names made only of "." and slashes, like "./", name nothing.
    if (names.empty()) return std::nullopt;
    return names;
}

// The folder below `parent` of that name, made when missing, never through a
// link: its open descriptor.
Result<int> enter_folder(int parent, const std::string& name) {
    // EEXIST is accepted so that folders shared by several entries are reused; whatever exists
    // under the name must still pass the openat below.
    if (::mkdirat(parent, name.c_str(), kFolderMode) != 0 && errno != EEXIST) return tl::unexpected(last_io_error());
    // O_DIRECTORY with O_NOFOLLOW makes a link or a file under the name fail rather than be
    // entered.
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(last_io_error());
    return fd;
}

// The first `count` names made as folders, one inside the other, below the
// root: the open descriptor of the innermost.
Result<int> enter_folders(int root, const std::vector<std::string>& names, std::size_t count) {
    // The root is duplicated so that closing along the loop never closes the caller's root; count
    // 0 returns that duplicate.
    int folder = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (folder < 0) return tl::unexpected(last_io_error());
    for (std::size_t i = 0; i < count; ++i) {
        auto inner = enter_folder(folder, names[i]);
        ::close(folder);
        if (!inner) return inner;
        folder = *inner;
    }
    return folder;
}

class Unpacker {
public:
    Unpacker(const fs::path& zip, const UnpackLimits& limits) : zip_(path_text(zip)), limits_(limits) {}

    Result<void> run(archive* a, int root) {
        for (;;) {
            archive_entry* entry = nullptr;
            int status = archive_read_next_header(a, &entry);
            if (status == ARCHIVE_EOF) return {};
            if (status < ARCHIVE_WARN) return fail(fmt::format("{}: {}", zip_, archive_error_string(a)));
            // Counted before the entry is checked: with 200000 allowed, the 200001st entry fails
            // whatever it is.
            if (++entries_ > limits_.entries)
                return fail(fmt::format("{}: holds more than {} entries", zip_, limits_.entries));
            // The first failing entry ends the run; later entries are not read.
            if (auto written = write_entry(a, entry, root); !written) return written;
        }
    }

private:
    Error entry_error(std::string_view name, std::string_view what) const {
        return Error{fmt::format("{}: {}: {}", zip_, name, what)};
    }

    Result<void> write_entry(archive* a, archive_entry* entry, int root) {
        const char* raw = archive_entry_pathname(entry);
        // A null pathname becomes "", which inside_names refuses as a name outside the folder.
        std::string name = raw ? raw : "";
        mode_t type = archive_entry_filetype(entry);
        bool folder = type == AE_IFDIR;
        // Hard links and symbolic links are refused whatever type the entry reports.
        if ((type != AE_IFREG && !folder) || archive_entry_hardlink(entry) || archive_entry_symlink(entry))
            return tl::unexpected(entry_error(name, "not a file or a folder"));
        auto names = inside_names(name);
        if (!names) return tl::unexpected(entry_error(name, "a name outside the folder"));
        std::string key;
        // The key joins the cleaned names, so "a/b", "a//b" and "a/./b" are one name, and a folder
        // "a/" after a file "a" is refused as the name twice.
        for (const std::string& piece : *names) key += "/" + piece;
        if (!seen_.insert(key).second) return tl::unexpected(entry_error(name, "the name twice"));

        // A folder entry makes all its names, a file only its parents; inside_names never gives an
        // empty list, so size() - 1 cannot wrap.
        auto entered = enter_folders(root, *names, folder ? names->size() : names->size() - 1);
        if (!entered) return tl::unexpected(entry_error(name, entered.error().message));
        OpenFile parent(*entered);
        if (folder) return {};
        // Any execute bit gives 0755, else 0644: zip mode 0700 gives 0755, 0640 gives 0644.
        mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
        // O_EXCL fails on anything already there; O_NOFOLLOW refuses a link in the last place.
        int fd = ::openat(parent.fd, names->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode);
        if (fd < 0) return tl::unexpected(entry_error(name, last_io_error().message));
        OpenFile file(fd);
        // fchmod sets the exact mode, which openat's mode may have lost to the umask.
        if (::fchmod(fd, mode) != 0) return tl::unexpected(entry_error(name, last_io_error().message));
        return copy_data(a, fd, name);
    }

    Result<void> copy_data(archive* a, int fd, std::string_view name) {
        std::vector<char> buffer(kBlock);
        for (;;) {
            la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
            if (n == 0) return {};
            if (n < 0) return fail(fmt::format("{}: {}", zip_, archive_error_string(a)));
            // Bytes count across all entries before the block is written, so the block that
            // crosses the limit is never written.
            written_ += std::uint64_t(n);
            if (written_ > limits_.bytes)
                return fail(fmt::format("{}: unpacks to more than {}", zip_, byte_count_text(limits_.bytes)));
            for (const char* at = buffer.data(); n > 0;) {
                ssize_t put = ::write(fd, at, std::size_t(n));
                // An interrupted write is tried again; a short one continues from at.
                if (put < 0 && errno == EINTR) continue;
                if (put < 0) return tl::unexpected(entry_error(name, last_io_error().message));
                at += put;
                n -= put;
            }
        }
    }

    std::string zip_;
    // The limits are held by reference; the caller's object must outlive the Unpacker.
    const UnpackLimits& limits_;
    std::uint64_t entries_ = 0;
    std::uint64_t written_ = 0;
    std::set<std::string> seen_;
};

Error folder_error(const fs::path& folder, const Error& error) {
    return Error{fmt::format("{}: {}", path_text(folder), error.message)};
}

Result<void> make_marked_folder(const fs::path& folder) {
    // mkdir fails on an existing folder, so an unmarked folder of that name is never replaced.
    if (::mkdir(folder.c_str(), kFolderMode) != 0) return tl::unexpected(folder_error(folder, last_io_error()));
    // The marker is written before any entry, so a folder left half unpacked is recognized and
    // removed by the next call.
    int fd = ::open(join_path(folder, kStagingMarker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return tl::unexpected(folder_error(folder, last_io_error()));
    ::close(fd);
    return {};
}

Result<void> unpack_into(const fs::path& zip, const fs::path& folder, const UnpackLimits& limits) {
    Archive a(archive_read_new());
    // archive_read_new gives null only when it cannot allocate, reported as ENOMEM.
    if (!a) return fail(fmt::format("{}: {}", path_text(zip), io_error(ENOMEM).message));
    // Only the zip format is enabled.
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), zip.c_str(), kBlock) != ARCHIVE_OK)
        return fail(fmt::format("{}: {}", path_text(zip), archive_error_string(a.get())));
    int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return tl::unexpected(folder_error(folder, last_io_error()));
    OpenFile root_file(root);
    return Unpacker(zip, limits).run(a.get(), root);
}

}  // namespace

std::string byte_count_text(std::uint64_t bytes) {
    // Largest unit first, and a unit only for exact multiples: 4 << 30 gives "4 GiB", 1536 gives
    // "1536 bytes", 0 gives "0 bytes".
    constexpr std::pair<int, std::string_view> kUnits[] = {{30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
    for (auto [shift, unit] : kUnits) {
        std::uint64_t size = std::uint64_t(1) << shift;
        if (bytes >= size && bytes % size == 0) return fmt::format("{} {}", bytes >> shift, unit);
    }
    return fmt::format("{} bytes", bytes);
}

Result<void> unpack_zip(const fs::path& zip, const fs::path& folder, const UnpackLimits& limits) {
    // Only an ordinary file under the marker's name lets an existing folder be removed.
    if (is_ordinary_file(join_path(folder, kStagingMarker))) {
        std::error_code error;
        fs::remove_all(folder, error);
        if (error) return tl::unexpected(folder_error(folder, io_error(error.value())));
    }
    if (auto made = make_marked_folder(folder); !made) return made;
    auto unpacked = unpack_into(zip, folder, limits);
    if (!unpacked) {
        std::error_code ignored;
        // A removal error here is ignored; the unpacking's error is what is returned.
        fs::remove_all(folder, ignored);
    }
    return unpacked;
}

}  // namespace vantorel::launcher
