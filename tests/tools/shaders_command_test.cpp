// `shaders` on archives written at test time: the golden report with its gaps,
// the report of an archive without blobs, and the sample files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "shader_blob.hpp"
#include "zip_writer.hpp"

namespace {

using vantorel::test::blob;
using vantorel::test::kPixelSph;
using vantorel::test::kSelfBranch;
using vantorel::test::kVertexSph;
using vantorel::test::program;
using vantorel::test::ProgramBytes;
using vantorel::test::sass_word;
using vantorel::test::zip_entry;
using vantorel::test::SassWord;
using vantorel::testing::run_program;
using vantorel::testing::save;
using vantorel::testing::ScratchDir;
using vantorel::testing::tools_binary;
using vantorel::testing::write_zip;
using vantorel::testing::ZipEntryLayout;
using vantorel::testing::ZipLayout;
using vantorel::testing::ZipStorage;

// The expected report text is read from the source tree's golden folder.
std::string golden(const std::string& name) { return vantorel::testing::file_text(VANTOREL_SOURCE_DIR "/tests/tools/golden/" + name); }


std::string save_zip(const ScratchDir& dir, const ZipLayout& layout) {
    // Always the same name in `dir`, so a second call overwrites the archive.
    // VaryingBitsInsideTheMaskLeaveNoGap relies on this to rerun with more entries.
    save(dir / "data.zip", write_zip(layout).bytes);
    return (dir / "data.zip").string();
}

const SassWord kMov = sass_word({{0, 0x202}, {12, 7}, {16, 1}, {32, 2}});
const SassWord kNop = sass_word({{0, 0x918}, {12, 7}});
const SassWord kZero{};
const SassWord kS2r = sass_word({{0, 0x919}, {12, 7}, {16, 2}, {72, 0x21}});

TEST(ShadersCommand, Report) {
    const SassWord iadd = sass_word({{0, 0x210}, {12, 7}, {16, 4}, {87, 7}});
    ProgramBytes bad = blob(program(0, {kMov, kSelfBranch}));
    // Dropping the last byte leaves a blob one byte short; `tiny` below is the same cut applied to
    // an empty blob.
    bad.pop_back();
    ProgramBytes tiny = blob({});
    tiny.pop_back();
    ZipLayout layout;
    layout.entries = {
        zip_entry("shaders/v1/nvn_gen2.raw",
              blob(program(kVertexSph, {kMov, kMov.with_bit(40, true), iadd, kSelfBranch, kZero, kNop, kMov}))),
        zip_entry("shaders/p1/nvn_gen2.raw",
              blob(program(kPixelSph, {sass_word({{0, 0x001}, {12, 7}}), iadd.with_bit(17, true), kSelfBranch, kZero}),
                   {1, 2, 3}),
              ZipStorage::chunked),
        zip_entry("bad/nvn_gen2.raw", bad),
        zip_entry("tiny", tiny),
        zip_entry("readme.txt", ProgramBytes(40, 'x')),
        zip_entry("c/nvn_gen2.raw", blob(program(0, {kS2r, kSelfBranch}))),
    };
    for (char i = 0; i < 10; ++i)
        layout.entries.push_back(zip_entry(std::string{'n', char('0' + i)}, blob(program(0, {kMov}))));
    ScratchDir dir;
    const auto run = run_program({tools_binary(), "shaders", save_zip(dir, layout)});
    // Exit 1 with an empty stderr marks a report that completed but found gaps; a report without
    // gaps exits 0.
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, golden("shaders_report.txt"));
}

TEST(ShadersCommand, ArchiveWithoutBlobs) {
    ZipLayout layout;
    layout.entries = {zip_entry("readme.txt", ProgramBytes(40, 'x'))};
    ScratchDir dir;
    const auto run = run_program({tools_binary(), "shaders", save_zip(dir, layout)});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, golden("shaders_empty.txt"));
}

