// Differential checks against other WGSL compilers, installed by scripts/setup
// into target/npm (test-only; never linked into the tools). A missing oracle
// skips its test with a message that names it.
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "wgsl/check.hpp"
#include "wgsl/parser.hpp"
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

// "" when this library accepts the module, else its one-line diagnostic.
std::string our_verdict(const std::string& text) {
    auto tree = parse(text);
    if (auto* fault = std::get_if<Diagnostic>(&tree)) return one_line(*fault, text);
    auto module = check(std::move(std::get<SyntaxTree>(tree)));
    if (auto* fault = std::get_if<Diagnostic>(&module)) return one_line(*fault, text);
    return "";
}

bool uses_extensions(const std::string& text) {
    for (const char* form : {"subgroup", "quadSwap", "textureAtomic", ", atomic>"})
        if (text.find(form) != std::string::npos) return true;
    return false;
}

struct Broken {
    const char* module;
    const char* find;
    const char* replace;
    const char* expected;
};
const Broken kBroken[] = {
#include "broken_modules.inc"
};

struct Handwritten {
    const char* name;
    const char* text;
    const char* expected;
};
const Handwritten kHandwritten[] = {
#include "handwritten_modules.inc"
};

// Where the WebGPU compiler decides otherwise, and why; matched against its
// message (accepting modules have none) or this library's.
const KnownDifference kWebGpuDifferences[] = {
    // This library does no uniformity analysis: sampling with implicit
    // derivatives in non-uniform control flow is accepted here without
    // `diagnostic(off, derivative_uniformity)`, and refused there.
    {"uniform control flow", "no uniformity analysis here"},
    // This library keeps the uniform address space's own layout rules (16-byte
    // array strides and struct alignment), so that its uniform blocks need no
    // standard-layout feature of the Vulkan device; the WebGPU compiler has the
    // uniform_buffer_standard_layout language feature and lays uniform buffers
    // out like storage buffers.
    {"in the uniform address space", "uniform buffers laid out like storage there"},
};

// Sampling in a branch on a varying value, without the directive that allows it.
constexpr const char* kNonUniformSample =
    "@group(0) @binding(0) var t: texture_2d<f32>;\n"
    "@group(0) @binding(1) var s: sampler;\n"
    "@fragment fn main(@location(0) @interpolate(flat) k: u32) -> @location(0) vec4<f32> {\n"
    "  if k > 3u { return textureSample(t, s, vec2<f32>(0.5)); }\n"
    "  return vec4<f32>(0.0);\n"
    "}\n";

TEST(WgslOracle, WebGpuAgreesOnAcceptAndReject) {
    const std::string node = find_node();
    if (node.empty()) GTEST_SKIP() << "needs node (scripts/setup installs it)";
    if (!fs::exists(node_modules() / "webgpu")) GTEST_SKIP() << "needs target/npm/node_modules/webgpu (scripts/setup installs it)";
    const fs::path mesa = fs::path(VANTOREL_SOURCE_DIR) / "target" / "mesa";
    if (!fs::exists(mesa / "lvp_icd.json"))
        GTEST_SKIP() << "needs the backports lavapipe in target/mesa (scripts/unpack-lavapipe target/mesa)";

    // The standard modules: valid ones beside the tests and from the corpus (the
    // probe's fixed shaders among them), the broken table's rows (on the standard
    // compute module) within standard WGSL, and the hand-written modules.
    testing::ScratchDir scratch;
    std::vector<std::pair<fs::path, std::string>> modules;  // file, this library's verdict
    const auto add = [&](const std::string& text) {
        if (uses_extensions(text)) return;
        const fs::path file = scratch / ("m" + std::to_string(modules.size()) + ".wgsl");
        std::ofstream(file, std::ios::binary) << text;
        modules.emplace_back(file, our_verdict(text));
    };
    for (const fs::path& folder : {fs::path(VANTOREL_SOURCE_DIR) / "tests" / "wgsl" / "modules",
                                   fs::path(VANTOREL_BINARY_DIR) / "wgsl-corpus" / "valid"}) {
        std::error_code ignored;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder, ignored))
            if (entry.path().extension() == ".wgsl") files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) add(wgsl_test_file_at(file));
    }
    for (const Broken& row : kBroken) {
        const std::string base = std::string(row.module) == "compute_helpers" ? "compute_standard" : row.module;
        std::string text = wgsl_test_file("modules/" + base + ".wgsl");
        const std::size_t at = text.find(row.find);
        if (at == std::string::npos) continue;
        add(text.replace(at, std::string(row.find).size(), row.replace));
    }
    for (const Handwritten& row : kHandwritten) add(row.text);
    add(kNonUniformSample);

    ::setenv("VK_ICD_FILENAMES", (mesa / "lvp_icd.json").c_str(), 1);
    ::setenv("LD_LIBRARY_PATH", (mesa / "usr" / "lib" / "x86_64-linux-gnu").c_str(), 1);
    std::vector<std::string> argv = {node, std::string(VANTOREL_SOURCE_DIR) + "/tests/wgsl/oracle/webgpu_verdicts.mjs",
                                     node_modules().string()};
    for (const auto& [file, verdict] : modules) argv.push_back(file.string());
    const testing::ProgramRun run = testing::run_program(argv);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

    bool clip_distances = false;
    std::map<std::string, std::string> theirs;  // file -> "" or their message
    for (const std::string& line : text_lines(run.out)) {
        if (line.rfind("features", 0) == 0) clip_distances = line.find("clip-distances") != std::string::npos;
        if (line.rfind("ok ", 0) == 0) theirs[line.substr(3)] = "";
        if (line.rfind("error ", 0) == 0) {
            const std::size_t colon = line.find(": ", 6);
            theirs[line.substr(6, colon - 6)] = line.substr(colon + 2);
        }
    }
    std::size_t agreed = 0, excluded = 0;
    std::map<std::string, int> known;
    for (const auto& [file, ours] : modules) {
        const std::string text = wgsl_test_file_at(file);
        if (!clip_distances && text.find("clip_distances") != std::string::npos) {
            ++excluded;  // a feature its adapter lacks
            continue;
        }
        ASSERT_TRUE(theirs.count(file.string())) << file << " has no verdict";
        const std::string& their = theirs[file.string()];
        if (ours.empty() == their.empty()) {
            ++agreed;
            continue;
        }
        const auto difference = std::find_if(std::begin(kWebGpuDifferences), std::end(kWebGpuDifferences), [&](const KnownDifference& d) {
            return their.find(d.message) != std::string::npos || ours.find(d.message) != std::string::npos;
        });
        if (difference != std::end(kWebGpuDifferences)) {
            ++known[difference->reason];
            continue;
        }
        ADD_FAILURE() << "decisions differ: this library says \"" << (ours.empty() ? "valid" : ours) << "\", WebGPU says \""
                      << (their.empty() ? "valid" : their) << "\"\n--- module ---\n" << text;
    }
    for (const auto& [reason, count] : known) std::printf("known difference, %d module(s): %s\n", count, reason.c_str());
    std::printf("%zu modules agree, %zu excluded (clip distances without the adapter feature)\n", agreed, excluded);
}

}  // namespace
}  // namespace vantorel::wgsl
