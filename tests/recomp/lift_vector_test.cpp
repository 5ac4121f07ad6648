// The vector forms, and the byte permutations checked against element-level
// definitions of each instruction for every arrangement.
#include <array>
#include <functional>

#include "lift_cases.hpp"

namespace vantorel::testing {
namespace {

using recomp::LiftedOp;
using recomp::lift_word;
using recomp::OpKind;

// Each entry pairs an assembly line with the text its lifted op is expected to print. The strings
// show the conventions being pinned: size 0 to 3 for b, h, s and d elements, full=1 only for
// 128-bit arrangements, and one op number per operation within each kind. Scalar faddp reads vn
// twice (vm=v1). A compare against #0.0 reports with_register=0 and vm=v0. In VecShuffle index
// lists, 16 and up select bytes of the second register and "-" marks a byte with no source.
TEST(LiftVector, Forms) {
    expect_lifts({
        {"add v0.2d, v1.2d, v2.2d", "VecIntBinary size=3 vd=v0 vn=v1 vm=v2 op=0 full=1 pairwise=0"},
        {"add v0.8b, v1.8b, v2.8b", "VecIntBinary size=0 vd=v0 vn=v1 vm=v2 op=0 full=0 pairwise=0"},
        {"sub v3.4s, v4.4s, v5.4s", "VecIntBinary size=2 vd=v3 vn=v4 vm=v5 op=1 full=1 pairwise=0"},
        {"addp v0.4s, v1.4s, v2.4s", "VecIntBinary size=2 vd=v0 vn=v1 vm=v2 op=0 full=1 pairwise=1"},
        {"addp v0.2d, v1.2d, v2.2d", "VecIntBinary size=3 vd=v0 vn=v1 vm=v2 op=0 full=1 pairwise=1"},
        {"umin v0.8h, v1.8h, v2.8h", "VecIntBinary size=1 vd=v0 vn=v1 vm=v2 op=2 full=1 pairwise=0"},
        {"umax v0.4h, v1.4h, v2.4h", "VecIntBinary size=1 vd=v0 vn=v1 vm=v2 op=3 full=0 pairwise=0"},
        {"smin v0.2s, v1.2s, v2.2s", "VecIntBinary size=2 vd=v0 vn=v1 vm=v2 op=4 full=0 pairwise=0"},
        {"smax v0.16b, v1.16b, v2.16b", "VecIntBinary size=0 vd=v0 vn=v1 vm=v2 op=5 full=1 pairwise=0"},
        {"uminp v0.16b, v1.16b, v2.16b", "VecIntBinary size=0 vd=v0 vn=v1 vm=v2 op=2 full=1 pairwise=1"},
        {"umaxp v0.4s, v1.4s, v2.4s", "VecIntBinary size=2 vd=v0 vn=v1 vm=v2 op=3 full=1 pairwise=1"},
        {"sminp v0.8b, v1.8b, v2.8b", "VecIntBinary size=0 vd=v0 vn=v1 vm=v2 op=4 full=0 pairwise=1"},
        {"smaxp v0.8h, v1.8h, v2.8h", "VecIntBinary size=1 vd=v0 vn=v1 vm=v2 op=5 full=1 pairwise=1"},

        {"shl v0.4s, v1.4s, #3", "VecIntUnary size=2 vd=v0 vn=v1 op=0 arg=3 full=1"},
        {"shl v0.2d, v1.2d, #63", "VecIntUnary size=3 vd=v0 vn=v1 op=0 arg=63 full=1"},
        {"shl v0.8b, v1.8b, #7", "VecIntUnary size=0 vd=v0 vn=v1 op=0 arg=7 full=0"},
        {"cmeq v0.16b, v1.16b, #0", "VecIntUnary size=0 vd=v0 vn=v1 op=1 arg=0 full=1"},
        {"cmge v0.8h, v1.8h, #0", "VecIntUnary size=1 vd=v0 vn=v1 op=1 arg=1 full=1"},
        {"cmgt v0.2s, v1.2s, #0", "VecIntUnary size=2 vd=v0 vn=v1 op=1 arg=2 full=0"},
        {"cmle v0.2d, v1.2d, #0", "VecIntUnary size=3 vd=v0 vn=v1 op=1 arg=3 full=1"},
        {"cmlt v0.4h, v1.4h, #0", "VecIntUnary size=1 vd=v0 vn=v1 op=1 arg=4 full=0"},
        {"cnt v0.8b, v1.8b", "VecIntUnary size=0 vd=v0 vn=v1 op=2 arg=0 full=0"},
        {"cnt v0.16b, v1.16b", "VecIntUnary size=0 vd=v0 vn=v1 op=2 arg=0 full=1"},

        {"addv b0, v1.16b", "VecReduce size=0 vd=v0 vn=v1 op=0 full=1"},
        {"umaxv h0, v1.4h", "VecReduce size=1 vd=v0 vn=v1 op=1 full=0"},
        {"uminv s0, v1.4s", "VecReduce size=2 vd=v0 vn=v1 op=2 full=1"},
        {"smaxv b0, v1.8b", "VecReduce size=0 vd=v0 vn=v1 op=3 full=0"},
        {"sminv h0, v1.8h", "VecReduce size=1 vd=v0 vn=v1 op=4 full=1"},
        {"uaddlv h0, v1.8b", "VecReduce size=0 vd=v0 vn=v1 op=5 full=0"},
        {"saddlv d0, v1.4s", "VecReduce size=2 vd=v0 vn=v1 op=6 full=1"},

        {"fadd v0.4s, v1.4s, v2.4s", "VecFpBinary vd=v0 vn=v1 vm=v2 op=0 double=0 full=1 by_element=0 lane=0 scalar=0"},
        {"fsub v0.2d, v1.2d, v2.2d", "VecFpBinary vd=v0 vn=v1 vm=v2 op=1 double=1 full=1 by_element=0 lane=0 scalar=0"},
        {"fmul v0.2s, v1.2s, v2.2s", "VecFpBinary vd=v0 vn=v1 vm=v2 op=2 double=0 full=0 by_element=0 lane=0 scalar=0"},
        {"fdiv v0.4s, v1.4s, v2.4s", "VecFpBinary vd=v0 vn=v1 vm=v2 op=3 double=0 full=1 by_element=0 lane=0 scalar=0"},
        {"fmla v0.2d, v1.2d, v2.2d", "VecFpBinary vd=v0 vn=v1 vm=v2 op=4 double=1 full=1 by_element=0 lane=0 scalar=0"},
        {"fmls v0.4s, v1.4s, v2.4s", "VecFpBinary vd=v0 vn=v1 vm=v2 op=5 double=0 full=1 by_element=0 lane=0 scalar=0"},
        {"faddp v0.4s, v1.4s, v2.4s", "VecFpBinary vd=v0 vn=v1 vm=v2 op=6 double=0 full=1 by_element=0 lane=0 scalar=0"},
        {"fmax v0.2d, v1.2d, v2.2d", "VecFpBinary vd=v0 vn=v1 vm=v2 op=7 double=1 full=1 by_element=0 lane=0 scalar=0"},
        {"fmin v0.2s, v1.2s, v2.2s", "VecFpBinary vd=v0 vn=v1 vm=v2 op=8 double=0 full=0 by_element=0 lane=0 scalar=0"},
        {"fmaxnm v0.4s, v1.4s, v2.4s", "VecFpBinary vd=v0 vn=v1 vm=v2 op=9 double=0 full=1 by_element=0 lane=0 scalar=0"},
        {"fminnm v0.2d, v1.2d, v2.2d", "VecFpBinary vd=v0 vn=v1 vm=v2 op=10 double=1 full=1 by_element=0 lane=0 scalar=0"},
        {"fmul v0.4s, v1.4s, v2.s[1]", "VecFpBinary vd=v0 vn=v1 vm=v2 op=2 double=0 full=1 by_element=1 lane=1 scalar=0"},
        {"fmla v0.2d, v1.2d, v2.d[1]", "VecFpBinary vd=v0 vn=v1 vm=v2 op=4 double=1 full=1 by_element=1 lane=1 scalar=0"},
        {"fmls v0.2s, v1.2s, v2.s[3]", "VecFpBinary vd=v0 vn=v1 vm=v2 op=5 double=0 full=0 by_element=1 lane=3 scalar=0"},
        {"fmul s0, s1, v2.s[3]", "VecFpBinary vd=v0 vn=v1 vm=v2 op=2 double=0 full=0 by_element=1 lane=3 scalar=1"},
        {"fmla d0, d1, v2.d[1]", "VecFpBinary vd=v0 vn=v1 vm=v2 op=4 double=1 full=0 by_element=1 lane=1 scalar=1"},
        {"fmls s0, s1, v2.s[0]", "VecFpBinary vd=v0 vn=v1 vm=v2 op=5 double=0 full=0 by_element=1 lane=0 scalar=1"},
        {"faddp s0, v1.2s", "VecFpBinary vd=v0 vn=v1 vm=v1 op=6 double=0 full=0 by_element=0 lane=0 scalar=1"},
        {"faddp d0, v1.2d", "VecFpBinary vd=v0 vn=v1 vm=v1 op=6 double=1 full=1 by_element=0 lane=0 scalar=1"},

        {"fneg v0.2s, v1.2s", "VecFpUnary vd=v0 vn=v1 op=0 double=0 full=0"},
        {"fabs v0.4s, v1.4s", "VecFpUnary vd=v0 vn=v1 op=1 double=0 full=1"},
        {"fsqrt v0.2d, v1.2d", "VecFpUnary vd=v0 vn=v1 op=2 double=1 full=1"},
        {"frintm v0.4s, v1.4s", "VecFpUnary vd=v0 vn=v1 op=3 double=0 full=1"},
        {"frintp v0.2d, v1.2d", "VecFpUnary vd=v0 vn=v1 op=4 double=1 full=1"},
        {"frintz v0.2s, v1.2s", "VecFpUnary vd=v0 vn=v1 op=5 double=0 full=0"},
        {"frintn v0.4s, v1.4s", "VecFpUnary vd=v0 vn=v1 op=6 double=0 full=1"},
        {"fcmeq v0.4s, v1.4s, #0.0", "VecFpCompare vd=v0 vn=v1 op=0 double=0 full=1 with_register=0 vm=v0"},
        {"fcmeq v0.4s, v1.4s, v2.4s", "VecFpCompare vd=v0 vn=v1 op=0 double=0 full=1 with_register=1 vm=v2"},
        {"fcmge v0.2d, v1.2d, v2.2d", "VecFpCompare vd=v0 vn=v1 op=1 double=1 full=1 with_register=1 vm=v2"},
        {"fcmgt v0.2s, v1.2s, #0.0", "VecFpCompare vd=v0 vn=v1 op=2 double=0 full=0 with_register=0 vm=v0"},
        {"fcmle v0.4s, v1.4s, #0.0", "VecFpCompare vd=v0 vn=v1 op=3 double=0 full=1 with_register=0 vm=v0"},
        {"fcmlt v0.2d, v1.2d, #0.0", "VecFpCompare vd=v0 vn=v1 op=4 double=1 full=1 with_register=0 vm=v0"},
        {"scvtf v0.4s, v1.4s", "VecIntToFp vd=v0 vn=v1 double=0 full=1 signed=1"},
        {"ucvtf v0.2d, v1.2d", "VecIntToFp vd=v0 vn=v1 double=1 full=1 signed=0"},
        {"ucvtf v0.2s, v1.2s", "VecIntToFp vd=v0 vn=v1 double=0 full=0 signed=0"},

        {"ins v0.s[1], w1", "VecFromGpr vreg=v0 size=2 src=x1 mode=1 lane=1 full=0"},
        {"mov v0.d[1], x1", "VecFromGpr vreg=v0 size=3 src=x1 mode=1 lane=1 full=0"},
        {"mov v0.b[15], wzr", "VecFromGpr vreg=v0 size=0 src=zr mode=1 lane=15 full=0"},
        {"dup v0.4s, w1", "VecFromGpr vreg=v0 size=2 src=x1 mode=0 lane=0 full=1"},
        {"dup v0.8b, w1", "VecFromGpr vreg=v0 size=0 src=x1 mode=0 lane=0 full=0"},
        {"dup v0.2d, x1", "VecFromGpr vreg=v0 size=3 src=x1 mode=0 lane=0 full=1"},
        {"ld1 {v0.s}[1], [x0]", "VecLoadLane vreg=v0 size=2 full=1 mode=1 lane=1 mem=[x0,#0x0]"},
        {"ld1 {v3.b}[15], [x0], #1", "VecLoadLane vreg=v3 size=0 full=1 mode=1 lane=15 mem=[x0],#0x1"},
        {"ld1 {v0.d}[1], [sp]", "VecLoadLane vreg=v0 size=3 full=1 mode=1 lane=1 mem=[sp,#0x0]"},
        {"ld1r {v0.4s}, [x0]", "VecLoadLane vreg=v0 size=2 full=1 mode=0 lane=0 mem=[x0,#0x0]"},
        {"ld1r {v0.8b}, [x0], #1", "VecLoadLane vreg=v0 size=0 full=0 mode=0 lane=0 mem=[x0],#0x1"},
        {"st1 {v0.h}[3], [x1]", "VecStoreLane vreg=v0 size=1 lane=3 mem=[x1,#0x0]"},
        {"st1 {v0.d}[1], [x1], #8", "VecStoreLane vreg=v0 size=3 lane=1 mem=[x1],#0x8"},

        {"xtn v0.8b, v1.8h", "VecShuffle vd=v0 first=v1 second=v1 idx=0,2,4,6,8,10,12,14,-,-,-,-,-,-,-,-"},
        {"rev64 v0.8b, v1.8b", "VecShuffle vd=v0 first=v1 second=v1 idx=7,6,5,4,3,2,1,0,-,-,-,-,-,-,-,-"},
        {"ext v0.8b, v1.8b, v2.8b, #3", "VecShuffle vd=v0 first=v1 second=v2 idx=3,4,5,6,7,16,17,18,-,-,-,-,-,-,-,-"},
        {"zip1 v0.4s, v1.4s, v2.4s",
         "VecShuffle vd=v0 first=v1 second=v2 idx=0,1,2,3,16,17,18,19,4,5,6,7,20,21,22,23"},
        {"ins v0.s[1], v1.s[0]", "VecShuffle vd=v0 first=v0 second=v1 idx=0,1,2,3,16,17,18,19,8,9,10,11,12,13,14,15"},
        {"mov s0, v1.s[1]", "VecShuffle vd=v0 first=v1 second=v1 idx=4,5,6,7,-,-,-,-,-,-,-,-,-,-,-,-"},
    });
}

// ---------------------------------------------------------------------------
// Permutations against a reference

// Where one result byte comes from: byte `byte` of register `reg`, or zero.
struct Source {
    // A negative register means the result byte is zero, so a default-constructed Sources array
    // describes an all-zero register until entries are filled in.
    int reg = -1;
    int byte = 0;
    // Equality compares both reg and byte, so two zero entries are equal only if their byte fields
    // also match.
    friend bool operator==(const Source&, const Source&) = default;
};
using Sources = std::array<Source, 16>;

// Renders all 16 entries as " 0" or " vR.B", for example {1, 4} as " v1.4". The test compares
// these strings rather than the arrays, so a mismatch prints both byte maps in readable form.
std::string text(const Sources& sources) {
    std::string out;
    // Only reg is checked for zero bytes, so a zero entry prints the same whatever its byte field
    // holds.
    for (const Source& s : sources) out += s.reg < 0 ? std::string(" 0") : fmt::format(" v{}.{}", s.reg, s.byte);
    return out;
}

// The sources a lifted shuffle reads.
Sources lifted_sources(const LiftedOp& op) {
    // Entries left untouched stay as zero bytes.
    Sources sources;
    for (int k = 0; k < 16; ++k) {
        // Indices 0 to 15 address the first register and 16 to 31 the second; for example, 18
        // becomes byte 2 of second.
        int index = op.vec_shuffle.indices[k];
        // 0xff is the marker for a byte with no source; it stays zero here.
        if (index == 0xff) continue;
        sources[k] = index < 16 ? Source{op.vec_shuffle.first, index} : Source{op.vec_shuffle.second, index - 16};
    }
    return sources;
}

// Instructions use v0 as the destination, v1 and v2 as sources.
constexpr int vd = 0, vn = 1, vm = 2;

// A vector arrangement as assembly spells it. element * (number of elements) = length, so h4 means
// 2-byte elements, 8 bytes, 4 elements.
struct Arrangement {
    const char* name;
    int element;   // bytes per element
    int length;    // bytes in the register
};

// Arrangements with length 8 fill only the low half of the register; those with 16 fill all of it.
constexpr Arrangement b8{"8b", 1, 8}, b16{"16b", 1, 16}, h4{"4h", 2, 8}, h8{"8h", 2, 16}, s2{"2s", 4, 8},
                      s4{"4s", 4, 16}, d2{"2d", 8, 16};

// Result elements of size e, each named by (register, element number); the
// bytes past the last element are zero.
Sources from_elements(const std::vector<std::pair<int, int>>& elements, int e) {
    // Elements are packed from byte 0 with no bounds check, so elements.size() * e must not exceed
    // 16.
    Sources sources;
    for (std::size_t n = 0; n < elements.size(); ++n) {
        // Result element n occupies bytes n*e to n*e+e-1, and each byte comes from byte
        // element*e+b of the named register. For example, e=4 and pair {1, 2} at n=1 maps bytes
        // 4..7 to v1 bytes 8..11.
        for (int b = 0; b < e; ++b) sources[n * e + b] = {elements[n].first, elements[n].second * e + b};
    }
    return sources;
}

// One generated instruction line and the byte map that its element-level definition predicts.
struct PermutationCase {
    std::string line;
    Sources expected;
};

// Each reversal is given its container size in bytes (2, 4 or 8).
void add_reversals(std::vector<PermutationCase>& cases) {
    const std::pair<const char*, int> reversals[] = {{"rev16", 2}, {"rev32", 4}, {"rev64", 8}};
    for (auto [name, container] : reversals) {
        for (Arrangement a : {b8, b16, h4, h8, s2, s4}) {
            // Elements as wide as the container or wider are skipped, so rev16 gets only byte
            // arrangements and rev64 gets b, h and s but not d2, which is absent from the list
            // anyway.
            if (a.element >= container) continue;
            // per is the number of elements in one container.
            int per = container / a.element;
            std::vector<std::pair<int, int>> elements;
            // Element n takes the element mirrored within its own container. For rev32 on 8b
            // (per=4), n=1 maps to 0 + (3 - 1) = 2 and n=5 maps to 4 + 2 = 6.
            for (int n = 0; n < a.length / a.element; ++n) elements.push_back({vn, n / per * per + (per - 1 - n % per)});
            cases.push_back({fmt::format("{} v0.{}, v1.{}", name, a.name, a.name), from_elements(elements, a.element)});
        }
    }
}

// Each pair is a destination arrangement and a source with elements twice as wide.
void add_narrowing(std::vector<PermutationCase>& cases) {
    const std::pair<Arrangement, Arrangement> narrow[] = {{b8, h8}, {h4, s4}, {s2, d2}};
    for (auto [dst, src] : narrow) {
        int e = dst.element;
        Sources low, high;
        // 8 / e elements fill exactly the low 64 bits of the result.
        for (int i = 0; i < 8 / e; ++i) {
            for (int b = 0; b < e; ++b) {
                // Destination element i keeps the low e bytes of source element i, which start at
                // byte i*2*e. For s2 from d2 (e=4), i=1 reads v1 bytes 8..11.
                low[i * e + b] = {vn, i * 2 * e + b};
                // xtn2 puts the same narrowed elements in the upper 8 bytes.
                high[8 + i * e + b] = {vn, i * 2 * e + b};
            }
        }
        // xtn2 keeps the destination's low half, so those bytes map to v0 itself. In low, bytes
        // 8..15 stay zero.
        for (int k = 0; k < 8; ++k) high[k] = {vd, k};
        const char* wide_name = src.name;
        cases.push_back({fmt::format("xtn v0.{}, v1.{}", dst.name, wide_name), low});
        // xtn2 is written with the 128-bit arrangement of the same element size.
        Arrangement upper = dst.element == 1 ? b16 : dst.element == 2 ? h8 : s4;
        cases.push_back({fmt::format("xtn2 v0.{}, v1.{}", upper.name, wide_name), high});
    }
}

// Maps each element letter to its size in bytes, for the scalar and single-lane forms.
constexpr std::pair<char, int> element_sizes[] = {{'b', 1}, {'h', 2}, {'s', 4}, {'d', 8}};

void add_element_moves(std::vector<PermutationCase>& cases) {
    for (Arrangement a : {b8, b16, h4, h8, s2, s4, d2}) {
        // The last character of the arrangement name is its element letter, for example 's' from
        // "4s".
        char letter = a.name[std::string(a.name).size() - 1];
        // j covers every lane of a full 16-byte source, even when the destination is a 64-bit
        // arrangement.
        for (int j = 0; j < 16 / a.element; ++j) {
            // Every destination element repeats element j of v1. The 64-bit forms leave bytes
            // 8..15 zero.
            std::vector<std::pair<int, int>> elements(a.length / a.element, {vn, j});
            cases.push_back({fmt::format("dup v0.{}, v1.{}[{}]", a.name, letter, j), from_elements(elements, a.element)});
        }
    }
    for (auto [letter, e] : element_sizes) {
        for (int j = 0; j < 16 / e; ++j) {
            // The scalar form fills only the low e bytes with element j; all other bytes are zero.
            cases.push_back({fmt::format("dup {}0, v1.{}[{}]", letter, letter, j), from_elements({{vn, j}}, e)});
            for (int i = 0; i < 16 / e; ++i) {
                std::vector<std::pair<int, int>> elements;
                // ins replaces only element i and keeps all other elements of v0, so every byte of
                // the result has a source. With bytes, the loops give 16 * 16 ins cases.
                for (int n = 0; n < 16 / e; ++n) elements.push_back(n == i ? std::pair{vn, j} : std::pair{vd, n});
                cases.push_back({fmt::format("ins v0.{}[{}], v1.{}[{}]", letter, i, letter, j), from_elements(elements, e)});
            }
        }
    }
}

// Only byte arrangements are generated, with every shift amount x from 0 to length - 1.
void add_extracts(std::vector<PermutationCase>& cases) {
    for (Arrangement a : {b8, b16}) {
        for (int x = 0; x < a.length; ++x) {
            Sources sources;
            for (int k = 0; k < a.length; ++k) {
                int y = x + k;   // byte y of the concatenation vn:vm of two L-byte values
                // Crossing the end of vn wraps into vm. For 8b with #3, bytes 0..4 come from v1
                // bytes 3..7 and bytes 5..7 from v2 bytes 0..2, which matches the 3..7,16,17,18
                // list in Forms. Bytes 8..15 stay zero.
                sources[k] = y < a.length ? Source{vn, y} : Source{vm, y - a.length};
            }
            cases.push_back({fmt::format("ext v0.{}, v1.{}, v2.{}, #{}", a.name, a.name, a.name, x), sources});
        }
    }
}

// Each form is defined over N elements per register. uzp1 and uzp2 take the even or odd elements
// of vn followed by those of vm. trn1 and trn2 pair the even or odd elements that share an index
// in both registers. zip1 and zip2 interleave the low or high halves. For example, zip1 on 4s
// (N=4) gives v1.0, v2.0, v1.1, v2.1.
void add_zips(std::vector<PermutationCase>& cases) {
    using Elements = std::vector<std::pair<int, int>>;
    // Element definitions over N elements per register.
    const std::pair<const char*, std::function<Elements(int)>> forms[] = {
        {"uzp1", [](int n) { Elements r; for (int i = 0; i < n; ++i) r.push_back(2 * i < n ? std::pair{vn, 2 * i} : std::pair{vm, 2 * i - n}); return r; }},
        {"uzp2", [](int n) { Elements r; for (int i = 0; i < n; ++i) r.push_back(2 * i + 1 < n ? std::pair{vn, 2 * i + 1} : std::pair{vm, 2 * i + 1 - n}); return r; }},
        {"trn1", [](int n) { Elements r; for (int p = 0; p < n / 2; ++p) { r.push_back({vn, 2 * p}); r.push_back({vm, 2 * p}); } return r; }},
        {"trn2", [](int n) { Elements r; for (int p = 0; p < n / 2; ++p) { r.push_back({vn, 2 * p + 1}); r.push_back({vm, 2 * p + 1}); } return r; }},
        {"zip1", [](int n) { Elements r; for (int p = 0; p < n / 2; ++p) { r.push_back({vn, p}); r.push_back({vm, p}); } return r; }},
        {"zip2", [](int n) { Elements r; for (int p = 0; p < n / 2; ++p) { r.push_back({vn, n / 2 + p}); r.push_back({vm, n / 2 + p}); } return r; }},
    };
    // Every form is tried in all seven arrangements, including d2, where N=2 and each trn or zip
    // form yields just one pair.
    for (const auto& [name, definition] : forms) {
        for (Arrangement a : {b8, b16, h4, h8, s2, s4, d2}) {
            cases.push_back({fmt::format("{} v0.{}, v1.{}, v2.{}", name, a.name, a.name, a.name),
                             from_elements(definition(a.length / a.element), a.element)});
        }
    }
}

// Builds every generated case, then checks that each lifts to a VecShuffle writing v0 whose byte
// sources equal the element-level prediction.
TEST(LiftVector, PermutationsMatchElementDefinitions) {
    std::vector<PermutationCase> cases;
    add_reversals(cases);
    add_narrowing(cases);
    add_element_moves(cases);
    add_extracts(cases);
    add_zips(cases);
    std::vector<std::string> lines;
    for (const PermutationCase& c : cases) lines.push_back(c.line);
    // All lines are assembled in one call, and words[i] is used as the encoding of cases[i], so
    // order and count must match.
    std::vector<std::uint32_t> words = assemble(lines);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Attaches the instruction text and its encoding as 0x-prefixed hex to any failure inside
        // this iteration.
        SCOPED_TRACE(fmt::format("{} ({:#010x})", cases[i].line, words[i]));
        LiftedOp op = lift_word(words[i], case_address);
        // A fatal failure here ends the whole test, since the byte comparison that follows needs a
        // shuffle.
        ASSERT_EQ(op.kind, OpKind::VecShuffle);
        // Every generated line names v0 as its destination.
        EXPECT_EQ(op.vec_shuffle.vd, vd);
        // Because both sides pass through text, zero bytes compare equal however their byte fields
        // were set.
        EXPECT_EQ(text(lifted_sources(op)), text(cases[i].expected));
    }
}

}  // namespace
}  // namespace vantorel::testing
