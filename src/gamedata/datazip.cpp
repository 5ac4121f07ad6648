#include "gamedata/datazip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/files.hpp"
#include "common/lz4.hpp"
#include "common/text.hpp"

namespace vantorel::gamedata {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

constexpr std::uint64_t kEndSize = 22;
// The end record with the longest comment, and one byte more.
constexpr std::uint64_t kTailSize = kEndSize + 65536;
constexpr std::uint64_t kLocatorSize = 20;
constexpr std::uint64_t kZip64EndRead = 56;
constexpr std::uint64_t kCentralSize = 46;
constexpr std::uint64_t kLocalSize = 30;
constexpr std::uint16_t kZip64Tag = 0x0001;
constexpr std::uint32_t kInZip64 = 0xffffffff;

// What one chunk decodes to at most, and the largest LZ4 block that encodes it
// behind its 4-byte length.
constexpr std::uint64_t kChunkOutput = 65536;
constexpr std::uint64_t kChunkRawLimit = 4 + 65809;
// The most one input byte of an LZ4 block can produce.
constexpr std::uint64_t kMaxExpansion = 255;

std::uint16_t u16(ByteSpan bytes, std::uint64_t at) { return load_le16(bytes.data() + at); }
std::uint32_t u32(ByteSpan bytes, std::uint64_t at) { return load_le32(bytes.data() + at); }
std::uint64_t u64(ByteSpan bytes, std::uint64_t at) { return load_le64(bytes.data() + at); }

Error end_of_file() { return Error{std::string(kEndOfFileText)}; }

// Where the directory lies and how many records it counts.
struct DirectoryPlace {
    std::uint64_t count = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

// Finds the end record in the file's tail (the one nearest the end wins) and,
// when a ZIP64 locator stands before it, the ZIP64 end record it points to.
Result<DirectoryPlace> find_directory(const ArchiveFile& file) {
    const std::uint64_t tail_size = std::min(file.size(), kTailSize);
    auto tail = file.read_at(file.size() - tail_size, tail_size);
    if (!tail) return tl::unexpected(tail.error());
    const ByteSpan bytes(*tail);

    std::uint64_t end = bytes.size();
    for (std::uint64_t at = bytes.size() >= kEndSize ? bytes.size() - kEndSize + 1 : 0; at-- > 0;) {
        if (u32(bytes, at) == kEndSignature) {
            end = at;
            break;
        }
    }
    if (end == bytes.size()) return fail("no end of central directory");

    DirectoryPlace place{u16(bytes, end + 10), u32(bytes, end + 12), u32(bytes, end + 16)};
    if (end >= kLocatorSize && u32(bytes, end - kLocatorSize) == kZip64LocatorSignature) {
        auto record = file.read_at(u64(bytes, end - kLocatorSize + 8), kZip64EndRead);
        if (!record) return tl::unexpected(record.error());
        if (u32(*record, 0) != kZip64EndSignature) return fail("bad zip64 end of central directory");
        place = {u64(*record, 32), u64(*record, 40), u64(*record, 48)};
    }
    return place;
}

// The 32-bit forms of a record's sizes and offset, in the order their 64-bit
// values follow one another in a ZIP64 block.
struct Wide {
    std::uint32_t narrow;
    std::uint64_t ZipEntry::*field;
};

// Walks the extra field's blocks; each ZIP64 block gives the values whose 32-bit
// form is 0xffffffff, in order, as far as the block (and the field) holds them.
void apply_zip64_blocks(ByteSpan extra, const Wide (&wide)[3], ZipEntry& entry) {
    for (std::uint64_t at = 0; at + 4 <= extra.size();) {
        const std::uint16_t tag = u16(extra, at);
        const std::uint64_t block_end = at + 4 + u16(extra, at + 2);
        if (tag == kZip64Tag) {
            const std::uint64_t end = std::min<std::uint64_t>(block_end, extra.size());
            std::uint64_t cursor = at + 4;
            for (const Wide& w : wide) {
                if (w.narrow != kInZip64 || cursor + 8 > end) continue;
                entry.*w.field = u64(extra, cursor);
                cursor += 8;
            }
        }
        at = block_end;
    }
}

Result<std::vector<ZipEntry>> parse_directory(ByteSpan directory, std::uint64_t count) {
    std::vector<ZipEntry> entries;
    // The stated count is not trusted: each record takes at least 46 bytes.
    entries.reserve(std::min(count, directory.size() / kCentralSize));
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto bad = [&] { return fail(fmt::format("bad central directory entry at {:#x}", at)); };
        if (!fits(at, kCentralSize, directory.size()) || u32(directory, at) != kCentralSignature)
            return bad();
        const std::uint64_t name_length = u16(directory, at + 28);
        const std::uint64_t extra_length = u16(directory, at + 30);
        const std::uint64_t comment_length = u16(directory, at + 32);
        // The comment is never read, so it may run past the directory's end.
        if (!fits(at + kCentralSize, name_length + extra_length, directory.size())) return bad();

        const std::uint8_t* name = directory.data() + at + kCentralSize;
        ZipEntry entry;
        entry.name = lossy_utf8(std::string_view(reinterpret_cast<const char*>(name), name_length));
        entry.uncompressed_size = u32(directory, at + 24);
        entry.compressed_size = u32(directory, at + 20);
        entry.offset = u32(directory, at + 42);
        const Wide wide[3] = {
            {std::uint32_t(entry.uncompressed_size), &ZipEntry::uncompressed_size},
            {std::uint32_t(entry.compressed_size), &ZipEntry::compressed_size},
            {std::uint32_t(entry.offset), &ZipEntry::offset},
        };
        apply_zip64_blocks(directory.subspan(at + kCentralSize + name_length, extra_length), wide, entry);
        entries.push_back(std::move(entry));
        at += kCentralSize + name_length + extra_length + comment_length;
    }
    return entries;
}

}  // namespace

ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

