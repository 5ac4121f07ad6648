// The general-register, memory, branch, system and scalar floating-point forms,
// and what is declined, from lines assembled by llvm-mc.
#include "lift_cases.hpp"

namespace vantorel::testing {
namespace {

using recomp::lift_word;
using recomp::OpKind;

// Each row pairs an assembly line with the describe text it must lift to. The rows fix op as 0
// add, 1 sub, 2 and, 3 orr, 4 eor, 5 bic, 6 orn and 7 eon. Aliases lift to their base form: cmp,
// cmn and tst write zr with set_flags=1, neg reads zr as src, mov x0, x1 is orr from zr, and mov
// x0, sp adds #0. A shifted immediate is folded into rhs, so #1, lsl #12 shows as #0x1000, and wsp
// prints as sp.
TEST(Lift, IntegerDataProcessing) {
    // adr x0, #-4 at case_address gives 0x7100001234 - 4 = 0x7100001230. adrp adds to page
    // 0x7100001000, so #0x2000 gives 0x7100003000. lsl w0, w1, #3 has immr = 32 - 3 = 29 and imms
    // = 31 - 3 = 28. bfi x0, x1, #8, #4 has immr = 64 - 8 = 56 and imms = 4 - 1 = 3. mov x3,
    // #0x10000 keeps imm16=0x1 with shift=16. cset w0, gt shows cond=13, the inverted condition it
    // encodes, next to lt's 11 in the csneg row.
    expect_lifts({
        {"add x0, sp, #16", "ArithLogic op=0 is64=1 set_flags=0 dst=x0 src=sp rhs=#0x10"},
        {"add x0, x1, #1, lsl #12", "ArithLogic op=0 is64=1 set_flags=0 dst=x0 src=x1 rhs=#0x1000"},
        {"add wsp, wsp, #16", "ArithLogic op=0 is64=0 set_flags=0 dst=sp src=sp rhs=#0x10"},
        {"mov x0, sp", "ArithLogic op=0 is64=1 set_flags=0 dst=x0 src=sp rhs=#0x0"},
        {"cmn x1, #1", "ArithLogic op=0 is64=1 set_flags=1 dst=zr src=x1 rhs=#0x1"},
        {"adds w0, w1, w2, lsl #4", "ArithLogic op=0 is64=0 set_flags=1 dst=x0 src=x1 rhs=x2,lsl#4"},
        {"add x0, sp, w1, uxtw", "ArithLogic op=0 is64=1 set_flags=0 dst=x0 src=sp rhs=x1,uext32#0"},
        {"add x0, x1, w2, sxtw #2", "ArithLogic op=0 is64=1 set_flags=0 dst=x0 src=x1 rhs=x2,sext32#2"},
        {"add sp, sp, x1, uxtx #3", "ArithLogic op=0 is64=1 set_flags=0 dst=sp src=sp rhs=x1,uext64#3"},
        {"sub w0, w1, w2, lsr #3", "ArithLogic op=1 is64=0 set_flags=0 dst=x0 src=x1 rhs=x2,lsr#3"},
        {"subs x0, x1, x2", "ArithLogic op=1 is64=1 set_flags=1 dst=x0 src=x1 rhs=x2,lsl#0"},
        {"cmp w1, w2, uxtb #2", "ArithLogic op=1 is64=0 set_flags=1 dst=zr src=x1 rhs=x2,uext8#2"},
        {"cmp x1, w2, sxth", "ArithLogic op=1 is64=1 set_flags=1 dst=zr src=x1 rhs=x2,sext16#0"},
        {"neg x0, x1, asr #2", "ArithLogic op=1 is64=1 set_flags=0 dst=x0 src=zr rhs=x1,asr#2"},
        {"and x0, x1, #0xff", "ArithLogic op=2 is64=1 set_flags=0 dst=x0 src=x1 rhs=#0xff"},
        {"and sp, x1, #0xfffffffffffffff0", "ArithLogic op=2 is64=1 set_flags=0 dst=sp src=x1 rhs=#0xfffffffffffffff0"},
        {"ands w0, w1, #0x80000001", "ArithLogic op=2 is64=0 set_flags=1 dst=x0 src=x1 rhs=#0x80000001"},
        {"tst x1, x2", "ArithLogic op=2 is64=1 set_flags=1 dst=zr src=x1 rhs=x2,lsl#0"},
        {"mov x0, x1", "ArithLogic op=3 is64=1 set_flags=0 dst=x0 src=zr rhs=x1,lsl#0"},
        {"orr x0, x1, x2, ror #4", "ArithLogic op=3 is64=1 set_flags=0 dst=x0 src=x1 rhs=x2,ror#4"},
        {"mov w0, #0x10001", "ArithLogic op=3 is64=0 set_flags=0 dst=x0 src=zr rhs=#0x10001"},
        {"eor w0, w1, w2, asr #31", "ArithLogic op=4 is64=0 set_flags=0 dst=x0 src=x1 rhs=x2,asr#31"},
        {"bic x0, x1, x2", "ArithLogic op=5 is64=1 set_flags=0 dst=x0 src=x1 rhs=x2,lsl#0"},
        {"bics w0, w1, w2, lsl #1", "ArithLogic op=5 is64=0 set_flags=1 dst=x0 src=x1 rhs=x2,lsl#1"},
        {"orn x0, x1, x2", "ArithLogic op=6 is64=1 set_flags=0 dst=x0 src=x1 rhs=x2,lsl#0"},
        {"mvn w0, w1", "ArithLogic op=6 is64=0 set_flags=0 dst=x0 src=zr rhs=x1,lsl#0"},
        {"eon x0, x1, x2, lsr #8", "ArithLogic op=7 is64=1 set_flags=0 dst=x0 src=x1 rhs=x2,lsr#8"},

        {"movz x0, #0x1234, lsl #16", "MoveWide shift=16 is64=1 invert=0 keep=0 imm16=0x1234 dst=x0"},
        {"mov x3, #0x10000", "MoveWide shift=16 is64=1 invert=0 keep=0 imm16=0x1 dst=x3"},
        {"movn w0, #0", "MoveWide shift=0 is64=0 invert=1 keep=0 imm16=0x0 dst=x0"},
        {"movk x0, #0xbeef, lsl #48", "MoveWide shift=48 is64=1 invert=0 keep=1 imm16=0xbeef dst=x0"},

        {"ubfm x0, x1, #4, #8", "Bitfield immr=4 imms=8 dst=x0 src=x1 is64=1 signed=0 insert=0"},
        {"lsl w0, w1, #3", "Bitfield immr=29 imms=28 dst=x0 src=x1 is64=0 signed=0 insert=0"},
        {"sxtw x0, w1", "Bitfield immr=0 imms=31 dst=x0 src=x1 is64=1 signed=1 insert=0"},
        {"bfi x0, x1, #8, #4", "Bitfield immr=56 imms=3 dst=x0 src=x1 is64=1 signed=0 insert=1"},
        {"extr x0, x1, x2, #12", "Extract lsb=12 dst=x0 rn=x1 rm=x2 is64=1"},
        {"ror w0, w1, #5", "Extract lsb=5 dst=x0 rn=x1 rm=x1 is64=0"},

        {"adr x0, #-4", "SetConstant dst=x0 value=0x7100001230"},
        {"adrp x0, #0x2000", "SetConstant dst=x0 value=0x7100003000"},
        {"adrp x1, #-0x1000", "SetConstant dst=x1 value=0x7100000000"},

        {"lslv x0, x1, x2", "ShiftVar shift=0 dst=x0 rn=x1 rm=x2 is64=1"},
        {"lsr w0, w1, w2", "ShiftVar shift=1 dst=x0 rn=x1 rm=x2 is64=0"},
        {"asrv x0, x1, x2", "ShiftVar shift=2 dst=x0 rn=x1 rm=x2 is64=1"},
        {"rorv w0, w1, w2", "ShiftVar shift=3 dst=x0 rn=x1 rm=x2 is64=0"},

        {"madd x0, x1, x2, x3", "MulAdd dst=x0 rn=x1 rm=x2 ra=x3 is64=1 subtract=0"},
        {"mul w0, w1, w2", "MulAdd dst=x0 rn=x1 rm=x2 ra=zr is64=0 subtract=0"},
        {"msub x0, x1, x2, x3", "MulAdd dst=x0 rn=x1 rm=x2 ra=x3 is64=1 subtract=1"},
        {"mneg x0, x1, x2", "MulAdd dst=x0 rn=x1 rm=x2 ra=zr is64=1 subtract=1"},
        {"smaddl x0, w1, w2, x3", "MulAddLong dst=x0 rn=x1 rm=x2 ra=x3 signed=1 subtract=0"},
        {"smsubl x0, w1, w2, x3", "MulAddLong dst=x0 rn=x1 rm=x2 ra=x3 signed=1 subtract=1"},
        {"umaddl x0, w1, w2, x3", "MulAddLong dst=x0 rn=x1 rm=x2 ra=x3 signed=0 subtract=0"},
        {"umsubl x0, w1, w2, x3", "MulAddLong dst=x0 rn=x1 rm=x2 ra=x3 signed=0 subtract=1"},
        {"umull x0, w1, w2", "MulAddLong dst=x0 rn=x1 rm=x2 ra=zr signed=0 subtract=0"},
        {"smulh x0, x1, x2", "MulHigh dst=x0 rn=x1 rm=x2 signed=1"},
        {"umulh x0, x1, x2", "MulHigh dst=x0 rn=x1 rm=x2 signed=0"},
        {"udiv w0, w1, w2", "Divide dst=x0 rn=x1 rm=x2 is64=0 signed=0"},
        {"sdiv x0, x1, x2", "Divide dst=x0 rn=x1 rm=x2 is64=1 signed=1"},

        {"csel x0, x1, x2, eq", "CondSelect cond=0 dst=x0 rn=x1 rm=x2 is64=1 increment=0 invert=0"},
        {"csinc w0, w1, w2, ne", "CondSelect cond=1 dst=x0 rn=x1 rm=x2 is64=0 increment=1 invert=0"},
        {"csinv x0, x1, x2, hs", "CondSelect cond=2 dst=x0 rn=x1 rm=x2 is64=1 increment=0 invert=1"},
        {"csneg x0, x1, x2, lt", "CondSelect cond=11 dst=x0 rn=x1 rm=x2 is64=1 increment=1 invert=1"},
        {"cset w0, gt", "CondSelect cond=13 dst=x0 rn=zr rm=zr is64=0 increment=1 invert=0"},
        {"csel x0, x1, x2, nv", "CondSelect cond=15 dst=x0 rn=x1 rm=x2 is64=1 increment=0 invert=0"},
        {"ccmp x1, x2, #4, ne", "CondCompare nzcv=4 cond=1 is64=1 negate=0 rn=x1 rhs=x2,lsl#0"},
        {"ccmn w1, #5, #2, ge", "CondCompare nzcv=2 cond=10 is64=0 negate=1 rn=x1 rhs=#0x5"},

        {"clz x0, x1", "BitOp op=0 dst=x0 rn=x1 is64=1"},
        {"rbit w0, w1", "BitOp op=1 dst=x0 rn=x1 is64=0"},
        {"rev x0, x1", "BitOp op=2 dst=x0 rn=x1 is64=1"},
        {"rev w0, w1", "BitOp op=2 dst=x0 rn=x1 is64=0"},
        {"rev16 x0, x1", "BitOp op=3 dst=x0 rn=x1 is64=1"},
        {"rev32 x0, x1", "BitOp op=4 dst=x0 rn=x1 is64=1"},

        {"crc32b w0, w1, w2", "Crc32 size=0 dst=x0 rn=x1 rm=x2 castagnoli=0"},
        {"crc32h w0, w1, w2", "Crc32 size=1 dst=x0 rn=x1 rm=x2 castagnoli=0"},
        {"crc32w w0, w1, w2", "Crc32 size=2 dst=x0 rn=x1 rm=x2 castagnoli=0"},
        {"crc32x w0, w1, x2", "Crc32 size=3 dst=x0 rn=x1 rm=x2 castagnoli=0"},
        {"crc32cb w0, w1, w2", "Crc32 size=0 dst=x0 rn=x1 rm=x2 castagnoli=1"},
        {"crc32ch w0, w1, w2", "Crc32 size=1 dst=x0 rn=x1 rm=x2 castagnoli=1"},
        {"crc32cw w0, w1, w2", "Crc32 size=2 dst=x0 rn=x1 rm=x2 castagnoli=1"},
        {"crc32cx w0, w1, x2", "Crc32 size=3 dst=x0 rn=x1 rm=x2 castagnoli=1"},
    });
}

// size is the log2 of the access bytes: ldrb 0, ldrh 1, ldr w 2, ldr x 3. is64 tells a 64-bit
// destination from a 32-bit one, so ldrsw is size 2 with is64=1 and signed=1. Offsets print as
// 64-bit unsigned values, so #-8 becomes 0xfffffffffffffff8. A plain register offset and lsl #3
// both print as uext64, with #0 or #3.
TEST(Lift, LoadsAndStores) {
    // The mem text shows the addressing form: [x1,#off] for an offset, a trailing ! for pre-index
    // and [x1],#off for post-index. ldar, ldapr and ldapur all set acquire=1, and stlr and stlur
    // set release=1. ldnp and stnp lift exactly like ldp and stp, and an xzr or wzr operand prints
    // as zr.
    expect_lifts({
        {"ldr x0, [x1, #8]", "Load size=3 is64=1 signed=0 acquire=0 dst=x0 mem=[x1,#0x8]"},
        {"ldr x0, [x1, #8]!", "Load size=3 is64=1 signed=0 acquire=0 dst=x0 mem=[x1,#0x8]!"},
        {"ldr x0, [x1], #-8", "Load size=3 is64=1 signed=0 acquire=0 dst=x0 mem=[x1],#0xfffffffffffffff8"},
        {"ldr w0, [sp, #4]", "Load size=2 is64=0 signed=0 acquire=0 dst=x0 mem=[sp,#0x4]"},
        {"ldr x0, [x1, w2, sxtw #3]", "Load size=3 is64=1 signed=0 acquire=0 dst=x0 mem=[x1,x2,sext32#3]"},
        {"ldr x0, [x1, x2, lsl #3]", "Load size=3 is64=1 signed=0 acquire=0 dst=x0 mem=[x1,x2,uext64#3]"},
        {"ldr x0, [x1, x2]", "Load size=3 is64=1 signed=0 acquire=0 dst=x0 mem=[x1,x2,uext64#0]"},
        {"ldr w0, [x1, w2, uxtw]", "Load size=2 is64=0 signed=0 acquire=0 dst=x0 mem=[x1,x2,uext32#0]"},
        {"ldr x0, [sp, x2, sxtx]", "Load size=3 is64=1 signed=0 acquire=0 dst=x0 mem=[sp,x2,sext64#0]"},
        {"ldrb w0, [x1, xzr]", "Load size=0 is64=0 signed=0 acquire=0 dst=x0 mem=[x1,zr,uext64#0]"},
        {"ldr xzr, [x1]", "Load size=3 is64=1 signed=0 acquire=0 dst=zr mem=[x1,#0x0]"},
        {"ldur x0, [x1, #-3]", "Load size=3 is64=1 signed=0 acquire=0 dst=x0 mem=[x1,#0xfffffffffffffffd]"},
        {"ldar x0, [x1]", "Load size=3 is64=1 signed=0 acquire=1 dst=x0 mem=[x1,#0x0]"},
        {"ldapr w0, [sp]", "Load size=2 is64=0 signed=0 acquire=1 dst=x0 mem=[sp,#0x0]"},
        {"ldapur x0, [x1, #-8]", "Load size=3 is64=1 signed=0 acquire=1 dst=x0 mem=[x1,#0xfffffffffffffff8]"},
        {"ldrb w0, [x1, #1]", "Load size=0 is64=0 signed=0 acquire=0 dst=x0 mem=[x1,#0x1]"},
        {"ldurb w0, [x1, #-1]", "Load size=0 is64=0 signed=0 acquire=0 dst=x0 mem=[x1,#0xffffffffffffffff]"},
        {"ldarb w0, [x1]", "Load size=0 is64=0 signed=0 acquire=1 dst=x0 mem=[x1,#0x0]"},
        {"ldaprb w0, [x1]", "Load size=0 is64=0 signed=0 acquire=1 dst=x0 mem=[x1,#0x0]"},
        {"ldapurb w0, [x1, #1]", "Load size=0 is64=0 signed=0 acquire=1 dst=x0 mem=[x1,#0x1]"},
        {"ldrh w0, [x1, #2]", "Load size=1 is64=0 signed=0 acquire=0 dst=x0 mem=[x1,#0x2]"},
        {"ldurh w0, [x1, #1]", "Load size=1 is64=0 signed=0 acquire=0 dst=x0 mem=[x1,#0x1]"},
        {"ldarh w0, [x1]", "Load size=1 is64=0 signed=0 acquire=1 dst=x0 mem=[x1,#0x0]"},
        {"ldaprh w0, [x1]", "Load size=1 is64=0 signed=0 acquire=1 dst=x0 mem=[x1,#0x0]"},
        {"ldapurh w0, [x1, #-2]", "Load size=1 is64=0 signed=0 acquire=1 dst=x0 mem=[x1,#0xfffffffffffffffe]"},
        {"ldrsb x0, [x1]", "Load size=0 is64=1 signed=1 acquire=0 dst=x0 mem=[x1,#0x0]"},
        {"ldrsb w0, [x1, #3]", "Load size=0 is64=0 signed=1 acquire=0 dst=x0 mem=[x1,#0x3]"},
        {"ldursb w0, [x1, #-3]", "Load size=0 is64=0 signed=1 acquire=0 dst=x0 mem=[x1,#0xfffffffffffffffd]"},
        {"ldapursb x0, [x1]", "Load size=0 is64=1 signed=1 acquire=1 dst=x0 mem=[x1,#0x0]"},
        {"ldrsh w0, [x1, #2]", "Load size=1 is64=0 signed=1 acquire=0 dst=x0 mem=[x1,#0x2]"},
        {"ldursh x0, [x1, #1]", "Load size=1 is64=1 signed=1 acquire=0 dst=x0 mem=[x1,#0x1]"},
        {"ldapursh w0, [x1, #2]", "Load size=1 is64=0 signed=1 acquire=1 dst=x0 mem=[x1,#0x2]"},
        {"ldrsw x0, [x1, #4]", "Load size=2 is64=1 signed=1 acquire=0 dst=x0 mem=[x1,#0x4]"},
        {"ldursw x0, [x1, #-4]", "Load size=2 is64=1 signed=1 acquire=0 dst=x0 mem=[x1,#0xfffffffffffffffc]"},
        {"ldapursw x0, [x1, #4]", "Load size=2 is64=1 signed=1 acquire=1 dst=x0 mem=[x1,#0x4]"},

        {"str x0, [x1, #8]", "Store size=3 release=0 src=x0 mem=[x1,#0x8]"},
        {"str wzr, [sp, #-16]!", "Store size=2 release=0 src=zr mem=[sp,#0xfffffffffffffff0]!"},
        {"str x0, [x1, w2, uxtw #3]", "Store size=3 release=0 src=x0 mem=[x1,x2,uext32#3]"},
        {"stur w0, [x1, #-4]", "Store size=2 release=0 src=x0 mem=[x1,#0xfffffffffffffffc]"},
        {"stlr x0, [x1]", "Store size=3 release=1 src=x0 mem=[x1,#0x0]"},
        {"stlur w0, [x1, #4]", "Store size=2 release=1 src=x0 mem=[x1,#0x4]"},
        {"strb w0, [x1], #1", "Store size=0 release=0 src=x0 mem=[x1],#0x1"},
        {"sturb w0, [x1, #-1]", "Store size=0 release=0 src=x0 mem=[x1,#0xffffffffffffffff]"},
        {"stlrb w0, [x1]", "Store size=0 release=1 src=x0 mem=[x1,#0x0]"},
        {"stlurb w0, [x1, #1]", "Store size=0 release=1 src=x0 mem=[x1,#0x1]"},
        {"strh w0, [x1, #2]", "Store size=1 release=0 src=x0 mem=[x1,#0x2]"},
        {"sturh w0, [x1, #1]", "Store size=1 release=0 src=x0 mem=[x1,#0x1]"},
        {"stlrh w0, [x1]", "Store size=1 release=1 src=x0 mem=[x1,#0x0]"},
        {"stlurh w0, [x1, #-2]", "Store size=1 release=1 src=x0 mem=[x1,#0xfffffffffffffffe]"},

        {"ldp x0, x1, [sp], #16", "LoadPair size=3 is64=1 signed=0 rt=x0 rt2=x1 mem=[sp],#0x10"},
        {"ldp w0, w1, [x2, #8]", "LoadPair size=2 is64=0 signed=0 rt=x0 rt2=x1 mem=[x2,#0x8]"},
        {"ldnp x0, x1, [x2]", "LoadPair size=3 is64=1 signed=0 rt=x0 rt2=x1 mem=[x2,#0x0]"},
        {"ldpsw x0, x1, [x2, #-8]!", "LoadPair size=2 is64=1 signed=1 rt=x0 rt2=x1 mem=[x2,#0xfffffffffffffff8]!"},
        {"stp x29, x30, [sp, #-16]!", "StorePair size=3 rt=x29 rt2=x30 mem=[sp,#0xfffffffffffffff0]!"},
        {"stp w0, wzr, [x2]", "StorePair size=2 rt=x0 rt2=zr mem=[x2,#0x0]"},
        {"stnp x0, x1, [x2, #16]", "StorePair size=3 rt=x0 rt2=x1 mem=[x2,#0x10]"},
    });
}

// Every ordering variant and size of the atomic families.
TEST(Lift, Atomics) {
    // Each atomic family with the op number its AtomicRmw row must carry. cas gets -1 and expects
    // CompareSwap, which has no op field.
    struct Family {
        const char* name;
        int op;
    };
    // The eight load-op families take 0 to 7 in order, and swp takes 8.
    const Family families[] = {{"ldadd", 0}, {"ldclr", 1}, {"ldeor", 2}, {"ldset", 3}, {"ldsmax", 4},
                               {"ldsmin", 5}, {"ldumax", 6}, {"ldumin", 7}, {"swp", 8}, {"cas", -1}};
    // A width is a mnemonic suffix, a register letter and the size expected for them.
    struct Width {
        const char* suffix;
        char reg;
        int size;
    };
    // No suffix with x registers is size 3 and with w registers size 2; b is 0 and h is 1.
    const Width widths[] = {{"", 'x', 3}, {"", 'w', 2}, {"b", 'w', 0}, {"h", 'w', 1}};
    std::vector<LiftCase> cases;
    for (const Family& family : families) {
        // All four ordering suffixes must give the same text, so the ordering does not show in the
        // lifted op.
        for (const char* order : {"", "a", "al", "l"}) {
            for (const Width& width : widths) {
                // For example, swp with al and b makes "swpalb w0, w1, [x2]", expected as
                // AtomicRmw size=0 op=8. The loops build 10 × 4 × 4 = 160 rows.
                std::string line = fmt::format("{}{}{} {}0, {}1, [x2]", family.name, order, width.suffix, width.reg,
                                               width.reg);
                std::string expected = family.op < 0
                                           ? fmt::format("CompareSwap size={}", width.size)
                                           : fmt::format("AtomicRmw size={} op={}", width.size, family.op);
                // Every generated row has rs from register 0, rt from register 1, and base x2 with
                // no offset.
                cases.push_back({line, expected + " rs=x0 rt=x1 mem=[x2,#0x0]"});
            }
        }
    }
    // stadd names no destination register, and its row expects rt=zr.
    cases.push_back({"stadd w0, [sp]", "AtomicRmw size=2 op=0 rs=x0 rt=zr mem=[sp,#0x0]"});
    // An explicit xzr as the second casal operand also shows as rt=zr.
    cases.push_back({"casal x3, xzr, [x4]", "CompareSwap size=3 rs=x3 rt=zr mem=[x4,#0x0]"});
    // All 162 rows are assembled in one llvm-mc run.
    expect_lifts(cases);
}

// Branch targets are case_address plus the offset: b #8 gives 0x7100001234 + 8 = 0x710000123c,
// cbnz #-8 gives 0x710000122c, and b.le #-0x1234 lands on 0x7100000000. form tells the kinds
// apart: 0 for b.cond with its cond, 1 for cbz and cbnz (negate set on cbnz), and 2 for tbz and
// tbnz with the tested bit. ret on x30, implied or written, and retaa and retab give
// FunctionReturn. ret x1 is only a RegisterBranch.
TEST(Lift, BranchesAndSystem) {
    // udf, brk and hlt all become TrapInstruction with their immediate, both counter registers
    // give CounterRead, and tpidrro_el0 sets read_only=1. Hints, isb, prefetches, xpaci, xpaclri,
    // pacibsp, autibsp and the dc and ic rows that take an address register lift to Nop. Full dmb
    // and dsb barriers become Fence, while ishld, ishst and oshld are Nop. dc zva, ic iallu and
    // tlbi stay Unhandled, and yield, wfe and wfi number their WaitHint 1 to 3.
    expect_lifts({
        {"b #8", "DirectBranch target=0x710000123c"},
        {"b #0", "DirectBranch target=0x7100001234"},
        {"bl #-4", "DirectCall target=0x7100001230"},
        {"b.ne #16", "ConditionalBranch form=0 cond=1 target=0x7100001244"},
        {"b.le #-0x1234", "ConditionalBranch form=0 cond=13 target=0x7100000000"},
        {"cbz w0, #8", "ConditionalBranch form=1 reg=x0 is64=0 negate=0 target=0x710000123c"},
        {"cbnz x1, #-8", "ConditionalBranch form=1 reg=x1 is64=1 negate=1 target=0x710000122c"},
        {"tbz w0, #3, #8", "ConditionalBranch form=2 bit=3 reg=x0 negate=0 target=0x710000123c"},
        {"tbnz x5, #63, #-4", "ConditionalBranch form=2 bit=63 reg=x5 negate=1 target=0x7100001230"},
        {"br x16", "RegisterBranch reg=x16"},
        {"blr x8", "RegisterCall reg=x8"},
        {"ret", "FunctionReturn"},
        {"ret x30", "FunctionReturn"},
        {"ret x1", "RegisterBranch reg=x1"},
        {"retaa", "FunctionReturn"},
        {"retab", "FunctionReturn"},

        {"svc #0x27", "SupervisorCall imm16=0x27"},
        {"udf #1", "TrapInstruction imm16=0x1"},
        {"brk #0xf000", "TrapInstruction imm16=0xf000"},
        {"hlt #0x3", "TrapInstruction imm16=0x3"},
        {"mrs x0, cntpct_el0", "CounterRead reg=x0"},
        {"mrs x1, cntvct_el0", "CounterRead reg=x1"},
        {"mrs xzr, cntvct_el0", "CounterRead reg=zr"},
        {"mrs x0, tpidr_el0", "ReadThreadPointer dst=x0 read_only=0"},
        {"mrs x2, tpidrro_el0", "ReadThreadPointer dst=x2 read_only=1"},

        {"nop", "Nop"},
        {"sev", "Nop"},
        {"sevl", "Nop"},
        {"hint #0x22", "Nop"},
        {"isb", "Nop"},
        {"prfm pldl1keep, [x0, #8]", "Nop"},
        {"prfm pstl2strm, [x0, x1, lsl #3]", "Nop"},
        {"prfm pldl1keep, #8", "Nop"},
        {"prfum pldl1keep, [x0, #-1]", "Nop"},
        {"xpaci x0", "Nop"},
        {"xpaclri", "Nop"},
        {"pacibsp", "Nop"},
        {"autibsp", "Nop"},
        {"dmb ish", "Fence"},
        {"dmb sy", "Fence"},
        {"dsb ish", "Fence"},
        {"dmb ishld", "Nop"},
        {"dmb ishst", "Nop"},
        {"dsb oshld", "Nop"},
        {"dc civac, x0", "Nop"},
        {"dc cvau, x1", "Nop"},
        {"dc cvac, x2", "Nop"},
        {"ic ivau, x0", "Nop"},
        {"dc zva, x0", "Unhandled"},
        {"ic iallu", "Unhandled"},
        {"tlbi vmalle1", "Unhandled"},

        {"yield", "WaitHint hint=1"},
        {"wfe", "WaitHint hint=2"},
        {"wfi", "WaitHint hint=3"},
    });
}

// FpBinary's op runs fadd 0, fsub 1, fmul 2, fdiv 3, fmax 4, fmin 5, fmaxnm 6, fminnm 7, fnmul 8
// and fabd 9. FpUnary has fneg 0, fabs 1, fsqrt 2, frintm 3, frintp 4, frintz 5 and frinta 7,
// while frintn, frintx and frinti share 6. In FpMulAdd, fmsub negates only the product, fnmsub
// only the addend, and fnmadd both. fcmpe lifts like fcmp, and a compare with #0.0 has
// with_register=0 and shows vm=v0.
TEST(Lift, ScalarFloatingPoint) {
    // VecSetConstant values are whole-register bits with leading zeros dropped. fmov s0, #1.0 is
    // 0x3f800000; .4s repeats it in four lanes, while .2s fills only the low 64 bits. movi v0.4s,
    // #0xff, lsl #8 puts 0x0000ff00 in each lane, and msl #16 on 0x12 shifts in ones to give
    // 0x0012ffff. mvni inverts, so #0x12, msl #8 gives ~0x000012ff = 0xffffed00. An orr of a
    // register with itself is VecMove, size 4 for 16b and 3 for 8b.
    expect_lifts({
        {"fadd s0, s1, s2", "FpBinary vd=v0 vn=v1 vm=v2 op=0 double=0"},
        {"fsub d3, d4, d5", "FpBinary vd=v3 vn=v4 vm=v5 op=1 double=1"},
        {"fmul s0, s1, s2", "FpBinary vd=v0 vn=v1 vm=v2 op=2 double=0"},
        {"fdiv d0, d1, d2", "FpBinary vd=v0 vn=v1 vm=v2 op=3 double=1"},
        {"fmax s0, s1, s2", "FpBinary vd=v0 vn=v1 vm=v2 op=4 double=0"},
        {"fmin d0, d1, d2", "FpBinary vd=v0 vn=v1 vm=v2 op=5 double=1"},
        {"fmaxnm s0, s1, s2", "FpBinary vd=v0 vn=v1 vm=v2 op=6 double=0"},
        {"fminnm d0, d1, d2", "FpBinary vd=v0 vn=v1 vm=v2 op=7 double=1"},
        {"fnmul s0, s1, s2", "FpBinary vd=v0 vn=v1 vm=v2 op=8 double=0"},
        {"fabd d31, d30, d29", "FpBinary vd=v31 vn=v30 vm=v29 op=9 double=1"},
        {"fmadd d0, d1, d2, d3", "FpMulAdd vd=v0 vn=v1 vm=v2 va=v3 double=1 negate_addend=0 negate_product=0"},
        {"fmsub s0, s1, s2, s3", "FpMulAdd vd=v0 vn=v1 vm=v2 va=v3 double=0 negate_addend=0 negate_product=1"},
        {"fnmadd d0, d1, d2, d3", "FpMulAdd vd=v0 vn=v1 vm=v2 va=v3 double=1 negate_addend=1 negate_product=1"},
        {"fnmsub s0, s1, s2, s3", "FpMulAdd vd=v0 vn=v1 vm=v2 va=v3 double=0 negate_addend=1 negate_product=0"},
        {"fneg s0, s1", "FpUnary vd=v0 vn=v1 op=0 double=0"},
        {"fabs d0, d1", "FpUnary vd=v0 vn=v1 op=1 double=1"},
        {"fsqrt s0, s1", "FpUnary vd=v0 vn=v1 op=2 double=0"},
        {"frintm d0, d1", "FpUnary vd=v0 vn=v1 op=3 double=1"},
        {"frintp s0, s1", "FpUnary vd=v0 vn=v1 op=4 double=0"},
        {"frintz d0, d1", "FpUnary vd=v0 vn=v1 op=5 double=1"},
        {"frintn s0, s1", "FpUnary vd=v0 vn=v1 op=6 double=0"},
        {"frintx d0, d1", "FpUnary vd=v0 vn=v1 op=6 double=1"},
        {"frinti s0, s1", "FpUnary vd=v0 vn=v1 op=6 double=0"},
        {"frinta d0, d1", "FpUnary vd=v0 vn=v1 op=7 double=1"},
        {"fcvt d0, s1", "FpConvert vd=v0 vn=v1 to_double=1"},
        {"fcvt s0, d1", "FpConvert vd=v0 vn=v1 to_double=0"},
        {"fcmp s0, s1", "FpCompare vn=v0 double=0 with_register=1 vm=v1"},
        {"fcmpe d0, #0.0", "FpCompare vn=v0 double=1 with_register=0 vm=v0"},
        {"fcmp d2, d3", "FpCompare vn=v2 double=1 with_register=1 vm=v3"},
        {"fccmp s0, s1, #4, eq", "FpCondCompare vn=v0 vm=v1 nzcv=4 cond=0 double=0"},
        {"fccmpe d0, d1, #15, vs", "FpCondCompare vn=v0 vm=v1 nzcv=15 cond=6 double=1"},
        {"fcsel d0, d1, d2, mi", "FpCondSelect vd=v0 vn=v1 vm=v2 cond=4 double=1"},
        {"scvtf d0, x1, #4", "IntToFp vd=v0 fbits=4 src=x1 src64=1 double=1 signed=1"},
        {"scvtf s0, w1", "IntToFp vd=v0 fbits=0 src=x1 src64=0 double=0 signed=1"},
        {"scvtf s0, x1", "IntToFp vd=v0 fbits=0 src=x1 src64=1 double=0 signed=1"},
        {"ucvtf s0, w1, #8", "IntToFp vd=v0 fbits=8 src=x1 src64=0 double=0 signed=0"},
        {"ucvtf d0, wzr", "IntToFp vd=v0 fbits=0 src=zr src64=0 double=1 signed=0"},
        {"fcvtzs w0, s1", "FpToInt vn=v1 dst=x0 dst64=0 double=0 signed=1"},
        {"fcvtzu x0, d1", "FpToInt vn=v1 dst=x0 dst64=1 double=1 signed=0"},

        {"fmov s0, w1", "GprToVec vreg=v0 size=2 src=x1"},
        {"fmov d0, xzr", "GprToVec vreg=v0 size=3 src=zr"},
        {"fmov s0, s1", "VecMove vd=v0 vn=v1 size=2"},
        {"fmov d0, d1", "VecMove vd=v0 vn=v1 size=3"},
        {"fmov s0, #1.0", "VecSetConstant vreg=v0 value=0x3f800000"},
        {"fmov d0, #-2.5", "VecSetConstant vreg=v0 value=0xc004000000000000"},
        {"fmov v0.4s, #1.0", "VecSetConstant vreg=v0 value=0x3f8000003f8000003f8000003f800000"},
        {"fmov v0.2s, #0.5", "VecSetConstant vreg=v0 value=0x3f0000003f000000"},
        {"fmov v0.2d, #2.0", "VecSetConstant vreg=v0 value=0x40000000000000004000000000000000"},
        {"fmov w0, s1", "VecToGpr vreg=v1 size=2 lane=0 dst=x0"},
        {"fmov x0, d1", "VecToGpr vreg=v1 size=3 lane=0 dst=x0"},
        {"fmov x0, v1.d[1]", "VecToGpr vreg=v1 size=3 lane=1 dst=x0"},
        {"umov w0, v1.b[3]", "VecToGpr vreg=v1 size=0 lane=3 dst=x0"},
        {"umov w0, v1.h[7]", "VecToGpr vreg=v1 size=1 lane=7 dst=x0"},
        {"mov w0, v1.s[2]", "VecToGpr vreg=v1 size=2 lane=2 dst=x0"},
        {"mov x0, v1.d[1]", "VecToGpr vreg=v1 size=3 lane=1 dst=x0"},

        {"movi d0, #0xff00ff00ff00ff00", "VecSetConstant vreg=v0 value=0xff00ff00ff00ff00"},
        {"movi v0.4s, #0xff, lsl #8", "VecSetConstant vreg=v0 value=0xff000000ff000000ff000000ff00"},
        {"movi v0.2s, #0xff, lsl #8", "VecSetConstant vreg=v0 value=0xff000000ff00"},
        {"movi v0.16b, #0x41", "VecSetConstant vreg=v0 value=0x41414141414141414141414141414141"},
        {"movi v0.8b, #0x41", "VecSetConstant vreg=v0 value=0x4141414141414141"},
        {"movi v0.4h, #0x12, lsl #8", "VecSetConstant vreg=v0 value=0x1200120012001200"},
        {"movi v0.4s, #0x12, msl #16", "VecSetConstant vreg=v0 value=0x12ffff0012ffff0012ffff0012ffff"},
        {"movi v0.2d, #0xffff0000ffff0000", "VecSetConstant vreg=v0 value=0xffff0000ffff0000ffff0000ffff0000"},
        {"mvni v0.4s, #0xff, lsl #8", "VecSetConstant vreg=v0 value=0xffff00ffffff00ffffff00ffffff00ff"},
        {"mvni v0.8h, #0x1", "VecSetConstant vreg=v0 value=0xfffefffefffefffefffefffefffefffe"},
        {"mvni v0.2s, #0x12, msl #8", "VecSetConstant vreg=v0 value=0xffffed00ffffed00"},

        {"and v0.16b, v1.16b, v2.16b", "VecLogic vd=v0 vn=v1 vm=v2 op=2 full=1"},
        {"orr v0.8b, v1.8b, v2.8b", "VecLogic vd=v0 vn=v1 vm=v2 op=3 full=0"},
        {"eor v0.16b, v1.16b, v2.16b", "VecLogic vd=v0 vn=v1 vm=v2 op=4 full=1"},
        {"bic v0.8b, v1.8b, v2.8b", "VecLogic vd=v0 vn=v1 vm=v2 op=5 full=0"},
        {"orn v0.16b, v1.16b, v2.16b", "VecLogic vd=v0 vn=v1 vm=v2 op=6 full=1"},
        {"orr v0.16b, v1.16b, v1.16b", "VecMove vd=v0 vn=v1 size=4"},
        {"mov v0.8b, v1.8b", "VecMove vd=v0 vn=v1 size=3"},
        {"bsl v0.16b, v1.16b, v2.16b", "VecBitSelect vd=v0 vn=v1 vm=v2 selector=0 full=1"},
        {"bit v0.16b, v1.16b, v2.16b", "VecBitSelect vd=v0 vn=v1 vm=v2 selector=1 full=1"},
        {"bif v0.8b, v1.8b, v2.8b", "VecBitSelect vd=v0 vn=v1 vm=v2 selector=2 full=0"},

        {"ldr q0, [x1, #16]", "VecLoad vreg=v0 size=4 mem=[x1,#0x10]"},
        {"ldr b0, [x1]", "VecLoad vreg=v0 size=0 mem=[x1,#0x0]"},
        {"ldr h0, [x1, x2, lsl #1]", "VecLoad vreg=v0 size=1 mem=[x1,x2,uext64#1]"},
        {"ldr s0, [sp, #4]", "VecLoad vreg=v0 size=2 mem=[sp,#0x4]"},
        {"ldr d0, [x1], #8", "VecLoad vreg=v0 size=3 mem=[x1],#0x8"},
        {"ldur q0, [x1, #-16]", "VecLoad vreg=v0 size=4 mem=[x1,#0xfffffffffffffff0]"},
        {"str q0, [sp, #-32]!", "VecStore vreg=v0 size=4 mem=[sp,#0xffffffffffffffe0]!"},
        {"str s1, [x0, w1, sxtw #2]", "VecStore vreg=v1 size=2 mem=[x0,x1,sext32#2]"},
        {"stur d1, [x0, #-8]", "VecStore vreg=v1 size=3 mem=[x0,#0xfffffffffffffff8]"},
        {"ldp q0, q1, [sp, #32]", "VecLoadPair vt=v0 vt2=v1 size=4 mem=[sp,#0x20]"},
        {"ldp s0, s1, [x0]", "VecLoadPair vt=v0 vt2=v1 size=2 mem=[x0,#0x0]"},
        {"ldnp d0, d1, [x0]", "VecLoadPair vt=v0 vt2=v1 size=3 mem=[x0,#0x0]"},
        {"stp d8, d9, [sp, #-16]!", "VecStorePair vt=v8 vt2=v9 size=3 mem=[sp,#0xfffffffffffffff0]!"},
        {"stnp q0, q1, [x0]", "VecStorePair vt=v0 vt2=v1 size=4 mem=[x0,#0x0]"},
    });
}

// What the runtime's unhandled entry receives: unlisted mnemonics, listed ones
// with other operand shapes, and the families left out on purpose.
TEST(Lift, DeclinedBecomeUnhandled) {
    // Each line must lift to plain Unhandled through lift_word, which turns Declined into
    // Unhandled. Listed mnemonics decline only in some shapes. fcvtzs w0, s1 lifts, but not with
    // #1 or #4 fractional bits. scvtf d0, x1, #4 lifts while scvtf s0, x1, #4 does not. fmov d0,
    // xzr lifts while fmov v0.d[1], x1, which writes the upper lane, does not.
    std::vector<LiftCase> cases;
    // Half-precision forms decline throughout, scalar and vector, while the same operations on s
    // and d registers lift. Likewise paciasp and autiasp decline, although pacibsp and autibsp
    // lift to Nop.
    for (const char* line : {
             // PC-relative literal loads
             "ldr x0, #8", "ldrsw x0, #8", "ldr q0, #8", "ldr s0, #-8",
             // exclusive, LORegion and unprivileged loads and stores
             "ldxr x0, [x1]", "ldaxr w0, [x1]", "stxr w2, x0, [x1]", "stlxr w2, x0, [x1]",
             "ldxp x0, x1, [x2]", "ldaxp w0, w1, [x2]", "stxp w3, x0, x1, [x2]", "stlxp w3, x0, x1, [x2]",
             "ldxrb w0, [x1]", "ldaxrh w0, [x1]", "stxrb w2, w0, [x1]", "stlxrh w2, w0, [x1]",
             "ldlar x0, [x1]", "ldlarb w0, [x1]", "stllr x0, [x1]", "stllrh w0, [x1]",
             "ldtr x0, [x1]", "ldtrsb x0, [x1]", "sttr x0, [x1]", "sttrb w0, [x1]",
             // pair compare-and-swap, CLREX, CLS, SMOV
             "casp x0, x1, x2, x3, [x4]", "caspal w0, w1, w2, w3, [x4]", "clrex", "cls x0, x1", "smov x0, v1.b[1]",
             // system registers and exception levels
             "msr tpidr_el0, x0", "mrs x0, fpcr", "mrs x0, nzcv", "mrs x0, tpidr_el1", "hvc #0", "smc #0",
             // authenticated branches other than RETAA and RETAB, PACIASP and AUTIASP
             "braa x0, x1", "brab x0, x1", "blraa x0, x1", "braaz x0", "blrabz x0", "paciasp", "autiasp",
             // half precision
             "fadd h0, h1, h2", "fmov h0, w1", "fmov w0, h1", "fcvt h0, s1", "fcvt s0, h1", "scvtf h0, w1",
             "fcmp h0, h1", "fcvtzs w0, h1", "fadd v0.8h, v1.8h, v2.8h", "fabs v0.4h, v1.4h", "fmov v0.8h, #1.0",
             "fmlal v0.2s, v1.2h, v2.2h",
             // vector register compares, whole-register LD1 and ST1, fixed-point vector conversions
             "cmeq v0.16b, v1.16b, v2.16b", "cmgt v0.4s, v1.4s, v2.4s", "ld1 {v0.16b}, [x0]", "st1 {v0.16b}, [x0]",
             "ld1 {v0.4s, v1.4s}, [x0]", "scvtf v0.4s, v1.4s, #3", "ucvtf v0.2d, v1.2d, #3", "fcvtzs v0.4s, v1.4s, #3",
             // LD1, LD1R and ST1 with a register post-increment
             "ld1 {v0.s}[1], [x0], x2", "ld1r {v0.4s}, [x0], x2", "st1 {v0.s}[1], [x0], x2",
             // listed mnemonics with other operand shapes
             "add d0, d1, d2", "scvtf s0, x1, #4", "fcvtzs w0, s1, #4", "fmov v0.d[1], x1", "frinta v0.4s, v1.4s",
             "bic v0.4s, #0xff", "orr v0.8h, #0x1, lsl #8", "shl d0, d1, #3", "cmeq d0, d1, #0",
             // unlisted mnemonics
             "adc x0, x1, x2", "mla v0.4s, v1.4s, v2.4s", "tbl v0.16b, {v1.16b}, v2.16b", "aese v0.16b, v1.16b",
             "fcvtzs w0, s1, #1", "fcvtas w0, s1"}) {
        // Nothing but the kind shows for these, so each row expects the bare word Unhandled.
        cases.push_back({line, "Unhandled"});
    }
    expect_lifts(cases);
}

// These two words go to lift_word directly, bypassing expect_lifts and llvm-mc, and only the kind
// is checked.
TEST(Lift, UndecodableWordsAreUnhandled) {
    for (std::uint32_t word : {0xffffffffu, 0x04000000u}) {
        EXPECT_EQ(lift_word(word, case_address).kind, OpKind::Unhandled) << fmt::format("{:#010x}", word);
    }
}

}  // namespace
}  // namespace vantorel::testing
