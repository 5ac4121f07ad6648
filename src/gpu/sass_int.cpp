/*
 * Decodes Int-category SASS instruction words into `IntOp` records and reports, for each opcode,
 * which word bits that decoding reads. `decode_int` checks the category first, then reads the
 * three source slots through `decode_sass_operand`. It dispatches on the low nine opcode bits, so
 * several stored opcodes share one record builder. `plain` and `negated` trim each slot to the
 * modifiers the instruction keeps. `int_read_mask` is a lookup in `kMasks` and does not depend on
 * decoding.
 */
#include "gpu/sass_int.hpp"

#include "common/error.hpp"
#include "gpu/sass.hpp"
#include "gpu/sass_bits.hpp"

namespace vantorel::gpu {
namespace {

using namespace sass_bits;

// Holds one row for each of the 42 opcodes in `kIntOpcodes`, sorted by opcode, each giving the bit
// ranges the decoder reads for that opcode.
constexpr MaskRow kMasks[] = {
    {0x207, mask_of("16-39, 87-90")},
    {0x20c, mask_of("24-39, 68-78, 81-90")},
    {0x210, mask_of("16-39, 63-72, 74-75, 77-90")},
    {0x211, mask_of("16-39, 63-72, 74-83, 87-90")},
    {0x212, mask_of("16-39, 64-83, 87-90")},
    {0x213, mask_of("16-23, 32-39")},
    {0x217, mask_of("16-39, 73, 87-90")},
    {0x219, mask_of("16-39, 64-71, 73-76, 80")},
    {0x21a, mask_of("16-39, 73, 75")},
    {0x21b, mask_of("16-39, 75")},
    {0x224, mask_of("16-39, 63-75, 81-83, 87-90")},
    {0x300, mask_of("16-23, 32-39, 63, 73-74, 81-83")},
    {0x301, mask_of("16-23, 32-39")},
    {0x309, mask_of("16-23, 32-39, 63")},
    {0x424, mask_of("16-75, 81-83, 87-90")},
    {0x624, mask_of("16-58, 63-75, 81-83, 87-91")},
    {0x807, mask_of("16-63, 87-90")},
    {0x80c, mask_of("24-63, 68-78, 81-90")},
    {0x810, mask_of("16-72, 74-75, 77-90")},
    {0x811, mask_of("16-72, 74-83, 87-90")},
    {0x812, mask_of("16-83, 87-90")},
    {0x816, mask_of("16-74")},
    {0x817, mask_of("16-63, 73, 87-90")},
    {0x819, mask_of("16-71, 73-76, 80")},
    {0x81a, mask_of("16-63, 73, 75")},
    {0x824, mask_of("16-75, 81-83, 87-90")},
    {0x827, mask_of("16-75, 81-83, 87-90")},
    {0xa0c, mask_of("24-58, 68-78, 81-91")},
    {0xa10, mask_of("16-58, 63-72, 74-75, 77-91")},
    {0xa11, mask_of("16-58, 63-72, 74-83, 87-91")},
    {0xa12, mask_of("16-58, 64-83, 87-91")},
    {0xa17, mask_of("16-58, 73, 87-91")},
    {0xa24, mask_of("16-58, 63-75, 81-83, 87-91")},
    {0xb09, mask_of("16-23, 32-58, 63, 91")},
    {0xc0c, mask_of("24-37, 68-78, 81-90")},
    {0xc10, mask_of("16-37, 63-72, 74-75, 77-90")},
    {0xc12, mask_of("16-37, 64-83, 87-90")},
    {0xc17, mask_of("16-37, 73, 87-90")},
    {0xc24, mask_of("16-37, 63-75, 81-83, 87-90")},
    {0xd00, mask_of("16-23, 32-37, 63, 73-74, 81-83")},
    {0xd09, mask_of("16-23, 32-37, 63")},
    {0xe24, mask_of("16-37, 63-75, 81-83, 87-90")},
};

// A slot's source alone; this category takes no `abs` and keeps `neg` only where
// the instruction says so.
Operand plain(const Operand& slot) { return Operand{slot.src}; }
// Keeps the slot's negation and drops everything else; it is used for all three sources of `IAdd3`
// and `IMad` and only for `b` of `Lea`.
Operand negated(const Operand& slot) { return Operand{slot.src, slot.neg}; }

}  // namespace

std::optional<IntOp> decode_int(InstructionWord w) {
    // Words of other categories are refused before any field is read, so they never reach the
    // switch below.
    if (sass_opcode_category(w.opcode()) != SassCategory::Int) return std::nullopt;
    const auto slots = decode_sass_operand(w, false);
    // A slot layout that `decode_sass_operand` rejects makes the whole word undecodable.
    if (!slots) return std::nullopt;
    const Operand& a = slots->a;
    const Operand& b = slots->b;
    const Operand& c = slots->c;
    const std::uint8_t dst = w.u8(16, 23);
    using I = IntOp;
    // Only the low nine opcode bits choose the record, so the variants of one instruction share a
    // case: 0xa10 & 0x1ff is 0x010, giving `IAdd3` just as 0x210 and 0xc10 do.
    switch (w.opcode() & 0x1ff) {
    case 0x007: return I{I::Sel{dst, plain(a), plain(b), word_pred(w, 87)}};
    case 0x00c:
        // The two predicate destinations come from bits 81-83 and 84-86. Every 3-bit compare code
        // and every 2-bit op code has an enumerator (`Unknown3` included), so these casts never
        // leave their enum's range.
        return I{I::ISetP{w.u8(81, 83), w.u8(84, 86), plain(a), plain(b),
                          static_cast<IntCmp>(w.field(76, 78)), static_cast<BoolOp>(w.field(74, 75)),
                          w.bit(73), w.bit(72), word_pred(w, 87), word_pred(w, 68)}};
    case 0x010:
        // `carry` takes its two predicates from bits 87 and 77, and `overflow` takes the predicate
        // numbers in bits 81-83 and 84-86.
        return I{I::IAdd3{dst, negated(a), negated(b), negated(c), w.bit(74), {word_pred(w, 87), word_pred(w, 77)},
                          {w.u8(81, 83), w.u8(84, 86)}}};
    case 0x011:
        // The shift amount is the five bits 75-79, so it runs from 0 to 31; only `b` keeps its
        // negation.
        return I{I::Lea{dst, plain(a), negated(b), plain(c), w.u8(75, 79), w.bit(80), w.bit(74), w.bit(72),
                        w.u8(81, 83), word_pred(w, 87)}};
    case 0x012:
        return I{I::Lop3{dst, plain(a), plain(b), plain(c), w.u8(72, 79), w.bit(80), w.u8(81, 83),
                         word_pred(w, 87)}};
    case 0x013: return I{I::IAbs{dst, plain(b)}};
    // Mode bits 72-74 give 0 to 7, and `PrmtMode` names all eight values.
    case 0x016: return I{I::Prmt{dst, plain(a), plain(b), plain(c), static_cast<PrmtMode>(w.field(72, 74))}};
    case 0x017: return I{I::IMnMx{dst, plain(a), plain(b), w.bit(73), word_pred(w, 87)}};
    case 0x019:
        // The two type bits give four values, and `ShfType` names each of them.
        return I{I::Shf{dst, plain(a), plain(b), plain(c), static_cast<ShfType>(w.field(73, 74)), w.bit(75),
                        w.bit(76), w.bit(80)}};
    case 0x01a: return I{I::Sgxt{dst, plain(a), plain(b), w.bit(73), w.bit(75)}};
    case 0x01b: return I{I::BMsk{dst, plain(a), plain(b), w.bit(75)}};
    case 0x024:
    case 0x027:
        // `hi` is set only for the 0x027 family: 0x827 gives true, while 0x224, 0x424, 0x624 and
        // 0x824 give false.
        return I{I::IMad{dst, negated(a), negated(b), negated(c), (w.opcode() & 0x1ff) == 0x027, w.bit(73),
                         w.bit(74), w.u8(81, 83), word_pred(w, 87)}};
    case 0x100: return I{I::Flo{dst, plain(b), w.bit(63), w.bit(73), w.bit(74), w.u8(81, 83)}};
    case 0x101: return I{I::BRev{dst, plain(b)}};
    case 0x109: return I{I::PopC{dst, plain(b), w.bit(63)}};
    default:
        // Reaching this point is reported as an internal failure rather than as an empty result,
        // because the category check is relied on to admit only opcodes matched above.
        internal_failure("entered unreachable code: OPCODES lists only the opcodes matched above");
    }
}

// Looks up the full opcode, not its low nine bits, so each variant of an instruction has its own
// row.
SassMask int_read_mask(std::uint16_t opcode) { return row_mask(kMasks, opcode); }

}  // namespace vantorel::gpu