TEST(ShadersCommand, VaryingBitsInsideTheMaskLeaveNoGap) {
    // Every field of IAdd3 0x810 varies; one word also varies outside its mask.
    const SassWord base = sass_word({{0, 0x810}, {12, 7}});
    ProgramBytes code;
    // One copy of the word per listed bit, so each of those bits varies across the program.
    for (unsigned bit : {16u, 30u, 40u, 63u, 64u, 72u, 80u, 90u})
        vantorel::test::append_words(code, {base.with_bit(bit, true)});
    vantorel::test::append_words(code, {base, kSelfBranch});
    ZipLayout layout;
    layout.entries = {zip_entry("inside", blob(code))};
    ScratchDir dir;
    auto run = run_program({tools_binary(), "shaders", save_zip(dir, layout)});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    // With every varying bit inside the 0x810 mask, the report states there is no gap.
    EXPECT_NE(run.out.find("\n             every opcode decodes, and every varying bit is read\n"), std::string::npos);

    // Bits 73 and 104 are set outside the mask; the "inside" entry stays in the archive for the
    // second run.
    ProgramBytes outside = program(0, {base.with_bit(73, true), base.with_bit(104, true), kSelfBranch});
    layout.entries.push_back(zip_entry("outside", blob(outside)));
    run = run_program({tools_binary(), "shaders", save_zip(dir, layout)});
    EXPECT_EQ(run.exit_code, 1) << run.out;
    // Each stray bit is reported as a range ending one past it, for example 73..74.
    EXPECT_NE(run.out.find("\n  0x810: 0 not decoded; varying bits not read: 73..74 104..105\n"), std::string::npos)
        << run.out;
}

TEST(ShadersCommand, Samples) {
    ProgramBytes many;
    for (std::uint64_t i = 0; i < 1000; ++i)
        vantorel::test::append_words(many, {sass_word({{0, 0x202}, {12, 7}, {16, i & 0xff}, {32, i >> 8}})});
    vantorel::test::append_words(many, {kSelfBranch});
    ZipLayout layout;
    layout.entries = {zip_entry("many", blob(many), ZipStorage::chunked), zip_entry("c1", blob(program(0, {kS2r, kSelfBranch}))),
                    zip_entry("c2", blob(program(0, {kS2r, kSelfBranch})))};
    ScratchDir dir;
    // Neither "samples" nor "deeper" exists yet, so the tool must create both levels.
    const std::string folder = (dir / "samples" / "deeper").string();
    const auto run = run_program({tools_binary(), "shaders", save_zip(dir, layout), "--samples", folder});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with("\nsamples      up to 400 words per opcode in " + folder + "\n")) << run.out;

    const auto sample_file = [](const std::string& first_line) {
        return "# entry stage offset word (128 bits, hex, high first)\n" + first_line + "\n";
    };
    const std::string movs = vantorel::testing::file_text(dir / "samples" / "deeper" / "op-202.txt");
    // A header line plus 400 samples. Only the first 400 of the 1000 words are kept, so the last
    // one is at offset 399 * 16 = 0x18f0.
    EXPECT_EQ(std::count(movs.begin(), movs.end(), '\n'), 401);
    EXPECT_TRUE(movs.starts_with(sample_file("many Compute 0x0000 00000000000000000000000000007202") +
                                 "many Compute 0x0010 00000000000000000000000000017202\n"));
    EXPECT_TRUE(movs.ends_with("many Compute 0x18f0 000000000000000000000001008f7202\n"));
    EXPECT_EQ(vantorel::testing::file_text(dir / "samples" / "deeper" / "op-919.txt"),
              sample_file("c1 Compute 0x0000 00000000000021000000000000027919"));
    EXPECT_EQ(vantorel::testing::file_text(dir / "samples" / "deeper" / "op-947.txt"),
              sample_file("many Compute 0x3e80 000000000383fffffffffff000007947"));
}

TEST(ShadersCommand, SamplesFolderThatCannotBeMade) {
    ZipLayout layout;
    layout.entries = {zip_entry("c1", blob(program(0, {kS2r, kSelfBranch})))};
    ScratchDir dir;
    save(dir / "file", ProgramBytes{1});
    const auto run =
        run_program({tools_binary(), "shaders", save_zip(dir, layout), "--samples", (dir / "file" / "s").string()});
    EXPECT_EQ(run.exit_code, 2);
    // The report is still printed before the folder error makes the tool exit 2.
    EXPECT_NE(run.out.find("every opcode decodes"), std::string::npos);
    EXPECT_EQ(run.err, "error: Not a directory (os error 20)\n");
}

TEST(ShadersCommand, MissingArchive) {
    ScratchDir dir;
    const auto run = run_program({tools_binary(), "shaders", (dir / "absent.zip").string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    // No output on stdout; the OS error is passed through on stderr.
    EXPECT_EQ(run.err, "error: No such file or directory (os error 2)\n");
}

}  // namespace
