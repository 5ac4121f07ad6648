/*
 * Decodes one Texture-category instruction word into a TextureOp and reports which bits that
 * decoding reads for each opcode. decode_texture checks the category and then picks the record
 * from the low nine opcode bits. The helpers read the shared operand block, the handle, the
 * dimension and the level-of-detail mode from fixed bit ranges. kMasks pairs each listed opcode
 * with its 128-bit read mask for texture_read_mask.
 */
#include "gpu/sass_texture.hpp"

#include "gpu/sass.hpp"
#include "gpu/sass_bits.hpp"

namespace vantorel::gpu {
namespace {

using namespace sass_bits;

// One row per listed opcode, holding the low and high 64-bit halves of the bits decode_texture
// reads for that opcode.
constexpr MaskRow kMasks[] = {
    {0xb60, {0xf7ffffffffff0000, 0x0000000007feffff}},
    {0xf60, {0xf0003fffffff0000, 0x000000000ffeffff}},
    {0x361, {0xf80000ffffff0000, 0x0000000007feffff}},
    {0xb66, {0xf7ffffffffff0000, 0x0000000007fedfff}},
    {0xb63, {0xf7ffffffffff0000, 0x0000000005fe7fff}},
    {0xf63, {0xf0003fffffff0000, 0x000000000dfe7fff}},
    {0xb6c, {0xe7ffffffffff0000, 0x00000000047e1fff}},
    {0xf6c, {0xe0003fffffff0000, 0x000000000c7e1fff}},
    {0xb6f, {0xc7ffff00ffff0000, 0x0000000004000fff}},
};

// The handle form is bits 9 to 11: 5 a constant-bank word, 7 a uniform register,
// 1 a bindless register.
TexHandle handle(const InstructionWord& w) {
    switch (w.field(9, 11)) {
    // The field at bits 40 to 53 counts 4-byte words, so shifting it left by 2 gives a byte
    // offset: a field of 3 gives offset 12.
    case 5: return TexHandle{TexHandle::CBuf{w.u8(54, 58), static_cast<std::uint16_t>(w.field(40, 53) << 2)}};
    case 7: return TexHandle{TexHandle::UReg{w.u8(40, 45), w.bit(91)}};
    default: return TexHandle{TexHandle::Bindless{}};
    }
}

TexIo io(const InstructionWord& w) {
    // The fault predicate comes from bits 81 to 83 and is never negated. Txq builds its own fields
    // and does not use this block.
    return {w.u8(16, 23),  w.u8(64, 71), Pred{w.u8(81, 83), false},
            handle(w),     reg_operand(w.u8(24, 31)), reg_operand(w.u8(32, 39)),
            w.u8(72, 75),  coded(w.field(84, 86), 6, TexEvict::Unknown), w.bit(90)};
}

Coded<TexDim> dim(const InstructionWord& w) {
    // Code 7 is ArrayCube and 6 names nothing.
    constexpr TexDim kDims[] = {TexDim::D1,      TexDim::D2,      TexDim::D3,      TexDim::Cube,
                                TexDim::Array1D, TexDim::Array2D, TexDim::Unknown, TexDim::ArrayCube};
    // Three bits give 0 to 7, so the index always falls inside the eight-entry table.
    const auto raw = w.u8(61, 63);
    return {kDims[raw], raw};
}

Coded<LodMode> lod(const InstructionWord& w) { return coded(w.field(87, 89), 6, LodMode::Unknown); }

}  // namespace

std::optional<TextureOp> decode_texture(InstructionWord w) {
    if (sass_opcode_category(w.opcode()) != SassCategory::Texture) return std::nullopt;
    if (w.opcode() == 0x361 && !w.bit(59)) return std::nullopt;
    using T = TextureOp;
    // Masking to nine bits folds opcodes together: 0xb60 and 0xf60 both give 0x160, 0x361 gives
    // 0x161, and the pairs 0xb63/0xf63 and 0xb6c/0xf6c each share one case.
    switch (w.opcode() & 0x1ff) {
    case 0x160:
    case 0x161:
        return T{T::Tex{io(w), dim(w), lod(w), w.bit(60), w.bit(76), w.bit(77), w.bit(78), w.bit(79)}};
    case 0x166: return T{T::Tld{io(w), dim(w), lod(w), w.bit(60), w.bit(76), w.bit(78), w.bit(79)}};
    case 0x163:
        // Here bits 87 and 88 hold the gather component, where the sampling forms read the mode
        // from bits 87 to 89.
        return T{T::Tld4{io(w), dim(w), w.u8(87, 88), coded(w.field(76, 77), 3, Tld4Offset::Unknown), w.bit(60),
                         w.bit(78)}};
    case 0x16c: return T{T::Txd{io(w), dim(w), w.bit(76)}};
    case 0x16f:
        return T{T::Txq{w.u8(16, 23), w.u8(64, 71), handle(w), reg_operand(w.u8(24, 31)),
                        coded(w.field(62, 63), 3, TxqQuery::Unknown), w.u8(72, 75), w.bit(90)}};
    default: return std::nullopt;
    }
}

SassMask texture_read_mask(std::uint16_t opcode) { return row_mask(kMasks, opcode); }

}  // namespace vantorel::gpu
