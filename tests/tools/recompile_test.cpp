// `recompile` end to end: the report and the workspace files, the refusals, and the
// generated workspace built with Cargo and run against the reference output.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "file_text.hpp"
#include "run_program.hpp"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

// Set by the build, like the other VANTOREL_ directory macros used here.
const std::string kFixtures = VANTOREL_FIXTURES_DIR;

// What the example program prints (see tests/fixtures/README.md).
const std::string kExampleOutput =
    "hello from the guest\nclassify 514\nguarded sum 42\nguarded scale 33\nhidden start 42\n"
    "data pointer 10\nweak hook 0\nweak slot 16\ncounter 6\nzero\nthree\nsix\nnine\n";

// Wipes any earlier contents and returns the path without creating it. The "is not there" checks
// below rely on this.
fs::path scratch(const std::string& name) {
    fs::path dir = fs::path(VANTOREL_BINARY_DIR) / "tests/tools/recompile-scratch" / name;
    fs::remove_all(dir);
    return dir;
}

// Prepends the tools binary and the subcommand, so callers pass only recompile's own arguments.
ProgramRun recompile(std::vector<std::string> args) {
    args.insert(args.begin(), {tools_binary(), "recompile"});
    return run_program(args);
}

// With --threads 3 there is one object and one table per thread. The regex allows any function and
// instruction counts, but wants no untranslated instructions, no probes and a 0 MiB total.
TEST(Recompile, ReportAndWorkspaceFiles) {
    const fs::path out = scratch("three");
    ProgramRun run = recompile({kFixtures + "/example", "-o", out.string(), "--threads", "3"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::regex report(
        "recompiled  [0-9]+ functions, [0-9]+ instructions, 0 untranslated \\(0\\.00%\\), in "
        "[0-9]+\\.[0-9] s on 3 threads\n"
        "untranslated: \n"
        "            [0-9]+ of them PLT stubs and PLT0s, [0-9]+ resume points, 0 probes\n"
        "objects     0 MiB in 3 files -> .*\n");
    EXPECT_TRUE(std::regex_match(run.out, report)) << run.out;
    for (const char* name : {"guest0.obj", "guest1.obj", "guest2.obj", "vantorel.res", "Cargo.toml",
                             "Cargo.lock", "harness/Cargo.toml", "harness/build.rs",
                             "harness/src/main.rs"})
        EXPECT_TRUE(fs::is_regular_file(out / name)) << name;
    // The generated lock file must equal the repository's byte for byte.
    EXPECT_EQ(vantorel::testing::file_text(out / "Cargo.lock"),
              vantorel::testing::file_text(fs::path(VANTOREL_SOURCE_DIR) / "Cargo.lock"));
    const std::string main = vantorel::testing::file_text(out / "harness/src/main.rs");
    // Three objects give tables 0 to 2 and no table 3.
    EXPECT_NE(main.find("static vantorel_table_2_len: u64;"), std::string::npos) << main;
    EXPECT_EQ(main.find("vantorel_table_3"), std::string::npos);
    const std::string build = vantorel::testing::file_text(out / "harness/build.rs");
    // build.rs names each object by its canonical absolute path.
    EXPECT_NE(build.find((fs::canonical(out) / "guest2.obj").string()), std::string::npos) << build;

    // --threads 0 counts as one thread.
    const fs::path single = scratch("zero");
    // --threads 0 must still succeed with a single object and batch.
    run = recompile({kFixtures + "/example", "-o", single.string(), "--threads", "0"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(" on 1 threads\n"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::is_regular_file(single / "guest0.obj"));
    EXPECT_FALSE(fs::exists(single / "guest1.obj"));
}

// A path with a quote is refused with exit code 2. Nothing is printed on stdout and the folder is
// never created.
TEST(Recompile, RefusesOutputFoldersBeforeWritingAnything) {
    const fs::path quoted = scratch("quote\"d");
    ProgramRun run = recompile({kFixtures + "/example", "-o", quoted.string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("a path that generated files cannot hold"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(quoted));

    // Kept to show that refusing the repository root as output leaves its Cargo.lock untouched.
    const std::string lock_before = vantorel::testing::file_text(fs::path(VANTOREL_SOURCE_DIR) / "Cargo.lock");
    run = recompile({kFixtures + "/example", "-o", VANTOREL_SOURCE_DIR});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("the output folder is the repository root"), std::string::npos) << run.err;
    EXPECT_EQ(vantorel::testing::file_text(fs::path(VANTOREL_SOURCE_DIR) / "Cargo.lock"), lock_before);
}

// A probe address with no name is refused with exit code 2 before any object is written. The
// comment line ahead of it is accepted.
TEST(Recompile, ProbeListErrorsStopBeforeCompiling) {
    const fs::path dir = scratch("probes");
    fs::create_directories(dir);
    std::ofstream(dir / "probes.txt") << "# probes\n0x7100000020\n";
    ProgramRun run = recompile({kFixtures + "/example", "-o", (dir / "out").string(), "--probes",
                                (dir / "probes.txt").string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: probe without a name: 0x7100000020\n");
    EXPECT_FALSE(fs::exists(dir / "out" / "guest0.obj"));
}

// ---------------------------------------------------------------------------
// Built with Cargo and run.

std::string find_cargo() {
    // Searches PATH in order, skipping empty entries, and the first folder holding a regular file
    // named cargo wins. It falls back to $HOME/.cargo/bin/cargo and returns an empty string when
    // neither is found.
    if (const char* path = std::getenv("PATH")) {
        std::stringstream folders(path);
        for (std::string folder; std::getline(folders, folder, ':');)
            if (!folder.empty() && fs::is_regular_file(fs::path(folder) / "cargo"))
                return folder + "/cargo";
    }
    if (const char* home = std::getenv("HOME")) {
        const fs::path cargo = fs::path(home) / ".cargo/bin/cargo";
        if (fs::is_regular_file(cargo)) return cargo.string();
    }
    return {};
}

// Recompiles the exefs folder, builds the workspace and runs the game program.
ProgramRun build_and_boot(const std::string& exefs, const std::string& name,
                          std::vector<std::string> options) {
    // ADD_FAILURE records a failure without returning, so the later steps still run and checks on
    // the returned run fail as well.
    const std::string cargo = find_cargo();
    if (cargo.empty()) ADD_FAILURE() << "cargo is neither on PATH nor in ~/.cargo/bin";
    const fs::path out = scratch(name);
    std::vector<std::string> args{exefs, "-o", out.string()};
    args.insert(args.end(), options.begin(), options.end());
    ProgramRun generated = recompile(args);
    if (generated.exit_code != 0) ADD_FAILURE() << generated.err;
    // A target folder per test: the tests run in parallel, and each builds a
    // program of the same name.
    const fs::path target = fs::path(VANTOREL_BINARY_DIR) / "tests/tools/recompile_cargo" /
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The final argument 1 overwrites any value already in this process's environment.
    setenv("VANTOREL_CORE_DIR", VANTOREL_CORE_DIR, 1);
    setenv("CARGO_TARGET_DIR", target.c_str(), 1);
    ProgramRun build = run_program({cargo, "build", "--offline", "--release", "--quiet",
                                    "--manifest-path", (out / "Cargo.toml").string()});
    if (build.exit_code != 0) ADD_FAILURE() << build.err;
    // Boots the built program from the target's release folder with the same exefs folder.
    return run_program({(target / "release/vantorel").string(), "boot", exefs});
}

class RecompiledProgram : public ::testing::Test {
  protected:
    // A sanitizer build skips every test of this fixture.
    void SetUp() override {
#ifdef VANTOREL_CORE_SANITIZED
        GTEST_SKIP() << "the core of a sanitizer build cannot be linked into a cargo-built "
                        "program; the release build runs this test";
#endif
    }
};

TEST_F(RecompiledProgram, ExampleRunsAlikeOnAnyThreadCount) {
    // Each thread count gets its own scratch folder and target folder, and each run must print the
    // same reference output.
    for (const char* threads : {"1", "3", "16"}) {
        ProgramRun run = build_and_boot(kFixtures + "/example", std::string("example-") + threads,
                                        {"--threads", threads});
        EXPECT_EQ(run.out, kExampleOutput) << threads << " threads\n" << run.err;
        EXPECT_EQ(run.exit_code, 0) << threads << " threads";
    }
}

TEST_F(RecompiledProgram, ProgramsPrintWhatTheirLinuxBuildsPrintUnderQemu) {
    for (const char* program : {"interp", "crc", "sort", "arith", "fpkernels", "neon"}) {
        const std::string dir = std::string(VANTOREL_PROGRAMS_DIR) + "/" + program;
        ProgramRun run = build_and_boot(dir, program, {"--threads", "2"});
        // The reference is the aarch64 Linux build run under QEMU. A non-empty reference keeps
        // empty output on both sides from passing.
        ProgramRun reference = run_program({VANTOREL_QEMU_AARCH64, dir + "-aarch64"});
        EXPECT_FALSE(reference.out.empty()) << program;
        EXPECT_EQ(run.out, reference.out) << program << "\n" << run.err;
        EXPECT_EQ(run.exit_code, reference.exit_code) << program;
    }
}

// The start routine of this build has no unwind record and no exported symbol:
// discovery does not find it, and the program ends at its address.
TEST_F(RecompiledProgram, StartRoutineWithoutUnwindRecordEndsTheProgram) {
    const std::string dir = std::string(VANTOREL_PROGRAMS_DIR) + "/crc-no-unwind";
    // Finds module_entry as a local text symbol ("t") and adds the load base 0x7100000000 to its
    // offset, giving the address the fault message must name.
    ProgramRun symbols = run_program({"llvm-nm-19", "--defined-only", dir + ".so"});
    std::smatch found;
    ASSERT_TRUE(std::regex_search(symbols.out, found, std::regex("([0-9a-f]+) t module_entry\n"))) << symbols.out;
    const std::uint64_t start = 0x7100000000 + std::stoull(found[1], nullptr, 16);
    ProgramRun run = build_and_boot(dir, "crc-no-unwind", {});
    std::stringstream expected;
    expected << "guest fault: unknown call target 0x" << std::hex << start << "\n";
    EXPECT_EQ(run.err, expected.str());
    EXPECT_EQ(run.out, "");
    // The fault goes to stderr alone, with nothing on stdout.
    EXPECT_EQ(run.exit_code, 71);
}

TEST_F(RecompiledProgram, ProbeFiresOncePerExecution) {
    // classify's first instruction runs once per call: eight times.
    ProgramRun info = run_program({tools_binary(), "nso", "info", kFixtures + "/example/main", "--symbols"});
    std::smatch found;
    ASSERT_TRUE(std::regex_search(info.out, found, std::regex("0x([0-9a-f]+) +[0-9]+ func   classify\n")))
        << info.out;
    const std::uint64_t classify = 0x7100000000 + std::stoull(found[1], nullptr, 16);
    const fs::path dir = scratch("probe-list");
    fs::create_directories(dir);
    // The probe file line holds a hex address, the name "classify entry" and a comment after #.
    std::ofstream(dir / "probes.txt") << std::hex << "0x" << classify << " classify entry # the switch\n";
    ProgramRun run = build_and_boot(kFixtures + "/example", "probed",
                                    {"--probes", (dir / "probes.txt").string()});
    EXPECT_EQ(run.out, kExampleOutput) << run.err;
    std::stringstream expected_line;
    expected_line << "probe classify entry at 0x" << std::hex << classify << "\n";
    std::string expected;
    // stdout stays the example's own output, and stderr holds one probe line per call, eight in
    // all.
    for (int i = 0; i < 8; ++i) expected += expected_line.str();
    EXPECT_EQ(run.err, expected);
}

}  // namespace
}  // namespace vantorel::testing
