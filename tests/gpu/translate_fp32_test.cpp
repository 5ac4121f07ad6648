// The 32-bit float instructions' WGSL from encoded words: arithmetic with every
// scale, the quad swizzle-add, selects, compares, the multi-function unit and the
// conversions; their refusals; whole programs checked as WGSL.
#include <fmt/format.h>

#include "instruction_test.hpp"

namespace vantorel::gpu {
namespace {

// dst r3, a r1, b r2 (and c r4 where the form has one).
SassWord ab(std::uint16_t opcode, std::initializer_list<std::pair<unsigned, std::uint64_t>> more = {}) {
    // Rebuilds the word from w's two 64-bit halves and lays dst r3, a r1, b r2 and c r4 over it,
    // keeping the opcode-specific bits given in more.
    SassWord word = w(opcode, more);
    return test::sass_word({{0, word.lo}, {64, word.hi}, {16, 3}, {24, 1}, {32, 2}, {64, 4}});
}

// FMUL r3 = r1 * r2 with the scale field.
SassWord fmul(std::uint64_t scale) { return ab(0x220, {{84, scale}}); }

// Single-source forms: dst r3, source r2 in bits 32 to 39.
SassWord one(std::uint16_t opcode, std::initializer_list<std::pair<unsigned, std::uint64_t>> more) {
    // Unlike ab, no a field is set: these forms read only the source in bits 32 to 39.
    SassWord word = w(opcode, more);
    return test::sass_word({{0, word.lo}, {64, word.hi}, {16, 3}, {32, 2}});
}

// Conversions: bit widths as their two-bit codes (8 << code).
SassWord f2i(bool signed_, std::uint64_t dst_code, std::uint64_t rnd) {
    // Bit 72 selects a signed result, bit 75 the destination width code, bit 84 fixes a 32-bit
    // source and bit 78 the rounding; the cases map codes 0 to 3 to round, floor, ceil and trunc.
    return one(0x305, {{72, signed_}, {75, dst_code}, {84, 2}, {78, rnd}});
}

TEST(TranslateFp32, Arithmetic) {
    // "fadd to rz" expects no text at all, since the result would be discarded.
    std::vector<Case> cases = {
        {"fadd sat", {ab(0x221, {{77, 1}})}, "r3 = u(clamp(f(r1) + f(r2), 0.0, 1.0));\n"},
        {"fadd modifiers", {ab(0x221, {{72, 1}, {73, 1}, {62, 1}})}, "r3 = u((-abs(f(r1))) + abs(f(r2)));\n"},
        {"fadd to rz", {w(0x221, {{16, kRz}, {24, 1}, {32, 2}})}, ""},
        {"ffma sat", {ab(0x223, {{77, 1}, {75, 1}})}, "r3 = u(clamp(fma(f(r1), f(r2), (-f(r4))), 0.0, 1.0));\n"},
        {"fmul by an immediate", {w(0x820, {{16, 3}, {24, 1}, {32, 0x3f800000}, {84, 4}})},
         "r3 = u(f(r1) * f(0x3f800000u));\n"},
    };
    // Indexed by scale minus one; scale 4 is the identity entry, so no multiply is written, and
    // scale 5 gives "(f(r1) * f(r2)) * 2.0".
    const char* factors[] = {"0.125", "0.25", "0.5", "", "2.0", "4.0", "8.0"};
    for (unsigned scale = 1; scale <= 7; ++scale) {
        const std::string product = scale == 4 ? "f(r1) * f(r2)" : std::string("(f(r1) * f(r2)) * ") + factors[scale - 1];
        cases.push_back({"fmul scale", {fmul(scale)}, "r3 = u(" + product + ");\n"});
    }
    // Flipping bit 77 on scale 5 checks that saturation clamps after the scale factor, not before.
    cases.push_back({"fmul sat", {fmul(5).flipped(77)}, "r3 = u(clamp((f(r1) * f(r2)) * 2.0, 0.0, 1.0));\n"});
    run_cases(cases);
}

TEST(TranslateFp32, SwizzleSelectsAndCompares) {
    // The quad position comes from the pixel coordinate's parity: x odd adds 1 and y odd adds 2,
    // so pixel (3, 2) is entry 1.
    const std::string quad = "let t1 = (u32(i.frag.x) & 1u) | ((u32(i.frag.y) & 1u) << 1u);\n";
    const std::string add = "(f(r1) + f(r2))";
    // The nested select chooses among four per-entry expressions: the outer by t1 >= 2, the inner
    // by t1 == 1 or t1 == 3; the swizzle-add runs only in a pixel stage.
    run_cases({
        {"fswzadd add", {w(0x822, {{16, 3}, {24, 1}, {64, 2}})},
         quad + "r3 = u(select(select(" + add + ", " + add + ", t1 == 1u), select(" + add + ", " + add +
             ", t1 == 3u), t1 >= 2u));\n",
         "", 0, Stage::Pixel},
        // Entry 0 sits in bits 38-39: Sub, Subr, Add, Sub.
        {"fswzadd mixed", {w(0x822, {{16, 3}, {24, 1}, {64, kRz}, {38, 1}, {36, 2}, {32, 1}})},
         quad + "r3 = u(select(select((f(r1) - f(0u)), (f(0u) - f(r1)), t1 == 1u), select((f(r1) + f(0u)), "
                "(f(r1) - f(0u)), t1 == 3u), t1 >= 2u));\n",
         "", 0, Stage::Pixel},
        {"fsel", {ab(0x208, {{87, 0}})}, "r3 = u(select(f(r2), f(r1), p0));\n"},
        {"fmnmx", {ab(0x209, {{87, kNotPt}})}, "r3 = u(select(max(f(r1), f(r2)), min(f(r1), f(r2)), !true));\n"},
        {"fset", {ab(0x20a, {{76, 1}, {87, kPt}})}, "r3 = select(0u, 0x3f800000u, (f(r1) < f(r2)));\n"},
        {"fset never", {ab(0x20a, {{76, 1}, {87, kNotPt}})},
         "r3 = select(0u, 0x3f800000u, ((f(r1) < f(r2)) && !true));\n"},
        {"fset xor", {ab(0x20a, {{74, 2}, {76, 13}, {87, 5}})},
         "r3 = select(0u, 0x3f800000u, ((f(r1) != f(r2)) != p5));\n"},
        {"fsetp", {ab(0x20b, {{76, 1}, {81, 1}, {84, 2}, {87, 0}})},
         "let t4 = (f(r1) < f(r2));\nlet t5 = p0;\np1 = (t4 && t5);\np2 = (!t4 && t5);\n", "", 3},
        {"fsetp to pt", {ab(0x20b, {{74, 1}, {76, 7}, {81, 7}, {84, 7}, {87, kNotPt}})},
         "let t1 = ((f(r1) == f(r1)) && (f(r2) == f(r2)));\nlet t2 = !true;\n",
         "values {} uniform {} pointers {} lane false temps 2 helpers 0"},
    });
}

// MUFU codes 0 to 5 map in order to the functions listed, 8 and 9 to sqrt and tanh; codes 6, 7 and
// 10 up are refused below.
TEST(TranslateFp32, MultiFunctionUnitAndConversions) {
    const char* functions[] = {"cos(f(r2) * 6.2831853)", "sin(f(r2) * 6.2831853)", "exp2(f(r2))", "log2(f(r2))",
                               "1.0 / f(r2)",            "inverseSqrt(f(r2))"};
    std::vector<Case> cases;
    for (unsigned code = 0; code < 6; ++code)
        cases.push_back({"mufu", {one(0x308, {{74, code}})}, std::string("r3 = u(") + functions[code] + ");\n"});
    cases.push_back({"mufu sqrt", {one(0x308, {{74, 8}})}, "r3 = u(sqrt(f(r2)));\n"});
    cases.push_back({"mufu tanh", {one(0x308, {{74, 9}})}, "r3 = u(tanh(f(r2)));\n"});
    // A constant-buffer source c[1][0x10] reads as word 0 of vec4 slot 1.
    cases.push_back({"mufu rcp of a constant", {w(0xb08, {{16, 0}, {38, 0x10}, {54, 1}, {74, 4}})},
                     "r0 = u(1.0 / f(cb1[1u][0u]));\n"});
    cases.push_back({"mufu rsq abs", {w(0x308, {{16, 2}, {32, 2}, {62, 1}, {74, 5}})},
                     "r2 = u(inverseSqrt(abs(f(r2))));\n"});
    // The placeholder takes the rounding function; t3 flags the inputs that the final select maps
    // to 0u regardless of the clamped value.
    const std::string f2i_head = "let t1 = f(r2);\nlet t2 = {}(t1);\nlet t3 = (u(t1) & 0x7fffffffu) > 0x7f800000u;\n";
    // fmt::runtime is needed because the format string is a runtime std::string, not a
    // compile-time literal.
    auto head = [&](const char* round) { return fmt::format(fmt::runtime(f2i_head), round); };
    // Signed results clamp from below with max and switch to the top value at or above 2^31, so
    // 3e9 gives 2147483647; the 16- and 8-bit forms only change the bounds.
    cases.push_back({"f2i s32", {f2i(true, 2, 0)},
                     head("round") + "r3 = select(bitcast<u32>(select(i32(max(t2, -2147483648.0)), 2147483647i, t2 >= "
                                     "2147483648.0)), 0u, t3);\n",
                     "values {} uniform {} pointers {} lane false temps 3 helpers 0"});
    cases.push_back({"f2i s16", {f2i(true, 1, 1)},
                     head("floor") + "r3 = select(bitcast<u32>(select(i32(max(t2, -32768.0)), 32767i, t2 >= 32768.0)), "
                                     "0u, t3);\n"});
    cases.push_back({"f2i s8", {f2i(true, 0, 2)},
                     head("ceil") + "r3 = select(bitcast<u32>(select(i32(max(t2, -128.0)), 127i, t2 >= 128.0)), 0u, "
                                    "t3);\n"});
    cases.push_back({"f2i u32", {f2i(false, 2, 3)},
                     head("trunc") + "r3 = select(select(u32(max(t2, 0.0)), 4294967295u, t2 >= 4294967296.0), 0u, t3);\n"});
    cases.push_back({"f2i u16", {f2i(false, 1, 3)},
                     head("trunc") + "r3 = select(select(u32(max(t2, 0.0)), 65535u, t2 >= 65536.0), 0u, t3);\n"});
    cases.push_back({"f2i u8", {f2i(false, 0, 0)},
                     head("round") + "r3 = select(select(u32(max(t2, 0.0)), 255u, t2 >= 256.0), 0u, t3);\n"});
    cases.push_back({"i2f u32", {one(0x306, {{75, 2}, {84, 2}})}, "r3 = u(f32(r2));\n"});
    cases.push_back({"i2f s32", {one(0x306, {{74, 1}, {75, 2}, {84, 2}})}, "r3 = u(f32(bitcast<i32>(r2)));\n"});
    // Bit 60 picks the sub-word: with a 16-bit source, 1 starts at bit 16; with an 8-bit source, 3
    // starts at bit 24.
    cases.push_back({"i2f s16 high half", {one(0x306, {{74, 1}, {75, 2}, {84, 1}, {60, 1}})},
                     "r3 = u(f32(extractBits(bitcast<i32>(r2), 16u, 16u)));\n"});
    cases.push_back({"i2f u8 byte 3", {one(0x306, {{75, 2}, {84, 0}, {60, 3}})},
                     "r3 = u(f32(extractBits(r2, 24u, 8u)));\n"});
    const char* rounds[] = {"round", "floor", "ceil", "trunc"};
    for (unsigned rnd = 0; rnd < 4; ++rnd)
        cases.push_back({"frnd", {one(0x307, {{75, 2}, {84, 2}, {78, rnd}})},
                         std::string("r3 = u(") + rounds[rnd] + "(f(r2)));\n"});
    run_cases(cases);
}

// Refusal rows either reuse the generic message from refused or name the exact expected text.
TEST(TranslateFp32, Refusals) {
    const std::vector<SassWord> refused_words = {
        w(0x822, {{16, 3}, {24, 1}, {64, 2}}),            // FSWZADD outside a pixel program
        one(0x305, {{75, 2}, {84, 1}}),                   // F2I from 16 bits
        one(0x305, {{75, 3}, {84, 2}}),                   // F2I to 64 bits
        one(0x306, {{75, 1}, {84, 2}}),                   // I2F to 16 bits
        one(0x307, {{75, 1}, {84, 2}}),                   // FRND to 16 bits
        one(0x307, {{75, 2}, {84, 3}}),                   // FRND from 64 bits
    };
    std::vector<Refusal> rows;
    for (const SassWord& word : refused_words) rows.push_back({"refused", word, refused(word)});
    // Bit 73 asks for a half-precision result, which is refused with the full decoded instruction.
    rows.push_back({"mufu f16", w(0x308, {{16, 3}, {32, 4}, {73, 1}, {74, 1}}),
                    "unsupported: Mufu { dst: 3, func: Sin, src: Operand { src: Reg(4), neg: false, abs: false, "
                    "swizzle: 0 }, f16: true }"});
    rows.push_back({"fmul scale 0", fmul(0), "FMUL with scale field 0"});
    rows.push_back({"mufu rcp64h", one(0x308, {{74, 6}}), "MUFU Rcp64h"});
    rows.push_back({"mufu rsq64h", one(0x308, {{74, 7}}), "MUFU Rsq64h"});
    // Every MUFU code from 10 on is refused as Other with its number, up to 63.
    rows.push_back({"mufu other", one(0x308, {{74, 10}}), "MUFU Other(10)"});
    rows.push_back({"mufu other 63", one(0x308, {{74, 63}}), "MUFU Other(63)"});
    // Field value 3 at bit 32 selects mov2, refused even in the pixel stage where other
    // swizzle-adds translate.
    rows.push_back({"fswzadd mov2", w(0x822, {{16, 3}, {24, 1}, {64, 2}, {32, 3}}), "FSWZADD mov2", Stage::Pixel});
    rows.push_back({"i2f from 64 bits", one(0x306, {{75, 2}, {84, 3}}), "I2F from 64 bits"});
    rows.push_back({"unaligned", w(0xa20, {{16, 3}, {24, 1}, {38, 6}, {54, 1}, {84, 4}}), "unaligned constant c[1][0x6]"});
    rows.push_back({"bindless", w(0xa23, {{16, 3}, {24, 1}, {38, 8}, {64, 2}, {91, 1}}),
                    "bindless constant buffer source"});
    run_refusals(rows);
    // rows[0] is the swizzle-add in a non-pixel stage, whose generic message names the full
    // decoded instruction.
    EXPECT_EQ(rows[0].message.substr(0, 23), "unsupported: Fswzadd { ");
}

// The quad swizzle-add module has to be translated as a pixel stage, since it reads the fragment
// position.
TEST(TranslateFp32, WholePrograms) {
    // Arithmetic with scales and saturation, selects and compares.
    whole_module({ab(0x221, {{77, 1}}), fmul(1), fmul(7), ab(0x223, {{75, 1}}), ab(0x208, {{87, 0}}),
                  ab(0x209, {{87, 1}}), ab(0x20a, {{74, 1}, {76, 9}, {87, 2}}),
                  ab(0x20b, {{76, 14}, {81, 0}, {84, 1}, {87, kPt}})});
    // The multi-function unit.
    whole_module({one(0x308, {{74, 0}}), one(0x308, {{74, 1}}), one(0x308, {{74, 2}}), one(0x308, {{74, 3}}),
                  one(0x308, {{74, 4}}), one(0x308, {{74, 5}}), one(0x308, {{74, 8}}), one(0x308, {{74, 9}})});
    // Conversions.
    whole_module({f2i(true, 2, 0), f2i(false, 2, 3), f2i(true, 0, 1), f2i(false, 1, 2),
                  one(0x306, {{74, 1}, {75, 2}, {84, 1}, {60, 1}}), one(0x306, {{75, 2}, {84, 2}}),
                  one(0x307, {{75, 2}, {84, 2}, {78, 1}})});
    // The quad swizzle-add in a pixel program.
    whole_module({w(0x822, {{16, 3}, {24, 1}, {64, 2}, {38, 1}, {36, 2}})}, Stage::Pixel);
}

}  // namespace
}  // namespace vantorel::gpu
