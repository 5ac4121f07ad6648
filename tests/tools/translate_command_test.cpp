// `translate` on program files written at test time: summary lines, the grouped
// listing of a program that cannot be translated, I/O errors, `--out`, and the
// INVALID path through an injected validator.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../gpu/shader_program.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "tools/translate.hpp"

namespace vantorel::tools {
namespace {

using namespace vantorel::test;
using testing::run_program;
using testing::ScratchDir;
using testing::tools_binary;

// Writes the bytes as given and returns the path as a string, so the tests can compare it with the
// start of each printed summary line.
std::string write(const ScratchDir& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file in binary mode. A file that cannot be opened yields an empty string,
    // not an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

gpu::SphWords vertex_sph() {
    gpu::SphWords sph = sph_of(kVertexSph);
    // The 0xf here is the 15 that kVertexLine shows as `attributes {0: 15}`.
    sph[6] = 0xf;          // attribute 0
    sph[13] = 0x3u << 16;  // output location 0, x and y
    return sph;
}

// This is a fmt pattern. `{}` takes the program key, and the doubled braces print as single ones.
// For example, with "4e9cf90e6438fd8c" it reads ": Vertex 4e9cf90e6438fd8c: 21 lines of WGSL,
// valid; cbufs {}, ... attributes {0: 15}, ...".
const char* kVertexLine =
    ": Vertex {}: 21 lines of WGSL, valid; cbufs {{}}, textures [], attributes {{0: 15}}, varyings {{0: "
    "Perspective}}, targets {{}}\n";

TEST(TranslateCommand, ValidModules) {
    ScratchDir dir;
    const gpu::SphWords sph = vertex_sph();
    const std::string vertex = write(dir, "vs.bin", program_bytes(&sph, {nop_word()}));
    const std::string compute = write(dir, "cs.bin", compute_program({}));
    const auto run = run_program({tools_binary(), "translate", vertex, compute});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Each summary line follows its path with no separator, because the line itself begins with ":
    // ". The files are reported in the order they are given on the command line.
    EXPECT_EQ(run.out, vertex + fmt::format(fmt::runtime(kVertexLine), "4e9cf90e6438fd8c") + compute +
                           ": Compute a54ad56d446722ea: 9 lines of WGSL, valid; cbufs {}, textures [], attributes {}, "
                           "varyings {}, targets {}\n");
    EXPECT_EQ(run.err, "");
}

TEST(TranslateCommand, UntranslatableProgramsAreListedByKind) {
    ScratchDir dir;
    const gpu::SphWords sph = vertex_sph();
    // The kills, bars and closing branch are appended after the single NOP. At 16 bytes per word,
    // the kills sit at 0x10 through 0x140 and the two bars at 0x150 and 0x160, which gives the
    // "first at" addresses expected below.
    std::vector<std::uint8_t> bytes = program_bytes(&sph, {nop_word()}, false);
    for (int i = 0; i < 20; ++i) append_word(bytes, kill_word());
    append_word(bytes, bar_word());
    append_word(bytes, bar_word());
    append_word(bytes, kClosingBranch);
    const std::string kills = write(dir, "kills.bin", bytes);
    // 48 zero bytes hold no program at all. This case is reported as a kind of its own with
    // address 0x0, next to the file that has real refusals.
    const std::string none = write(dir, "none.bin", std::vector<std::uint8_t>(48, 0));
    const auto run = run_program({tools_binary(), "translate", kills, none});
    // Exit code 1 means a file could not be translated. I/O failures use 2, as in the tests below.
    EXPECT_EQ(run.exit_code, 1);
    // The headline names the first refusal in four-digit form, 0x0010. The groups follow sorted by
    // key ("Bar" before "Kill"), each counted and shown with its lowest address and the full
    // message of that first one.
    EXPECT_EQ(run.out, kills + ": not translated: 0x0010: unsupported: Kill { cond: Pred { reg: 7, not: false } }\n"
                               "  2 x unsupported: Bar, first at 0x150: unsupported: Bar { mode: Sync, red_op: 0 }\n"
                               "  20 x unsupported: Kill, first at 0x10: unsupported: Kill { cond: Pred { reg: 7, "
                               "not: false } }\n" +
                           none + ": not translated: no program (closing self-branch)\n"
                                  "  1 x no program, first at 0x0: no program\n");
}

TEST(TranslateCommand, InstructionRefusalsAreGroupedByKey) {
    ScratchDir dir;
    const SassWord fmul_scale0 = sass_word({{0, 0x220}, {12, kPt}, {16, 3}, {24, 1}, {32, 2}});
    const std::string path =
        write(dir, "cs.bin", compute_program({nop_word(), fmul_scale0, popc_word(4, 2), fmul_scale0}));
    const auto run = run_program({tools_binary(), "translate", path});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, path + ": not translated: 0x0010: FMUL with scale field 0\n"
                              "  2 x FMUL with scale field 0, first at 0x10: FMUL with scale field 0\n"
                              "  1 x unsupported: PopC, first at 0x20: unsupported: PopC { dst: 4, src: Operand { "
                              "src: Reg(2), neg: false, abs: false, swizzle: 0 }, not: false }\n");
}

TEST(TranslateCommand, MissingSecondFileEndsWithTheIoError) {
    ScratchDir dir;
    const gpu::SphWords sph = vertex_sph();
    const std::string vertex = write(dir, "vs.bin", program_bytes(&sph, {nop_word()}));
    const auto run = run_program({tools_binary(), "translate", vertex, (dir / "missing.bin").string()});
    // The missing second file ends the run with exit code 2. The first file's summary is already
    // printed, and the error goes only to stderr.
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, vertex + fmt::format(fmt::runtime(kVertexLine), "4e9cf90e6438fd8c"));
    EXPECT_EQ(run.err, "error: No such file or directory (os error 2)\n");
}

TEST(TranslateCommand, OutWritesEachModuleByKey) {
    ScratchDir dir;
    const gpu::SphWords sph = vertex_sph();
    const std::string a = write(dir, "a.bin", program_bytes(&sph, {nop_word()}));
    const std::string b = write(dir, "b.bin", program_bytes(&sph, {nop_word()}));
    const auto out = dir / "new" / "modules";
    // `--out` may name a folder that does not exist yet, and both "new" and "modules" are created.
    const auto run = run_program({tools_binary(), "translate", "--out", out.string(), a, b});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // a.bin and b.bin hold the same bytes, so they share one key and write to the same file. The
    // folder ends up with a single entry.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), {}), 1);
    const std::string text = read(out / "4e9cf90e6438fd8c.wgsl");
    EXPECT_EQ(text.rfind("diagnostic(off, derivative_uniformity);\n", 0), 0u);

    // A folder that cannot be made: a regular file stands in the way.
    const auto blocked = run_program({tools_binary(), "translate", "--out", (dir / "a.bin" / "x").string(), a});
    EXPECT_EQ(blocked.exit_code, 2);
    // The run exits with 2 and reports the OS error. Even so, the summary for `a` is still
    // printed, as checked next.
    EXPECT_EQ(blocked.err, "error: Not a directory (os error 20)\n");
    EXPECT_EQ(blocked.out, a + fmt::format(fmt::runtime(kVertexLine), "4e9cf90e6438fd8c"));
}

TEST(TranslateCommand, InvalidModulesAreReportedAndStillWritten) {
    ScratchDir dir;
    const gpu::SphWords sph = vertex_sph();
    const std::string a = write(dir, "a.bin", program_bytes(&sph, {nop_word()}));
    std::string out;
    // This validator refuses every module. Its text is printed after the summary line, with a
    // newline added.
    const WgslValidator refuse = [](std::string_view) { return std::optional<std::string>("error: refused\n  wgsl:1:1"); };
    auto outcome = run_translate_with(Translate{{a}, dir.path() / "out"}, refuse,
                                      [&](std::string_view text) { out += text; });
    // The outer value being set means no I/O error occurred. The inner false means at least one
    // module was not valid.
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    std::string line = fmt::format(fmt::runtime(kVertexLine), "4e9cf90e6438fd8c");
    // "valid" has 5 characters and is swapped for "INVALID" in the expected line.
    line.replace(line.find("valid"), 5, "INVALID");
    EXPECT_EQ(out, a + line + "error: refused\n  wgsl:1:1\n");
    // An invalid module is still written to the output folder under its key.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out" / "4e9cf90e6438fd8c.wgsl"));
}

TEST(TranslateCommand, Grouping) {
    // The prefix "unsupported: Long { x: " has 23 characters. With the 376 'a's the message
    // reaches 399 characters, so the two-byte é is character 400.
    std::string long_message = "unsupported: Long { x: " + std::string(376, 'a') + "\xc3\xa9" + std::string(40, 'b') + " }";
    const std::string key_of_500(500, 'k');
    const std::vector<gpu::TranslateError> errors = {
        {0x20, "unsupported: Zed { a: 1 }"},
        {0x30, long_message},
        {std::nullopt, "plain"},
        {0x40, "unsupported: Zed { a: 2 }"},
        {0x50, key_of_500},
        {0x60, "unsupported: Long"},
    };
    // The cut falls on the multi-byte character: 400 characters, 401 bytes.
    const std::string cut = long_message.substr(0, 401);
    // Groups sort by key: 'k' < 'p' < 'u'. The key is the text before " {", so both Long messages
    // and both Zed messages group together, each with its lowest address. An error without an
    // address prints as 0x0. The 500-character key stays whole, while its sample is cut to 400
    // characters.
    EXPECT_EQ(untranslatable_groups(errors),
              "  1 x " + key_of_500 + ", first at 0x50: " + key_of_500.substr(0, 400) + "\n" +
                  "  1 x plain, first at 0x0: plain\n"
                  "  2 x unsupported: Long, first at 0x30: " + cut + "\n" +
                  "  2 x unsupported: Zed, first at 0x20: unsupported: Zed { a: 1 }\n");
    EXPECT_EQ(cut.substr(cut.size() - 2), "\xc3\xa9");
    // No errors give an empty listing, not a header line.
    EXPECT_EQ(untranslatable_groups({}), "");
}

// A sample with implicit derivatives in a vertex program: the module is written,
// reported INVALID with the checker's diagnostic at the sample, and fails.
TEST(TranslateCommand, ImplicitDerivativeSampleInAVertexProgram) {
    ScratchDir dir;
    const gpu::SphWords sph = vertex_sph();
    const SassWord sample = sass_word({{0, 0xb60}, {12, kPt}, {24, 4}, {32, 8}, {40, 0xc}, {61, 1}, {64, 2}, {72, 15},
                                       {81, 7}});
    const std::string path = write(dir, "vs.bin", program_bytes(&sph, {sample}));
    // `--out` is needed here so the INVALID module can be read back to locate the sample.
    const auto run = run_program({tools_binary(), "translate", "--out", (dir / "out").string(), path});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    std::vector<std::filesystem::path> written;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) written.push_back(entry.path());
    ASSERT_EQ(written.size(), 1u);
    const std::string text = read(written[0]);
    const std::size_t at = text.find("textureSample(");
    ASSERT_NE(at, std::string::npos);
    // Line and column are 1-based. The line is the count of newlines before the match plus one.
    // The column is the offset from the character after the previous newline plus one, or from 0
    // when the match is on the first line, since rfind then returns npos and adding 1 wraps to 0.
    const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
    const auto column = at - (text.rfind('\n', at) + 1) + 1;
    // The file is named after the program key, so the stem is the key shown in the summary line.
    const std::string key = written[0].stem().string();
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1),
              path + ": Vertex " + key + ": " + std::to_string(std::count(text.begin(), text.end(), '\n')) +
                  " lines of WGSL, INVALID; cbufs {}, textures [CBuf { bank: 0, offset: 48 }], attributes {0: 15}, "
                  "varyings {0: Perspective}, targets {}\n");
    // The checker's diagnostic must point at the exact line and column of the sample call.
    EXPECT_NE(run.out.find(fmt::format("wgsl:{}:{}", line, column)), std::string::npos) << run.out;
}

}  // namespace
}  // namespace vantorel::tools
