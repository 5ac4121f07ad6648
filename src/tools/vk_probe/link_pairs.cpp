/*
 * Pairs the vertex entries of a shader cache with pixel entries. It first maps each set of pixel
 * varyings to the index of a pixel entry, then looks up each vertex's output interpolation map in
 * it. A set of key pairs drops repeats, and `cap` bounds the result.
 */
#include "tools/vk_probe/link_pairs.hpp"

#include <map>
#include <set>
#include <utility>

namespace vantorel::tools::vk_probe {

std::vector<gpu::ProgramPair> link_pairs(std::span<const gpu::ShaderCacheEntry> entries, std::size_t cap) {
    // `emplace` leaves an existing key untouched, so for equal varyings the earliest pixel entry
    // is the one kept.
    std::map<std::map<std::uint8_t, gpu::PixelImap>, std::size_t> pixel_by_varyings;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].stage == gpu::Stage::Pixel) pixel_by_varyings.emplace(entries[i].module.varyings, i);
    std::vector<gpu::ProgramPair> pairs;
    std::set<std::pair<gpu::ProgramKey, gpu::ProgramKey>> taken;
    for (std::size_t v = 0; v < entries.size() && pairs.size() < cap; ++v) {
        const gpu::ShaderCacheEntry& vertex = entries[v];
        if (vertex.stage != gpu::Stage::Vertex) continue;
        const auto pixel = pixel_by_varyings.find(vertex.options.output_interpolation);
        if (pixel == pixel_by_varyings.end()) continue;
        // Pairs hold entry indices, but repeats are judged by keys, so two vertex entries with the
        // same key that meet the same pixel entry give one pair.
        if (taken.emplace(vertex.key, entries[pixel->second].key).second) pairs.push_back({v, pixel->second});
    }
    return pairs;
}

}  // namespace vantorel::tools::vk_probe
