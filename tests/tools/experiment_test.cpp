// `experiment`: its reports and errors on the example exefs, the layout of the
// two generated projects, and end to end a program whose generated workspace is
// built with cargo and run, against the same source under qemu-aarch64.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "file_text.hpp"
#include "run_program.hpp"
#include "tools/experiment.hpp"
#include "tools/experiment_projects.hpp"
#include "tools/repository.hpp"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using tools::Sample;
using tools::write_native_project;
using tools::write_rust_project;

// The fixture exefs that the report and error tests run on.
const std::string kExample = VANTOREL_FIXTURES_DIR "/example";

std::string golden(const std::string& name) {
    return vantorel::testing::file_text(fs::path(VANTOREL_SOURCE_DIR) / "tests/tools/golden" / name);
}

// Removes anything an earlier run left in the folder, then creates only its parent. The folder
// itself stays absent, so the tool under test has to make it.
fs::path scratch(const std::string& name) {
    const fs::path folder = fs::path(VANTOREL_BINARY_DIR) / "tests/tools/experiment_scratch" / name;
    fs::remove_all(folder);
    fs::create_directories(folder.parent_path());
    return folder;
}

// Prepends the tools binary and the experiment subcommand to the given arguments.
ProgramRun experiment(std::vector<std::string> args) {
    args.insert(args.begin(), {tools_binary(), "experiment"});
    return run_program(args);
}

// Returns the text up to and including the count-th newline. If there are fewer newlines, at
// becomes npos and the whole text comes back. For example, first_lines("a\nb\nc", 2) gives
// "a\nb\n".
std::string first_lines(const std::string& text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count && at != std::string::npos; ++i) {
        at = text.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    return text.substr(0, at);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search restarts one character after each hit, so overlapping hits count: "aa" occurs 3
    // times in "aaaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// --- reports ---------------------------------------------------------------

struct ReportCase {
    std::vector<std::string> options;
    std::string golden;
};

TEST(ExperimentReport, SampleLinesOfTheExample) {
    const std::vector<ReportCase> cases = {
        {{"--every", "1"}, "experiment_every.txt"},
        {{"--every", "0"}, "experiment_every.txt"},
        {{"--functions", "0x710000002c"}, "experiment_functions_mid.txt"},
        {{"--functions", "0x0x7100000200", "--callees"}, "experiment_callees.txt"},
    };
    for (const ReportCase& c : cases) {
        // Tags every failure inside this loop with the options of the case that failed.
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.options, " ")));
        const fs::path out = scratch("report");
        std::vector<std::string> args = {kExample, "-o", out.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProgramRun run = experiment(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // Only the first two lines are stable. The third holds a size and a time, so it is checked
        // just by its start and by its end, which names the output folder.
        EXPECT_EQ(first_lines(run.out, 2), golden(c.golden));
        const std::string last = run.out.substr(first_lines(run.out, 2).size());
        EXPECT_TRUE(last.starts_with("generated   0.0 MiB of Rust in ")) << last;
        EXPECT_TRUE(last.ends_with(" s -> " + out.string() + "\n")) << last;
    }
}

