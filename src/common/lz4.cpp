// An LZ4 block is a run of sequences. Each begins with a token byte: its high
// four bits are the literal length, its low four bits the match length minus 4;
// a nibble of 15 is extended by the following bytes, each added, until one below
// 255. The literals follow, then (except in the last sequence, which ends with
// its literals at the block's end) a 16-bit little-endian offset back into the
// output from which the match is copied, possibly overlapping its own output.
#include "common/lz4.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vantorel {
namespace {

constexpr std::size_t kMinMatch = 4;
// No input byte can produce more than 255 output bytes, so this bounds the output
// of a block by its size and the allocation by what the input holds.
constexpr std::uint64_t kMaxExpansion = 255;
// Short copies move this many bytes at once when both sides have room for it.
constexpr std::size_t kWide = 16;

const char* const kLiteralOutOfBounds = "literal is out of bounds of the input";
const char* const kExpectedAnotherByte = "expected another byte, found none";
const char* const kZeroOffset = "0 is not a valid match offset";
const char* const kOffsetOutOfBounds = "the offset to copy is not contained in the decompressed buffer";

Error output_too_small(std::size_t capacity, std::size_t needed) {
    return Error{fmt::format(
        "provided output is too small for the decompressed data, actual {}, expected {}",
        capacity, needed)};
}

// Adds the extension bytes of a length nibble of 15; false when the block ends first.
bool extend_length(const std::uint8_t*& ip, const std::uint8_t* end, std::size_t& length) {
    for (;;) {
        if (ip == end) return false;
        const std::uint8_t next = *ip++;
        length += next;
        if (next != 255) return true;
    }
}

// Copies a match of `length` bytes from `offset` bytes back, inside the output. The
// source may overlap the destination: then the bytes repeat with period `offset`.
void copy_match(std::uint8_t* op, std::size_t offset, std::size_t length, std::size_t room) {
    const std::uint8_t* from = op - offset;
    if (offset >= kWide && room >= length + kWide) {
        // Each 16-byte step reads only bytes written before it.
        for (std::size_t i = 0; i < length; i += kWide) std::memcpy(op + i, from + i, kWide);
        return;
    }
    if (offset >= length) {
        std::memcpy(op, from, length);
        return;
    }
    // The copied run is periodic, so its whole length so far can serve as the next
    // source: the step doubles each time.
    std::size_t done = 0;
    while (done < length) {
        const std::size_t step = std::min(offset + done, length - done);
        std::memcpy(op + done, from, step);
        done += step;
    }
}

}  // namespace

Result<std::size_t> lz4_decode_block_into(std::span<const std::uint8_t> block,
                                          std::span<const std::uint8_t> history,
                                          std::span<std::uint8_t> out) {
    const std::uint8_t* ip = block.data();
    const std::uint8_t* const iend = ip + block.size();
    std::uint8_t* const obegin = out.data();
    std::uint8_t* op = obegin;
    std::uint8_t* const oend = op + out.size();
    for (;;) {
        if (ip == iend) return fail(kExpectedAnotherByte);
        const unsigned token = *ip++;

        std::size_t literals = token >> 4;
        if (literals == 15 && !extend_length(ip, iend, literals)) return fail(kExpectedAnotherByte);
        if (literals > std::size_t(iend - ip)) return fail(kLiteralOutOfBounds);
        if (literals > std::size_t(oend - op))
            return tl::unexpected(output_too_small(out.size(), std::size_t(op - obegin) + literals));
        if (literals <= kWide && iend - ip >= std::ptrdiff_t(kWide) && oend - op >= std::ptrdiff_t(kWide))
            std::memcpy(op, ip, kWide);
        else if (literals > 0)
            std::memcpy(op, ip, literals);
        op += literals;
        ip += literals;
        if (ip == iend) return std::size_t(op - obegin);

        if (iend - ip < 2) return fail(kExpectedAnotherByte);
        const std::size_t offset = std::size_t(ip[0]) | std::size_t(ip[1]) << 8;
        ip += 2;
        if (offset == 0) return fail(kZeroOffset);

        std::size_t length = (token & 0xF) + kMinMatch;
        if (length == 15 + kMinMatch && !extend_length(ip, iend, length))
            return fail(kExpectedAnotherByte);
        const std::size_t position = std::size_t(op - obegin);
        if (offset > position + history.size()) return fail(kOffsetOutOfBounds);
        if (length > std::size_t(oend - op))
            return tl::unexpected(output_too_small(out.size(), position + length));

        if (offset > position) {
            // The match starts in the history; what follows it there, or the start
            // of the output, continues it.
            const std::size_t back = offset - position;
            const std::size_t head = std::min(back, length);
            std::memcpy(op, history.data() + history.size() - back, head);
            op += head;
            length -= head;
            if (length == 0) continue;
        }
        copy_match(op, offset, length, std::size_t(oend - op));
        op += length;
    }
}

Result<std::vector<std::uint8_t>> lz4_decode_block(std::span<const std::uint8_t> block,
                                                   std::uint64_t capacity,
                                                   std::span<const std::uint8_t> history) {
    // A block cannot produce more than this, so a larger capacity never shows in
    // an error and need not be allocated.
    const std::uint64_t most = std::uint64_t(block.size()) * kMaxExpansion;
    std::vector<std::uint8_t> out(std::min(capacity, most));
    auto written = lz4_decode_block_into(block, history, out);
    if (!written) return tl::unexpected(written.error());
    out.resize(*written);
    return out;
}

}  // namespace vantorel
