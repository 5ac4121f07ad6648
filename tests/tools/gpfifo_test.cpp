// `gpfifo` on dump folders built here: the report with and without --methods, the
// file order and names, --first and --last, --macro, --bench, and the digest.
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "command_stream.hpp"
#include "file_text.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "synthetic_dump.hpp"
#include "tools/gpfifo.hpp"

namespace {

using namespace vantorel::gpu::testing;
using vantorel::testing::run_program;
using vantorel::testing::ScratchDir;
using vantorel::testing::tools_binary;
using Words = std::vector<std::uint32_t>;

// Writes each word least significant byte first, then extra_bytes trailing bytes of at most 3,
// which leave the file length off a multiple of 4.
void write_words(const std::filesystem::path& path, const Words& words, std::size_t extra_bytes = 0) {
    std::ofstream out(path, std::ios::binary);
    for (std::uint32_t w : words) {
        const char bytes[4] = {char(w), char(w >> 8), char(w >> 16), char(w >> 24)};
        out.write(bytes, 4);
    }
    out.write("\x01\x02\x03", std::streamsize(extra_bytes));
}

std::string read_golden(const std::string& name) {
    std::ifstream in(VANTOREL_SOURCE_DIR "/tests/tools/golden/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The dump folder comes first, then the options.
vantorel::testing::ProgramRun gpfifo(const ScratchDir& dir, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {tools_binary(), "gpfifo", dir.path().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return run_program(argv);
}

// Macro 0 writes its first parameter to 0x2000, then 0x10000000 to 0x1B0C.
std::vector<GroupBits> macro_0() {
    return {GroupBits().alu(0, kAdd, kZero, kLoad0, kZero, 0x800).out(0, 5, 3),
            GroupBits().end_next().alu(0, 9, 1, kImm, 26, 1).alu(1, 7, 0, 0, 0, 28),  // r1 = 1 << 28
            GroupBits().alu(0, 14, kZero, 1, kZero, 0x1B0C / 4).out(0, 5, 1)};
}

// A dump of two submits: submit 1 in two files, submit 2 in one.
void write_example(const ScratchDir& dir) {
    // The file names follow submit-SSSS-RRRR. The first file binds class 0xC797 on subchannel 0
    // and uploads macro 0, then writes 7 to 0x3800, the method that calls macro 0, and 1 to 0x3800
    // + 8 * 5.
    write_words(dir / "submit-0001-0001-GPU.bin",
                join({bind(0, 0xC797), upload(0, 0, 0, macro_0()), upload(0, 1, 3, {GroupBits()}),
                      {header(kIncrementing, 0, 0x3800, 1), 7, header(kIncrementing, 0, 0x3800 + 8 * 5, 1), 1}}));
    // The second file of submit 1 carries two extra bytes past its last whole word.
    write_words(dir / "submit-0001-0002-GPU.bin",
                {header(kIncrementing, 0, 0x10, 3), 0x1FF, 0x12345677, 5, header(kImmediate, 0, 0x1C, 2),
                 header(kNonIncrementing, 0, 0x26C, 2), 1, 1, header(kIncrementing, 0, 0x121C, 1), 1,
                 header(kImmediate, 0, 0xD78, 3), header(kImmediate, 0, 0x19D0, 0x3C)},
                2);
    // Submit 2 binds class 0xC0C0 on subchannel 1.
    write_words(dir / "submit-0002-0001-GPU.bin",
                join({bind(1, 0xC0C0),
                      {header(kIncrementing, 1, 0x318, 2), 0, 0x100, header(kIncrementing, 1, 0x320, 2), 0x11, 0x22,
                       header(kImmediate, 1, 0x2C0, 7)}}));
}

TEST(Gpfifo, ReportMatchesGoldenText) {
    ScratchDir dir;
    write_example(dir);
    auto run = gpfifo(dir);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, read_golden("gpfifo_report.txt"));
    // The same folder with --methods and --macro 0 must match a second golden text.
    run = gpfifo(dir, {"--methods", "--macro", "0"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, read_golden("gpfifo_methods.txt"));
}

TEST(Gpfifo, FirstRunsEarlierSubmitsSilentlyAndLastStopsReading) {
    ScratchDir dir;
    write_example(dir);
    // Submit 2 alone still sees what submit 1 set up; a folder where a later
    // submit's file would be is never read.
    std::filesystem::create_directory(dir / "submit-3-1");
    auto run = gpfifo(dir, {"--first", "2", "--last", "2"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::string report = read_golden("gpfifo_report.txt");
    const std::size_t at = report.find("  compute");
    // The expected output is the submit 2 section of the full report, from "  compute" up to its
    // "methods from" line, plus a digest over submit 2 alone.
    EXPECT_EQ(run.out, report.substr(at, report.find("methods from") - at) +
                           "methods from submit 2 on: digest 2e230db63f6b9adf\n");
    // Read, it is an error like any unreadable file.
    run = gpfifo(dir, {"--first", "2"});
    EXPECT_EQ(run.exit_code, 2);
    // Error 21 is the OS error for reading a directory as a file.
    EXPECT_EQ(run.err, "error: Is a directory (os error 21)\n");
}

TEST(Gpfifo, MacroUploadedBeforeFirstStillRuns) {
    ScratchDir dir;
    write_words(dir / "submit-1-1.bin", join({bind(0, 0xC797), upload(0, 0, 0, macro_0())}));
    write_words(dir / "submit-2-1.bin", {header(kIncrementing, 0, 0x3800, 1), 9});
    auto run = gpfifo(dir, {"--first", "2", "--methods"});
    // Submit 1 runs without printing, yet its upload of macro 0 holds: the call with 9 makes macro
    // 0 write 9 to 0x2000, then 0x10000000 to 0x1b0c.
    EXPECT_EQ(run.out,
              "  s0 0xc797 0x3800 = 0x00000009\n"
              "  s0 0xc797 0x2000 = 0x00000009 (macro 0)\n"
              "  s0 0xc797 0x1b0c = 0x10000000 (macro 0)\n"
              "  release 0 at 0x0 by method 0x1b0c\n"
              "submit 2: 2 words, 3 methods, 2 of them from macros [0:2], 0 bytes written\n"
              "methods from submit 2 on: digest 64018985bed171b1\n");
}

TEST(Gpfifo, FileNamesAndOrder) {
    ScratchDir dir;
    // Each file binds a class that names it; --methods shows the order.
    const std::pair<const char*, std::uint32_t> files[] = {
        {"submit-0002-0001-GPU.bin", 0x21}, {"submit-0001-0002-GPU.bin", 0x12}, {"submit-0001-0010-GPU.bin", 0x1A},
        {"submit-+1-3.bin.bin", 0x13}, {"submit-1-4", 0x14}, {"submit-1.bin", 0xEE}, {"submit-x-2-GPU.bin", 0xEE},
        {"other-1-2-GPU.bin", 0xEE}, {"submit-1-99999999999-GPU.bin", 0xEE}};
    for (auto [name, value] : files) write_words(dir / name, bind(0, value));
    write_words(dir / std::string("submit-1-5-\xff.bin"), bind(0, 0xEE));  // not UTF-8: skipped
    auto run = gpfifo(dir, {"--methods"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // File numbers sort numerically, so file 10 (0x1a) comes after file 4. Submit 1 counts 8
    // words, two for each of its four files.
    EXPECT_EQ(run.out,
              "  s0 0x0000 0x0000 = 0x00000012\n"
              "  s0 0x0000 0x0000 = 0x00000013\n"
              "  s0 0x0000 0x0000 = 0x00000014\n"
              "  s0 0x0000 0x0000 = 0x0000001a\n"
              "submit 1: 8 words, 4 methods, 0 of them from macros [], 0 bytes written\n"
              "  s0 0x0000 0x0000 = 0x00000021\n"
              "submit 2: 2 words, 1 methods, 0 of them from macros [], 0 bytes written\n"
              "methods from submit 0 on: digest 82705cd2b1d35bd3\n");
}

TEST(Gpfifo, EmptyReportsAndErrors) {
    ScratchDir dir;
    write_words(dir / "submit-1-1.bin", bind(0, 0xC797));
    auto run = gpfifo(dir, {"--first", "5", "--macro", "200"});
    // A --first past the last submit prints no submit lines and a zero digest; macro 200 was never
    // uploaded, so its listing is empty.
    EXPECT_EQ(run.out, "methods from submit 5 on: digest 0000000000000000\nmacro 200:\n");
    run = gpfifo(dir, {"--first", "1"});
    EXPECT_EQ(run.out, "submit 1: 2 words, 1 methods, 0 of them from macros [], 0 bytes written\n"
                       "methods from submit 1 on: digest 03711fb329e5a6f6\n");

    ScratchDir empty;
    write_words(empty / "notes.bin", {});
    run = gpfifo(empty);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    // notes.bin does not fit the pattern, so the folder counts as empty and the error names it.
    EXPECT_EQ(run.err, "error: " + empty.path().string() + ": no submit-SSSS-RRRR-*.bin files\n");
    run = run_program({tools_binary(), "gpfifo", (empty / "missing").string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "error: No such file or directory (os error 2)\n");
}

TEST(Gpfifo, BenchLine) {
    ScratchDir dir;
    write_example(dir);
    const std::regex line(
        R"(submits 1\.\., ([0-9]+) rounds: [0-9]+\.[0-9] ms a round, ([0-9]+) macro calls a round of ([0-9]+\.[0-9]) groups on average, [0-9]+ ns of command processing per call\n)");
    // A --repeat of 0 still runs one round.
    for (auto [repeat, rounds] : {std::pair("0", "1"), std::pair("3", "3")}) {
        auto run = gpfifo(dir, {"--bench", "--repeat", repeat, "--first", "1"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(run.out, match, line)) << run.out;
        EXPECT_EQ(match[1], rounds);
        EXPECT_EQ(match[2], "1");  // macro 0 once a round (macro 5 does not exist)
        // Macro 0 has three groups, so each call averages 3.0.
        EXPECT_EQ(match[3], "3.0");
    }
}

const std::regex kBenchLine(R"(submits 1\.\., 500 rounds: [0-9.]+ ms a round, 1000 macro calls a round of [0-9.]+ groups on average, [0-9]+ ns of command processing per call\n)");
// The whole of standard error must match, so it is either empty or one missing-symbol line.
const std::regex kMissingSymbol("(vantorel: --profile: no symbol at 0x[0-9a-f]+: .*\n)?");

// --profile with --bench on a macro-heavy dump: the report is written into a new
// folder, the bench line alone goes to standard output.
TEST(Gpfifo, BenchProfileReport) {
    ScratchDir dir;
    write_dump_folder(build_dump(20, 50, false), dir / "dump");
    // The out folder does not exist yet; --profile has to create it.
    const std::filesystem::path report = dir / "out/p.txt";
    auto run = run_program({tools_binary(), "gpfifo", (dir / "dump").string(), "--first", "1", "--bench", "--repeat",
                            "500", "--profile", report.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, kBenchLine)) << run.out;
    EXPECT_TRUE(std::regex_match(run.err, kMissingSymbol)) << run.err;

    const std::string text = vantorel::testing::file_text(report);
    std::smatch first;
    ASSERT_TRUE(std::regex_search(text, first, std::regex("^# vantorel profile: ([0-9]+) samples of 1 ms of the "
                                                          "guest's host thread\n# samples  percent  module\n")));
    EXPECT_GT(std::stoul(first[1]), 0u);
    // The module lines' percentages add up to 100 within their rounding.
    const std::size_t modules_end = text.find("# samples  percent  [module] symbol\n");
    std::istringstream modules(text.substr(first.length(), modules_end - first.length()));
    double sum = 0;
    int lines = 0;
    // Each module line holds its percentage in columns 10 to 16. Two-decimal rounding allows 0.005
    // of error per line; three lines allow 0.015.
    for (std::string line; std::getline(modules, line); ++lines) sum += std::stod(line.substr(10, 7));
    EXPECT_NEAR(sum, 100.0, 0.005 * lines + 1e-9) << text;
    // One guest thread, taking all the samples.
    EXPECT_TRUE(std::regex_search(text, std::regex("# samples  percent  guest thread\n +[0-9]+  100.00%  thread 0\n")));
    EXPECT_NE(text.find("%  [vantorel-tools] vantorel::gpu::run_macro("), std::string::npos) << text;
}

TEST(Gpfifo, BenchProfileReportCannotBeWritten) {
    ScratchDir dir;
    write_example(dir);
    std::ofstream(dir / "file") << "x";
    // The report's parent is a regular file, so the report cannot be created.
    const std::string report = (dir / "file/p.txt").string();
    auto run = gpfifo(dir, {"--bench", "--first", "1", "--profile", report});
    // A report that cannot be written does not fail the command: the bench line is still printed,
    // and the error goes only to standard error.
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(std::regex_search(run.out, std::regex("^submits 1\\.\\., 1 rounds: "))) << run.out;
    EXPECT_TRUE(run.err.ends_with("vantorel: --profile " + report + ": Not a directory (os error 20)\n")) << run.err;
}

TEST(Gpfifo, DigestExamples) {
    using vantorel::gpu::MethodContext;
    using vantorel::gpu::MethodRecord;
    using vantorel::tools::fold_method_record;
    // Folding from 0 a single bind of class 0xC797, with an empty context.
    EXPECT_EQ(fold_method_record(0, MethodRecord{MethodContext{}, 0, 0, 0, 0xC797}), 0x03711fb329e5a6f6u);
    // A method record carrying a context of true and 3, the kind the macro run in the earlier
    // tests produces.
    EXPECT_EQ(fold_method_record(0, MethodRecord{MethodContext{true, 3}, 0, 0xC797, 0x1B0C, 0x10000000}),
              0x96c4bc49fb018754u);
}

}  // namespace
