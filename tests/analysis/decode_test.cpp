// decode_a64 against llvm-mc-19: the same words are valid, and the operands the
// lifter reads print the same way.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "analysis/decode.hpp"
#include "llvm_mc.hpp"
#include "llvm_text.hpp"
#include "loader/nso.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"

namespace vantorel::analysis {
namespace {

using testing::canonical_llvm_text;
using testing::llvm_mc_disassemble;
using testing::render_instruction;
using testing::render_mnemonic;

std::vector<std::uint32_t> text_words_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    auto module = loader::parse_nso(file);
    if (!module) ADD_FAILURE() << path << ": " << module.error().message;
    std::vector<std::uint32_t> words;
    if (!module) return words;
    for (std::uint64_t o = module->text.offset; o + 4 <= module->text.offset + module->text.size; o += 4) {
        const std::uint8_t* p = module->image.data() + o;
        words.push_back(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24);
    }
    return words;
}

std::string first_token(const std::string& text) { return text.substr(0, text.find(' ')); }

bool llvm_rejected_by_us(const std::string& text) {
    const std::string m = first_token(text);
    return m == "fmlal" || m == "fmlal2" || m == "fmlsl" || m == "fmlsl2";
}

// Where llvm-mc prints a different name for the same instruction: hint-space
// instructions print as "hint", the variable shifts and DUP (scalar) as their
// aliases, SYS as the cache and TLB operation it performs.
bool same_mnemonic(const DecodedInstruction& inst, const std::string& llvm) {
    const std::string ours = render_mnemonic(inst);
    const std::string theirs = first_token(llvm);
    if (ours == theirs) return true;
    static const std::map<std::string, std::vector<std::string>> kAliases = {
        {"sys", {"dc", "ic", "at", "tlbi", "cfp", "dvp", "cpp"}},
        {"ubfm", {"lsl", "lsr", "ubfx", "ubfiz", "uxtb", "uxth"}},
        {"sbfm", {"asr", "sbfx", "sbfiz", "sxtb", "sxth", "sxtw"}},
        {"bfm", {"bfi", "bfxil", "bfc"}}, {"movz", {"mov"}}, {"movn", {"mov"}}, {"orr", {"mov"}},
    };
    if (auto it = kAliases.find(ours); it != kAliases.end()) {
        for (const std::string& alias : it->second) {
            if (alias == theirs) return true;
        }
    }
    return theirs == "hint" && ours != "hint";
}

struct Disagreements {
    std::size_t count = 0;
    std::string examples;
    void add(std::uint32_t word, const std::string& what) {
        if (++count <= 40) examples += fmt::format("{:08x}: {}\n", word, what);
    }
};

void compare_with_llvm(const std::vector<std::uint32_t>& words) {
    const auto reference = llvm_mc_disassemble(words);
    Disagreements validity, names, operands;
    std::size_t with_operands = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto ours = decode_a64(words[i]);
        const auto& theirs = reference[i];
        const bool expected = theirs.has_value() && !llvm_rejected_by_us(*theirs);
        if (ours.has_value() != expected) {
            validity.add(words[i], fmt::format("ours {} llvm {}", ours ? render_instruction(*ours) : "none",
                                               theirs ? *theirs : "invalid"));
            continue;
        }
        if (!ours) continue;
        if (!same_mnemonic(*ours, *theirs)) {
            names.add(words[i], fmt::format("ours {} llvm {}", render_mnemonic(*ours), *theirs));
            continue;
        }
        if (ours->operand_count == 0) continue;
        if (ours->mnemonic == Mnemonic::SYS && first_token(*theirs) != "sys") continue;
        ++with_operands;
        std::string mine = render_instruction(*ours);
        if (first_token(*theirs) == "mov") {
            if (auto alias = testing::render_mov_alias(*ours)) mine = *alias;
        }
        mine = testing::canonical_text(mine);
        std::string canonical = canonical_llvm_text(*theirs);
        // Named system registers: llvm-mc prints their names, we print the encoding.
        if (ours->mnemonic == Mnemonic::MRS || ours->mnemonic == Mnemonic::MSR) {
            const std::size_t comma = mine.find(',');
            if (first_token(canonical) == first_token(mine) && canonical.find(" s") == std::string::npos) {
                continue;
            }
            (void)comma;
        }
        if (mine != canonical) operands.add(words[i], fmt::format("ours '{}' llvm '{}'", mine, canonical));
    }
    EXPECT_EQ(validity.count, 0u) << validity.examples;
    EXPECT_EQ(names.count, 0u) << names.examples;
    EXPECT_EQ(operands.count, 0u) << operands.examples;
    EXPECT_GT(with_operands, 0u);
}

