#include "zip_writer.hpp"

#include <lz4.h>
#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace vantorel::testing {
namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::uint32_t kAllOnes = 0xffffffff;

void append_le(Bytes& bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(std::uint8_t(value >> (8 * i)));
}

void append(Bytes& bytes, std::span<const std::uint8_t> more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
}

std::span<const std::uint8_t> name_bytes(const std::string& name) {
    return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

Bytes entry_data(const ZipEntrySpec& entry) {
    if (entry.raw_given) return entry.raw;
    return entry.storage == ZipStorage::chunked ? lz4_chunks(entry.data) : entry.data;
}

}  // namespace

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
    return std::uint32_t(crc32(0, bytes.data(), uInt(bytes.size())));
}

void put_le(Bytes& bytes, std::size_t offset, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.at(offset + std::size_t(i)) = std::uint8_t(value >> (8 * i));
}

std::vector<Bytes> lz4_chunk_blocks(std::span<const std::uint8_t> data) {
    LZ4_stream_t* stream = LZ4_createStream();
    std::vector<Bytes> blocks;
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        const int length = int(std::min(kChunk, data.size() - at));
        Bytes block(std::size_t(LZ4_compressBound(length)));
        const int n = LZ4_compress_fast_continue(stream, reinterpret_cast<const char*>(data.data() + at),
                                                 reinterpret_cast<char*>(block.data()), length,
                                                 int(block.size()), 1);
        if (n <= 0) throw std::runtime_error("LZ4 compression failed");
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

ZipImage write_zip(const ZipSpec& spec) {
    ZipImage image;
    Bytes& out = image.bytes;
    std::vector<Bytes> stored;
    for (const ZipEntrySpec& entry : spec.entries) {
        stored.push_back(entry_data(entry));
        image.local_headers.push_back(out.size());
        append_le(out, 0x04034b50, 4);
        append_le(out, 20, 2);  // version needed
        append_le(out, 0, 2);   // flags
        append_le(out, entry.method, 2);
        append_le(out, 0, 4);   // time and date
        append_le(out, crc32_of(entry.data), 4);
        append_le(out, entry.zip64 ? kAllOnes : stored.back().size(), 4);
        append_le(out, entry.zip64 ? kAllOnes : entry.data.size(), 4);
        append_le(out, entry.name.size(), 2);
        append_le(out, entry.local_extra.size(), 2);
        append(out, name_bytes(entry.name));
        append(out, entry.local_extra);
        append(out, stored.back());
    }

    image.directory = out.size();
    for (std::size_t i = 0; i < spec.entries.size(); ++i) {
        const ZipEntrySpec& entry = spec.entries[i];
        Bytes extra;
        if (entry.zip64) {
            append_le(extra, 0x0001, 2);
            append_le(extra, 24, 2);
            append_le(extra, entry.data.size(), 8);
            append_le(extra, stored[i].size(), 8);
            append_le(extra, image.local_headers[i], 8);
        }
        append(extra, entry.extra);
        image.central_records.push_back(out.size());
        append_le(out, 0x02014b50, 4);
        append_le(out, 45, 2);  // version made by
        append_le(out, 45, 2);  // version needed
        append_le(out, 0, 2);
        append_le(out, entry.method, 2);
        append_le(out, 0, 4);
        append_le(out, crc32_of(entry.data), 4);
        append_le(out, entry.zip64 ? kAllOnes : stored[i].size(), 4);
        append_le(out, entry.zip64 ? kAllOnes : entry.data.size(), 4);
        append_le(out, entry.name.size(), 2);
        append_le(out, extra.size(), 2);
        append_le(out, 0, 2);   // comment length
        append_le(out, 0, 2);   // disk
        append_le(out, 0, 2);   // internal attributes
        append_le(out, 0, 4);   // external attributes
        append_le(out, entry.zip64 ? kAllOnes : image.local_headers[i], 4);
        append(out, name_bytes(entry.name));
        append(out, extra);
    }
    image.directory_size = out.size() - image.directory;

    const std::size_t count = spec.entries.size();
    if (spec.zip64_end) {
        image.zip64_end_record = out.size();
        append_le(out, 0x06064b50, 4);
        append_le(out, 44, 8);  // size of the rest of the record
        append_le(out, 45, 2);
        append_le(out, 45, 2);
        append_le(out, 0, 4);
        append_le(out, 0, 4);
        append_le(out, count, 8);
        append_le(out, count, 8);
        append_le(out, image.directory_size, 8);
        append_le(out, image.directory, 8);
        image.zip64_locator = out.size();
        append_le(out, 0x07064b50, 4);
        append_le(out, 0, 4);
        append_le(out, image.zip64_end_record, 8);
        append_le(out, 1, 4);
    }
    image.end_record = out.size();
    append_le(out, 0x06054b50, 4);
    append_le(out, 0, 2);
    append_le(out, 0, 2);
    append_le(out, spec.zip64_end ? 0xffff : count, 2);
    append_le(out, spec.zip64_end ? 0xffff : count, 2);
    append_le(out, spec.zip64_end ? kAllOnes : image.directory_size, 4);
    append_le(out, spec.zip64_end ? kAllOnes : image.directory, 4);
    append_le(out, spec.comment.size(), 2);
    append(out, spec.comment);
    return image;
}

void save(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace vantorel::testing
