// The probe's measuring parts on the software driver, with short timers: the link
// part's pairs and failures, the pixels part's forms and notes, the background
// part's reports, and the pixel programs' inputs as a fragment shader reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "runtime/profile.hpp"
#include "scratch_dir.hpp"
#include "tools/vk_probe/background_part.hpp"
#include "tools/vk_probe/link_part.hpp"
#include "tools/vk_probe/modules.hpp"
#include "tools/vk_probe/pixel_inputs.hpp"
#include "tools/vk_probe/pixel_resources.hpp"
#include "tools/vk_probe/pixels_part.hpp"
#include "tools/vk_probe/toolkit.hpp"
#include "vk_probe/newer_driver.hpp"
#include "vk_probe_cache_fixture.hpp"

// Leak detection is off here because probe_device allocates one device with new and never frees
// it.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace vantorel::tools::vk_probe {
namespace {

using gpu::PixelImap;
using std::chrono::milliseconds;

// Timers a hundred times shorter than the command's.
ProbeTimers short_timers() {
    // The command's 30 s and 5 s become 300 ms and 50 ms for the idle link sampling. 300 / 50
    // gives the six step samples that ZeroPairsStillSamples counts after its 0 s sample. The
    // printed lines still say 30 s and 5 s.
    ProbeTimers timers;
    timers.link_idle = milliseconds(300);
    timers.link_idle_step = milliseconds(50);
    timers.background = milliseconds(600);
    timers.background_report = milliseconds(100);
    timers.memory_sampler = milliseconds(2);
    return timers;
}

// The newer software driver of target/mesa, opened once for all tests.
ProbeDevice* probe_device() {
    // The static local is initialised once, on first use. It is nullptr when the newer driver
    // cannot be used or the device fails to open. The one device is never freed and is shared by
    // every test. Any test that swaps a dispatch entry must therefore restore it.
    static ProbeDevice* device = []() -> ProbeDevice* {
        if (!testing::use_newer_driver().empty()) return nullptr;
        auto opened = open_probe_device(false);
        return opened ? new ProbeDevice(std::move(*opened)) : nullptr;
    }();
    return device;
}

// Declares `device` in the test body. When it is null, the ASSERT ends the test and prints
// use_newer_driver's reason.
#define NEED_DEVICE()                                                                                   \
    ProbeDevice* device = probe_device();                                                              \
    ASSERT_NE(device, nullptr) << testing::use_newer_driver()

std::vector<std::string> lines_of(const std::string& text) {
    const auto lines = text_lines(text);
    return {lines.begin(), lines.end()};
}

// regex_match needs the whole line to match the pattern, so a pattern that covers only part of a
// line counts nothing.
std::size_t count_matching(const std::vector<std::string>& lines, const std::string& pattern) {
    const std::regex re(pattern);
    return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return std::regex_match(l, re);
    }));
}

using testing::save_entry;
using testing::translated;
using testing::write_pair_cache;

std::vector<std::uint8_t> pixel_program(std::uint32_t sph_word_1 = 1) { return testing::probe_pixel_program(sph_word_1); }
std::vector<std::uint8_t> vertex_program() { return testing::probe_vertex_program(); }

// Runs one part while stdout is captured and hands its outcome back through the reference. The
// flush makes sure output still buffered in stdout reaches the capture before it is read.
template <class Run>
std::vector<std::string> captured(Run run, PartOutcome& outcome) {
    ::testing::internal::CaptureStdout();
    outcome = run();
    std::fflush(stdout);
    return lines_of(::testing::internal::GetCapturedStdout());
}

TEST(LinkPart, WithoutCache) {
    NEED_DEVICE();
    PartOutcome outcome;
    const auto lines = captured([&] { return run_link_part(*device, std::nullopt, "main", 200, short_timers()); },
                                outcome);
    // With no cache directory, the part fails with this text before printing anything.
    EXPECT_EQ(outcome, "the link part needs --cache");
    EXPECT_TRUE(lines.empty());
}

