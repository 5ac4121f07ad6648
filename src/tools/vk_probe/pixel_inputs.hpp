// The made-up but fixed inputs with which the pixels part draws a game pixel
// program on its own: a vertex shader that covers the target with one triangle
// and feeds every varying, sixteen uniform buffers and an extra one, eight
// textures of pseudo-random data, and the table from binding numbers to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/program_framing.hpp"

namespace vantorel::tools::vk_probe {

inline constexpr std::size_t kUniformBuffers = 16;
inline constexpr std::size_t kInputTextures = 8;
inline constexpr std::uint32_t kUniformBufferBytes = 65536;
inline constexpr std::uint32_t kExtraBufferBinding = 999;
// The extra buffer in the binding table, after the sixteen numbered ones.
inline constexpr std::size_t kExtraBuffer = kUniformBuffers;
inline constexpr std::uint32_t kTextureSide = 64;
inline constexpr std::uint32_t kTextureBytes = kTextureSide * kTextureSide * 4;

// The WGSL vertex shader for a pixel program's varyings (input location to
// interpolation), with `entry` as its entry point's name.
std::string pixel_vertex_shader(const std::map<std::uint8_t, gpu::PixelImap>& varyings, std::string_view entry);

// The xorshift generator (shifts 13, 7, 17) on a 64-bit state; each step gives
// the low 32 bits of the new state.
struct Xorshift {
    std::uint64_t state;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return std::uint32_t(state);
    }
};

// `bytes` / 4 words of the generator from `seed`, little-endian.
std::vector<std::uint8_t> generator_bytes(std::uint64_t seed, std::size_t bytes);

std::uint64_t uniform_buffer_seed(std::size_t buffer);
inline constexpr std::uint64_t kExtraBufferSeed = 0x826F4556B1E0E58D;
std::uint64_t texture_seed(std::size_t texture);

// Which buffer a uniform binding reads: 0 to 15, or kExtraBuffer for 999.
std::size_t uniform_buffer_of(std::uint32_t binding);
// Which texture a sampled-image binding reads: 0 to 7.
std::size_t texture_of(std::uint32_t binding);
// The range of every uniform descriptor: the buffer's size, or less when the
// device cannot bind that much.
std::uint32_t uniform_descriptor_range(std::uint32_t max_uniform_buffer_range);

}  // namespace vantorel::tools::vk_probe
