// Programs and a shader cache for the probe's link and pixels tests: a vertex
// program writing output 0, a pixel program reading input 0 and writing target
// 0, and a cache in which the two make one pair, the vertex entry twice.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../gpu/shader_program.hpp"
#include "gpu/shader/module.hpp"
#include "gpu/shader/translate_error.hpp"
#include "shader_cache_writer.hpp"

namespace vantorel::testing {

// A pixel program that writes target 0 and reads attribute 0 (x, perspective);
// SPH word 1 changes its key only.
inline std::vector<std::uint8_t> probe_pixel_program(std::uint32_t sph_word_1 = 1) {
    gpu::SphWords sph = test::sph_of(test::kPixelSph);
    sph[1] = sph_word_1;
    sph[6] = 2;
    sph[18] = 0xf;
    return test::program_bytes(&sph, {});
}

// A vertex program that writes output location 0.
inline std::vector<std::uint8_t> probe_vertex_program() {
    gpu::SphWords sph = test::sph_of(test::kVertexSph);
    sph[13] = 0xfu << 16;
    return test::program_bytes(&sph, {});
}

inline gpu::TranslatedModule translated(const std::vector<std::uint8_t>& bytes,
                                        const gpu::TranslateOptions& options = {}) {
    auto module = gpu::emit_wgsl_module(bytes, options);
    EXPECT_TRUE(module.has_value()) << gpu::display_translate_error(module.error());
    return module ? *module : gpu::TranslatedModule{};
}

// Writes `shaders/build/{name}` holding the record.
inline void save_entry(const std::filesystem::path& shaders, const std::string& name,
                       const std::vector<std::uint8_t>& code, const gpu::TranslateOptions& options,
                       const gpu::TranslatedModule& module) {
    gpu::CacheRecord record;
    record.code = code;
    record.options = options;
    record.module = module;
    save_cache_file(shaders, "build", name, cache_file(encode_cache_record(record)));
}

// A cache with one vertex entry whose map is the pixel entry's varyings, and the
// same vertex key again under another file name. Gives the two keys.
inline std::pair<gpu::ProgramKey, gpu::ProgramKey> write_pair_cache(const std::filesystem::path& shaders) {
    const auto pixel = translated(probe_pixel_program());
    gpu::TranslateOptions vertex_options;
    vertex_options.output_interpolation = pixel.varyings;
    EXPECT_EQ(pixel.varyings.size(), 1u);
    const auto vertex = translated(probe_vertex_program(), vertex_options);
    save_entry(shaders, fmt::format("{:016x}.bin", vertex.key), probe_vertex_program(), vertex_options, vertex);
    save_entry(shaders, fmt::format("{:016x}-variant.bin", vertex.key), probe_vertex_program(), vertex_options, vertex);
    save_entry(shaders, fmt::format("{:016x}.bin", pixel.key), probe_pixel_program(), {}, pixel);
    return {vertex.key, pixel.key};
}

}  // namespace vantorel::testing
