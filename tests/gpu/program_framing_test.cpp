// Program framing: the stage, the code area, instruction words, the closing
// self-branch, the SPH readings, and ProgramKey against Python's arithmetic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "../gamedata/datazip_support.hpp"
#include "gpu/program_framing.hpp"

namespace vantorel::gpu {
namespace {

using gamedata::testing::Bytes;

Bytes program_with_first_word(std::uint32_t word, std::size_t size) {
    Bytes out(size, 0);
    for (std::size_t i = 0; i < 4 && i < size; ++i) out[i] = std::uint8_t(word >> (8 * i));
    return out;
}

void put_word(Bytes& bytes, std::size_t at, InstructionWord word) {
    if (bytes.size() < at + 16) bytes.resize(at + 16);
    for (int i = 0; i < 8; ++i) {
        bytes[at + std::size_t(i)] = std::uint8_t(word.lo >> (8 * i));
        bytes[at + 8 + std::size_t(i)] = std::uint8_t(word.hi >> (8 * i));
    }
}

constexpr InstructionWord kSelfBranch{0xfffffff000007947ull, 0x000000000383ffffull};

TEST(ProgramFraming, StageAndCodeArea) {
    struct Case {
        std::uint32_t first_word;
        std::size_t size;
        Stage stage;
        std::size_t code_size;  // of skip_sph
    };
    const Case cases[] = {
        {0x00000481, 3, Stage::Compute, 3},       // too short for a first word
        {0x00000421, 256, Stage::Compute, 256},   // type 1, version 1
        {0x00000481, 256, Stage::Vertex, 128},    // type 1, version 4, shader type 1
        {0x00000881, 256, Stage::TessControl, 128},
        {0x00000c81, 256, Stage::TessEval, 128},
        {0x00001081, 256, Stage::Geometry, 128},
        {0x00001481, 256, Stage::Compute, 256},   // type 1 with shader type 5
        {0x00000081, 256, Stage::Compute, 256},   // shader type 0: no SPH
        {0x00001482, 256, Stage::Pixel, 128},     // type 2, version 4, shader type 5
        {0x00001082, 256, Stage::Compute, 256},   // type 2 with shader type 4
        {0xffffd482, 256, Stage::Pixel, 128},      // bits above 13 are not looked at
        {0x00001483, 256, Stage::Compute, 256},   // type 3
        {0x00000481, 100, Stage::Vertex, 0},      // a graphics program under 128 bytes
    };
    for (const Case& c : cases) {
        const Bytes program = program_with_first_word(c.first_word, c.size);
        EXPECT_EQ(sph_stage(program), c.stage) << fmt::format("{:#x} {}", c.first_word, c.size);
        const ByteView code = skip_sph(program);
        EXPECT_EQ(code.size(), c.code_size) << fmt::format("{:#x} {}", c.first_word, c.size);
        if (!code.empty()) {
            EXPECT_EQ(code.data() + code.size(), program.data() + program.size());
        }
    }
    EXPECT_EQ(stage_name(Stage::TessEval), "TessEval");
    EXPECT_EQ(int(Stage::Compute), 5);
}

TEST(ProgramFraming, ClosingSelfBranch) {
    struct Case {
        InstructionWord word;
        bool closing;
    };
    const Case cases[] = {
        {kSelfBranch, true},
        {{kSelfBranch.lo | 0xffff0000ull, kSelfBranch.hi}, true},           // bits 16 to 31
        {{kSelfBranch.lo, kSelfBranch.hi | 0xfffffffff87c0000ull}, true},   // bits 82 to 86, 91 up
        {{kSelfBranch.lo, 0x000000000783ffffull}, false},                   // bit 90: negated
        {{kSelfBranch.lo & ~0xf000ull, kSelfBranch.hi}, false},              // predicate 0
        {{kSelfBranch.lo ^ 0x1ull, kSelfBranch.hi}, false},                  // another opcode
        {{kSelfBranch.lo ^ (1ull << 32), kSelfBranch.hi}, false},            // offset -15
        {{kSelfBranch.lo, kSelfBranch.hi ^ (1ull << 23)}, false},            // condition predicate 6
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_closing_self_branch(c.word), c.closing) << fmt::format("{:#x} {:#x}", c.word.lo, c.word.hi);
    EXPECT_EQ(kSelfBranch.field(0, 11), 0x947u);
    EXPECT_EQ(kSelfBranch.field(60, 67), 0xffu);  // across the halves
    EXPECT_EQ(kSelfBranch.field(87, 89), 7u);
}

TEST(ProgramFraming, WordsAndProgramEnd) {
    // 15 bytes: no whole word.
    EXPECT_TRUE(instruction_words(Bytes(15, 0)).empty());
    EXPECT_FALSE(find_program_end(Bytes(15, 0)));

    Bytes code;
    put_word(code, 0, {0x1111, 0x2222});
    put_word(code, 16, kSelfBranch);
    put_word(code, 32, kSelfBranch);
    code.resize(code.size() + 7);  // a partial tail
    const InstructionWords words = instruction_words(code);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].lo, 0x1111u);
    EXPECT_EQ(words[0].hi, 0x2222u);
    std::size_t count = 0;
    for (InstructionWord w : words) count += is_closing_self_branch(w);
    EXPECT_EQ(count, 2u);
    auto end = find_program_end(code);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->data(), code.data());
    EXPECT_EQ(end->size(), 32u);  // through the first closing word only

    // A self-branch that straddles a word boundary does not count.
    Bytes shifted(8, 0);
    put_word(shifted, 8, kSelfBranch);
    EXPECT_FALSE(find_program_end(shifted));
}

