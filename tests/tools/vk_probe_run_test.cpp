// `vk-probe` run as a command on the newer software driver over the probe's
// fixture archive: the compile part's lines, the link part without a cache, and
// the whole run with a shader cache under the validation layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "vk_probe/newer_driver.hpp"
#include "vk_probe_cache_fixture.hpp"

namespace vantorel::testing {
namespace {

// SetUp runs this script to write the fixture archive that every run of the probe reads.
const std::string kArchiveScript = VANTOREL_SOURCE_DIR "/tests/tools/vk_probe/probe_archive.py";

// Copies text_lines' result into a vector so the callers can index it, slice it and take its size.
std::vector<std::string> lines_of(const std::string& text) {
    const auto lines = text_lines(text);
    return {lines.begin(), lines.end()};
}

// The errors on standard error: the probe's own and the validation layer's
// (drivers print notices, and the layer warns of extensions it predates).
std::vector<std::string> probe_errors(const std::string& err) {
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(err))
        if (line.starts_with("error: ") || line.starts_with("validation ERROR")) lines.push_back(line);
    return lines;
}

// Every test gets its own scratch directory and a freshly written archive. The whole suite stops
// unless use_newer_driver() returns an empty string.
class VkProbeRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(use_newer_driver(), ""); }

    void SetUp() override {
        zip_ = scratch_.path() / "data.zip";
        const ProgramRun written = run_program({"python3", kArchiveScript, zip_.string()});
        // A failing script stops the test before any probe run and shows the script's standard
        // error.
        ASSERT_EQ(written.exit_code, 0) << written.err;
    }

    ProgramRun probe(std::vector<std::string> args) const {
        // The binary, the subcommand and the archive path go first, so each test passes only
        // options.
        args.insert(args.begin(), {tools_binary(), "vk-probe", zip_.string()});
        return run_program(args);
    }

    ScratchDir scratch_;
    std::filesystem::path zip_;
};

// Matches timing_stats' line after its label and colon, with every number left open since timings
// vary.
const std::string kStats = R"(\d+ made, mean \d+\.\d\d ms, median \d+\.\d\d, p95 \d+\.\d\d, max \d+\.\d\d, total \d+\.\d s)";
const std::string kStatsOrNone = "(" + kStats + "|none)";

// The compile part's lines for a --threads label, by pattern.
std::vector<std::string> compile_patterns(const std::string& threads_label) {
    // A header line, then four runs of three lines each, then the done line: 14 lines in all. Only
    // the run from the pipeline cache shows "none" for both stages and 3 failed, 3 asked for a
    // compile. The other three runs show timings and 0.
    std::vector<std::string> patterns{R"(compile      6 programs: 2 vertex, 4 pixel)"};
    for (const std::string& label : {std::string("1 thread"), threads_label,
                                    std::string("again, from the pipeline cache, failing on a compile"),
                                    std::string("again, with an empty pipeline cache")}) {
        const bool cached = label.starts_with("again, from");
        for (const char* stage : {"vertex", "pixel"})
            patterns.push_back(fmt::format("  {}, {} libraries: {}", label, stage, cached ? "none" : kStats));
        patterns.push_back(fmt::format(R"(  {}: \d+\.\d s in all, {} failed \({} asked for a compile\), committed )"
                                       R"(memory peak \+\d+ MB)",
                                       label, cached ? "3" : "0", cached ? "3" : "0"));
    }
    patterns.push_back(R"(compile: done in \d+\.\d s)");
    return patterns;
}

// The line and pattern counts must match before any indexing. Each line must then match its
// pattern in full, not just contain it.
void expect_lines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
    ASSERT_EQ(lines.size(), patterns.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i] << "\n  against " << patterns[i];
}

TEST_F(VkProbeRun, CompileLinesWithUnboundedThreadCounts) {
    // The fixture's six programs split 3 and 3 in key order: one vertex and two
    // pixel programs in each half.
    for (const char* threads : {"2", "0", "100000"}) {
        const ProgramRun run = probe({"--part", "compile", "--threads", threads});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(probe_errors(run.err).empty()) << run.err;
        auto lines = lines_of(run.out);
        ASSERT_GE(lines.size(), 3u);
        // Drops the two header lines (libraries and device) and the final validation line, leaving
        // only the compile part's lines. The check for at least three lines keeps this slice
        // valid.
        lines = std::vector<std::string>(lines.begin() + 2, lines.end() - 1);
        expect_lines(lines, compile_patterns(std::string(threads) + " threads"));
    }
}

TEST_F(VkProbeRun, LinkWithoutCache) {
    const ProgramRun run = probe({"--part", "link"});
    // Without --cache the link part refuses, the run exits with 1, and the output still carries
    // both headers, the done line and the validation summary.
    EXPECT_EQ(run.exit_code, 1);
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[2], "link: the link part needs --cache");
    EXPECT_EQ(lines[3], "link: done in 0.0 s");
    EXPECT_TRUE(lines[4].starts_with("validation   0 errors; 0 reports of ")) << lines[4];
}

