// The `shader-coverage` report from results handed to it: translated and failed
// programs, jump tables against the sets play reached (the five placement rules
// and the anywhere scan), the option variants of play, and the programs data.zip
// lacks with and without the modules to look in.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "../gpu/shader_program.hpp"
#include "tools/shader_coverage.hpp"

namespace vantorel::tools {
namespace {

using gpu::PixelImap;
using gpu::ProgramKey;
using gpu::Stage;
using Bytes = std::vector<std::uint8_t>;

// A golden file that cannot be opened reads as an empty string, so the comparison fails instead of
// the test crashing.
std::string golden(const std::string& name) {
    std::ifstream in(VANTOREL_SOURCE_DIR "/tests/tools/golden/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes each value as a little-endian word starting at `at`, growing the buffer if needed and
// never shrinking it; 0x10 at 0 becomes the bytes 10 00 00 00.
void put_u32s(Bytes& bytes, std::size_t at, std::initializer_list<std::uint32_t> values) {
    if (bytes.size() < at + 4 * values.size()) bytes.resize(at + 4 * values.size());
    for (std::uint32_t v : values) {
        for (int i = 0; i < 4; ++i) bytes[at++] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Word 0 goes at byte 0 and word 13 at byte 52, then the buffer is cut or padded to kSphSize.
Bytes sph_bytes(std::uint32_t word0, std::uint32_t word13 = 0) {
    Bytes bytes;
    put_u32s(bytes, 0, {word0});
    put_u32s(bytes, 13 * 4, {word13});
    bytes.resize(gpu::kSphSize);
    return bytes;
}

// Without an area the code serves as its own area; blobs is how many copies data.zip holds.
gpu::ShaderProgram program(Stage stage, Bytes code, Bytes area = {}, Bytes trailing = {}, std::uint64_t blobs = 1) {
    if (area.empty()) area = code;
    return {std::move(code), std::move(area), std::move(trailing), blobs, stage};
}

// A successful translation with the given uniform count and jump tables.
TranslationOutcome translated(std::size_t uniforms, std::vector<gpu::ShaderJumpTable> tables = {}) {
    return {true, uniforms, std::move(tables)};
}

// The options of one played variant; play copies each field into a cache entry.
struct Variant {
    std::map<std::uint8_t, PixelImap> out;
    std::map<std::uint8_t, bool> ints;
    std::uint8_t clip = 0;
    std::optional<std::set<std::uint64_t>> targets;
    // This default equals coverage_options(Stage::Compute).workgroup_size, as the last test
    // checks.
    std::array<std::uint32_t, 3> workgroup{32, 1, 1};
    std::uint32_t shared = 0;
    std::size_t formats = 0, textures = 0;
};

// A variant with the fields `edit` sets.
template <class Edit>
Variant variant(Edit edit) {
    Variant v;
    edit(v);
    return v;
}

// Each call appends one cache entry, so playing a key several times records several variants,
// under build "b1" unless told otherwise.
void play(gpu::ShaderCache& cache, ProgramKey key, Stage stage, const Bytes& code, const Variant& v,
          const std::string& build = "b1") {
    gpu::ShaderCacheEntry e;
    e.key = key;
    e.build = build;
    e.code = code;
    e.stage = stage;
    e.options.output_interpolation = v.out;
    e.options.int_attributes = v.ints;
    e.options.clip_mask = v.clip;
    e.options.jump_targets = v.targets;
    e.options.workgroup_size = v.workgroup;
    e.options.shared_bytes = v.shared;
    // formats gives that many copies of one image format, and textures fills slots 0 to n-1 with
    // 2D textures.
    e.options.image_formats.assign(v.formats, "rgba8unorm");
    for (std::size_t t = 0; t < v.textures; ++t) e.options.texture_types[t] = {gpu::TexDim::D2, 1};
    cache.entries.push_back(std::move(e));
}

// kShortVertex, kMissingCompute and kMissingPixel are played but get no inventory entry, so they
// appear under "not in data.zip".
constexpr ProgramKey kVertex = 0x1000, kFailed = 0x2000, kTables = 0x3000, kNeverDrawn = 0x4000,
                     kGeometry = 0x5000, kEmptyTables = 0x6000, kShortVertex = 0x7000, kMissingCompute = 0x8000,
                     kMissingPixel = 0xa000;

// The 16-byte run that modules() places in main and sdk to be found.
const Bytes kRun = Bytes(16, 0xaa);

// A code of 0x1f0 bytes whose first words, trailing data and data after one
// padding word hold the entries 0x10 and 0x20 (targets 1 and 2); the data after
// the padding repeats them so that six bases reproduce the set.
gpu::ShaderProgram tables_program() {
    Bytes code(0x1f0, 0x11);
    put_u32s(code, 0, {0x10, 0x20});
    Bytes area = code;
    area.resize(0x200);  // one zero padding word
    // Seven words alternating 0x10 and 0x20.
    put_u32s(area, 0x200, {0x10, 0x20, 0x10, 0x20, 0x10, 0x20, 0x10});
    Bytes trailing;
    // The trailing data holds the same two entries in the other order.
    put_u32s(trailing, 0, {0x20, 0x10});
    return program(Stage::Compute, code, area, trailing);
}

CoverageInputs inputs() {
    CoverageInputs in;
    const Bytes vertex_code = [] {
        Bytes code = sph_bytes(test::kVertexSph, 1u << 16);  // writes output 0 (x)
        // 16 bytes of instructions after the header.
        code.resize(code.size() + 16, 0x22);
        return code;
    }();
    in.inventory[kVertex] = program(Stage::Vertex, vertex_code, {}, {}, 2);
    in.inventory[kFailed] = program(Stage::Pixel, sph_bytes(test::kPixelSph));
    in.inventory[kTables] = tables_program();
    in.inventory[kNeverDrawn] = program(Stage::Compute, Bytes(0x40, 0x33));
    in.inventory[kGeometry] = program(Stage::Geometry, Bytes(0x200, 0x01));
    in.inventory[kEmptyTables] = program(Stage::Pixel, sph_bytes(test::kPixelSph));

    in.translations[kVertex] = translated(1);
    // A default outcome counts as not translated.
    in.translations[kFailed] = TranslationOutcome{};
    in.translations[kTables] = translated(0, {{0, 0, 0, 2}});
    in.translations[kNeverDrawn] = translated(2, {{1, 0x40, 0x10, std::nullopt}});
    in.translations[kGeometry] = translated(2, {{0, 0, 0x100, std::nullopt}});
    gpu::TranslatedModule empty_tables;
    empty_tables.cbufs = {3};
    // Tables present but empty, which is not the same as having no table list; this one goes
    // through translation_outcome rather than translated().
    empty_tables.jump_tables = std::vector<gpu::ShaderJumpTable>{};
    in.translations[kEmptyTables] = translation_outcome(empty_tables);

    gpu::ShaderCache& cache = in.cache;
    // This count is reported on the cache line as unread entries.
    cache.unread = 3;
    const Variant plain = variant([](Variant& v) { v.out = {{0, PixelImap::Perspective}}; });
    play(cache, kVertex, Stage::Vertex, vertex_code, plain);
    play(cache, kVertex, Stage::Vertex, vertex_code, variant([](Variant& v) {
             v.out = {{0, PixelImap::Perspective}, {1, PixelImap::Constant}};
             v.ints = {{3, true}};
             v.clip = 3;
         }));
    // Same options as the first play, recorded under a second build.
    play(cache, kVertex, Stage::Vertex, vertex_code, plain, "b2");
    // clipped and unsigned_attribute each differ from plain in one field only.
    Variant clipped = plain;
    clipped.clip = 3;
    play(cache, kVertex, Stage::Vertex, vertex_code, clipped);
    Variant unsigned_attribute = plain;
    unsigned_attribute.ints = {{3, false}};
    play(cache, kVertex, Stage::Vertex, vertex_code, unsigned_attribute);
    play(cache, kFailed, Stage::Pixel, sph_bytes(test::kPixelSph), {});
    const Bytes tables_code = in.inventory[kTables].code;
    const auto targets = [](std::set<std::uint64_t> set) { return variant([&](Variant& v) { v.targets = set; }); };
    play(cache, kTables, Stage::Compute, tables_code, targets({1, 2}));
    play(cache, kTables, Stage::Compute, tables_code, variant([](Variant& v) {
             v.targets = std::set<std::uint64_t>{5};
             v.workgroup = {64, 1, 1};
             v.shared = 1024;
             v.formats = 1;
             v.textures = 2;
         }));
    Variant wide = targets({1, 2});
    wide.workgroup = {128, 1, 1};
    play(cache, kTables, Stage::Compute, tables_code, wide, "b2");
    play(cache, kNeverDrawn, Stage::Compute, in.inventory[kNeverDrawn].code, {});
    // An empty target set, not an absent one.
    play(cache, kGeometry, Stage::Geometry, in.inventory[kGeometry].code, targets({}));
    play(cache, kShortVertex, Stage::Vertex, Bytes(64, 0x44), {});
    play(cache, kShortVertex, Stage::Vertex, Bytes(64, 0x44),
         variant([](Variant& v) { v.out = {{2, PixelImap::Perspective}}; }));
    Bytes compute = kRun;
    play(cache, kMissingCompute, Stage::Compute, compute, {});
    Bytes pixel = sph_bytes(test::kPixelSph);
    // 200 more bytes bring the program to 328 bytes, as kMissingLines shows, so the header here is
    // 128 bytes.
    for (int i = 0; i < 200; ++i) pixel.push_back(static_cast<std::uint8_t>(i));
    play(cache, kMissingPixel, Stage::Pixel, pixel, {});
    return in;
}

// `main` holds the missing compute code's 16 bytes in a run of 20, so five
// overlapping places; `subsdk0` the pixel program's instructions (bytes 128 to
// 255); `sdk` the compute code once more.
loader::LinkedImage modules() {
    loader::LinkedImage image;
    const auto add = [&](std::string name, Bytes bytes) {
        loader::LinkedModule m;
        m.name = std::move(name);
        m.module.image = std::move(bytes);
        image.modules.push_back(std::move(m));
    };
    // Bytes 0x40 to 0x53 are 0xaa; the 16-byte run fits starting at 0x40 through 0x44, which gives
    // five places.
    Bytes main(0x100, 0);
    std::fill(main.begin() + 0x40, main.begin() + 0x54, 0xaa);
    add("main", main);
    Bytes subsdk(0x2000, 0);
    // The values 0 to 127 at 0x1000 equal the pixel program's first 200 added bytes up to 127.
    for (int i = 0; i < 128; ++i) subsdk[0x1000 + i] = static_cast<std::uint8_t>(i);
    add("subsdk0", subsdk);
    Bytes sdk(0x200, 0);
    // sdk holds the run once, at 0x100.
    std::copy(kRun.begin(), kRun.end(), sdk.begin() + 0x100);
    add("sdk", sdk);
    return image;
}

TEST(CoverageReport, Golden) {
    CoverageInputs in = inputs();
    in.modules = modules();
    // Both inventory and modules are given, so every part of the report is filled and must equal
    // the golden text.
    const CoverageReport report = coverage_report(in);
    EXPECT_FALSE(report.error);
    EXPECT_EQ(report.text, golden("coverage_report.txt"));
}

// Each {} is filled by fmt with what the module search found for that program.
const char* const kMissingLines = "not in data.zip: 3\n"
                                  "  0000000000007000 Vertex: 64 bytes, 2 variants; in the modules: {}\n"
                                  "  0000000000008000 Compute: 16 bytes, 1 variants; in the modules: {}\n"
                                  "  000000000000a000 Pixel: 328 bytes, 1 variants; in the modules: {}\n";

// The report before the missing programs: everything up to the compute lines.
std::string up_to_compute(const std::string& text) { return text.substr(0, text.find("not in data.zip")); }

TEST(CoverageReport, WithoutModules) {
    const CoverageReport report = coverage_report(inputs());
    EXPECT_FALSE(report.error);
    const std::string golden_text = golden("coverage_report.txt");
    // Without modules, each missing program reads "not looked for".
    EXPECT_EQ(report.text, up_to_compute(golden_text) + fmt::format(fmt::runtime(kMissingLines), "not looked for",
                                                                     "not looked for", "not looked for"));
}

TEST(CoverageReport, ModulesThatDidNotLoadEndTheReportAfterTheComputeLines) {
    CoverageInputs in = inputs();
    // A module load failure becomes the report's error, and the text stops before the
    // missing-program section.
    in.modules = fail("exefs: no module here");
    const CoverageReport report = coverage_report(in);
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->message, "exefs: no module here");
    EXPECT_EQ(report.text, up_to_compute(golden("coverage_report.txt")));
}

// Empty inputs still produce every heading, with zero counts and empty lists.
TEST(CoverageReport, NothingToReport) {
    const CoverageReport report = coverage_report(CoverageInputs{});
    EXPECT_EQ(report.text,
              "data.zip     0 blobs, 0 distinct programs: \n"
              "translated   0: \n"
              "not          0: \n"
              "cache        0 entries read from 0 builds (0 unread: older builds' types, or damaged); this build is "
              "1106f53a6b025f35\n"
              "jump tables  0 programs with tables: \n"
              "  rules, of 0 programs play drew (0 never drawn): data 0, end 0, section 0, end256 0, control 0\n"
              "play         0 programs: \n"
              "vertex       0 variants; their pixel program reads a varying they do not write: 0 (0 programs)\n"
              "             integer attributes: 0 variants (0 programs, at most 0 masks for one); clip planes: \n"
              "not in data.zip: 0\n");
}

TEST(CoverageReport, OutcomeOfATranslation) {
    gpu::TranslatedModule m;
    m.cbufs = {0, 4};
    m.uses_swizzles = true;
    m.jump_tables = std::vector<gpu::ShaderJumpTable>{{1, 2, 3, 4}};
    const TranslationOutcome ok = translation_outcome(m);
    EXPECT_TRUE(ok.translated);
    // With cbufs {0, 4} and uses_swizzles set, the uniform count comes out as 3.
    EXPECT_EQ(ok.uniforms, 3u);
    EXPECT_EQ(ok.jump_tables.size(), 1u);
    // A translate error becomes an outcome that is not translated.
    EXPECT_FALSE(translation_outcome(tl::unexpected(gpu::TranslateError{0, "unsupported: x"})).translated);
    EXPECT_EQ(coverage_options(Stage::Compute).workgroup_size, (std::array<std::uint32_t, 3>{32, 1, 1}));
    // Geometry gets default options, unlike compute, which gets its own workgroup size.
    EXPECT_TRUE(coverage_options(Stage::Geometry) == gpu::TranslateOptions{});
}

}  // namespace
}  // namespace vantorel::tools
