// The decoder of raw LZ4 blocks (no frame header), as NSO segments store them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace vantorel::loader {

// Decodes one LZ4 block whose output may hold at most `capacity` bytes and
// returns the bytes it produced (possibly fewer than `capacity`). The error
// texts are the decoder's own, without a prefix.
Result<std::vector<std::uint8_t>> lz4_decode_block(std::span<const std::uint8_t> block,
                                                   std::uint64_t capacity);

}  // namespace vantorel::loader
