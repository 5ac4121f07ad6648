// The shader cache that the game program writes while it is played: a `shaders`
// folder with one folder per build of the game program, each holding one file per
// translated program variant. A file is a checksum, the record's size and the
// record as one raw LZ4 block; the record serialises the program's bytes, the
// translation options and the translated module, field after field.
//
// Reading never fails: a file that does not read, check, decompress or decode is
// counted as unread and passed over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "gpu/program_framing.hpp"
#include "gpu/shader/module.hpp"
#include "gpu/shader/state.hpp"
#include "gpu/shader_jump_table.hpp"

namespace vantorel::gpu {

// Why a record did not decode.
enum class CacheFault : std::uint8_t {
    UnexpectedEnd,   // the bytes ended inside a value
    InvalidInteger,  // a LEB128 form too long, or its last byte too large
    InvalidBool,     // a bool byte other than 0 or 1
    InvalidUtf8,     // a text that is not UTF-8
    InvalidOption,   // an option byte other than 0 or 1
    InvalidEnum,     // an enumeration index past the last variant
    TooDeep,         // a value expression nested deeper than kMaxExprDepth
};

std::string_view cache_fault_name(CacheFault fault);

// The deepest value expression a record may hold; the outermost value is level 1.
inline constexpr unsigned kMaxExprDepth = 256;

// One decoded record: the program's bytes, the options play translated it with,
// a value the reader steps over, and the whole module.
struct CacheRecord {
    std::vector<std::uint8_t> code;
    TranslateOptions options;
    std::uint64_t extra = 0;
    TranslatedModule module;
};

// Decodes a record from the start of the bytes; bytes after it are ignored.
tl::expected<CacheRecord, CacheFault> decode_cache_entry(ByteView bytes);

// One entry as read back: the key from its file name and the build folder it lies in.
struct ShaderCacheEntry {
    ProgramKey key = 0;
    std::string build;
    std::vector<std::uint8_t> code;
    TranslateOptions options;
    Stage stage = Stage::Compute;
    ModuleInterface module;  // the module without its key, stage and WGSL text
};

struct ShaderCache {
    std::vector<ShaderCacheEntry> entries;  // build folders, then files, each sorted by name
    std::uint64_t unread = 0;               // entry files that did not read, check or decode
};

// The key of an entry file's name (as text): the name ends in ".bin" and its
// first 16 characters are a hexadecimal number ("+" and 15 digits allowed); none
// for any other name.
std::optional<ProgramKey> cache_entry_key(std::string_view name);

// The record of an entry file's bytes: the FNV-1a-64 checksum of bytes 8 on, the
// decompressed size, the LZ4 block, the record; none when any of them fails.
std::optional<CacheRecord> decode_cache_file(ByteView file);

// Every entry of every build folder of a `shaders` folder; a folder that cannot be
// listed gives no entries and no unread ones.
ShaderCache read_shader_cache(const std::filesystem::path& folder);

// A vertex entry and a pixel entry drawn together: the vertex entry's
// `output_interpolation` equals the pixel module's `varyings`. Indices are into
// the cache's entries.
struct ProgramPair {
    std::size_t vertex = 0;
    std::size_t pixel = 0;
};

// The pairs of a cache, each pair of keys once (its first vertex and first pixel
// entry in entry order), ordered by the vertex entry and then the pixel entry.
std::vector<ProgramPair> program_pairs(const ShaderCache& cache);

}  // namespace vantorel::gpu
