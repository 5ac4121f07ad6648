// Whole programs: the example exefs folder loaded, discovered, compiled in
// several batches and run on the runtime core prints what it prints natively.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "analysis/discovery.hpp"
#include "guest_code.hpp"
#include "loader/exefs.hpp"
#include "run_program.hpp"
#include "runtime/session.hpp"

namespace vantorel {
namespace {

// The output the fixture README gives for the example program.
std::string readme_output() {
    std::ifstream file(std::string(VANTOREL_SOURCE_DIR) + "/tests/fixtures/README.md");
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    const auto sentence = all.find("Its output");
    if (sentence == std::string::npos) return {};
    const std::string fence = "```\n";
    const auto begin = all.find(fence, sentence);
    if (begin == std::string::npos) return {};
    const auto end = all.find("```", begin + fence.size());
    return all.substr(begin + fence.size(), end - begin - fence.size());
}

TEST(Program, ExamplePrintsItsKnownOutput) {
    const std::string expected = readme_output();
    ASSERT_FALSE(expected.empty());
    // Batches of one object each, and one batch compiled in parts of a few
    // functions whose objects are combined into its one object.
    for (auto [batches, part_bytes] : {std::pair<std::size_t, std::uint64_t>{3, recomp::Batch::kDefaultPartBytes},
                                       std::pair<std::size_t, std::uint64_t>{1, 256}}) {
        SCOPED_TRACE(fmt::format("{} batches, parts of {} bytes", batches, part_bytes));
        testing::GuestRun run = testing::run_exefs(VANTOREL_FIXTURES_DIR "/example", batches, "program", part_bytes);
        EXPECT_EQ(run.fault, "");
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.exit_code, 0);
    }
}

// Each program prints the same lines recompiled as under qemu-aarch64.
class ProgramAgainstQemu : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramAgainstQemu, PrintsWhatQemuPrints) {
    const std::string dir = VANTOREL_PROGRAMS_DIR;
    const std::string name = GetParam();
    auto reference = vantorel::testing::run_program({"qemu-aarch64", "-cpu", "max", dir + "/" + name + "-aarch64"});
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    ASSERT_FALSE(reference.out.empty());
    testing::GuestRun run = testing::run_exefs(dir + "/" + name, 2, "program");
    EXPECT_EQ(run.fault, "");
    EXPECT_EQ(run.out, reference.out);
    EXPECT_EQ(run.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramAgainstQemu, ::testing::Values("crc", "sort", "arith", "interp"));

// The address of a symbol of the module's ELF build, from its full symbol table.
std::uint64_t elf_symbol(const std::string& elf, const std::string& name) {
    auto listed = vantorel::testing::run_program({"llvm-nm-19", "--defined-only", elf});
    std::istringstream lines(listed.out);
    for (std::string address, type, symbol; lines >> address >> type >> symbol;) {
        if (symbol == name) return std::stoull(address, nullptr, 16);
    }
    ADD_FAILURE() << name << " is not in " << elf << "\n" << listed.err;
    return 0;
}

// A start routine without an unwind record that nothing exported names is no
// discovered function: the run follows main's first branch to it and ends there.
TEST(Program, StartRoutineWithoutUnwindRecordEndsAtItsAddress) {
    const std::string dir = VANTOREL_PROGRAMS_DIR;
    const std::uint64_t entry = elf_symbol(dir + "/crc-no-unwind.so", "module_entry");
    ASSERT_NE(entry, 0u);
    testing::GuestRun run = testing::run_exefs(dir + "/crc-no-unwind", 1, "program");
    EXPECT_EQ(run.fault, fmt::format("unknown call target {:#x}", 0x7100000000 + entry));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit_code, runtime::kFaultExitCode);
}

}  // namespace
}  // namespace vantorel
