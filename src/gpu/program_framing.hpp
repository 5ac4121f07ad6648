// The frame of a GPU program: a graphics program is a 128-byte shader program
// header (SPH, 32 little-endian words) and then its code, a compute program is
// code alone. The code is a run of 16-byte instruction words that ends with a
// closing self-branch; padding words and jump-table data may follow it.
//
// Everything here reads views of the caller's bytes and never fails: short or odd
// input takes a fallback (no SPH, an empty code area, no closing self-branch).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "gpu/instruction_word.hpp"

namespace vantorel::gpu {

using ByteView = std::span<const std::uint8_t>;

// The stage of a program; its value is its position in this order.
enum class Stage : std::uint8_t { Vertex, TessControl, TessEval, Geometry, Pixel, Compute };

// "Vertex", "TessControl", ...
std::string_view stage_name(Stage stage);

// The 64-bit FNV-1a hash of a program from its first byte (the SPH included)
// through the end of its closing self-branch; printed as 16 hexadecimal digits.
using ProgramKey = std::uint64_t;

ProgramKey program_key(ByteView program_through_end);

inline constexpr std::size_t kSphSize = 128;
inline constexpr std::size_t kWordSize = 16;

// The stage from the program's first word; Compute when it is no SPH word.
Stage sph_stage(ByteView program);

// The code area: the bytes after the SPH when the program has one (empty when it
// is shorter than 128 bytes), else the whole program.
ByteView skip_sph(ByteView program);

// The whole instruction words of a code area in order; a tail shorter than 16
// bytes is left out.
class InstructionWords {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = InstructionWord;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = InstructionWord;

        Iterator() = default;
        Iterator(const std::uint8_t* at) : at_(at) {}
        InstructionWord operator*() const;
        Iterator& operator++() {
            at_ += kWordSize;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            at_ += kWordSize;
            return before;
        }
        bool operator==(const Iterator&) const = default;

    private:
        const std::uint8_t* at_ = nullptr;
    };

    explicit InstructionWords(ByteView code) : code_(code.first(code.size() / kWordSize * kWordSize)) {}
    std::size_t size() const { return code_.size() / kWordSize; }
    bool empty() const { return code_.empty(); }
    InstructionWord operator[](std::size_t i) const { return *Iterator(code_.data() + kWordSize * i); }
    Iterator begin() const { return Iterator(code_.data()); }
    Iterator end() const { return Iterator(code_.data() + code_.size()); }

private:
    ByteView code_;
};

inline InstructionWords instruction_words(ByteView code) { return InstructionWords(code); }

// True for the closing self-branch: an unconditional (predicate 7) branch of
// offset -16 to itself, under branch condition predicate 7 not negated.
bool is_closing_self_branch(const InstructionWord& word);

// True for a padding word: all zero, or a NOP (opcode 0x918).
bool is_padding_word(const InstructionWord& word);

// How many padding words the bytes start with, up to the first other word.
std::size_t leading_padding_words(ByteView code);

// The code from its first byte through the end of its first closing self-branch;
// none when no whole word is one.
std::optional<ByteView> find_program_end(ByteView code);

// The interpolation of one component of a pixel input attribute: the SPH's own
// 2-bit codes.
enum class PixelImap : std::uint8_t { Unused, Constant, Perspective, ScreenLinear };

// "Unused", "Constant", "Perspective", "ScreenLinear".
std::string_view pixel_imap_name(PixelImap imap);

// 32 generic attributes, each with its x, y, z and w components.
using PixelInputMap = std::array<std::array<PixelImap, 4>, 32>;

using SphWords = std::array<std::uint32_t, 32>;

// The pixel input map of an SPH: the 2-bit field at bit 192 + 8a + 2k.
PixelInputMap sph_pixel_imap(const SphWords& sph);

// The 128 SPH bytes of a program with a byte of the caller's beside them.
struct Sph {
    SphWords words{};
    std::uint8_t tag = 0;
};

// The program's first 128 bytes with the given byte; none for a shorter program.
std::optional<Sph> program_sph(std::uint8_t tag, ByteView program);

// One byte per generic output attribute; bit c (x = 0 to w = 3) says that the
// program writes that component (the 4-bit fields at SPH bit 432 + 4a).
using OutputMap = std::array<std::uint8_t, 32>;

OutputMap sph_output_map(const Sph& sph);

}  // namespace vantorel::gpu
