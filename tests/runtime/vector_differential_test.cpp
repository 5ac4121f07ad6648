// Every vector and floating-point form, compiled alone into a function (the
// instruction, then RET) and run from many states against unicorn running the
// same word: X0-X29, NZCV, V0-V31 and the data region must agree. Floating-point
// compares followed by every condition run the same way, as functions of two
// instructions and RET. The float
// lanes of a state mix quiet and signalling NaNs with payloads, zeros of both
// signs, infinities, subnormals, values at the integer limits and ordinary
// numbers.
//
// Scalar FADD, FSUB, FMUL and FDIV never produce a NaN in the recompiled code:
// a NaN result reaches the runtime as an untranslated instruction and the
// destination keeps its contents. Cases with those forms run on unicorn one
// instruction at a time up to the first NaN result, where the session's
// runtime ends the run.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/raw_ostream.h>

#include "analysis/discovery.hpp"
#include "assemble.hpp"
#include "guest_code.hpp"
#include "loader/exefs.hpp"
#include "recomp/lift.hpp"
#include "recomp/lower.hpp"
#include "run_program.hpp"
#include "runtime/session.hpp"

namespace vantorel {
namespace {

using Vreg = std::array<std::uint8_t, 16>;

// Every case function sits at kCode plus its index times kStride, both in the compiled image and
// in the engine's mapping.
constexpr std::uint64_t kCode = 0x71'0000'0000;
// 32 bytes hold eight words. The longest case has seven instructions, so its RET fills the last
// word and nothing spills into the next slot.
constexpr std::uint64_t kStride = 32;  // the instructions (up to seven), RET, padding
// Both engines map this region read-write, and make_state points x1 into it.
constexpr std::uint64_t kData = 0x1000'0000;
constexpr std::uint64_t kDataSize = 0x10000;
// The number of states tried per case. A case stops earlier after three failing states, and states
// skipped under OneNan still count toward this limit.
constexpr int kStates = 160;

// What the vector registers of a state hold.
enum class Lanes { F32, F64, Bytes };

// How the result is judged.
enum Rule : unsigned {
    // Flags combine with |. Zero means the compiled result must match the engine's bit for bit,
    // with no runtime call.
    Hardware = 0,
    // A case with this flag is judged against run_with_nan_calls, and at least one of its states
    // must give a NaN result.
    NanTrap = 1,         // has scalar adds, subtracts, multiplies or divides
    QuietOnly = 2,       // no signalling NaN in the inputs
    OneNan = 4,          // skip states where lane 0 of both V1 and V2 is a NaN
};

// text is assembled as it stands into one slot. rule picks how make_state draws lanes and how the
// result is judged.
struct Case {
    std::string text;  // instructions, one to a line
    Lanes lanes;
    unsigned rule = Hardware;
};

// A floating-point compare, then each condition code read through CSEL: the
// flags of the compare and the condition taken in the same block.
void add_compares_then_conditions(std::vector<Case>& table) {
    // Fifteen conditions for each of three compares give 45 cases, plus the two added below.
    const char* conditions[] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                "hi", "ls", "ge", "lt", "gt", "le", "al"};
    for (const auto& [compare, lanes] : {std::pair{"fcmp d1, d2", Lanes::F64}, std::pair{"fcmpe s1, s2", Lanes::F32},
                                         std::pair{"fcmp s1, #0.0", Lanes::F32}}) {
        for (const char* condition : conditions) {
            // x3 and x4 are random, so in nearly every state x5 shows which operand CSEL picked,
            // and so whether the condition held on the compare's flags.
            table.push_back({fmt::format("{}\ncsel x5, x3, x4, {}", compare, condition), lanes});
        }
    }
    table.push_back({"fcmp d1, d2\nfcsel d0, d1, d2, gt", Lanes::F64});
    // FCCMP compares s1 with s3 only when ls holds; otherwise it sets NZCV to #4. The final CSEL
    // reads flags from whichever path ran.
    table.push_back({"fcmp s1, s2\nfccmp s1, s3, #4, ls\ncsel x5, x3, x4, mi", Lanes::F32});
}

// Texts carry no trailing newline: "fcmp d1, d2\ncsel x5, x3, x4, eq" has one newline and counts
// as two instructions.
std::size_t instructions_of(const std::string& text) {
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

const std::vector<Case>& cases() {
    // Built once. The order here fixes each case's slot, and both the compile step and the
    // checking loop index this same vector.
    static const std::vector<Case> table = [] {
        std::vector<Case> forms = {
            // Scalar arithmetic.
            {"fadd s0, s1, s2", Lanes::F32, NanTrap}, {"fsub d0, d1, d2", Lanes::F64, NanTrap},
            {"fmul s0, s1, s2", Lanes::F32, NanTrap}, {"fdiv d0, d1, d2", Lanes::F64, NanTrap},
            {"fdiv s0, s1, s2", Lanes::F32, NanTrap}, {"fadd d3, d3, d3", Lanes::F64, NanTrap},
            // Registers, flags and a number result written before the NaN
            // check: the runtime sees all of them and the destination unwritten.
            {"add x0, x0, #1\ncmp x0, x1\nfneg d4, d1\nfmov d5, d2\nfadd d0, d1, d2", Lanes::F64, NanTrap},
            {"fabs s6, s1\nsubs w3, w3, w4\nfneg s7, s6\nfmul s0, s6, s2", Lanes::F32, NanTrap},
            // A check that cannot fire (a product of converted integers), a
            // store, then the check that can: what comes before the store is
            // not done twice.
            {"add x3, x3, #5\nscvtf d5, x2\nfmul d4, d5, d5\nstr d4, [x1, #8]\nadd x2, x2, #1\nfadd d0, d1, d2",
             Lanes::F64, NanTrap},
            // The same with three checks in the run of the last one, which then
            // share one slow way (the earlier two cannot fire either).
            {"add x0, x0, #1\ncmp x0, x1\nscvtf d5, x2\nfmul d4, d5, d5\nfadd d6, d4, d5\nfadd d0, d1, d2",
             Lanes::F64, NanTrap},
            {"fabs s6, s1\nsubs w3, w3, w4\nucvtf s5, w3\nfmul s7, s5, s5\nfadd s8, s7, s5\nfmul s0, s6, s2",
             Lanes::F32, NanTrap},
            {"add x3, x3, #5\nscvtf d5, x2\nfmul d4, d5, d5\nstr d4, [x1, #8]\nfadd d6, d5, d5\nfmul d7, d5, d4\n"
             "fadd d0, d1, d2",
             Lanes::F64, NanTrap},
            // Three checks that can each fire, the later ones reading what the
            // earlier ones wrote or left.
            {"fadd d0, d1, d2\nfmul d6, d0, d3\nsub x2, x2, #1\nfsub d7, d6, d1", Lanes::F64, NanTrap},
            {"fdiv s0, s1, s2\nfadd s1, s0, s0\nfmul s0, s1, s3", Lanes::F32, NanTrap},
            // A load whose address a NaN result would take outside the data
            // region: the code must not get there once a check found a NaN
            // (the last check keeps the load ahead of the run's end).
            {"fadd d0, d1, d2\nfadd d6, d1, d1\nfadd d7, d2, d2\nfcmp d0, d0\ncsel x5, x7, xzr, vs\n"
             "ldr d3, [x1, x5]\nfadd d4, d3, d3",
             Lanes::F64, NanTrap},
            {"fmax s0, s1, s2", Lanes::F32, QuietOnly}, {"fmin d0, d1, d2", Lanes::F64, QuietOnly},
            {"fmaxnm s0, s1, s2", Lanes::F32, QuietOnly | OneNan}, {"fminnm d0, d1, d2", Lanes::F64, QuietOnly | OneNan},
            {"fnmul s0, s1, s2", Lanes::F32}, {"fabd d0, d1, d2", Lanes::F64}, {"fabd s0, s1, s2", Lanes::F32},
            {"fneg s0, s1", Lanes::F32}, {"fabs d0, d1", Lanes::F64}, {"fsqrt s0, s1", Lanes::F32},
            {"fsqrt d0, d1", Lanes::F64}, {"frintm s0, s1", Lanes::F32}, {"frintp d0, d1", Lanes::F64},
            {"frintz s0, s1", Lanes::F32}, {"frintn d0, d1", Lanes::F64}, {"frinta s0, s1", Lanes::F32},
            {"frinta d0, d1", Lanes::F64},
            {"fmadd s0, s1, s2, s3", Lanes::F32}, {"fmsub d0, d1, d2, d3", Lanes::F64},
            {"fnmadd s0, s1, s2, s3", Lanes::F32}, {"fnmsub d0, d1, d2, d3", Lanes::F64},
            // Comparisons and selects.
            {"fcmp s1, s2", Lanes::F32}, {"fcmp d1, #0.0", Lanes::F64}, {"fcmpe d1, d2", Lanes::F64},
            {"fccmp s1, s2, #4, ne", Lanes::F32}, {"fccmp d1, d2, #11, ge", Lanes::F64},
            {"fcsel d0, d1, d2, gt", Lanes::F64}, {"fcsel s0, s1, s2, eq", Lanes::F32},
            // Conversions.
            {"fcvt d0, s1", Lanes::F32}, {"fcvt s0, d1", Lanes::F64},
            {"scvtf d0, x1", Lanes::F64}, {"ucvtf s0, w1", Lanes::F32}, {"scvtf s0, w1, #16", Lanes::F32}, {"scvtf d0, x1, #40", Lanes::F64},
            {"ucvtf d0, w1, #3", Lanes::F64}, {"ucvtf d0, x1", Lanes::F64}, {"scvtf s0, w1", Lanes::F32},
            {"fcvtzs w0, s1", Lanes::F32}, {"fcvtzu x0, d1", Lanes::F64}, {"fcvtzs x0, s1", Lanes::F32},
            {"fcvtzu w0, d1", Lanes::F64}, {"fcvtzs w0, d1", Lanes::F64}, {"fcvtzu w0, s1", Lanes::F32},
            // Moves between register files and constants.
            {"fmov s0, w1", Lanes::Bytes}, {"fmov d0, x1", Lanes::Bytes}, {"fmov x0, d1", Lanes::Bytes},
            {"fmov w0, s1", Lanes::Bytes}, {"fmov d0, d1", Lanes::Bytes}, {"fmov s0, s1", Lanes::Bytes},
            {"fmov s0, #2.5", Lanes::Bytes}, {"movi v0.16b, #0x5a", Lanes::Bytes},
            {"movi d0, #0xff00ff00ff00ff00", Lanes::Bytes}, {"mov v0.16b, v1.16b", Lanes::Bytes},
            {"umov w0, v1.b[5]", Lanes::Bytes}, {"umov w0, v1.h[7]", Lanes::Bytes}, {"mov x0, v1.d[1]", Lanes::Bytes},
            {"mov w0, v1.s[3]", Lanes::Bytes}, {"ins v0.s[2], w1", Lanes::Bytes}, {"ins v0.b[15], w1", Lanes::Bytes},
            {"ins v0.d[1], x1", Lanes::Bytes}, {"dup v0.4s, w1", Lanes::Bytes}, {"dup v0.8b, w1", Lanes::Bytes},
            {"dup v0.2d, x1", Lanes::Bytes},
            // Loads and stores: x1 points into the data region, x4 is a small index.
            {"ldr s0, [x1]", Lanes::Bytes}, {"ldr q0, [x1, #16]", Lanes::Bytes}, {"ldr d0, [x1], #8", Lanes::Bytes},
            {"ldr b0, [x1, x4]", Lanes::Bytes}, {"ldr h0, [x1, #-2]!", Lanes::Bytes},
            {"str q1, [x1, #-16]!", Lanes::Bytes}, {"str h1, [x1]", Lanes::Bytes}, {"str s1, [x1, x4, lsl #2]", Lanes::Bytes},
            {"stur d1, [x1, #-3]", Lanes::Bytes},
            {"ldp q0, q1, [x1]", Lanes::Bytes}, {"ldp s0, s1, [x1, #8]!", Lanes::Bytes},
            {"stp d1, d2, [x1, #16]", Lanes::Bytes}, {"stp q1, q2, [x1], #32", Lanes::Bytes},
            {"ld1 {v0.s}[1], [x1]", Lanes::Bytes}, {"ld1 {v0.b}[9], [x1]", Lanes::Bytes},
            {"ld1r {v0.2s}, [x1]", Lanes::Bytes}, {"ld1r {v0.8h}, [x1]", Lanes::Bytes},
            {"st1 {v1.d}[1], [x1]", Lanes::Bytes}, {"st1 {v1.h}[3], [x1], #2", Lanes::Bytes},
            // Bitwise.
            {"and v0.8b, v1.8b, v2.8b", Lanes::Bytes}, {"orr v0.16b, v1.16b, v2.16b", Lanes::Bytes},
            {"eor v0.16b, v1.16b, v2.16b", Lanes::Bytes}, {"bic v0.16b, v1.16b, v2.16b", Lanes::Bytes},
            {"orn v0.8b, v1.8b, v2.8b", Lanes::Bytes}, {"bsl v0.16b, v1.16b, v2.16b", Lanes::Bytes},
            {"bit v0.8b, v1.8b, v2.8b", Lanes::Bytes}, {"bif v0.16b, v1.16b, v2.16b", Lanes::Bytes},
            // Vector floating point.
            {"fadd v0.4s, v1.4s, v2.4s", Lanes::F32}, {"fsub v0.2d, v1.2d, v2.2d", Lanes::F64},
            {"fmul v0.2s, v1.2s, v2.2s", Lanes::F32}, {"fdiv v0.2d, v1.2d, v2.2d", Lanes::F64},
            {"fdiv v0.4s, v1.4s, v2.4s", Lanes::F32}, {"fmul v0.4s, v1.4s, v2.s[3]", Lanes::F32},
            {"fmul s0, s1, v2.s[1]", Lanes::F32}, {"fmla v0.4s, v1.4s, v2.4s", Lanes::F32},
            {"fmls v0.2d, v1.2d, v2.2d", Lanes::F64}, {"fmla v0.2d, v1.2d, v2.d[1]", Lanes::F64},
            {"fmla v0.2s, v1.2s, v2.2s", Lanes::F32},
            {"faddp v0.4s, v1.4s, v2.4s", Lanes::F32}, {"faddp v0.2s, v1.2s, v2.2s", Lanes::F32},
            {"faddp v0.2d, v1.2d, v2.2d", Lanes::F64}, {"faddp s0, v1.2s", Lanes::F32},
            {"fmax v0.4s, v1.4s, v2.4s", Lanes::F32, QuietOnly}, {"fmin v0.2d, v1.2d, v2.2d", Lanes::F64, QuietOnly},
            {"fmaxnm v0.4s, v1.4s, v2.4s", Lanes::F32}, {"fminnm v0.2d, v1.2d, v2.2d", Lanes::F64},
            {"fminnm v0.2s, v1.2s, v2.2s", Lanes::F32}, {"fmaxnm v0.2d, v1.2d, v2.2d", Lanes::F64},
            {"fneg v0.4s, v1.4s", Lanes::F32}, {"fabs v0.2d, v1.2d", Lanes::F64}, {"fsqrt v0.4s, v1.4s", Lanes::F32},
            {"fsqrt v0.2d, v1.2d", Lanes::F64}, {"frintm v0.2d, v1.2d", Lanes::F64}, {"frintp v0.4s, v1.4s", Lanes::F32},
            {"frintz v0.2s, v1.2s", Lanes::F32}, {"frintn v0.2d, v1.2d", Lanes::F64},
            {"fcmeq v0.4s, v1.4s, v2.4s", Lanes::F32}, {"fcmge v0.2d, v1.2d, v2.2d", Lanes::F64},
            {"fcmgt v0.4s, v1.4s, #0.0", Lanes::F32}, {"fcmle v0.2s, v1.2s, #0.0", Lanes::F32},
            {"fcmlt v0.2d, v1.2d, #0.0", Lanes::F64}, {"fcmgt v0.2s, v1.2s, v2.2s", Lanes::F32},
            {"scvtf v0.4s, v1.4s", Lanes::Bytes}, {"ucvtf v0.2d, v1.2d", Lanes::Bytes}, {"ucvtf v0.2s, v1.2s", Lanes::Bytes},
            // Vector integer.
            {"add v0.16b, v1.16b, v2.16b", Lanes::Bytes}, {"sub v0.4h, v1.4h, v2.4h", Lanes::Bytes},
            {"add v0.2d, v1.2d, v2.2d", Lanes::Bytes}, {"umin v0.8h, v1.8h, v2.8h", Lanes::Bytes},
            {"umax v0.4s, v1.4s, v2.4s", Lanes::Bytes}, {"smin v0.16b, v1.16b, v2.16b", Lanes::Bytes},
            {"smax v0.2s, v1.2s, v2.2s", Lanes::Bytes}, {"addp v0.4s, v1.4s, v2.4s", Lanes::Bytes},
            {"addp v0.8b, v1.8b, v2.8b", Lanes::Bytes}, {"addp v0.8h, v1.8h, v1.8h", Lanes::Bytes},
            {"shl v0.4s, v1.4s, #3", Lanes::Bytes}, {"shl v0.8b, v1.8b, #7", Lanes::Bytes},
            {"cmeq v0.16b, v1.16b, #0", Lanes::Bytes}, {"cmge v0.8h, v1.8h, #0", Lanes::Bytes},
            {"cmgt v0.4s, v1.4s, #0", Lanes::Bytes}, {"cmle v0.2d, v1.2d, #0", Lanes::Bytes},
            {"cmlt v0.8b, v1.8b, #0", Lanes::Bytes}, {"cnt v0.16b, v1.16b", Lanes::Bytes}, {"cnt v0.8b, v1.8b", Lanes::Bytes},
            // Permutations.
            {"zip1 v0.4s, v1.4s, v2.4s", Lanes::Bytes}, {"zip2 v0.16b, v1.16b, v2.16b", Lanes::Bytes},
            {"uzp1 v0.8h, v1.8h, v2.8h", Lanes::Bytes}, {"uzp2 v0.2s, v1.2s, v2.2s", Lanes::Bytes},
            {"trn1 v0.4s, v1.4s, v2.4s", Lanes::Bytes}, {"trn2 v0.8b, v1.8b, v2.8b", Lanes::Bytes},
            {"ext v0.16b, v1.16b, v2.16b, #3", Lanes::Bytes}, {"ext v0.8b, v1.8b, v2.8b, #5", Lanes::Bytes},
            {"zip1 v0.16b, v1.16b, v1.16b", Lanes::Bytes}, {"rev64 v0.16b, v1.16b", Lanes::Bytes},
            {"rev32 v0.8h, v1.8h", Lanes::Bytes}, {"xtn v0.8b, v1.8h", Lanes::Bytes},
            {"zip1 v0.2d, v1.2d, v2.2d", Lanes::Bytes},
            // Reductions.
            {"addv b0, v1.16b", Lanes::Bytes}, {"addv h0, v1.4h", Lanes::Bytes}, {"addv s0, v1.4s", Lanes::Bytes},
            {"umaxv b0, v1.8b", Lanes::Bytes}, {"uminv h0, v1.8h", Lanes::Bytes}, {"smaxv s0, v1.4s", Lanes::Bytes},
            {"sminv b0, v1.16b", Lanes::Bytes}, {"uaddlv h0, v1.8b", Lanes::Bytes}, {"uaddlv s0, v1.8h", Lanes::Bytes},
            {"saddlv d0, v1.4s", Lanes::Bytes}, {"saddlv h0, v1.16b", Lanes::Bytes},
        };
        // The compare cases come after all the single forms, so they take the highest slots.
        add_compares_then_conditions(forms);
        return forms;
    }();
    return table;
}

// X30 and SP are not part of a state, so only X0..X29, the flags, V0..V31 and the data region are
// set and compared.
struct State {
    std::array<std::uint64_t, 30> x{};
    std::uint8_t nzcv = 0;  // N bit 3 .. V bit 0
    std::array<Vreg, 32> v{};
    // A full copy of the data region, kDataSize bytes, loaded before each run and read back after
    // it.
    std::vector<std::uint8_t> data;
};

// One draw in four takes an edge value. Otherwise, half the draws are any 64-bit pattern and half
// are a small signed number from -1000 to 1000, sign-extended.
std::uint64_t pick_integer(std::mt19937_64& random) {
    static constexpr std::array<std::uint64_t, 8> edges = {
        0, 1, ~0ull, 0x7fffffff, 0x80000000, 0xffffffff, 0x8000000000000000, 0x7fffffffffffffff};
    if (random() % 4 == 0) return edges[random() % edges.size()];
    return random() % 2 ? random() : static_cast<std::uint64_t>(static_cast<std::int64_t>(random() % 2001) - 1000);
}

// Single-precision lane patterns: NaNs, zeros, infinities, subnormals, edges of
// the integer conversions, rounding ties and ordinary numbers.
std::uint32_t pick_f32(std::mt19937_64& random, bool quiet_only) {
    static constexpr std::array<std::uint32_t, 22> edges = {
        0x7fc00000, 0x7fc12345, 0xffc00001, 0x7f800001, 0x7fa00005, 0xff812345, 0x00000000, 0x80000000,
        0x7f800000, 0xff800000, 0x00000001, 0x807fffff, 0x7f7fffff, 0x3f800000, 0x40200000, 0xc0200000,
        0x3effffff, 0x60ad78ec, 0x4f000000, 0xcf000000, 0x4f800000, 0x3f000000};
    std::uint32_t bits = 0;
    // The three kinds are equally likely: an edge pattern, an eighth-step number in [-250, 250]
    // (from (k - 2000) / 8 with k in 0..4000), or any 32-bit pattern.
    switch (random() % 3) {
    case 0: bits = edges[random() % edges.size()]; break;
    case 1: bits = std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int64_t>(random() % 4001) - 2000) / 8.0f); break;
    default: bits = static_cast<std::uint32_t>(random()); break;
    }
    // With quiet_only, any NaN (all-ones exponent, nonzero fraction) gets its top fraction bit
    // set, which makes it quiet. Infinities have a zero fraction and pass unchanged.
    if (quiet_only && (bits & 0x7f800000) == 0x7f800000 && (bits & 0x7fffff) != 0) bits |= 0x400000;
    return bits;
}

