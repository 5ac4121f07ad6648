// The types every SASS category shares: predicates, operand sources and operands,
// the operand-slot decoder, rounding and the float set-predicate combiner, and the
// per-opcode read mask.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "gpu/instruction_word.hpp"

namespace vantorel::gpu {

// The categories in decode order; the value is the tag of `SassInstruction`.
enum class SassCategory : std::uint8_t { Fp32, Fp16, Int, Moves, Memory, Texture, Control };

// A 128-bit set of instruction bits, as the two 64-bit halves.
struct SassMask {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    constexpr SassMask operator|(SassMask other) const { return {lo | other.lo, hi | other.hi}; }
    bool operator==(const SassMask&) const = default;
};

// The general register RZ and the uniform register URZ read as zero and drop
// what is written to them; the predicate register PT is always true.
inline constexpr std::uint8_t kRz = 255;
inline constexpr std::uint8_t kUrz = 63;
inline constexpr std::uint8_t kPt = 7;

// A predicate operand: register 0 to 7 (7 is the always-true PT) and its negation.
// `not_` prints as `not`.
struct Pred {
    std::uint8_t reg = kPt;
    bool not_ = false;
    bool operator==(const Pred&) const = default;
};

// True for !PT, the predicate that never holds.
constexpr bool not_pt(const Pred& p) { return p.reg == kPt && p.not_; }

// Where an operand's value comes from. The alternative's index is the tag.
struct Source {
    struct Reg {
        std::uint8_t index;  // general register, 255 is RZ
        bool operator==(const Reg&) const = default;
    };
    struct UReg {
        std::uint8_t index;  // uniform register, 63 is URZ
        bool operator==(const UReg&) const = default;
    };
    struct Imm {
        std::uint32_t value;
        bool operator==(const Imm&) const = default;
    };
    struct CBuf {
        std::uint8_t bank;
        std::uint16_t offset;  // byte offset in the bank
        bool operator==(const CBuf&) const = default;
    };
    struct CBufU {
        std::uint8_t ureg;  // the uniform register that selects the bank
        std::uint16_t offset;
        bool operator==(const CBufU&) const = default;
    };
    std::variant<Reg, UReg, Imm, CBuf, CBufU> value;
    bool operator==(const Source&) const = default;
};

struct Operand {
    Source src;
    bool neg = false;
    bool abs = false;
    std::uint8_t swizzle = 0;  // half-precision lane selection, 0 elsewhere
    bool operator==(const Operand&) const = default;
};

// The three source slots of the standard operand forms and the form (1 to 7).
struct OperandSlots {
    Operand a;
    Operand b;
    Operand c;
    std::uint8_t form;
    bool operator==(const OperandSlots&) const = default;
};

enum class Rounding : std::uint8_t { NearestEven, NegInf, PosInf, Zero };

enum class FloatBoolOp : std::uint8_t { And, Or, Xor, Reserved3 };

// An enumeration whose last variant carries the field's raw value when it names no
// other variant (`Other(7)`, `Unknown(6)`, `Reserved(7)`). `raw` is the encoded
// field whatever the kind, so equal fields give equal values.
template <class Kind>
struct Coded {
    Kind kind;
    std::uint8_t raw;
    bool operator==(const Coded&) const = default;
};

// A predicate from four bits of a word: register n..n+2, negation n+3.
constexpr Pred word_pred(const InstructionWord& w, unsigned n) { return Pred{w.u8(n, n + 2), w.bit(n + 3)}; }

// The predicate that guards the instruction: bits 12 to 15.
constexpr Pred instruction_predicate(const InstructionWord& w) { return word_pred(w, 12); }

// The operand slots of a word: bits 9 to 11 give the form, 0 gives none. With
// `half`, operands carry the half-precision modifier layout with swizzles.
std::optional<OperandSlots> decode_sass_operand(InstructionWord w, bool half);

// Whether the opcode is in the list.
bool opcode_listed(std::uint16_t opcode, std::span<const std::uint16_t> list);

}  // namespace vantorel::gpu
