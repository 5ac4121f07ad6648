// The program pairs the link part builds: from the shader cache that play wrote,
// each vertex entry with the pixel entry whose varyings it was translated to feed.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "gpu/shader_cache.hpp"

namespace vantorel::tools::vk_probe {

// Of the pixel entries with equal varyings the first in entry order stands for
// them all. Every vertex entry, in entry order, pairs with the pixel entry whose
// varyings equal the map its translation options feed; a pair of keys already
// taken is not taken again, and at most `cap` pairs are taken. Keys are those of
// the entries' file names; other stages are not looked at.
std::vector<gpu::ProgramPair> link_pairs(std::span<const gpu::ShaderCacheEntry> entries, std::size_t cap);

}  // namespace vantorel::tools::vk_probe
