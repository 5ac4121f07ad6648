/*
 * Builds the fixed inputs a pixel program is drawn with. These are WGSL vertex text that feeds
 * each varying, seeded pseudo-random bytes for the buffers and textures, and the maps from binding
 * numbers to those resources. Each seed comes from an index through a fixed formula, so the same
 * buffer or texture gets the same bytes on every run.
 */
#include "tools/vk_probe/pixel_inputs.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vantorel::tools::vk_probe {
namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15;

std::string_view interpolation_of(gpu::PixelImap kind) {
    switch (kind) {
        case gpu::PixelImap::Constant: return "flat";
        case gpu::PixelImap::ScreenLinear: return "linear";
        default: return "perspective";
    }
}

// One varying's value at the vertex: each location gets its own slopes, from
// x = location + 1 in 32-bit floats.
std::string varying_line(std::uint8_t location) {
    // For location 0, x = 1 gives the slopes 0.500, 1.000, 0.250 and 0.100. For location 3, x = 4
    // gives 2.000, 0.250, 1.000 and 0.400.
    const float x = float(location) + 1.0f;
    return fmt::format("o.v{} = vec4<f32>(uv.x * {:.3f}, uv.y * {:.3f} - 0.5, (uv.x + uv.y) * {:.3f}, {:.3f});\n",
                       location, double(x * 0.5f), double(1.0f / x), double(x * 0.25f), double(x * 0.1f));
}

}  // namespace

std::string pixel_vertex_shader(const std::map<std::uint8_t, gpu::PixelImap>& varyings, std::string_view entry) {
    std::string text = "struct Out {\n@builtin(position) pos: vec4<f32>,\n";
    for (const auto& [location, kind] : varyings)
        text += fmt::format("@location({0}) @interpolate({1}) v{0}: vec4<f32>,\n", location, interpolation_of(kind));
    text += "}\n";
    text += fmt::format("@vertex fn {}(@builtin(vertex_index) i: u32) -> Out {{\n", entry);
    text += "var o: Out;\n";
    // Vertices 0, 1 and 2 give uv (0,0), (2,0) and (0,2), and so positions (-1,-1), (3,-1) and
    // (-1,3): one triangle that covers the whole target.
    text += "let uv = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));\n";
    text += "o.pos = vec4<f32>(uv * 2.0 - 1.0, 0.5, 1.0);\n";
    for (const auto& entry_varying : varyings) text += varying_line(entry_varying.first);
    text += "return o;\n}\n";
    return text;
}

std::vector<std::uint8_t> generator_bytes(std::uint64_t seed, std::size_t bytes) {
    // The size is rounded down to whole words: 10 bytes give 8, and fewer than 4 give none.
    std::vector<std::uint8_t> out(bytes / 4 * 4);
    Xorshift generator{seed};
    for (std::size_t i = 0; i < out.size(); i += 4) {
        const std::uint32_t word = generator.next();
        for (std::size_t b = 0; b < 4; ++b) out[i + b] = std::uint8_t(word >> (8 * b));
    }
    return out;
}

std::uint64_t uniform_buffer_seed(std::size_t buffer) {
    // The odd product plus an even constant stays odd, so the state is never zero, a state from
    // which xorshift would only ever give zeros.
    return ((std::uint64_t(buffer) * kGolden) | 1) + 0x3779B97F4A7C1500;
}

std::uint64_t texture_seed(std::size_t texture) {
    return ((std::uint64_t(texture) * kGolden) | 1) + 0x6EF372FE94F82A00;
}

// Bindings above 15 other than 999 wrap around, so binding 18 reads buffer 2.
std::size_t uniform_buffer_of(std::uint32_t binding) {
    return binding == kExtraBufferBinding ? kExtraBuffer : std::size_t(binding & 15);
}

// Binding 5 reads texture 2, and binding 17 wraps to texture 0.
std::size_t texture_of(std::uint32_t binding) { return std::size_t((binding >> 1) & 7); }

std::uint32_t uniform_descriptor_range(std::uint32_t max_uniform_buffer_range) {
    return std::min(kUniformBufferBytes, max_uniform_buffer_range);
}

}  // namespace vantorel::tools::vk_probe
