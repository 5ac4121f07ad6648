// Modules written to SPIR-V and run on the software Vulkan driver, with their
// results computed here: buffers, WGSL's integer and conversion semantics,
// workgroup memory, clamped indices, texture atomics, subgroup operations and
// one draw. Without a Vulkan 1.3 device the tests skip with the reason.
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "vulkan_harness.hpp"
#include "wgsl/check.hpp"
#include "wgsl/parser.hpp"
#include "wgsl/spirv.hpp"
#include "wgsl_hook.hpp"

namespace vantorel::wgsl {
namespace {

using testing::GpuBinding;
using testing::VulkanHarness;

// Opens the harness on the first call and hands every later test the same one. The pointer is null
// when no device opened, and why_not holds what open reported.
testing::VulkanHarness* harness() {
    static std::string why_not;
    static std::unique_ptr<VulkanHarness> h = VulkanHarness::open(why_not);
    return h.get();
}

// Skips the calling test when harness() is null, so each test invokes it before it touches the
// harness.
#define NEED_VULKAN()                                                                    \
    if (!harness()) GTEST_SKIP() << "needs a Vulkan 1.3 device (scripts/setup unpacks one into target/mesa)"

// Validates the text, then parses, checks and writes SPIR-V, taking std::get at each step. A step
// that returns a diagnostic instead makes std::get throw std::bad_variant_access, which fails the
// test. The entry point is named main, and adjust is passed through to write_spirv.
std::vector<std::uint32_t> spirv(const std::string& text, Stage stage, bool adjust = true) {
    testing::expect_valid_wgsl(text);
    auto tree = parse(text);
    auto module = check(std::move(std::get<SyntaxTree>(tree)));
    auto words = write_spirv(std::get<TypedModule>(module), {"main", stage, adjust, true, true});
    return std::get<std::vector<std::uint32_t>>(words);
}

// Float results are compared as bit patterns, so an expected value must match exactly, sign
// included.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(WgslExecution, DoublesAStorageBuffer) {
    NEED_VULKAN();
    const auto words = spirv(
        "@group(0) @binding(0) var<storage, read_write> data: array<u32>;\n"
        "@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3<u32>) {\n"
        "  if id.x < arrayLength(&data) { data[id.x] = data[id.x] * 2u; }\n"
        "}\n",
        Stage::Compute);
    // 100 u32 values take 400 bytes. Two workgroups of 64 make 128 invocations, and the
    // arrayLength guard keeps the top 28 from writing.
    testing::GpuBuffer& data = harness()->buffer(100 * 4);
    auto* values = static_cast<std::uint32_t*>(data.data);
    // The values 1, 4, 7, ... differ per element, so a skipped or misplaced write shows up.
    for (std::uint32_t i = 0; i < 100; ++i) values[i] = i * 3 + 1;
    // dispatch returns an empty string on success. The last argument is the number of workgroups.
    ASSERT_EQ(harness()->dispatch(words, "main", {{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &data}}, 2), "");
    for (std::uint32_t i = 0; i < 100; ++i) EXPECT_EQ(values[i], (i * 3 + 1) * 2) << i;
}

// Every operand comes from the buffer, so that nothing is folded before it runs.
TEST(WgslExecution, IntegerAndConversionSemantics) {
    NEED_VULKAN();
    const auto words = spirv(
        "@group(0) @binding(0) var<storage, read> i: array<u32, 16>;\n"
        "@group(0) @binding(1) var<storage, read_write> o: array<u32, 32>;\n"
        "fn s(k: u32) -> i32 { return bitcast<i32>(i[k]); }\n"
        "fn f(k: u32) -> f32 { return bitcast<f32>(i[k]); }\n"
        "@compute @workgroup_size(1) fn main() {\n"
        "  o[0] = i[0] << i[1];\n"
        "  o[1] = i[0] << i[2];\n"
        "  o[2] = i[0] << i[3];\n"
        "  o[3] = i[12] >> i[3];\n"
        "  o[4] = bitcast<u32>(s(12) >> i[3]);\n"
        "  o[5] = i[13] / i[4];\n"
        "  o[6] = i[13] % i[4];\n"
        "  o[7] = bitcast<u32>(s(5) / s(6));\n"
        "  o[8] = bitcast<u32>(s(5) % s(6));\n"
        "  o[9] = bitcast<u32>(s(14) / s(4));\n"
        "  o[10] = bitcast<u32>(i32(f(7)));\n"
        "  o[11] = u32(f(7));\n"
        "  o[12] = bitcast<u32>(i32(f(8)));\n"
        "  o[13] = bitcast<u32>(i32(f(9)));\n"
        "  o[14] = u32(f(8));\n"
        "  o[15] = u32(f(9));\n"
        "  o[16] = bitcast<u32>(i32(f(10)));\n"
        "  o[17] = u32(f(10));\n"
        "  o[18] = extractBits(i[12], i[11], 8u);\n"
        "  o[19] = extractBits(i[12], 28u, i[11]);\n"
        "  o[20] = bitcast<u32>(extractBits(s(12), 28u, i[11]));\n"
        "  o[21] = firstLeadingBit(i[4]);\n"
        "  o[22] = bitcast<u32>(firstLeadingBit(s(6)));\n"
        "  o[23] = bitcast<u32>(firstLeadingBit(s(14)));\n"
        "  o[24] = reverseBits(i[0]);\n"
        "  o[25] = pack2x16float(vec2<f32>(f32(i[0]), -2.0 * f32(i[0])));\n"
        "  let h = unpack2x16float(i[15]);\n"
        "  o[26] = bitcast<u32>(h.x);\n"
        "  o[27] = bitcast<u32>(h.y);\n"
        "  o[28] = bitcast<u32>(round(f32(i[13]) * 0.5 - 1.0));\n"
        "  o[29] = bitcast<u32>(round(f32(i[13]) * 0.5));\n"
        "  o[30] = bitcast<vec2<u32>>(vec2<f32>(f(10), 1.0)).x;\n"
        "}\n",
        Stage::Compute);
    testing::GpuBuffer& in = harness()->buffer(16 * 4);
    testing::GpuBuffer& out = harness()->buffer(32 * 4);
    // Index by index: 1; shift amounts 31, 32 and 33; a zero divisor; the i32 minimum; all ones,
    // which is i32 -1; three float bit patterns read through f(); 3e9 as f32; 100 for extractBits;
    // an alternating nibble pattern; 7; -5; and two packed halves.
    const std::uint32_t inputs[16] = {1, 31, 32, 33, 0, 0x80000000u, 0xffffffffu, 0x7fc00000u,
                                      0x7f800000u, 0xff800000u, bits(3e9f), 100, 0xf0f0f0f0u, 7, std::uint32_t(-5), 0x3c00c000u};
    std::memcpy(in.data, inputs, sizeof inputs);
    ASSERT_EQ(harness()->dispatch(words, "main", {{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &in}, {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &out}}, 1), "");
    const auto* o = static_cast<const std::uint32_t*>(out.data);
    // WGSL: shift amounts modulo 32; x / 0 == x, x % 0 == 0, i32 min / -1 == i32 min and
    // % gives 0; float to integer rounds toward zero, clamps to [-2^31, 2^31 - 128]
    // or [0, 2^32 - 256], NaN gives 0; extractBits clamps offset and count to the
    // 32 bits; firstLeadingBit of 0 and -1 is -1; round is half to even.
    const auto shl = [](std::uint32_t x, std::uint32_t s) { return x << (s & 31); };
    // Worked traces: 1 << 32 and 1 << 33 shift by 0 and 1. 7 / 0 is 7 and 7 % 0 is 0.
    // extractBits(x, 100, 8) clamps the offset to 32, leaving no bits, while extractBits(x, 28,
    // 100) keeps the top 4 bits, 0xf, whose signed form extends to -1. firstLeadingBit(-5) is 2,
    // its highest 0 bit. Packing puts 1.0 in the low half and -2.0 in the high half. round(2.5) is
    // 2 and round(3.5) is 4.
    const std::uint32_t expected[31] = {
        shl(1, 31), shl(1, 32), shl(1, 33), 0xf0f0f0f0u >> 1, std::uint32_t(std::int32_t(0xf0f0f0f0u) >> 1),
        7, 0, 0x80000000u, 0, std::uint32_t(-5),
        0, 0, 2147483520u, 0x80000000u, 4294967040u, 0,
        2147483520u, 3000000000u,
        0, 0xf, 0xffffffffu,
        0xffffffffu, 0xffffffffu, 2,
        0x80000000u, 0xc0003c00u, bits(-2.0f), bits(1.0f),
        bits(2.0f), bits(4.0f), bits(3e9f)};
    // Only o[0] to o[30] are checked, and the shader writes no o[31].
    for (std::size_t k = 0; k < std::size(expected); ++k) EXPECT_EQ(o[k], expected[k]) << "o[" << k << "]";
}

TEST(WgslExecution, WorkgroupMemoryStartsAtZeroAndSumsBehindABarrier) {
    NEED_VULKAN();
    const auto words = spirv(
        "var<workgroup> sum: atomic<u32>;\n"
        "var<workgroup> untouched: array<u32, 4>;\n"
        "@group(0) @binding(0) var<storage, read_write> out: array<u32, 8>;\n"
        "@compute @workgroup_size(32) fn main(@builtin(local_invocation_index) i: u32, @builtin(workgroup_id) wg: vec3<u32>) {\n"
        "  atomicAdd(&sum, i + 1u);\n"
        "  workgroupBarrier();\n"
        "  if i == 0u { out[wg.x * 2u] = atomicLoad(&sum); out[wg.x * 2u + 1u] = untouched[wg.x]; }\n"
        "}\n",
        Stage::Compute);
    // Two words per workgroup: the atomic sum at 2·wg and the untouched element at 2·wg+1.
    testing::GpuBuffer& out = harness()->buffer(8 * 4);
    // Four workgroups, so wg.x runs from 0 to 3 and stays inside untouched's four elements.
    ASSERT_EQ(harness()->dispatch(words, "main", {{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &out}}, 4), "");
    const auto* o = static_cast<const std::uint32_t*>(out.data);
    for (int g = 0; g < 4; ++g) {
        // Each of the 32 invocations adds its index plus 1, so the sum is 1 + ... + 32 = 528. That
        // result needs a zero start and every add done before invocation 0 reads the sum past the
        // barrier.
        EXPECT_EQ(o[g * 2], 32u * 33u / 2) << g;
        // Nothing writes untouched, so 0 here shows that workgroup memory starts at zero.
        EXPECT_EQ(o[g * 2 + 1], 0u) << g;
    }
}

TEST(WgslExecution, DynamicIndicesAreClampedToTheLastElement) {
    NEED_VULKAN();
    const auto words = spirv(
        "@group(0) @binding(0) var<storage, read_write> io: array<u32, 8>;\n"
        "@compute @workgroup_size(1) fn main() {\n"
        "  var a = array<u32, 4>(10u, 11u, 12u, 13u);\n"
        "  let v = vec4<u32>(20u, 21u, 22u, 23u);\n"
        "  let k = io[0];\n"
        "  io[1] = a[k];\n"
        "  io[2] = v[k];\n"
        "  a[k] = 99u;\n"
        "  io[3] = a[3];\n"
        "  let j = bitcast<i32>(io[4]);\n"
        "  io[5] = a[j] + v[j];\n"
        "  io[6] = array<u32, 3>(30u, 31u, 32u)[k];\n"
        "}\n",
        Stage::Compute);
    testing::GpuBuffer& io = harness()->buffer(8 * 4);
    auto* v = static_cast<std::uint32_t*>(io.data);
    v[0] = 7;
    v[4] = 0xffffffffu;
    // k = 7 is past the four elements, so the reads give a[3] = 13 and v[3] = 23, and the store
    // lands in a[3], which reads back as 99. j = -1 is clamped the same way, giving 99 + 23, and
    // the three-element constant array yields its last element, 32.
    ASSERT_EQ(harness()->dispatch(words, "main", {{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &io}}, 1), "");
    EXPECT_EQ(v[1], 13u);
    EXPECT_EQ(v[2], 23u);
    EXPECT_EQ(v[3], 99u);
    EXPECT_EQ(v[5], 99u + 23u);
    EXPECT_EQ(v[6], 32u);
}

TEST(WgslExecution, TextureAtomicAddOnAnR32uintImage) {
    NEED_VULKAN();
    const auto words = spirv(
        "@group(0) @binding(0) var img: texture_storage_2d<r32uint, atomic>;\n"
        "@compute @workgroup_size(4, 4) fn main(@builtin(local_invocation_id) l: vec3<u32>) {\n"
        "  textureAtomicAdd(img, vec2<u32>(l.x & 1u, 0u), l.y + 1u);\n"
        "}\n",
        Stage::Compute);
    // A 4 by 4 R32_UINT storage image, of which only texels (0, 0) and (1, 0) are written.
    testing::GpuImage& image = harness()->image(4, 4, VK_FORMAT_R32_UINT, 4, VK_IMAGE_USAGE_STORAGE_BIT);
    // A storage image binding leaves the buffer field null and passes the image after it.
    ASSERT_EQ(harness()->dispatch(words, "main", {{0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, nullptr, &image}}, 1), "");
    const std::vector<std::uint8_t> bytes = harness()->download(image);
    std::vector<std::uint32_t> texels(16);
    // 16 texels of 4 bytes each.
    std::memcpy(texels.data(), bytes.data(), 64);
    std::vector<std::uint32_t> expected(16, 0);
    // Invocation (x, y) adds y + 1 to texel x & 1 of row 0, so texels 0 and 1 each get 2 × (1 + 2
    // + 3 + 4) = 20. The other 14 texels are expected to stay 0.
    for (std::uint32_t x = 0; x < 4; ++x)
        for (std::uint32_t y = 0; y < 4; ++y) expected[x & 1] += y + 1;
    EXPECT_EQ(texels, expected);
}

TEST(WgslExecution, SubgroupBallotShuffleXorAndQuadSwaps) {
    NEED_VULKAN();
    const VkPhysicalDeviceSubgroupProperties& sub = harness()->subgroup();
    const VkSubgroupFeatureFlags needed = VK_SUBGROUP_FEATURE_BALLOT_BIT | VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_QUAD_BIT;
    // Ballot, shuffle and quad operations must all be supported, and in the compute stage, or the
    // test skips.
    if ((sub.supportedOperations & needed) != needed || !(sub.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT))
        GTEST_SKIP() << "the device reports no ballot, shuffle and quad operations in compute shaders";
    const auto words = spirv(
        "@group(0) @binding(0) var<storage, read_write> out: array<u32, 160>;\n"
        "@compute @workgroup_size(32) fn main(@builtin(local_invocation_index) i: u32, @builtin(subgroup_invocation_id) lane: u32) {\n"
        "  out[i] = lane;\n"
        "  out[32u + i] = subgroupBallot((lane & 1u) == 1u).x;\n"
        "  out[64u + i] = subgroupShuffleXor(lane, 1u);\n"
        "  out[96u + i] = quadSwapX(lane) | (quadSwapY(lane) << 8u);\n"
        "  out[128u + i] = quadSwapDiagonal(lane);\n"
        "}\n",
        Stage::Compute);
    testing::GpuBuffer& out = harness()->buffer(160 * 4);
    ASSERT_EQ(harness()->dispatch(words, "main", {{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &out}}, 1), "");
    const auto* o = static_cast<const std::uint32_t*>(out.data);
    const std::uint32_t size = sub.subgroupSize;
    // Ballot's .x holds lanes 0 to 31, so a subgroup of 16 gives 0xaaaa. The size >= 32 branch
    // avoids shifting 1u by 32, which C++ leaves undefined.
    const std::uint32_t odd_lanes = size >= 32 ? 0xaaaaaaaau : 0xaaaaaaaau & ((1u << size) - 1);
    for (std::uint32_t i = 0; i < 32; ++i) {
        // The lane is read back from the shader rather than assumed equal to i, since the device
        // decides how invocations map to lanes.
        const std::uint32_t lane = o[i];
        EXPECT_EQ(o[32 + i], odd_lanes) << i;
        EXPECT_EQ(o[64 + i], lane ^ 1) << i;
        // quadSwapX flips bit 0 of the lane and quadSwapY flips bit 1, packed into bytes 0 and 1.
        // For example, lane 5 gives 4 | (7 << 8).
        EXPECT_EQ(o[96 + i], (lane ^ 1) | ((lane ^ 2) << 8)) << i;
        // The diagonal swap flips both bits, so lane 5 trades with lane 6.
        EXPECT_EQ(o[128 + i], lane ^ 3) << i;
    }
}

// A triangle over the upper half of WGSL's clip space (y > 0): with the
// coordinate flag it covers the top rows of the image (row 0 first), without
// it the bottom rows. A flat varying arrives bit for bit; a perspective one
// (equal to clip x, with w = 1) is the pixel centre's x.
TEST(WgslExecution, OneDrawWithAndWithoutTheCoordinateFlag) {
    NEED_VULKAN();
    const std::string vertex =
        "struct Out { @builtin(position) pos: vec4<f32>, @location(0) @interpolate(flat) id: u32, @location(1) t: f32 }\n"
        "@vertex fn main(@builtin(vertex_index) i: u32) -> Out {\n"
        "  let p = array<vec2<f32>, 3>(vec2<f32>(-1.0, 0.0), vec2<f32>(3.0, 0.0), vec2<f32>(-1.0, 2.0))[i];\n"
        "  return Out(vec4<f32>(p, 0.5, 1.0), 0xdeadbeefu, p.x);\n"
        "}\n";
    const std::string fragment =
        "@fragment fn main(@location(0) @interpolate(flat) id: u32, @location(1) t: f32) -> @location(0) vec4<u32> {\n"
        "  return vec4<u32>(id, bitcast<u32>(t), 1u, 0u);\n"
        "}\n";
    // The fragment shader is built once, because only the vertex shader depends on the flag.
    const auto fs = spirv(fragment, Stage::Fragment);
    for (const bool flag : {true, false}) {
        // The flag is spirv's adjust argument.
        const auto vs = spirv(vertex, Stage::Vertex, flag);
        testing::GpuImage& target = harness()->image(8, 8, VK_FORMAT_R32G32B32A32_UINT, 16, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        // Three vertices make the one triangle.
        ASSERT_EQ(harness()->draw(vs, "main", fs, "main", target, 3), "");
        const std::vector<std::uint8_t> bytes = harness()->download(target);
        for (std::uint32_t row = 0; row < 8; ++row) {
            // Rows 0 to 3 of the 8 are covered when the flag is set, and rows 4 to 7 without it.
            const bool covered = flag ? row < 4 : row >= 4;
            for (std::uint32_t column = 0; column < 8; ++column) {
                std::uint32_t texel[4];
                // Each texel is four u32 values, 16 bytes, laid out row by row from row 0.
                std::memcpy(texel, bytes.data() + (row * 8 + column) * 16, 16);
                EXPECT_EQ(texel[2], covered ? 1u : 0u) << "flag " << flag << " row " << row << " column " << column;
                if (!covered) continue;
                EXPECT_EQ(texel[0], 0xdeadbeefu);
                // Clip x at the centre of each column: column 0 gives 1/8 - 1 = -0.875 and column
                // 7 gives 0.875.
                const float x = (2.0f * float(column) + 1.0f) / 8.0f - 1.0f;
                EXPECT_NEAR(std::bit_cast<float>(texel[1]), x, 1e-5f) << "column " << column;
            }
        }
    }
}

}  // namespace
}  // namespace vantorel::wgsl
