// SASS Fp16 instructions: packed half-precision add, fused multiply-add, multiply,
// compare and min/max, the pack and integer-to-float conversions, the matrix
// multiply-accumulate with its matrix move, and the uniform multiply-add.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "gpu/sass_types.hpp"

namespace vantorel::gpu {

// The compare of `Hsetp2`; printed with `False` and `True` at its ends.
enum class Fp16Cmp : std::uint8_t { False, Lt, Eq, Le, Gt, Ne, Ge, Num, Nan, Ltu, Equ, Leu, Gtu, Neu, Geu, True };

struct Fp16Op {
    struct Hadd2 {
        std::uint8_t dst;
        Operand a, b;
        bool sat, f32, ftz;
        bool operator==(const Hadd2&) const = default;
    };
    struct Hfma2 {
        std::uint8_t dst;
        Operand a, b, c;
        bool dnz, sat, f32, relu, ftz, bf16, bit86;
        bool operator==(const Hfma2&) const = default;
    };
    struct Hmul2 {
        std::uint8_t dst;
        Operand a, b;
        bool dnz, sat, relu, ftz;
        bool operator==(const Hmul2&) const = default;
    };
    struct Hsetp2 {
        std::uint8_t dst0, dst1;
        Operand a, b;
        Fp16Cmp cmp;
        FloatBoolOp bop;
        Pred accum;
        bool h_and, ftz;
        bool operator==(const Hsetp2&) const = default;
    };
    struct F2fp {
        std::uint8_t dst;
        Operand a, b;
        std::uint8_t c;
        bool h1, merge_c;
        Rounding rnd;
        bool operator==(const F2fp&) const = default;
    };
    struct I2fp {
        std::uint8_t dst;
        Operand src;
        bool signed_;
        std::uint8_t dst_bits, src_bits;
        Rounding rnd;
        bool operator==(const I2fp&) const = default;
    };
    struct Uimad {
        std::uint8_t dst;  // uniform register
        Operand a, b, c;
        bool signed_, x;
        std::uint8_t carry_out;
        Pred carry_in;
        bool operator==(const Uimad&) const = default;
    };
    struct Hmnmx2 {
        std::uint8_t dst;
        Operand a, b;
        Pred min;
        bool ftz, f32, nan, xorsign, bf16;
        bool operator==(const Hmnmx2&) const = default;
    };
    struct Hmma {
        std::uint8_t dst, a, b, c, k;
        bool f32;
        std::uint8_t src_type;
        bool operator==(const Hmma&) const = default;
    };
    struct Movm {
        std::uint8_t dst, src, shape;
        bool operator==(const Movm&) const = default;
    };
    std::variant<Hadd2, Hfma2, Hmul2, Hsetp2, F2fp, I2fp, Uimad, Hmnmx2, Hmma, Movm> value;
    bool operator==(const Fp16Op&) const = default;
};

// The Fp16 opcodes in their stored order.
inline constexpr std::array<std::uint16_t, 19> kFp16Opcodes = {
    0x230, 0x245, 0x234, 0x8a4, 0x23e, 0x231, 0x232, 0xa45, 0xc45, 0x2a4,
    0x4a4, 0x630, 0xa3e, 0x430, 0x832, 0x434, 0x240, 0x23c, 0x23a};

std::optional<Fp16Op> decode_fp16(InstructionWord w);

// The bits `decode_fp16` reads for the opcode; zero outside the list.
SassMask fp16_read_mask(std::uint16_t opcode);

}  // namespace vantorel::gpu