TEST(LinkPart, ZeroPairsStillSamples) {
    NEED_DEVICE();
    testing::ScratchDir scratch;
    std::filesystem::create_directories(scratch.path() / "shaders");
    PartOutcome outcome;
    const auto lines = captured(
        [&] { return run_link_part(*device, scratch.path() / "shaders", "main", 200, short_timers()); }, outcome);
    EXPECT_FALSE(outcome);
    // At most seven lines are taken. A short output then shows up as a failed comparison instead
    // of an out-of-range read.
    const std::vector<std::string> head(lines.begin(), lines.begin() + std::min<std::size_t>(lines.size(), 7));
    EXPECT_EQ(head, (std::vector<std::string>{"link         0 pairs play made", "  libraries of the pairs: none",
                                              "  fast links: none", "  links with link-time optimisation: none",
                                              "  whole pipelines: none", "  0 failed",
                                              "  then 30 s with nothing to do, every pipeline alive:"}));
    // The count is seven head lines, one 0 s sample and six step samples (300 ms / 50 ms).
    EXPECT_EQ(lines.size(), 7u + 7u);
    EXPECT_EQ(count_matching(lines, R"(  0 s: \d+ threads, \d+ MB committed)"), 1u);
    EXPECT_EQ(count_matching(lines, R"(  \d+ s: \d+ ms of CPU in the last 5 s, \d+ threads, \d+ MB committed)"), 6u);
}

