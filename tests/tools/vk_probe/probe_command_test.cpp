// `vk-probe` as a command, each run in its own process (the validation counters
// are the process's): part names, the stock driver without shader objects, a
// missing driver, and the vertex-input part on the newer software driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "newer_driver.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"

namespace {

using vantorel::testing::ProgramRun;
using vantorel::testing::run_program;
using vantorel::testing::ScratchDir;
using vantorel::testing::tools_binary;

// This is the system-wide lavapipe ICD. Through it the tests reach the "no VK_EXT_shader_object"
// refusal below.
constexpr const char* kStockDriver = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
const std::string kSummary =
    "validation   0 errors; 0 reports of vantorel-wgsl's function-variable layouts (VUID-StandaloneSpirv-None-10684, the game's "
    "SPIR-V too)\n";
const std::string kBitsLine =
    "vertex-input attribute [3f800000, 00000007, 40490fdb, ffffffff] read as vec4<f32>: [3f800000, 00000007, 40490fdb, ffffffff] "
    "(the bits as they are; legacy vertex attributes true)\n";

// Prepends the tools binary and the `vk-probe` subcommand, so each call starts a fresh process.
ProgramRun probe(std::vector<std::string> args) {
    args.insert(args.begin(), {tools_binary(), "vk-probe"});
    return run_program(args);
}

// The lines of standard error that the probe writes; drivers and the loader add
// notices of their own.
std::string probe_lines(const std::string& err) {
    std::istringstream in(err);
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("error: ") || line.starts_with("validation ")) kept += line + "\n";
    return kept;
}

// Standard output with the elapsed times and the device's own texts replaced.
std::string masked(const std::string& out) {
    // A run reporting "done in 12.3 s" becomes "done in T s". The LLVM version, bit width and
    // driver number in the device line are masked the same way, so the expected texts do not
    // depend on the machine.
    std::string text = std::regex_replace(out, std::regex("done in [0-9]+\\.[0-9] s"), "done in T s");
    return std::regex_replace(text, std::regex("device       llvmpipe \\(LLVM [0-9.]+, [0-9]+ bits\\), driver [0-9]+\\.[0-9]+,"),
                              "device       llvmpipe (LLVM), driver D,");
}

const std::string kDeviceLines =
    "libraries    fast linking 1, independent interpolation 1\n"
    "device       llvmpipe (LLVM), driver D, validation off, legacy vertex attributes true\n";

TEST(ProbeCommand, UnknownPartsEndBeforeVulkan) {
    ::setenv("VK_LOADER_DEBUG", "all", 1);
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"data.zip", "--part", "foo"}, "error: foo: no such part (compile, link, pixels, vertex-input)\n"},
        {{"data.zip", "--part", "link", "--part", "Compile"},
         "error: Compile: no such part (compile, link, pixels, vertex-input)\n"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = probe(c.args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.error) << "the loader was not loaded, so it printed nothing";
    }
    ::unsetenv("VK_LOADER_DEBUG");
}

