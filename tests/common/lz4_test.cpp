// The LZ4 block decoder against liblz4's encoder, with and without a history
// (the output that stands before the block's own), and its error texts.
#include <lz4.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/lz4.hpp"

namespace vantorel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes compress(const Bytes& input) {
    Bytes out(std::size_t(LZ4_compressBound(int(input.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                                       reinterpret_cast<char*>(out.data()), int(input.size()), int(out.size()));
    out.resize(std::size_t(n));
    return out;
}

std::string error_of(const Bytes& block, std::uint64_t capacity, const Bytes& history = {}) {
    auto decoded = lz4_decode_block(block, capacity, history);
    return decoded ? "decoded" : decoded.error().message;
}

TEST(Lz4, DecodesWhatLiblz4Compresses) {
    Bytes data;
    for (int i = 0; i < 100000; ++i) data.push_back(std::uint8_t((i * 7) % 13 == 0 ? i : i % 5));
    Bytes zeros(70000, 0);  // one long overlapping match
    Bytes text;
    for (int i = 0; i < 3000; ++i) text.push_back(std::uint8_t("periodic text of 29 bytes.. "[i % 28]));
    for (const Bytes& input : {data, zeros, text, Bytes{'x'}}) {
        auto decoded = lz4_decode_block(compress(input), input.size());
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(*decoded, input);
    }
}

// Blocks of liblz4's streaming compression refer back into the block before them:
// they decode only against that history.
TEST(Lz4, StreamedBlocksDecodeAgainstTheirHistory) {
    Bytes data;
    for (int i = 0; i < 3 * 4096; ++i) data.push_back(std::uint8_t((i % 4096) * 37 % 251));
    LZ4_stream_t* stream = LZ4_createStream();
    std::vector<Bytes> blocks;
    for (int at = 0; at < int(data.size()); at += 4096) {
        Bytes block(std::size_t(LZ4_compressBound(4096)));
        int n = LZ4_compress_fast_continue(stream, reinterpret_cast<const char*>(data.data() + at),
                                           reinterpret_cast<char*>(block.data()), 4096, int(block.size()), 1);
        block.resize(std::size_t(n));
        blocks.push_back(block);
    }
    LZ4_freeStream(stream);

    EXPECT_EQ(error_of(blocks[1], 4096),
              "the offset to copy is not contained in the decompressed buffer");
    const Bytes history(data.begin(), data.begin() + 4096);
    auto second = lz4_decode_block(blocks[1], 4096, history);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, Bytes(data.begin() + 4096, data.begin() + 8192));
}

// A match that starts in the history and runs on into the block's own output.
TEST(Lz4, MatchCrossesFromTheHistoryIntoTheOutput) {
    const Bytes history{'a', 'b', 'c', 'd', 'e', 'f'};
    // One literal 'X', a match of 9 bytes at offset 3 (from "e f" of the history),
    // then the closing literal 'Z'.
    const Bytes block{0x15, 'X', 0x03, 0x00, 0x10, 'Z'};
    auto decoded = lz4_decode_block(block, 64, history);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "XefXefXefXZ");

    // Only the history's last bytes matter, and the offset may reach its first byte.
    EXPECT_EQ(error_of({0x00, 0x07, 0x00, 0x10, 'Z'}, 64, history),
              "the offset to copy is not contained in the decompressed buffer");
    auto whole = lz4_decode_block(Bytes{0x02, 0x06, 0x00, 0x10, 'Z'}, 64, history);
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::string(whole->begin(), whole->end()), "abcdefZ");
}

TEST(Lz4, ErrorTexts) {
    struct Case {
        Bytes block;
        std::uint64_t capacity;
        Bytes history;
        const char* error;
    };
    const Bytes history(100, 'h');
    const Case cases[] = {
        {{0x50, 'a', 'b'}, 5, {}, "literal is out of bounds of the input"},
        {{}, 1, {}, "expected another byte, found none"},
        {{0x10, 'a', 0x01}, 8, {}, "expected another byte, found none"},
        {{0xF0}, 20, {}, "expected another byte, found none"},
        {{0x1F, 'a', 0x01, 0x00}, 80, {}, "expected another byte, found none"},
        {{0x10, 'a', 0x00, 0x00}, 8, {}, "0 is not a valid match offset"},
        {{0x10, 'a', 0x02, 0x00}, 8, {}, "the offset to copy is not contained in the decompressed buffer"},
        {{0x10, 'a', 0x66, 0x00}, 80, history,
         "the offset to copy is not contained in the decompressed buffer"},
        {{0x20, 'a', 'b'}, 1, {},
         "provided output is too small for the decompressed data, actual 1, expected 2"},
        // Positions count from the block's own first byte, the history left out.
        {{0x10, 'a', 0x10, 0x00, 0x10, 'z'}, 5, history,
         "provided output is too small for the decompressed data, actual 5, expected 6"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.block, c.capacity, c.history), c.error);
}

TEST(Lz4, CapacityLargerThanTheBlockCanFill) {
    auto decoded = lz4_decode_block(Bytes{0x30, 'a', 'b', 'c'}, std::uint64_t(1) << 62);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 3u);
}

}  // namespace
}  // namespace vantorel
