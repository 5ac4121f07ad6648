// The integer, Fp32, Moves and Fp16 translations run on the software Vulkan
// driver, lane by lane against the instructions' meaning.
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "translate_execution.hpp"

namespace vantorel::gpu {
namespace {

using namespace execution;

// Shift and bit-count amounts in r2.
void shift_inputs(Lane& l, std::uint32_t lane) {
    // Fourteen amounts cycle over the lanes, so each of the 32 lanes gets one and most amounts
    // appear on two or three lanes. For example, lane 17 takes index 3, which is 63. The list
    // includes 32, 64, values just past them and 0xffffffff, so both the clamping and the wrapping
    // of the amount are exercised.
    static constexpr std::uint32_t amounts[] = {0, 31, 32, 63, 64, 1, 4, 33, 65, 0xffffffff, 16, 48, 100, 8};
    // The other registers and predicates still come from the pool. Only r2 is overwritten below.
    int_inputs(l, lane);
    l.r[2] = amounts[lane % std::size(amounts)];
}

// Three-register forms: dst r4, a r1, b r2, c r3.
SassWord abc(std::uint16_t opcode, std::initializer_list<std::pair<unsigned, std::uint64_t>> more = {}) {
    // The opcode and the extra fields are built first. The lo and hi halves are then passed on
    // together with the register numbers.
    SassWord word = w(opcode, more);
    // Register numbers 4, 1, 2 and 3 go at fields 16, 24, 32 and 64. Every reference using this
    // form therefore reads r1, r2 and r3 and writes r4.
    return test::sass_word({{0, word.lo}, {64, word.hi}, {16, 4}, {24, 1}, {32, 2}, {64, 3}});
}

// This applies a three-input truth table bit by bit. For each bit position, the bits of a, b and c
// form a 3-bit index with a as the top bit, and that bit of `lut` is the result.
std::uint32_t lop3(std::uint8_t lut, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    std::uint32_t r = 0;
    for (unsigned bit = 0; bit < 32; ++bit) {
        // For example, a=1, b=0, c=1 gives index 5. With lut 0x96, bit 5 is 0, because 0x96 sets
        // exactly the indices with an odd number of ones (1, 2, 4 and 7). With 0xc0 only indices 6
        // and 7 are set, so the result is a AND b.
        const unsigned index = (a >> bit & 1) << 2 | (b >> bit & 1) << 1 | (c >> bit & 1);
        r |= std::uint32_t{(lut >> index) & 1u} << bit;
    }
    return r;
}

// Funnel shift of hi:lo; `width` 32 or 64, the amount masked or clamped.
std::uint32_t funnel(std::uint32_t lo, std::uint32_t hi, std::uint32_t shift, unsigned width, bool arith, bool wrap,
                     bool right, bool dst_hi) {
    // With wrap the amount is taken modulo the width; otherwise it is capped at the width. For
    // example, shift 33 with width 32 becomes 1 when wrapping and 32 when not.
    const std::uint32_t amount = wrap ? (shift & (width - 1)) : std::min(shift, width);
    // hi:lo is handled as one 64-bit value. A 32-bit right shift by 32 therefore moves hi into the
    // low word instead of giving zero.
    const std::uint64_t pair = std::uint64_t{hi} << 32 | lo;
    std::uint64_t v;
    // An amount of 64 or more would be undefined for a 64-bit shift. It is handled apart: zero for
    // logical shifts, and copies of the sign bit for arithmetic right shifts.
    if (right)
        v = arith ? std::uint64_t(amount >= 64 ? std::int64_t(pair) >> 63 : std::int64_t(pair) >> amount)
                  : (amount >= 64 ? 0 : pair >> amount);
    else
        v = amount >= 64 ? 0 : pair << amount;
    // The result picks one word of the shifted pair. For example, lo=0x80000000, hi=1, a logical
    // right shift of 4 and the low word give 0x18000000.
    return dst_hi ? std::uint32_t(v >> 32) : std::uint32_t(v);
}

// This reinterprets the bits as two's complement, so comparisons and min/max in the references can
// be signed.
std::int32_t s32(std::uint32_t x) { return std::bit_cast<std::int32_t>(x); }

// Each case runs on all 32 lanes. Registers the reference does not set are expected to keep the
// value loaded from the inputs.
TEST(TranslateExecution, IntegerInstructions) {
    // Without a device the whole test is reported as skipped, not failed.
    NEED_VULKAN();
    std::vector<ExecCase> cases = {
        {"iadd3 carry-out to p0",
         {abc(0x210, {{81, 0}, {84, 7}})},
         int_inputs,
         [](Lane& l) {
             // The three operands are widened before adding, so the sum keeps its carry. The upper
             // word can be 0, 1 or 2, and p0 is true for any non-zero value. For example,
             // 0xffffffff + 1 + 0 gives r4=0 and p0 true.
             const std::uint64_t sum = std::uint64_t{l.r[1]} + l.r[2] + l.r[3];
             l.r[4] = std::uint32_t(sum);
             l.p[0] = (sum >> 32) != 0;
         }},
        {"iadd3.x carry-in p0 and !p1",
         {abc(0x210, {{74, 1}, {81, 7}, {84, 7}, {87, 0}, {77, 1 | 8}})},
         int_inputs,
         [](Lane& l) { l.r[4] = l.r[1] + l.r[2] + l.r[3] + l.p[0] + !l.p[1]; }},
        {"iadd3 negated",
         {abc(0x210, {{72, 1}, {63, 1}, {81, 7}, {84, 7}})},
         int_inputs,
         [](Lane& l) { l.r[4] = 0u - l.r[1] - l.r[2] + l.r[3]; }},
        {"lea shift 4 carry to p1",
         {w(0x211, {{16, 4}, {24, 2}, {32, 3}, {64, kRz}, {75, 4}, {81, 1}, {87, kNotPt}})},
         int_inputs,
         [](Lane& l) {
             // The shift happens in 32 bits before widening, so bits shifted out of r2 are lost.
             // For example, r2=0x10000000 shifts to 0, not to 0x100000000. Only the carry of the
             // addition reaches p1.
             const std::uint64_t sum = std::uint64_t{l.r[2] << 4} + l.r[3];
             l.r[4] = std::uint32_t(sum);
             l.p[1] = (sum >> 32) != 0;
         }},
        {"lea hi shift 4",
         {w(0x211, {{16, 4}, {24, 2}, {32, 3}, {64, 5}, {75, 4}, {80, 1}, {81, 1}, {87, kNotPt}})},
         int_inputs,
         [](Lane& l) {
             // The upper word of the 64-bit r5:r2 shifted left by 4 is (r5 << 4) | (r2 >> 28). For
             // example, r5=1 and r2=0xf0000000 give 0x1f.
             const std::uint32_t shifted = std::uint32_t((std::uint64_t{l.r[5]} << 32 | l.r[2]) << 4 >> 32);
             const std::uint64_t sum = std::uint64_t{shifted} + l.r[3];
             l.r[4] = std::uint32_t(sum);
             l.p[1] = (sum >> 32) != 0;
         }},
        {"lea hi shift 0 negated",
         {w(0x211, {{16, 4}, {24, 2}, {32, 3}, {64, 5}, {72, 1}, {80, 1}, {81, 7}, {87, kNotPt}})},
         int_inputs,
         [](Lane& l) { l.r[4] = (0u - l.r[5]) + l.r[3]; }},
        {"imnmx unsigned by p0, signed by p1",
         {abc(0x217, {{87, 0}}), w(0x217, {{16, 5}, {24, 1}, {32, 2}, {73, 1}, {87, 1}})},
         int_inputs,
         [](Lane& l) {
             // The predicate chooses min or max per lane. For r1=0xffffffff and r2=1, the unsigned
             // min is 1 while the signed min below is 0xffffffff, that is -1.
             l.r[4] = l.p[0] ? std::min(l.r[1], l.r[2]) : std::max(l.r[1], l.r[2]);
             l.r[5] = std::uint32_t(l.p[1] ? std::min(s32(l.r[1]), s32(l.r[2])) : std::max(s32(l.r[1]), s32(l.r[2])));
         }},
        {"isetp signed gt into p1/p2 or p1, then sel",
         {w(0x20c, {{24, 2}, {32, 3}, {73, 1}, {74, 1}, {76, 4}, {81, 1}, {84, 2}, {87, 1}}), abc(0x207, {{87, 2}})},
         int_inputs,
         [](Lane& l) {
             // The old p1 is saved before p1 is overwritten, because both destinations combine
             // with its input value.
             const bool cmp = s32(l.r[2]) > s32(l.r[3]);
             const bool accum = l.p[1];
             l.p[1] = cmp || accum;
             l.p[2] = !cmp || accum;
             // The select runs after the compare, so it reads the p2 just computed, not the loaded
             // one.
             l.r[4] = l.p[2] ? l.r[1] : l.r[2];
         }},
        {"isetp unsigned lt into p0 and pt",
         {w(0x20c, {{24, 2}, {32, 3}, {76, 1}, {81, 0}, {84, 7}, {87, kPt}, {68, kPt}})},
         int_inputs,
         [](Lane& l) { l.p[0] = l.r[2] < l.r[3]; }},
        {"iabs and brev",
         {w(0x213, {{16, 4}, {32, 2}}), w(0x301, {{16, 5}, {32, 1}})},
         int_inputs,
         [](Lane& l) {
             // std::abs of INT32_MIN cannot be represented. The reference returns 0x80000000
             // unchanged, which is the two's-complement wrap of its negation.
             l.r[4] = l.r[2] == 0x80000000u ? l.r[2] : std::uint32_t(std::abs(s32(l.r[2])));
             std::uint32_t v = 0;
             // Bit b of r1 moves to bit 31-b, so bit 0 ends up as the sign bit.
             for (unsigned b = 0; b < 32; ++b) v |= (l.r[1] >> b & 1) << (31 - b);
             l.r[5] = v;
         }},
        {"flo unsigned, and signed of the complement as a shift",
         {w(0x300, {{16, 4}, {32, 2}, {81, 7}}), w(0x300, {{16, 5}, {32, 1}, {63, 1}, {73, 1}, {74, 1}, {81, 7}})},
         int_inputs,
         [](Lane& l) {
             // This is the index of the highest set bit, or all ones for zero. For example,
             // r2=0x80 gives 31-24=7.
             l.r[4] = l.r[2] == 0 ? 0xffffffffu : 31u - std::countl_zero(l.r[2]);
             // The second word complements its source first. The signed search then looks for the
             // highest bit that differs from the sign, and it is reported as a shift, 31 minus the
             // index.
             const std::uint32_t x = ~l.r[1];
             const std::uint32_t magnitude = s32(x) < 0 ? ~x : x;
             const std::uint32_t index = magnitude == 0 ? 0xffffffffu : 31u - std::countl_zero(magnitude);
             // For example, r1=0x0000ffff gives x=0xffff0000, which is negative, so the magnitude
             // is 0xffff, the index is 15 and r5=16. With r1=0, x is all ones, the magnitude is 0
             // and r5 stays all ones.
             l.r[5] = index == 0xffffffffu ? index : 31u - index;
         }},
        {"imad and imad signed with negated c",
         {abc(0x224, {{81, 7}, {87, kNotPt}}), w(0x224, {{16, 5}, {24, 1}, {32, 2}, {64, 3}, {73, 1}, {75, 1}, {81, 7}, {87, kNotPt}})},
         int_inputs,
         [](Lane& l) {
             // The low 32 bits of a product are the same for signed and unsigned operands, so both
             // references share the modular multiply and differ only in the sign of c.
             l.r[4] = l.r[1] * l.r[2] + l.r[3];
             l.r[5] = l.r[1] * l.r[2] - l.r[3];
         }},
    };
    // The tables include pure AND (0xc0), XOR of three (0x96), majority (0xe8) and the constants
    // 0x00 and 0xff, each checked on all lanes.
    for (const std::uint8_t lut : {0xc0, 0x01, 0x96, 0xe8, 0xfe, 0x1d, 0x3c, 0x5a, 0xb4, 0x00, 0xff})
        cases.push_back({"lop3", {abc(0x212, {{72, lut}, {81, 7}})}, int_inputs,
                         [lut](Lane& l) { l.r[4] = lop3(lut, l.r[1], l.r[2], l.r[3]); }});
    cases.push_back({"lop3 0x96 and p1 to p0",
                     {abc(0x212, {{72, 0x96}, {80, 1}, {81, 0}, {87, 1}})},
                     int_inputs,
                     [](Lane& l) {
                         l.r[4] = lop3(0x96, l.r[1], l.r[2], l.r[3]);
                         // p0 is set only when the result is non-zero and the loaded p1 is true.
                         l.p[0] = l.r[4] != 0 && l.p[1];
                     }});
    cases.push_back({"lop3 0xfc or !pt to p2",
                     {abc(0x212, {{72, 0xfc}, {81, 2}, {87, kNotPt}})},
                     int_inputs,
                     [](Lane& l) {
                         // Table 0xfc has bits 2 through 7 set, which is exactly the indices where
                         // a or b is 1. That makes it a | b, independent of c.
                         l.r[4] = l.r[1] | l.r[2];
                         l.p[2] = l.r[4] != 0;
                     }});
    // Shf: every type, right and left, with and without wrap, low and high word.
    for (unsigned ty = 0; ty < 4; ++ty)
        for (unsigned flags = 0; flags < 8; ++flags) {
            // The three bits of `flags` give all eight combinations of wrap, direction and the
            // word of the pair that is kept.
            const bool wrap = flags & 1, right = flags & 2, hi = flags & 4;
            // Types 0 and 1 use a 64-bit width and types 2 and 3 a 32-bit width. The even types, 0
            // and 2, are arithmetic.
            const unsigned width = ty < 2 ? 64 : 32;
            const bool arith = ty == 0 || ty == 2;
            // r1 is the low word and r3 the high word of the pair, and r2 holds the amount from
            // shift_inputs.
            cases.push_back({"shf", {abc(0x219, {{73, ty}, {75, wrap}, {76, right}, {80, hi}})}, shift_inputs,
                             [=](Lane& l) { l.r[4] = funnel(l.r[1], l.r[3], l.r[2], width, arith, wrap, right, hi); }});
        }
    for (unsigned flags = 0; flags < 4; ++flags) {
        const bool is_signed = flags & 1, wrap = flags & 2;
        cases.push_back({"sgxt", {abc(0x21a, {{73, is_signed}, {75, wrap}})}, shift_inputs, [=](Lane& l) {
                             // Without wrap, amounts of 32 or more keep r1 whole. With wrap, 32
                             // becomes 0 and 33 becomes 1.
                             const std::uint32_t bits = wrap ? (l.r[2] & 31) : l.r[2];
                             // The void(...) form assigns and leaves the lambda in one statement.
                             if (bits >= 32) return void(l.r[4] = l.r[1]);
                             if (bits == 0) return void(l.r[4] = 0);
                             // Only the low `bits` bits are kept. When the type is signed and the
                             // top kept bit is 1, all higher bits are set. For example, r1=0xff
                             // with bits 8 gives 0xffffffff when signed and 0xff when unsigned.
                             const std::uint32_t low = l.r[1] & ((1u << bits) - 1);
                             const bool negative = is_signed && (low >> (bits - 1) & 1);
                             l.r[4] = negative ? low | ~((1u << bits) - 1) : low;
                         }});
    }
    // Only the low 16 bits of each selector are read, four nibbles, so 0xffff0000 picks byte 0 for
    // every result byte.
    for (const std::uint32_t sel : {0x3210u, 0x7654u, 0x0123u, 0x5140u, 0x89abu, 0xfedcu, 0x4c2au, 0xffff0000u})
        cases.push_back({"prmt", {w(0x816, {{16, 4}, {24, 1}, {32, sel}, {64, 3}})}, int_inputs, [sel](Lane& l) {
                             // Bytes 0 to 3 come from r1 and bytes 4 to 7 from r3.
                             const std::uint64_t bytes = std::uint64_t{l.r[3]} << 32 | l.r[1];
                             std::uint32_t r = 0;
                             for (unsigned k = 0; k < 4; ++k) {
                                 // Nibble k chooses result byte k. Its low three bits pick a
                                 // source byte, so 0x3210 copies r1 and 0x7654 copies r3. Bit 3
                                 // turns the chosen byte into 0xff or 0 by its top bit.
                                 const unsigned n = sel >> (4 * k) & 0xf;
                                 std::uint32_t byte = bytes >> (8 * (n & 7)) & 0xff;
                                 if (n & 8) byte = (byte & 0x80) ? 0xff : 0;
                                 r |= byte << (8 * k);
                             }
                             l.r[4] = r;
                         }});
    // The high word of a x b plus the register pair r7:r6.
    for (const bool is_signed : {false, true})
        for (const std::uint32_t b : {3u, 0x9abcdef1u, 0xffffffffu})
            cases.push_back({"imad.hi", {w(0x827, {{16, 4}, {24, 1}, {32, b}, {64, 6}, {73, is_signed}, {81, 7}, {87, kNotPt}})},
                             int_inputs, [=](Lane& l) {
                                 // The signed product is formed in 64 bits from sign-extended
                                 // operands, and the unsigned one from zero-extended operands.
                                 const std::uint64_t product =
                                     is_signed ? std::uint64_t(std::int64_t{s32(l.r[1])} * std::int64_t{s32(b)})
                                               : std::uint64_t{l.r[1]} * b;
                                 // The pair r7:r6 is added in 64 bits, wrapping modulo 2^64, and
                                 // only the upper word is kept. For example, unsigned b=3,
                                 // r1=0x80000000 and a zero pair give 0x180000000, so r4=1.
                                 l.r[4] = std::uint32_t((product + (std::uint64_t{l.r[7]} << 32 | l.r[6])) >> 32);
                             }});
    // All the cases built above run together through run_cases.
    run_cases(cases);
}

// dst r3, a r1, b r2 (and c r4 where the form has one).
SassWord ab(std::uint16_t opcode, std::initializer_list<std::pair<unsigned, std::uint64_t>> more = {}) {
    SassWord word = w(opcode, more);
    // This is the same layout as abc with different numbers: destination 3, sources 1 and 2, and 4
    // at field 64.
    return test::sass_word({{0, word.lo}, {64, word.hi}, {16, 3}, {24, 1}, {32, 2}, {64, 4}});
}

// Single-source forms: dst r3, source r2.
SassWord one(std::uint16_t opcode, std::initializer_list<std::pair<unsigned, std::uint64_t>> more) {
    SassWord word = w(opcode, more);
    // No fields 24 or 64 are written, so only r2 is read.
    return test::sass_word({{0, word.lo}, {64, word.hi}, {16, 3}, {32, 2}});
}

// These reinterpret bits, with no numeric conversion, so NaN payloads and signed zeros pass
// through unchanged.
float fl(std::uint32_t x) { return std::bit_cast<float>(x); }
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();
// Normal values, signed zeros, infinities, NaN, halves for rounding and the
// edges of the integer conversions.
const float kFloatPool[] = {0.0f,     -0.0f,      1.0f,          -1.0f,        1.5f,     0.1f,      3.0e9f,    -3.0e9f,
                            2.5f,     -2.5f,      0.5f,          1e10f,        -7.25f,   123.456f,  kInf,      -kInf,
                            kNan,     65535.5f,   2147483648.0f, 4294967296.0f, -128.5f, 255.5f,    256.0f,    32767.75f,
                            -32768.5f, 1e-3f,     16777217.0f,   3.5f,         -0.5f,    1e30f,     -1e30f,    127.5f};

// The integer pool fills everything first. Then r1 through r4 are replaced by floats.
void float_inputs(Lane& l, std::uint32_t lane) {
    int_inputs(l, lane);
    // Register k steps through the pool with stride 2k-1 and offset 5k, so the registers of one
    // lane differ. Lane 0 gets r1=0.1f, r2=0.5f, r3=-inf and r4=-128.5f.
    for (unsigned k = 1; k < 5; ++k) l.r[k] = bits(kFloatPool[(lane * (2 * k - 1) + 5 * k) % std::size(kFloatPool)]);
}

// rnd 0 to 3 pick nearest, floor, ceiling and truncation. Any larger value also truncates.
float rounded(float x, unsigned rnd) {
    switch (rnd) {
        case 0: return std::nearbyint(x);  // the default mode: to nearest, ties to even
        case 1: return std::floor(x);
        case 2: return std::ceil(x);
        default: return std::trunc(x);
    }
}

// cmp is a mask: 1 is less, 2 equal, 4 greater and 8 unordered. For example, 13 is 8|4|1,
// unordered or unequal, which is !eq. Comparisons with a NaN are all false, so lt, eq and gt carry
// no unordered case.
bool float_compare(unsigned cmp, float a, float b) {
    const bool ordered = !std::isnan(a) && !std::isnan(b);
    const bool lt = a < b, eq = a == b, gt = a > b;
    const bool results[16] = {false, lt, eq, lt || eq, gt, ordered && !eq, gt || eq, ordered,
                              !ordered, !ordered || lt, !ordered || eq, !ordered || lt || eq, !ordered || gt, !eq,
                              !ordered || gt || eq, true};
    return results[cmp];
}

TEST(TranslateExecution, Fp32Instructions) {
    NEED_VULKAN();
    std::vector<ExecCase> cases = {
        {"fadd with modifiers and fadd.sat",
         {ab(0x221, {{72, 1}, {73, 1}, {62, 1}}), w(0x221, {{16, 5}, {24, 1}, {32, 2}, {77, 1}})},
         float_inputs,
         [](Lane& l) {
             // The first word negates |a| and adds |b|.
             l.r[3] = bits(-std::fabs(fl(l.r[1])) + std::fabs(fl(l.r[2])));
             const float sum = fl(l.r[1]) + fl(l.r[2]);
             // NaN is handled first because std::clamp returns a NaN unchanged. The saturated sum
             // becomes 0 for NaN and is clamped to [0, 1] otherwise.
             l.r[5] = std::isnan(sum) ? 0 : bits(std::clamp(sum, 0.0f, 1.0f));
         },
         {}, 0, true},
        {"ffma with negated c",
         {ab(0x223, {{75, 1}})},
         float_inputs,
         [](Lane& l) { l.r[3] = bits(std::fma(fl(l.r[1]), fl(l.r[2]), -fl(l.r[4]))); },
         // WGSL's fma may round the product on its own, as the software driver does.
         {3}, 1, true},
        {"fmnmx by p0",
         {ab(0x209, {{87, 0}})},
         float_inputs,
         [](Lane& l) {
             const float a = fl(l.r[1]), b = fl(l.r[2]);
             // std::fmin and std::fmax return the other operand when one is a NaN.
             l.r[3] = bits(l.p[0] ? std::fmin(a, b) : std::fmax(a, b));
         },
         {}, 0, true},
        {"fsel by !p1",
         {ab(0x208, {{87, 1 | 8}})},
         float_inputs,
         [](Lane& l) { l.r[3] = !l.p[1] ? l.r[1] : l.r[2]; }},
    };
    // kFactors[scale - 1] maps scale 1 to 0.125, 4 to 1.0 and 7 to 8.0.
    static const float kFactors[] = {0.125f, 0.25f, 0.5f, 1.0f, 2.0f, 4.0f, 8.0f};
    for (unsigned scale = 1; scale <= 7; ++scale)
        cases.push_back({"fmul scale", {ab(0x220, {{84, scale}})}, float_inputs,
                         // One rounding: the scaled product in double is exact.
                         [scale](Lane& l) { l.r[3] = bits(float(double(fl(l.r[1])) * fl(l.r[2]) * kFactors[scale - 1])); },
                         {}, 0, true});
    for (unsigned cmp = 0; cmp < 16; ++cmp) {
        // Both results combine with the loaded p0: p1 is the compare AND p0, and p2 is its
        // negation AND p0.
        cases.push_back({"fsetp and p0", {ab(0x20b, {{76, cmp}, {81, 1}, {84, 2}, {87, 0}})}, float_inputs, [cmp](Lane& l) {
                             const bool v = float_compare(cmp, fl(l.r[1]), fl(l.r[2]));
                             const bool acc = l.p[0];
                             l.p[1] = v && acc;
                             l.p[2] = !v && acc;
                         }});
        cases.push_back({"fset xor p5", {ab(0x20a, {{74, 2}, {76, cmp}, {87, 5}})}, float_inputs, [cmp](Lane& l) {
                             // The result is 1.0f (0x3f800000) when the compare differs from p5,
                             // that is, their XOR, and 0 otherwise.
                             l.r[3] = float_compare(cmp, fl(l.r[1]), fl(l.r[2])) != l.p[5] ? 0x3f800000u : 0;
                         }});
    }
    // F2I: every width, signed and unsigned, in each rounding mode.
    for (unsigned code = 0; code < 3; ++code)
        for (const bool is_signed : {false, true})
            for (unsigned rnd = 0; rnd < 4; ++rnd)
                cases.push_back({"f2i", {one(0x305, {{72, is_signed}, {75, code}, {84, 2}, {78, rnd}})}, float_inputs,
                                 [=](Lane& l) {
                                     // The value is rounded in the chosen mode first, and then NaN
                                     // gives 0 and everything else clamps to the range of the
                                     // width. For example, 255.5 to nearest is 256, which clamps
                                     // to 255 unsigned and 127 signed. -128.5 with floor is -129,
                                     // which clamps to -128.
                                     const double v = rounded(fl(l.r[2]), rnd);
                                     // Code 0, 1 and 2 give widths 8, 16 and 32.
                                     const unsigned width = 8u << code;
                                     if (std::isnan(v)) return void(l.r[3] = 0);
                                     if (is_signed) {
                                         const double low = -std::ldexp(1.0, width - 1), high = std::ldexp(1.0, width - 1) - 1;
                                         // Signed results pass through int32, so a narrow negative
                                         // value fills all 32 bits. For example, -1 at width 8
                                         // becomes 0xffffffff.
                                         l.r[3] = std::uint32_t(std::int32_t(std::clamp(v, low, high)));
                                     } else {
                                         l.r[3] = std::uint32_t(std::clamp(v, 0.0, std::ldexp(1.0, width) - 1));
                                     }
                                 }});
    // I2F: each source width, signed and unsigned, each byte or half selector.
    for (unsigned code = 0; code < 3; ++code)
        for (const bool is_signed : {false, true})
            for (unsigned sel = 0; sel < (code == 0 ? 4u : code == 1 ? 2u : 1u); ++sel)
                cases.push_back({"i2f", {one(0x306, {{74, is_signed}, {75, 2}, {84, code}, {60, sel}})}, int_inputs,
                                 [=](Lane& l) {
                                     const unsigned width = 8u << code;
                                     // The selector picks which byte or half of r2 is converted.
                                     // For example, r2=0x12345678 at width 8 with sel 1 yields
                                     // 0x56.
                                     const std::uint32_t field = width == 32 ? l.r[2] : (l.r[2] >> (sel * width)) & ((1u << width) - 1);
                                     const std::int32_t signed_field =
                                         width == 32 ? s32(field) : s32(field << (32 - width)) >> (32 - width);
                                     l.r[3] = bits(is_signed ? float(signed_field) : float(field));
                                 }});
    for (unsigned rnd = 0; rnd < 4; ++rnd)
        cases.push_back({"frnd", {one(0x307, {{75, 2}, {84, 2}, {78, rnd}})}, float_inputs,
                         [rnd](Lane& l) { l.r[3] = bits(rounded(fl(l.r[2]), rnd)); }, {}, 0, true});
    run_cases(cases);
}

// The multi-function unit within 2 units in the last place, on arguments
// where each function is defined and its result is not near 0.
TEST(TranslateExecution, MultiFunctionUnit) {
    // The test skips without a device, like the others.
    NEED_VULKAN();
    // code is placed into the instruction word, and meaning gives the exact value in double for an
    // argument.
    struct Function {
        unsigned code;
        std::vector<float> arguments;
        double (*meaning)(double);
    };
    // The sine and cosine arguments are in turns: x=0.25 stands for a quarter of a circle.
    static constexpr double kTau = 6.283185307179586;
    const std::vector<Function> functions = {
        {0, {0.0f, 0.1f, -0.1f, 0.4f, 0.55f, 0.9f, -0.35f, 0.02f}, [](double x) { return std::cos(x * kTau); }},
        {1, {0.1f, -0.1f, 0.2f, 0.3f, 0.65f, 0.8f, -0.35f, 0.02f}, [](double x) { return std::sin(x * kTau); }},
        {2, {0.0f, 1.0f, -1.0f, 0.5f, 10.25f, -20.75f, 3.3f, 100.0f}, [](double x) { return std::exp2(x); }},
        {3, {2.0f, 0.25f, 3.0f, 1e10f, 0.001f, 12345.0f, 7.5f, 1e-20f}, [](double x) { return std::log2(x); }},
        {4, {1.0f, 3.0f, -7.0f, 0.1f, 1e10f, 1e-10f, 123.456f, -0.3f}, [](double x) { return 1.0 / x; }},
        {5, {1.0f, 4.0f, 2.0f, 0.1f, 1e10f, 1e-10f, 123.456f, 0.3f}, [](double x) { return 1.0 / std::sqrt(x); }},
        {8, {1.0f, 4.0f, 2.0f, 0.1f, 1e10f, 1e-10f, 123.456f, 0.3f}, [](double x) { return std::sqrt(x); }},
        {9, {0.1f, -0.1f, 0.5f, 1.0f, -2.0f, 0.75f, 3.0f, -0.3f}, [](double x) { return std::tanh(x); }},
    };
    std::vector<ExecCase> cases;
    for (const Function& fn : functions) {
        // Copies are taken so that each case's lambdas own their arguments and function pointer.
        const std::vector<float> arguments = fn.arguments;
        const auto meaning = fn.meaning;
        // With 8 arguments and 32 lanes, each argument runs on 4 lanes.
        cases.push_back({"mufu", {one(0x308, {{74, fn.code}})},
                         [arguments](Lane& l, std::uint32_t lane) {
                             int_inputs(l, lane);
                             // r2 is replaced by the argument, and the rest of the lane keeps its
                             // integer inputs.
                             l.r[2] = bits(arguments[lane % arguments.size()]);
                         },
                         [meaning](Lane& l) { l.r[3] = bits(float(meaning(fl(l.r[2])))); }, {3}, 2});
    }
    run_cases(cases);
}

SassWord mov_cbuf(std::uint64_t dst, std::uint64_t offset) {
    // offset is a byte offset into constant buffer 0. For example, 0x10 reads word 4 and 0xfffc
    // word 0x3fff.
    return w(0xa02, {{16, dst}, {38, offset}, {54, 0}, {72, 15}});
}
SassWord uldc(std::uint64_t dst, std::uint64_t offset, std::uint64_t mem) {
    return w(0xab9, {{16, dst}, {38, offset}, {54, 0}, {73, mem}});
}
SassWord umov_imm(std::uint64_t dst, std::uint32_t value) { return w(0x882, {{16, dst}, {32, value}}); }

TEST(TranslateExecution, MovesAndUniformDatapath) {
    NEED_VULKAN();
    // byte_of takes the byte offset's word and the bits at (offset % 4) * 8 in it, then
    // sign-extends from the width when asked. For example, offset 7 reads bits 24 to 31 of word 1.
    const auto byte_of = [](std::uint32_t offset, unsigned width, bool is_signed) {
        const std::uint32_t word = cb0_word(offset / 4), shift = (offset % 4) * 8;
        const std::uint32_t field = (word >> shift) & ((1u << width) - 1);
        return is_signed ? std::uint32_t(s32(field << (32 - width)) >> (32 - width)) : field;
    };
    std::vector<ExecCase> cases = {
        {"mov of constants, copied",
         {mov_cbuf(4, 0x10), w(0x202, {{16, 5}, {32, 4}, {72, 15}}), mov_cbuf(6, 0xfffc)},
         int_inputs,
         [](Lane& l) {
             // The second word copies r4, so r5 is expected to hold the same constant.
             l.r[4] = l.r[5] = cb0_word(4);
             l.r[6] = cb0_word(0x3fff);
         }},
        {"uldc of each width",
         {uldc(4, 0x8, 5), uldc(1, 0x7, 1), uldc(2, 0x5, 0), uldc(3, 0x12, 3), uldc(6, 0x6, 2), uldc(7, 0xfffc, 4)},
         int_inputs,
         [=](Lane& l) {
             // From the reference, offset 8 fills ur4 and ur5 from words 2 and 3, and 0xfffc reads
             // the last word, 0x3fff.
             l.ur[4] = cb0_word(2);
             l.ur[5] = cb0_word(3);
             // Offsets 7 and 5 load a signed and an unsigned byte, and 0x12 and 6 a signed and an
             // unsigned half, each from its word as byte_of extracts it.
             l.ur[1] = byte_of(7, 8, true);
             l.ur[2] = byte_of(5, 8, false);
             l.ur[3] = byte_of(0x12, 16, true);
             l.ur[6] = byte_of(6, 16, false);
             l.ur[7] = cb0_word(0x3fff);
         }},
        {"p2r and r2p",
         {w(0x803, {{16, 2}, {24, 1}, {32, 0x5b}}), w(0x804, {{24, 3}, {32, 0x36}})},
         int_inputs,
         [](Lane& l) {
             // Bits selected by 0x5b, that is bits 0, 1, 3, 4 and 6, take p0 to p6. The other bits
             // keep r1.
             std::uint32_t packed = l.r[1] & ~0x5bu;
             for (unsigned k = 0; k < 7; ++k)
                 if (0x5b >> k & 1) packed |= std::uint32_t{l.p[k]} << k;
             l.r[2] = packed;
             // This reads the predicates after the packing above, so the packing sees the loaded
             // values. Bits 1, 2, 4 and 5 of r3 (mask 0x36) set those predicates. Since k stays
             // below 7, p7 is never written.
             for (unsigned k = 0; k < 7; ++k)
                 if (0x36 >> k & 1) l.p[k] = l.r[3] >> k & 1;
         }},
        {"plop3 to p1 and p4",
         {w(0x81c, {{72, 0x96 >> 3}, {64, 0x96 & 7}, {16, 0xe8}, {81, 1}, {84, 4}, {87, 0}, {77, 2 | 8}, {68, 3}})},
         int_inputs,
         [](Lane& l) {
             // The index is built the way lop3 builds it, with the second input negated.
             const unsigned index = l.p[0] << 2 | (!l.p[2]) << 1 | l.p[3];
             l.p[1] = 0x96 >> index & 1;
             // With 0x96 as XOR and 0xe8 as majority, p1 is p0 ^ !p2 ^ p3 and p4 is the majority
             // of the three.
             l.p[4] = 0xe8 >> index & 1;
         }},
        {"uiadd3, ulea, ulop3, ushf and uisetp on loaded registers",
         {w(0x890, {{16, 3}, {24, 1}, {32, 0x20}, {64, 2}, {81, 7}, {84, 7}, {87, kNotPt}, {77, kNotPt}}),
          w(0x891, {{16, 5}, {24, 1}, {32, 0x100}, {64, kUrz}, {75, 3}, {81, 0}, {87, kNotPt}}),
          w(0x292, {{16, 6}, {24, 1}, {32, 2}, {64, 4}, {72, 0xe8}, {81, 7}}),
          w(0x899, {{16, 7}, {24, 1}, {32, 5}, {64, 2}, {73, 0}, {76, 1}, {80, 1}}),
          w(0x88c, {{24, 1}, {32, 0x7fffffff}, {73, 1}, {76, 6}, {81, 1}, {84, 2}, {87, kPt}})},
         int_inputs,
         [](Lane& l) {
             // The uniform registers keep their loaded values, which then serve as a, b and c.
             const std::uint32_t a = l.ur[1], b = l.ur[2], c = l.ur[4];
             l.ur[3] = a + 0x20 + b;
             // a << 3 is cut to 32 bits before the add, so only the carry of the addition sets
             // up0.
             const std::uint64_t lea = std::uint64_t{a << 3} + 0x100;
             l.ur[5] = std::uint32_t(lea);
             l.up[0] = (lea >> 32) != 0;
             l.ur[6] = lop3(0xe8, a, b, c);
             // The high word of b:a shifted right arithmetically by 5 is s32(b) >> 5.
             l.ur[7] = funnel(a, b, 5, 64, true, false, true, true);
             // No signed value exceeds 0x7fffffff, so up1 holds only when a equals it.
             l.up[1] = s32(a) >= 0x7fffffff;
             l.up[2] = !l.up[1];
         }},
        {"the same with known values",
         {umov_imm(1, 0x87654321), umov_imm(2, 0xf0f0f0f0), umov_imm(4, 3),
          w(0x890, {{16, 3}, {24, 1}, {32, 0x20}, {64, 2}, {81, 7}, {84, 7}, {87, kNotPt}, {77, kNotPt}}),
          w(0x891, {{16, 5}, {24, 1}, {32, 0x100}, {64, kUrz}, {75, 3}, {81, 7}, {87, kNotPt}}),
          w(0x292, {{16, 6}, {24, 1}, {32, 2}, {64, 4}, {72, 0xe8}, {81, 7}}),
          w(0x899, {{16, 7}, {24, 1}, {32, 36}, {64, 2}, {73, 0}, {75, 1}, {76, 1}})},
         int_inputs,
         [](Lane& l) {
             const std::uint32_t a = 0x87654321, b = 0xf0f0f0f0, c = 3;
             // Fixed values make the expected results easy to follow. For example, ur3 =
             // 0x87654321 + 0x20 + 0xf0f0f0f0 wraps to 0x78563431.
             l.ur[1] = a, l.ur[2] = b, l.ur[4] = c;
             l.ur[3] = a + 0x20 + b;
             l.ur[5] = (a << 3) + 0x100;
             l.ur[6] = lop3(0xe8, a, b, c);
             // Wrapping keeps 36, under 64. The low word of the pair shifted right arithmetically
             // by 36 is s32(0xf0f0f0f0) >> 4, which is 0xff0f0f0f.
             l.ur[7] = funnel(a, b, 36, 64, true, true, true, false);
         }},
    };
    run_cases(cases);
}

// The warp instructions on the driver's subgroups: lanes i / size share one.
TEST(TranslateExecution, VotesAndShuffles) {
    NEED_VULKAN();
    // The subgroup size and the supported operations come from the device, and the references
    // follow them.
    const VkPhysicalDeviceSubgroupProperties& sub = harness()->subgroup();
    const VkSubgroupFeatureFlags needed = VK_SUBGROUP_FEATURE_VOTE_BIT | VK_SUBGROUP_FEATURE_BALLOT_BIT |
                                          VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_SHUFFLE_RELATIVE_BIT |
                                          VK_SUBGROUP_FEATURE_QUAD_BIT;
    // Every operation kind used below must be available in compute programs; otherwise the test
    // skips rather than fails.
    if ((sub.supportedOperations & needed) != needed || !(sub.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT))
        GTEST_SKIP() << "the device reports no vote, ballot, shuffle and quad operations in compute programs";
    const std::uint32_t size = sub.subgroupSize;
    // The quad swaps need at least four lanes in each subgroup.
    ASSERT_GE(size, 4u);
    const auto each_group = [](std::uint32_t size, auto&& fn) {
        // The 32 lanes are split into consecutive groups of `size`, and the last group is
        // shortened to what remains. Size 16 gives two groups, and size 64 gives one group of 32.
        for (std::uint32_t first = 0; first < kLanes; first += size) fn(first, std::min(size, kLanes - first));
    };
    std::vector<ExecCase> cases;
    // Vote modes All 0, Any 1, Eq 2 of p2 and of !p1, with the ballot.
    for (unsigned mode = 0; mode < 3; ++mode)
        for (const bool negated : {false, true})
            cases.push_back({"vote",
                             {w(0x806, {{16, 3}, {72, mode}, {81, 0}, {87, negated ? 1 | 8 : 2}})},
                             int_inputs,
                             {},
                             {},
                             0,
                             false,
                             [=](std::vector<Lane>& lanes, std::uint32_t size) {
                                 each_group(size, [&](std::uint32_t first, std::uint32_t n) {
                                     std::uint32_t ballot = 0;
                                     for (std::uint32_t i = 0; i < n; ++i) {
                                         const Lane& l = lanes[first + i];
                                         // Bit i of the ballot is the chosen predicate of lane
                                         // first+i, so the bits are relative to the group.
                                         ballot |= std::uint32_t{negated ? !l.p[1] : l.p[2]} << i;
                                     }
                                     // n=32 is handled apart because 1u << 32 is undefined.
                                     const std::uint32_t all = n >= 32 ? 0xffffffffu : (1u << n) - 1;
                                     // All needs every bit set, Any needs one, and Eq holds when
                                     // all lanes agree, whether all set or none.
                                     const bool results[3] = {ballot == all, ballot != 0, ballot == all || ballot == 0};
                                     for (std::uint32_t i = 0; i < n; ++i) {
                                         // Every lane of the group gets the same vote and the same
                                         // ballot.
                                         lanes[first + i].p[0] = results[mode];
                                         lanes[first + i].r[3] = ballot;
                                     }
                                 });
                             }});
    // Butterfly shuffles by 1 to 16 within the subgroup, and the quad swaps.
    const auto shfl = [](std::uint64_t lane, std::uint64_t c) {
        return w(0xf89, {{16, 4}, {24, 5}, {53, lane}, {40, c}, {58, 3}, {81, 7}});
    };
    // Masks stay below the subgroup size, so i ^ mask stays within the lane's subgroup. For
    // example, size 8 gives masks 1, 2 and 4.
    for (std::uint32_t mask = 1; mask < size && mask < 32; mask <<= 1)
        cases.push_back({"shfl.bfly", {shfl(mask, 31)}, int_inputs, {}, {}, 0, false,
                         [mask](std::vector<Lane>& lanes, std::uint32_t) {
                             // The copy makes every lane read the input r5 of its partner, not a
                             // value already changed in this loop.
                             const std::vector<Lane> before = lanes;
                             for (std::uint32_t i = 0; i < kLanes; ++i) lanes[i].r[4] = before[i ^ mask].r[5];
                         }});
    // Masks 1 to 3 keep i ^ mask inside each group of four lanes.
    for (std::uint32_t mask = 1; mask < 4; ++mask)
        cases.push_back({"shfl quad swap", {shfl(mask, 0x1c03)}, int_inputs, {}, {}, 0, false,
                         [mask](std::vector<Lane>& lanes, std::uint32_t) {
                             const std::vector<Lane> before = lanes;
                             for (std::uint32_t i = 0; i < kLanes; ++i) lanes[i].r[4] = before[i ^ mask].r[5];
                         }});
    run_cases(cases);
}

// Half precision: a value of the pair from its 16 bits, and a result rounded
// once to the nearest half.
float half_value(std::uint32_t bits16) { return float(std::bit_cast<_Float16>(std::uint16_t(bits16))); }
// A double is converted to half directly, so the value is rounded only once.
std::uint32_t half_bits(double v) { return std::bit_cast<std::uint16_t>(static_cast<_Float16>(v)); }
// The low half comes from lo and the upper 16 bits from hi.
std::uint32_t pair(double lo, double hi) { return half_bits(lo) | half_bits(hi) << 16; }

const float kHalfPool[] = {0.0f,   -0.0f,    1.0f,   -1.0f,  0.5f,    1.5f,   3.140625f, 65504.0f, -65504.0f, 1000.0f,
                           0.0999755859375f, 2.5f, -2.5f, 60000.0f, 0.00006103515625f, -7.25f, 0.333251953125f, 2048.0f,
                           2049.0f * 0.5f, -0.75f, 100.0f, 12.125f, -3.0f};

// Integer inputs come first, then r1 to r4 each get a pair of halves.
void half_inputs(Lane& l, std::uint32_t lane) {
    int_inputs(l, lane);
    // Value m reads the pool with stride m+2 and offset 3m, so lane 0 gets r1 = pair(3.140625,
    // 1000).
    const auto value = [&](unsigned k) { return kHalfPool[(lane * (k + 2) + 3 * k) % std::size(kHalfPool)]; };
    for (unsigned k = 1; k < 5; ++k) l.r[k] = pair(value(2 * k), value(2 * k + 1));
}

template <class Fn>
std::uint32_t per_half(Fn fn, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    // The low halves and the high halves are computed apart in double, then each is rounded to
    // half once when packed.
    return pair(fn(half_value(a), half_value(b), half_value(c)), fn(half_value(a >> 16), half_value(b >> 16), half_value(c >> 16)));
}

TEST(TranslateExecution, HalfPrecisionPairs) {
    NEED_VULKAN();
    // dst r3, a r1, b r2, c r4.
    const auto abc16 = [](std::uint16_t opcode, std::initializer_list<std::pair<unsigned, std::uint64_t>> more) {
        SassWord word = w(opcode, more);
        // Same layout as ab: destination r3, sources r1 and r2, c r4.
        return test::sass_word({{0, word.lo}, {64, word.hi}, {16, 3}, {24, 1}, {32, 2}, {64, 4}});
    };
    std::vector<ExecCase> cases = {
        {"hadd2", {abc16(0x230, {})}, half_inputs, [](Lane& l) {
             l.r[3] = per_half([](double a, double b, double) { return a + b; }, l.r[1], l.r[2], 0);
         }},
        {"hadd2.sat", {abc16(0x230, {{77, 1}})}, half_inputs, [](Lane& l) {
             // The sum is rounded to half before clamping, and the clamped value is then packed.
             l.r[3] = per_half([](double a, double b, double) { return std::clamp(double(float(_Float16(a + b))), 0.0, 1.0); },
                               l.r[1], l.r[2], 0);
         }},
        {"hmul2 by |b.yy|", {abc16(0x232, {{62, 1}, {60, 3}})}, half_inputs, [](Lane& l) {
             const double b = std::fabs(half_value(l.r[2] >> 16));
             // Both halves of r1 are multiplied by the absolute value of b's high half.
             l.r[3] = pair(double(half_value(l.r[1])) * b, double(half_value(l.r[1] >> 16)) * b);
         }},
        {"hfma2 with negated c", {abc16(0x231, {{84, 1}})}, half_inputs, [](Lane& l) {
             // The product and the subtraction happen in double, and only the packing rounds to
             // half.
             l.r[3] = per_half([](double a, double b, double c) { return a * b - c; }, l.r[1], l.r[2], l.r[4]);
         }},
        {"hmnmx2 by p0", {abc16(0x240, {{87, 0}})}, half_inputs, [](Lane& l) {
             const bool min = l.p[0];
             // p0 chooses min or max for both halves together.
             l.r[3] = per_half([min](double a, double b, double) { return min ? std::fmin(a, b) : std::fmax(a, b); },
                               l.r[1], l.r[2], 0);
         }},
        {"hsetp2 lt into p0 and p1", {abc16(0x234, {{76, 1}, {81, 0}, {84, 1}, {87, kPt}})}, half_inputs, [](Lane& l) {
             // Each half sets its own predicate: low into p0 and high into p1. A NaN half makes it
             // false.
             l.p[0] = half_value(l.r[1]) < half_value(l.r[2]);
             l.p[1] = half_value(l.r[1] >> 16) < half_value(l.r[2] >> 16);
         }},
        {"f2fp packs -b low and a high", {abc16(0x23e, {{63, 1}, {64, kRz}})},
         [](Lane& l, std::uint32_t lane) {
             static const float values[] = {0.0f, 1.0f, -2.5f, 0.1f, 123.456f, 1e-3f, 65504.0f, 3.14159265f, -1000.7f,
                                            0.33333334f, 2049.0f, 4097.0f, 60000.5f};
             int_inputs(l, lane);
             l.r[1] = bits(values[lane % std::size(values)]);
             l.r[2] = bits(values[(lane * 5 + 3) % std::size(values)]);
         },
         [](Lane& l) { l.r[3] = pair(-double(fl(l.r[2])), fl(l.r[1])); }},
    };
    // Each listed case runs on every lane; each reference sets its destinations, and the rest must
    // keep their inputs.
    run_cases(cases);
}

}  // namespace
}  // namespace vantorel::gpu
