// The half-precision instructions' WGSL from encoded words: packed pairs with
// their swizzles, the pair compare, conversions, the uniform multiply-add, the
// matrix multiply-accumulate and matrix move; refusals; whole programs.
#include "instruction_test.hpp"

namespace vantorel::gpu {
namespace {

// dst r3, a r1, b r2 (bits 32 to 39), c r4 (bits 64 to 71).
SassWord ab(std::uint16_t opcode, std::initializer_list<std::pair<unsigned, std::uint64_t>> more = {}) {
    // Rebuilds the word from w's low half at bit 0 and high half at bit 64, then lays the fixed
    // register fields over it, so each case only has to spell out its opcode-specific bits through
    // more.
    SassWord word = w(opcode, more);
    return test::sass_word({{0, word.lo}, {64, word.hi}, {16, 3}, {24, 1}, {32, 2}, {64, 4}});
}

// HMMA r{dst} from a r2, b r4, c r8, with k 8 or 16.
SassWord hmma(unsigned k, std::uint64_t dst = 6) {
    // Bit 75 is set only when k is 16, so any other k encodes the same as 8; a is r2, b is r4 and
    // the accumulator c is r8, with the destination movable so the k16 case can write to RZ.
    return w(0x23c, {{16, dst}, {24, 2}, {32, 4}, {64, 8}, {75, k == 16}});
}

// Counts overlapping matches because each search resumes one character past the last hit:
// count("aaa", "aa") is 2; an empty what matches at every position and yields text.size() + 1.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each case gives a name, the encoded words, and the exact WGSL the translation must produce; some
// also give the expected facts string and a number, and the temporaries in that case's text then
// begin one past that number (2 gives t3).
TEST(TranslateFp16, Pairs) {
    // Both lanes are unpacked and added as a vec2; saturation clamps each lane to [0,1], while bit
    // 78 writes only the .x lane as a plain 32-bit float and drops the clamp even with bit 77 set.
    const std::string sum = "unpack2x16float(r1) + unpack2x16float(r2)";
    run_cases({
        {"hadd2", {ab(0x230)}, "r3 = pack2x16float(" + sum + ");\n"},
        {"hadd2 sat", {ab(0x230, {{77, 1}})},
         "r3 = pack2x16float(clamp(" + sum + ", vec2<f32>(0.0), vec2<f32>(1.0)));\n"},
        {"hadd2 f32 ignores sat", {ab(0x230, {{77, 1}, {78, 1}})}, "r3 = u((" + sum + ").x);\n"},
        {"swizzles", {ab(0x230, {{72, 1}, {74, 2}, {60, 1}})},
         "r3 = pack2x16float((-unpack2x16float(r1).xx) + vec2<f32>(f(r2)));\n"},
        {"swizzle yy abs", {ab(0x232, {{62, 1}, {60, 3}})},
         "r3 = pack2x16float(unpack2x16float(r1) * abs(unpack2x16float(r2).yy));\n"},
        {"hfma2", {ab(0x231, {{84, 1}})},
         "r3 = pack2x16float(fma(unpack2x16float(r1), unpack2x16float(r2), (-unpack2x16float(r4))));\n"},
        {"hmnmx2", {ab(0x240, {{87, 0}})},
         "r3 = pack2x16float(select(max(unpack2x16float(r1), unpack2x16float(r2)), min(unpack2x16float(r1), "
         "unpack2x16float(r2)), p0));\n"},
        {"hsetp2", {ab(0x234, {{76, 1}, {81, 0}, {84, 1}, {87, kPt}})},
         "let t1 = unpack2x16float(r1);\nlet t2 = unpack2x16float(r2);\nlet t3 = (t1.x < t2.x);\n"
         "let t4 = (t1.y < t2.y);\nlet t5 = t3;\nlet t6 = t4;\np0 = t5;\np1 = t6;\n"},
        {"hsetp2 and or", {ab(0x234, {{76, 4}, {69, 1}, {71, 1}, {81, 0}, {84, 1}, {87, 2}})},
         "let t3 = unpack2x16float(r1);\nlet t4 = unpack2x16float(r2);\nlet t5 = (t3.x > t4.x);\n"
         "let t6 = (t3.y > t4.y);\nlet t7 = ((t5 && t6) || p2);\nlet t8 = (!(t5 && t6) || p2);\np0 = t7;\np1 = t8;\n",
         "", 2},
        {"hsetp2 nan code", {ab(0x234, {{76, 8}, {81, 7}, {84, 7}, {87, kPt}})},
         "let t1 = unpack2x16float(r1);\nlet t2 = unpack2x16float(r2);\n"
         "let t3 = ((t1.x != t1.x) || (t2.x != t2.x));\nlet t4 = ((t1.y != t1.y) || (t2.y != t2.y));\n"
         "let t5 = t3;\nlet t6 = t4;\n"},
    });
}

// F2FP puts b in the low lane and a in the high lane, with bit 63 negating b; I2FP reads r2 as
// signed only when bit 74 is set; UIMAD writes uniform registers and negates c through bit 75 as
// 0u minus the value.
TEST(TranslateFp16, ConversionsAndUniforms) {
    // In "uimad known" the first word makes ur1 a known Imm(3), the second uses immediate 4 and a
    // c field of 63 that reads as 0u, and the facts record the whole product as Mad([Imm(3),
    // Imm(4), Imm(0)]) even though the text still names ur1.
    run_cases({
        {"f2fp packs b low", {ab(0x23e, {{63, 1}, {64, kRz}})}, "r3 = pack2x16float(vec2<f32>((-f(r2)), f(r1)));\n"},
        {"i2fp", {w(0x245, {{16, 3}, {32, 2}, {74, 1}, {75, 2}, {84, 2}})}, "r3 = u(f32(bitcast<i32>(r2)));\n"},
        {"i2fp unsigned", {w(0x245, {{16, 3}, {32, 2}, {75, 2}, {84, 2}})}, "r3 = u(f32(r2));\n"},
        {"uimad", {ab(0x2a4, {{75, 1}, {81, 7}, {87, kNotPt}})}, "ur3 = ur1 * ur2 + (0u - ur4);\n",
         "values {} uniform {} pointers {} lane false temps 0 helpers 0"},
        {"uimad known",
         {w(0x882, {{16, 1}, {32, 3}}), w(0x8a4, {{16, 3}, {24, 1}, {32, 4}, {64, 63}, {81, 7}, {87, kNotPt}})},
         "ur1 = 0x3u;\nur3 = ur1 * 0x4u + 0u;\n",
         "values {} uniform {1: Imm(3), 3: Mad([Imm(3), Imm(4), Imm(0)])} pointers {} lane false temps 0 helpers 0"},
    });
}

// Checks HMMA piece by piece rather than as one string: the opening step, the closing write-back,
// and counts of shuffles and rounding passes, which pin the loop sizes for k 8 and 16.
TEST(TranslateFp16, MatrixInstructions) {
    TranslationState state;
    const Emitted k8 = emit_word(state, hmma(8));
    EXPECT_EQ(k8.error, "");
    // The accumulator is loaded from the c pair r8 and r9; each step shuffles two a rows from
    // lanes 4 * (lane / 4) + i and two b columns from lanes 8 * (lane % 4) + i and that plus 4,
    // then adds their dot products into both matrix rows; lane 6 and i 0 read a from lane 4 and b
    // from lanes 16 and 20.
    const std::string head =
              "var t1 = mat2x2<f32>(unpack2x16float(r8), unpack2x16float(r9));\n"
              "let t2 = unpack2x16float(subgroupShuffle(r2, 4u * (lane / 4u) + 0u));\n"
              "let t3 = unpack2x16float(subgroupShuffle(r3, 4u * (lane / 4u) + 0u));\n"
              "let t4 = unpack2x16float(subgroupShuffle(r4, 8u * (lane % 4u) + 0u));\n"
              "let t5 = unpack2x16float(subgroupShuffle(r4, 8u * (lane % 4u) + 4u + 0u));\n"
              "t1[0] += vec2<f32>(dot(t2, t4), dot(t2, t5));\nt1[1] += vec2<f32>(dot(t3, t4), dot(t3, t5));\n";
    // Only the first step is compared whole; later steps differ only in the trailing offset.
    EXPECT_EQ(k8.text.substr(0, head.size()), head);
    // Each accumulator row goes through a pack and unpack so the sum is rounded to half precision
    // before r6 and r7 take the packed rows.
    const std::string tail =
        "t1 = mat2x2<f32>(unpack2x16float(pack2x16float(t1[0])), unpack2x16float(pack2x16float(t1[1])));\n"
        "r6 = pack2x16float(t1[0]);\nr7 = pack2x16float(t1[1]);\n";
    EXPECT_EQ(k8.text.substr(k8.text.size() - tail.size()), tail);
    // t17 is the last of four shuffles in each of four steps (t2 to t17), the b value for i 3 from
    // the +4 column.
    EXPECT_NE(k8.text.find("let t17 = unpack2x16float(subgroupShuffle(r4, 8u * (lane % 4u) + 4u + 3u));\n"),
              std::string::npos);
    EXPECT_EQ(count(k8.text, "subgroupShuffle"), 16u);
    EXPECT_EQ(count(k8.text, "= mat2x2<f32>(unpack2x16float(pack2x16float"), 1u);
    // lane is true because the shuffles index by lane; the 17 temporaries are the matrix t1 plus
    // the 16 shuffled values.
    EXPECT_EQ(facts(state), "values {} uniform {} pointers {} lane true temps 17 helpers 0");

    // A fresh state keeps the k8 temporaries and lane flag from leaking into the k16 count.
    TranslationState wide;
    const Emitted k16 = emit_word(wide, hmma(16, kRz));
    EXPECT_EQ(k16.error, "");
    // k 16 doubles the shuffles to 32 and rounds the accumulator twice instead of once.
    EXPECT_EQ(count(k16.text, "subgroupShuffle"), 32u);
    EXPECT_EQ(count(k16.text, "= mat2x2<f32>(unpack2x16float(pack2x16float"), 2u);
    // The wider k reads one more register on each side: the a rows reach r5 and so does the b
    // source.
    EXPECT_NE(k16.text.find("subgroupShuffle(r5, 4u * (lane / 4u) + 3u)"), std::string::npos);
    EXPECT_NE(k16.text.find("subgroupShuffle(r5, 8u * (lane % 4u) + 4u + 3u)"), std::string::npos);
    // With an RZ destination the translation writes no packed row back to any register.
    EXPECT_EQ(count(k16.text, "pack2x16float(t1[0]);\n"), 0u);  // RZ and the register after it take nothing

    // MOVM pulls two words from lanes 8 * (lane % 4) + lane / 8 and that plus 4, then t3 picks the
    // low or high half of each by (lane / 4) % 2; lane 5 reads lanes 8 and 12 and takes bits 16 to
    // 31 of both.
    run_cases({{"movm", {w(0x23a, {{16, 3}, {24, 2}})},
                "let t1 = subgroupShuffle(r2, 8u * (lane % 4u) + lane / 8u);\n"
                "let t2 = subgroupShuffle(r2, 8u * (lane % 4u) + 4u + lane / 8u);\n"
                "let t3 = ((lane / 4u) % 2u) * 16u;\n"
                "r3 = (extractBits(t1, t3, 16u) | (extractBits(t2, t3, 16u) << 16u));\n",
                "values {} uniform {} pointers {} lane true temps 3 helpers 0"},
               {"movm of rz", {w(0x23a, {{16, 3}, {24, kRz}})},
                "let t1 = subgroupShuffle(0u, 8u * (lane % 4u) + lane / 8u);\n"
                "let t2 = subgroupShuffle(0u, 8u * (lane % 4u) + 4u + lane / 8u);\n"
                "let t3 = ((lane / 4u) % 2u) * 16u;\n"
                "r3 = (extractBits(t1, t3, 16u) | (extractBits(t2, t3, 16u) << 16u));\n"}});
}

// Each refused word is paired with the stage it is translated in; the last HMMA and MOVM entries
// are the same words that translate in compute, refused here only because the stage is Pixel.
TEST(TranslateFp16, Refusals) {
    const SassWord uimad = ab(0x2a4, {{81, 7}, {87, kNotPt}});
    const SassWord f2fp = ab(0x23e, {{64, kRz}});
    const SassWord i2fp = w(0x245, {{16, 3}, {32, 2}, {75, 2}, {84, 2}});
    const std::vector<std::pair<SassWord, Stage>> refused_words = {
        {ab(0x231, {{78, 1}}), Stage::Compute},  // HFMA2 into f32
        {ab(0x231, {{79, 1}}), Stage::Compute},  // HFMA2.RELU
        {ab(0x231, {{85, 1}}), Stage::Compute},  // HFMA2.BF16
        {ab(0x232, {{79, 1}}), Stage::Compute},  // HMUL2.RELU
        {ab(0x234, {{69, 3}, {81, 0}, {84, 1}}), Stage::Compute},  // HSETP2 combiner 3
        {ab(0x23e, {{64, 5}}), Stage::Compute},  // F2FP merging r5
        {f2fp.flipped(78), Stage::Compute},      // F2FP merge_c
        {f2fp.flipped(79), Stage::Compute},      // F2FP rounding down
        {i2fp.with_bit(85, false).with_bit(84, true), Stage::Compute},  // I2FP from 16 bits
        {i2fp.with_bit(76, false).with_bit(75, true), Stage::Compute},  // I2FP to 16 bits
        {uimad.flipped(74), Stage::Compute},                            // UIMAD.X
        {uimad.with_bit(83, false), Stage::Compute},                    // UIMAD with a carry-out
        {uimad.with_bit(90, false), Stage::Compute},                    // UIMAD with a carry-in
        {ab(0x240, {{78, 1}}), Stage::Compute},  // HMNMX2 f32
        {ab(0x240, {{81, 1}}), Stage::Compute},  // HMNMX2.NAN
        {ab(0x240, {{82, 1}}), Stage::Compute},  // HMNMX2.XORSIGN
        {ab(0x240, {{85, 1}}), Stage::Compute},  // HMNMX2.BF16
        {hmma(8).flipped(76), Stage::Compute},   // HMMA into f32
        {hmma(8).flipped(82), Stage::Compute},   // HMMA of another source type
        {hmma(8).flipped(78), Stage::Compute},   // k = 4
        {hmma(16).flipped(78), Stage::Compute},  // k = 0
        {hmma(8), Stage::Pixel},
        {w(0x23a, {{16, 3}, {24, 2}, {78, 1}}), Stage::Compute},  // MOVM of another shape
        {w(0x23a, {{16, 3}, {24, 2}}), Stage::Pixel},
    };
    std::vector<Refusal> rows;
    // The expected message for every listed word comes from refused_fp16, so only the word and
    // stage vary per row.
    for (const auto& [word, stage] : refused_words) rows.push_back({"refused", word, refused_fp16(word), stage});
    // The constant offset 0x6 is not a multiple of four, so the load is refused with its buffer
    // and offset named.
    rows.push_back({"unaligned", w(0x630, {{16, 3}, {24, 1}, {38, 6}, {54, 1}, {64, 2}}), "unaligned constant c[1][0x6]"});
    run_refusals(rows);
    // rows[21] is the pixel-stage HMMA; its message must name the full decoded instruction,
    // checked here by its first 25 characters and its closing parenthesis.
    EXPECT_EQ(rows[21].message.substr(0, 25), "unsupported: Fp16(Hmma { ");
    EXPECT_EQ(rows[21].message.back(), ')');
}

// Each whole_module call translates the words together as one program and checks the result as
// WGSL, catching declarations or helpers that single-instruction text would not show.
TEST(TranslateFp16, WholePrograms) {
    // Half-precision pairs, compares and conversions.
    whole_module({ab(0x230, {{77, 1}}), ab(0x230, {{78, 1}, {74, 3}}), ab(0x231, {{60, 2}}), ab(0x232),
                  ab(0x234, {{76, 12}, {69, 2}, {71, 1}, {81, 0}, {84, 1}, {87, 3}}), ab(0x240, {{87, 1}}),
                  ab(0x23e, {{64, kRz}}), w(0x245, {{16, 3}, {32, 2}, {74, 1}, {75, 2}, {84, 2}}),
                  ab(0x2a4, {{81, 7}, {87, kNotPt}})});
    // The matrix multiply-accumulate with k 8 and 16, and the matrix move.
    const std::string text = whole_module({hmma(8), hmma(16, 10), w(0x23a, {{16, 3}, {24, 2}})});
    // The matrix instructions need the subgroup lane index, so the entry point must take it as a
    // builtin parameter.
    EXPECT_NE(text.find("@builtin(subgroup_invocation_id) lane: u32"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::gpu
