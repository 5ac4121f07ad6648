// The probe's measuring parts apart from Vulkan: the statistics line, how the
// compile part shares out its modules, the link part's pairs, the background
// part's report schedule and the pixel programs' inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "tools/vk_probe/compile_plan.hpp"
#include "tools/vk_probe/link_pairs.hpp"
#include "tools/vk_probe/pixel_inputs.hpp"
#include "tools/vk_probe/pixels_text.hpp"
#include "tools/vk_probe/timing.hpp"
#include "wgsl_hook.hpp"

namespace vantorel::tools::vk_probe {
namespace {

using gpu::PixelImap;
using gpu::Stage;

// With no values the line reads "none". With one value every statistic is that value. With {3, 1}
// the mean is 2.00 but the median and p95 are both 1.00, so for two values the lower one is taken.
// The total of 4 ms prints as 0.0 s because it is given in seconds with one decimal.
TEST(TimingStats, NoneOneAndTwo) {
    EXPECT_EQ(timing_stats("fast links", {}), "fast links: none");
    const std::vector<double> one{2.5};
    EXPECT_EQ(timing_stats("x", one), "x: 1 made, mean 2.50 ms, median 2.50, p95 2.50, max 2.50, total 0.0 s");
    const std::vector<double> two{3, 1};
    EXPECT_EQ(timing_stats("", two), ": 2 made, mean 2.00 ms, median 1.00, p95 1.00, max 3.00, total 0.0 s");
}

// For n descending values n..1, p95 is n - 1 for every n from 2 to 21. For 0, 10, ..., 1000 (101
// values) it is the value at sorted index 95, 950. The mean is 500 and the total is 50500 ms,
// which prints as 50.5 s.
TEST(TimingStats, P95IsTheSecondLargestUpTo21AndIndex95Of101) {
    for (std::size_t n = 2; n <= 21; ++n) {
        std::vector<double> values;
        for (std::size_t i = n; i > 0; --i) values.push_back(double(i));  // descending: the sort matters
        // The trailing comma anchors the match to the p95 field, so a max or median that happens
        // to equal n - 1 cannot satisfy it.
        const std::string expected_p95 = fmt::format("p95 {:.2f},", double(n - 1));
        EXPECT_NE(timing_stats("", values).find(expected_p95), std::string::npos) << n;
    }
    std::vector<double> hundred_one;
    // Pushed from 1000 down to 0 in steps of 10, so the sort inside timing_stats is exercised here
    // too.
    for (int i = 100; i >= 0; --i) hundred_one.push_back(i * 10.0);
    EXPECT_EQ(timing_stats("l", hundred_one),
              "l: 101 made, mean 500.00 ms, median 500.00, p95 950.00, max 1000.00, total 50.5 s");
}

// Even indices go to half_a and odd indices to half_b. In these cases, again holds the first
// entries of half_a, up to 200 of them.
TEST(CompilePlan, SplitsEvenAndOddAndTakes200Again) {
    const CompileSplit one = split_compile_modules(1);
    EXPECT_EQ(one.half_a, (std::vector<std::size_t>{0}));
    EXPECT_TRUE(one.half_b.empty());
    EXPECT_EQ(one.again, (std::vector<std::size_t>{0}));
    const CompileSplit five = split_compile_modules(5);
    EXPECT_EQ(five.half_a, (std::vector<std::size_t>{0, 2, 4}));
    EXPECT_EQ(five.half_b, (std::vector<std::size_t>{1, 3}));
    // With 401 modules, half_a holds the 201 even indices 0..400 and half_b the 200 odd ones.
    // again stops after 200 entries of half_a, so its last entry is 2 * 199 = 398.
    const CompileSplit many = split_compile_modules(401);
    EXPECT_EQ(many.half_a.size(), 201u);
    EXPECT_EQ(many.half_b.size(), 200u);
    ASSERT_EQ(many.again.size(), 200u);
    EXPECT_EQ(many.again.back(), 398u);
    EXPECT_TRUE(split_compile_modules(0).half_a.empty());
}

// Going by these cases, a request of 0 yields 1 worker. Otherwise the request is capped by the
// module count and by 1024, and zero modules still yields 1 worker.
TEST(CompilePlan, WorkerCount) {
    struct Case {
        std::size_t asked, modules, workers;
    };
    for (const Case& c : {Case{0, 10, 1}, Case{3, 10, 3}, Case{100000, 10, 10}, Case{100000, 5000, 1024},
                          Case{2, 0, 1}, Case{1, 1, 1}})
        EXPECT_EQ(compile_worker_count(c.asked, c.modules), c.workers) << c.asked << " " << c.modules;
}

// A vertex entry carries its map as output_interpolation in its options, while every other stage
// carries it as the module's varyings. link_pairs compares those two fields.
gpu::ShaderCacheEntry entry(gpu::ProgramKey key, Stage stage, std::map<std::uint8_t, PixelImap> map) {
    gpu::ShaderCacheEntry e;
    e.key = key;
    e.stage = stage;
    if (stage == Stage::Vertex)
        e.options.output_interpolation = std::move(map);
    else
        e.module.varyings = std::move(map);
    return e;
}

// The result is the rise in bytes, divided by 1e6 and floored at zero. So 250M - 100M gives 150
// MB, a drop gives 0, and a rise of 0.6 MB rounds to "+1 MB" under {:.0f}.
TEST(CompilePlan, MemoryIncrease) {
    EXPECT_EQ(memory_increase_mb(250'000'000, 100'000'000), 150.0);
    EXPECT_EQ(memory_increase_mb(90'000'000, 100'000'000), 0.0);
    EXPECT_EQ(memory_increase_mb(0, 100'000'000), 0.0);  // the sampler never looked
    EXPECT_EQ(fmt::format("+{:.0f} MB", memory_increase_mb(100'600'000, 100'000'000)), "+1 MB");
}

// A vertex entry pairs with the first pixel entry whose varyings equal its output map exactly. A
// repeated vertex key yields no second pair. Stages other than vertex and pixel take no part, and
// pairs come out in vertex-entry order.
TEST(LinkPairs, EqualMapsFirstPixelKeptDuplicatesOnceOtherStagesIgnored) {
    const std::map<std::uint8_t, PixelImap> a{{0, PixelImap::Perspective}};
    const std::map<std::uint8_t, PixelImap> b{{0, PixelImap::Constant}, {2, PixelImap::ScreenLinear}};
    std::vector<gpu::ShaderCacheEntry> entries{
        entry(0x10, Stage::Vertex, a),      // 0: pairs with pixel 2
        entry(0x20, Stage::Pixel, b),       // 1
        entry(0x30, Stage::Pixel, a),       // 2: the first pixel of map a
        entry(0x31, Stage::Pixel, a),       // 3: never taken
        entry(0x10, Stage::Vertex, a),      // 4: the same keys again
        entry(0x11, Stage::Vertex, b),      // 5: pairs with pixel 1
        entry(0x12, Stage::Vertex, {}),     // 6: no pixel with an empty map
        entry(0x13, Stage::Geometry, a),    // 7: ignored
        entry(0x14, Stage::Vertex, {{1, PixelImap::Perspective}}),  // 8: no match
    };
    entries[7].module.varyings = a;
    // Each pair holds indices into entries, not program keys.
    const auto pairs = link_pairs(entries, 200);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].vertex, 0u);
    EXPECT_EQ(pairs[0].pixel, 2u);
    EXPECT_EQ(pairs[1].vertex, 5u);
    EXPECT_EQ(pairs[1].pixel, 1u);