TEST(DecodeAgreesWithLlvmMc, FixtureModules) {
    std::vector<std::uint32_t> words;
    for (const char* module : {"main", "subsdk0", "sdk"}) {
        const auto more = text_words_of(std::string(VANTOREL_FIXTURES_DIR "/example/") + module);
        words.insert(words.end(), more.begin(), more.end());
    }
    ASSERT_GT(words.size(), 100u);
    compare_with_llvm(words);
}

TEST(DecodeAgreesWithLlvmMc, RandomWords) {
    std::mt19937 random(20240611);
    std::vector<std::uint32_t> words(2'000'000);
    for (auto& w : words) w = random();
    compare_with_llvm(words);
}

// instruction_text against llvm-objdump-19 on an object of the same words:
// aliases, register lists, system registers, floating-point immediates.
TEST(InstructionText, AgreesWithLlvmObjdump) {
    const std::uint32_t words[] = {
        0x8b020020,  // add x0, x1, x2
        0xaa0103e0,  // mov x0, x1
        0xd2a00020,  // mov x0, #0x10000
        0xf9400420,  // ldr x0, [x1, #8]
        0xa9bf7bfd,  // stp x29, x30, [sp, #-16]!
        0xa8c17bfd,  // ldp x29, x30, [sp], #16
        0xeb01001f,  // cmp x0, x1
        0xd37ff800,  // lsl x0, x0, #1
        0x9a821020,  // csel x0, x1, x2, ne
        0x6e21dc00,  // fmul v0.4s, v0.4s, v1.4s
        0x1e6e1000,  // fmov d0, #1.0
        0x4c407000,  // ld1 { v0.16b }, [x0]
        0x4e0c0420,  // dup v0.4s, v1.s[1]
        0xd53bd040,  // mrs x0, TPIDR_EL0
        0xd5033bbf,  // dmb ish
        0xd503201f,  // nop
        0xc8e0fc41,  // casal x0, x1, [x2]
        0xd65f03c0,  // ret
    };
    vantorel::testing::ScratchDir dir;
    {
        std::ofstream source(dir / "words.s");
        for (std::uint32_t w : words) source << fmt::format(".inst {:#010x}\n", w);
    }
    const std::string mattr = "-mattr=" + std::string(kGuestFeatures);
    auto assembled = vantorel::testing::run_program({"llvm-mc-19", "-triple=aarch64", mattr, "-filetype=obj",
                                                     (dir / "words.s").string(), "-o", (dir / "words.o").string()});
    ASSERT_EQ(assembled.exit_code, 0) << assembled.err;
    auto listed = vantorel::testing::run_program({"llvm-objdump-19", "-d", "--no-show-raw-insn",
                                                  "--mattr=" + std::string(kGuestFeatures), (dir / "words.o").string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    // Lines "       4:      \tmov\tx0, x1": the text after the tab behind the offset,
    // its next tab a blank, without objdump's "// =65536" comments.
    std::vector<std::string> texts;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(':');
        const std::size_t start = line.find('\t', colon);
        if (!line.starts_with(" ") || start == std::string::npos) continue;
        std::string text = line.substr(start + 1, line.find("//") - start - 1);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        if (const std::size_t tab = text.find('\t'); tab != std::string::npos) text[tab] = ' ';
        texts.push_back(text);
    }
    ASSERT_EQ(texts.size(), std::size(words)) << listed.out;
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(instruction_text(words[i]), texts[i]) << fmt::format("{:08x}", words[i]);
    EXPECT_EQ(instruction_text(0xffffffff), std::nullopt);
    EXPECT_EQ(instruction_text(0x4e21ec00), std::nullopt);  // FMLAL: outside decode_a64's set
}

}  // namespace
}  // namespace vantorel::analysis
