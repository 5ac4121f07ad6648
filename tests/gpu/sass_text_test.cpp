// The edge cases of the decoder, one table per instruction group: a word built
// from its fields and the text form it decodes to.
#include <gtest/gtest.h>

#include <string>

#include "common/debug_text.hpp"
#include "gpu/sass_text.hpp"
#include "sass_word.hpp"

namespace vantorel::gpu {
namespace {

using test::sass_word;
using test::SassWord;

// Gives the decoded value's debug text, or "none" when the decoder rejects the word.
template <class T>
std::string text_or_none(const std::optional<T>& value) {
    return value ? debug_text(*value) : "none";
}

// A plain operand's text.
std::string operand(const std::string& src, bool neg = false, bool abs = false, int swizzle = 0) {
    // Defaults give the text of a bare source with no negation, no absolute value and swizzle 0.
    return "Operand { src: " + src + ", neg: " + (neg ? "true" : "false") + ", abs: " + (abs ? "true" : "false") +
           ", swizzle: " + std::to_string(swizzle) + " }";
}
std::string reg(int r) { return operand("Reg(" + std::to_string(r) + ")"); }
// The n flag sets the "not" field of a negated predicate.
std::string pred(int r, bool n = false) {
    return "Pred { reg: " + std::to_string(r) + ", not: " + (n ? "true" : "false") + " }";
}

struct Row {
    SassWord word;
    std::string expected;
    // Partial rows let a case check only the fields it is about.
    bool whole = true;  // false: the expected text is a part of the decoded text
};

template <class Decode>
void check_rows(const std::vector<Row>& rows, Decode decode) {
    for (const Row& row : rows) {
        const std::string text = decode(row.word);
        if (row.whole) EXPECT_EQ(text, row.expected) << std::hex << row.word.lo << " " << row.word.hi;
        else EXPECT_NE(text.find(row.expected), std::string::npos)
            << text << "\n  lacks " << row.expected << std::hex << "\n  word " << row.word.lo << " " << row.word.hi;
    }
}

// Decodes to a Bra with offset -16 under predicate 7, not uniform.
const SassWord kSelfBranch{0xfffffff000007947, 0x383ffff};

TEST(SassText, Frame) {
    check_rows({{kSelfBranch, "Control(Bra { offset: -16, cond: " + pred(7) + ", uniform: false })"},
                {sass_word({{0, 0x000}, {16, 0xffff}}), "none"}},
               [](SassWord w) { return text_or_none(decode_sass(w)); });
    // For opcode 0x000 the read mask covers bits 0..15 of lo and bits 41..63 of hi, that is word
    // bits 105..127.
    EXPECT_EQ(sass_read_mask(0x000), (SassMask{0xffff, ~0ull << 41}));
}

// The field at bit 9 picks the operand form. Form 0 yields none, 4 an immediate in b, 5 a constant
// buffer, 1 registers, 6 a uniform register in b, 7 a uniform register in c, and 2 an immediate in
// c.
TEST(SassText, OperandSlots) {
    struct Case {
        SassWord word;
        bool half;
        char slot;
        std::string expected;
    };
    // Worked values: 0xff under form 6 gives UReg(63), since only 6 bits count. Under form 2, bit
    // 63 joins the immediate, so 7 becomes 0x80000007 = 2147483655. With 3 at bit 74, full mode
    // adds neg and abs to c, but half mode turns the same bits into swizzle 3 on a.
    const Case cases[] = {
        {sass_word({{9, 0}, {24, 5}, {72, 0xf}}), false, 'a', "none"},
        {sass_word({{9, 4}, {32, 0xbf800000}}), false, 'b', operand("Imm(3212836864)")},
        {sass_word({{9, 5}, {38, 0x100}, {54, 3}}), false, 'b', operand("CBuf { bank: 3, offset: 256 }")},
        {sass_word({{9, 5}, {32, 5}, {38, 0x100}, {54, 3}, {91, 1}}), false, 'b',
         operand("CBufU { ureg: 5, offset: 256 }")},
        {sass_word({{9, 1}, {24, 2}, {74, 3}}), false, 'a', reg(2)},
        {sass_word({{9, 1}, {64, 9}, {74, 3}}), false, 'c', operand("Reg(9)", true, true)},
        {sass_word({{9, 1}, {24, 2}, {74, 3}}), true, 'a', operand("Reg(2)", false, false, 3)},
        {sass_word({{9, 1}, {32, 6}, {60, 0xf}}), true, 'b', operand("Reg(6)", true, true, 3)},
        {sass_word({{9, 1}, {64, 6}, {81, 0xf}}), true, 'c', operand("Reg(6)", true, true, 3)},
        {sass_word({{9, 6}, {32, 0xff}}), false, 'b', operand("UReg(63)")},
        {sass_word({{9, 7}, {32, 0x41}, {63, 1}}), false, 'c', operand("UReg(1)", true)},
        {sass_word({{9, 2}, {32, 7}, {63, 1}}), false, 'c', operand("Imm(2147483655)")},
    };
    for (const Case& c : cases) {
        const auto slots = decode_sass_operand(c.word, c.half);
        std::string text = "none";
        // The slot letter picks which of the three decoded operands is compared.
        if (slots) text = debug_text(c.slot == 'a' ? slots->a : c.slot == 'b' ? slots->b : slots->c);
        EXPECT_EQ(text, c.expected) << std::hex << c.word.lo << " " << c.word.hi;
    }
}

// Prints half-open ranges of set bits over all 128 bits. Bit 63 of lo and bit 0 of hi join into
// 63..65, and no set bits gives an empty string.
TEST(SassText, BitRanges) {
    const SassWord w = sass_word({{16, 0xf}, {127, 1}});
    EXPECT_EQ(bit_ranges_text(w.lo, w.hi), "16..20 127..128");
    EXPECT_EQ(bit_ranges_text(0, 0), "");
    EXPECT_EQ(bit_ranges_text(1ull << 63, 1), "63..65");
    EXPECT_EQ(bit_ranges_text(~0ull, ~0ull), "0..128");
}

// Notable rows: 0xf at bit 87 gives predicate 7 plus the bit-90 negation. In the Exit word, hi
// 0x3100000 sets bit 84 (keep_ref_count) and bits 88 and 89, so the predicate at 87..89 reads 6.
// Opcodes 0x919 and 0x943 are none here, though 0x919 decodes as S2r in the moves table.
TEST(SassText, Control) {
    const std::string pt = pred(7);
    check_rows(
        {
            {kSelfBranch, "Bra { offset: -16, cond: " + pt + ", uniform: false }"},
            {sass_word({{0, 0x947}, {32, 32}, {87, 7}}), "Bra { offset: 32, cond: " + pt + ", uniform: false }"},
            {sass_word({{0, 0x947}, {81, 1}, {32, 3}}), "Bra { offset: -562949953421312, cond: " + pred(0) +
                                                            ", uniform: true }"},
            {sass_word({{0, 0x945}, {16, 0xf}, {32, 0x80000002}, {87, 0xf}}),
             "Bssy { bar: 15, offset: -2147483648, cond: " + pred(7, true) + " }"},
            {SassWord{0x94d, 0x3100000}, "Exit { keep_ref_count: true, no_at_exit: false, cond: " + pred(6) + " }"},
            {sass_word({{0, 0xb1d}, {77, 3}, {74, 2}}), "Bar { mode: Scan, red_op: 2 }"},
            {sass_word({{0, 0x919}, {87, 7}}), "none"},
            {sass_word({{0, 0x943}, {87, 7}}), "none"},
            {sass_word({{0, 0x948}, {32, 0xffffffff}, {87, 1}}),
             "WarpSync { mask: " + operand("Imm(4294967295)") + ", cond: " + pred(1) + " }"},
            {sass_word({{0, 0x91a}, {38, 0x3f}, {44, 5}, {47, 1}}), "DepBar { sb: 5, count: 63, le: true }"},
            {sass_word({{0, 0x950}, {24, 3}, {32, 0x40}, {86, 1}, {87, 7}}),
             "Ret { target: 3, offset: 64, cond: " + pt + ", flag86: true }"},
            {sass_word({{0, 0x918}, {16, 0xffff}}), "Nop"},
        },
        [](SassWord w) { return text_or_none(decode_control(w)); });
}

// 0x424 and 0x824 hold the same fields but swap b and c: the first puts the immediate 9 in b and
// register 3 in c, and the second does the reverse. In both, bit 75 negates the register.
TEST(SassText, Int) {
    check_rows(
        {
            {sass_word({{0, 0x225}}), "none"},
            {sass_word({{0, 0xa25}}), "none"},
            {sass_word({{0, 0x827}, {32, 1}}), "hi: true", false},
            {sass_word({{0, 0x824}, {32, 1}}), "hi: false", false},
            {sass_word({{0, 0x210}, {16, 1}, {24, 2}, {32, 3}, {64, 4}, {87, 7}}),
             "IAdd3 { dst: 1, a: " + reg(2) + ", b: " + reg(3) + ", c: " + reg(4) + ", x: false, carry: [" +
                 pred(7) + ", " + pred(0) + "], overflow: [0, 0] }"},
            {sass_word({{0, 0x20c}, {16, 0xff}, {24, 1}, {32, 2}, {76, 2}, {81, 3}, {84, 4}}),
             "ISetP { dst: 3, dst1: 4, a: " + reg(1) + ", b: " + reg(2) + ", cmp: Eq, op: And, signed: false, "
             "ex: false, accum: " + pred(0) + ", low_cmp: " + pred(0) + " }"},
            {sass_word({{0, 0x211}, {72, 1}}), "a: " + reg(0) + ", b: " + reg(0), false},
            {sass_word({{0, 0x211}, {72, 1}}), "neg_shifted: true", false},
            {sass_word({{0, 0x309}, {32, 5}, {63, 1}}), "PopC { dst: 0, src: " + reg(5) + ", not: true }"},
            {sass_word({{0, 0xa10}, {32, 5}, {38, 0x10}, {91, 1}}), operand("CBufU { ureg: 5, offset: 16 }"), false},
            {sass_word({{0, 0x424}, {32, 9}, {64, 3}, {75, 1}}),
             "b: " + operand("Reg(3)", true) + ", c: " + operand("Imm(9)"), false},
            {sass_word({{0, 0x824}, {32, 9}, {64, 3}, {75, 1}}),
             "b: " + operand("Imm(9)") + ", c: " + operand("Reg(3)", true), false},
            {sass_word({{0, 0x212}, {62, 3}, {72, 0xff}, {73, 1}}), "Lop3 { dst: 0, a: " + reg(0) + ", b: " + reg(0) +
                                                                        ", c: " + reg(0) + ", lut: 255, pand: false",
             false},
        },
        [](SassWord w) { return text_or_none(decode_int(w)); });
}

// For 0x23c, bits 75 and 78 together give k 0, bit 78 alone gives 4, and bit 75 alone gives 16.
// Uniform operands keep only 6 bits, so 0x7f reads as UReg(63) and 0x45 as UReg(5).
TEST(SassText, Fp16) {
    check_rows(
        {
            {sass_word({{0, 0x430}, {32, 0x3c003c00}, {64, 7}}), "b: " + operand("Imm(1006648320)"), false},
            {sass_word({{0, 0x23c}, {75, 1}, {78, 1}}), "k: 0", false},
            {sass_word({{0, 0x23c}, {78, 1}}), "k: 4", false},
            {sass_word({{0, 0x23c}, {75, 1}}), "k: 16", false},
            {sass_word({{0, 0x245}, {75, 2}, {84, 2}}), "dst_bits: 32, src_bits: 32", false},
            {sass_word({{0, 0x2a4}, {24, 0x7f}}), "a: " + operand("UReg(63)"), false},
            {sass_word({{0, 0x2a4}, {32, 0x45}, {63, 1}, {64, 0xc1}, {75, 1}, {84, 1}, {62, 1}}),
             "b: " + operand("UReg(5)", true) + ", c: " + operand("UReg(1)", true), false},
            {sass_word({{0, 0x23e}, {72, 1}, {73, 1}}), "a: " + operand("Reg(0)", false, true), false},
            {sass_word({{0, 0x23e}, {72, 1}}), "h1: true", false},
            {sass_word({{0, 0x234}, {16, 0xff}, {81, 2}, {84, 5}, {76, 0xf}}),
             "Hsetp2 { dst0: 2, dst1: 5, a: " + reg(0) + ", b: " + reg(0) +
                 ", cmp: True, bop: And, accum: " + pred(0) + ", h_and: false, ftz: false }"},
        },
        [](SassWord w) { return text_or_none(decode_fp16(w)); });
}

// Fswzadd packs four 2-bit ops with the first taken from the top pair. 0x1b = 00 01 10 11 gives
// Add, Sub, Subr, Mov2, and 0x24 = 00 10 01 00 gives Add, Subr, Sub, Add. The form digit switches
// b: 0x45 reads as Reg(69), Imm(69) or UReg(5).
TEST(SassText, Fp32) {
    check_rows(
        {
            {sass_word({{0, 0x822}, {24, 255}, {64, 3}, {32, 0x1b}}),
             "Fswzadd { dst: 0, a: 255, b: 3, ops: [Add, Sub, Subr, Mov2], ndv: false, rnd: NearestEven, ftz: false }"},
            {sass_word({{0, 0x822}, {32, 0x24}}), "ops: [Add, Subr, Sub, Add]", false},
            {sass_word({{0, 0x221}, {32, 0x45}}), "b: " + reg(0x45), false},
            {sass_word({{0, 0x421}, {32, 0x45}}), "b: " + operand("Imm(69)"), false},
            {sass_word({{0, 0xe21}, {32, 0x45}}), "b: " + operand("UReg(5)"), false},
            {sass_word({{0, 0x20b}, {16, 0xff}, {81, 7}, {84, 7}}), "Fsetp { p: 7, q: 7, a: " + reg(0), false},
            {sass_word({{0, 0x308}, {74, 12}}), "func: Other(12)", false},
            {sass_word({{0, 0x308}, {74, 5}, {73, 1}, {60, 2}}),
             "Mufu { dst: 0, func: Rsq, src: " + operand("Reg(0)", false, false, 2) + ", f16: true }"},
            {sass_word({{0, 0x305}, {84, 1}, {60, 3}}), "src: " + operand("Reg(0)", false, false, 3), false},
            {sass_word({{0, 0x305}, {84, 1}}), "src_bits: 16", false},
            {sass_word({{0, 0x306}, {84, 1}, {60, 3}}),
             "I2f { dst: 0, src: " + reg(0) + ", signed: false, dst_bits: 8, src_bits: 16, sel: 3, rnd: NearestEven }"},
            {sass_word({{0, 0x220}, {84, 4}}), "scale: 4", false},
            {sass_word({{0, 0x220}}), "scale: 0", false},
            {sass_word({{0, 0x021}}), "none"},
            {sass_word({{0, 0x821}}), "none"},
        },
        [](SassWord w) { return text_or_none(decode_fp32(w)); });
}

// The uniform Vote (0x886) keeps only 6 destination bits, so 0xff gives 63, while the plain Vote
// (0x806) keeps 255.
TEST(SassText, Moves) {
    check_rows(
        {
            {sass_word({{0, 0x886}, {16, 0xff}}), "Vote { uniform: true, dst: 63, mode: All, vote: 0, pred: " +
                                                      pred(0) + " }"},
            {sass_word({{0, 0x806}, {16, 0xff}}), "Vote { uniform: false, dst: 255,", false},
            {sass_word({{0, 0x989}, {53, 1}, {64, 5}}), "lane: Imm(1), c: Reg(5)", false},
            {sass_word({{0, 0xf89}, {40, 0x1c03}}), "c: Imm(7171)", false},
            {sass_word({{0, 0x589}, {32, 4}, {40, 31}}), "lane: Reg(4), c: Imm(31)", false},
            {sass_word({{0, 0x81c}, {64, 6}, {72, 0x1e}, {16, 0x5a}}), "lut: [246, 90]", false},
            {sass_word({{0, 0x3c4}, {78, 7}}), "op: Reserved(7)", false},
            {sass_word({{0, 0x290}, {32, 0x45}, {63, 1}}), "b: " + operand("UReg(5)", true), false},
            {sass_word({{0, 0x890}, {32, 0x80000045}}), "b: " + operand("Imm(2147483717)"), false},
            {sass_word({{0, 0xab9}, {24, 3}, {38, 8}, {54, 9}, {91, 1}}),
             "Uldc { dst: 0, src: CBufU { ureg: 3, offset: 8 }, mem: U8 }"},
            {sass_word({{0, 0xabb}, {24, 3}, {38, 8}, {54, 9}, {91, 1}}),
             "UldcIndexed { dst: 0, bank: 9, index: 3, offset: 8, mem: U8, bit91: true }"},
            {sass_word({{0, 0x805}, {16, 255}, {72, 0x21}}), "Cs2r { dst: 255, sr: 33, wide: false }"},
            {sass_word({{0, 0x919}, {16, 255}, {72, 0x25}}), "S2r { dst: 255, sr: 37 }"},
        },
        [](SassWord w) { return text_or_none(decode_moves(w)); });
}

// Offsets at bit 40 are 24-bit signed, so 0x800000 gives -8388608 and 0x7fffff gives 8388607. The
// attribute field is scaled by 4 (0xff gives 1020), as is the handle offset (0x3fff gives 65532).
// comps is the field plus one, and count is two to the power of the field.
TEST(SassText, Memory) {
    check_rows(
        {
            {sass_word({{0, 0x381}}), "Ldg { dst: 0, addr: Addr { reg: 0, reg64: false, ureg: None, ureg64: false, "
                                      "offset: 0 }, ty: U8, order: Weak, evict: First, pred: " +
                                          pred(7) + ", pred_dst: 0 }"},
            {sass_word({{0, 0x981}, {64, 7}}), "pred: " + pred(0), false},
            {sass_word({{0, 0x981}}), "pred: " + pred(7), false},
            {sass_word({{0, 0x981}, {32, 6}, {90, 1}, {91, 1}}), "ureg: Some(6), ureg64: false", false},
            {sass_word({{0, 0x983}, {40, 0x800000}}), "offset: -8388608", false},
            {sass_word({{0, 0x983}, {40, 0x7fffff}}), "offset: 8388607", false},
            {sass_word({{0, 0x326}, {64, 0xff}}), "attr: 1020", false},
            {sass_word({{0, 0x321}, {74, 3}}), "comps: 4", false},
            {sass_word({{0, 0x83b}, {72, 3}}), "count: 8", false},
            {sass_word({{0, 0x386}, {77, 1}}), "order: Other(1)", false},
            {sass_word({{0, 0x386}, {77, 10}}), "order: StrongSys", false},
            {sass_word({{0, 0x38c}, {87, 12}}), "op: Other(12)", false},
            {sass_word({{0, 0x98e}, {87, 9}}), "op: Min", false},
            {sass_word({{0, 0xb97}, {40, 0x3fff}, {54, 1}}), "handle: CbHandle { bank: 1, offset: 65532 }", false},
            {sass_word({{0, 0xb82}, {78, 3}, {73, 7}}), "mode: IndexedSegmentedLinear, ty: Other(7)", false},
            {sass_word({{0, 0x326}, {76, 3}, {78, 3}}), "loc: Other(3), freq: Other(3)", false},
        },
        [](SassWord w) { return text_or_none(decode_memory(w)); });
}

// Opcode 0x361 decodes only with bit 59 set, as a bindless handle. Constant-buffer handle offsets
// are scaled by 4, so 0x0c gives 48.
TEST(SassText, Texture) {
    check_rows(
        {
            {sass_word({{0, 0x361}}), "none"},
            {sass_word({{0, 0x361}, {59, 1}}), "handle: Bindless", false},
            {sass_word({{0, 0xb60}, {61, 6}}), "dim: Unknown(6)", false},
            {sass_word({{0, 0xb60}, {61, 7}}), "dim: ArrayCube", false},
            {sass_word({{0, 0xb60}, {40, 0x0c}, {54, 2}}), "handle: CBuf { bank: 2, offset: 48 }", false},
            {sass_word({{0, 0xf60}, {40, 0x3f}, {91, 1}}), "handle: UReg { ureg: 63, bit91: true }", false},
            {sass_word({{0, 0xb63}, {87, 7}}), "comp: 3", false},
            {sass_word({{0, 0xb6f}, {62, 3}}), "query: Unknown(3)", false},
            {sass_word({{0, 0xb66}, {84, 7}, {87, 6}}), "eviction: Unknown(7)", false},
            {sass_word({{0, 0xb66}, {87, 6}}), "lod: Unknown(6)", false},
        },
        [](SassWord w) { return text_or_none(decode_texture(w)); });
}

}  // namespace
}  // namespace vantorel::gpu