    // An empty pixel map pairs with a vertex entry that feeds nothing.
    entries.push_back(entry(0x40, Stage::Pixel, {}));
    // The new empty pixel entry at index 9 gives vertex 6 its partner. Vertex 8, which writes
    // location 1, still has none.
    EXPECT_EQ(link_pairs(entries, 200).size(), 3u);
    EXPECT_TRUE(link_pairs({}, 200).empty());
}

// All 1000 vertex entries have empty maps, so each one matches the single empty pixel entry. Only
// the limit stops the list.
TEST(LinkPairs, CappedAt200AndAtTheLimit) {
    std::vector<gpu::ShaderCacheEntry> entries{entry(1, Stage::Pixel, {})};
    for (gpu::ProgramKey k = 0; k < 1000; ++k) entries.push_back(entry(0x1000 + k, Stage::Vertex, {}));
    EXPECT_EQ(link_pairs(entries, 200).size(), 200u);
    const auto fifty = link_pairs(entries, 50);
    ASSERT_EQ(fifty.size(), 50u);
    // The pixel occupies index 0, so the 50 pairs use vertices 1..50.
    EXPECT_EQ(fifty.back().vertex, 50u);
}

// The first report falls one period after the start, and a report is due once the given time
// reaches next_at. Each advance steps from the scheduled time rather than from the time of the
// call. Reports stop short of the end.
TEST(ReportSchedule, EveryPeriodBeforeTheEndAndASlowSweepMovesItOnce) {
    using std::chrono::seconds;
    ReportSchedule schedule{seconds(5), seconds(30)};
    EXPECT_FALSE(schedule.due(seconds(4)));
    EXPECT_TRUE(schedule.due(seconds(5)));
    schedule.advance();
    // A sweep that took 7 s: the report due at 10 s comes at 12 s, the next at 15 s.
    EXPECT_TRUE(schedule.due(seconds(12)));
    schedule.advance();
    // 10 + 5 = 15, not 12 + 5 = 17, so a late report does not push the ones after it.
    EXPECT_EQ(schedule.next_at(), seconds(15));
    EXPECT_FALSE(schedule.due(seconds(14)));
    std::vector<std::int64_t> reported{5, 10};
    // The loop runs well past the 30 s end, so 30 and every later time must come out as not due.
    for (std::int64_t t = 15; t <= 40; ++t)
        if (schedule.due(seconds(t))) {
            reported.push_back(t);
            schedule.advance();
        }
    EXPECT_EQ(reported, (std::vector<std::int64_t>{5, 10, 15, 20, 25}));
    // No report remains once 25 s has been taken, since the next one would fall at the 30 s end.
    EXPECT_FALSE(schedule.pending());
}

