// The integer instructions' WGSL: every form from encoded words, the facts they
// leave (known values, pointer origins, helpers), the refusals, and whole
// programs checked as WGSL.
#include "instruction_test.hpp"

namespace vantorel::gpu {
namespace {

// Three-register forms: dst 4, a r1, b r2, c r3.
SassWord abc(std::uint16_t opcode, std::initializer_list<std::pair<unsigned, std::uint64_t>> more = {}) {
    // Rebuilds the word from w's halves and fixes dst r4, a r1, b r2 and c r3, the register set
    // every int case's text refers to.
    SassWord word = w(opcode, more);
    return test::sass_word({{0, word.lo}, {64, word.hi}, {16, 4}, {24, 1}, {32, 2}, {64, 3}});
}

// As in the other files, a number after the facts string makes the temporaries in that case's text
// begin one past it.
TEST(TranslateInt, Forms) {
    const std::string mnmx_signed =
        "r4 = bitcast<u32>(select(max(bitcast<i32>(r1), bitcast<i32>(r2)), min(bitcast<i32>(r1), "
        "bitcast<i32>(r2)), true));\n";
    // The IADD3 carry-out detects unsigned wrap of each partial sum: r1 = 0xffffffff and r2 = 1
    // give t1 = 0, which is less than r1, so p0 becomes true.
    run_cases({
        {"sel", {abc(0x207, {{87, 3}})}, "r4 = select(r2, r1, p3);\n"},
        {"isetp", {w(0x20c, {{24, 2}, {32, 3}, {76, 1}, {81, 0}, {84, 7}, {87, kPt}, {68, kPt}})},
         "let t1 = (r2 < r3);\nlet t2 = true;\np0 = (t1 && t2);\n"},
        {"isetp signed or",
         {w(0x20c, {{24, 2}, {32, 3}, {73, 1}, {74, 1}, {76, 4}, {81, 1}, {84, 2}, {87, 1}})},
         "let t6 = (bitcast<i32>(r2) > bitcast<i32>(r3));\nlet t7 = p1;\np1 = (t6 || t7);\np2 = (!t6 || t7);\n",
         "", 5},
        {"iadd3", {abc(0x210, {{81, 7}, {84, 7}, {87, kPt}, {77, kPt}})}, "r4 = r1 + r2 + r3;\n"},
        {"iadd3 negated", {abc(0x210, {{72, 1}, {63, 1}, {81, 7}, {84, 7}})}, "r4 = (0u - r1) + (0u - r2) + r3;\n"},
        {"iadd3.x carries", {abc(0x210, {{74, 1}, {72, 1}, {81, 7}, {84, 7}, {87, kNotPt}, {77, 2}})},
         "r4 = (~r1) + r2 + r3 + select(0u, 1u, p2);\n"},
        {"iadd3.x pt carries", {abc(0x210, {{74, 1}, {81, 7}, {84, 7}, {87, kPt}, {77, 1 | 8}})},
         "r4 = r1 + r2 + r3 + select(0u, 1u, true) + select(0u, 1u, !p1);\n"},
        {"iadd3 carry-out", {abc(0x210, {{81, 0}, {84, 7}})},
         "let t1 = r1 + r2;\nlet t2 = t1 + r3;\np0 = (t1 < r1) || (t2 < t1);\nr4 = t2;\n"},
        {"lea", {w(0x211, {{16, 4}, {24, 2}, {32, 3}, {64, kRz}, {75, 4}, {81, 7}, {87, kNotPt}})},
         "let t1 = (r2 << 4u);\nlet t2 = t1 + r3;\nr4 = t2;\n"},
        {"lea hi", {w(0x211, {{16, 4}, {24, 2}, {32, 3}, {63, 1}, {64, 5}, {75, 4}, {80, 1}, {81, 1}, {87, kNotPt}})},
         "let t1 = ((r5 << 4u) | (r2 >> 28u));\nlet t2 = t1 + (0u - r3);\np1 = t2 < t1;\nr4 = t2;\n"},
        {"lea hi 0 negated", {w(0x211, {{16, 4}, {24, 2}, {32, 3}, {64, 5}, {72, 1}, {80, 1}, {81, 7}, {87, kNotPt}})},
         "let t1 = (0u - r5);\nlet t2 = t1 + r3;\nr4 = t2;\n"},
        {"lea to rz keeps its temporaries",
         {w(0x211, {{16, kRz}, {24, 2}, {32, 3}, {64, kRz}, {75, 1}, {81, 7}, {87, kNotPt}})},
         "let t1 = (r2 << 1u);\nlet t2 = t1 + r3;\n"},
        {"lop3", {abc(0x212, {{72, 0xc0}, {81, 7}, {87, kPt}})}, "r4 = (r1 & r2);\n"},
        {"lop3 table", {abc(0x212, {{72, 0x01}, {81, 7}})}, "r4 = ((~r1 & ~r2 & ~r3));\n"},
        {"lop3 and predicate", {abc(0x212, {{72, 0x96}, {80, 1}, {81, 0}, {87, 1}})},
         "let t1 = (r1 ^ r2 ^ r3);\np0 = ((t1 != 0u) && p1);\nr4 = t1;\n"},
        {"lop3 or predicate", {abc(0x212, {{72, 0xfc}, {81, 2}, {87, kNotPt}})},
         "let t1 = (r1 | r2);\np2 = ((t1 != 0u) || !true);\nr4 = t1;\n"},
        {"iabs", {w(0x213, {{16, 4}, {32, 2}})}, "r4 = bitcast<u32>(abs(bitcast<i32>(r2)));\n"},
        {"prmt twice", {abc(0x816), abc(0x816)}, "r4 = prmt(r1, 0x2u, r3);\nr4 = prmt(r1, 0x2u, r3);\n",
         "values {} uniform {} pointers {} lane false temps 0 helpers 1"},
        {"imnmx", {abc(0x217, {{87, 0}})}, "r4 = select(max(r1, r2), min(r1, r2), p0);\n"},
        {"imnmx signed", {abc(0x217, {{73, 1}, {87, kPt}})}, mnmx_signed},
        {"shf u32 right", {abc(0x219, {{73, 3}, {76, 1}})}, "r4 = shf_r(r1, r3, min(r2, 32u), false).x;\n"},
        {"shf s64 right wrap hi", {abc(0x219, {{73, 0}, {75, 1}, {76, 1}, {80, 1}})},
         "r4 = shf_r(r1, r3, (r2 & 63u), true).y;\n"},
        {"shf u64 left", {abc(0x219, {{73, 1}})}, "r4 = shf_l(r1, r3, min(r2, 64u)).x;\n"},
        {"shf s32 left wrap", {abc(0x819, {{73, 2}, {75, 1}})}, "r4 = shf_l(r1, r3, (0x2u & 31u)).x;\n"},
        {"sgxt", {abc(0x21a)}, "r4 = select(r1, extractBits(r1, 0u, min(r2, 32u)), r2 < 32u);\n"},
        {"sgxt signed wrap", {abc(0x21a, {{73, 1}, {75, 1}})},
         "r4 = select(r1, bitcast<u32>(extractBits(bitcast<i32>(r1), 0u, min((r2 & 31u), 32u))), (r2 & 31u) < "
         "32u);\n"},
        {"imad", {abc(0x224, {{75, 1}, {81, 7}, {87, kNotPt}})}, "r4 = r1 * r2 + (0u - r3);\n"},
        {"imad hi pair", {w(0x827, {{16, 4}, {24, 1}, {32, 3}, {64, 6}, {73, 1}, {81, 7}, {87, kNotPt}})},
         "let t1 = r1 * 0x3u;\nr4 = mul_hi(r1, 0x3u, true) + r7 + select(0u, 1u, t1 + r6 < t1);\n",
         "values {} uniform {} pointers {} lane false temps 1 helpers 1"},
        {"imad hi rz", {w(0x827, {{16, 4}, {24, 1}, {32, 3}, {64, kRz}, {81, 7}, {87, kNotPt}})},
         "let t1 = r1 * 0x3u;\nr4 = mul_hi(r1, 0x3u, false) + 0u + select(0u, 1u, t1 + 0u < t1);\n"},
        {"flo", {w(0x300, {{16, 4}, {32, 2}, {81, 7}})},
         "let t1 = firstLeadingBit(r2);\nlet t2 = select(t1, 31u - t1, false && t1 != 0xffffffffu);\nr4 = t2;\n"},
        {"flo not signed sh", {w(0x300, {{16, 4}, {32, 2}, {63, 1}, {73, 1}, {74, 1}, {81, 7}})},
         "let t1 = bitcast<u32>(firstLeadingBit(bitcast<i32>((~r2))));\n"
         "let t2 = select(t1, 31u - t1, true && t1 != 0xffffffffu);\nr4 = t2;\n"},
        {"brev", {w(0x301, {{16, 4}, {32, 2}})}, "r4 = reverseBits(r2);\n"},
    });
}

// Facts are checked alongside the text: which registers hold known values and which carry a
// constant-buffer origin as (buffer, offset).
TEST(TranslateInt, KnownValuesAndPointerOrigins) {
    // RZ, an immediate and RZ are all known: the result's value is kept.
    const SassWord known = w(0x812, {{16, 4}, {24, kRz}, {32, 0x10}, {64, kRz}, {72, 0xfe}, {81, 7}});
    const SassWord unknown = abc(0x212, {{72, 0xfe}, {81, 7}});
    // c[1][0x10] + RZ + RZ, then pointers through LEA, IMAD and MOV; SEL loses one.
    const SassWord from_cbuf = w(0xa10, {{16, 4}, {24, kRz}, {38, 0x10}, {54, 1}, {64, kRz}, {81, 7}, {84, 7}});
    const SassWord lea = w(0x211, {{16, 5}, {24, 2}, {32, 4}, {64, kRz}, {75, 3}, {81, 7}, {87, kNotPt}});
    const SassWord imad = w(0x224, {{16, 6}, {24, 1}, {32, 2}, {64, 5}, {81, 7}, {87, kNotPt}});
    const SassWord mov = w(0x202, {{16, 7}, {32, 6}, {72, 15}});
    const SassWord sel = abc(0x207, {{87, kPt}});
    const SassWord lea_hi = w(0x211, {{16, 8}, {24, 2}, {32, 5}, {64, kRz}, {80, 1}, {81, 7}, {87, kNotPt}});
    const SassWord iadd3_x = w(0x210, {{16, 9}, {24, 5}, {32, 2}, {64, kRz}, {74, 1}, {81, 7}, {84, 7}, {87, kNotPt},
                                       {77, kNotPt}});
    // A LOP3 over all-known operands records its value, and a later LOP3 of unknown registers into
    // r4 drops that record.
    run_cases({
        {"lop3 of known values", {known}, "r4 = (0u | 0x10u | 0u);\n",
         "values {4: Lop3(254, [Imm(0), Imm(16), Imm(0)])} uniform {} pointers {} lane false temps 0 helpers 0"},
        {"lop3 of an unknown value forgets", {known, unknown}, "r4 = (0u | 0x10u | 0u);\nr4 = (r1 | r2 | r3);\n",
         "values {} uniform {} pointers {} lane false temps 0 helpers 0"},
        {"pointer origins",
         {from_cbuf, lea, imad, mov, sel, lea_hi, iadd3_x},
         "r4 = 0u + cb1[1u][0u] + 0u;\nlet t1 = (r2 << 3u);\nlet t2 = t1 + r4;\nr5 = t2;\nr6 = r1 * r2 + r5;\n"
         "r7 = r6;\nr4 = select(r2, r1, true);\nlet t3 = 0u;\nlet t4 = t3 + r5;\nr8 = t4;\nr9 = r5 + r2 + 0u;\n",
         "values {} uniform {} pointers {5: (1, 16), 6: (1, 16), 7: (1, 16)} lane false temps 4 helpers 0"},
    });
}

// The generic refusals are followed by rows whose exact messages name the IADD3 carry cases and
// the constant-buffer faults.
TEST(TranslateInt, Refusals) {
    const SassWord imad_hi = w(0x827, {{16, 4}, {24, 1}, {32, 3}, {64, 6}, {81, 7}, {87, kNotPt}});
    const SassWord imad = abc(0x224, {{81, 7}, {87, kNotPt}});
    const SassWord lea = w(0x211, {{16, 4}, {24, 2}, {32, 3}, {64, kRz}, {75, 4}, {81, 7}, {87, kNotPt}});
    const std::vector<SassWord> refused_words = {
        w(0x20c, {{24, 2}, {32, 3}, {72, 1}}),  // ISETP.EX
        lea.flipped(74),                          // LEA.X
        lea.with_bit(90, false).with_bit(87, false).with_bit(88, false),  // carry P4
        lea.with_bit(90, false),                  // carry PT
        abc(0x816, {{72, 1}}),                    // PRMT.F4E
        abc(0x21b),                               // BMSK
        imad_hi.flipped(74),                      // IMAD.HI.X
        imad_hi.with_bit(81, false),              // IMAD.HI with a predicate out
        imad_hi.flipped(75),                      // IMAD.HI with a negated c
        imad.flipped(74),                         // IMAD.X
        imad.with_bit(83, false),                 // IMAD with a predicate out
        w(0x300, {{16, 4}, {32, 2}, {81, 0}}),    // FLO with a predicate out
        w(0x309, {{16, 4}, {32, 2}}),             // POPC
    };
    std::vector<Refusal> rows;
    for (const SassWord& word : refused_words) rows.push_back({"refused", word, refused(word)});
    rows.push_back({"second carry-out", abc(0x210, {{81, 7}, {84, 1}}), "IADD3 second carry-out"});
    rows.push_back({"x with carry-out", abc(0x210, {{74, 1}, {81, 0}, {84, 7}}), "IADD3.X with a carry-out"});
    rows.push_back({"unaligned", w(0xa10, {{16, 4}, {24, 1}, {38, 6}, {54, 1}, {64, 3}, {81, 7}, {84, 7}}),
                    "unaligned constant c[1][0x6]"});
    rows.push_back({"bindless", w(0xa12, {{16, 4}, {24, 1}, {32, 2}, {38, 8}, {64, 3}, {81, 7}, {91, 1}}),
                    "bindless constant buffer source"});
    run_refusals(rows);
    // rows[0] is ISETP.EX, refused with its full decoded instruction.
    EXPECT_EQ(rows[0].message.substr(0, 21), "unsupported: ISetP { ");
    // rows[5] is BMSK; its full message is pinned, fixing how operands print as position and width
    // with their neg, abs and swizzle flags.
    EXPECT_EQ(rows[5].message, "unsupported: BMsk { dst: 4, pos: Operand { src: Reg(1), neg: false, abs: false, "
                               "swizzle: 0 }, width: Operand { src: Reg(2), neg: false, abs: false, swizzle: 0 }, "
                               "wrap: false }");
}

// The helper texts' lengths are pinned, so any edit to a helper body must update these counts.
TEST(TranslateInt, HelperTexts) {
    EXPECT_EQ(kMulHiHelper.size(), 447u);
    EXPECT_EQ(kPrmtHelper.size(), 382u);
    EXPECT_EQ(kShfHelper.size(), 711u);
}

TEST(TranslateInt, WholePrograms) {
    // Arithmetic: adds with carries, shift-and-add, absolute value, min/max.
    whole_module({abc(0x210, {{81, 0}, {84, 7}}), abc(0x210, {{74, 1}, {81, 7}, {84, 7}, {87, 0}, {77, kNotPt}}),
                  w(0x211, {{16, 5}, {24, 2}, {32, 4}, {64, 6}, {75, 2}, {80, 1}, {81, 1}, {87, kNotPt}}),
                  w(0x213, {{16, 4}, {32, 2}}), abc(0x217, {{73, 1}, {87, 0}}), abc(0x207, {{87, 1}})});
    // Logic and shifts.
    whole_module({abc(0x212, {{72, 0x96}, {80, 1}, {81, 0}, {87, 1}}), abc(0x212, {{72, 0x1d}, {81, 7}}),
                  abc(0x219, {{73, 3}, {76, 1}}), abc(0x219, {{73, 0}, {75, 1}, {76, 1}, {80, 1}}),
                  abc(0x819, {{73, 1}}), abc(0x21a, {{73, 1}, {75, 1}}), w(0x300, {{16, 4}, {32, 2}, {74, 1}, {81, 7}}),
                  w(0x301, {{16, 4}, {32, 2}})});
    // Multiply-add with the high word, and the byte permute.
    const std::string mad = whole_module({w(0x827, {{16, 4}, {24, 1}, {32, 3}, {64, 6}, {73, 1}, {81, 7}, {87, kNotPt}}),
                                          abc(0x224, {{81, 7}, {87, kNotPt}}), abc(0x816), abc(0x816)});
    // A module with a high multiply-add must contain the multiply-high helper text.
    EXPECT_NE(mad.find(kMulHiHelper), std::string::npos);
    // Two PRMT words must not add the permute helper twice; this check also passes if the helper
    // is absent, since both searches would then return npos.
    EXPECT_EQ(mad.find(kPrmtHelper), mad.rfind(kPrmtHelper));
    // Comparisons to predicates, used by a select.
    whole_module({w(0x20c, {{24, 2}, {32, 3}, {73, 1}, {76, 3}, {81, 0}, {84, 1}, {87, kPt}}),
                  w(0x20c, {{24, 2}, {32, 3}, {74, 2}, {76, 5}, {81, 2}, {84, 7}, {87, 0}}), abc(0x207, {{87, 2}})});
}

}  // namespace
}  // namespace vantorel::gpu
