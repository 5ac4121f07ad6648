// The decoder of raw LZ4 blocks (no frame header), as NSO segments, data.zip
// chunks and shader cache entries store them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace vantorel {

// The farthest a match can reach back: its offset is a 16-bit number.
inline constexpr std::size_t kLz4HistorySize = 65536;

// Decodes one LZ4 block into `out`, whose size is the most the block may produce,
// and returns how many bytes it wrote. `history` is the output that stands directly
// before `out` (only its last 64 KiB can be reached): a match that reaches back
// past the start of `out` copies from the end of `history` first. The error texts
// are the decoder's own, without a prefix; positions in them count from the first
// byte of `out`.
Result<std::size_t> lz4_decode_block_into(std::span<const std::uint8_t> block,
                                          std::span<const std::uint8_t> history,
                                          std::span<std::uint8_t> out);

// Decodes one LZ4 block whose output may hold at most `capacity` bytes and
// returns the bytes it produced (possibly fewer than `capacity`).
Result<std::vector<std::uint8_t>> lz4_decode_block(std::span<const std::uint8_t> block,
                                                   std::uint64_t capacity,
                                                   std::span<const std::uint8_t> history = {});

}  // namespace vantorel
