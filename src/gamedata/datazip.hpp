// The reader of the game's data.zip: a ZIP archive, in ZIP64 form when large,
// whose entries are stored or LZ4-chunked (a run of LZ4 blocks, each behind a
// 32-bit length, each block able to refer back into the 64 KiB before it).
//
// An archive is never read whole: opening reads the tail, the ZIP64 end record
// and the central directory; each entry is read when asked for. Every offset and
// length taken from the file is checked against the file's size before anything
// is allocated or read, so a lying archive fails with the end-of-file error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantorel::gamedata {

// The text of a read that runs past the end of the file.
inline constexpr std::string_view kEndOfFileText = "failed to fill whole buffer";

// One record of the central directory.
struct ZipEntry {
    std::string name;  // as UTF-8, each ill-formed sequence replaced by U+FFFD
    std::uint64_t offset = 0;  // of the local header
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
};

// Stored entries hold their bytes as they are; any other entry is LZ4-chunked.
// The sizes are the only test: the method field is never read.
inline bool is_stored(const ZipEntry& entry) {
    return entry.compressed_size == entry.uncompressed_size;
}

// A file opened for reading, closed when dropped.
class ArchiveFile {
public:
    ArchiveFile() = default;
    ArchiveFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ArchiveFile(ArchiveFile&& other) noexcept;
    ArchiveFile& operator=(ArchiveFile&& other) noexcept;
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    ~ArchiveFile();

    // The file's size when it was opened.
    std::uint64_t size() const { return size_; }

    // Reads exactly `length` bytes at `offset`; a range past the end of the file
    // fails with the end-of-file error before anything is allocated.
    Result<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::uint64_t length) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// An opened archive: its directory in order (a name that occurs twice gives two
// entries) and the open file. The read operations take it exclusively.
struct DataZip {
    std::vector<ZipEntry> entries;
    ArchiveFile file;
};

// Opens the archive and reads its central directory.
Result<DataZip> read_central_directory(const std::filesystem::path& path);

// Checks the entry's local header and returns the first min(limit,
// compressed_size) bytes of its raw data.
Result<std::vector<std::uint8_t>> read_entry_raw(DataZip& zip, const ZipEntry& entry,
                                                 std::uint64_t limit);

// At most the first `n` bytes of the entry's data; for a chunked entry at most
// what its first chunk decodes to.
Result<std::vector<std::uint8_t>> read_entry_prefix(DataZip& zip, const ZipEntry& entry,
                                                    std::uint64_t n);

// The entry's whole data, `uncompressed_size` bytes.
Result<std::vector<std::uint8_t>> read_zip_entry(DataZip& zip, const ZipEntry& entry);

// Decodes the raw data of a chunked entry into `size` bytes; the error names no entry.
Result<std::vector<std::uint8_t>> decode_lz4_chunks(std::span<const std::uint8_t> data,
                                                    std::uint64_t size);

}  // namespace vantorel::gamedata