// The double-precision counterpart of pick_f32, with the same three kinds of value and the same
// quieting rule.
std::uint64_t pick_f64(std::mt19937_64& random, bool quiet_only) {
    static constexpr std::array<std::uint64_t, 21> edges = {
        0x7ff8000000000000, 0x7ff8000000012345, 0xfff8000000000001, 0x7ff0000000000001, 0x7ff4000000000005,
        0xfff0000000012345, 0x0000000000000000, 0x8000000000000000, 0x7ff0000000000000, 0xfff0000000000000,
        0x0000000000000001, 0x800fffffffffffff, 0x7fefffffffffffff, 0x3ff0000000000000, 0x4004000000000000,
        0xc004000000000000, 0x3fdfffffffffffff, 0x4415af1d78b58c40, 0x41e0000000000000, 0xc3e0000000000000,
        0x41f0000000000000};
    std::uint64_t bits = 0;
    switch (random() % 3) {
    case 0: bits = edges[random() % edges.size()]; break;
    case 1: bits = std::bit_cast<std::uint64_t>(static_cast<double>(static_cast<std::int64_t>(random() % 4001) - 2000) / 8.0); break;
    default: bits = random(); break;
    }
    // The fraction test keeps infinities, which share the all-ones exponent, from being turned
    // into NaNs.
    if (quiet_only && (bits & 0x7ff0000000000000) == 0x7ff0000000000000 && (bits & 0xfffffffffffff) != 0) {
        bits |= 0x8000000000000;
    }
    return bits;
}

