// The move instructions' WGSL from encoded words: moves and their known values,
// uniform constant loads, system registers, votes, shuffles, predicate logic and
// packing, the uniform datapath and what it records; refusals; whole programs.
#include <fmt/format.h>

#include "instruction_test.hpp"

namespace vantorel::gpu {
namespace {

// MOV takes its destination at bit 16 and its source at bit 32. The 15 at bit 72 is the quad-lane
// mask with all four lanes set, since the refusals show that a 7 there (three lanes) is refused
// with quad_lanes: 7.
SassWord mov_reg(std::uint64_t dst, std::uint64_t src) { return w(0x202, {{16, dst}, {32, src}, {72, 15}}); }
// The byte offset at bit 38 becomes a 16-byte row and a word within that row. For example, 0x10
// gives cb1[1u][0u], 0x14 gives cb1[1u][1u], and 0xfffc gives [4095u][3u].
SassWord mov_cbuf(std::uint64_t dst, std::uint64_t bank, std::uint64_t offset) {
    return w(0xa02, {{16, dst}, {38, offset}, {54, bank}, {72, 15}});
}
// The 32-bit immediate at bit 32 is printed as a hex literal and recorded as Imm in the uniform
// map, which later cases build known values from.
SassWord umov_imm(std::uint64_t dst, std::uint32_t value) { return w(0x882, {{16, dst}, {32, value}}); }
// ULDC with the memory type's code (U8 0 to B128 6).
SassWord uldc(std::uint64_t dst, std::uint64_t bank, std::uint64_t offset, std::uint64_t mem) {
    // Codes 0 to 5 translate, while 6 and 7 are refused. Bit 91 stays clear here, because setting
    // it takes the bank from a uniform register and is refused. A B64 load also fills the next
    // register, so dst 4 writes ur4 and ur5.
    return w(0xab9, {{16, dst}, {38, offset}, {54, bank}, {73, mem}});
}
// The system register number sits at bit 72. 0 is the lane and also sets the lane flag, 33 to 35
// are lid.x to lid.z, and 37 to 39 are wid.x to wid.z. 40 is refused, and so is lid.x in a pixel
// program.
SassWord s2r(std::uint64_t dst, std::uint64_t sr) { return w(0x919, {{16, dst}, {72, sr}}); }
// SHFL with an immediate lane and clamp, by mode (Bfly 3).
SassWord shfl(std::uint64_t lane, std::uint64_t c, std::uint64_t mode = 3, std::uint64_t in_bounds = 7) {
    // The destination is fixed at r4 and the shuffled value at r5. A c of 31 gives a plain XOR
    // shuffle, while 0x1c03 turns butterfly lanes 1, 2 and 3 into quad swaps X, Y and diagonal,
    // and refuses lanes 0 and 4. An in_bounds of 7 writes no predicate; any other value names a
    // predicate that is set to true.
    return w(0xf89, {{16, 4}, {24, 5}, {53, lane}, {40, c}, {58, mode}, {81, in_bounds}});
}
// Uniform three-input forms with an immediate second source: ur3 = f(ur1, imm, ur2).
SassWord uniform_imm(std::uint16_t opcode, std::uint32_t imm,
                     std::initializer_list<std::pair<unsigned, std::uint64_t>> more = {}) {
    // The per-case fields, such as those at 73 to 80, go in with the opcode first. The next line
    // copies both 64-bit halves back and then adds the shared register and immediate fields.
    SassWord word = w(opcode, more);
    return test::sass_word({{0, word.lo}, {64, word.hi}, {16, 3}, {24, 1}, {32, imm}, {64, 2}});
}
// Both overflow fields, at 81 and 84, hold 7 and write no carry; the refusals show that setting
// the first to 1 is refused with overflow: [1, 7]. Passing kUrz for c makes the third addend the
// literal 0u.
SassWord uiadd3(std::uint32_t imm, std::uint64_t c = 2) {
    return w(0x890, {{16, 3}, {24, 1}, {32, imm}, {64, c}, {81, 7}, {84, 7}, {87, kNotPt}, {77, kNotPt}});
}
// The shift count is at bit 75 and the carry-out predicate at 81. An overflow of 0 adds up0 = t2 <
// t1, which is true exactly when the unsigned add wrapped. Flipping bit 80 selects the high form,
// which takes the top bits of ur1 (ur1 >> 30 for a shift of 2) below a zero upper half. Clearing
// bit 90 is refused as a carry-in.
SassWord ulea(std::uint32_t imm, std::uint64_t shift, std::uint64_t overflow = 7) {
    return w(0x891, {{16, 3}, {24, 1}, {32, imm}, {64, kUrz}, {75, shift}, {81, overflow}, {87, kNotPt}});
}

// Each case gives a name, the words, the expected WGSL and optionally the state afterwards.
// Sub-word loads choose the word and the bit offset from the byte offset. U16 at 0x6 is word 1 of
// row 0, bits 16 and up. S8 at 0x7 is byte 3, bits 24 and up. S16 at 0x12 is row 1, word 0, bits
// 16 and up.
TEST(TranslateMoves, MovesAndLoads) {
    // The state lists known vector values, known uniform values, constant-buffer pointers, whether
    // the lane was read, and counts of temporaries and helpers. A copy carries a known constant
    // and its pointer to the target, and a copy from an unknown register erases both. A write to
    // urz emits and records nothing, and a sub-word load drops the old value without recording a
    // new one.
    run_cases({
        {"mov", {mov_reg(4, 2)}, "r4 = r2;\n"},
        {"mov of a constant, copied", {mov_cbuf(4, 1, 0x10), mov_reg(5, 4)}, "r4 = cb1[1u][0u];\nr5 = r4;\n",
         "values {4: CBuf(1, 16), 5: CBuf(1, 16)} uniform {} pointers {4: (1, 16), 5: (1, 16)} lane false temps 0 "
         "helpers 0"},
        {"mov of an unknown register forgets", {mov_cbuf(4, 1, 0x14), mov_reg(4, 2)}, "r4 = cb1[1u][1u];\nr4 = r2;\n",
         "values {} uniform {} pointers {} lane false temps 0 helpers 0"},
        {"umov", {umov_imm(2, 5)}, "ur2 = 0x5u;\n",
         "values {} uniform {2: Imm(5)} pointers {} lane false temps 0 helpers 0"},
        {"umov of a uniform", {umov_imm(2, 5), w(0xc82, {{16, 4}, {32, 2}})}, "ur2 = 0x5u;\nur4 = ur2;\n",
         "values {} uniform {2: Imm(5), 4: Imm(5)} pointers {} lane false temps 0 helpers 0"},
        {"umov to urz", {umov_imm(kUrz, 5)}, "", "values {} uniform {} pointers {} lane false temps 0 helpers 0"},
        {"uldc b64", {uldc(4, 2, 0x8, 5)}, "ur4 = cb2[0u][2u];\nur5 = cb2[0u][3u];\n",
         "values {} uniform {4: CBuf(2, 8), 5: CBuf(2, 12)} pointers {} lane false temps 0 helpers 0"},
        {"uldc b64 into urz", {uldc(kUrz, 2, 0x8, 5)}, "",
         "values {} uniform {} pointers {} lane false temps 0 helpers 0"},
        {"uldc b32 last word", {uldc(1, 2, 0xfffc, 4)}, "ur1 = cb2[4095u][3u];\n",
         "values {} uniform {1: CBuf(2, 65532)} pointers {} lane false temps 0 helpers 0"},
        {"uldc u16 forgets", {umov_imm(1, 5), uldc(1, 1, 0x6, 2)},
         "ur1 = 0x5u;\nur1 = extractBits(cb1[0u][1u], 16u, 16u);\n",
         "values {} uniform {} pointers {} lane false temps 0 helpers 0"},
        {"uldc s8", {uldc(1, 1, 0x7, 1)}, "ur1 = bitcast<u32>(extractBits(bitcast<i32>(cb1[0u][1u]), 24u, 8u));\n"},
        {"uldc u8", {uldc(1, 1, 0x5, 0)}, "ur1 = extractBits(cb1[0u][1u], 8u, 8u);\n"},
        {"uldc s16", {uldc(1, 1, 0x12, 3)},
         "ur1 = bitcast<u32>(extractBits(bitcast<i32>(cb1[1u][0u]), 16u, 16u));\n"},
        {"cs2r wide", {w(0x805, {{16, 4}, {72, kRz}, {80, 1}})}, "r4 = 0u;\nr5 = 0u;\n"},
        {"cs2r", {w(0x805, {{16, 4}, {72, kRz}})}, "r4 = 0u;\n"},
        {"s2r lid.x", {s2r(2, 33)}, "r2 = lid.x;\n", "values {} uniform {} pointers {} lane false temps 0 helpers 0"},
        {"s2r lane", {s2r(2, 0)}, "r2 = lane;\n", "values {} uniform {} pointers {} lane true temps 0 helpers 0"},
        {"s2r ids", {s2r(1, 34), s2r(2, 35), s2r(3, 37), s2r(4, 38), s2r(5, 39)},
         "r1 = lid.y;\nr2 = lid.z;\nr3 = wid.x;\nr4 = wid.y;\nr5 = wid.z;\n"},
    });
}

TEST(TranslateMoves, WarpAndPredicates) {
    // The three sources form a table index, with p0 as bit 2, !p2 as bit 1 and the formatted third
    // source as bit 0. With table 0x80 only index 7 is set, so the result is true only when p0,
    // !p2 and p3 all hold.
    const std::string plop = "(((0x80u >> ((u32(p0) << 2u) | (u32(!p2) << 1u) | u32({}))) & 1u) != 0u)";
    std::string r2p;
    // R2P writes at most p0 to p6. So the mask 0xff yields seven assignments reading bits 0 to 6
    // of r1, and the mask 0xfc0 leaves only bit 6.
    for (int p = 0; p < 7; ++p) r2p += "p" + std::to_string(p) + " = ((r1 >> " + std::to_string(p) + "u) & 1u) != 0u;\n";
    // When a result overwrites a predicate that a later result still reads, the later result is
    // computed into a let first, and results sent to PT emit nothing. P2R keeps the source bits
    // outside its mask, so mask 3 clears the low two bits of r1 before ORing in p0 and p1.
    run_cases({
        {"vote any", {w(0x806, {{16, 3}, {72, 1}, {81, 0}, {87, kPt}})},
         "let t1 = subgroupAny(true);\nlet t2 = subgroupBallot(true).x;\np0 = t1;\nr3 = t2;\n"},
        {"vote all", {w(0x806, {{16, kRz}, {72, 0}, {81, 7}, {87, 2}})},
         "let t4 = subgroupAll(p2);\nlet t5 = subgroupBallot(p2).x;\n", "", 3},
        {"vote eq uniform", {w(0x886, {{16, 2}, {72, 2}, {81, 1}, {87, 1 | 8}})},
         "let t1 = (subgroupAll(!p1) || !subgroupAny(!p1));\nlet t2 = subgroupBallot(!p1).x;\nup1 = t1;\nur2 = t2;\n"},
        {"shfl xor", {shfl(1, 31)}, "r4 = subgroupShuffleXor(r5, 1u);\n"},
        {"shfl quad x", {shfl(1, 0x1c03)}, "r4 = quadSwapX(r5);\n"},
        {"shfl quad y in bounds", {shfl(2, 0x1c03, 3, 1)}, "r4 = quadSwapY(r5);\np1 = true;\n"},
        {"shfl quad diagonal", {shfl(3, 0x1c03)}, "r4 = quadSwapDiagonal(r5);\n"},
        // Table 0x80 in bits 64-66 and 72-76; the second table (bits 16-23) 0xfe.
        {"plop3", {w(0x81c, {{72, 0x80 >> 3}, {16, 0xfe}, {81, 1}, {84, 7}, {87, 0}, {77, 2 | 8}, {68, 3}})},
         "p1 = " + fmt::format(fmt::runtime(plop), "p3") + ";\n"},
        {"plop3 uniform third", {w(0x81c, {{72, 0x80 >> 3}, {81, 7}, {84, 4}, {87, 0}, {77, 2 | 8}, {68, 3}, {67, 1}})},
         "p4 = (((0x0u >> ((u32(p0) << 2u) | (u32(!p2) << 1u) | u32(up3))) & 1u) != 0u);\n"},
        // The second table reads p0 as it was before the first result replaces it.
        {"plop3 overwriting a source", {w(0x81c, {{72, 0x80 >> 3}, {16, 0xfe}, {81, 0}, {84, 1}, {87, 0}, {77, 2}, {68, 3}})},
         "let t1 = (((0xfeu >> ((u32(p0) << 2u) | (u32(p2) << 1u) | u32(p3))) & 1u) != 0u);\n"
         "p0 = (((0x80u >> ((u32(p0) << 2u) | (u32(p2) << 1u) | u32(p3))) & 1u) != 0u);\np1 = t1;\n"},
        {"plop3 both", {w(0x81c, {{72, 0x80 >> 3}, {16, 0xfe}, {81, 4}, {84, 1}, {87, 0}, {77, 2}, {68, 3}})},
         "p4 = (((0x80u >> ((u32(p0) << 2u) | (u32(p2) << 1u) | u32(p3))) & 1u) != 0u);\n"
         "p1 = (((0xfeu >> ((u32(p0) << 2u) | (u32(p2) << 1u) | u32(p3))) & 1u) != 0u);\n"},
        {"plop3 to pt", {w(0x81c, {{72, 0x10}, {81, 7}, {84, 7}, {87, 0}})}, ""},
        {"p2r", {w(0x803, {{16, 2}, {24, 1}, {32, 3}})},
         "r2 = ((r1 & 0xfffffffcu) | select(0u, 0x1u, p0) | select(0u, 0x2u, p1));\n"},
        {"p2r high", {w(0x803, {{16, 2}, {24, kRz}, {32, 0x40}})}, "r2 = ((0u & 0xffffffbfu) | select(0u, 0x40u, p6));\n"},
        {"r2p", {w(0x804, {{24, 1}, {32, 0xff}})}, r2p},
        {"r2p beyond p6", {w(0x804, {{24, 1}, {32, 0xfc0}})}, "p6 = ((r1 >> 6u) & 1u) != 0u;\n"},
    });
}

TEST(TranslateMoves, UniformDatapath) {
    // The two USHF words emit the same call, yet the helper count stays at 1, so the shf_r helper
    // is counted once however often it is used.
    const std::string shf = "ur3 = shf_r(ur1, ur2, min(0x4u, 32u), false).x;\n";
    // Known inputs are recorded as expressions rather than folded. UIADD3 of 0x10 and 0x20 records
    // Add of Imm(16), Imm(32) and Imm(0), and ULEA records a left Shf with limit 31 inside an Add.
    // The high ULEA form and any unknown source record nothing. In UISETP, the field at 76 picks
    // the comparison (1 is less, 6 is greater or equal), bit 73 makes it signed, and a 1 at 74
    // combines by OR. An accumulator of PT gives the bare result and its negation.
    run_cases({
        {"uiadd3 known", {umov_imm(1, 0x10), uiadd3(0x20, kUrz)}, "ur1 = 0x10u;\nur3 = ur1 + 0x20u + 0u;\n",
         "values {} uniform {1: Imm(16), 3: Add([Imm(16), Imm(32), Imm(0)])} pointers {} lane false temps 0 helpers 0"},
        {"uiadd3 unknown", {uiadd3(0x20)}, "ur3 = ur1 + 0x20u + ur2;\n",
         "values {} uniform {} pointers {} lane false temps 0 helpers 0"},
        {"uiadd3 negated", {w(0x290, {{16, 3}, {24, 1}, {32, 2}, {63, 1}, {64, kUrz}, {81, 7}, {84, 7}})},
         "ur3 = ur1 + (0u - ur2) + 0u;\n"},
        {"ulea known", {umov_imm(1, 0x10), ulea(0x100, 2)}, "ur1 = 0x10u;\nlet t1 = (ur1 << 2u);\nlet t2 = t1 + 0x100u;\nur3 = t2;\n",
         "values {} uniform {1: Imm(16), 3: Add([Shf { parts: [Imm(16), Imm(2), Imm(0)], limit: 31, wrap: false, "
         "right: false, signed: false, hi: false }, Imm(256), Imm(0)])} pointers {} lane false temps 2 helpers 0"},
        {"ulea carry-out", {ulea(0x100, 2, 0)}, "let t1 = (ur1 << 2u);\nlet t2 = t1 + 0x100u;\nup0 = t2 < t1;\nur3 = t2;\n",
         "values {} uniform {} pointers {} lane false temps 2 helpers 0"},
        {"ulea hi keeps no value", {umov_imm(1, 0x10), ulea(0x100, 2).flipped(80)},
         "ur1 = 0x10u;\nlet t1 = ((0u << 2u) | (ur1 >> 30u));\nlet t2 = t1 + 0x100u;\nur3 = t2;\n",
         "values {} uniform {1: Imm(16)} pointers {} lane false temps 2 helpers 0"},
        {"ulop3 known", {umov_imm(1, 0x10), umov_imm(2, 3), w(0x292, {{16, 3}, {24, 1}, {32, 2}, {64, kUrz}, {72, 0xfc}, {81, 7}})},
         "ur1 = 0x10u;\nur2 = 0x3u;\nur3 = (ur1 | ur2);\n",
         "values {} uniform {1: Imm(16), 2: Imm(3), 3: Lop3(252, [Imm(16), Imm(3), Imm(0)])} pointers {} lane false "
         "temps 0 helpers 0"},
        {"ulop3 predicate", {w(0x292, {{16, 3}, {24, 1}, {32, 2}, {64, kUrz}, {72, 0xfc}, {80, 1}, {81, 0}, {87, 1}})},
         "let t1 = (ur1 | ur2);\nup0 = ((t1 != 0u) && up1);\nur3 = t1;\n",
         "values {} uniform {} pointers {} lane false temps 1 helpers 0"},
        {"ushf twice", {uniform_imm(0x899, 4, {{73, 3}, {76, 1}}), uniform_imm(0x899, 4, {{73, 3}, {76, 1}})},
         shf + shf, "values {} uniform {} pointers {} lane false temps 0 helpers 1"},
        {"ushf known", {umov_imm(1, 7), umov_imm(2, 9), uniform_imm(0x899, 4, {{73, 0}, {75, 1}, {76, 1}, {80, 1}})},
         "ur1 = 0x7u;\nur2 = 0x9u;\nur3 = shf_r(ur1, ur2, (0x4u & 63u), true).y;\n",
         "values {} uniform {1: Imm(7), 2: Imm(9), 3: Shf { parts: [Imm(7), Imm(4), Imm(9)], limit: 63, wrap: true, "
         "right: true, signed: true, hi: true }} pointers {} lane false temps 0 helpers 1"},
        {"ushf left", {uniform_imm(0x899, 4, {{73, 1}})}, "ur3 = shf_l(ur1, ur2, min(0x4u, 64u)).x;\n"},
        {"uisetp", {w(0x88c, {{24, 1}, {32, 5}, {73, 1}, {76, 6}, {81, 0}, {84, 1}, {87, kPt}})},
         "let t1 = (bitcast<i32>(ur1) >= bitcast<i32>(0x5u));\nup0 = t1;\nup1 = !t1;\n"},
        // The second result reads up0 as it was before the first replaces it.
        {"uisetp overwriting its accumulator", {w(0x88c, {{24, 1}, {32, 5}, {76, 1}, {81, 0}, {84, 1}, {87, 0}})},
         "let t1 = (ur1 < 0x5u);\nlet t2 = up0;\nup0 = (t1 && t2);\nup1 = (!t1 && t2);\n"},
        {"uisetp or", {w(0x88c, {{24, 1}, {32, 5}, {74, 1}, {76, 1}, {81, 2}, {84, 7}, {87, 3}})},
         "let t1 = (ur1 < 0x5u);\nup2 = (t1 || up3);\n"},
    });
}

TEST(TranslateMoves, Refusals) {
    const std::vector<SassWord> refused_words = {
        w(0x202, {{16, 4}, {32, 2}, {72, 7}}),                        // MOV of three quad lanes
        w(0xab9, {{16, 1}, {24, 2}, {38, 8}, {73, 4}, {91, 1}}),      // ULDC from a uniform-selected bank
        w(0xabb, {{16, 1}, {24, 2}, {38, 8}, {54, 1}, {73, 4}}),      // ULDC indexed
        w(0x3c4, {{16, 1}, {24, 2}}),                                 // REDUX
        w(0x2bd, {{16, 1}, {32, 2}, {81, 7}}),                        // UFLO
        w(0x805, {{16, 4}, {72, 80}}),                                // CS2R of a clock
        s2r(2, 40),                                                   // S2R of another register
        w(0x806, {{16, 3}, {72, 3}, {81, 0}, {87, kPt}}),             // VOTE mode 3
        shfl(1, 31, 0),                                               // SHFL.IDX
        w(0x589, {{16, 4}, {24, 5}, {32, 6}, {40, 31}, {58, 3}}),     // lane in a register
        w(0x989, {{16, 4}, {24, 5}, {53, 1}, {64, 6}, {58, 3}}),      // clamp in a register
        w(0x803, {{16, 2}, {24, 1}, {32, 0x80}}),                     // P2R of PT
        uiadd3(0x20).flipped(74),                                     // UIADD3.X
        uiadd3(0x20).with_bit(81, false).with_bit(82, false).with_bit(83, false).with_bit(81, true),  // [1, 7]
        ulea(0x100, 2).flipped(74),                                   // ULEA.X
        ulea(0x100, 2).with_bit(90, false),                           // ULEA with a carry-in
        w(0x88c, {{24, 1}, {32, 5}, {72, 1}, {81, 0}, {84, 1}}),      // UISETP.EX
    };
    std::vector<Refusal> rows;
    // Every listed word expects the generic message that refused builds from it. The rows below
    // give exact messages for words that decode but lie outside what translates.
    for (const SassWord& word : refused_words) rows.push_back({"refused", word, refused(word)});
    // The same word that translates to lid.x in a compute program is refused once the stage is
    // pixel.
    rows.push_back({"s2r in a pixel program", s2r(2, 33), refused(s2r(2, 33)), Stage::Pixel});
    rows.push_back({"uldc b128", uldc(1, 1, 0x10, 6), "ULDC of B128"});
    rows.push_back({"uldc reserved", uldc(1, 1, 0x10, 7), "ULDC of Reserved7"});
    // Eight bytes from 0xfffc run past the 4096 rows of 16 bytes, whereas a B32 load at 0xfffc is
    // accepted above.
    rows.push_back({"uldc b64 past the buffer", uldc(1, 1, 0xfffc, 5), "ULDC of B64 past the constant buffer"});
    rows.push_back({"uldc b64 unaligned", uldc(1, 1, 0xfffe, 5), "unaligned constant c[1][0xfffe]"});
    // A B32 offset must be a multiple of four and a U16 offset must be even, as 0x6 and 0x11 show.
    rows.push_back({"uldc unaligned", uldc(1, 1, 0x6, 4), "unaligned constant c[1][0x6]"});
    rows.push_back({"uldc unaligned 16", uldc(1, 1, 0x11, 2), "unaligned 16-bit constant c[1][0x11]"});
    rows.push_back({"shfl 4 in a quad", shfl(4, 0x1c03), "SHFL.BFLY 4 with c 0x1c03"});
    rows.push_back({"shfl 0 in a quad", shfl(0, 0x1c03), "SHFL.BFLY 0 with c 0x1c03"});
    // With c 15, rather than 31 or 0x1c03, even butterfly lane 1 is refused.
    rows.push_back({"shfl clamp", shfl(1, 15), "SHFL.BFLY 1 with c 0xf"});
    // Setting bit 91 on the constant-buffer MOV is refused as a bindless source.
    rows.push_back({"bindless", w(0xa02, {{16, 4}, {32, 2}, {38, 8}, {72, 15}, {91, 1}}), "bindless constant buffer source"});
    // run_refusals fills in each row's message, which the checks below read back.
    run_refusals(rows);
    // The message prints the decoded instruction, so the refused quad mask shows up as quad_lanes:
    // 7.
    EXPECT_EQ(rows[0].message, "unsupported: Mov { dst: 4, src: Operand { src: Reg(2), neg: false, abs: false, "
                               "swizzle: 0 }, quad_lanes: 7 }");
    // Row 13 is the UIADD3 whose first overflow field was cleared and then set to 1 while the
    // second stays 7. Only the prefix and the overflow pair are checked, leaving the other printed
    // fields free.
    EXPECT_EQ(rows[13].message.substr(0, 22), "unsupported: UIAdd3 { ");
    EXPECT_NE(rows[13].message.find("overflow: [1, 7]"), std::string::npos) << rows[13].message;
}

TEST(TranslateMoves, WholePrograms) {
    // Moves and uniform loads.
    whole_module({mov_cbuf(4, 1, 0x10), mov_reg(5, 4), umov_imm(2, 5), uldc(4, 2, 0x8, 5), uldc(6, 1, 0x7, 1),
                  w(0xc02, {{16, 6}, {32, 4}, {72, 15}}), w(0x805, {{16, 8}, {72, kRz}, {80, 1}}), s2r(9, 0),
                  s2r(10, 38)});
    // Votes and shuffles in a compute program and in a pixel program.
    const SassWord vote = w(0x806, {{16, 3}, {72, 2}, {81, 0}, {87, 1}});
    // Mode 1 at bit 72 is the any vote, as in the vote any case; 0 is all and 2 is the equality
    // vote.
    const SassWord uvote = w(0x886, {{16, 2}, {72, 1}, {81, 1}, {87, kPt}});
    whole_module({vote, uvote, shfl(1, 31, 3, 2), shfl(3, 0x1c03)});
    // The compute and pixel modules differ only in the quad swap lane: 3 (diagonal) in the compute
    // module and 2 (Y) in the pixel module.
    whole_module({vote, uvote, shfl(1, 31, 3, 2), shfl(2, 0x1c03)}, Stage::Pixel);
    // Predicate logic and packing.
    whole_module({w(0x81c, {{72, 0x80 >> 3}, {16, 0xfe}, {81, 1}, {84, 2}, {87, 0}, {77, 2 | 8}, {68, 3}, {67, 1}}),
                  w(0x803, {{16, 2}, {24, 1}, {32, 0x7f}}), w(0x804, {{24, 2}, {32, 0x55}})});
    // The uniform datapath.
    whole_module({umov_imm(1, 0x10), uiadd3(0x20), ulea(0x100, 2, 0), ulea(0x100, 0).flipped(80).flipped(72),
                  w(0x292, {{16, 3}, {24, 1}, {32, 2}, {64, kUrz}, {72, 0x1d}, {81, 0}, {87, 1}}),
                  uniform_imm(0x899, 4, {{73, 2}, {75, 1}}),
                  w(0x88c, {{24, 1}, {32, 5}, {74, 2}, {76, 5}, {81, 2}, {84, 3}, {87, 1}})});
}

}  // namespace
}  // namespace vantorel::gpu
