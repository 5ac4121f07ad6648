// The decoding frame of 128-bit SASS instruction words: the types every category
// shares, the instruction record with its seven categories, the operand-slot
// decoder, the per-opcode read masks and the bit-range text of the coverage report.
//
// A word is two little-endian 64-bit halves `lo` and `hi`; bit n counts over the
// whole word, bit 64 + k being bit k of `hi`. The opcode is bits 0 to 11, the
// instruction predicate bits 12 to 14 with its negation in bit 15. Decoding is a
// pure function of the word: it allocates nothing and a word no category claims
// gives no value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "gpu/sass_types.hpp"
#include "gpu/sass_control.hpp"
#include "gpu/sass_fp16.hpp"
#include "gpu/sass_fp32.hpp"
#include "gpu/sass_int.hpp"
#include "gpu/sass_memory.hpp"
#include "gpu/sass_moves.hpp"
#include "gpu/sass_texture.hpp"

namespace vantorel::gpu {

// One decoded instruction: the category record. The alternative's index is the
// category tag and the order in which the categories are asked (`SassCategory`).
struct SassInstruction {
    std::variant<Fp32Op, Fp16Op, IntOp, MovesOp, MemoryOp, TextureOp, ControlOp> value;
    bool operator==(const SassInstruction&) const = default;
};

std::optional<SassInstruction> decode_sass(InstructionWord w);

// The category whose opcode set holds the opcode, or none for an opcode no
// category knows. The seven sets are disjoint (166 opcodes in all).
std::optional<SassCategory> sass_opcode_category(std::uint16_t opcode);

// The bits the decoder reads for words with this opcode: bits 0 to 15 and 105 to
// 127 always, and the mask of the opcode's category row.
SassMask sass_read_mask(std::uint16_t opcode);

// The set bits of a 128-bit value as runs "{first}..{after last}", joined by blanks
// ("16..20 127..128"); empty when no bit is set.
std::string bit_ranges_text(std::uint64_t lo, std::uint64_t hi);

// The category's name as the text form prints it ("Fp32", "Control").
const char* sass_category_name(SassCategory category);

}  // namespace vantorel::gpu
