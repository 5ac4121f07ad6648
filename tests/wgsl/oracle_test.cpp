// Differential checks against other WGSL compilers, installed by scripts/setup
// into target/npm (test-only; never linked into the tools). A missing oracle
// skips its test with a message that names it.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.hpp"
#include "wgsl_hook.hpp"
#include "wgsl_test_support.hpp"

namespace vantorel::wgsl {
namespace {

namespace fs = std::filesystem;

std::string find_node() {
    for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return "";
}

fs::path node_modules() { return fs::path(VANTOREL_SOURCE_DIR) / "target" / "npm" / "node_modules"; }

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Where the other compiler is known to decide differently on valid modules, and why.
struct KnownDifference {
    const char* message;  // a part of its message
    const char* reason;
};
const KnownDifference kNagaDifferences[] = {
    // Its WGSL front end still reserves `signed`, which the current reserved-word
    // list no longer holds; the translator's mul_hi helper names a parameter so.
    {"name `signed` is a reserved keyword", "`signed` is not reserved in WGSL"},
    // Extensions it lacks are excluded from the corpus before it runs; these
    // catch the forms it names differently.
    {"enable-extension is not yet supported", "an extension it lacks"},
};

// The valid corpus: the modules beside the tests and what the test runs filed,
// without the forms the wasm compiler does not take (clip distances, quad swaps)
// and without this project's own extensions.
std::vector<fs::path> naga_corpus() {
    std::vector<fs::path> files;
    for (const fs::path& folder : {fs::path(VANTOREL_SOURCE_DIR) / "tests" / "wgsl" / "modules",
                                   fs::path(VANTOREL_BINARY_DIR) / "wgsl-corpus" / "valid"}) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder, ignored)) {
            if (entry.path().extension() != ".wgsl") continue;
            const std::string text = wgsl_test_file_at(entry.path());
            const bool excluded = text.find("clip_distances") != std::string::npos || text.find("quadSwap") != std::string::npos ||
                                  text.find("textureAtomic") != std::string::npos || text.find(", atomic>") != std::string::npos;
            if (!excluded) files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(WgslOracle, AcceptedModulesCompileWithTheWasmCompiler) {
    const std::string node = find_node();
    if (node.empty()) GTEST_SKIP() << "needs node (scripts/setup installs it)";
    if (!fs::exists(node_modules() / "wgsl-wasm-transpiler-bundler"))
        GTEST_SKIP() << "needs target/npm/node_modules/wgsl-wasm-transpiler-bundler (scripts/setup installs it)";
    const std::vector<fs::path> files = naga_corpus();
    ASSERT_FALSE(files.empty());
    std::vector<std::string> argv = {node, "--no-warnings", "--experimental-wasm-modules",
                                     std::string(VANTOREL_SOURCE_DIR) + "/tests/wgsl/oracle/naga_compile.mjs", node_modules().string()};
    for (const fs::path& file : files) {
        testing::expect_valid_wgsl(wgsl_test_file_at(file));
        argv.push_back(file.string());
    }
    const testing::ProgramRun run = testing::run_program(argv);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::map<std::string, int> known;
    std::size_t compiled = 0;
    for (const std::string& line : text_lines(run.out)) {
        if (line.rfind("ok ", 0) == 0) {
            ++compiled;
            continue;
        }
        const auto difference = std::find_if(std::begin(kNagaDifferences), std::end(kNagaDifferences),
                                             [&](const KnownDifference& d) { return line.find(d.message) != std::string::npos; });
        if (difference != std::end(kNagaDifferences)) {
            ++known[difference->reason];
            continue;
        }
        ADD_FAILURE() << "the wasm compiler refuses a module this library accepts: " << line;
    }
    EXPECT_GT(compiled, 0u);
    for (const auto& [reason, count] : known) std::printf("known difference, %d module(s): %s\n", count, reason.c_str());
    std::printf("%zu of %zu modules compiled\n", compiled, files.size());
}

}  // namespace
}  // namespace vantorel::wgsl
