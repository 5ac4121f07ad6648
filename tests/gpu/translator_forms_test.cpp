// The shared WGSL text forms and the operand, predicate and register texts.
#include <gtest/gtest.h>

#include <string>

#include "gpu/sass_text.hpp"
#include "gpu/shader/operands.hpp"
#include "gpu/shader/text_forms.hpp"

namespace vantorel::gpu {
namespace {

TEST(TranslatorForms, FloatCompare) {
    // Codes 9 to 14 are the unordered forms, which are true when either side is NaN. Most are
    // negated ordered comparisons, as code 9 is !(x >= y), true for x = NaN; code 13 is x != y,
    // which is already true for NaN. Code 7 tests that neither side is NaN, code 8 that one is,
    // and 0 and 15 are constants.
    const char* forms[16] = {"false",
                             "(x < y)",
                             "(x == y)",
                             "(x <= y)",
                             "(x > y)",
                             "((x < y) || (x > y))",
                             "(x >= y)",
                             "((x == x) && (y == y))",
                             "((x != x) || (y != y))",
                             "!(x >= y)",
                             "!((x < y) || (x > y))",
                             "!(x > y)",
                             "!(x <= y)",
                             "(x != y)",
                             "!(x < y)",
                             "true"};
    for (unsigned code = 0; code < 16; ++code) EXPECT_EQ(float_compare(code, "x", "y"), forms[code]) << code;
}

TEST(TranslatorForms, IntCompare) {
    // Integer codes have no unordered half: 0 and 7 are constants and 5 is plain inequality.
    const char* forms[8] = {"false", "(x < y)", "(x == y)", "(x <= y)", "(x > y)", "(x != y)", "(x >= y)", "true"};
    for (unsigned code = 0; code < 8; ++code) EXPECT_EQ(int_compare(code, "x", "y"), forms[code]) << code;
}

TEST(TranslatorForms, Lop3) {
    // With a = 0xF0, b = 0xCC and c = 0xAA, the single-operand, pairwise and three-way AND, OR and
    // XOR tables get short forms. Other tables fall back to an OR of minterms, one per set bit i,
    // with a as bit 2, b as bit 1 and c as bit 0. For example, 0x06 sets bits 1 and 2, giving ~a &
    // ~b & c and ~a & b & ~c. The fallback wraps even a single minterm in outer parentheses, as
    // 0x01 shows.
    const std::vector<std::pair<int, std::string>> cases = {
        {0x00, "0u"},
        {0xFF, "0xffffffffu"},
        {0xF0, "a"},
        {0xCC, "b"},
        {0xAA, "c"},
        {0x0F, "(~a)"},
        {0x30, "(a & ~b)"},
        {0x50, "(a & ~c)"},
        {0x3C, "(a ^ b)"},
        {0x5A, "(a ^ c)"},
        {0x66, "(b ^ c)"},
        {0xC0, "(a & b)"},
        {0xA0, "(a & c)"},
        {0x88, "(b & c)"},
        {0xFC, "(a | b)"},
        {0xFA, "(a | c)"},
        {0xEE, "(b | c)"},
        {0x80, "(a & b & c)"},
        {0xFE, "(a | b | c)"},
        {0x96, "(a ^ b ^ c)"},
        {0x01, "((~a & ~b & ~c))"},
        {0x81, "((~a & ~b & ~c) | (a & b & c))"},
        {0x06, "((~a & ~b & c) | (~a & b & ~c))"},
    };
    for (const auto& [lut, text] : cases)
        EXPECT_EQ(lop3_text(static_cast<std::uint8_t>(lut), "a", "b", "c"), text) << lut;
}

TEST(TranslatorForms, CombinePredicate) {
    struct Case {
        int op;
        const char* b;
        const char* text;
    };
    // Op 0 is AND, 1 is OR and 2 is XOR written as !=; a b that leaves a unchanged (true for AND,
    // false for OR and XOR) is dropped. Op 3 keeps (a != false), and ops 4 and 9 behave as AND
    // here.
    const std::vector<Case> cases = {
        {0, "true", "a"},        {0, "p1", "(a && p1)"}, {1, "false", "a"},        {1, "p1", "(a || p1)"},
        {2, "false", "a"},       {2, "p1", "(a != p1)"}, {3, "false", "(a != false)"}, {4, "true", "a"},
        {9, "p1", "(a && p1)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(combine_predicate(static_cast<std::uint8_t>(c.op), "a", c.b), c.text) << c.op << c.b;
}

TEST(TranslatorForms, CbufSubword) {
    TranslationState state;
    // Byte offset 6 with width 16 lies in word 6 / 4 = 1 of the first vec4, at bit (6 % 4) * 8 =
    // 16. Offset 7 with width 8 starts at bit 24, and the signed form sign-extends through i32.
    EXPECT_EQ(*cbuf_subword(state, 1, 6, 16, false), "extractBits(cb1[0u][1u], 16u, 16u)");
    EXPECT_EQ(*cbuf_subword(state, 1, 7, 8, true),
              "bitcast<u32>(extractBits(bitcast<i32>(cb1[0u][1u]), 24u, 8u))");
    // A 16-bit read at an odd byte offset is refused; the earlier reads have already recorded bank
    // 1 at 16 bytes, one vec4.
    EXPECT_EQ(cbuf_subword(state, 1, 5, 16, false).error().message, "unaligned 16-bit constant c[1][0x5]");
    EXPECT_EQ(debug_text(state.cbufs), "{1}");
    EXPECT_EQ(debug_text(state.cbuf_sizes), "{1: 16}");
}

TEST(TranslatorForms, Swizzle) {
    TranslationState state;
    // Texture 5 maps to vec4 1, element 1. The first use adds the swz helper and sets
    // uses_swizzles.
    EXPECT_EQ(apply_swizzle(state, 5, "v"), "swz(v, swizzles[1][1])");
    EXPECT_TRUE(state.uses_swizzles);
    ASSERT_EQ(state.helpers.size(), 1u);
    EXPECT_EQ(state.helpers.begin()->size(), 296u);
    EXPECT_EQ(state.helpers.begin()->rfind("fn swz(v: vec4<u32>, s: u32) -> vec4<u32> {\n", 0), 0u);
}

TEST(TranslatorForms, ImageBoundsAndAccessWords) {
    // One dimension compares a scalar, two dimensions compare a vec2 under all(), and a layer
    // expression adds a check against textureNumLayers.
    EXPECT_EQ(image_bounds(3, "r1", 1, std::nullopt), "(u32(r1) < textureDimensions(img3))");
    EXPECT_EQ(image_bounds(3, "c", 2, std::nullopt), "all(vec2<u32>(c) < textureDimensions(img3))");
    EXPECT_EQ(image_bounds(0, "c", 2, std::string_view("r9")),
              "(all(vec2<u32>(c) < textureDimensions(img0)) && u32(r9) < textureNumLayers(img0))");
    // The counts are the access size in 32-bit words; sub-word and unknown sizes are refused, with
    // their name in the message.
    const std::vector<std::pair<Coded<MemType>, std::string>> cases = {
        {{MemType::B32, 4}, "1"},       {{MemType::B64, 5}, "2"},        {{MemType::B128, 6}, "4"},
        {{MemType::U8, 0}, "a U8 access"}, {{MemType::S16, 3}, "a S16 access"}, {{MemType::Other, 7}, "a Other(7) access"},
    };
    for (const auto& [size, text] : cases) {
        auto words = access_words(size);
        EXPECT_EQ(words ? std::to_string(*words) : words.error().message, text);
    }
}

Operand op(Source::Reg r, bool neg = false, bool abs = false, std::uint8_t swizzle = 0) {
    return Operand{Source{r}, neg, abs, swizzle};
}

// Folds a value and an error into one string so both can be compared with EXPECT_EQ.
std::string value_or_error(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message; }

TEST(TranslatorOperands, RegistersAndPredicates) {
    TranslationState state;
    // Register 255 reads as zero and is not recorded, so the set below holds only 5 and 9. A
    // pair's second register is base + 1, so base 254 reaches 255 and reads zero. Uniform register
    // 63 and predicate 7 likewise read as 0u and true, with negation kept as !true.
    EXPECT_EQ(reg_expr(state, 255), "0u");
    EXPECT_EQ(reg_expr(state, 5), "r5");
    EXPECT_EQ(reg_pair_expr(state, 254, 1), "0u");
    EXPECT_EQ(reg_pair_expr(state, 255, 1), "0u");
    EXPECT_EQ(reg_pair_expr(state, 8, 1), "r9");
    EXPECT_EQ(ureg_expr(state, 63), "0u");
    EXPECT_EQ(ureg_expr(state, 4), "ur4");
    EXPECT_EQ(pred_expr(state, true, 7), "!true");
    EXPECT_EQ(pred_expr(state, false, 7), "true");
    EXPECT_EQ(pred_expr(state, true, 3), "!p3");
    EXPECT_EQ(upred_expr(state, true, 2), "!up2");
    EXPECT_EQ(upred_expr(state, false, 7), "true");
    EXPECT_EQ(debug_text(state.regs), "{5, 9}");
    EXPECT_EQ(debug_text(state.preds), "{3}");
    EXPECT_EQ(debug_text(state.uregs), "{4}");
    EXPECT_EQ(debug_text(state.upreds), "{2}");
}

TEST(TranslatorOperands, OperandValues) {
    struct Case {
        Operand operand;
        std::string value;
    };
    // Constant operands index cb[bank] by offset / 16 and (offset % 16) / 4: 0x24 = 36 gives
    // [2][1], and 0xfffc gives [4095][3]. Immediates print in hex with a u suffix.
    const std::vector<Case> cases = {
        {op({255}), "0u"},
        {op({5}), "r5"},
        {{Source{Source::UReg{63}}}, "0u"},
        {{Source{Source::Imm{255}}}, "0xffu"},
        {{Source{Source::Imm{0}}}, "0x0u"},
        {{Source{Source::CBuf{0, 0}}}, "cb0[0u][0u]"},
        {{Source{Source::CBuf{3, 0x24}}}, "cb3[2u][1u]"},
        {{Source{Source::CBuf{0, 0xfffc}}}, "cb0[4095u][3u]"},
        {{Source{Source::CBuf{1, 6}}}, "error: unaligned constant c[1][0x6]"},
        {{Source{Source::CBufU{2, 0}}}, "error: bindless constant buffer source"},
    };
    TranslationState state;
    for (const Case& c : cases) EXPECT_EQ(value_or_error(operand_value(state, c.operand)), c.value);
    // Each bank's size is the end of the furthest vec4 read: bank 3 at 0x24 needs (2 + 1) * 16 =
    // 48 bytes, and bank 0 at 0xfffc needs 65536. The refused reads record nothing, so bank 1 is
    // absent.
    EXPECT_EQ(debug_text(state.cbuf_sizes), "{0: 65536, 3: 48}");
    EXPECT_EQ(debug_text(state.regs), "{5}");
}

TEST(TranslatorOperands, ModifiedOperands) {
    TranslationState state;
    // Integer negation subtracts from 0u, or becomes bitwise NOT when the second argument is set;
    // abs has no effect on integers.
    EXPECT_EQ(*int_operand(state, op({2}, true), false), "(0u - r2)");
    EXPECT_EQ(*int_operand(state, op({2}, true), true), "(~r2)");
    EXPECT_EQ(*int_operand(state, op({2}, false, true), false), "r2");
    EXPECT_EQ(*float_operand(state, op({1}, true, true)), "(-abs(f(r1)))");
    EXPECT_EQ(*float_operand(state, op({1})), "f(r1)");
    // Half swizzles: 0 unpacks both halves, 1 puts the full register read as one f32 into both
    // lanes, and 2 and 3 repeat the low or the high half.
    const std::vector<std::pair<std::uint8_t, std::string>> halves = {
        {0, "unpack2x16float(r1)"},
        {1, "vec2<f32>(f(r1))"},
        {2, "unpack2x16float(r1).xx"},
        {3, "unpack2x16float(r1).yy"},
    };
    for (const auto& [swizzle, text] : halves) EXPECT_EQ(*half2_operand(state, op({1}, false, false, swizzle)), text);
    EXPECT_EQ(*half2_operand(state, op({1}, true, true, 0)), "(-abs(unpack2x16float(r1)))");
    EXPECT_EQ(saturate_expr("x", true), "clamp(x, 0.0, 1.0)");
    EXPECT_EQ(saturate_expr("x", false), "x");
}

TEST(TranslatorOperands, IntToFloat) {
    TranslationState state;
    struct Case {
        bool signed_;
        unsigned width, selector;
        std::string text;
    };
    // The field starts at selector * width bits, so an 8-bit field with selector 2 and a 16-bit
    // field with selector 1 both start at bit 16. Signed sources are extracted through i32, the
    // float goes back to bits through u(), and 64-bit sources are refused.
    const std::vector<Case> cases = {
        {false, 8, 2, "u(f32(extractBits(r1, 16u, 8u)))"},
        {true, 16, 1, "u(f32(extractBits(bitcast<i32>(r1), 16u, 16u)))"},
        {false, 32, 0, "u(f32(r1))"},
        {true, 32, 0, "u(f32(bitcast<i32>(r1)))"},
        {true, 64, 0, "error: I2F from 64 bits"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(value_or_error(int_to_float(state, op({1}), c.signed_, c.width, c.selector)), c.text);
}

TEST(TranslatorOperands, Assignments) {
    TranslationState state;
    // A known value and a pointer origin are put on r3 so that the assignment below can be seen to
    // clear both.
    state.register_values.insert({3, ValueExpr{ValueExpr::Imm{4}}});
    state.pointer_registers.insert({3, {1, 8}});
    std::string out;
    // Writes to register 255 emit nothing.
    assign_reg(state, out, 255, "x");
    EXPECT_EQ(out, "");
    assign_reg(state, out, 3, "r4");
    EXPECT_EQ(out, "r3 = r4;\n");
    EXPECT_TRUE(state.register_values.empty());
    EXPECT_TRUE(state.pointer_registers.empty());
    // Predicate 7 likewise takes no assignment, so only p2 is recorded.
    assign_pred(state, out, 7, "true");
    assign_pred(state, out, 2, "(r3 == 0u)");
    EXPECT_EQ(out, "r3 = r4;\np2 = (r3 == 0u);\n");
    EXPECT_EQ(debug_text(state.regs), "{3}");
    EXPECT_EQ(debug_text(state.preds), "{2}");
}

ValueExpr imm(std::uint32_t v) { return {ValueExpr::Imm{v}}; }
ValueExpr cb(std::uint8_t bank, std::uint16_t offset) { return {ValueExpr::CBuf{bank, offset}}; }

TEST(TranslatorState, ValuesAndHandles) {
    // The expressions nest: Shf holds lop, and Add holds a clone_expr copy of shf.
    const ValueExpr lop = {ValueExpr::Lop3{192, ExprOperands(imm(0), cb(1, 4), imm(3))}};
    EXPECT_EQ(debug_text(lop), "Lop3(192, [Imm(0), CBuf(1, 4), Imm(3)])");
    const ValueExpr shf = {ValueExpr::Shf{ExprOperands(cb(2, 0), imm(2), lop), 31, false, false, false, false}};
    EXPECT_EQ(debug_text(shf),
              "Shf { parts: [CBuf(2, 0), Imm(2), Lop3(192, [Imm(0), CBuf(1, 4), Imm(3)])], limit: 31, wrap: false, "
              "right: false, signed: false, hi: false }");
    const ValueExpr add = {ValueExpr::Add{ExprOperands(imm(1), imm(2), clone_expr(shf))}};
    EXPECT_EQ(debug_text(add).rfind("Add([Imm(1), Imm(2), Shf {", 0), 0u);
    EXPECT_EQ(debug_text(Handle{Handle::CBuf{0, 48}}), "CBuf { bank: 0, offset: 48 }");
    EXPECT_EQ(debug_text(Handle{Handle::Uniform{cb(1, 16)}}), "Uniform(CBuf(1, 16))");
    EXPECT_EQ(debug_text(Handle{Handle::UReg{5}}), "UReg(5)");
    EXPECT_EQ(debug_text(Handle{Handle::Bindless{}}), "Bindless");

    // expr_eq compares structure, so a clone is equal and a differing leaf is not; handles of
    // different kinds differ even with the same bank and offset.
    EXPECT_TRUE(expr_eq(Handle{Handle::Uniform{add}}, Handle{Handle::Uniform{clone_expr(add)}}));
    const ValueExpr other = {ValueExpr::Add{ExprOperands(imm(1), imm(2), cb(2, 4))}};
    EXPECT_FALSE(expr_eq(Handle{Handle::Uniform{add}}, Handle{Handle::Uniform{other}}));
    EXPECT_FALSE(expr_eq(Handle{Handle::Uniform{cb(1, 4)}}, Handle{Handle::Uniform{cb(1, 8)}}));
    EXPECT_TRUE(expr_eq(Handle{Handle::Bindless{}}, Handle{Handle::Bindless{}}));
    EXPECT_FALSE(expr_eq(Handle{Handle::Bindless{}}, Handle{Handle::UReg{1}}));
    EXPECT_FALSE(expr_eq(Handle{Handle::CBuf{1, 4}}, Handle{Handle::Uniform{cb(1, 4)}}));

    std::set<std::uint8_t> banks;
    // collect_banks walks nested expressions, so shf gives bank 2 from its own operand and bank 1
    // from the Lop3 inside it.
    collect_banks({ValueExpr::Lop3{0, ExprOperands(cb(2, 0), imm(1), cb(5, 8))}}, banks);
    EXPECT_EQ(debug_text(banks), "{2, 5}");
    banks.clear();
    collect_banks(shf, banks);
    EXPECT_EQ(debug_text(banks), "{1, 2}");
}

TEST(TranslatorState, RecordedFacts) {
    TranslationState state;
    // Register 255 is never recorded, a null value clears the entry, and a later value replaces an
    // earlier one.
    record_register_value(state, 255, imm(1));
    record_register_value(state, 4, std::nullopt);
    EXPECT_TRUE(state.register_values.empty());
    record_register_value(state, 4, imm(1));
    record_register_value(state, 4, cb(1, 8));
    EXPECT_EQ(debug_text(state.register_values.at(4)), "CBuf(1, 8)");

    const Operand r4{Source{Source::Reg{4}}};
    const Operand rz{Source{Source::Reg{255}}};
    const Operand c14{Source{Source::CBuf{0, 0x14}}};
    const Operand c18{Source{Source::CBuf{0, 0x18}}};
    const Operand neg4{Source{Source::Reg{4}}, true};
    // Register 4 gives its recorded CBuf value and RZ becomes Imm(0). A negated operand, or a
    // register with no recorded value, makes the whole call fail.
    auto values = operand_values3(state, r4, rz, Operand{Source{Source::Imm{7}}});
    ASSERT_TRUE(values);
    EXPECT_EQ(debug_text((*values)[0]) + debug_text((*values)[1]) + debug_text((*values)[2]),
              "CBuf(1, 8)Imm(0)Imm(7)");
    EXPECT_FALSE(operand_values3(state, r4, neg4, rz));
    EXPECT_FALSE(operand_values3(state, Operand{Source{Source::Reg{9}}}, rz, rz));

    // With c18 as the third operand nothing is recorded; as the second it records (0, 24), bank 0
    // and offset 0x18. Copying r6 into r7 carries the origin over, and destination 255 records
    // nothing.
    pointer_origin(state, 6, c14, rz, c18, 2);
    EXPECT_TRUE(state.pointer_registers.empty());
    pointer_origin(state, 6, c14, c18, rz, 2);
    EXPECT_EQ(debug_text(state.pointer_registers), "{6: (0, 24)}");
    pointer_origin(state, 7, Operand{Source{Source::Reg{6}}}, rz, rz, 1);
    EXPECT_EQ(debug_text(state.pointer_registers), "{6: (0, 24), 7: (0, 24)}");
    pointer_origin(state, 255, c18, rz, rz, 1);
    EXPECT_EQ(state.pointer_registers.size(), 2u);
}

}  // namespace
}  // namespace vantorel::gpu