TEST(ExperimentReport, CalleesFollowStubsIntoOtherModules) {
    const fs::path out = scratch("callees");
    const ProgramRun run = experiment({kExample, "-o", out.string(), "--functions", "7100000200", "--callees"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The Rust source of the single file the sample was written into.
    const std::string source = vantorel::testing::file_text(out / "g0/src/f0.rs");
    // module_entry calls sdk_write through its PLT stub: the call goes straight
    // to the sdk function, which the sample holds too.
    EXPECT_NE(source.find("pub unsafe extern \"C\" fn f_710000015c("), std::string::npos);
    EXPECT_NE(source.find("pub unsafe extern \"C\" fn f_7240000020("), std::string::npos);
    EXPECT_NE(source.find("unsafe { f_7240000020(c, 0) };"), std::string::npos);
    // Nothing in the file calls the runtime at this address; the call goes directly to the sdk
    // function.
    EXPECT_EQ(source.find("rt::vantorel_call(c, 0x7100000590)"), std::string::npos);
}

TEST(ExperimentReport, Errors) {
    struct ErrorCase {
        std::vector<std::string> options;
        std::string out;
        std::string err;
    };
    // The backend errors come after the sample report is printed, so standard output still holds
    // the two golden lines there. The --functions errors print nothing first.
    const std::string sample = golden("experiment_every.txt");
    const std::vector<ErrorCase> cases = {
        {{"--functions", "71000zz"}, "", "error: invalid digit found in string\n"},
        {{"--functions", "0x0x"}, "", "error: cannot parse integer from empty string\n"},
        {{"--functions", "1ffffffffffffffff"}, "", "error: number too large to fit in target type\n"},
        {{"--functions", "0x10"}, "", "error: no function at 0x10\n"},
        {{"--every", "1", "--backend", "Rust"}, sample, "error: unknown backend Rust\n"},
        {{"--every", "1", "--backend", "NATIVE"}, sample, "error: unknown backend NATIVE\n"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.options, " ")));
        // Each case writes into the same scratch folder, which scratch empties first.
        std::vector<std::string> args = {kExample, "-o", scratch("errors").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProgramRun run = experiment(args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

// --- project layout -----------------------------------------------------------

constexpr std::uint64_t kMain = 0x7100000000;
// The AArch64 encodings that the constant names give, nop and ret; every synthetic function is one
// of each.
constexpr std::uint32_t kNop = 0xd503201f;
constexpr std::uint32_t kRet = 0xd65f03c0;

std::uint32_t bl(std::uint64_t from, std::uint64_t to) {
    // AArch64 BL: the opcode in the top bits and a signed 26-bit offset counted in 4-byte words.
    // The mask keeps the two's complement low bits of a backward jump. For example, at(0) to
    // at(300) is 2400 bytes, 600 words, giving 0x94000258.
    return 0x94000000u | (static_cast<std::uint32_t>((to - from) / 4) & 0x3ffffffu);
}

std::uint32_t b_eq(std::uint64_t from, std::uint64_t to) {
    // AArch64 B.cond with condition 0 (EQ): a signed 19-bit word offset in bits 5 to 23. For
    // example, at(3) to at(1500) is 2994 words, 0xbb2, giving 0x54017640.
    return 0x54000000u | ((static_cast<std::uint32_t>((to - from) / 4) & 0x7ffffu) << 5);
}

// `count` functions of two words (8 bytes each) in one `main` module.
struct SyntheticGuest {
    // A single module named main at kMain, holding count * 8 bytes.
    loader::LinkedImage image;
    std::vector<analysis::FunctionRange> ranges;

    // Each function is 8 bytes, a nop then a ret, with one entry at its start and flagged as found
    // through an FDE.
    explicit SyntheticGuest(std::size_t count) : ranges(count) {
        loader::LinkedModule module;
        module.name = "main";
        module.base = kMain;
        module.module.image.resize(count * 8);
        image.modules.push_back(std::move(module));
        for (std::size_t i = 0; i < count; ++i) {
            ranges[i].start = start(i);
            ranges[i].len = 8;
            ranges[i].entries = {start(i)};
            ranges[i].from_fde = true;
            set_word(start(i), kNop);
            set_word(start(i) + 4, kRet);
        }
    }

    // For example, start(256) is 0x7100000800 and start(1999) is 0x7100003e78.
    static std::uint64_t start(std::size_t i) { return kMain + 8 * i; }

    // Stores the word least significant byte first, at the address's offset in the main module.
    void set_word(std::uint64_t address, std::uint32_t word) {
        auto& bytes = image.modules.front().module.image;
        for (int k = 0; k < 4; ++k) bytes[address - kMain + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }

    // Each chosen index adds a function with one 8-byte block. The Sample points at this guest's
    // image and ranges, so the guest must outlive it.
    Sample sample(const std::vector<std::size_t>& chosen) const {
        Sample s;
        s.image = &image;
        for (std::size_t i : chosen) {
            analysis::Cfg cfg;
            cfg.blocks = {{ranges[i].start, 8}};
            s.functions.push_back({&ranges[i], std::move(cfg)});
            s.chosen.insert(ranges[i].start);
        }
        return s;
    }
};

// The symbol name the generated code gives a function: f_ and its lowercase hex start. For
// example, symbol(256) is "f_7100000800".
std::string symbol(std::size_t i) { return fmt::format("f_{:x}", SyntheticGuest::start(i)); }

TEST(ExperimentProjects, RustLayoutOf2000Functions) {
    SyntheticGuest guest(2000);
    auto at = SyntheticGuest::start;
    guest.set_word(at(0), bl(at(0), at(300)));        // another file of the same crate: declared
    guest.set_word(at(1), bl(at(1), at(2) + 4));      // into the middle of a function: nothing
    guest.set_word(at(2), bl(at(2), at(3)));          // the same file: nothing
    guest.set_word(at(3), b_eq(at(3), at(1500)));     // another crate: declared
    // 0x7100100000 lies outside the module and is bound below to function 5. Function 1100 falls
    // in file g1/src/f0.rs.
    guest.set_word(at(1100), bl(at(1100), 0x7100100000));  // a stub bound to function 5
    std::vector<std::size_t> order(2000);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The index list is 0 to 1999 and then 7 again, 2001 choices in all.
    order.push_back(7);  // chosen twice, written once
    Sample sample = guest.sample(order);
    sample.stub_targets[0x7100100000] = at(5);

    const fs::path out = scratch("layout");
    // 2000 functions split as the counts below show: 256 per file and 4 files per crate, giving 8
    // files over 2 crates.
    auto written = write_rust_project(sample, out, 256, 4, 1);
    ASSERT_TRUE(written) << written.error().message;

    std::uint64_t total = 0;
    for (int crate = 0; crate < 2; ++crate) {
        for (int file = 0; file < 4; ++file) {
            const fs::path path = out / fmt::format("g{}/src/f{}.rs", crate, file);
            ASSERT_TRUE(fs::is_regular_file(path)) << path;
            total += fs::file_size(path);
        }
        EXPECT_EQ(vantorel::testing::file_text(out / fmt::format("g{}/src/lib.rs", crate)),
                  "#![allow(warnings, clippy::all)]\npub mod f0;\npub mod f1;\npub mod f2;\npub mod f3;\n");
    }
    // The returned size is the sum of the eight function files alone; lib.rs and the Cargo files
    // are not counted.
    EXPECT_EQ(*written, total);
    EXPECT_FALSE(fs::exists(out / "g1/src/f4.rs"));
    // No ninth file and no third crate are made.
    EXPECT_FALSE(fs::exists(out / "g2"));

    // Declared: calls into other files and crates, and the function each file's
    // last function falls through to; not the middle of a function, not the same file.
    const std::string first = vantorel::testing::file_text(out / "g0/src/f0.rs");
    // 256 definitions in the first file, even though function 7 was chosen twice.
    EXPECT_EQ(occurrences(first, "pub unsafe extern \"C\" fn "), 256u);
    // The extern block declares symbol(256), where function 255 falls through into the next file,
    // symbol(300) for the BL of function 0, and symbol(1500) for the B.EQ of function 3, in
    // address order.
    EXPECT_TRUE(first.starts_with(fmt::format("use vantorel_runtime::{{self as rt, Cpu}};\n\nunsafe extern \"C\" {{\n"
                                              "    fn {}(c: *mut Cpu, resume: u64);\n"
                                              "    fn {}(c: *mut Cpu, resume: u64);\n"
                                              "    fn {}(c: *mut Cpu, resume: u64);\n}}\n\n#[unsafe(no_mangle)]\n",
                                              symbol(256), symbol(300), symbol(1500))))
        << first.substr(0, 300);
    const std::string last = vantorel::testing::file_text(out / "g1/src/f3.rs");
    // The last file holds 2000 - 7 * 256 = 208 functions.
    EXPECT_EQ(occurrences(last, "pub unsafe extern \"C\" fn "), 208u);
    // No extern block: no function follows 1999 to fall through to, and no function in this file
    // branches out.
    EXPECT_TRUE(last.starts_with("use vantorel_runtime::{self as rt, Cpu};\n\n#[unsafe(no_mangle)]\n"));
    // A call through a stub is declared under the name of the stub's target.
    const std::string stub_caller = vantorel::testing::file_text(out / "g1/src/f0.rs");
    // File g1/f0 holds functions 1024 to 1279. It declares function 5, the stub's target, and
    // symbol(1280), where function 1279 falls through.
    EXPECT_TRUE(stub_caller.starts_with(fmt::format(
        "use vantorel_runtime::{{self as rt, Cpu}};\n\nunsafe extern \"C\" {{\n    fn {}(c: *mut Cpu, resume: u64);\n"
        "    fn {}(c: *mut Cpu, resume: u64);\n}}\n",
        symbol(5), symbol(1280))));
    EXPECT_NE(stub_caller.find(fmt::format("unsafe {{ {}(c, 0) }};", symbol(5))), std::string::npos);

    const std::string workspace = vantorel::testing::file_text(out / "Cargo.toml");
    EXPECT_EQ(workspace,
              "[workspace]\nresolver = \"3\"\nmembers = [\"g0\", \"g1\", \"harness\"]\n\n[profile.release]\n"
              "opt-level = 1\ndebug = false\nincremental = false\n");
    const std::string harness = vantorel::testing::file_text(out / "harness/Cargo.toml");
    EXPECT_TRUE(harness.ends_with("\ng0 = { path = \"../g0\" }\ng1 = { path = \"../g1\" }\n")) << harness;
    const std::string main = vantorel::testing::file_text(out / "harness/src/main.rs");
    // The harness table lists one entry per function, in address order, each with its address,
    // length and crate path.
    EXPECT_TRUE(main.starts_with("use vantorel_runtime as rt;\n\nstatic TABLE: &[rt::Entry] = &[\n"
                                 "    rt::Entry { addr: 0x7100000000, len: 0x8, function: g0::f0::f_7100000000 },\n"));
    EXPECT_TRUE(main.ends_with(
        "    rt::Entry { addr: 0x7100003e78, len: 0x8, function: g1::f3::f_7100003e78 },\n];\n"
        "\nfn main() {\n    rt::harness::main(TABLE.to_vec());\n}\n"));
    // 2000 entries, not 2001: the repeated choice of function 7 adds no entry.
    EXPECT_EQ(occurrences(main, "rt::Entry {"), 2000u);
}

TEST(ExperimentSample, EveryNthDescribedFunctionOfMain) {
    SyntheticGuest guest(300);
    // That leaves 299 described functions, 0 and 2 to 299.
    guest.ranges[1].from_fde = false;  // found as assembly: never counted
    analysis::DiscoveryResult discovered;
    discovered.functions = guest.ranges;
    // The third argument is a step over the described functions: positions 0, 124 and 248 of that
    // list are functions 0, 125 and 249, and the next position, 372, is past its end.
    auto sample = tools::find_main_module(guest.image, discovered, 124);
    ASSERT_TRUE(sample) << sample.error().message;
    std::vector<std::uint64_t> starts;
    for (const auto& function : sample->functions) starts.push_back(function.range->start);
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{SyntheticGuest::start(0), SyntheticGuest::start(125),
                                                  SyntheticGuest::start(249)}));
    // A step of 0 takes every described function.
    EXPECT_EQ(tools::find_main_module(guest.image, discovered, 0)->functions.size(), 299u);

    guest.image.modules.front().name = "sdk";
    // The main module is found by its name, so renaming it leaves none.
    EXPECT_EQ(tools::find_main_module(guest.image, discovered, 1).error().message, "no main module");
}

TEST(ExperimentSample, CensusCountsUntranslatedMnemonics) {
    SyntheticGuest guest(4);
    constexpr std::uint32_t kLdxr = 0xc85f7c20;  // ldxr x0, [x1]
    constexpr std::uint32_t kClrex = 0xd503305f;
    guest.set_word(SyntheticGuest::start(0), kLdxr);
    guest.set_word(SyntheticGuest::start(1), kClrex);
    guest.set_word(SyntheticGuest::start(2), kLdxr);
    // The ret of function 3 is replaced with a word that decodes to no instruction.
    guest.set_word(SyntheticGuest::start(3) + 4, 0xffffffff);
    // Function 3 is chosen twice and counted both times: 5 functions of 2 words give 10
    // instructions.
    const tools::Census census = tools::census_functions(guest.sample({0, 1, 2, 3, 3}));
    EXPECT_EQ(census.instructions, 10u);
    // 2 LDXR, 1 CLREX and 2 undecodable words; the nops and rets count as translated.
    EXPECT_EQ(census.untranslated, 5u);
    // The first argument is the function count that gets printed, and 5 of 10 instructions give
    // 50.00%.
    EXPECT_EQ(tools::census_report(5, census),
              "sample      5 functions, 10 instructions, 5 untranslated (50.00%)\n"
              "untranslated: (undecodable) 2, LDXR 2, CLREX 1\n");
    // With no instructions the percentage is 0/0, which prints NaN, and the untranslated list is
    // empty.
    EXPECT_EQ(tools::census_report(0, tools::Census{}),
              "sample      0 functions, 0 instructions, 0 untranslated (NaN%)\nuntranslated: \n");
}

TEST(ExperimentProjects, NativeFilesOfOneFunction) {
    SyntheticGuest guest(4);
    const Sample sample = guest.sample({2});
    const fs::path out = scratch("native");
    auto project = write_native_project(sample, out, true);
    ASSERT_TRUE(project) << project.error().message;

    // The reported object size is the size of guest.obj, which starts with the ELF magic.
    EXPECT_EQ(project->object_bytes, fs::file_size(out / "guest.obj"));
    EXPECT_EQ(vantorel::testing::file_text(out / "guest.obj").substr(0, 4), "\x7f" "ELF");
    EXPECT_EQ(vantorel::testing::file_text(out / "Cargo.toml"), golden("experiment_native_workspace.toml"));
    EXPECT_EQ(vantorel::testing::file_text(out / "harness/src/main.rs"), golden("experiment_native_main.rs"));

    auto runtime = tools::repository_crate_path("runtime");
    ASSERT_TRUE(runtime);
    // The harness depends on the runtime crate at its path in the repository.
    EXPECT_EQ(vantorel::testing::file_text(out / "harness/Cargo.toml"),
              fmt::format("[package]\nname = \"harness\"\nversion = \"0.0.0\"\nedition = \"2024\"\npublish = false\n\n"
                          "[dependencies]\nvantorel-runtime = {{ path = \"{}\" }}\n",
                          *runtime));
    // The object path is made canonical and put into cargo's text form, as it appears in both
    // build.rs lines.
    const std::string object = tools::cargo_path_text(fs::canonical(out / "guest.obj"));
    EXPECT_EQ(vantorel::testing::file_text(out / "harness/build.rs"),
              fmt::format("fn main() {{\n    println!(\"cargo:rustc-link-arg={0}\");\n"
                          "    println!(\"cargo:rerun-if-changed={0}\");\n}}\n",
                          object));
}

TEST(ExperimentProjects, RefusesPathsGeneratedFilesCannotHold) {
    SyntheticGuest guest(1);
    const Sample sample = guest.sample({0});
    // The folder name holds a double quote, and generated files write paths inside quoted strings,
    // as in the Cargo.toml and build.rs text above.
    const fs::path out = scratch("quote\"d");
    auto project = write_native_project(sample, out, false);
    ASSERT_FALSE(project);
    EXPECT_NE(project.error().message.find("a path that generated files cannot hold"), std::string::npos)
        << project.error().message;
    // The refusal comes before anything is written, so the folder is never made.
    EXPECT_FALSE(fs::exists(out));
}

// --- end to end -------------------------------------------------------------------

std::string find_cargo() {
    // Takes the first PATH folder, split on ':', that holds a regular file named cargo; empty PATH
    // entries are skipped.
    if (const char* path = std::getenv("PATH")) {
        std::stringstream folders(path);
        for (std::string folder; std::getline(folders, folder, ':');) {
            if (!folder.empty() && fs::is_regular_file(fs::path(folder) / "cargo")) return folder + "/cargo";
        }
    }
    // Falls back to ~/.cargo/bin. An empty result means cargo was not found.
    if (const char* home = std::getenv("HOME")) {
        const fs::path cargo = fs::path(home) / ".cargo/bin/cargo";
        if (fs::is_regular_file(cargo)) return cargo.string();
    }
    return {};
}

// Writes the program's workspace with the given back end, builds it and runs it
// on the program's exefs; the reference is the Linux build under qemu-aarch64.
void expect_runs_like_the_reference(const std::string& variant, const std::string& backend) {
#ifdef VANTOREL_CORE_SANITIZED
    // GTEST_SKIP returns from this helper, so the calling test is reported as skipped.
    GTEST_SKIP() << "the core of a sanitizer build cannot be linked into a cargo-built program; "
                    "the release build runs this test";
#endif
    const std::string cargo = find_cargo();
    ASSERT_FALSE(cargo.empty()) << "cargo is neither on PATH nor in ~/.cargo/bin";
    const fs::path program = fs::path(EXPERIMENT_PROGRAM_DIR) / variant;
    const fs::path out = scratch("run-" + backend);

    // --every 1 puts every function of the program into the sample.
    const ProgramRun generated = experiment({(program / "exefs").string(), "-o", out.string(), "--every", "1",
                                             "--backend", backend});
    ASSERT_EQ(generated.exit_code, 0) << generated.err;
    // Every instruction of the program must be translated for the built program to be compared at
    // all.
    EXPECT_TRUE(generated.out.find(", 0 untranslated (0.00%)\nuntranslated: \n") != std::string::npos)
        << generated.out;

    // The runtime crate links the core of this build.
    const fs::path target = fs::path(VANTOREL_BINARY_DIR) / "tests/tools/experiment_cargo" / backend;
    setenv("VANTOREL_CORE_DIR", VANTOREL_CORE_DIR, 1);
    setenv("CARGO_TARGET_DIR", target.c_str(), 1);
    const ProgramRun build = run_program({cargo, "build", "--offline", "--release", "--quiet", "--manifest-path",
                                          (out / "Cargo.toml").string()});
    ASSERT_EQ(build.exit_code, 0) << build.err;

    // The built harness boots the program's exefs; the reference runs the Linux build under
    // qemu-aarch64.
    const ProgramRun run = run_program({(target / "release/harness").string(), "boot", (program / "exefs").string()});
    const ProgramRun reference = run_program({VANTOREL_QEMU_AARCH64, (program / "program-linux").string()});
    // program_entry in program.c returns 7, so any other exit code means the reference run itself
    // failed.
    ASSERT_EQ(reference.exit_code, 7) << reference.err;
    EXPECT_EQ(run.out, reference.out) << run.err;
    EXPECT_EQ(run.exit_code, reference.exit_code) << run.err;
}

TEST(ExperimentEndToEnd, RustBackendRunsLikeTheReference) { expect_runs_like_the_reference("full", "rust"); }

TEST(ExperimentEndToEnd, NativeBackendRunsLikeTheReference) { expect_runs_like_the_reference("full", "native"); }

}  // namespace
}  // namespace vantorel::testing