// The vertex index gives uv (0,0), (2,0) and (0,2) for i = 0, 1 and 2. After uv * 2 - 1 these
// become the corners (-1,-1), (3,-1) and (-1,3), one triangle covering the whole screen at depth
// 0.5.
TEST(PixelVertexShader, NoVaryings) {
    EXPECT_EQ(pixel_vertex_shader({}, "main"),
              "struct Out {\n"
              "@builtin(position) pos: vec4<f32>,\n"
              "}\n"
              "@vertex fn main(@builtin(vertex_index) i: u32) -> Out {\n"
              "var o: Out;\n"
              "let uv = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));\n"
              "o.pos = vec4<f32>(uv * 2.0 - 1.0, 0.5, 1.0);\n"
              "return o;\n"
              "}\n");
    testing::expect_valid_wgsl(pixel_vertex_shader({}, "main"));
}

// Constant maps to flat, Perspective to perspective and ScreenLinear to linear, and each varying
// keeps its location. In these three, with n = location + 1, the constants are n * 0.5, 1/n, n *
// 0.25 and n * 0.1; location 2 gives 1.500, 0.333, 0.750 and 0.300.
TEST(PixelVertexShader, ThreeVaryings) {
    const std::map<std::uint8_t, PixelImap> varyings{
        {0, PixelImap::Constant}, {2, PixelImap::Perspective}, {3, PixelImap::ScreenLinear}};
    const std::string text = pixel_vertex_shader(varyings, "p17f3a");
    EXPECT_EQ(text,
              "struct Out {\n"
              "@builtin(position) pos: vec4<f32>,\n"
              "@location(0) @interpolate(flat) v0: vec4<f32>,\n"
              "@location(2) @interpolate(perspective) v2: vec4<f32>,\n"
              "@location(3) @interpolate(linear) v3: vec4<f32>,\n"
              "}\n"
              "@vertex fn p17f3a(@builtin(vertex_index) i: u32) -> Out {\n"
              "var o: Out;\n"
              "let uv = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));\n"
              "o.pos = vec4<f32>(uv * 2.0 - 1.0, 0.5, 1.0);\n"
              "o.v0 = vec4<f32>(uv.x * 0.500, uv.y * 1.000 - 0.5, (uv.x + uv.y) * 0.250, 0.100);\n"
              "o.v2 = vec4<f32>(uv.x * 1.500, uv.y * 0.333 - 0.5, (uv.x + uv.y) * 0.750, 0.300);\n"
              "o.v3 = vec4<f32>(uv.x * 2.000, uv.y * 0.250 - 0.5, (uv.x + uv.y) * 1.000, 0.400);\n"
              "return o;\n"
              "}\n");
    testing::expect_valid_wgsl(text);
    // An unused kind reads as perspective.
    EXPECT_NE(pixel_vertex_shader({{1, PixelImap::Unused}}, "main").find("@interpolate(perspective) v1"),
              std::string::npos);
}

