// Every integer, memory and atomic form, compiled alone into a function
// (the instruction, then RET) and run from many register, flag and memory
// states, against unicorn running the same word: X0-X30, SP, NZCV and the
// data region must agree. Compares followed by every condition that reads
// them run the same way, as functions of two instructions and RET.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assemble.hpp"
#include "guest_code.hpp"
#include "recomp/lift.hpp"
#include "run_program.hpp"
#include "runtime/session.hpp"

namespace vantorel {
namespace {

// Form i is compiled and run at kCode + i * kStride in both the compiled code and the reference
// emulator.
constexpr std::uint64_t kCode = 0x71'0000'0000;
constexpr std::uint64_t kStride = 16;  // the instructions (up to three), RET, padding
// The data region is 64 KiB. It is mapped at this address in both the session window and the
// reference emulator.
constexpr std::uint64_t kData = 0x1000'0000;
constexpr std::uint64_t kDataSize = 0x10000;
// The reference emulator maps a second copy of the data region at kData + kHighAlias. A
// high-address form writes and reads that copy there, while the compiled code uses its window at
// kData.
constexpr std::uint64_t kHighAlias = 0x80'0000'0000;  // above the 39 bits guest addresses keep
constexpr std::uint32_t kRet = 0xd65f03c0;
// Each form runs from up to this many states but stops after three failing ones.
constexpr int kStates = 150;

// Integer leaves registers fully random. Memory points x1 to x3 and SP into the data region.
// HighAddress points x1 into it, then adds kHighAlias, and leaves x2 random.
enum class Shape { Integer, Memory, HighAddress };

struct Case {
    std::string text;  // instructions, one to a line
    Shape shape;
};

// A compare, then each condition code read through CSEL: the flags of the
// compare and the condition taken in the same block.
void add_compares_then_conditions(std::vector<Case>& table) {
    // All fifteen conditions except nv.
    const char* conditions[] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                "hi", "ls", "ge", "lt", "gt", "le", "al"};
    // Four compares times fifteen conditions gives sixty cases.
    for (const char* compare : {"cmp x1, x2", "cmp w1, w2", "subs x0, x1, #0x10", "cmn x1, x2"}) {
        for (const char* condition : conditions) {
            table.push_back({fmt::format("{}\ncsel x5, x3, x4, {}", compare, condition), Shape::Integer});
        }
    }
    // CCMP: the conditions hold on its compare where its own condition holds,
    // on its immediate flags elsewhere.
    const char* guards[] = {"ne", "ge", "hi", "lt"};
    // These are the NZCV immediates CCMP sets when its guard fails.
    const char* immediates[] = {"#0", "#4", "#9", "#2", "#15"};
    // i runs from 0 to 13, so al is left out here and each pass adds two cases. Guards cycle every
    // 4 and immediates every 5, so the pairings vary across i. The second case uses i itself, 0 to
    // 13, as the compare immediate.
    for (std::size_t i = 0; i + 1 < std::size(conditions); ++i) {
        table.push_back({fmt::format("cmp x1, x2\nccmp x1, x3, {}, {}\ncsel x5, x3, x4, {}", immediates[i % 5],
                                     guards[i % 4], conditions[i]),
                         Shape::Integer});
        table.push_back({fmt::format("cmp w1, w2\nccmp w3, #{}, {}, {}\ncsel x5, x3, x4, {}", i, immediates[(i + 2) % 5],
                                     guards[(i + 1) % 4], conditions[i]),
                         Shape::Integer});
    }
    // A signed 32-bit compare against 0x80 selecting into a w register.
    table.push_back({"cmp w1, #0x80\ncsel w0, w1, w2, lt", Shape::Integer});
}

// Built once and kept. lines[i], the function at kCode + i * kStride and cases()[i] must stay in
// the same order, so appending elsewhere would shift every later address.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = [] {
        std::vector<Case> forms = {
            // Arithmetic and logic with and without flags.
            {"adds x0, x1, x2", Shape::Integer}, {"adds w0, w1, w2", Shape::Integer},
            {"subs x0, x1, x2", Shape::Integer}, {"subs w0, w1, #0xabc", Shape::Integer},
            {"cmp x1, x2", Shape::Integer}, {"cmn w1, w2", Shape::Integer},
            {"add w0, w1, w2", Shape::Integer}, {"add x0, x1, w2, sxtw #2", Shape::Integer},
            {"sub x0, x1, w2, uxtb #1", Shape::Integer}, {"add x0, sp, x1, uxtx #3", Shape::Integer},
            {"sub sp, sp, #0x40", Shape::Integer}, {"add wsp, w1, #0x10", Shape::Integer},
            {"add w0, w1, #0xfff, lsl #12", Shape::Integer}, {"adds x0, x1, x2, asr #17", Shape::Integer},
            {"ands x0, x1, x2", Shape::Integer}, {"ands w0, w1, #0xff00ff00", Shape::Integer},
            {"bics x0, x1, x2, lsl #7", Shape::Integer}, {"orr x0, x1, x2, ror #13", Shape::Integer},
            {"eon w0, w1, w2, asr #5", Shape::Integer}, {"orn x0, x1, x2, lsr #60", Shape::Integer},
            {"eor x0, x1, #0x5555555555555555", Shape::Integer}, {"tst w1, #0x80000000", Shape::Integer},
            {"neg x0, x1", Shape::Integer}, {"negs w0, w1", Shape::Integer}, {"mvn w0, w1", Shape::Integer},
            {"mov x0, x1", Shape::Integer}, {"mov w0, w1", Shape::Integer},
            // Wide moves.
            {"movz x0, #0x1234, lsl #32", Shape::Integer}, {"movn w0, #0", Shape::Integer},
            {"movn x0, #0x5678, lsl #16", Shape::Integer}, {"movk x0, #0xbeef, lsl #48", Shape::Integer},
            {"movk w0, #0xbeef, lsl #16", Shape::Integer},
            // Bitfields, extracts, shifts.
            {"ubfx x0, x1, #5, #17", Shape::Integer}, {"sbfx w0, w1, #3, #9", Shape::Integer},
            {"ubfiz x0, x1, #7, #20", Shape::Integer}, {"sbfiz x0, x1, #60, #4", Shape::Integer},
            {"bfi x0, x1, #12, #8", Shape::Integer}, {"bfxil w0, w1, #4, #12", Shape::Integer},
            {"bfi w0, w1, #31, #1", Shape::Integer}, {"lsl w0, w1, #31", Shape::Integer},
            {"lsr x0, x1, #63", Shape::Integer}, {"asr w0, w1, #7", Shape::Integer},
            {"sxtb x0, w1", Shape::Integer}, {"sxth w0, w1", Shape::Integer}, {"sxtw x0, w1", Shape::Integer},
            {"uxtb w0, w1", Shape::Integer}, {"uxth w0, w1", Shape::Integer},
            {"extr x0, x1, x2, #0", Shape::Integer}, {"extr x0, x1, x2, #17", Shape::Integer},
            {"extr w0, w1, w2, #31", Shape::Integer}, {"ror x0, x1, #9", Shape::Integer},
            {"lslv x0, x1, x2", Shape::Integer}, {"lsrv w0, w1, w2", Shape::Integer},
            {"asrv x0, x1, x2", Shape::Integer}, {"rorv w0, w1, w2", Shape::Integer},
            // Multiplication and division.
            {"madd x0, x1, x2, x3", Shape::Integer}, {"msub w0, w1, w2, w3", Shape::Integer},
            {"mul x0, x1, x2", Shape::Integer}, {"mneg w0, w1, w2", Shape::Integer},
            {"smaddl x0, w1, w2, x3", Shape::Integer}, {"umsubl x0, w1, w2, x3", Shape::Integer},
            {"smull x0, w1, w2", Shape::Integer}, {"smulh x0, x1, x2", Shape::Integer},
            {"umulh x0, x1, x2", Shape::Integer}, {"udiv x0, x1, x2", Shape::Integer},
            {"sdiv x0, x1, x2", Shape::Integer}, {"udiv w0, w1, w2", Shape::Integer},
            {"sdiv w0, w1, w2", Shape::Integer},
            // Conditional select and compare.
            {"csel x0, x1, x2, eq", Shape::Integer}, {"csinc w0, w1, w2, al", Shape::Integer},
            {"csinc x0, x1, x2, nv", Shape::Integer}, {"csinv x0, x1, x2, hi", Shape::Integer},
            {"csneg w0, w1, w2, lt", Shape::Integer}, {"cset x0, gt", Shape::Integer},
            {"csetm w0, le", Shape::Integer}, {"cinc x0, x1, ls", Shape::Integer},
            {"csel x0, x1, x2, vs", Shape::Integer}, {"csel w0, w1, w2, ge", Shape::Integer},
            {"csel x0, x1, x2, mi", Shape::Integer}, {"csel x0, x1, x2, cc", Shape::Integer},
            {"ccmp x1, x2, #5, ge", Shape::Integer}, {"ccmp w1, #17, #10, ne", Shape::Integer},
            {"ccmn x1, x2, #0, vs", Shape::Integer}, {"ccmp x1, x2, #15, cs", Shape::Integer},
            // Bit operations, constants, thread pointer, CRC.
            {"clz x0, x1", Shape::Integer}, {"clz w0, w1", Shape::Integer}, {"rbit x0, x1", Shape::Integer},
            {"rbit w0, w1", Shape::Integer}, {"rev x0, x1", Shape::Integer}, {"rev w0, w1", Shape::Integer},
            {"rev16 x0, x1", Shape::Integer}, {"rev16 w0, w1", Shape::Integer}, {"rev32 x0, x1", Shape::Integer},
            {"adr x0, .+0x40", Shape::Integer}, {"adrp x0, .+0x5000", Shape::Integer},
            {"mrs x0, tpidr_el0", Shape::Integer},
            {"crc32b w0, w1, w2", Shape::Integer}, {"crc32h w0, w1, w2", Shape::Integer},
            {"crc32w w0, w1, w2", Shape::Integer}, {"crc32x w0, w1, x2", Shape::Integer},
            {"crc32cb w0, w1, w2", Shape::Integer}, {"crc32cx w0, w1, x2", Shape::Integer},
            {"nop", Shape::Integer},
            // Loads and stores: x1-x3 and SP point into the data region, x4-x6 are small
            // indices (x5 never negative).
            {"ldr x0, [x1]", Shape::Memory}, {"ldr w0, [x1, #12]", Shape::Memory},
            {"ldurb w0, [x1, #-3]", Shape::Memory}, {"ldrsb x0, [x1, x4]", Shape::Memory},
            {"ldrsh w0, [x1, w4, sxtw #1]", Shape::Memory}, {"ldrsw x0, [x1, x4, lsl #2]", Shape::Memory},
            {"ldrh w0, [x2, w5, uxtw]", Shape::Memory}, {"ldr x0, [x1, #16]!", Shape::Memory},
            {"ldr x0, [x1], #-8", Shape::Memory}, {"ldr x2, [x2, #8]", Shape::Memory},
            {"ldp x0, x2, [x1]", Shape::Memory},
            {"ldp w0, w2, [x1, #-8]!", Shape::Memory}, {"ldpsw x0, x2, [x1], #16", Shape::Memory},
            {"ldp x0, x1, [sp, #32]", Shape::Memory},
            {"str x0, [x1]", Shape::Memory}, {"strb w0, [x1, #7]", Shape::Memory},
            {"strh w0, [x1, x4, lsl #1]", Shape::Memory}, {"str w0, [x1, #-4]!", Shape::Memory},
            {"str x0, [x2], #24", Shape::Memory}, {"stp x0, x2, [sp, #-16]!", Shape::Memory},
            {"stp w0, w2, [x1, #8]", Shape::Memory}, {"stur xzr, [x3, #-1]", Shape::Memory},
            // Acquire and release.
            {"ldar x0, [x1]", Shape::Memory}, {"ldarb w0, [x1]", Shape::Memory},
            {"ldapr w0, [x1]", Shape::Memory}, {"ldapur x0, [x1, #-8]", Shape::Memory},
            {"stlr x0, [x1]", Shape::Memory}, {"stlrh w0, [x1]", Shape::Memory},
            {"stlur w0, [x1, #4]", Shape::Memory},
            // Atomics. Minimum and maximum below 64 bits are checked against
            // qemu-aarch64 below: unicorn 2.0.1 computes them the wrong way round.
            {"ldadd x0, x2, [x1]", Shape::Memory}, {"ldclr w0, w2, [x1]", Shape::Memory},
            {"ldeor x0, x2, [x1]", Shape::Memory}, {"ldset w0, w2, [x1]", Shape::Memory},
            {"ldsmax x0, x2, [x1]", Shape::Memory}, {"ldsmin x0, x2, [x1]", Shape::Memory},
            {"ldumax x0, x2, [x1]", Shape::Memory}, {"ldumin x0, x2, [x1]", Shape::Memory},
            {"swp x0, x2, [x1]", Shape::Memory}, {"swpal w0, w2, [x1]", Shape::Memory},
            {"ldaddb w0, w2, [x1]", Shape::Memory}, {"ldeorh w0, w2, [x1]", Shape::Memory},
            {"ldclral x0, x2, [x1]", Shape::Memory}, {"stadd x0, [x1]", Shape::Memory},
            {"cas x0, x2, [x1]", Shape::Memory}, {"cas w0, w2, [x1]", Shape::Memory},
            {"casb w0, w2, [x1]", Shape::Memory}, {"casal x0, x2, [x1]", Shape::Memory},
            {"cash w0, w2, [x1]", Shape::Memory}, {"dmb ish", Shape::Memory},
            // An address with bits above bit 38 set reaches the same byte as without them.
            {"ldr x0, [x1, #8]", Shape::HighAddress}, {"str x0, [x1, #-8]", Shape::HighAddress},
            {"ldadd x0, x2, [x1]", Shape::HighAddress},
        };
        // The compare-and-condition cases come after the single forms.
        add_compares_then_conditions(forms);
        return forms;
    }();
    return table;
}