TEST(ProgramFraming, SphReadings) {
    EXPECT_FALSE(program_sph(0, Bytes(127, 0)));
    Bytes program = program_with_first_word(0x00001482, 160);
    // Bits 192 and 193 hold 2: attribute 0, x, Perspective. Attribute 31, w
    // (bits 446 and 447) holds 3: ScreenLinear.
    program[24] = 0x02;
    program[55] = 0xc0;
    // Output map: attribute 0 writes x and w (bits 432 and 435), attribute 31 y
    // (bit 432 + 124 + 1 = 557).
    program[54] |= 0x09;
    program[69] = 0x20;
    auto sph = program_sph(7, program);
    ASSERT_TRUE(sph);
    EXPECT_EQ(sph->tag, 7);
    EXPECT_EQ(sph->words[0], 0x00001482u);
    const PixelInputMap imap = sph_pixel_imap(sph->words);
    EXPECT_EQ(imap[0][0], PixelImap::Perspective);
    EXPECT_EQ(imap[0][1], PixelImap::Unused);
    EXPECT_EQ(imap[31][3], PixelImap::ScreenLinear);
    EXPECT_EQ(pixel_imap_name(imap[31][3]), "ScreenLinear");
    const OutputMap outputs = sph_output_map(*sph);
    EXPECT_EQ(outputs[0], 0x9);
    EXPECT_EQ(outputs[31], 0x2);
    EXPECT_EQ(outputs[1], 0);
}

// ProgramKey against FNV-1a computed by Python.
TEST(ProgramFraming, ProgramKeyMatchesPython) {
    std::vector<Bytes> inputs{Bytes{}, gamedata::testing::bytes_of("a"), Bytes(300, 0xff), gamedata::testing::sample_bytes(1000, 3)};
    std::string script =
        "import sys\n"
        "for arg in sys.argv[1:]:\n"
        "    h = 0xcbf29ce484222325\n"
        "    for b in bytes.fromhex(arg):\n"
        "        h = ((h ^ b) * 0x100000001b3) % (1 << 64)\n"
        "    print(f'{h:016x}')\n";
    std::vector<std::string> argv{VANTOREL_PYTHON3, "-c", script};
    std::string expected;
    for (const Bytes& input : inputs) {
        std::string hex;
        for (std::uint8_t b : input) hex += fmt::format("{:02x}", b);
        argv.push_back(hex);
        expected += fmt::format("{:016x}\n", program_key(input));
    }
    auto run = vantorel::testing::run_program(argv);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, expected);
}

}  // namespace
}  // namespace vantorel::gpu
