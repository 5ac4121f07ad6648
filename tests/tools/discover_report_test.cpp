// The `discover` report on the fixture exefs, against its golden text (times aside).
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "run_program.hpp"

namespace {

// Reads the whole file into a string; the golden report is compared against it as it stands.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string without_times(const std::string& report) {
    // Matches "discovery" or "cfg" at the start of the text or of a line, then its padding spaces
    // and a time with exactly two decimals.
    static const std::regex seconds(R"((^|\n)(discovery|cfg)( +)[0-9]+\.[0-9]{2} s)");
    // The label and its spaces are kept, so the golden columns stay aligned. For example, "cfg
    // 0.57 s" becomes "cfg    T s".
    return std::regex_replace(report, seconds, "$1$2$3T s");
}

TEST(DiscoverReport, FixtureExefsMatchesGoldenText) {
    // Runs discover on the example fixture with --examples 3; the golden text was made with that
    // same option.
    auto run = vantorel::testing::run_program({vantorel::testing::tools_binary(), "discover",
                                               VANTOREL_FIXTURES_DIR "/example", "--examples", "3"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // A successful run writes nothing to standard error.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(without_times(run.out),
              read_file(VANTOREL_SOURCE_DIR "/tests/tools/golden/discover_example.txt"));
}

TEST(DiscoverReport, MissingFolderIsAnError) {
    auto run = vantorel::testing::run_program(
        {vantorel::testing::tools_binary(), "discover", "no-such-exefs-folder"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    // rfind with position 0 tests only for the prefix. The text after "error: " is the OS message,
    // so it is not compared.
    EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << run.err;
}

}  // namespace
