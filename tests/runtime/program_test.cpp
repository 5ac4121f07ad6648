// Whole programs: the example exefs folder loaded, discovered, compiled in
// several batches and run on the runtime core prints what it prints natively.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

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

struct ProgramRun {
    int exit_code = -1;
    std::string out;
    std::string fault;
};

ProgramRun run_exefs(const std::string& folder, std::size_t batches) {
    auto image = loader::load_exefs(folder);
    if (!image) throw std::runtime_error(image.error().message);
    auto discovered = analysis::discover_functions(*image);
    if (!discovered) throw std::runtime_error(discovered.error().message);

    testing::CompileSetup setup;
    for (const analysis::PltStub& stub : discovered->plt_stubs) {
        if (stub.target != 0) setup.redirects.emplace(stub.stub, stub.target);
    }
    // The module's first word (its branch to the module entry) belongs to no
    // discovered function; execution starts there, so it is compiled too.
    auto entry = runtime::Session::main_entry(*image);
    if (!entry) throw std::runtime_error(entry.error().message);
    std::vector<analysis::FunctionRange> functions = discovered->functions;
    if (analysis::function_at(functions, *entry) == nullptr) {
        auto at = std::lower_bound(functions.begin(), functions.end(), *entry,
                                   [](const auto& f, std::uint64_t a) { return f.start < a; });
        functions.insert(at, testing::function_range(*entry, 4));
    }
    std::vector<std::vector<analysis::FunctionRange>> split(batches);
    for (std::size_t i = 0; i < functions.size(); ++i) {
        split[i * batches / functions.size()].push_back(functions[i]);
    }
    auto code = testing::LoadedCode::compile(*image, split, testing::scratch_folder("program"), setup);

    ProgramRun run;
    runtime::SessionOptions options;
    options.output = &run.out;
    options.quiet = true;
    auto session = runtime::Session::create(code.rows(), options);
    if (!session) throw std::runtime_error(session.error().message);
    if (auto loaded = (*session)->load_image(*image); !loaded) throw std::runtime_error(loaded.error().message);
    run.exit_code = (*session)->run(*entry);
    run.fault = (*session)->fault();
    return run;
}

TEST(Program, ExamplePrintsItsKnownOutput) {
    const std::string expected = readme_output();
    ASSERT_FALSE(expected.empty());
    ProgramRun run = run_exefs(VANTOREL_FIXTURES_DIR "/example", 3);
    EXPECT_EQ(run.fault, "");
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.exit_code, 0);
}

// Each program prints the same lines recompiled as under qemu-aarch64.
class ProgramAgainstQemu : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramAgainstQemu, PrintsWhatQemuPrints) {
    const std::string dir = VANTOREL_PROGRAMS_DIR;
    const std::string name = GetParam();
    auto reference = vantorel::testing::run_program({"qemu-aarch64", "-cpu", "max", dir + "/" + name + "-aarch64"});
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    ASSERT_FALSE(reference.out.empty());
    ProgramRun run = run_exefs(dir + "/" + name, 2);
    EXPECT_EQ(run.fault, "");
    EXPECT_EQ(run.out, reference.out);
    EXPECT_EQ(run.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramAgainstQemu, ::testing::Values("crc", "sort", "arith", "interp"));

}  // namespace
}  // namespace vantorel