// Reads the low 8 bytes as a double for F64 and the low 4 bytes as a float otherwise, so Bytes
// lanes are tested as single precision.
bool lane0_is_nan(const Vreg& reg, Lanes lanes) {
    if (lanes == Lanes::F64) {
        double value;
        std::memcpy(&value, reg.data(), 8);
        return std::isnan(value);
    }
    float value;
    std::memcpy(&value, reg.data(), 4);
    return std::isnan(value);
}

// Every value comes from the one generator in a fixed order (X registers, flags, vector halves,
// data bytes, then x1 and x4), so the same seed and case order give the same states on every run.
State make_state(const Case& c, std::mt19937_64& random) {
    State s;
    for (auto& reg : s.x) reg = pick_integer(random);
    // Any of the 16 flag combinations.
    s.nzcv = static_cast<std::uint8_t>(random() % 16);
    const bool quiet_only = c.rule & QuietOnly;
    for (Vreg& reg : s.v) {
        for (int i = 0; i < 16; i += 8) {
            std::uint64_t half = 0;
            switch (c.lanes) {
            // Two singles per half, the first in the low 32 bits, so each register holds four
            // independent lanes.
            case Lanes::F32: half = pick_f32(random, quiet_only) | std::uint64_t{pick_f32(random, quiet_only)} << 32; break;
            case Lanes::F64: half = pick_f64(random, quiet_only); break;
            // A third of the Bytes halves use pick_integer, so lanes also see the integer edge
            // values; the rest are fully random.
            case Lanes::Bytes: half = random() % 3 == 0 ? pick_integer(random) : random(); break;
            }
            std::memcpy(reg.data() + i, &half, 8);
        }
    }
    // Random data bytes are part of the state, so both engines start from the same memory.
    s.data.resize(kDataSize);
    for (auto& byte : s.data) byte = static_cast<std::uint8_t>(random());
    // x1 becomes a 16-byte-aligned address from kData+0x7000 to kData+0x8ff0 (0x8000 + 16*(k-256),
    // with k in 0..511). The offsets and writebacks used by the load and store cases therefore
    // stay inside the 64 KiB region.
    s.x[1] = kData + 0x8000 + 16 * (static_cast<std::int64_t>(random() % 512) - 256);
    // An index below 32, so x4 scaled by 4 stays under 128 bytes.
    s.x[4] = random() % 32;
    return s;
}

