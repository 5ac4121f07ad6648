// Shader blobs of data.zip: the blob header, the walk over an archive's blobs,
// the inventory of the distinct programs they carry, and the jump-table targets
// of a program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "gamedata/datazip.hpp"
#include "gpu/program_framing.hpp"
#include "gpu/shader_jump_table.hpp"

namespace vantorel::gpu {

inline constexpr std::uint32_t kShaderBlobMagic = 0x19866891;
inline constexpr std::size_t kShaderBlobHeaderSize = 24;

// The parts of a well-formed blob: magic, program size, trailing size, extra32 and
// extra64, then the program and the trailing data.
struct ShaderBlobParts {
    std::span<const std::uint8_t> program;
    std::span<const std::uint8_t> trailing;
    std::uint64_t extra64;
    std::uint32_t extra32;
};

// The blob's parts, or none unless it holds at least 12 bytes, begins with the
// magic and is exactly 24 + program size + trailing size bytes long.
std::optional<ShaderBlobParts> parse_shader_blob(std::span<const std::uint8_t> blob);

// Reads every entry that may be a blob (24 bytes or more, beginning with the
// magic) whole, in directory order, and hands it to `visit(entry, bytes)`. Only
// the first four bytes of other entries are read. A read error ends the walk.
template <class Visit>
Result<void> for_each_shader_blob(gamedata::DataZip& zip, Visit visit);

// One distinct program: `code` from its first byte (the SPH included) through its
// closing self-branch, which its key covers; the blob's whole program area and
// trailing data; how many blobs carry it; its stage.
struct ShaderProgram {
    std::vector<std::uint8_t> code;
    std::vector<std::uint8_t> program;
    std::vector<std::uint8_t> trailing;
    std::uint64_t blobs = 0;
    Stage stage = Stage::Compute;
};

// The program of a blob up to its closing self-branch: for a graphics stage the
// SPH and the code after it, for Compute the code alone; none without one.
std::optional<std::span<const std::uint8_t>> program_code(std::span<const std::uint8_t> program, Stage stage);

// Every distinct program of the archive's blobs by key, ascending; the first
// blob's bytes stand for a key that several blobs carry.
Result<std::map<ProgramKey, ShaderProgram>> inventory_shader_blobs(const std::filesystem::path& zip);

// Where jump-table data begins in the program's area.
std::uint64_t jump_table_data_base(const ShaderProgram& program);

// The instruction indices that the program's jump tables reach.
std::set<std::uint64_t> jump_table_targets(const ShaderProgram& program, std::span<const ShaderJumpTable> tables);

template <class Visit>
Result<void> for_each_shader_blob(gamedata::DataZip& zip, Visit visit) {
    const std::vector<gamedata::ZipEntry> entries = zip.entries;
    for (const gamedata::ZipEntry& entry : entries) {
        if (entry.uncompressed_size < kShaderBlobHeaderSize) continue;
        auto prefix = gamedata::read_entry_prefix(zip, entry, 4);
        if (!prefix) return tl::unexpected(prefix.error());
        if (prefix->size() != 4 || prefix->at(0) != 0x91 || prefix->at(1) != 0x68 || prefix->at(2) != 0x86 ||
            prefix->at(3) != 0x19)
            continue;
        auto blob = gamedata::read_zip_entry(zip, entry);
        if (!blob) return tl::unexpected(blob.error());
        visit(entry, std::span<const std::uint8_t>(*blob));
    }
    return {};
}

}  // namespace vantorel::gpu
