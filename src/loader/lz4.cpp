// An LZ4 block is a run of sequences. Each begins with a token byte: its high
// four bits are the literal length, its low four bits the match length minus 4;
// a nibble of 15 is extended by the following bytes, each added, until one below
// 255. The literals follow, then (except in the last sequence, which ends with
// its literals at the block's end) a 16-bit little-endian offset back into the
// output from which the match is copied, possibly overlapping its own output.
#include "loader/lz4.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vantorel::loader {
namespace {

constexpr std::uint64_t kMinMatch = 4;
// No input byte can produce more than 255 output bytes, so this bounds the output
// of a block by its size and the reservation by what the file holds.
constexpr std::uint64_t kMaxExpansion = 255;

const char* const kLiteralOutOfBounds = "literal is out of bounds of the input";
const char* const kExpectedAnotherByte = "expected another byte, found none";
const char* const kZeroOffset = "0 is not a valid match offset";
const char* const kOffsetOutOfBounds = "the offset to copy is not contained in the decompressed buffer";

std::string output_too_small(std::uint64_t capacity, std::uint64_t needed) {
    return fmt::format(
        "provided output is too small for the decompressed data, actual {}, expected {}",
        capacity, needed);
}

struct Reader {
    std::span<const std::uint8_t> in;
    std::size_t at = 0;

    bool done() const { return at >= in.size(); }

    Result<std::uint8_t> byte() {
        if (at >= in.size()) return fail(kExpectedAnotherByte);
        return in[at++];
    }

    // Adds the extension bytes of a length nibble of 15.
    Result<std::uint64_t> extended(std::uint64_t length) {
        for (;;) {
            auto next = byte();
            if (!next) return tl::unexpected(next.error());
            length += *next;
            if (*next != 255) return length;
        }
    }
};

}  // namespace

Result<std::vector<std::uint8_t>> lz4_decode_block(std::span<const std::uint8_t> block,
                                                   std::uint64_t capacity) {
    std::vector<std::uint8_t> out;
    out.reserve(std::min<std::uint64_t>(capacity, block.size() * kMaxExpansion));
    Reader reader{block};
    for (;;) {
        auto token = reader.byte();
        if (!token) return tl::unexpected(token.error());

        std::uint64_t literals = *token >> 4;
        if (literals == 15) {
            auto length = reader.extended(literals);
            if (!length) return tl::unexpected(length.error());
            literals = *length;
        }
        if (literals > block.size() - reader.at) return fail(kLiteralOutOfBounds);
        if (literals > capacity - out.size())
            return fail(output_too_small(capacity, out.size() + literals));
        out.insert(out.end(), block.begin() + std::ptrdiff_t(reader.at),
                   block.begin() + std::ptrdiff_t(reader.at + literals));
        reader.at += literals;
        if (reader.done()) return out;

        auto low = reader.byte();
        if (!low) return tl::unexpected(low.error());
        auto high = reader.byte();
        if (!high) return tl::unexpected(high.error());
        std::uint64_t offset = std::uint64_t(*low) | std::uint64_t(*high) << 8;
        if (offset == 0) return fail(kZeroOffset);

        std::uint64_t length = (*token & 0xF) + kMinMatch;
        if (length == 15 + kMinMatch) {
            auto extended = reader.extended(length);
            if (!extended) return tl::unexpected(extended.error());
            length = *extended;
        }
        if (offset > out.size()) return fail(kOffsetOutOfBounds);
        if (length > capacity - out.size())
            return fail(output_too_small(capacity, out.size() + length));

        // Copy in steps of at most `offset` bytes, so that source and destination
        // never overlap and a short offset repeats its pattern.
        std::size_t at = out.size();
        out.resize(at + length);
        while (length > 0) {
            std::size_t step = std::min<std::uint64_t>(offset, length);
            std::memcpy(out.data() + at, out.data() + at - offset, step);
            at += step;
            length -= step;
        }
    }
}

}  // namespace vantorel::loader