struct Unicorn {
    uc_engine* uc = nullptr;
    // All case words are mapped once at kCode, and each run starts at one slot's address.
    explicit Unicorn(const std::vector<std::uint32_t>& code) {
        EXPECT_EQ(uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc), UC_ERR_OK);
        EXPECT_EQ(uc_ctl_set_cpu_model(uc, UC_CPU_ARM64_MAX), UC_ERR_OK);
        // Rounds the code up to whole 4 KiB pages: 300 words are 1200 bytes and map 0x1000.
        const std::uint64_t code_size = (code.size() * 4 + 0xfff) & ~0xfffull;
        EXPECT_EQ(uc_mem_map(uc, kCode, code_size, UC_PROT_ALL), UC_ERR_OK);
        EXPECT_EQ(uc_mem_write(uc, kCode, code.data(), code.size() * 4), UC_ERR_OK);
        EXPECT_EQ(uc_mem_map(uc, kData, kDataSize, UC_PROT_READ | UC_PROT_WRITE), UC_ERR_OK);
    }
    ~Unicorn() { uc_close(uc); }

    // Loads the whole state, runs the given number of words from address, and reads the whole
    // state back. Data bytes come back too, so stores show in the result.
    State run(std::uint64_t address, std::size_t instructions, const State& in) {
        for (int i = 0; i < 29; ++i) uc_reg_write(uc, UC_ARM64_REG_X0 + i, &in.x[i]);
        // X29 is set by its own register id, outside the X0..X28 run that the loop steps through.
        uc_reg_write(uc, UC_ARM64_REG_X29, &in.x[29]);
        // The state keeps N, Z, C and V in bits 3..0, while the engine's NZCV register holds them
        // in bits 31..28.
        std::uint64_t nzcv = static_cast<std::uint64_t>(in.nzcv) << 28;
        uc_reg_write(uc, UC_ARM64_REG_NZCV, &nzcv);
        for (int i = 0; i < 32; ++i) uc_reg_write(uc, UC_ARM64_REG_Q0 + i, in.v[i].data());
        uc_mem_write(uc, kData, in.data.data(), kDataSize);
        // Both the end address and the count stop the run after the last case instruction, so the
        // RET is never executed.
        const uc_err error = uc_emu_start(uc, address, address + 4 * instructions, 0, instructions);
        EXPECT_EQ(error, UC_ERR_OK) << uc_strerror(error) << fmt::format(" at {:#x}", address);
        // Starts from the input, so the data vector already has its size before uc_mem_read fills
        // it.
        State out = in;
        for (int i = 0; i < 29; ++i) uc_reg_read(uc, UC_ARM64_REG_X0 + i, &out.x[i]);
        uc_reg_read(uc, UC_ARM64_REG_X29, &out.x[29]);
        uc_reg_read(uc, UC_ARM64_REG_NZCV, &nzcv);
        out.nzcv = static_cast<std::uint8_t>((nzcv >> 28) & 15);
        for (int i = 0; i < 32; ++i) uc_reg_read(uc, UC_ARM64_REG_Q0 + i, out.v[i].data());
        uc_mem_read(uc, kData, out.data.data(), kDataSize);
        return out;
    }
};

