/*
 * Probes how the device hands an R32G32B32A32_UINT vertex attribute to a shader input declared
 * vec4<f32>. draw_attribute builds one whole pipeline from two fixed WGSL shaders and fills a host
 * buffer with the same attribute for all three vertices. It then draws one triangle over the whole
 * target through draw_and_read and takes the four words of the centre pixel. vertex_input_reading
 * sorts those words against the raw attribute and its integer-to-float conversion.
 * run_vertex_input_part draws only when the device reports legacy vertex attributes, and prints
 * one line either way.
 */
#include "tools/vk_probe/vertex_input.hpp"

#include <cstring>

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "common/output.hpp"
#include "tools/vk_probe/modules.hpp"
#include "tools/vk_probe/results.hpp"
#include "tools/vk_probe/toolkit.hpp"

namespace vantorel::tools::vk_probe {
namespace {

// Vertex index 0, 1, 2 gives uv (0,0), (2,0), (0,2) and positions (-1,-1), (3,-1), (-1,3): one
// triangle that covers the whole 64 x 64 target. The flat output passes the attribute on without
// interpolation.
constexpr std::string_view kVertexShader =
    "struct Out {\n"
    "@builtin(position) pos: vec4<f32>,\n"
    "@location(0) @interpolate(flat) v: vec4<f32>,\n"
    "}\n"
    "@vertex fn main(@builtin(vertex_index) i: u32, @location(0) a: vec4<f32>) -> Out {\n"
    "var o: Out;\n"
    "let uv = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));\n"
    "o.pos = vec4<f32>(uv * 2.0 - 1.0, 0.5, 1.0);\n"
    "o.v = a;\n"
    "return o;\n"
    "}\n";

// Writes the flat input straight into target 0, so the read pixel holds exactly what the vertex
// stage received.
constexpr std::string_view kFragmentShader =
    "@fragment fn main(@location(0) @interpolate(flat) v: vec4<f32>) -> @location(0) vec4<f32> {\n"
    "return v;\n"
    "}\n";

// Stops the build whenever either shader text changes length, so any edit to a text must also
// update these counts.
static_assert(kVertexShader.size() == 311 && kFragmentShader.size() == 104);

// The pixel at column 32, row 32 of the 64 x 64 target.
constexpr std::size_t kReadOffset = (32 * kTargetSide + 32) * 16;
constexpr VkBufferUsageFlags kVertexBufferUsage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
constexpr VkFormat kAttributeFormat = VK_FORMAT_R32G32B32A32_UINT;

// Each word is taken as an unsigned integer, converted to the nearest float, and kept as its bit
// pattern. For example, 7 becomes 7.0f with bits 0x40E00000, and 0xFFFFFFFF rounds to
// 4294967296.0f with bits 0x4F800000.
std::array<std::uint32_t, 4> converted_attribute() {
    std::array<std::uint32_t, 4> words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        const float value = float(kVertexAttribute[i]);
        std::memcpy(&words[i], &value, sizeof value);
    }
    return words;
}

std::string words_text(const std::array<std::uint32_t, 4>& words) { return debug_hex_text(words, 8); }

Result<std::array<std::uint32_t, 4>> draw_attribute(const ProbeDevice& device) {
    auto vertex = build_fixed_module(kVertexShader, gpu::Stage::Vertex, "main");
    if (!vertex) return tl::unexpected(vertex.error());
    auto fragment = build_fixed_module(kFragmentShader, gpu::Stage::Pixel, "main");
    if (!fragment) return tl::unexpected(fragment.error());
    // Both layouts are empty because neither shader declares a binding, and no descriptor set is
    // passed to the draw.
    auto set0 = create_set_layout(device, nullptr);
    if (!set0) return tl::unexpected(set0.error());
    auto set1 = create_set_layout(device, nullptr);
    if (!set1) return tl::unexpected(set1.error());
    auto layout = create_pipeline_layout(device, set0->get(), set1->get(), true);
    if (!layout) return tl::unexpected(layout.error());
    auto cache = create_pipeline_cache(device);
    if (!cache) return tl::unexpected(cache.error());
    PieceRequest request;
    request.modules = {&*vertex, &*fragment};
    request.layout = layout->get();
    request.cache = cache->get();
    auto pipeline = create_pipeline_piece(device, request);
    if (!pipeline) return fail(vk_error_text("pipeline", pipeline.error()));
    // 48 bytes: three vertices at VertexFeed's stride of 16, one 16-byte attribute each. Identical
    // vertices make the flat value the same whichever vertex provokes it.
    auto buffer = create_host_buffer(device, 3 * sizeof kVertexAttribute, kVertexBufferUsage);
    if (!buffer) return tl::unexpected(buffer.error());
    for (std::size_t vertex_index = 0; vertex_index < 3; ++vertex_index)
        std::memcpy(static_cast<std::uint8_t*>(buffer->data()) + vertex_index * sizeof kVertexAttribute, kVertexAttribute.data(),
                    sizeof kVertexAttribute);
    auto bytes = draw_and_read(device, DrawInput{pipeline->get()}, layout->get(), std::nullopt, 1,
                               VertexFeed{buffer->buffer.get(), kAttributeFormat});
    // Released whether the draw worked or not, in this order.
    buffer->buffer.reset();
    buffer->mapping.reset();
    buffer->memory.reset();
    pipeline->reset();
    layout->reset();
    set0->reset();
    set1->reset();
    cache->reset();
    if (!bytes) return tl::unexpected(bytes.error());
    std::array<std::uint32_t, 4> read{};
    // kReadOffset is (32 x 64 + 32) x 16 = 33280, the centre pixel, which the full-target triangle
    // covers. Its four floats are copied as raw words, not converted.
    std::memcpy(read.data(), bytes->data() + kReadOffset, sizeof read);
    return read;
}

}  // namespace

// For these four words the raw and converted patterns differ (7 against 0x40E00000), so at most
// one of the first two answers can match.
std::string_view vertex_input_reading(const std::array<std::uint32_t, 4>& read) {
    if (read == kVertexAttribute) return "the bits as they are";
    if (read == converted_attribute()) return "the integers converted to floats";
    return "neither the bits nor the integers converted";
}

std::optional<std::string> run_vertex_input_part(const ProbeDevice& device) {
    if (!device.legacy_vertex_attributes) {
        // Without legacy vertex attributes an integer format read as vec4<f32> is
        // undefined behaviour: nothing is drawn.
        print_out("vertex-input attribute {} not read: R32G32B32A32_UINT as vec4<f32> is undefined without legacy vertex "
                  "attributes (legacy vertex attributes false)\n",
                  words_text(kVertexAttribute));
        return std::nullopt;
    }
    auto read = draw_attribute(device);
    // Only a failed build or draw yields a text; a skipped run and a printed run both yield
    // nothing.
    if (!read) return read.error().message;
    print_out("vertex-input attribute {} read as vec4<f32>: {} ({}; legacy vertex attributes {})\n", words_text(kVertexAttribute),
              words_text(*read), vertex_input_reading(*read), device.legacy_vertex_attributes);
    return std::nullopt;
}

}  // namespace vantorel::tools::vk_probe
