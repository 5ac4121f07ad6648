// Whole guest functions as Rust text: the straight-line and block-loop forms,
// branches inside and out of the function, calls, jump tables and probes.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/assemble.hpp"  // the snippet assembler, with labels and a base address
#include "recomp/function_context.hpp"
#include "recomp/rust_function.hpp"

namespace vantorel::testing {
namespace {

// Snippets are assembled at this address, so the addresses in the expected Rust text are offsets
// from it. For example, 0x7100001004 is kBase + 4, and the function for kBase is named
// f_7100001000.
constexpr std::uint64_t kBase = 0x7100001000;

// Every generated function begins with this text. It rebinds c to a mutable reference. When resume
// is nonzero, it hands that address to rt::vantorel_miss and returns, so entry at an arbitrary
// address is left to the runtime.
const std::string kPrologue =
    "    let c = unsafe { &mut *c };\n    if resume != 0 {\n        rt::vantorel_miss(c, resume);\n"
    "        return;\n    }\n";

// The symbol is f_ followed by the start in lower-case hex without a 0x prefix. This is the same
// naming the direct calls use, as in f_7200000040 in the calls test.
std::string header(std::uint64_t start) {
    return "#[unsafe(no_mangle)]\npub unsafe extern \"C\" fn f_" + fmt::format("{:x}", start) +
           "(c: *mut Cpu, resume: u64) {\n" + kPrologue;
}

// Guest code assembled at kBase, with known functions and PLT redirects given by the test.
struct Guest {
    // Word i sits at kBase + 4 * i.
    std::vector<std::uint32_t> words;
    // Maps a branch target, such as a stub address, to the address it is bound to. A target with
    // no entry resolves to itself.
    std::map<std::uint64_t, std::uint64_t> redirects;
    // Resolved addresses listed here count as known functions, so calls to them become direct
    // calls.
    std::vector<std::uint64_t> known;
    std::vector<std::uint64_t> probes;