// Counts newlines plus one. The text has no trailing newline, so "cmp x1, x2\ncsel ..." counts as
// 2.
std::size_t instructions_of(const std::string& text) {
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct State {
    std::array<std::uint64_t, 31> x{};
    std::uint64_t sp = 0;
    std::uint8_t nzcv = 0;  // N bit 3 .. V bit 0
    std::uint64_t tpidr = 0;
    // A full copy of the data region, compared byte for byte after each run.
    std::vector<std::uint8_t> data;
};

// One draw in four picks a boundary value. Otherwise it picks a full 64-bit value, a value in the
// low 32 bits, or a small signed value from -256 to 255. For example, 0 from % 512 gives -256,
// which is 0xffffffffffffff00.
std::uint64_t pick(std::mt19937_64& random) {
    static constexpr std::array<std::uint64_t, 9> edges = {
        0, 1, ~0ull, 0x7fffffff, 0x80000000, 0xffffffff, 0x8000000000000000, 0x7fffffffffffffff, 0x100000000};
    if (random() % 4 == 0) return edges[random() % edges.size()];
    switch (random() % 3) {
    case 0: return random();
    case 1: return random() & 0xffffffff;
    default: return static_cast<std::uint64_t>(static_cast<std::int64_t>(random() % 512) - 256);
    }
}

// The pointer is 16-byte aligned and lies between kData + 0x7000 and kData + 0x8ff0. The offsets,
// indices and write-backs the forms use therefore stay inside the 64 KiB region.
std::uint64_t data_pointer(std::mt19937_64& random) {
    return kData + 0x8000 + 16 * (static_cast<std::int64_t>(random() % 512) - 256);
}

// The order of draws is fixed, so the seed alone decides every state. The corner values for
// indices 0 to 3 are set before the memory shapes overwrite x1 to x3, so memory forms keep only
// what is left of them.
State make_state(const Case& c, int index, std::mt19937_64& random) {
    State s;
    for (auto& reg : s.x) reg = pick(random);
    s.nzcv = static_cast<std::uint8_t>(random() % 16);
    s.tpidr = random();
    s.data.resize(kDataSize);
    for (auto& byte : s.data) byte = static_cast<std::uint8_t>(random());
    // Fixed corner states first: division by zero and the overflowing signed pair.
    if (index == 0) { s.x[1] = 0x8000000000000000; s.x[2] = ~0ull; }
    // The same overflowing pair in 32 bits.
    if (index == 1) { s.x[1] = 0x80000000; s.x[2] = 0xffffffff; }
    // A zero divisor.
    if (index == 2) s.x[2] = 0;
    // Equal operands, so compares set Z and subtraction gives zero.
    if (index == 3) { s.x[1] = s.x[2]; }
    // SP always points into the data region, even for integer forms.
    s.sp = data_pointer(random);
    if (c.shape != Shape::Integer) {
        s.x[1] = data_pointer(random);
        s.x[2] = c.shape == Shape::Memory ? data_pointer(random) : s.x[2];
        s.x[3] = data_pointer(random);
        // Small indices from -32 to 31, used as register offsets.
        for (int i = 4; i <= 6; ++i) s.x[i] = static_cast<std::uint64_t>(static_cast<std::int64_t>(random() % 64) - 32);
        s.x[5] = random() % 32;  // zero-extended from 32 bits by UXTW
        // Half of the states hold x0 at [x1], so that compare-and-swap succeeds.
        if (index % 2 == 1) std::memcpy(&s.data[s.x[1] - kData], &s.x[0], 8);
        // Applied after the copy because the offset into data must come from the plain x1. For
        // example, x1 = kData + 0x8000 writes at data[0x8000] and then becomes kData + 0x8000 +
        // kHighAlias.
        if (c.shape == Shape::HighAddress) s.x[1] += kHighAlias;
    }
    return s;
}

// The reference emulator, holding the same words at kCode.
struct Unicorn {
    uc_engine* uc = nullptr;
    // The code mapping rounds up to a 4 KiB page; for example, 400 bytes of words map 0x1000. Both
    // the data region and its high alias are mapped, and only one of them is loaded for any run.
    Unicorn(const std::vector<std::uint32_t>& code) {
        EXPECT_EQ(uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc), UC_ERR_OK);
        // The max model, like the -cpu max given to qemu-aarch64 in the next test.
        EXPECT_EQ(uc_ctl_set_cpu_model(uc, UC_CPU_ARM64_MAX), UC_ERR_OK);
        const std::uint64_t code_size = (code.size() * 4 + 0xfff) & ~0xfffull;
        EXPECT_EQ(uc_mem_map(uc, kCode, code_size, UC_PROT_ALL), UC_ERR_OK);
        EXPECT_EQ(uc_mem_write(uc, kCode, code.data(), code.size() * 4), UC_ERR_OK);
        EXPECT_EQ(uc_mem_map(uc, kData, kDataSize, UC_PROT_READ | UC_PROT_WRITE), UC_ERR_OK);
        EXPECT_EQ(uc_mem_map(uc, kData + kHighAlias, kDataSize, UC_PROT_READ | UC_PROT_WRITE), UC_ERR_OK);
    }
    ~Unicorn() { uc_close(uc); }

    // Loads the whole state, runs only the form's instructions and reads everything back. high
    // selects which copy of the data region is written and read.
    State run(std::uint64_t address, std::size_t instructions, const State& in, bool high) {
        // X0 to X28 are addressed as UC_ARM64_REG_X0 plus i, while X29 and X30 go through their
        // own names.
        for (int i = 0; i < 29; ++i) uc_reg_write(uc, UC_ARM64_REG_X0 + i, &in.x[i]);
        uc_reg_write(uc, UC_ARM64_REG_X29, &in.x[29]);
        uc_reg_write(uc, UC_ARM64_REG_X30, &in.x[30]);
        uc_reg_write(uc, UC_ARM64_REG_SP, &in.sp);
        // NZCV occupies bits 31 to 28, so 0b1010 is written as 0xa0000000.
        std::uint64_t nzcv = static_cast<std::uint64_t>(in.nzcv) << 28;
        uc_reg_write(uc, UC_ARM64_REG_NZCV, &nzcv);
        uc_reg_write(uc, UC_ARM64_REG_TPIDR_EL0, &in.tpidr);
        uc_mem_write(uc, high ? kData + kHighAlias : kData, in.data.data(), kDataSize);
        // Stops after the count of instructions, before RET. A two-instruction form at A runs A
        // and A + 4, so x30 and the return are never used here.
        const uc_err error = uc_emu_start(uc, address, address + 4 * instructions, 0, instructions);
        EXPECT_EQ(error, UC_ERR_OK) << uc_strerror(error) << fmt::format(" at {:#x} x1 {:#x}", address, in.x[1]);
        // Starting from the input keeps fields that are not read back, such as tpidr, equal on
        // both sides.
        State out = in;
        for (int i = 0; i < 29; ++i) uc_reg_read(uc, UC_ARM64_REG_X0 + i, &out.x[i]);
        uc_reg_read(uc, UC_ARM64_REG_X29, &out.x[29]);
        uc_reg_read(uc, UC_ARM64_REG_X30, &out.x[30]);
        uc_reg_read(uc, UC_ARM64_REG_SP, &out.sp);
        uc_reg_read(uc, UC_ARM64_REG_NZCV, &nzcv);
        out.nzcv = static_cast<std::uint8_t>((nzcv >> 28) & 15);
        uc_mem_read(uc, high ? kData + kHighAlias : kData, out.data.data(), kDataSize);
        return out;
    }
};

