// Writes shader cache entries for tests, as the game program stores them: a
// record of the program's bytes, the translation options, a 64-bit value and the
// translated module, field after field (LEB128 integers and counts, one byte for
// bools, option flags and u8, enumerations by variant index), compressed as one
// raw LZ4 block by liblz4 behind the FNV-1a-64 checksum and the record's size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/shader_cache.hpp"

namespace vantorel::testing {

using Bytes = std::vector<std::uint8_t>;

// The primitive forms of a record.
class RecordWriter {
public:
    void u8(std::uint8_t value) { bytes_.push_back(value); }
    void leb128(std::uint64_t value);
    void boolean(bool value) { u8(value ? 1 : 0); }
    void text(std::string_view text);
    void byte_string(std::span<const std::uint8_t> bytes);
    void raw(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

void write_options(RecordWriter& w, const gpu::TranslateOptions& options);
void write_module(RecordWriter& w, const gpu::TranslatedModule& module);
void write_expr(RecordWriter& w, const gpu::ValueExpr& value);

// The record: code, options, the 64-bit value, module.
Bytes encode_cache_record(const gpu::CacheRecord& record);

// One raw LZ4 block of the bytes (liblz4).
Bytes lz4_compress_block(std::span<const std::uint8_t> bytes);

// An entry file around an LZ4 block: the checksum, then `declared` as the size.
Bytes cache_file_of_block(std::span<const std::uint8_t> block, std::uint32_t declared);

// An entry file holding the record.
Bytes cache_file(std::span<const std::uint8_t> record);

// A record with every field filled: every interpolation code, texture and image
// kind (the carrying ones too), a uniform handle of each value-expression variant,
// jump tables with and without a count, and limits of the integer widths.
gpu::CacheRecord sample_cache_record();

// Writes `shaders/{build}/{name}`, making the folders.
void save_cache_file(const std::filesystem::path& shaders, const std::string& build, const std::string& name,
                     std::span<const std::uint8_t> file);

}  // namespace vantorel::testing
