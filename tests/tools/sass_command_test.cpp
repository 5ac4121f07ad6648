// `sass` on program files written at test time: golden listings of a vertex and a
// compute program, offsets past 0xffff, an SPH without code, a missing file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "sass_word.hpp"
#include "scratch_dir.hpp"

namespace {

using vantorel::test::sass_word;
using vantorel::test::SassWord;
using vantorel::testing::run_program;
using vantorel::testing::ScratchDir;
using vantorel::testing::tools_binary;

using Bytes = std::vector<std::uint8_t>;

// Every well-formed program below ends with this word; OffsetsPastSixDigits shows it listed as
// `Bra { offset: -16, ...`, and files without it fail with "no closing self-branch".
const SassWord kSelfBranch{0xfffffff000007947, 0x383ffff};

void put(Bytes& bytes, const void* data, std::size_t size) {
    // Appends the object's bytes in the host's byte order, exactly as they sit in memory.
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
}

void put_word(Bytes& bytes, const SassWord& w) {
    // Each word takes 16 bytes, low half first, so listed offsets step by 0x10 per word.
    put(bytes, &w.lo, 8);
    put(bytes, &w.hi, 8);
}

// A vertex SPH: first word 0x481, then word i = 0x11 * i.
Bytes vertex_sph() {
    Bytes bytes;
    // 32 words of 4 bytes make a 128-byte header ahead of any code.
    for (std::uint32_t i = 0; i < 32; ++i) {
        // For example, word 2 holds 0x22 and word 31 holds 0x20f.
        const std::uint32_t word = i == 0 ? 0x481 : 0x11 * i;
        put(bytes, &word, 4);
    }
    return bytes;
}

std::string golden(const std::string& name) {
    // The expected listings live in the source tree, so the tests do not depend on the build
    // folder.
    std::ifstream in(std::string(VANTOREL_SOURCE_DIR "/tests/tools/golden/") + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string write(const ScratchDir& dir, const std::string& name, const Bytes& bytes) {
    const auto path = dir / name;
    // The temporary stream is flushed and closed at the end of this statement, before the caller
    // launches the tool on the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
}

TEST(SassCommand, VertexProgram) {
    ScratchDir dir;
    Bytes file = vertex_sph();
    for (const SassWord& w : {
             sass_word({{0, 0x202}, {12, 7}, {16, 1}, {32, 2}, {72, 0xf}}),
             sass_word({{0, 0x210}, {12, 3}, {16, 4}, {24, 5}, {32, 6}, {64, 255}, {87, 7}}),
             sass_word({{0, 0x94d}, {12, 8}, {87, 7}}),
             sass_word({{0, 0x918}, {12, 0xf}}),
             sass_word({{0, 0x001}, {12, 7}, {40, 0xabc}, {100, 1}}),
             sass_word({{0, 0x308}, {12, 7}, {16, 3}, {32, 4}, {74, 4}}),
             kSelfBranch,
             sass_word({{0, 0x202}, {12, 7}, {16, 9}}),  // after the self-branch: not listed
         })
        put_word(file, w);
    // The header comes first in the file and the words follow directly after its 128 bytes.
    const auto run = run_program({tools_binary(), "sass", write(dir, "vertex.bin", file)});
    // Streaming `run.err` prints the tool's stderr when the exit code check fails.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, golden("sass_vertex.txt"));
}

TEST(SassCommand, ComputeProgram) {
    ScratchDir dir;
    Bytes file;
    put_word(file, sass_word({{0, 0x919}, {12, 7}, {16, 2}, {72, 0x21}}));
    put_word(file, kSelfBranch);
    const auto run = run_program({tools_binary(), "sass", write(dir, "compute.bin", file)});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, golden("sass_compute.txt"));
}

TEST(SassCommand, OffsetsPastSixDigits) {
    ScratchDir dir;
    Bytes file;
    // 0x1000 words of 16 bytes put the last one at 0xfff0, so the self-branch lands at 0x10000,
    // which needs a fifth hex digit.
    for (int i = 0; i < 0x1000; ++i) put_word(file, sass_word({{0, 0x918}, {12, 7}}));
    put_word(file, kSelfBranch);
    const auto run = run_program({tools_binary(), "sass", write(dir, "long.bin", file)});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("\n0xfff0 Control(Nop)\n0x10000 Control(Bra { offset: -16, "), std::string::npos);
    // One listed line per word (0x1000 no-ops plus the branch), plus the single "sph" line that
    // opens the output.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1 + 0x1001);
}

TEST(SassCommand, SphWithoutCode) {
    ScratchDir dir;
    const auto run = run_program({tools_binary(), "sass", write(dir, "sph.bin", vertex_sph())});
    EXPECT_EQ(run.exit_code, 2);
    // Only the golden file's first line, up to and including its newline: the SPH line is printed
    // before the missing code is detected.
    EXPECT_EQ(run.out, golden("sass_vertex.txt").substr(0, golden("sass_vertex.txt").find('\n') + 1));
    EXPECT_EQ(run.err, "error: no closing self-branch\n");
}

TEST(SassCommand, GraphicsFileShorterThanItsSph) {
    ScratchDir dir;
    Bytes file = vertex_sph();
    // At 100 bytes the file is shorter than the 128-byte header, so the tool treats it as compute
    // code with no SPH and then finds no closing word in it.
    file.resize(100);
    const auto run = run_program({tools_binary(), "sass", write(dir, "short.bin", file)});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "sph none (compute)\n");
    EXPECT_EQ(run.err, "error: no closing self-branch\n");
}

TEST(SassCommand, MissingFile) {
    ScratchDir dir;
    const auto run = run_program({tools_binary(), "sass", (dir / "absent.bin").string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    // The OS error text and number are passed through, and nothing reaches stdout.
    EXPECT_EQ(run.err, "error: No such file or directory (os error 2)\n");
}

}  // namespace