struct Compiled {
    State state;
    std::vector<runtime::Event> events;
};

// Runs the function through the session, so that a runtime call that ends the
// run comes back here.
Compiled run_compiled(runtime::Session& session, std::uint64_t address, const State& in) {
    // Writes the state into the session's CPU and window, runs from address, then reads the same
    // fields back.
    runtime::Cpu& cpu = session.cpu();
    for (int i = 0; i < 30; ++i) cpu.x[i] = in.x[i];
    cpu.nf = (in.nzcv >> 3) & 1;
    cpu.zf = (in.nzcv >> 2) & 1;
    cpu.cf = (in.nzcv >> 1) & 1;
    cpu.vf = in.nzcv & 1;
    // Copies the vector registers as raw bytes, with lane order unchanged.
    std::memcpy(cpu.vr, in.v.data(), sizeof(cpu.vr));
    auto data = session.window().bytes(kData, kDataSize);
    std::memcpy(data.data(), in.data.data(), kDataSize);
    // The session keeps events from every run, so only events past this count belong to this run.
    const std::size_t before = session.events().size();
    session.run_from(address, 0);
    Compiled out{in, {}};
    for (int i = 0; i < 30; ++i) out.state.x[i] = cpu.x[i];
    // Packs the four flags back into bits 3..0 in N, Z, C, V order, matching State::nzcv.
    out.state.nzcv = static_cast<std::uint8_t>(cpu.nf << 3 | cpu.zf << 2 | cpu.cf << 1 | cpu.vf);
    std::memcpy(out.state.v.data(), cpu.vr, sizeof(cpu.vr));
    std::memcpy(out.state.data.data(), data.data(), kDataSize);
    out.events.assign(session.events().begin() + static_cast<std::ptrdiff_t>(before), session.events().end());
    return out;
}

// Prints the high half first, so the text reads as one 128-bit hex number: lanes64(5) prints as
// 0000000000000000_0000000000000005.
std::string vreg_text(const Vreg& reg) {
    std::uint64_t lo = 0, hi = 0;
    std::memcpy(&lo, reg.data(), 8);
    std::memcpy(&hi, reg.data() + 8, 8);
    return fmt::format("{:016x}_{:016x}", hi, lo);
}

