/*
 * Implements the checked reads. Each one tests the range with `fits` before touching memory, then
 * builds its value with the header's unchecked little-endian loaders. A failed read returns the
 * shared out-of-bounds message and does not touch the span.
 */
#include "common/bytes.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vantorel {
namespace {

template <class T>
Result<T> read_le(ByteSpan bytes, std::uint64_t offset) {
    // The width is sizeof(T), so only types of at most 8 bytes suit load_le.
    if (!fits(offset, sizeof(T), bytes.size())) return fail(out_of_bounds_text(sizeof(T), offset));
    return T(load_le(bytes.data() + offset, sizeof(T)));
}

}  // namespace

std::string out_of_bounds_text(std::uint64_t width, std::uint64_t offset) {
    return fmt::format("read of {} bytes at {:#x} is out of bounds", width, offset);
}

Result<std::uint16_t> read_u16(ByteSpan bytes, std::uint64_t offset) {
    return read_le<std::uint16_t>(bytes, offset);
}
Result<std::uint32_t> read_u32(ByteSpan bytes, std::uint64_t offset) {
    return read_le<std::uint32_t>(bytes, offset);
}
Result<std::uint64_t> read_u64(ByteSpan bytes, std::uint64_t offset) {
    return read_le<std::uint64_t>(bytes, offset);
}

Result<std::array<std::uint8_t, 32>> read_bytes32(ByteSpan bytes, std::uint64_t offset) {
    if (!fits(offset, 32, bytes.size())) return fail(out_of_bounds_text(32, offset));
    std::array<std::uint8_t, 32> out;
    std::copy_n(bytes.begin() + std::ptrdiff_t(offset), 32, out.begin());
    return out;
}

std::vector<std::uint32_t> load_le32_words(ByteSpan bytes) {
    // Integer division drops a trailing partial word: 10 bytes give 2 words.
    std::vector<std::uint32_t> words(bytes.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = load_le32(bytes.data() + 4 * i);
    return words;
}

}  // namespace vantorel
