// `measure` run on the built tool against a fixture program that builds process
// trees of known memory.
#include <gtest/gtest.h>

#include <regex>

#include "run_program.hpp"

namespace vantorel::tools {
namespace {

using testing::ProgramRun;
using testing::run_program;
using testing::tools_binary;

ProgramRun measure(std::vector<std::string> program_and_args) {
    program_and_args.insert(program_and_args.begin(), {tools_binary(), "measure"});
    return run_program(program_and_args);
}

ProgramRun measure_fixture(const std::vector<std::string>& steps) {
    std::vector<std::string> args{MEASURE_FIXTURE};
    args.insert(args.end(), steps.begin(), steps.end());
    return measure(args);
}

struct Peaks {
    double tree = -1;
    double process = -1;
};

// The figures of the measure line that ends `out`; fails the test when the line
// is not there in its form.
Peaks measure_line_peaks(const std::string& out) {
    static const std::regex line(
        R"((^|\n)measure     [0-9]+\.[0-9] s, peak ([0-9]+\.[0-9]{2}) GiB for the process tree, )"
        R"(([0-9]+\.[0-9]{2}) GiB for one process\n$)");
    std::smatch match;
    if (!std::regex_search(out, match, line)) {
        ADD_FAILURE() << "no measure line in: " << out;
        return {};
    }
    return {std::stod(match[2]), std::stod(match[3])};
}

TEST(Measure, ExitCodeSaysWhetherTheProgramSucceeded) {
    struct Case {
        std::vector<std::string> steps;
        int exit_code;
    };
    const Case cases[] = {
        {{"exit:0"}, 0},
        {{"exit:3"}, 1},
        {{"exit:255"}, 1},
        {{"signal:9"}, 1},
        {{"spawn", "[", "exit:7", "]"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps.front());
        ProgramRun run = measure_fixture(c.steps);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_EQ(run.err, "");
        measure_line_peaks(run.out);
    }
}

TEST(Measure, ArgumentsReachTheProgramUnchanged) {
    ProgramRun run = measure_fixture({"print", "-x", "--y", "/c", "", "two words", "--"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("-x\n--y\n/c\n\ntwo words\n--\nmeasure     ")) << run.out;
}

TEST(Measure, ProgramThatCannotStartIsAnIoError) {
    struct Case {
        std::string program;
        std::string error;
    };
    const Case cases[] = {
        {"vantorel-no-such-program", "error: No such file or directory (os error 2)\n"},
        {std::string(VANTOREL_BINARY_DIR) + "/no-such-folder/program",
         "error: No such file or directory (os error 2)\n"},
        {std::string(VANTOREL_SOURCE_DIR) + "/CMakeLists.txt",
         "error: Permission denied (os error 13)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        ProgramRun run = measure({c.program, "arg"});
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.error);
    }
}

TEST(Measure, ProgramIsFoundAlongPath) {
    ProgramRun run = measure({"true"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    measure_line_peaks(run.out);
}

TEST(Measure, GrandchildMemoryCountsForTreeAndProcess) {
    ProgramRun run = measure_fixture({"spawn", "[", "spawn", "[", "alloc:300", "hold:200", "]", "]"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    Peaks peaks = measure_line_peaks(run.out);
    EXPECT_GE(peaks.tree, 0.28);
    EXPECT_GE(peaks.process, 0.28);
}

TEST(Measure, TreePeakSumsProcessesAliveTogether) {
    // Parent and child hold 200 MiB each at the same time: the tree holds about
    // 400 MiB, no single process more than about 200 MiB.
    ProgramRun run = measure_fixture({"alloc:200", "spawn", "[", "alloc:200", "hold:400", "]"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    Peaks peaks = measure_line_peaks(run.out);
    EXPECT_GE(peaks.tree, 0.38);
    EXPECT_GE(peaks.process, 0.19);
    EXPECT_LT(peaks.process, 0.30);
}

TEST(Measure, OrphanedDescendantStaysInTheTree) {
    // The middle process starts a grandchild and ends at once; the grandchild
    // allocates only once its parent is gone, and the program ends a while after.
    ProgramRun run = measure_fixture({"detach", "[", "start", "[", "orphaned", "alloc:150", "ready",
                                      "hold:1500", "]", "]", "hold:300"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    Peaks peaks = measure_line_peaks(run.out);
    EXPECT_GE(peaks.tree, 0.14);
    EXPECT_GE(peaks.process, 0.14);
}

}  // namespace
}  // namespace vantorel::tools