// Reads the first four bytes as a little-endian 32-bit word, so the vector needs at least four
// bytes.
std::uint32_t first_word(const std::vector<std::uint8_t>& bytes) {
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

// The same seed must give the same bytes on every run. Seeds for texture 0 and texture 7 must give
// different streams.
TEST(PixelInputs, FirstWordsFromTheSeeds) {
    // Computed apart with Python's integers.
    EXPECT_EQ(uniform_buffer_seed(0), 0x3779B97F4A7C1501u);
    EXPECT_EQ(first_word(generator_bytes(uniform_buffer_seed(0), kUniformBufferBytes)), 0xb39b8d6bu);
    EXPECT_EQ(first_word(generator_bytes(kExtraBufferSeed, 16)), 0xb607e706u);
    EXPECT_EQ(first_word(generator_bytes(texture_seed(0), kTextureBytes)), 0xa6b17a15u);
    EXPECT_EQ(first_word(generator_bytes(texture_seed(7), kTextureBytes)), 0x910c494eu);
    const auto buffer3 = generator_bytes(uniform_buffer_seed(3), 16);
    // Bytes 12..15 of the 16 bytes, the fourth word, check a position past the start of the
    // stream.
    EXPECT_EQ(first_word({buffer3.begin() + 12, buffer3.end()}), 0xea9add92u);
    // The output length is exactly the count asked for.
    EXPECT_EQ(generator_bytes(1, kUniformBufferBytes).size(), kUniformBufferBytes);
}

// In these cases bindings 3, 19 and 35 share uniform buffer 3, 15 maps to itself, and 999 falls to
// the extra buffer. Bindings 16 and 17 both map to texture 0, and 31 to texture 7. The descriptor
// range is the size capped at 65536.
TEST(PixelInputs, BindingTableAndRange) {
    for (std::uint32_t binding : {3u, 19u, 35u}) EXPECT_EQ(uniform_buffer_of(binding), 3u) << binding;
    EXPECT_EQ(uniform_buffer_of(999), kExtraBuffer);
    EXPECT_EQ(uniform_buffer_of(15), 15u);
    for (std::uint32_t binding : {16u, 17u}) EXPECT_EQ(texture_of(binding), 0u) << binding;
    EXPECT_EQ(texture_of(31), 7u);
    EXPECT_EQ(uniform_descriptor_range(16384), 16384u);
    EXPECT_EQ(uniform_descriptor_range(65536), 65536u);
    EXPECT_EQ(uniform_descriptor_range(0xFFFFFFFF), 65536u);
}

// Reasons are listed in byte order, so capitalised ones come before lowercase ones, and a repeated
// reason is counted rather than listed twice. An empty tally leaves the line ending in ": ".
TEST(PixelsText, TallyInByteOrderAndEmpty) {
    Tally tally;
    for (const char* reason : {"no target", "drawable", "a backward jump", "Storage bindings", "Depth bindings",
                               "drawable"})
        ++tally[reason];
    EXPECT_EQ(pixels_line(2, 6, tally),
              "pixels       2 pixel programs drawn, of 6: Depth bindings 1, Storage bindings 1, a backward jump 1, "
              "drawable 2, no target 1");
    EXPECT_EQ(pixels_line(0, 0, {}), "pixels       0 pixel programs drawn, of 0: ");
    // A given reason wins. Without one, the second argument chooses between "drawable" and "no
    // target".
    EXPECT_EQ(tally_reason(std::string("a backward jump"), true), "a backward jump");
    EXPECT_EQ(tally_reason(std::nullopt, true), "drawable");
    EXPECT_EQ(tally_reason(std::nullopt, false), "no target");
}

// Only the first four bytes are compared, so 1 vs 1, 2 vs 9, 3 vs 3 and 4 vs 9 give 2. The
// trailing 7, 7 of b are ignored, and an empty side gives 0.
TEST(PixelsText, DifferingBytesWithinTheShorterLength) {
    const std::vector<std::uint8_t> a{1, 2, 3, 4};
    const std::vector<std::uint8_t> b{1, 9, 3, 9, 7, 7};
    EXPECT_EQ(differing_bytes(a, b), 2u);
    EXPECT_EQ(differing_bytes(a, a), 0u);
    EXPECT_EQ(differing_bytes({}, b), 0u);
}

// Keys print as 16 hex digits in ascending order, each followed by its count. The time prints with
// one decimal, so 1.25 shows as 1.2, and the "first after" clause appears only when a time is
// given.
TEST(PixelsText, BackgroundLines) {
    EXPECT_EQ(background_draws_line(0, {}, 0, std::nullopt),
              "  0 draws in 30 s: 0 of 0 pipelines gave other pixels than when just linked");
    EXPECT_EQ(background_draws_line(90, {{0x2b, 3}, {0x1a, 1}}, 4, 1.25),
              "  90 draws in 30 s: 2 of 4 pipelines gave other pixels than when just linked "
              "(000000000000001a x1 000000000000002b x3), first after 1.2 s");
    EXPECT_EQ(relinked_line({}), "  just linked again, against the first link: 0 give other pixels");
    const std::vector<gpu::ProgramKey> keys{0xabc, 0x1};
    // relinked_line keeps the keys in the order given: 0xabc stays ahead of 0x1.
    EXPECT_EQ(relinked_line(keys),
              "  just linked again, against the first link: 2 give other pixels (0000000000000abc 0000000000000001)");
}

}  // namespace
}  // namespace vantorel::tools::vk_probe
