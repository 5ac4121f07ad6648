/*
 * Checks fnv1a64 against known hashes and shows that hashing bytes equals hashing the same text,
 * and that two fnv1a64_update calls chained from kFnv1a64Offset match the one-shot hash.
 */
#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "common/fnv1a.hpp"

namespace vantorel {
namespace {

// Reference values from the published FNV test vectors.
TEST(Fnv1a64, KnownVectors) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(Fnv1a64, BytesAndTextAgreeAndUpdatesChain) {
    const std::array<std::uint8_t, 6> bytes{'f', 'o', 'o', 'b', 'a', 'r'};
    EXPECT_EQ(fnv1a64(bytes), fnv1a64("foobar"));
    // The first update hashes "foo" from the starting offset, and the second continues from that
    // state with "bar".
    const auto head = fnv1a64_update(kFnv1a64Offset, std::span(bytes).first(3));
    EXPECT_EQ(fnv1a64_update(head, std::span(bytes).subspan(3)), fnv1a64("foobar"));
}

}  // namespace
}  // namespace vantorel