ArchiveFile& ArchiveFile::operator=(ArchiveFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

ArchiveFile::~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<Bytes> ArchiveFile::read_at(std::uint64_t offset, std::uint64_t length) const {
    if (!fits(offset, length, size_)) return tl::unexpected(end_of_file());
    Bytes bytes(length);
    auto read = vantorel::read_at(fd_, offset, bytes.data(), bytes.size());
    if (!read) return tl::unexpected(read.error());
    // The file became shorter since it was opened.
    if (*read < length) return tl::unexpected(end_of_file());
    return bytes;
}

Result<DataZip> read_central_directory(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(last_io_error());
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        Error error = last_io_error();
        ::close(fd);
        return tl::unexpected(error);
    }
    DataZip zip;
    zip.file = ArchiveFile(fd, S_ISREG(info.st_mode) ? std::uint64_t(info.st_size) : 0);
    if (S_ISDIR(info.st_mode)) return tl::unexpected(io_error(EISDIR));

    auto place = find_directory(zip.file);
    if (!place) return tl::unexpected(place.error());
    auto directory = zip.file.read_at(place->offset, place->size);
    if (!directory) return tl::unexpected(directory.error());
    auto entries = parse_directory(*directory, place->count);
    if (!entries) return tl::unexpected(entries.error());
    zip.entries = std::move(*entries);
    return zip;
}

Result<Bytes> read_entry_raw(DataZip& zip, const ZipEntry& entry, std::uint64_t limit) {
    auto header = zip.file.read_at(entry.offset, kLocalSize);
    if (!header) return tl::unexpected(header.error());
    if (u32(*header, 0) != kLocalSignature) return fail(fmt::format("{}: bad local header", entry.name));
    // The offset fits the file, so this sum cannot overflow.
    const std::uint64_t data = entry.offset + kLocalSize + u16(*header, 26) + u16(*header, 28);
    return zip.file.read_at(data, std::min(limit, entry.compressed_size));
}

Result<Bytes> read_entry_prefix(DataZip& zip, const ZipEntry& entry, std::uint64_t n) {
    if (is_stored(entry)) return read_entry_raw(zip, entry, n);
    auto raw = read_entry_raw(zip, entry, kChunkRawLimit);
    if (!raw) return tl::unexpected(raw.error());
    if (raw->size() < 4 || std::uint64_t(u32(*raw, 0)) + 4 > raw->size())
        return fail(fmt::format("{}: first chunk past the entry", entry.name));

    Bytes out(std::min(entry.uncompressed_size, kChunkOutput));
    auto written = lz4_decode_block_into(ByteSpan(*raw).subspan(4, u32(*raw, 0)), {}, out);
    if (!written) return tl::unexpected(with_context(entry.name, written.error()));
    out.resize(std::min<std::uint64_t>(n, *written));
    return out;
}

Result<Bytes> read_zip_entry(DataZip& zip, const ZipEntry& entry) {
    auto raw = read_entry_raw(zip, entry, UINT64_MAX);
    if (!raw || is_stored(entry)) return raw;
    auto decoded = decode_lz4_chunks(*raw, entry.uncompressed_size);
    if (!decoded) return tl::unexpected(with_context(entry.name, decoded.error()));
    return decoded;
}

Result<Bytes> decode_lz4_chunks(ByteSpan data, std::uint64_t size) {
    Bytes out;
    // The stated size is not trusted further than the data can decode to.
    out.reserve(std::min(size, data.size() * kMaxExpansion + kChunkOutput));
    for (std::uint64_t at = 0; out.size() < size;) {
        if (at + 4 > data.size()) return fail("chunk length past the entry");
        const std::uint64_t length = u32(data, at);
        if (at + 4 + length > data.size())
            return fail(fmt::format("chunk of {:#x} bytes past the entry", length));

        // The chunk decodes straight onto the output's end; the 64 KiB before it
        // are its history.
        const std::size_t done = out.size();
        const std::size_t history = std::min<std::size_t>(done, kLz4HistorySize);
        out.resize(done + std::min(size - done, kChunkOutput));
        auto written = lz4_decode_block_into(data.subspan(at + 4, length),
                                             ByteSpan(out).subspan(done - history, history),
                                             std::span(out).subspan(done));
        if (!written) return fail(fmt::format("LZ4 at {:#x}: {}", at, written.error().message));
        if (*written == 0) return fail(fmt::format("empty chunk at {:#x}", at));
        out.resize(done + *written);
        at += 4 + length;
    }
    return out;
}

}  // namespace vantorel::gamedata
