// decode_a64 against llvm-mc-19: the same words are valid, and the operands the
// lifter reads print the same way.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include <fmt/format.h>

#include "analysis/decode.hpp"
#include "llvm_mc.hpp"
#include "llvm_text.hpp"
#include "loader/nso.hpp"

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

}  // namespace
}  // namespace vantorel::analysis
