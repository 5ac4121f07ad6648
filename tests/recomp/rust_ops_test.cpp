// The Rust statement of each data operation, from lines assembled by llvm-mc.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "assemble.hpp"
#include "recomp/lift.hpp"
#include "recomp/rust_function.hpp"

namespace vantorel::testing {
namespace {

// Every case is lifted at this address, so it appears wherever the emitted text needs the
// instruction's own address, as in the fdiv fallback.
constexpr std::uint64_t kAddress = 0x7100001234;

struct StatementCase {
    // One assembler line per case. expect_statements needs it to produce exactly one word so that
    // words[i] lines up with cases[i].
    std::string line;
    std::string expected;  // "{word}" stands for the instruction word in hexadecimal
};

void expect_statements(const std::vector<StatementCase>& cases) {
    std::vector<std::string> lines;
    for (const StatementCase& c : cases) lines.push_back(c.line);
    // All lines are assembled in one batch. The result is indexed in step with cases, so each line
    // must yield exactly one word.
    const std::vector<std::uint32_t> words = assemble(lines);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The trace shows the line and its word as 0x plus eight hex digits, so a failure names
        // the exact encoding.
        SCOPED_TRACE(fmt::format("{} ({:#010x})", cases[i].line, words[i]));
        std::string expected = cases[i].expected;
        // Only the first {word} is replaced. The 6 is the length of "{word}", and the replacement
        // is lower-case hex with a 0x prefix.
        if (auto at = expected.find("{word}"); at != std::string::npos) {
            expected.replace(at, 6, fmt::format("{:#x}", words[i]));
        }
        std::string text;
        // The raw word is passed along with the lifted op because fallbacks, such as the fdiv NaN
        // path, embed it in the text.
        recomp::write_rust_op(text, recomp::lift_word(words[i], kAddress), kAddress, words[i]);
        // The comparison is exact to the character, including doubled spaces and a trailing space.
        // Any change to the emitter's spacing changes these expectations.
        EXPECT_EQ(text, expected);
    }
}

// 32-bit forms read registers as c.x[n] as u32 as u64 and truncate the result the same way.
// Flag-setting forms call rt::adds32, rt::subs64 or rt::logic64 with c. cmp discards the result
// with let _. sp is c.x[31]. mov x0, sp appears as an add of zero, and mvn as 0 | !b.
TEST(RustOps, IntegerOperations) {
    // Worked examples from the expectations below. movk with lsl #16 clears 0xffff0000 and ORs in
    // 0xbeef0000. bfi x0, x1, #8, #4 becomes bfm with immr = 64 - 8 = 56 and imms = 4 - 1 = 3.
    // extr #12 shifts x1 left by 64 - 12 = 52. lsr w0, w1, #4 becomes ubfm(32, ..., 4, 31).
    // Division by zero yields 0. sdiv uses wrapping_div, so the overflowing pair does not panic.
    // umulh takes the high half of a u128 product.
    expect_statements({
        {"add w0, w1, #1",
         "{ let a = (c.x[1] as u32 as u64); let b = 0x1u64; c.x[0] = (a.wrapping_add(b)) as u32 as u64; }"},
        {"cmp x1, x2", "{ let a = c.x[1]; let b = c.x[2]; let _ = rt::subs64(c, a as _, b as _) as u64; }"},
        {"mov x0, sp", "{ let a = c.x[31]; let b = 0x0u64; c.x[0] = a.wrapping_add(b); }"},
        {"and w0, w1, #0xff",
         "{ let a = (c.x[1] as u32 as u64); let b = 0xffu64; c.x[0] = ((a & b)) as u32 as u64; }"},
        {"adds w0, w1, w2, lsl #4",
         "{ let a = (c.x[1] as u32 as u64); let b = ((c.x[2] as u32 as u64) << 4); "
         "c.x[0] = (rt::adds32(c, a as _, b as _) as u64) as u32 as u64; }"},
        {"ands x0, x1, #0xf0", "{ let a = c.x[1]; let b = 0xf0u64; c.x[0] = rt::logic64(c, (a & b) as _) as u64; }"},
        {"add x0, x1, w2, sxtw #2",
         "{ let a = c.x[1]; let b = ((c.x[2] as u32 as i32 as i64 as u64) << 2); c.x[0] = a.wrapping_add(b); }"},
        {"sub sp, sp, #0x20", "{ let a = c.x[31]; let b = 0x20u64; c.x[31] = a.wrapping_sub(b); }"},
        {"eor w0, w1, w2, asr #31",
         "{ let a = (c.x[1] as u32 as u64); let b = (((c.x[2] as u32 as u64) as u32 as i32) >> 31) as u32 as u64; "
         "c.x[0] = ((a ^ b)) as u32 as u64; }"},
        {"orr x0, x1, x2, ror #4", "{ let a = c.x[1]; let b = c.x[2].rotate_right(4); c.x[0] = (a | b); }"},
        {"mvn w0, w1", "{ let a = 0u64; let b = (c.x[1] as u32 as u64); c.x[0] = ((a | !b)) as u32 as u64; }"},
        {"movk x0, #0xbeef, lsl #16", "c.x[0] = (c.x[0] & !0xffff0000u64) | 0xbeef0000u64;"},
        {"movn w0, #0", "c.x[0] = (0xffffffffffffffffu64) as u32 as u64;"},
        {"lsr w0, w1, #4", "c.x[0] = (rt::ubfm(32, (c.x[1] as u32 as u64), 4, 31)) as u32 as u64;"},
        {"sxtw x0, w1", "c.x[0] = rt::sbfm(64, c.x[1], 0, 31);"},
        {"bfi x0, x1, #8, #4", "c.x[0] = rt::bfm(64, c.x[0], c.x[1], 56, 3);"},
        {"extr x0, x1, x2, #12", "c.x[0] = (c.x[2] >> 12) | (c.x[1] << 52);"},
        {"asr w0, w1, w2",
         "{ let a = (c.x[1] as u32 as u64); let b = (c.x[2] as u32 as u64); "
         "c.x[0] = (((a as u32 as i32) >> (b & 31)) as u32 as u64) as u32 as u64; }"},
        {"madd x0, x1, x2, x3", "c.x[0] = c.x[3].wrapping_add(c.x[1].wrapping_mul(c.x[2]));"},
        {"smull x0, w1, w2",
         "c.x[0] = 0u64.wrapping_add(((c.x[1] as u32 as u64) as u32 as i32 as i64 as u64)"
         ".wrapping_mul(((c.x[2] as u32 as u64) as u32 as i32 as i64 as u64)));"},
        {"umulh x0, x1, x2", "c.x[0] = (((c.x[1] as u128) * (c.x[2] as u128)) >> 64) as u64;"},
        {"udiv x0, x1, x2", "{ let a = c.x[1]; let b = c.x[2]; c.x[0] = if b == 0 { 0 } else { a / b }; }"},
        {"sdiv w0, w1, w2",
         "{ let a = (c.x[1] as u32 as u64); let b = (c.x[2] as u32 as u64); c.x[0] = (if b == 0 { 0 } else { "
         "(a as u32 as i32).wrapping_div(b as u32 as i32) as u32 as u64 }) as u32 as u64; }"},
        {"cset w0, eq", "c.x[0] = (if rt::cond(c, 1) { 0u64 } else { 0u64.wrapping_add(1) }) as u32 as u64;"},
        {"csneg x0, x1, x2, lt", "c.x[0] = if rt::cond(c, 11) { c.x[1] } else { c.x[2].wrapping_neg() };"},
        {"ccmp x1, #3, #4, ne",
         "if rt::cond(c, 1) { let a = c.x[1]; let b = 0x3u64; rt::subs64(c, a as _, b as _); } "
         "else { rt::set_nzcv(c, 4); }"},
        {"clz w0, w1", "c.x[0] = (((c.x[1] as u32 as u64) as u32).leading_zeros() as u64) as u32 as u64;"},
        {"rev16 x0, x1", "c.x[0] = rt::rev16(64, c.x[1]);"},
        {"rev32 x0, x1", "c.x[0] = rt::rev32(c.x[1]);"},
        {"mrs x0, tpidrro_el0", "c.x[0] = c.tpidrro;"},
        {"nop", ""},
        {"dmb ish", "std::sync::atomic::fence(std::sync::atomic::Ordering::SeqCst); "},
    });
}

// Negative offsets appear as 64-bit wrapped constants; for example, -8 becomes 0xfffffffffffffff8.
// Pre-index forms write the computed address back to the base, and post-index forms write base
// plus the immediate. Write-back comes before the destination register is set. stlr places a
// SeqCst fence after its store. wzr is stored as a literal 0u64.
TEST(RustOps, LoadsAndStores) {
    // Pairs use a second offset of the element size: 8 for x and d, 4 for ldpsw, 16 for q. Full q
    // registers move as u128. s and d loads zero-extend into c.vr, while d stores truncate with as
    // u64. Sign-extending loads go through i8/i32 casts before widening.
    expect_statements({
        {"ldr w0, [x1, #4]", "{ let a = c.x[1].wrapping_add(0x4u64); let v = rt::ld32(c, a);  c.x[0] = (v) as u32 as u64; }"},
        {"ldr x0, [x1], #16",
         "{ let a = c.x[1]; let v = rt::ld64(c, a); c.x[1] = a.wrapping_add(0x10u64); c.x[0] = v; }"},
        {"ldr x0, [x1, #-8]!",
         "{ let a = c.x[1].wrapping_add(0xfffffffffffffff8u64); let v = rt::ld64(c, a); c.x[1] = a; c.x[0] = v; }"},
        {"ldrsb w0, [x1, x2]",
         "{ let a = c.x[1].wrapping_add(c.x[2] << 0); let v = (rt::ld8(c, a) as u8 as i8 as i32 as u32 as u64);  "
         "c.x[0] = (v) as u32 as u64; }"},
        {"ldrsw x0, [x1, w2, sxtw #2]",
         "{ let a = c.x[1].wrapping_add((c.x[2] as u32 as i32 as i64 as u64) << 2); "
         "let v = (rt::ld32(c, a) as u32 as i32 as i64 as u64);  c.x[0] = v; }"},
        {"ldrh w0, [x1, w2, uxtw #1]",
         "{ let a = c.x[1].wrapping_add((c.x[2] as u32 as u64) << 1); let v = rt::ld16(c, a);  "
         "c.x[0] = (v) as u32 as u64; }"},
        {"stlr x0, [x1]",
         "{ let a = c.x[1]; rt::st64(c, a, c.x[0]); std::sync::atomic::fence(std::sync::atomic::Ordering::SeqCst);  }"},
        {"strb wzr, [sp, #15]", "{ let a = c.x[31].wrapping_add(0xfu64); rt::st8(c, a, 0u64);  }"},
        {"stp x29, x30, [sp, #-16]!",
         "{ let a = c.x[31].wrapping_add(0xfffffffffffffff0u64); let (v1, v2) = (c.x[29], c.x[30]); "
         "rt::st64(c, a, v1); rt::st64(c, a.wrapping_add(8), v2); c.x[31] = a; }"},
        {"ldp x29, x30, [sp], #16",
         "{ let a = c.x[31]; let v1 = rt::ld64(c, a.wrapping_add(0)); let v2 = rt::ld64(c, a.wrapping_add(8)); "
         "c.x[31] = a.wrapping_add(0x10u64); c.x[29] = v1; c.x[30] = v2; }"},
        {"ldpsw x0, x1, [x2]",
         "{ let a = c.x[2]; let v1 = (rt::ld32(c, a.wrapping_add(0)) as u32 as i32 as i64 as u64); "
         "let v2 = (rt::ld32(c, a.wrapping_add(4)) as u32 as i32 as i64 as u64);  c.x[0] = v1; c.x[1] = v2; }"},
        {"ldr q0, [x1, #16]", "{ let a = c.x[1].wrapping_add(0x10u64); let v = rt::ld128(c, a);  c.vr[0] = v; }"},
        {"ldr s3, [x1]", "{ let a = c.x[1]; let v = rt::ld32(c, a) as u128;  c.vr[3] = v; }"},
        {"str d2, [sp, #8]", "{ let a = c.x[31].wrapping_add(0x8u64); rt::st64(c, a, c.vr[2] as u64);  }"},
        {"stp q0, q1, [x0]", "{ let a = c.x[0]; rt::st128(c, a, c.vr[0]); rt::st128(c, a.wrapping_add(16), c.vr[1]);  }"},
        {"ldp d0, d1, [x0], #16",
         "{ let a = c.x[0]; let v1 = rt::ld64(c, a) as u128; let v2 = rt::ld64(c, a.wrapping_add(8)) as u128; "
         "c.x[0] = a.wrapping_add(0x10u64); c.vr[0] = v1; c.vr[1] = v2; }"},
    });
}

// Scalar results clear the rest of the vector register: the 32-bit fmov masks with 0xffffffff, and
// 8b vector ops mask to the low 64 bits. A NaN from fdiv goes to rt::vantorel_unhandled with the
// address and word. fminnm returns the non-NaN operand when only one is NaN. fcmp widens its
// operands to f64 before rt::fcmp.
TEST(RustOps, VectorRegistersAndFloatingPoint) {
    // Condition numbers are the A64 encodings: eq 0, ne 1, mi 4, lt 11, gt 12. cset eq tests the
    // inverted condition 1 and takes 0 when it holds, otherwise 0 + 1. movi with lsl #8 places
    // 0xff00 in each of the four 32-bit lanes. fnmsub becomes mul_add of the first two operands
    // with the third negated. fcvtzs relies on Rust's saturating float-to-integer cast.
    expect_statements({
        {"movi v0.4s, #0xff, lsl #8", "c.vr[0] = 0xff000000ff000000ff000000ff00u128;"},
        {"fmov d1, #1.0", "c.vr[1] = 0x3ff0000000000000u128;"},
        {"fmov s0, s1", "c.vr[0] = c.vr[1] & 0xffffffffu128;"},
        {"mov v0.16b, v1.16b", "c.vr[0] = c.vr[1];"},
        {"fmov d0, x1", "c.vr[0] = c.x[1] as u128;"},
        {"fmov s0, w1", "c.vr[0] = (c.x[1] as u32 as u64) as u128;"},
        {"umov w0, v1.s[1]", "c.x[0] = (((c.vr[1] >> 32) & 0xffffffffu128) as u64) as u32 as u64;"},
        {"fmov x0, d1", "c.x[0] = ((c.vr[1] >> 0) & 0xffffffffffffffffu128) as u64;"},
        {"eor v0.8b, v1.8b, v2.8b",
         "{ let (a, b) = (c.vr[1], c.vr[2]); c.vr[0] = (a ^ b) & 0xffffffffffffffffu128; }"},
        {"bsl v0.16b, v1.16b, v2.16b",
         "{ let (d, a, b) = (c.vr[0], c.vr[1], c.vr[2]); c.vr[0] = ((d & a) | (!d & b)); }"},
        {"fdiv d0, d1, d2",
         "{ let (a, b) = (f64::from_bits(c.vr[1] as u64), f64::from_bits(c.vr[2] as u64)); let r: f64 = a / b; "
         "if r.is_nan() { rt::vantorel_unhandled(c, 0x7100001234, {word}); } else { c.vr[0] = r.to_bits() as u128; } }"},
        {"fmax s0, s1, s2",
         "{ let (a, b) = (f32::from_bits(c.vr[1] as u32), f32::from_bits(c.vr[2] as u32)); "
         "let r: f32 = rt::fmax32(a, b); c.vr[0] = r.to_bits() as u128; }"},
        {"fminnm d0, d1, d2",
         "{ let (a, b) = (f64::from_bits(c.vr[1] as u64), f64::from_bits(c.vr[2] as u64)); "
         "let r: f64 = if a.is_nan() { b } else if b.is_nan() { a } else { rt::fmin64(a, b) }; "
         "c.vr[0] = r.to_bits() as u128; }"},
        {"fabd s0, s1, s2",
         "{ let (a, b) = (f32::from_bits(c.vr[1] as u32), f32::from_bits(c.vr[2] as u32)); "
         "let r: f32 = (a - b).abs(); c.vr[0] = r.to_bits() as u128; }"},
        {"frinta d0, d1", "{ let a = f64::from_bits(c.vr[1] as u64); let r = a.round(); c.vr[0] = r.to_bits() as u128; }"},
        {"fnmsub d0, d1, d2, d3",
         "{ let r = (f64::from_bits(c.vr[1] as u64)).mul_add(f64::from_bits(c.vr[2] as u64), "
         "-f64::from_bits(c.vr[3] as u64)); c.vr[0] = r.to_bits() as u128; }"},
        {"fcmp s0, #0.0", "rt::fcmp(c, f32::from_bits(c.vr[0] as u32) as f64, 0.0 as f64);"},
        {"fccmp d0, d1, #2, gt",
         "if rt::cond(c, 12) { rt::fcmp(c, f64::from_bits(c.vr[0] as u64) as f64, f64::from_bits(c.vr[1] as u64) as f64); } "
         "else { rt::set_nzcv(c, 2); }"},
        {"fcsel s0, s1, s2, mi",
         "c.vr[0] = if rt::cond(c, 4) { c.vr[1] & 0xffffffffu128 } else { c.vr[2] & 0xffffffffu128 };"},
        {"fcvt d0, s1", "{ let r = f32::from_bits(c.vr[1] as u32) as f64; c.vr[0] = r.to_bits() as u128; }"},
        {"scvtf d0, x1, #4",
         "{ let r = (c.x[1] as i64) as f64 * f64::from_bits(0x3fb0000000000000); c.vr[0] = r.to_bits() as u128; }"},
        {"ucvtf s0, w1",
         "{ let r = ((c.x[1] as u32 as u64) as u32) as f32 * f32::from_bits(0x3f800000); "
         "c.vr[0] = r.to_bits() as u128; }"},
        {"fcvtzs w0, d1", "c.x[0] = ((f64::from_bits(c.vr[1] as u64) as i32) as u64) as u32 as u64;"},
    });
}

TEST(RustOps, ControlFlowKindsAreRefused) {
    // 0x14000000 is the b . word the comment names, and it lifts to DirectBranch.
    const recomp::LiftedOp branch = recomp::lift_word(0x14000000, kAddress);  // b .
    ASSERT_EQ(branch.kind, recomp::OpKind::DirectBranch);
    std::string text;
    // Handing a control-flow op to write_rust_op must end the process with status 101 and this
    // unreachable message. Branches are produced only by the block emitter, never by
    // write_rust_op.
    EXPECT_EXIT(recomp::write_rust_op(text, branch, kAddress, 0x14000000), ::testing::ExitedWithCode(101),
                "internal error: entered unreachable code: control flow is emitted by the block");
}

}  // namespace
}  // namespace vantorel::testing
