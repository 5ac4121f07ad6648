/*
 * Builds ZIP archives in memory for tests and records where each record starts. For each entry,
 * write_zip lays out a local header followed by its stored data. It then writes one central record
 * per entry and finally the end records, noting every offset in the ZipImage as it goes. The
 * header builders take a ZipRecord or ZipEnd and encode each field little-endian, putting the
 * ZIP64 all-ones markers in place where needed. Tests may also call these builders directly to
 * assemble an archive by hand.
 */
#include "zip_writer.hpp"

#include <lz4.h>
#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace vantorel::testing {
namespace {

// Chunked entries are cut into pieces of this many bytes, 64 KiB.
constexpr std::size_t kChunk = 65536;
constexpr std::uint32_t kAllOnes = 0xffffffff;

// Writes the low width bytes of value, least significant first: 0x04034b50 with width 4 appends 50
// 4b 03 04, and higher bytes are dropped.
void append_le(Bytes& bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(std::uint8_t(value >> (8 * i)));
}

void append(Bytes& bytes, std::span<const std::uint8_t> more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
}

std::span<const std::uint8_t> name_bytes(const std::string& name) {
    return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

// Given raw bytes win over the storage choice.
Bytes entry_data(const ZipEntryLayout& entry) {
    if (entry.raw_given) return entry.raw;
    return entry.storage == ZipStorage::chunked ? lz4_chunks(entry.data) : entry.data;
}

}  // namespace

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
    return std::uint32_t(crc32(0, bytes.data(), uInt(bytes.size())));
}

// Overwrites in place, least significant byte first; at() throws std::out_of_range when the field
// runs past the end.
void put_le(Bytes& bytes, std::size_t offset, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.at(offset + std::size_t(i)) = std::uint8_t(value >> (8 * i));
}

std::vector<Bytes> lz4_chunk_blocks(std::span<const std::uint8_t> data) {
    LZ4_stream_t* stream = LZ4_createStream();
    std::vector<Bytes> blocks;
    // Example: 150000 bytes give pieces of 65536, 65536 and 18928 bytes, while empty data gives no
    // blocks and lz4_chunks then returns nothing.
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        const int length = int(std::min(kChunk, data.size() - at));
        Bytes block(std::size_t(LZ4_compressBound(length)));
        // One stream context across all pieces lets each block refer back into the earlier pieces
        // of the same buffer; 1 is the default acceleration.
        const int n = LZ4_compress_fast_continue(stream, reinterpret_cast<const char*>(data.data() + at),
                                                 reinterpret_cast<char*>(block.data()), length,
                                                 int(block.size()), 1);
        if (n <= 0) throw std::runtime_error("LZ4 compression failed");
        // The bound-sized buffer shrinks to the n bytes actually written.
        block.resize(std::size_t(n));
        blocks.push_back(std::move(block));
    }
    LZ4_freeStream(stream);
    return blocks;
}

Bytes lz4_chunks(std::span<const std::uint8_t> data) {
    Bytes out;
    for (const Bytes& block : lz4_chunk_blocks(data)) {
        append_le(out, block.size(), 4);
        append(out, block);
    }
    return out;
}

Bytes local_header(const ZipRecord& r) {
    Bytes out;
    append_le(out, 0x04034b50, 4);
    append_le(out, 20, 2);  // version needed
    append_le(out, 0, 2);   // flags
    append_le(out, r.method, 2);
    append_le(out, 0, 4);   // time and date
    append_le(out, r.crc, 4);
    // With zip64 both sizes become all ones, but no ZIP64 block is added here; the local extra
    // field holds only the record's own bytes.
    append_le(out, r.zip64 ? kAllOnes : r.compressed, 4);
    append_le(out, r.zip64 ? kAllOnes : r.uncompressed, 4);
    append_le(out, r.name.size(), 2);
    append_le(out, r.local_extra.size(), 2);
    append(out, name_bytes(r.name));
    append(out, r.local_extra);
    return out;
}

