// Shader programs and blobs for tests: programs from instruction words, an SPH of
// a given first word, and the blob header around a program.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "sass_word.hpp"
#include "zip_writer.hpp"

namespace vantorel::test {

using ProgramBytes = std::vector<std::uint8_t>;

inline constexpr SassWord kSelfBranch{0xfffffff000007947, 0x383ffff};
inline constexpr std::uint32_t kVertexSph = 0x481;
inline constexpr std::uint32_t kPixelSph = 0x1482;

inline void append_le(ProgramBytes& bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void append_words(ProgramBytes& bytes, std::initializer_list<SassWord> words) {
    for (const SassWord& w : words) {
        append_le(bytes, w.lo, 8);
        append_le(bytes, w.hi, 8);
    }
}

// A 128-byte SPH: the given first word, then word i = i.
inline ProgramBytes sph(std::uint32_t first_word) {
    ProgramBytes bytes;
    for (std::uint32_t i = 0; i < 32; ++i) append_le(bytes, i == 0 ? first_word : i, 4);
    return bytes;
}

// A graphics program (the SPH and then the words) or, without an SPH word, code alone.
inline ProgramBytes program(std::uint32_t sph_word, std::initializer_list<SassWord> words) {
    ProgramBytes bytes = sph_word ? sph(sph_word) : ProgramBytes{};
    append_words(bytes, words);
    return bytes;
}

// A blob: magic, program size, trailing size, extra32, extra64, program, trailing.
inline ProgramBytes blob(const ProgramBytes& program, const ProgramBytes& trailing = {}, std::uint32_t extra32 = 0,
                         std::uint64_t extra64 = 0) {
    ProgramBytes bytes;
    append_le(bytes, 0x19866891, 4);
    append_le(bytes, program.size(), 4);
    append_le(bytes, trailing.size(), 4);
    append_le(bytes, extra32, 4);
    append_le(bytes, extra64, 8);
    bytes.insert(bytes.end(), program.begin(), program.end());
    bytes.insert(bytes.end(), trailing.begin(), trailing.end());
    return bytes;
}

// An archive entry of the test ZIP writer holding the bytes.
inline testing::ZipEntryLayout zip_entry(std::string name, ProgramBytes data,
                                       testing::ZipStorage storage = testing::ZipStorage::stored) {
    testing::ZipEntryLayout e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.storage = storage;
    return e;
}

}  // namespace vantorel::test