TEST(LinkPart, OnePairTakenOnce) {
    NEED_DEVICE();
    testing::ScratchDir scratch;
    // write_pair_cache stores the vertex entry under two file names. Seeing "1 pairs" shows that
    // the repeated key makes no second pair.
    write_pair_cache(scratch.path() / "shaders");
    PartOutcome outcome;
    const auto lines = captured(
        [&] { return run_link_part(*device, scratch.path() / "shaders", "p1234", 200, short_timers()); }, outcome);
    EXPECT_FALSE(outcome) << *outcome;
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "link         1 pairs play made");
    EXPECT_TRUE(lines[1].starts_with("  libraries of the pairs: 2 made, mean ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("  fast links: 1 made, ")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("  links with link-time optimisation: 1 made, ")) << lines[3];
    EXPECT_TRUE(lines[4].starts_with("  whole pipelines: 1 made, ")) << lines[4];
    EXPECT_EQ(lines[5], "  0 failed");
}

// The device's pipeline creation, failing for pre-rasterization libraries.
PFN_vkCreateGraphicsPipelines real_create_pipelines = nullptr;
// Only the first create info's pNext chain is walked. A library create with the pre-rasterization
// bit gets a null handle and host out-of-memory. Every other call goes to the saved real entry.
VKAPI_ATTR VkResult VKAPI_CALL create_without_pre_rasterization(VkDevice device, VkPipelineCache cache,
                                                                std::uint32_t count,
                                                                const VkGraphicsPipelineCreateInfo* infos,
                                                                const VkAllocationCallbacks* allocator,
                                                                VkPipeline* pipelines) {
    for (auto* next = static_cast<const VkBaseInStructure*>(infos[0].pNext); next; next = next->pNext)
        if (next->sType == VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT &&
            (reinterpret_cast<const VkGraphicsPipelineLibraryCreateInfoEXT*>(next)->flags &
             VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT)) {
            pipelines[0] = VK_NULL_HANDLE;
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
    return real_create_pipelines(device, cache, count, infos, allocator, pipelines);
}

TEST(LinkPart, FailedPreRasterizationLibraryStillMakesTheWholePipeline) {
    NEED_DEVICE();
    testing::ScratchDir scratch;
    const auto [vertex_key, pixel_key] = write_pair_cache(scratch.path() / "shaders");
    real_create_pipelines = device->vk.vkCreateGraphicsPipelines;
    device->vk.vkCreateGraphicsPipelines = create_without_pre_rasterization;
    PartOutcome outcome;
    const auto lines = captured(
        [&] { return run_link_part(*device, scratch.path() / "shaders", "main", 200, short_timers()); }, outcome);
    // The entry is restored before any ASSERT can return early, so the shared device never stays
    // hooked for later tests.
    device->vk.vkCreateGraphicsPipelines = real_create_pipelines;
    EXPECT_FALSE(outcome);
    ASSERT_GE(lines.size(), 8u);
    // With the pre-rasterization library refused, only the other library is made and neither link
    // kind happens. The whole pipeline is still made, and the single failure line names the pair's
    // vertex and pixel keys.
    EXPECT_TRUE(lines[1].starts_with("  libraries of the pairs: 1 made, ")) << lines[1];
    EXPECT_EQ(lines[2], "  fast links: none");
    EXPECT_EQ(lines[3], "  links with link-time optimisation: none");
    EXPECT_TRUE(lines[4].starts_with("  whole pipelines: 1 made, ")) << lines[4];
    EXPECT_EQ(lines[5], "  1 failed");
    EXPECT_EQ(lines[6], fmt::format("    {:016x}+{:016x}: A host memory allocation has failed", vertex_key, pixel_key));
}

TEST(LinkPart, UntranslatableEntryEndsThePartBeforeVulkan) {
    NEED_DEVICE();
    testing::ScratchDir scratch;
    write_pair_cache(scratch.path() / "shaders");
    // A second pixel entry with other varyings and a vertex entry feeding them,
    // whose code the translator refuses.
    gpu::TranslateOptions options;
    // These varyings differ from the first pixel entry's, so the broken vertex entry feeding them
    // makes a second pair.
    options.output_interpolation = {{3, PixelImap::Constant}};
    gpu::TranslatedModule pixel = translated(pixel_program(7));
    pixel.varyings = options.output_interpolation;
    save_entry(scratch.path() / "shaders", fmt::format("{:016x}.bin", pixel.key), pixel_program(7), {}, pixel);
    gpu::SphWords sph = test::sph_of(test::kVertexSph);
    sph[13] = 0xfu << 16;
    // The vertex code gets one extra word from test::popc_word(1, 2). ASSERT_FALSE below confirms
    // that emit_wgsl_module refuses this code with these options.
    const auto broken = test::program_bytes(&sph, {test::popc_word(1, 2)});
    save_entry(scratch.path() / "shaders", "ffffffffffffff00.bin", broken, options, translated(vertex_program()));
    const auto expected = gpu::emit_wgsl_module(broken, options);
    ASSERT_FALSE(expected.has_value());
    PartOutcome outcome;
    const auto lines = captured(
        [&] { return run_link_part(*device, scratch.path() / "shaders", "main", 200, short_timers()); }, outcome);
    // The part ends with exactly the translator's error text and prints nothing, so the failure
    // comes before any Vulkan work is reported.
    EXPECT_EQ(outcome, gpu::display_translate_error(expected.error()));
    EXPECT_TRUE(lines.empty());
}

// The translated module's key is overwritten with the given one, so report lines show chosen keys
// such as 00000000000000a1.
ProbeProgram probe_program(const std::vector<std::uint8_t>& bytes, gpu::ProgramKey key) {
    ProbeProgram program{translated(bytes), true};
    program.module.key = key;
    return program;
}

TEST(PixelsPart, NoPixelModule) {
    NEED_DEVICE();
    const std::vector<ProbeProgram> programs{probe_program(vertex_program(), 1)};
    PartOutcome outcome;
    const auto lines =
        captured([&] { return run_pixels_part(*device, programs, "main", 0, short_timers()); }, outcome);
    EXPECT_FALSE(outcome) << *outcome;
    ASSERT_GE(lines.size(), 4u);
    // With only a vertex program there are no pixel programs, so every count is 0/0 and the
    // background part holds no pipelines.
    EXPECT_EQ(lines[0], "pixels       0 pixel programs drawn, of 0: ");
    EXPECT_EQ(lines[1], "  same pixels as the whole pipeline: fast link 0/0, link-time optimisation 0/0, shader "
                        "objects 0/0");
    EXPECT_EQ(lines[2], "  shader objects (vertex and pixel, unlinked): none");
    EXPECT_EQ(lines[3], "background   0 pipelines linked fast again, then drawn over and over for 30 s");
}

PFN_vkCreateShadersEXT real_create_shaders = nullptr;
// Every shader-object create fails with host out-of-memory and writes no handle.
VKAPI_ATTR VkResult VKAPI_CALL refuse_shaders(VkDevice, std::uint32_t, const VkShaderCreateInfoEXT*,
                                              const VkAllocationCallbacks*, VkShaderEXT*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

TEST(PixelsPart, NoShaderObjects) {
    NEED_DEVICE();
    const std::vector<ProbeProgram> programs{probe_program(pixel_program(1), 0xa1), probe_program(pixel_program(2), 0xa2)};
    real_create_shaders = device->vk.vkCreateShadersEXT;
    device->vk.vkCreateShadersEXT = refuse_shaders;
    PartOutcome outcome;
    const auto lines =
        captured([&] { return run_pixels_part(*device, programs, "main", 0, short_timers()); }, outcome);
    device->vk.vkCreateShadersEXT = real_create_shaders;
    EXPECT_FALSE(outcome) << *outcome;
    ASSERT_GE(lines.size(), 6u);
    // Pipelines are unaffected, so both programs match for both link kinds, while shader objects
    // match for 0 of 2. Each key then gets its own failure line.
    EXPECT_EQ(lines[0], "pixels       2 pixel programs drawn, of 2: drawable 2");
    EXPECT_EQ(lines[1], "  same pixels as the whole pipeline: fast link 2/2, link-time optimisation 2/2, shader "
                        "objects 0/2");
    EXPECT_TRUE(lines[2].starts_with("  shader objects (vertex and pixel, unlinked): 2 made, ")) << lines[2];
    EXPECT_EQ(lines[3], "    00000000000000a1: no shader objects: ERROR_OUT_OF_HOST_MEMORY");
    EXPECT_EQ(lines[4], "    00000000000000a2: no shader objects: ERROR_OUT_OF_HOST_MEMORY");
    EXPECT_EQ(lines[5], "background   2 pipelines linked fast again, then drawn over and over for 30 s");
    EXPECT_EQ(count_matching(lines, R"(  \d+ draws in 30 s: 0 of 2 pipelines gave other pixels than when just linked)"),
              1u);
    EXPECT_EQ(lines.back(), "  just linked again, against the first link: 0 give other pixels");
}

TEST(PixelsPart, TwentyOfTwentyOneHeld) {
    NEED_DEVICE();
    std::vector<ProbeProgram> programs;
    for (std::uint32_t i = 0; i < 21; ++i) programs.push_back(probe_program(pixel_program(i), 0x100 + i));
    ProbeTimers timers = short_timers();
    timers.background = milliseconds(100);
    PartOutcome outcome;
    const auto lines = captured([&] { return run_pixels_part(*device, programs, "main", 0, timers); }, outcome);
    EXPECT_FALSE(outcome) << *outcome;
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "pixels       21 pixel programs drawn, of 21: drawable 21");
    EXPECT_EQ(lines[1], "  same pixels as the whole pipeline: fast link 21/21, link-time optimisation 21/21, "
                        "shader objects 21/21");
    EXPECT_EQ(lines[3], "background   20 pipelines linked fast again, then drawn over and over for 30 s");
}

TEST(BackgroundPart, NothingHeldDoesNotSpin) {
    NEED_DEVICE();
    const ProbeTimers timers = short_timers();
    // Thread CPU time and wall time are measured around the part. With nothing to draw, the wait
    // must sleep, not spin.
    const auto cpu_before = runtime::thread_cpu_time();
    const auto start = std::chrono::steady_clock::now();
    PartOutcome outcome;
    const auto lines = captured(
        [&] { return measure_background_work(*device, {}, VK_NULL_HANDLE, VK_NULL_HANDLE, timers); }, outcome);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // thread_cpu_time's results are dereferenced without a check, so it must be available on this
    // platform.
    const auto cpu = *runtime::thread_cpu_time() - *cpu_before;
    EXPECT_FALSE(outcome);
    // The part's thread may use less than a tenth of the elapsed time as CPU, and the part may not
    // return before timers.background has passed.
    EXPECT_LT(cpu * 10, elapsed);
    EXPECT_GE(elapsed, timers.background);
    // Nine lines are expected: the header, the 0 s sample, five step samples and two summaries, so
    // the summaries sit at indices 7 and 8.
    ASSERT_EQ(lines.size(), 1u + 1u + 5u + 2u);
    EXPECT_EQ(lines[0], "background   0 pipelines linked fast again, then drawn over and over for 30 s");
    EXPECT_EQ(count_matching(lines, R"(  0 s: \d+ threads, \d+ MB committed)"), 1u);
    EXPECT_EQ(count_matching(lines,
                             R"(  \d+ s: \d+ ms of CPU beside the drawing thread in the last 5 s, \d+ threads, \d+ MB committed)"),
              5u);
    EXPECT_EQ(lines[7], "  0 draws in 30 s: 0 of 0 pipelines gave other pixels than when just linked");
    EXPECT_EQ(lines[8], "  just linked again, against the first link: 0 give other pixels");
}

// A fragment shader that reads the uniform binding 19 and the texture and sampler
// of texture 0 as the translator names them, and writes the first four words as
// 16-bit halves (exact in floats) and the first texel.
constexpr const char* kInputsReader = R"(@group(1) @binding(19) var<uniform> cb19: array<vec4<u32>, 4096>;
@group(1) @binding(32) var tex0: texture_2d<f32>;
@group(1) @binding(33) var smp0: sampler;
struct Out {
@location(0) halves_low: vec4<f32>,
@location(1) halves_high: vec4<f32>,
@location(2) texel: vec4<f32>,
}
@fragment fn main() -> Out {
var o: Out;
let w = cb19[0];
o.halves_low = vec4<f32>(w & vec4<u32>(0xffffu));
o.halves_high = vec4<f32>(w >> vec4<u32>(16u));
o.texel = textureSample(tex0, smp0, vec2<f32>(0.5 / 64.0, 0.5 / 64.0));
return o;
}
)";

// memcpy reads the four bytes as a float without relying on the buffer's alignment.
float float_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    float value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

TEST(PixelInputs, AFragmentShaderReadsBuffer3AndTexture0) {
    NEED_DEVICE();
    auto inputs = create_pixel_inputs(*device);
    ASSERT_TRUE(inputs) << inputs.error().message;
    auto fragment = build_fixed_module(kInputsReader, gpu::Stage::Pixel, "main");
    ASSERT_TRUE(fragment) << fragment.error().message;
    auto vertex = build_fixed_module(pixel_vertex_shader({}, "main"), gpu::Stage::Vertex, "main");
    ASSERT_TRUE(vertex) << vertex.error().message;
    auto empty_set = create_set_layout(*device, nullptr);
    // Set 0 stays empty and set 1 comes from the fragment's own bindings, matching the shader's
    // @group(1) declarations.
    auto own_set = create_set_layout(*device, &*fragment);
    ASSERT_TRUE(empty_set && own_set);
    auto layout = create_pipeline_layout(*device, empty_set->get(), own_set->get(), false);
    ASSERT_TRUE(layout);
    auto set = write_program_set(*device, *inputs, own_set->get(), fragment->bindings);
    ASSERT_TRUE(set) << set.error().message;
    PieceRequest whole;
    whole.modules = {&*vertex, &*fragment};
    whole.layout = layout->get();
    // Three targets: the low 16-bit halves, the high halves and the texel.
    whole.targets = 3;
    auto pipeline = create_pipeline_piece(*device, whole);
    ASSERT_TRUE(pipeline);
    auto bytes = draw_and_read(*device, DrawInput{pipeline->get()}, layout->get(), *set, 3, std::nullopt);
    ASSERT_TRUE(bytes) << bytes.error().message;

    // The expected data are the first 16 bytes of uniform buffer 3 and the first texel's four
    // bytes of texture 0, from the same generators the inputs are built from.
    const auto buffer3 = generator_bytes(uniform_buffer_seed(3), 16);
    const auto texture0 = generator_bytes(texture_seed(0), 4);
    for (std::size_t word = 0; word < 4; ++word) {
        // Bytes are assembled little-endian into each word. A half is at most 65535 and exact in a
        // float. For example, word 0x12345678 reads back as low 22136 and high 4660, and 22136 |
        // 4660 << 16 rebuilds 0x12345678.
        const std::uint32_t expected = std::uint32_t(buffer3[4 * word]) | std::uint32_t(buffer3[4 * word + 1]) << 8 |
                                       std::uint32_t(buffer3[4 * word + 2]) << 16 |
                                       std::uint32_t(buffer3[4 * word + 3]) << 24;
        const float low = float_at(*bytes, 4 * word), high = float_at(*bytes, kTargetBytes + 4 * word);
        EXPECT_EQ(std::uint32_t(low) | std::uint32_t(high) << 16, expected) << word;
    }
    // The sample point 0.5 / 64 is the centre of texel (0,0) of a 64-texel-wide texture. Each
    // channel must equal its byte / 255 within 1e-6.
    for (std::size_t channel = 0; channel < 4; ++channel)
        EXPECT_NEAR(float_at(*bytes, 2 * kTargetBytes + 4 * channel), texture0[channel] / 255.0f, 1e-6) << channel;
}

}  // namespace
}  // namespace vantorel::tools::vk_probe