// Splits NZCV into the four flag fields and copies the data into the session window at kData. It
// then calls the compiled function with resume 0 so it runs from its start, and reads the state
// back. The compiled function also executes the RET, but pc is not compared.
State run_compiled(runtime::Session& session, const recomp::Entry& row, const State& in) {
    runtime::Cpu& cpu = session.cpu();
    for (int i = 0; i < 31; ++i) cpu.x[i] = in.x[i];
    cpu.x[31] = in.sp;
    cpu.nf = (in.nzcv >> 3) & 1;
    cpu.zf = (in.nzcv >> 2) & 1;
    cpu.cf = (in.nzcv >> 1) & 1;
    cpu.vf = in.nzcv & 1;
    cpu.tpidr = in.tpidr;
    // Always kData, even for high-address forms, so agreement there means the compiled code
    // reached the same bytes without the high bits.
    auto data = session.window().bytes(kData, kDataSize);
    std::memcpy(data.data(), in.data.data(), kDataSize);
    row.function(&cpu, 0);
    State out = in;
    for (int i = 0; i < 31; ++i) out.x[i] = cpu.x[i];
    out.sp = cpu.x[31];
    // Rebuilds NZCV in the same bit order as State, N at bit 3.
    out.nzcv = static_cast<std::uint8_t>(cpu.nf << 3 | cpu.zf << 2 | cpu.cf << 1 | cpu.vf);
    std::memcpy(out.data.data(), data.data(), kDataSize);
    return out;
}

