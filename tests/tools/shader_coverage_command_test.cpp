// `shader-coverage` end to end: a data.zip of vertex, compute and geometry
// programs (one carried by two blobs, one that does not translate), a shader
// cache of two builds from the cache writer, and an exefs of one module that
// holds the code of the program data.zip lacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "gpu/program_framing.hpp"
#include "gpu/shader_cache.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "shader_blob.hpp"
#include "shader_cache_writer.hpp"
#include "synthetic.hpp"
#include "zip_writer.hpp"

namespace vantorel::tools {
namespace {

namespace fs = std::filesystem;
using test::append_le;
using test::append_words;
using test::blob;
using test::kSelfBranch;
using test::ProgramBytes;
using test::sass_word;
using test::SassWord;
using test::zip_entry;
using testing::run_program;
using testing::ScratchDir;
using testing::tools_binary;

std::string golden(const std::string& name) {
    // Binary mode keeps the golden bytes exactly as stored, with no newline translation.
    std::ifstream in(VANTOREL_SOURCE_DIR "/tests/tools/golden/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const SassWord kNop = sass_word({{0, 0x918}, {12, 7}});
// A word of an opcode no category decodes: its program cannot be translated.
const SassWord kUndecoded = sass_word({{0, 0x001}, {12, 7}});
// The 0x12345678 immediate is set at bit 32; kMissing's code is built from two of these words.
const SassWord kMov = sass_word({{0, 0x202}, {12, 7}, {16, 1}, {32, 0x12345678}});

// An SPH whose first word gives the stage and whose word 13 holds the first
// output attributes, then the words.
ProgramBytes graphics(std::uint32_t word0, std::uint32_t word13, std::initializer_list<SassWord> words) {
    ProgramBytes bytes;
    // Word 0 takes word0, word 13 takes word13, and the other 30 header words are zero; the code
    // words follow the 128 header bytes.
    for (std::uint32_t i = 0; i < 32; ++i) append_le(bytes, i == 0 ? word0 : i == 13 ? word13 : 0, 4);
    append_words(bytes, words);
    return bytes;
}

// Compute programs carry no header, only code words.
ProgramBytes compute(std::initializer_list<SassWord> words) {
    ProgramBytes bytes;
    append_words(bytes, words);
    return bytes;
}

// Bit 16 of word 13 is set for the vertex program only; the geometry program leaves word 13 at
// zero.
const ProgramBytes kVertex = graphics(0x481, 1u << 16, {kNop, kSelfBranch});
const ProgramBytes kGeometry = graphics(0x1081, 0, {kNop, kNop, kSelfBranch});
const ProgramBytes kCompute = compute({kNop, kSelfBranch});
const ProgramBytes kFailing = compute({kUndecoded, kSelfBranch});
// kMissing is stored only in the shader cache and in the exefs, never in data.zip. This is what
// drives the "not in data.zip" part of the report.
const ProgramBytes kMissing = compute({kMov, kMov, kSelfBranch});

std::string save_zip(const ScratchDir& dir) {
    testing::ZipLayout layout;
    // The vertex program appears twice, under v and under v2 with the extra {1, 2, 3} argument to
    // blob. The compute entry is chunked, and readme.txt is not a blob.
    layout.entries = {
        zip_entry("v/nvn_gen2.raw", blob(kVertex)),
        zip_entry("v2/nvn_gen2.raw", blob(kVertex, {1, 2, 3})),
        zip_entry("c/nvn_gen2.raw", blob(kCompute), testing::ZipStorage::chunked),
        zip_entry("g/nvn_gen2.raw", blob(kGeometry)),
        zip_entry("f/nvn_gen2.raw", blob(kFailing)),
        zip_entry("readme.txt", ProgramBytes(40, 'x')),
    };
    const fs::path path = dir / "data.zip";
    testing::save(path, testing::write_zip(layout).bytes);
    return path.string();
}

void put_entry(const fs::path& shaders, const std::string& build, const std::string& suffix,
               const ProgramBytes& program, gpu::Stage stage, const gpu::TranslateOptions& options) {
    gpu::CacheRecord record;
    // Each record holds the code, the options it was translated with, and a module keyed by
    // program_key(code) with placeholder text.
    record.code = program;
    record.options = options;
    record.module.key = gpu::program_key(program);
    record.module.stage = stage;
    record.module.text = "// a module\n";
    // The file name is the 16-digit lowercase hex key plus the suffix, so "-1" adds a second file
    // for the same key within one build.
    testing::save_cache_file(shaders, build, fmt::format("{:016x}{}.bin", gpu::program_key(program), suffix),
                             testing::cache_file(testing::encode_cache_record(record)));
}

std::string save_cache(const ScratchDir& dir) {
    const fs::path shaders = dir / "shaders";
    gpu::TranslateOptions vertex;
    // The first two vertex records are saved before clip_mask is set, so only the "-1" variant
    // carries it. This lets the report see the same program under two option sets.
    vertex.output_interpolation = {{0, gpu::PixelImap::Perspective}};
    put_entry(shaders, "1106f53a6b025f35", "", kVertex, gpu::Stage::Vertex, vertex);
    put_entry(shaders, "0f00000000000000", "", kVertex, gpu::Stage::Vertex, vertex);
    vertex.clip_mask = 1;
    put_entry(shaders, "0f00000000000000", "-1", kVertex, gpu::Stage::Vertex, vertex);
    gpu::TranslateOptions group;
    // `group` is reused: the first compute record has no shared_bytes set, and the kMissing record
    // adds an 8x8x1 size with 512 shared bytes.
    group.workgroup_size = {32, 1, 1};
    put_entry(shaders, "1106f53a6b025f35", "", kCompute, gpu::Stage::Compute, group);
    group.workgroup_size = {8, 8, 1};
    group.shared_bytes = 512;
    put_entry(shaders, "1106f53a6b025f35", "", kMissing, gpu::Stage::Compute, group);
    // An 11-byte file of zeros with a key-shaped name. The Report test still expects exit 0 and
    // empty stderr with it present.
    testing::save(shaders / "1106f53a6b025f35" / "00000000000000aa.bin", ProgramBytes(11, 0));
    return shaders.string();
}

// An exefs whose `main` holds the missing program's code at 0x800.
std::string save_exefs(const ScratchDir& dir) {
    loader::testing::SyntheticImage image;
    image.blobs = {{0x800, kMissing}};
    // The exefs folder must exist before testing::save writes `main` into it.
    fs::create_directories(dir / "exefs");
    testing::save(dir / "exefs" / "main", loader::testing::nso_of_image(loader::testing::build_image(image)));
    return (dir / "exefs").string();
}

// If the marker is absent, find returns npos and substr keeps the whole text.
std::string up_to_missing(const std::string& text) { return text.substr(0, text.find("not in data.zip")); }

TEST(ShaderCoverageCommand, Report) {
    ScratchDir dir;
    // No --exefs here, so the golden text says the missing program was "not looked for".
    const auto run = run_program({tools_binary(), "shader-coverage", save_zip(dir), "--cache", save_cache(dir)});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, golden("shader_coverage.txt"));
}

TEST(ShaderCoverageCommand, MissingProgramFoundInTheModules) {
    ScratchDir dir;
    const auto run = run_program(
        {tools_binary(), "shader-coverage", save_zip(dir), "--cache", save_cache(dir), "--exefs", save_exefs(dir)});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::string expected = golden("shader_coverage.txt");
    // 14 is the length of "not looked for", which is swapped for the module and offset where
    // kMissing's code was found.
    expected.replace(expected.find("not looked for"), 14, "main+0x800");
    EXPECT_EQ(run.out, expected);
}

TEST(ShaderCoverageCommand, ExefsWithoutModulesFailsAfterTheComputeLines) {
    ScratchDir dir;
    fs::create_directories(dir / "empty");
    // The folder exists but holds no module file.
    const auto run = run_program({tools_binary(), "shader-coverage", save_zip(dir), "--cache", save_cache(dir),
                                  "--exefs", (dir / "empty").string()});
    EXPECT_EQ(run.exit_code, 2);
    // The lines before the missing program are printed before the exefs search fails, so stdout is
    // the golden text cut just before "not in data.zip".
    EXPECT_EQ(run.out, up_to_missing(golden("shader_coverage.txt")));
    EXPECT_EQ(run.err, "error: " + (dir / "empty").string() +
                           ": no module here (main, rtld, sdk...): give the exefs folder of your dump\n");
}

TEST(ShaderCoverageCommand, EmptyOrMissingCache) {
    ScratchDir dir;
    const std::string zip = save_zip(dir);
    fs::create_directories(dir / "empty");
    // An empty cache folder and one that does not exist both give the same no-cache report and
    // exit 0.
    for (const fs::path& cache : {dir / "empty", dir / "missing"}) {
        const auto run = run_program({tools_binary(), "shader-coverage", zip, "--cache", cache.string()});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, golden("shader_coverage_no_cache.txt"));
    }
}

TEST(ShaderCoverageCommand, ArchiveThatCannotBeRead) {
    ScratchDir dir;
    // The archive does not exist; the error reaches stderr and stdout stays empty, even though the
    // cache argument is a real folder.
    const auto run =
        run_program({tools_binary(), "shader-coverage", (dir / "none.zip").string(), "--cache", dir.path().string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace vantorel::tools
