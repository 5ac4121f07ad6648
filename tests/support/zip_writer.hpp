// Writes data.zip archives for tests: stored and LZ4-chunked entries, ZIP64
// extra blocks and end records, comments, and the offsets of every record so that
// a test can overwrite any field to make a lying archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vantorel::testing {

using Bytes = std::vector<std::uint8_t>;

enum class ZipStorage : std::uint8_t { stored, chunked };

struct ZipEntryLayout {
    std::string name{};  // the name bytes as written
    Bytes data{};      // what reading the entry gives
    ZipStorage storage = ZipStorage::stored;
    bool raw_given = false;     // write `raw` as the entry data, in place of the encoding of `data`
    Bytes raw{};
    std::uint16_t method = 0;   // the method field; the reader never looks at it
    bool zip64 = false;         // sizes and offset as 0xffffffff, their values in a ZIP64 block
    Bytes extra{};              // further central extra-field bytes, after the ZIP64 block
    Bytes local_extra{};        // the local header's extra field
};

struct ZipLayout {
    std::vector<ZipEntryLayout> entries;
    bool zip64_end = false;  // a ZIP64 end record and locator; the end record's fields all ones
    Bytes comment;           // the archive comment (at most 65535 bytes)
};

// The archive and where its records lie (file offsets).
struct ZipImage {
    Bytes bytes;
    std::vector<std::size_t> local_headers;
    std::vector<std::size_t> central_records;
    std::size_t directory = 0;
    std::size_t directory_size = 0;
    std::size_t end_record = 0;
    std::size_t zip64_end_record = 0;  // both 0 without `zip64_end`
    std::size_t zip64_locator = 0;
};

// Field offsets inside a central record and the end records.
inline constexpr std::size_t kCentralCompressed = 20;
inline constexpr std::size_t kCentralUncompressed = 24;
inline constexpr std::size_t kCentralNameLength = 28;
inline constexpr std::size_t kCentralExtraLength = 30;
inline constexpr std::size_t kCentralCommentLength = 32;
inline constexpr std::size_t kCentralOffset = 42;
inline constexpr std::size_t kEndCount = 10;
inline constexpr std::size_t kEndDirectorySize = 12;
inline constexpr std::size_t kEndDirectoryOffset = 16;
inline constexpr std::size_t kLocatorRecordOffset = 8;
inline constexpr std::size_t kZip64EndCount = 32;
inline constexpr std::size_t kZip64EndDirectorySize = 40;
inline constexpr std::size_t kZip64EndDirectoryOffset = 48;

ZipImage write_zip(const ZipLayout& layout);

// The fields of one entry's records, for writing an archive piece by piece.
struct ZipRecord {
    std::string name{};
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t offset = 0;  // of the local header
    bool zip64 = false;
    Bytes extra{};
    Bytes local_extra{};
};

// The end of an archive: where its directory lies and how many records it holds.
struct ZipEnd {
    std::uint64_t count = 0;
    std::uint64_t directory = 0;
    std::uint64_t directory_size = 0;
    bool zip64 = false;  // a ZIP64 end record and locator right after the directory
    Bytes comment{};
};

inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kZip64EndSize = 56;

Bytes local_header(const ZipRecord& record);
Bytes central_record(const ZipRecord& record);
Bytes end_records(const ZipEnd& end);

// The entry data of a chunked entry: liblz4's streaming compression over 64 KiB
// pieces of one buffer (so that a block may refer back into the pieces before
// it), each block behind its 32-bit length.
Bytes lz4_chunks(std::span<const std::uint8_t> data);

// The raw LZ4 blocks of `lz4_chunks`, without their lengths.
std::vector<Bytes> lz4_chunk_blocks(std::span<const std::uint8_t> data);

// Writes bytes to a file, or throws.
void save(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The CRC-32 of the bytes (zlib's).
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);

void put_le(Bytes& bytes, std::size_t offset, std::uint64_t value, int width);

}  // namespace vantorel::testing