// Lists every differing register, SP and NZCV, but only the first differing data word. It reports
// the aligned 8-byte word holding that byte, so byte 0x13 reports the word at offset 0x10. An
// empty result means agreement.
std::string difference(const State& want, const State& got, const State& in) {
    std::string text;
    for (int i = 0; i < 31; ++i) {
        if (want.x[i] != got.x[i]) {
            text += fmt::format(" x{}: want {:#x} got {:#x} (in {:#x});", i, want.x[i], got.x[i], in.x[i]);
        }
    }
    if (want.sp != got.sp) text += fmt::format(" sp: want {:#x} got {:#x};", want.sp, got.sp);
    if (want.nzcv != got.nzcv) text += fmt::format(" nzcv: want {:04b} got {:04b} (in {:04b});", want.nzcv, got.nzcv, in.nzcv);
    for (std::size_t i = 0; i < kDataSize; ++i) {
        if (want.data[i] != got.data[i]) {
            const std::size_t word = i & ~std::size_t{7};
            std::uint64_t before = 0, wanted = 0, gotten = 0;
            std::memcpy(&before, &in.data[word], 8);
            std::memcpy(&wanted, &want.data[word], 8);
            std::memcpy(&gotten, &got.data[word], 8);
            text += fmt::format(" data at {:#x}: was {:#018x}, want {:#018x} got {:#018x};", kData + word,
                                before, wanted, gotten);
            break;
        }
    }
    return text;
}