// Returns an empty string when the states agree. It lists every differing X and V register along
// with the inputs, but only the first differing data byte, so one bad store does not flood the
// message.
std::string difference(const State& want, const State& got, const State& in) {
    std::string text;
    for (int i = 0; i < 30; ++i) {
        if (want.x[i] != got.x[i]) text += fmt::format(" x{}: want {:#x} got {:#x} (in {:#x});", i, want.x[i], got.x[i], in.x[i]);
    }
    if (want.nzcv != got.nzcv) text += fmt::format(" nzcv: want {:04b} got {:04b};", want.nzcv, got.nzcv);
    for (int i = 0; i < 32; ++i) {
        if (want.v[i] != got.v[i]) {
            // V1..V3 are shown because the cases read their inputs from them.
            text += fmt::format(" v{}: want {} got {} (in v1 {} v2 {} v3 {});", i, vreg_text(want.v[i]), vreg_text(got.v[i]),
                                vreg_text(in.v[1]), vreg_text(in.v[2]), vreg_text(in.v[3]));
        }
    }
    for (std::size_t i = 0; i < kDataSize; ++i) {
        if (want.data[i] != got.data[i]) {
            text += fmt::format(" data at {:#x} differs;", kData + i);
            break;
        }
    }
    return text;
}

struct Stepped {
    State state;
    std::vector<runtime::Event> events;
};

// Unicorn one instruction at a time, up to the first scalar add, subtract,
// multiply or divide with a NaN result: the session's runtime hears of that
// instruction with the destination unwritten and ends the run.
Stepped run_with_nan_calls(Unicorn& unicorn, const std::vector<std::uint32_t>& words, std::uint64_t address,
                           std::size_t instructions, const State& in) {
    // Starts from the input. Each step runs one instruction on the engine from the state reached
    // so far.
    Stepped out{in, {}};
    for (std::size_t k = 0; k < instructions; ++k) {
        const std::uint64_t at = address + 4 * k;
        // words covers the padding too, so an address maps straight to its index.
        const std::uint32_t word = words[(at - kCode) / 4];
        State next = unicorn.run(at, 1, out.state);
        // The word is lifted only to learn its kind. FpBinary ops up to Div in FpBinaryOp's order
        // are the scalar arithmetic that the NaN check covers.
        const recomp::LiftedOp op = recomp::lift_word(word, at);
        if (op.kind == recomp::OpKind::FpBinary && op.fp_binary.op <= recomp::FpBinaryOp::Div &&
            lane0_is_nan(next.v[op.fp_binary.vd], op.fp_binary.is_double ? Lanes::F64 : Lanes::F32)) {
            // The expected event is an untranslated-instruction call at this address carrying the
            // word. out.state is still the state before the instruction, so the destination keeps
            // its old contents.
            out.events.push_back({recomp::RuntimeEntry::Unhandled, at, word});
            return out;
        }
        // Only a step without a NaN result is committed.
        out.state = std::move(next);
    }
    return out;
}

// Members are destroyed in reverse order, so the session goes before the compiled code it was
// created from.
struct Compiledset {
    std::vector<std::uint32_t> words;
    testing::LoadedCode code;
    std::unique_ptr<runtime::Session> session;
};

// Assembles each line at its own slot, compiles one function per line and
// opens a session with the data region mapped.
Compiledset compile_lines(const std::vector<std::string>& lines, const std::string& folder) {
    std::string source;
    for (std::size_t i = 0; i < lines.size(); ++i) source += fmt::format(".org {:#x}\n{}\nret\n", i * kStride, lines[i]);
    const auto bytes = testing::assemble_aarch64(source, kCode);
    // Takes whole words of the assembled bytes, padding included.
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    const loader::LinkedImage image = testing::image_of(kCode, bytes);
    std::vector<analysis::FunctionRange> functions;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A range covers the line's instructions and its RET but no padding: 4 * (2 + 1) = 12
        // bytes for a compare followed by CSEL.
        functions.push_back(testing::function_range(kCode + i * kStride, 4 * (instructions_of(lines[i]) + 1)));
    }
    auto code = testing::LoadedCode::compile(image, {functions}, testing::scratch_folder(folder));
    runtime::SessionOptions options;
    options.trace = true;
    options.quiet = true;
    auto session = runtime::Session::create(code.rows(), options);
    // Throws rather than asserting, since a gtest ASSERT cannot return a value from this function.
    if (!session.has_value()) throw std::runtime_error(session.error().message);
    // Mapped once here; each run_compiled call then overwrites the region's bytes.
    if (!(*session)->window().map(kData, kDataSize).has_value()) throw std::runtime_error("cannot map the data region");
    return {std::move(words), std::move(code), std::move(*session)};
}

TEST(VectorDifferential, EveryFormAgreesWithUnicorn) {
    std::vector<std::string> lines;
    for (const Case& c : cases()) lines.emplace_back(c.text);
    Compiledset set = compile_lines(lines, "vector-differential");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Every word of a case, not only its first, must lift to a known kind before any state
        // runs.
        for (std::size_t k = 0; k < instructions_of(lines[i]); ++k) {
            const std::uint64_t address = kCode + i * kStride + 4 * k;
            EXPECT_NE(recomp::lift_word(set.words[(address - kCode) / 4], address).kind, recomp::OpKind::Unhandled)
                << lines[i] << " is not lifted";
        }
    }
    // Stops the test here when any word is unlifted, rather than reporting a differential failure
    // for every state.
    ASSERT_FALSE(HasFailure());

    Unicorn unicorn(set.words);
    // One generator serves every case in order, so adding or reordering a case changes the states
    // of every later case.
    std::mt19937_64 random(20261214);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // cases() and lines share one order, so index i is both the case and its slot.
        const Case& c = cases()[i];
        const std::uint64_t address = kCode + i * kStride;
        int failures = 0;
        int nan_traps = 0;
        // At most three reported failures per case. n still advances on skipped states.
        for (int n = 0; n < kStates && failures < 3; ++n) {
            const State in = make_state(c, random);
            // Under OneNan, a state where lane 0 of both V1 and V2 is a NaN is skipped without
            // running either engine.
            if ((c.rule & OneNan) && lane0_is_nan(in.v[1], c.lanes) && lane0_is_nan(in.v[2], c.lanes)) continue;
            const Compiled got = run_compiled(*set.session, address, in);
            std::string diff;
            if (c.rule & NanTrap) {
                // The stepped run stops where the compiled code is expected to call the runtime.
                const Stepped want = run_with_nan_calls(unicorn, set.words, address, instructions_of(c.text), in);
                if (!want.events.empty()) ++nan_traps;
                diff = difference(want.state, got.state, in);
                // Events must match exactly: none when no NaN arose, or the single
                // untranslated-instruction call with the same address and word.
                if (got.events != want.events) {
                    diff += fmt::format(" {} untranslated-instruction calls for NaN results, want {};",
                                        got.events.size(), want.events.size());
                }
            } else {
                // Other cases run all their instructions in one engine call and must make no
                // runtime call at all.
                const State want = unicorn.run(address, instructions_of(c.text), in);
                diff = difference(want, got.state, in);
                if (!got.events.empty()) diff += " unexpected runtime call;";
            }
            if (!diff.empty()) {
                ++failures;
                ADD_FAILURE() << c.text << " (state " << n << "):" << diff;
            }
        }
        // A NanTrap case that never met a NaN would leave its runtime-call path unchecked, so at
        // least one state must reach it.
        if (c.rule & NanTrap) EXPECT_GT(nan_traps, 0) << c.text << ": no state made a NaN";
    }
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

