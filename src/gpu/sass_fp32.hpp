// SASS Fp32 instructions: add, multiply, fused multiply-add, quad swizzle-add,
// select, min/max, compares, the multi-function unit and the conversions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "gpu/sass_types.hpp"

namespace vantorel::gpu {

// Printed with one-letter ends `F` and `T`.
enum class FloatCmp : std::uint8_t { F, Lt, Eq, Le, Gt, Ne, Ge, Num, Nan, Ltu, Equ, Leu, Gtu, Neu, Geu, T };
// Each `Fswzadd` holds four of these, one in each slot of its `ops` array.
enum class SwizzleOp : std::uint8_t { Add, Sub, Subr, Mov2 };
// Codes 10 to 63 are `Other` with the code.
enum class MufuFunc : std::uint8_t { Cos, Sin, Ex2, Lg2, Rcp, Rsq, Rcp64h, Rsq64h, Sqrt, Tanh, Other };

// Bit widths are stored expanded: 8, 16, 32 or 64.
struct Fp32Op {
    // Sources are full `Operand` values here, unlike the bare register numbers of `Fswzadd`.
    struct Fadd {
        std::uint8_t dst;
        Operand a, b;
        bool sat;
        Rounding rnd;
        bool ftz;
        // The defaulted comparison checks every member in order, so two records that differ only
        // in a rounding or flush flag compare unequal; every record in this header compares the
        // same way.
        bool operator==(const Fadd&) const = default;
    };
    struct Fmul {
        std::uint8_t dst;
        Operand a, b;
        bool sat;
        Rounding rnd;
        bool ftz, dnz;
        // `scale` is a raw byte, and no other record in this header carries one.
        std::uint8_t scale;
        bool operator==(const Fmul&) const = default;
    };
    struct Ffma {
        std::uint8_t dst;
        Operand a, b, c;
        bool sat;
        Rounding rnd;
        bool ftz, dnz;
        bool operator==(const Ffma&) const = default;
    };
    // Sources `a` and `b` are bare register numbers, so this record cannot hold an immediate or
    // any `Operand` modifier for them.
    struct Fswzadd {
        std::uint8_t dst, a, b;
        std::array<SwizzleOp, 4> ops;
        bool ndv;
        Rounding rnd;
        bool ftz;
        bool operator==(const Fswzadd&) const = default;
    };
    struct Fsel {
        std::uint8_t dst;
        Operand a, b;
        // The choice between `a` and `b` is steered by a predicate rather than a flag fixed at
        // decode time.
        Pred cond;
        bool operator==(const Fsel&) const = default;
    };
    struct Fmnmx {
        std::uint8_t dst;
        Operand a, b;
        // `min` is a `Pred` as well, so choosing minimum or maximum depends on a predicate value
        // instead of a decoded constant.
        Pred min;
        bool ftz;
        bool operator==(const Fmnmx&) const = default;
    };
    struct Fset {
        std::uint8_t dst;
        Operand a, b;
        FloatCmp cmp;
        FloatBoolOp bop;
        Pred acc;
        bool ftz;
        bool operator==(const Fset&) const = default;
    };
    // Writes two predicate registers, `p` and `q`, where `Fset` writes the single general register
    // `dst`.
    struct Fsetp {
        std::uint8_t p, q;
        Operand a, b;
        FloatCmp cmp;
        FloatBoolOp bop;
        Pred acc;
        bool ftz;
        bool operator==(const Fsetp&) const = default;
    };
    struct Mufu {
        std::uint8_t dst;
        Coded<MufuFunc> func;
        Operand src;
        bool f16;
        bool operator==(const Mufu&) const = default;
    };
    struct F2i {
        std::uint8_t dst;
        Operand src;
        bool signed_;
        // Both widths are kept, so every pairing of source and destination width shares this one
        // record.
        std::uint8_t dst_bits, src_bits;
        bool ntz;
        Rounding rnd;
        bool ftz;
        bool operator==(const F2i&) const = default;
    };
    struct I2f {
        std::uint8_t dst;
        Operand src;
        bool signed_;
        // `sel` is a raw byte beside the widths; unlike `F2i` and `Frnd`, this record carries no
        // flush flag.
        std::uint8_t dst_bits, src_bits, sel;
        Rounding rnd;
        bool operator==(const I2f&) const = default;
    };
    struct Frnd {
        std::uint8_t dst;
        Operand src;
        std::uint8_t dst_bits, src_bits;
        Rounding rnd;
        bool ftz;
        bool operator==(const Frnd&) const = default;
    };
    // The active alternative names the instruction, so a `std::visit` over this variant must
    // handle all twelve kinds.
    std::variant<Fadd, Fmul, Ffma, Fswzadd, Fsel, Fmnmx, Fset, Fsetp, Mufu, F2i, I2f, Frnd> value;
    bool operator==(const Fp32Op&) const = default;
};

// The Fp32 opcodes in their stored order.
inline constexpr std::array<std::uint16_t, 35> kFp32Opcodes = {
    0x220, 0x223, 0xa23, 0x221, 0x308, 0xa20, 0x423, 0x421, 0x820, 0x621, 0x823, 0x20b,
    0x809, 0x209, 0x208, 0x307, 0x80b, 0x623, 0x808, 0x822, 0xb08, 0x305, 0xa0b, 0xa09,
    0x20a, 0x306, 0xa08, 0xa0a, 0x80a, 0xc20, 0xb07, 0xc23, 0xd06, 0xb05, 0xe21};

// Returns an `Fp32Op` for a word it can decode and an empty optional otherwise.
std::optional<Fp32Op> decode_fp32(InstructionWord w);

// The bits `decode_fp32` reads for the opcode; zero outside the list.
SassMask fp32_read_mask(std::uint16_t opcode);

}  // namespace vantorel::gpu