TEST(Differential, EveryFormAgreesWithUnicorn) {
    std::vector<std::string> lines;
    for (const Case& c : cases()) lines.emplace_back(c.text);
    // Assemble each line at its own address so that ADR and ADRP resolve there.
    std::string source;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Each form starts on its own stride, as in .org 0x30 for i = 3, and ADR and ADRP results
        // depend on that address.
        source += fmt::format(".org {:#x}\n{}\nret\n", i * kStride, lines[i]);
    }
    const auto bytes = testing::assemble_aarch64(source, kCode);
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);

    const loader::LinkedImage image = testing::image_of(kCode, bytes);
    std::vector<analysis::FunctionRange> functions;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t count = instructions_of(lines[i]);
        // At most three instructions, so they and the RET fit in the 16-byte stride.
        ASSERT_LT(count, kStride / 4) << lines[i];
        // The function covers the form and its RET; for example, two instructions give a range of
        // 12 bytes.
        functions.push_back(testing::function_range(kCode + i * kStride, 4 * (count + 1)));
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint64_t address = kCode + i * kStride + 4 * k;
            // A form that is not lifted would fall back to the runtime instead of being compiled,
            // so the test stops here instead of comparing such code.
            ASSERT_NE(recomp::lift_word(words[(address - kCode) / 4], address).kind, recomp::OpKind::Unhandled)
                << lines[i] << " is not lifted";
        }
        // The word after the form must be RET. This fails if a line assembled to a different
        // number of words than it has lines.
        ASSERT_EQ(words[i * kStride / 4 + count], kRet);
    }
    auto code = testing::LoadedCode::compile(image, {functions}, testing::scratch_folder("differential"));
    auto session = runtime::Session::create(code.rows(), {});
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE((*session)->window().map(kData, kDataSize).has_value());

    Unicorn unicorn(words);
    // A fixed seed, with one stream shared by all forms in order, so adding a form changes the
    // states of every form after it.
    std::mt19937_64 random(20261214);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Case& c = cases()[i];
        const std::uint64_t address = kCode + i * kStride;
        const recomp::Entry row = code.row(address);
        int failures = 0;
        // At most three reported states per form keep one faulty form from flooding the output.
        for (int n = 0; n < kStates && failures < 3; ++n) {
            const State in = make_state(c, n, random);
            // The reference runs only the form's instructions, while the compiled function also
            // runs its RET.
            const State want = unicorn.run(address, instructions_of(c.text), in, c.shape == Shape::HighAddress);
            const State got = run_compiled(**session, row, in);
            const std::string diff = difference(want, got, in);
            if (!diff.empty()) {
                ++failures;
                ADD_FAILURE() << c.text << " (state " << n << "):" << diff;
            }
        }
    }
}