// Lane a takes bytes 0..3, b takes bytes 4..7, and so on; lanes not given are zero.
Vreg lanes32(std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0, std::uint32_t d = 0) {
    Vreg reg{};
    const std::array<std::uint32_t, 4> lanes = {a, b, c, d};
    std::memcpy(reg.data(), lanes.data(), 16);
    return reg;
}

Vreg lanes64(std::uint64_t a, std::uint64_t b = 0) {
    Vreg reg{};
    std::memcpy(reg.data(), &a, 8);
    std::memcpy(reg.data() + 8, &b, 8);
    return reg;
}

// Bytes beyond those given stay zero: bytes_of({0x78}) is 0x78 followed by fifteen zero bytes.
Vreg bytes_of(std::initializer_list<std::uint8_t> bytes) {
    Vreg reg{};
    std::copy(bytes.begin(), bytes.end(), reg.begin());
    return reg;
}

std::uint32_t f32(float value) { return std::bit_cast<std::uint32_t>(value); }
std::uint64_t f64(double value) { return std::bit_cast<std::uint64_t>(value); }

// V0 and the other registers not set by an edge start with this pattern, so bytes a form leaves
// unwritten show as a5 and bytes it clears show as 00.
constexpr Vreg kFilled = {0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5};

// One instruction from fixed inputs: V1 and V2 as given, V0 filled with 0xa5.
struct Edge {
    const char* text;
    Vreg v1;
    Vreg v2;
    // Uses the lane layout of lanes32, lanes64 or bytes_of. It is left empty when x0 or the flags
    // are checked instead.
    Vreg want_v0;   // compared unless `want_x0` is set
    // When set, only x0 is compared, against want_x0.
    bool check_x0 = false;
    std::uint64_t want_x0 = 0;
    int want_nzcv = -1;  // checked when not negative (and V0 is not)
    // Lets the FMLA edge, which accumulates into V3, have V3 compared.
    unsigned out = 0;    // the vector register compared with want_v0
};

// Each edge becomes one function. Exactly one thing is checked, taken in this order: x0, NZCV, or
// one vector register.
TEST(VectorDifferential, EdgeCasesGiveTheirDocumentedResults) {
    constexpr std::uint32_t qnan = 0x7fc00000, snan = 0x7f800001, inf32 = 0x7f800000;
    constexpr std::uint64_t qnan64 = 0x7ff8000000000000;
    // Bytes 0xf0..0xff. Across 16 lanes they sum to 16*0xf0 + 120 = 3960 = 0xf78, so ADDV's byte
    // result is 0x78; UADDLV over the first eight gives 1948 = 0x079c.
    const Vreg counting = bytes_of({0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff});
    const std::vector<Edge> edges = {
        {"frinta s0, s1", lanes32(f32(2.5f)), {}, lanes32(f32(3.0f))},
        {"frinta s0, s1", lanes32(f32(-2.5f)), {}, lanes32(f32(-3.0f))},
        {"frinta s0, s1", lanes32(f32(0.49999997f)), {}, lanes32(f32(0.0f))},
        {"frinta d0, d1", lanes64(f64(-0.5)), {}, lanes64(f64(-1.0))},
        {"fcvtzs w0, s1", lanes32(f32(1e20f)), {}, {}, true, 0x7fffffff},
        {"fcvtzs w0, s1", lanes32(qnan), {}, {}, true, 0},
        {"fcvtzu x0, d1", lanes64(f64(-5.0)), {}, {}, true, 0},
        {"fcmp s1, s2", lanes32(qnan), lanes32(f32(1.0f)), {}, false, 0, 0b0011},
        {"fcmp d1, d2", lanes64(f64(2.0)), lanes64(f64(2.0)), {}, false, 0, 0b0110},
        {"fcmp s1, s2", lanes32(f32(-1.0f)), lanes32(f32(1.0f)), {}, false, 0, 0b1000},
        // Vector NaN propagation.
        {"fadd v0.4s, v1.4s, v2.4s", lanes32(qnan, f32(1.0f), inf32, 0x7fc12345), lanes32(snan, 0x7fc0beef, inf32 | 0x80000000, snan),
         lanes32(0x7fc00001, 0x7fc0beef, qnan, 0x7fc00001)},
        {"fsub v0.2d, v1.2d, v2.2d", lanes64(0x7ff0000000000000, 1), lanes64(0x7ff0000000000000, 1), lanes64(qnan64, 0)},
        // V3 holds quiet NaNs with a payload: infinity times zero still gives the default NaN.
        {"fmla v3.4s, v1.4s, v2.4s", lanes32(inf32, 0, 0, f32(2.0f)), lanes32(0, inf32 | 0x80000000, 0, f32(3.0f)),
         lanes32(qnan, qnan, 0x7fc00011, 0x7fc00011), false, 0, -1, 3},
        {"fmaxnm v0.4s, v1.4s, v2.4s", lanes32(qnan, f32(1.0f)), lanes32(f32(1.0f), qnan), lanes32(f32(1.0f), f32(1.0f))},
        {"fmax v0.4s, v1.4s, v2.4s", lanes32(qnan, f32(1.0f)), lanes32(f32(1.0f), 0x7fc00042), lanes32(qnan, 0x7fc00042)},
        // A quiet NaN first: no priority for the signalling one in FMAX and FMIN.
        {"fmax v0.4s, v1.4s, v2.4s", lanes32(0x7fc00007), lanes32(snan), lanes32(0x7fc00007)},
        {"fmaxnm s0, s1, s2", lanes32(0x7fc00007), lanes32(0x7fc00009), lanes32(0x7fc00009)},
        {"fmin s0, s1, s2", lanes32(f32(0.0f)), lanes32(f32(-0.0f)), lanes32(f32(-0.0f))},
        // Lanes across.
        {"addv b0, v1.16b", counting, {}, bytes_of({0x78})},
        {"uaddlv h0, v1.8b", counting, {}, bytes_of({0x9c, 0x07})},
        {"addp v0.4s, v1.4s, v2.4s", lanes32(1, 2, 3, 4), lanes32(10, 20, 30, 40), lanes32(3, 7, 30, 70)},
        // Widths: the 64-bit forms and scalar writes clear the high bytes.
        {"add v0.2s, v1.2s, v2.2s", lanes32(1, 2, 3, 4), lanes32(1, 1, 1, 1), lanes32(2, 3)},
        {"and v0.8b, v1.8b, v2.8b", counting, counting, lanes64(0xf7f6f5f4f3f2f1f0)},
        {"fmov d0, d1", lanes64(5, 6), {}, lanes64(5)},
        {"ins v0.s[1], w1", {}, {}, lanes32(0xa5a5a5a5, 0, 0xa5a5a5a5, 0xa5a5a5a5)},
        {"umov w0, v1.b[15]", counting, {}, {}, true, 0xff},
    };
    std::vector<std::string> lines;
    for (const Edge& e : edges) lines.emplace_back(e.text);
    Compiledset set = compile_lines(lines, "vector-edges");
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const Edge& e = edges[i];
        State in;
        // x0 starts non-zero, so a form that must write it cannot pass by leaving it alone. x1 = 0
        // is the value INS copies into lane 1.
        in.x[0] = 0x1234;
        in.x[1] = 0;
        in.data.resize(kDataSize);
        // Every register gets the fill first. Then V1 and V2 get the edge's inputs and V3 gets
        // fixed quiet NaNs with a payload.
        in.v.fill(kFilled);
        in.v[1] = e.v1;
        in.v[2] = e.v2;
        in.v[3] = lanes32(0x7fc00011, 0x7fc00011, 0x7fc00011, 0x7fc00011);
        const Compiled got = run_compiled(*set.session, kCode + i * kStride, in);
        // None of these edges may reach the runtime.
        EXPECT_TRUE(got.events.empty()) << e.text;
        if (e.check_x0) {
            EXPECT_EQ(got.state.x[0], e.want_x0) << e.text;
        } else if (e.want_nzcv >= 0) {
            EXPECT_EQ(got.state.nzcv, e.want_nzcv) << e.text << fmt::format(" {}", vreg_text(e.v1));
        } else {
            // Compared as hex text, so a failure prints both registers readably.
            EXPECT_EQ(vreg_text(got.state.v[e.out]), vreg_text(e.want_v0)) << e.text << " of " << vreg_text(e.v1);
        }
    }
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