    // The callbacks capture this, so the Guest must outlive the returned questions. function_text
    // keeps the Guest alive for the whole call.
    recomp::GuestQuestions questions() const {
        recomp::GuestQuestions q;
        q.read_word = [this](std::uint64_t address) -> std::uint32_t {
            // The index is computed before the range test. An address below kBase wraps to a huge
            // index, but the address >= kBase test still rejects it. Addresses round down, so
            // kBase + 6 reads word 1, and anything outside the snippet reads as 0.
            const std::uint64_t index = (address - kBase) / 4;
            return address >= kBase && index < words.size() ? words[index] : 0;
        };
        // Applies the redirect first and then checks the result against known. For example, kBase
        // + 0x100 becomes 0x7200000040, which is known, giving Resolved{true, 0x7200000040}. kBase
        // + 0x204 becomes 0x7240000080, which is not known.
        q.resolve = [this](std::uint64_t target) {
            auto found = redirects.find(target);
            const std::uint64_t address = found == redirects.end() ? target : found->second;
            const bool is_known = std::find(known.begin(), known.end(), address) != known.end();
            return recomp::Resolved{is_known, address};
        };
        // A linear search, so listing an address twice has no extra effect.
        q.is_probe = [this](std::uint64_t address) {
            return std::find(probes.begin(), probes.end(), address) != probes.end();
        };
        return q;
    }
};

// The range length always covers every assembled word, even when start is moved inside the
// snippet. With start = kBase + 4 and four words, the range still has len 16.
std::string function_text(const Guest& guest, const analysis::Cfg& cfg, std::uint64_t start = kBase) {
    analysis::FunctionRange range;
    range.start = start;
    // Four words give a length of 16 bytes.
    range.len = guest.words.size() * 4;
    std::string out;
    recomp::write_rust_function(out, range, cfg, guest.questions());
    return out;
}

// Each pair is (block start, length in bytes); for example {kBase, 8} is two instructions. Jump
// tables stay empty unless a test adds them.
analysis::Cfg blocks(std::vector<std::pair<std::uint64_t, std::uint64_t>> list) {
    analysis::Cfg cfg;
    cfg.blocks = std::move(list);
    return cfg;
}

// A single block that ends in a return needs no block loop. RET becomes a store of x[30] into pc
// followed by return.
TEST(RustFunction, OneBlockEndingInReturnIsStraightLine) {
    Guest guest{assemble_words("mov x0, #1\nret\n", kBase)};
    EXPECT_EQ(function_text(guest, blocks({{kBase, 8}})),
              header(kBase) +
                  "                c.x[0] = 0x1u64;\n"
                  "                c.pc = c.x[30]; return;\n"
                  "}\n");
}

// A branch back to the entry block needs the loop form. The branch becomes b = 0, which re-enters
// arm 0 on the next iteration. The add's own let b is scoped inside its braces, so it does not
// touch the loop variable.
TEST(RustFunction, LoopToTheEntryUsesTheBlockLoop) {
    Guest guest{assemble_words("start:\nadd x0, x0, #1\nb start\n", kBase)};
    EXPECT_EQ(function_text(guest, blocks({{kBase, 8}})),
              header(kBase) +
                  "    let mut b: u32 = 0;\n    loop {\n        match b {\n"
                  "            0 => {\n"
                  "                { let a = c.x[0]; let b = 0x1u64; c.x[0] = a.wrapping_add(b); }\n"
                  "                b = 0;\n"
                  "            }\n"
                  "            _ => unreachable!(),\n        }\n    }\n}\n");
}

// A branch to its own address becomes a trap carrying that address instead of a loop.
TEST(RustFunction, BranchToItselfTraps) {
    Guest guest{assemble_words("b .\n", kBase)};
    const std::string text = function_text(guest, blocks({{kBase, 4}}));
    EXPECT_NE(text.find("                rt::vantorel_trap(c, 0x7100001000, rt::TRAP_SELF_LOOP); return;\n"),
              std::string::npos)
        << text;
    // The absence of "b = 0;" confirms the self-branch is not also emitted as a loop edge.
    EXPECT_EQ(text.find("b = 0;"), std::string::npos) << text;
}

TEST(RustFunction, CallsGoDirectlyToKnownFunctionsThroughTheirStubs) {
    // bl to a stub whose bound target is sampled, bl to a stub bound elsewhere,
    // blr, and a tail branch out of the function.
    Guest guest{assemble_words("bl #0x100\nbl #0x200\nblr x3\nb #0x300\n", kBase)};
    // bl #0x100 at kBase targets kBase + 0x100, and bl #0x200 at kBase + 4 targets kBase + 0x204.
    // Only the first redirect lands on a known address, so only the first call is direct.
    guest.redirects = {{kBase + 0x100, 0x7200000040}, {kBase + 0x204, 0x7240000080}};
    // b #0x300 at kBase + 0xc reaches kBase + 0x30c, which is known. This makes it a direct tail
    // call followed by return. blr x3 has no static target and goes through rt::vantorel_call with
    // t. Each call first sets x30 to the address after the call.
    guest.known = {0x7200000040, kBase + 0x30c};
    EXPECT_EQ(function_text(guest, blocks({{kBase, 16}})),
              header(kBase) +
                  "                c.x[30] = 0x7100001004; unsafe { f_7200000040(c, 0) };\n"
                  "                c.x[30] = 0x7100001008; unsafe { rt::vantorel_call(c, 0x7240000080) };\n"
                  "                let t = c.x[3]; c.x[30] = 0x710000100c; unsafe { rt::vantorel_call(c, t) };\n"
                  "                unsafe { f_710000130c(c, 0) }; return;\n"
                  "}\n");
}

TEST(RustFunction, BlocksBranchAndFallThroughByNumber) {
    // 0: cbz to 2; 1: falls into 2; 2: b.ne out of the function, else falls off the end.
    Guest guest{assemble_words("cbz w1, two\nadd x0, x0, #1\ntwo:\ntbnz x2, #40, #0x100\n", kBase)};
    // The probe address is the start of block 1, so the probe call comes before that block's add.
    // cbz tests only the low 32 bits of x1 because the operand is w1. tbnz at kBase + 8 targets
    // kBase + 0x108, which is outside the function. The fall-through at kBase + 0xc is past the
    // end, so both paths leave through rt::vantorel_call and return.
    guest.probes = {kBase + 4};
    const std::string text = function_text(guest, blocks({{kBase, 4}, {kBase + 4, 4}, {kBase + 8, 4}}));
    EXPECT_EQ(text,
              header(kBase) +
                  "    let mut b: u32 = 0;\n    loop {\n        match b {\n"
                  "            0 => {\n"
                  "                if (c.x[1] as u32 as u64) == 0 { b = 2; } else { b = 1; }\n"
                  "            }\n"
                  "            1 => {\n"
                  "                unsafe { rt::vantorel_probe(c, 0x7100001004) };\n"
                  "                { let a = c.x[0]; let b = 0x1u64; c.x[0] = a.wrapping_add(b); }\n"
                  "                b = 2;\n"
                  "            }\n"
                  "            2 => {\n"
                  "                if (c.x[2] >> 40) & 1 != 0 { unsafe { rt::vantorel_call(c, 0x7100001108) }; return; }"
                  " else { unsafe { rt::vantorel_call(c, 0x710000100c) }; return; }\n"
                  "            }\n"
                  "            _ => unreachable!(),\n        }\n    }\n}\n");
}

TEST(RustFunction, JumpTableArmsOnlyForTargetsThatStartBlocks) {
    Guest guest{assemble_words("br x1\nret\nret\n", kBase)};
    analysis::Cfg cfg = blocks({{kBase, 4}, {kBase + 4, 4}, {kBase + 8, 4}});
    analysis::JumpTable table;
    table.site = kBase;
    // The targets are: block 2; an address outside the function; block 1; block 2 again; and kBase
    // + 6, which lies inside block 1 but does not start it. Only the two block starts get arms.
    // Each appears once, in ascending address order, and any other value goes to
    // rt::vantorel_miss.
    table.targets = {kBase + 8, 0x7100009000, kBase + 4, kBase + 8, kBase + 6};
    cfg.jump_tables.push_back(table);
    const std::string text = function_text(guest, cfg);
    EXPECT_NE(text.find("                b = match c.x[1] { 0x7100001004 => 1, 0x7100001008 => 2, "
                        "t => { rt::vantorel_miss(c, t); return; } };\n"),
              std::string::npos)
        << text;
}

TEST(RustFunction, EntryInsideTheFunctionStartsAtItsBlock) {
    // The function starts at its second block; an indirect branch without table
    // leaves through the runtime; an unhandled word goes to the runtime.
    Guest guest{assemble_words("br x16\nldxr x0, [x1]\nsvc #0x27\nret\n", kBase)};
    // Starting at kBase + 4 makes block 1 the first arm taken, while block 0 is still emitted. br
    // x16 has no jump table, so it leaves through rt::vantorel_call. ldxr is not lifted and falls
    // to rt::vantorel_unhandled with its address and word. svc #0x27 appears as decimal 39.
    const std::string text = function_text(guest, blocks({{kBase, 4}, {kBase + 4, 12}}), kBase + 4);
    EXPECT_NE(text.find("    let mut b: u32 = 1;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("                let t = c.x[16]; unsafe { rt::vantorel_call(c, t) }; return;\n"),
              std::string::npos);
    // The word is read back from the assembled snippet, so the test does not depend on a
    // hand-written encoding.
    EXPECT_NE(text.find(fmt::format("                rt::vantorel_unhandled(c, 0x7100001004, {:#x});\n", guest.words[1])),
              std::string::npos);
    EXPECT_NE(text.find("                unsafe { rt::vantorel_svc(c, 0x7100001008, 39) };\n"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::testing