// Narrow atomic minimum and maximum: a static Linux program runs each form from
// fixed (w0, memory) pairs under qemu-aarch64 and prints w2 and the memory word.
TEST(Differential, NarrowAtomicMinMaxAgreesWithQemu) {
    const std::vector<std::string> forms = {"ldsmin w0, w2, [x1]", "ldumin w0, w2, [x1]",
                                            "ldsmax w0, w2, [x1]", "ldumax w0, w2, [x1]",
                                            "ldsmaxh w0, w2, [x1]", "lduminh w0, w2, [x1]",
                                            "ldsminb w0, w2, [x1]", "ldumaxb w0, w2, [x1]"};
    // Its own seed, giving 24 (x0, memory) pairs drawn with the same boundary-heavy pick.
    std::mt19937_64 random(7);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;  // (x0, memory)
    for (int i = 0; i < 24; ++i) pairs.emplace_back(pick(random), pick(random));

    // x1 points at the cell and x9 at the output area. For each pair, the program stores the
    // memory value in the cell, clears x2, runs the form, and appends x2 and the reloaded 64-bit
    // cell as 16 bytes.
    std::string program = ".globl _start\n_start:\nadr x1, cell\nadr x9, out\n";
    for (const std::string& form : forms) {
        for (const auto& [x0, memory] : pairs) {
            program += fmt::format("ldr x0, ={:#x}\nldr x3, ={:#x}\nstr x3, [x1]\nmov x2, #0\n{}\n"
                                   "ldr x3, [x1]\nstp x2, x3, [x9], #16\n", x0, memory, form);
        }
        // After each form it jumps over a literal pool, so the ldr = constants stay within reach.
        program += "b 1f\n.ltorg\n1:\n";
    }
    // 8 forms times 24 pairs times 16 bytes gives 3072 bytes.
    const std::size_t out_size = forms.size() * pairs.size() * 16;
    // Linux AArch64 write (64) to fd 1 of the whole output area, then exit (93) with status 0.
    program += fmt::format("mov x0, #1\nadr x1, out\nldr x2, ={}\nmov x8, #64\nsvc #0\n"
                           "mov x0, #0\nmov x8, #93\nsvc #0\n.ltorg\n.data\n.balign 16\n"
                           "cell: .quad 0, 0\nout: .space {}\n", out_size, out_size);
    const auto folder = testing::scratch_folder("qemu-minmax");
    {
        std::FILE* file = std::fopen((folder / "program.s").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(program.c_str(), file);
        std::fclose(file);
    }
    auto assembled = testing::run_program({"llvm-mc-19", "-triple=aarch64", "-mattr=+v8.5a,+lse", "-filetype=obj",
                                           "-o", (folder / "program.o").string(), (folder / "program.s").string()});
    ASSERT_EQ(assembled.exit_code, 0) << assembled.err;
    auto linked = testing::run_program({"ld.lld-19", "-static", "-e", "_start", "-o", (folder / "program").string(),
                                        (folder / "program.o").string()});
    ASSERT_EQ(linked.exit_code, 0) << linked.err;
    auto ran = testing::run_program({"qemu-aarch64", "-cpu", "max", (folder / "program").string()});
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    // The output must be exactly the expected size, since it is read below as fixed 16-byte
    // records.
    ASSERT_EQ(ran.out.size(), out_size);

    // The same forms compiled, one function each.
    std::string source;
    for (std::size_t i = 0; i < forms.size(); ++i) source += fmt::format(".org {:#x}\n{}\nret\n", i * kStride, forms[i]);
    const auto bytes = testing::assemble_aarch64(source, kCode);
    const loader::LinkedImage image = testing::image_of(kCode, bytes);
    std::vector<analysis::FunctionRange> functions;
    // One instruction plus RET, so each range is 8 bytes.
    for (std::size_t i = 0; i < forms.size(); ++i) functions.push_back(testing::function_range(kCode + i * kStride, 8));
    auto code = testing::LoadedCode::compile(image, {functions}, folder);
    auto session = runtime::Session::create(code.rows(), {});
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE((*session)->window().map(kData, kDataSize).has_value());
    runtime::Cpu& cpu = (*session)->cpu();
    // Walks qemu's output in the same form-then-pair order the program used.
    std::size_t at = 0;
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const recomp::Entry row = code.row(kCode + i * kStride);
        for (const auto& [x0, memory] : pairs) {
            std::uint64_t want_x2 = 0, want_memory = 0;
            std::memcpy(&want_x2, ran.out.data() + at, 8);
            std::memcpy(&want_memory, ran.out.data() + at + 8, 8);
            at += 16;
            cpu.x[0] = x0;
            // The cell sits inside the mapped window at kData + 0x100.
            cpu.x[1] = kData + 0x100;
            // Cleared as the program's mov x2, #0 does, so x2 compares on equal terms.
            cpu.x[2] = 0;
            // All 8 bytes are written and compared afterwards. Byte and halfword forms must
            // therefore also leave the untouched upper bytes of the word as they were.
            std::memcpy((*session)->window().bytes(kData + 0x100, 8).data(), &memory, 8);
            row.function(&cpu, 0);
            std::uint64_t got_memory = 0;
            std::memcpy(&got_memory, (*session)->window().bytes(kData + 0x100, 8).data(), 8);
            EXPECT_EQ(cpu.x[2], want_x2) << forms[i] << fmt::format(" x0 {:#x} memory {:#x}", x0, memory);
            EXPECT_EQ(got_memory, want_memory) << forms[i] << fmt::format(" x0 {:#x} memory {:#x}", x0, memory);
        }
    }
}

}  // namespace
}  // namespace vantorel