Bytes central_record(const ZipRecord& r) {
    Bytes extra;
    // The ZIP64 block (tag 1, 24 data bytes) holds uncompressed size, compressed size and local
    // header offset in that order, precedes any further extra bytes, and is written whenever zip64
    // is set, whatever the sizes.
    if (r.zip64) {
        append_le(extra, 0x0001, 2);
        append_le(extra, 24, 2);
        append_le(extra, r.uncompressed, 8);
        append_le(extra, r.compressed, 8);
        append_le(extra, r.offset, 8);
    }
    append(extra, r.extra);
    Bytes out;
    append_le(out, 0x02014b50, 4);
    append_le(out, 45, 2);  // version made by
    append_le(out, 45, 2);  // version needed
    append_le(out, 0, 2);
    append_le(out, r.method, 2);
    append_le(out, 0, 4);
    append_le(out, r.crc, 4);
    append_le(out, r.zip64 ? kAllOnes : r.compressed, 4);
    append_le(out, r.zip64 ? kAllOnes : r.uncompressed, 4);
    append_le(out, r.name.size(), 2);
    append_le(out, extra.size(), 2);
    append_le(out, 0, 2);   // comment length
    append_le(out, 0, 2);   // disk
    append_le(out, 0, 2);   // internal attributes
    append_le(out, 0, 4);   // external attributes
    append_le(out, r.zip64 ? kAllOnes : r.offset, 4);
    append(out, name_bytes(r.name));
    append(out, extra);
    return out;
}

Bytes end_records(const ZipEnd& end) {
    Bytes out;
    if (end.zip64) {
        append_le(out, 0x06064b50, 4);
        // The record is 12 + 44 = 56 bytes, matching kZip64EndSize.
        append_le(out, 44, 8);  // size of the rest of the record
        append_le(out, 45, 2);
        append_le(out, 45, 2);
        append_le(out, 0, 4);
        append_le(out, 0, 4);
        append_le(out, end.count, 8);
        append_le(out, end.count, 8);
        append_le(out, end.directory_size, 8);
        append_le(out, end.directory, 8);
        // The locator gives disk 0, then the ZIP64 end record's offset, directory + directory_size
        // because that record directly follows the directory, then one disk in total.
        append_le(out, 0x07064b50, 4);
        append_le(out, 0, 4);
        append_le(out, end.directory + end.directory_size, 8);
        append_le(out, 1, 4);
    }
    append_le(out, 0x06054b50, 4);
    append_le(out, 0, 2);
    append_le(out, 0, 2);
    // With zip64 the counts become 0xffff and the size and offset all ones, so readers must take
    // them from the ZIP64 record.
    append_le(out, end.zip64 ? 0xffff : end.count, 2);
    append_le(out, end.zip64 ? 0xffff : end.count, 2);
    append_le(out, end.zip64 ? kAllOnes : end.directory_size, 4);
    append_le(out, end.zip64 ? kAllOnes : end.directory, 4);
    append_le(out, end.comment.size(), 2);
    append(out, end.comment);
    return out;
}

ZipImage write_zip(const ZipLayout& layout) {
    ZipImage image;
    Bytes& out = image.bytes;
    std::vector<ZipRecord> records;
    for (const ZipEntryLayout& entry : layout.entries) {
        const Bytes stored = entry_data(entry);
        // The CRC and uncompressed size come from data while the compressed size is the stored
        // length, so raw bytes keep data's CRC; the offset is taken before the header is appended.
        records.push_back({entry.name, entry.method, crc32_of(entry.data), stored.size(), entry.data.size(),
                           out.size(), entry.zip64, entry.extra, entry.local_extra});
        image.local_headers.push_back(out.size());
        append(out, local_header(records.back()));
        append(out, stored);
    }
    image.directory = out.size();
    for (const ZipRecord& record : records) {
        image.central_records.push_back(out.size());
        append(out, central_record(record));
    }
    image.directory_size = out.size() - image.directory;
    if (layout.zip64_end) {
        image.zip64_end_record = out.size();
        // The locator follows the 56-byte ZIP64 end record.
        image.zip64_locator = out.size() + kZip64EndSize;
    }
    append(out, end_records({records.size(), image.directory, image.directory_size, layout.zip64_end, layout.comment}));
    // The end record is the last 22 bytes before the comment: a 100-byte archive with a 10-byte
    // comment puts it at 68.
    image.end_record = out.size() - kEndSize - layout.comment.size();
    return image;
}

void save(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // trunc replaces any earlier file, and the stream check after writing catches both a failed
    // open and a failed write.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace vantorel::testing
