// classify_branch against a reference written from the A64 decode tables, and
// written_registers on the cases that matter to backward register searches.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "analysis/branch.hpp"

namespace vantorel::analysis {
namespace {

// Bits hi down to lo of w, moved down to bit 0: field(w, 28, 26) masks with 0b111.
std::uint32_t field(std::uint32_t w, unsigned hi, unsigned lo) {
    return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}

// Sign-extends the field. For width 26, 0x3ffffff is at least 2^25, so it becomes 0x3ffffff minus
// 2^26, which is -1.
std::int64_t signed_field(std::uint32_t w, unsigned hi, unsigned lo) {
    const unsigned width = hi - lo + 1;
    const std::int64_t v = field(w, hi, lo);
    return v >= (std::int64_t(1) << (width - 1)) ? v - (std::int64_t(1) << width) : v;
}

// The "branches, exception generating and system instructions" group and UDF,
// decoded the way the architecture's tables nest them: op0 = w[31:29],
// op1 = w[25:12], op2 = w[4:0].
BranchInfo reference_classify(std::uint32_t w, std::uint64_t a) {
    // Scales the signed word offset by 4 and adds it in unsigned arithmetic, so targets wrap
    // modulo 2^64.
    auto target = [&](unsigned hi, unsigned lo) {
        return a + std::uint64_t(signed_field(w, hi, lo) * 4);
    };
    // Every word below 0x10000 is UDF and is classed as Trap with no register and no target.
    if (field(w, 31, 16) == 0) return {BranchClass::Trap, 0, 0};  // UDF
    if (field(w, 28, 26) != 0b101) return {};
    const std::uint32_t op0 = field(w, 31, 29);
    const std::uint32_t op1_top = field(w, 25, 25);
    // op0 000 is B and op0 100 is BL; both carry a 26-bit offset.
    if ((op0 & 3) == 0) {  // unconditional branch (immediate)
        return {op0 == 4 ? BranchClass::Call : BranchClass::Branch, 0, target(25, 0)};
    }
    if ((op0 & 3) == 1) {  // compare and branch, test and branch
        // With bit 25 set, this is test-and-branch with a 14-bit offset at bits 18:5; with it
        // clear, compare-and-branch with 19 bits at 23:5.
        return {BranchClass::CondBranch, 0, op1_top ? target(18, 5) : target(23, 5)};
    }
    if (op0 == 0b010 && op1_top == 0) {  // conditional branch (immediate)
        const bool o1 = field(w, 24, 24), o0 = field(w, 4, 4);
        // Only o1 = o0 = 0 is B.cond; o0 = 1 (BC.cond) stays unclassified, as the Cases test
        // expects.
        if (!o1 && !o0) return {BranchClass::CondBranch, 0, target(23, 5)};
        return {};
    }
    if (op0 != 0b110) return {};
    if (field(w, 25, 24) == 0b00) {  // exception generation
        const std::uint32_t opc = field(w, 23, 21), op2 = field(w, 4, 2), ll = field(w, 1, 0);
        // Only opc 001 and 010 with op2 and LL zero are traps (BRK and HLT in the Cases test);
        // every other exception word, opc 000 among them, stays default.
        if ((opc == 0b001 || opc == 0b010) && op2 == 0 && ll == 0) return {BranchClass::Trap, 0, 0};
        return {};
    }
    // The register-branch encodings need bit 25 set and bits 20:16 all ones.
    if (op1_top == 0 || field(w, 20, 16) != 0b11111) return {};
    // Unconditional branch (register).
    const std::uint32_t opc = field(w, 24, 21), op3 = field(w, 15, 10), op4 = field(w, 4, 0);
    const auto rn = static_cast<std::uint8_t>(field(w, 9, 5));
    // The authenticated zero-modifier forms are op3 000010 or 000011 with op4 all ones.
    // key_with_modifier drops the op4 check because opc 1000 and 1001 hold a modifier register
    // there.
    const bool key_a_or_b_zero = (op3 == 0b000010 || op3 == 0b000011) && op4 == 0b11111;
    const bool key_with_modifier = op3 == 0b000010 || op3 == 0b000011;
    switch (opc) {
        case 0b0000:
            // Only the indirect branch reports its register; indirect calls and returns report 0.
            if ((op3 == 0 && op4 == 0) || key_a_or_b_zero) return {BranchClass::IndirectBranch, rn, 0};
            return {};
        case 0b0001:
            if ((op3 == 0 && op4 == 0) || key_a_or_b_zero) return {BranchClass::IndirectCall, 0, 0};
            return {};
        case 0b0010:
            if (op3 == 0 && op4 == 0) return {BranchClass::Return, 0, 0};
            // Authenticated returns need Rn 31; the Cases test checks that the same shape with Rn
            // 30 stays unclassified.
            if (key_a_or_b_zero && rn == 31) return {BranchClass::Return, 0, 0};
            return {};
        case 0b0100:
            if (op3 == 0 && rn == 31 && op4 == 0) return {BranchClass::Return, 0, 0};  // ERET
            return {};
        case 0b1000:
            if (key_with_modifier) return {BranchClass::IndirectBranch, rn, 0};
            return {};
        case 0b1001:
            if (key_with_modifier) return {BranchClass::IndirectCall, 0, 0};
            return {};
        // Every other opc, including DRPS's 0101, stays default.
        default: return {};
    }
}

// Field-by-field equality on the three values that both classifiers fill.
bool same(const BranchInfo& a, const BranchInfo& b) {
    return a.cls == b.cls && a.reg == b.reg && a.target == b.target;
}

TEST(ClassifyBranch, AgreesWithTheDecodeTablesOverTheWholeBranchSpace) {
    // Every word of the group (bits 28:26 = 101) and of the UDF range, at an
    // address near the top of the address space so that targets wrap.
    const std::uint64_t address = 0xfffffffffffff000;
    std::size_t disagreements = 0;
    std::string first;
    auto check = [&](std::uint32_t w) {
        const BranchInfo ours = classify_branch(w, address);
        const BranchInfo theirs = reference_classify(w, address);
        // The post-increment yields zero only on the first disagreement, so first keeps the
        // earliest bad word while the count keeps growing.
        if (!same(ours, theirs) && disagreements++ == 0) first = fmt::format("{:#010x}", w);
    };
    for (std::uint32_t high = 0; high < 8; ++high) {
        // 8 × 2^26 words: every op0 with bits 28:26 = 101.
        for (std::uint32_t low = 0; low < (1u << 26); ++low) check(high << 29 | 0b101u << 26 | low);
    }
    // The whole UDF range.
    for (std::uint32_t w = 0; w < 0x10000; ++w) check(w);
    // A fixed seed gives the same sample on every run; mt19937 yields 32-bit words.
    std::mt19937 random(7);
    for (int i = 0; i < 1'000'000; ++i) check(random());
    EXPECT_EQ(disagreements, 0u) << "first at " << first;
}

TEST(ClassifyBranch, Cases) {
    struct Case {
        std::uint32_t word;
        std::uint64_t address;
        BranchClass cls;
        std::uint8_t reg;
        std::uint64_t target;
    };
    // Traced targets: 0x97ffffff has imm26 all ones, which is -1, so 0x1000 - 4 = 0xffc;
    // 0x17ffffff at address 0 gives -4, which wraps to 0xfffffffffffffffc.
    const Case cases[] = {
        {0x00000000, 0x1000, BranchClass::Trap, 0, 0},
        {0x0000ffff, 0x1000, BranchClass::Trap, 0, 0},
        {0xd503201f, 0x1000, BranchClass::Other, 0, 0},                // NOP
        {0x97ffffff, 0x1000, BranchClass::Call, 0, 0xffc},             // BL a - 4
        {0x17ffffff, 0x0, BranchClass::Branch, 0, 0xfffffffffffffffc},  // B wraps
        {0x54ffffe0, 0x1000, BranchClass::CondBranch, 0, 0xffc},       // B.EQ a - 4
        {0x54000010, 0x1000, BranchClass::Other, 0, 0},                // BC.EQ
        {0x3607ffe0, 0x1000, BranchClass::CondBranch, 0, 0xffc},       // TBZ 14-bit field
        {0xb4ffffe0, 0x1000, BranchClass::CondBranch, 0, 0xffc},       // CBZ 19-bit field
        {0xd65f00a0, 0, BranchClass::Return, 0, 0},                    // RET X5
        {0xd65f0bff, 0, BranchClass::Return, 0, 0},                    // RETAA
        {0xd65f0bdf, 0, BranchClass::Other, 0, 0},                     // RETAA shape, Rn 30
        {0xd61f0200, 0, BranchClass::IndirectBranch, 16, 0},           // BR X16
        {0xd61f0201, 0, BranchClass::Other, 0, 0},                     // BR with op4 1
        {0xd69f03e0, 0, BranchClass::Return, 0, 0},                    // ERET
        {0xd6bf03e0, 0, BranchClass::Other, 0, 0},                     // DRPS
        {0xd4200000, 0, BranchClass::Trap, 0, 0},                      // BRK #0
        {0xd4400000, 0, BranchClass::Trap, 0, 0},                      // HLT #0
        {0xd63f0100, 0, BranchClass::IndirectCall, 0, 0},              // BLR X8
        {0xd71f0a30, 0, BranchClass::IndirectBranch, 17, 0},           // BRAA X17, X16
    };
    for (const Case& c : cases) {
        const BranchInfo info = classify_branch(c.word, c.address);
        // Each field is checked on its own and tagged with the word in hex, so a failure shows
        // which field differs.
        EXPECT_EQ(info.cls, c.cls) << fmt::format("{:#010x}", c.word);
        EXPECT_EQ(info.reg, c.reg) << fmt::format("{:#010x}", c.word);
        EXPECT_EQ(info.target, c.target) << fmt::format("{:#010x}", c.word);
    }
}

TEST(WrittenRegisters, Cases) {
    struct Case {
        std::uint32_t word;
        std::uint32_t mask;
        const char* what;
    };
    // Bit n of a mask stands for register n: ldp x1, x2 gives 0b110, and the pre-indexed store
    // reports its written-back base x1. Calls report CALL_CLOBBERS, while branches, plain stores,
    // compares and writes to FP/SIMD registers report 0.
    const Case cases[] = {
        {0x94000010, CALL_CLOBBERS, "bl"},
        {0xd63f0100, CALL_CLOBBERS, "blr x8"},
        {0x14000010, 0, "b"},
        {0xd65f03c0, 0, "ret"},
        {0xd4000001, 0, "svc #0"},
        {0xd51bd040, 0, "msr tpidr_el0, x0"},
        {0xd53bd043, 1u << 3, "mrs x3, tpidr_el0"},
        {0xa8c10be1, 0b110, "ldp x1, x2, [sp], #16"},
        {0xf8008c20, 1u << 1, "str x0, [x1, #8]!"},
        {0xf100041f, 0, "cmp x0, #1"},
        {0x91000420, 1u << 0, "add x0, x1, #1"},
        {0xfa4b1020, 0, "ccmp x1, x11, #0, ne"},
        {0x9e660020, 1u << 0, "fmov x0, d1"},
        {0x9e670020, 0, "fmov d0, x1"},
        {0x1e220020, 0, "scvtf s0, w1"},
        {0x0e0c3c20, 1u << 0, "umov w0, v1.s[1]"},
        {0xf8616820, 1u << 0, "ldr x0, [x1, x1]"},
        {0xf8216820, 0, "str x0, [x1, x1]"},
        {0xf9800020, 0, "prfm pldl1keep, [x1]"},
        {0x58000020, 1u << 0, "ldr x0, literal"},
        {0xc85f7c20, 0b11, "ldxr x0, [x1] (Rt and Rt + 1)"},
        {0xf8210020, 1u << 0, "ldadd x1, x0, [x1]"},
        {0x88a27c20, 1u << 2 | 1u << 3, "cas w2, w0, [x1]"},
    };
    for (const Case& c : cases) EXPECT_EQ(written_registers(c.word), c.mask) << c.what;
}

}  // namespace
}  // namespace vantorel::analysis