// The optimised IR of one function whose body is the lowering of `op`.
std::string lowered_ir(const recomp::LiftedOp& op) {
    // One function of one word at kCode.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {{kCode, 4}};
    auto state = recomp::declare_runtime_imports(ranges, {});
    if (!state.has_value()) throw std::runtime_error(state.error().message);
    llvm::Function* function = state->function_ids.at(kCode);
    llvm::IRBuilder<> builder(llvm::BasicBlock::Create(*state->context, "entry", function));
    recomp::GuestQuestions questions;
    // A context for this single function; the fields not set here are null or empty.
    recomp::FunctionContext ctx{*state, questions, function, builder, nullptr, nullptr, {}, nullptr};
    ctx.cpu = function->getArg(0);
    // Memory is a null pointer constant because the IR is only printed, never run.
    ctx.memory = llvm::Constant::getNullValue(builder.getPtrTy());
    recomp::lower_op(ctx, op, kCode, 0);
    builder.CreateRetVoid();
    // finish_function runs before printing, so the text is the optimised function.
    if (auto finished = recomp::finish_function(*state, *function); !finished.has_value()) {
        throw std::runtime_error(finished.error().message);
    }
    std::string text;
    llvm::raw_string_ostream out(text);
    function->print(out);
    return text;
}

TEST(VectorLowering, ShuffleOfOnlyZeroIndicesStoresZero) {
    recomp::LiftedOp op = recomp::make_op(recomp::OpKind::VecShuffle);
    op.vec_shuffle.vd = 4;
    op.vec_shuffle.first = 1;
    op.vec_shuffle.second = 2;
    // Every shuffle index is 0xff. The lowering must turn the shuffle into a store of all-zero
    // bytes to V4.
    std::fill(std::begin(op.vec_shuffle.indices), std::end(op.vec_shuffle.indices), 0xff);
    const std::string ir = lowered_ir(op);
    EXPECT_NE(ir.find("store <16 x i8> zeroinitializer"), std::string::npos) << ir;
}

TEST(VectorLowering, VectorFrintaStopsTheTool) {
    // The threadsafe style re-runs the test binary to reach the death test, instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    recomp::LiftedOp op = recomp::make_op(recomp::OpKind::VecFpUnary);
    op.vec_fp_unary.op = recomp::FpUnaryOp::RoundAway;
    op.vec_fp_unary.full = 1;
    // The lowering must end the process with exit code 101 and this message. The expected text is
    // matched as a regular expression.
    EXPECT_EXIT(lowered_ir(op), ::testing::ExitedWithCode(101),
                "internal error: entered unreachable code: FRINTA of a vector is not lifted");
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

// Parameterised by a program name under VANTOREL_PROGRAMS_DIR.
class VectorProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(VectorProgram, PrintsWhatQemuPrints) {
    const std::string dir = VANTOREL_PROGRAMS_DIR;
    const std::string name = GetParam();
    // The reference is the Linux build, name-aarch64, run under qemu-aarch64 with the max CPU. It
    // must exit 0 and print something.
    auto reference = testing::run_program({"qemu-aarch64", "-cpu", "max", dir + "/" + name + "-aarch64"});
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    ASSERT_FALSE(reference.out.empty());
    testing::GuestRun run = testing::run_exefs(dir + "/" + name, 1, "vector-program");
    EXPECT_EQ(run.fault, "");
    // The recompiled module must print byte for byte what the reference printed, with no fault.
    EXPECT_EQ(run.out, reference.out);
    EXPECT_EQ(run.exit_code, 0);
}

// Each name yields one test: Programs/VectorProgram.PrintsWhatQemuPrints/0 runs fpkernels.
INSTANTIATE_TEST_SUITE_P(Programs, VectorProgram, ::testing::Values("fpkernels", "neon"));

}  // namespace
}  // namespace vantorel