// The lines of the link part on the fixture cache: its one pair with every piece
// made, and the six idle reports.
std::vector<std::string> link_patterns() {
    std::vector<std::string> patterns{"link         1 pairs play made",
                                      "  libraries of the pairs: 2 made, .*",
                                      "  fast links: 1 made, .*",
                                      "  links with link-time optimisation: 1 made, .*",
                                      "  whole pipelines: 1 made, .*",
                                      "  0 failed",
                                      "  then 30 s with nothing to do, every pipeline alive:",
                                      R"(  0 s: \d+ threads, \d+ MB committed)"};
    // These six lines follow the 0 s line; each gives the CPU used over the preceding 5 s.
    for (int i = 0; i < 6; ++i)
        patterns.push_back(R"(  \d+ s: \d+ ms of CPU in the last 5 s, \d+ threads, \d+ MB committed)");
    patterns.push_back(R"(link: done in \d+\.\d s)");
    return patterns;
}

std::vector<std::string> pixels_patterns() {
    std::vector<std::string> patterns{
        R"(pixels       2 pixel programs drawn, of 4: a backward jump 2, drawable 2)",
        R"(  same pixels as the whole pipeline: fast link 2/2, link-time optimisation 2/2, shader objects 2/2)",
        "  shader objects \\(vertex and pixel, unlinked\\): " + kStats,
        "background   2 pipelines linked fast again, then drawn over and over for 30 s",
        R"(  0 s: \d+ threads, \d+ MB committed)"};
    // Reports at 5, 10, 15, 20 and 25 s, with none at 30. This matches the report schedule's rule
    // of reporting only before the end.
    for (int second = 5; second < 30; second += 5)
        patterns.push_back(fmt::format(R"(  {} s: \d+ ms of CPU beside the drawing thread in the last 5 s, \d+ )"
                                       R"(threads, \d+ MB committed)",
                                       second));
    patterns.push_back(R"(  \d+ draws in 30 s: 0 of 2 pipelines gave other pixels than when just linked)");
    patterns.push_back("  just linked again, against the first link: 0 give other pixels");
    patterns.push_back(R"(pixels: done in \d+\.\d s)");
    return patterns;
}

// Two header lines, then each part's patterns in the order given, then the validation summary. The
// validation flag appears in the device line as "off" or "on".
std::vector<std::string> run_patterns(const char* validation, const std::vector<std::vector<std::string>>& parts) {
    std::vector<std::string> patterns{
        R"(libraries    fast linking [01], independent interpolation [01])",
        fmt::format(R"(device       llvmpipe \(.*\), driver \d+\.\d+, validation {}, legacy vertex attributes true)",
                    validation)};
    for (const auto& part : parts) patterns.insert(patterns.end(), part.begin(), part.end());
    patterns.push_back(R"(validation   0 errors; \d+ reports of vantorel-wgsl's function-variable layouts )"
                       R"(\(VUID-StandaloneSpirv-None-10684, the game's SPIR-V too\))");
    return patterns;
}

const std::vector<std::string> kVertexInputPatterns{
    R"(vertex-input attribute \[3f800000, 00000007, 40490fdb, ffffffff\] read as vec4<f32>: .*)",
    R"(vertex-input: done in \d+\.\d s)"};

// Every part in its default order with its real waits (30 s idle, 30 s drawn).
// Debian's validation layer hides the state commands of shader-object draws, so
// the pixels part runs without it and the other three parts with it.
TEST_F(VkProbeRun, EveryPart) {
    // The pair cache goes into the scratch directory. Both runs below read the same cache.
    write_pair_cache(scratch_.path() / "shaders");
    const std::string shaders = (scratch_.path() / "shaders").string();
    // With no --part, every part runs in its default order: compile, link, pixels, vertex-input.
    const ProgramRun whole = probe({"--cache", shaders, "--threads", "2"});
    EXPECT_EQ(whole.exit_code, 0) << whole.out << whole.err;
    EXPECT_TRUE(probe_errors(whole.err).empty()) << whole.err;
    expect_lines(lines_of(whole.out), run_patterns("off", {compile_patterns("2 threads"), link_patterns(),
                                                           pixels_patterns(), kVertexInputPatterns}));

    // The validation settings are set only after the unvalidated run, so that run uses none of
    // them.
    use_validation_settings();
    const ProgramRun validated = probe({"--cache", shaders, "--threads", "2", "--validate", "--part", "compile",
                                        "--part", "link", "--part", "vertex-input"});
    EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
    EXPECT_TRUE(probe_errors(validated.err).empty()) << validated.err;
    // The same patterns as the whole run, minus the pixels part and with validation "on".
    expect_lines(lines_of(validated.out),
                 run_patterns("on", {compile_patterns("2 threads"), link_patterns(), kVertexInputPatterns}));
}

}  // namespace
}  // namespace vantorel::testing