TEST(ProbeCommand, DriversWithoutWhatTheProbeNeeds) {
    ::setenv("VK_ICD_FILENAMES", kStockDriver, 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the driver's allocations outlive the instance
    for (const std::vector<std::string>& args : {std::vector<std::string>{"missing.zip"},
                                                 std::vector<std::string>{"missing.zip", "--part", "vertex-input"}}) {
        const ProgramRun run = probe(args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        // The device name includes a version and bit width that vary, so a regex matches it
        // instead. The `$` demands that the refusal be the last line of stderr.
        EXPECT_TRUE(std::regex_search(run.err, std::regex("(^|\n)error: llvmpipe \\(LLVM [0-9.]+, [0-9]+ bits\\): "
                                                          "no VK_EXT_shader_object\n$")))
            << run.err;
    }
    ScratchDir dir;
    ::setenv("VK_ICD_FILENAMES", (dir / "missing_icd.json").c_str(), 1);
    const ProgramRun run = probe({"missing.zip", "--part", "vertex-input"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    // Only the probe's own line is checked, because the loader may print notices of its own.
    EXPECT_EQ(probe_lines(run.err), "error: instance: Unable to find a Vulkan driver\n");
    ::unsetenv("VK_ICD_FILENAMES");
}

TEST(ProbeCommand, LoaderThatIsNoVulkanLoader) {
    ScratchDir dir;
    // A real shared object that lacks `vkGetInstanceProcAddr` fails at symbol lookup rather than
    // at load.
    std::filesystem::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", dir / "libvulkan.so.1");
    ::setenv("LD_LIBRARY_PATH", dir.path().c_str(), 1);
    ProgramRun run = probe({"missing.zip", "--part", "vertex-input"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: Vulkan loader: Cannot load `vkGetInstanceProcAddr` symbol from library\n");

    std::filesystem::remove(dir / "libvulkan.so.1");
    {
        // A text file under the loader's name fails earlier, in the dynamic loader, which reports
        // "file too short".
        std::FILE* file = std::fopen((dir / "libvulkan.so.1").c_str(), "w");
        std::fputs("not a shared object", file);
        std::fclose(file);
    }
    run = probe({"missing.zip", "--part", "vertex-input"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "error: Vulkan loader: " + (dir / "libvulkan.so.1").string() + ": file too short\n");
    ::unsetenv("LD_LIBRARY_PATH");
}

class ProbeCommandOnNewerDriver : public ::testing::Test {
protected:
    // Tests in this fixture fail at setup when the newer driver is not unpacked. The message names
    // the setup step to run.
    void SetUp() override { ASSERT_EQ(vantorel::testing::use_newer_driver(), ""); }
};

TEST_F(ProbeCommandOnNewerDriver, VertexInputPart) {
    const ProgramRun run = probe({"missing.zip", "--part", "vertex-input"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(masked(run.out), kDeviceLines + kBitsLine + "vertex-input: done in T s\n" + kSummary);
    EXPECT_EQ(probe_lines(run.err), "");

    // With the part listed twice and `--warm`, the bits line and timing print once per run. The
    // device lines and the validation summary print only once.
    const ProgramRun twice = probe({"missing.zip", "--part", "vertex-input", "--part", "vertex-input", "--warm"});
    EXPECT_EQ(twice.exit_code, 0) << twice.err;
    EXPECT_EQ(masked(twice.out),
              kDeviceLines + kBitsLine + "vertex-input: done in T s\n" + kBitsLine + "vertex-input: done in T s\n" + kSummary);
}

TEST_F(ProbeCommandOnNewerDriver, ProgramSetFailureAfterTheDevice) {
    ScratchDir dir;
    {
        std::FILE* file = std::fopen((dir / "data.zip").c_str(), "w");
        std::fputs("not a zip archive", file);
        std::fclose(file);
    }
    // The archive is opened after the device is chosen, so the device lines are printed before the
    // zip error.
    const ProgramRun run = probe({(dir / "data.zip").string(), "--part", "compile"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(masked(run.out), kDeviceLines);
    EXPECT_EQ(probe_lines(run.err), "error: no end of central directory\n");
}

TEST_F(ProbeCommandOnNewerDriver, VertexInputPartWithValidation) {
    // These settings must be in place before the probe starts, so that its process sees them in
    // its environment.
    vantorel::testing::use_validation_settings();
    const ProgramRun run = probe({"missing.zip", "--part", "vertex-input", "--validate"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::string expected = kDeviceLines + kBitsLine + "vertex-input: done in T s\n" + kSummary;
    // "validation off" is 14 characters, replaced by "validation on".
    expected.replace(expected.find("validation off"), 14, "validation on");
    EXPECT_EQ(masked(run.out), expected);
    // The probe's own error lines begin "validation ERROR". The test checks that none occur, while
    // other layer output is allowed.
    EXPECT_EQ(probe_lines(run.err).find("validation ERROR"), std::string::npos) << run.err;
}

}  // namespace
