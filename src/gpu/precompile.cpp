/*
 * Splits shader blobs into their program and trailing areas, trims each program to its closing
 * self-branch, and gathers an archive's distinct programs keyed by the hash of that trimmed code.
 * inventory_shader_blobs reads the central directory, walks the blobs with for_each_shader_blob,
 * and runs parse_shader_blob, sph_stage, program_code and program_key on each blob in that order.
 * A blob that fails any step is skipped without error. The jump-table helpers then work on one
 * inventoried program, taking the data base from the code length and the whole program area.
 */
#include "gpu/precompile.hpp"

#include <cstring>

namespace vantorel::gpu {
namespace {

template <class T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Copies sizeof(T) bytes from any alignment; the caller must keep at + sizeof(T) inside the
    // span.
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

std::vector<std::uint8_t> copy(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

std::optional<ShaderBlobParts> parse_shader_blob(std::span<const std::uint8_t> blob) {
    // Only 12 bytes are checked here, enough for the magic and two size words; the exact-length
    // test below rejects anything shorter than the 24-byte header before extra32 and extra64 at
    // offsets 12 and 16 are read.
    if (blob.size() < 12 || read_le<std::uint32_t>(blob, 0) != kShaderBlobMagic) return std::nullopt;
    // Widened to 64 bits so the sum below cannot wrap: two sizes of 0xFFFFFFFF plus 24 still fit,
    // and such a blob simply fails the length test.
    const std::uint64_t program_size = read_le<std::uint32_t>(blob, 4);
    const std::uint64_t trailing_size = read_le<std::uint32_t>(blob, 8);
    // Example: program size 256 and trailing size 8 require a blob of exactly 24 + 256 + 8 = 288
    // bytes.
    if (blob.size() != kShaderBlobHeaderSize + program_size + trailing_size) return std::nullopt;
    return ShaderBlobParts{blob.subspan(kShaderBlobHeaderSize, program_size),
                           blob.subspan(kShaderBlobHeaderSize + program_size, trailing_size),
                           read_le<std::uint64_t>(blob, 16), read_le<std::uint32_t>(blob, 12)};
}

std::optional<std::span<const std::uint8_t>> program_code(std::span<const std::uint8_t> program, Stage stage) {
    // Compute programs have no SPH, so their search starts at byte 0; other stages skip the
    // 128-byte header and add it back to the length.
    const bool graphics = stage != Stage::Compute;
    if (graphics && program.size() < kSphSize) return std::nullopt;
    const auto end = find_program_end(graphics ? program.subspan(kSphSize) : program);
    if (!end) return std::nullopt;
    // Example: a Vertex program whose self-branch is its third code word yields 128 + 48 = 176
    // bytes.
    return program.first((graphics ? kSphSize : 0) + end->size());
}

Result<std::map<ProgramKey, ShaderProgram>> inventory_shader_blobs(const std::filesystem::path& path) {
    auto zip = gamedata::read_central_directory(path);
    if (!zip) return tl::unexpected(zip.error());
    std::map<ProgramKey, ShaderProgram> programs;
    auto walked = for_each_shader_blob(*zip, [&](const gamedata::ZipEntry&, std::span<const std::uint8_t> blob) {
        const auto parts = parse_shader_blob(blob);
        if (!parts) return;
        // sph_stage falls back to Compute for any unrecognised first word, so such a program is
        // searched from byte 0.
        const Stage stage = sph_stage(parts->program);
        const auto code = program_code(parts->program, stage);
        if (!code) return;
        const ProgramKey key = program_key(*code);
        // try_emplace keeps the first blob's bytes for a repeated key; later blobs only raise the
        // count.
        auto [at, inserted] = programs.try_emplace(key);
        if (!inserted) {
            ++at->second.blobs;
            return;
        }
        at->second = ShaderProgram{copy(*code), copy(parts->program), copy(parts->trailing), 1, stage};
    });
    // A read error during the walk discards every program gathered so far.
    if (!walked) return tl::unexpected(walked.error());
    return programs;
}

std::uint64_t jump_table_data_base(const ShaderProgram& program) {
    return jump_table_data_base(program.code.size(), program.program);
}

std::set<std::uint64_t> jump_table_targets(const ShaderProgram& program, std::span<const ShaderJumpTable> tables) {
    const std::uint64_t base = jump_table_data_base(program);
    const auto data = collect_jump_table_data(tables, base, program.program);
    // The data base comes from the code length, and the gathered data is turned into indices
    // bounded by the code's size.
    return jump_table_index_set(tables, data, program.code.size());
}

}  // namespace vantorel::gpu
