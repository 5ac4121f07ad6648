// SASS Int instructions: select, integer compare, three-input add, shift-and-add,
// three-input logic, absolute value, byte permute, min/max, funnel shift, sign
// extension, bit mask, multiply-add, find-leading-one, bit reverse, population count.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "gpu/sass_types.hpp"

namespace vantorel::gpu {

enum class IntCmp : std::uint8_t { False, Lt, Eq, Le, Gt, Ne, Ge, True };
enum class BoolOp : std::uint8_t { And, Or, Xor, Unknown3 };
enum class PrmtMode : std::uint8_t { Index, F4e, B4e, Rc8, Ecl, Ecr, Rc16, Unknown7 };
enum class ShfType : std::uint8_t { S64, U64, S32, U32 };

// The register file of a record that comes in a general and a uniform form.
enum class RegisterFile : std::uint8_t { General, Uniform };

// The three-input add: `IAdd3` here, `UIAdd3` among the moves.
template <RegisterFile>
struct Add3Record {
    std::uint8_t dst;
    Operand a, b, c;
    bool x;
    std::array<Pred, 2> carry;
    std::array<std::uint8_t, 2> overflow;
    bool operator==(const Add3Record&) const = default;
};

// The shift-and-add: `Lea` here, `ULea` among the moves.
template <RegisterFile>
struct LeaRecord {
    std::uint8_t dst;
    Operand a, b, c;
    std::uint8_t shift;
    bool hi, x, neg_shifted;
    std::uint8_t overflow;
    Pred carry;
    bool operator==(const LeaRecord&) const = default;
};

// Registers are u8 (255 is RZ), predicate registers 0 to 7 (7 is PT).
struct IntOp {
    struct Sel {
        std::uint8_t dst;
        Operand a, b;
        Pred cond;
        bool operator==(const Sel&) const = default;
    };
    struct ISetP {
        std::uint8_t dst, dst1;
        Operand a, b;
        IntCmp cmp;
        BoolOp op;
        bool signed_, ex;
        Pred accum, low_cmp;
        bool operator==(const ISetP&) const = default;
    };
    using IAdd3 = Add3Record<RegisterFile::General>;
    using Lea = LeaRecord<RegisterFile::General>;
    struct Lop3 {
        std::uint8_t dst;
        Operand a, b, c;
        std::uint8_t lut;
        bool pand;
        std::uint8_t pdst;
        Pred psrc;
        bool operator==(const Lop3&) const = default;
    };
    struct IAbs {
        std::uint8_t dst;
        Operand src;
        bool operator==(const IAbs&) const = default;
    };
    struct Prmt {
        std::uint8_t dst;
        Operand a, sel, c;
        PrmtMode mode;
        bool operator==(const Prmt&) const = default;
    };
    struct IMnMx {
        std::uint8_t dst;
        Operand a, b;
        bool signed_;
        Pred min;
        bool operator==(const IMnMx&) const = default;
    };
    struct Shf {
        std::uint8_t dst;
        Operand lo, shift, hi;
        ShfType ty;
        bool wrap, right, dst_hi;
        bool operator==(const Shf&) const = default;
    };
    struct Sgxt {
        std::uint8_t dst;
        Operand a, bits;
        bool signed_, wrap;
        bool operator==(const Sgxt&) const = default;
    };
    struct BMsk {
        std::uint8_t dst;
        Operand pos, width;
        bool wrap;
        bool operator==(const BMsk&) const = default;
    };
    struct IMad {
        std::uint8_t dst;
        Operand a, b, c;
        bool hi, signed_, x;
        std::uint8_t pdst;
        Pred carry;
        bool operator==(const IMad&) const = default;
    };
    struct Flo {
        std::uint8_t dst;
        Operand src;
        bool not_, signed_, sh;
        std::uint8_t pdst;
        bool operator==(const Flo&) const = default;
    };
    struct BRev {
        std::uint8_t dst;
        Operand src;
        bool operator==(const BRev&) const = default;
    };
    struct PopC {
        std::uint8_t dst;
        Operand src;
        bool not_;
        bool operator==(const PopC&) const = default;
    };
    std::variant<Sel, ISetP, IAdd3, Lea, Lop3, IAbs, Prmt, IMnMx, Shf, Sgxt, BMsk, IMad, Flo, BRev, PopC>
        value;
    bool operator==(const IntOp&) const = default;
};

// The Int opcodes in their stored order.
inline constexpr std::array<std::uint16_t, 42> kIntOpcodes = {
    0x819, 0x812, 0x20c, 0x81a, 0x824, 0x80c, 0x210, 0x810, 0xa0c, 0x807, 0x424, 0x212, 0x816, 0x224,
    0x811, 0x211, 0xa12, 0x207, 0x817, 0xa10, 0xc10, 0x217, 0x219, 0xc17, 0x624, 0x827, 0x300, 0xc0c,
    0xa11, 0xa17, 0xa24, 0x213, 0xd09, 0x309, 0xc12, 0xd00, 0xe24, 0x21a, 0x301, 0xb09, 0x21b, 0xc24};

std::optional<IntOp> decode_int(InstructionWord w);

// The bits `decode_int` reads for the opcode; zero outside the list.
SassMask int_read_mask(std::uint16_t opcode);

}  // namespace vantorel::gpu
