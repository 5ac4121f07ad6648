// SASS Texture instructions: sampling, texel fetch, gather, explicit gradients and
// size queries, with the handle in a constant bank, a uniform register or a
// bindless register.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "gpu/sass_types.hpp"

namespace vantorel::gpu {

// The last kind of each carries a raw value that names no other kind. TexDim's
// code 6 is `Unknown(6)` and 7 is `ArrayCube`.
enum class TexDim : std::uint8_t { D1, D2, D3, Cube, Array1D, Array2D, ArrayCube, Unknown };
enum class LodMode : std::uint8_t { Auto, Zero, Bias, Lod, Clamp, BiasClamp, Unknown };
enum class TexEvict : std::uint8_t { First, Normal, Last, LastUse, Unchanged, NoAllocate, Unknown };
enum class Tld4Offset : std::uint8_t { None, AOffI, PerPixel, Unknown };
enum class TxqQuery : std::uint8_t { Dimension, TextureType, SamplerPos, Unknown };

// Where a texture's descriptor handle comes from.
struct TexHandle {
    struct Bindless {
        bool operator==(const Bindless&) const = default;
    };
    struct CBuf {
        std::uint8_t bank;
        std::uint16_t offset;
        bool operator==(const CBuf&) const = default;
    };
    struct UReg {
        std::uint8_t ureg;
        bool bit91;
        bool operator==(const UReg&) const = default;
    };
    std::variant<Bindless, CBuf, UReg> value;
    bool operator==(const TexHandle&) const = default;
};

// The operands of the sampling, fetch, gather and gradient forms.
struct TexIo {
    std::uint8_t dst, dst2;
    Pred fault;
    TexHandle handle;
    Operand a, b;
    std::uint8_t mask;
    Coded<TexEvict> eviction;
    bool nodep;
    bool operator==(const TexIo&) const = default;
};

struct TextureOp {
    struct Tex {
        TexIo io;
        Coded<TexDim> dim;
        Coded<LodMode> lod;
        bool scr, aoffi, ndv, dc, f16;
        bool operator==(const Tex&) const = default;
    };
    struct Tld {
        TexIo io;
        Coded<TexDim> dim;
        Coded<LodMode> lod;
        bool scr, aoffi, ms, f16;
        bool operator==(const Tld&) const = default;
    };
    struct Tld4 {
        TexIo io;
        Coded<TexDim> dim;
        std::uint8_t comp;
        Coded<Tld4Offset> offset;
        bool scr, dc;
        bool operator==(const Tld4&) const = default;
    };
    struct Txd {
        TexIo io;
        Coded<TexDim> dim;
        bool aoffi;
        bool operator==(const Txd&) const = default;
    };
    struct Txq {
        std::uint8_t dst, dst2;
        TexHandle handle;
        Operand src;
        Coded<TxqQuery> query;
        std::uint8_t mask;
        bool nodep;
        bool operator==(const Txq&) const = default;
    };
    std::variant<Tex, Tld, Tld4, Txd, Txq> value;
    bool operator==(const TextureOp&) const = default;
};

// The Texture opcodes in their stored order. 0x361 also needs bit 59.
inline constexpr std::array<std::uint16_t, 9> kTextureOpcodes = {0xf60, 0xb60, 0xf6c, 0x361, 0xb66,
                                                                 0xb63, 0xf63, 0xb6c, 0xb6f};

std::optional<TextureOp> decode_texture(InstructionWord w);

// The bits `decode_texture` reads for the opcode; zero outside the list.
SassMask texture_read_mask(std::uint16_t opcode);

}  // namespace vantorel::gpu
