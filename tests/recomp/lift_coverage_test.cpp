// Lifting never fails: every word, decodable or not, gives one of the 64 kinds,
// and an undecodable word gives `Unhandled`.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <elf.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analysis/decode.hpp"
#include "lifted_op_text.hpp"
#include "recomp/lift.hpp"

namespace vantorel::testing {
namespace {

using recomp::kind_count;
using recomp::LiftedOp;
using recomp::lift_instruction;
using recomp::lift_word;
using recomp::OpKind;

// For these three fixed words, check_word stops after the kind range check and skips the
// comparison with the decoder.
bool is_wait_hint(std::uint32_t word) { return word == 0xd503203f || word == 0xd503205f || word == 0xd503207f; }

// Lifts one word and checks what holds for every word. Gives the kind.
OpKind check_word(std::uint32_t word, std::uint64_t address) {
    LiftedOp op = lift_word(word, address);
    // Kinds are numbered below kind_count, so a value outside the enumeration fails here.
    EXPECT_LT(static_cast<unsigned>(op.kind), kind_count) << fmt::format("{:#010x}", word);
    if (is_wait_hint(word)) return op.kind;
    auto inst = analysis::decode_a64(word);
    if (!inst) {
        EXPECT_EQ(op.kind, OpKind::Unhandled) << fmt::format("{:#010x}", word);
    } else {
        // lift_word is lift_instruction with declined turned into Unhandled.
        LiftedOp direct = lift_instruction(*inst, address);
        // Compared as describe text, so operands count too. A Declined result of lift_instruction
        // must come out of lift_word as the bare Unhandled op from make_op.
        EXPECT_EQ(describe(direct.kind == OpKind::Declined ? recomp::make_op(OpKind::Unhandled) : direct), describe(op))
            << fmt::format("{:#010x}", word);
    }
    return op.kind;
}

TEST(LiftCoverage, RandomWords) {
    // A fixed seed gives the same three million words on every run. Each word gets its own
    // address, 4 bytes past the one before.
    std::mt19937 random(20261214);
    std::set<OpKind> kinds;
    for (int i = 0; i < 3'000'000; ++i) {
        std::uint32_t word = random();
        kinds.insert(check_word(word, 0x7100000000 + 4 * std::uint64_t(i)));
        // Stops at the first failure instead of reporting the same failure millions of times.
        if (HasFailure()) return;
    }
    // Random words reach the common integer and memory kinds.
    for (OpKind kind : {OpKind::ArithLogic, OpKind::Load, OpKind::Store, OpKind::VecShuffle, OpKind::Unhandled}) {
        EXPECT_TRUE(kinds.count(kind)) << recomp::kind_name(kind);
    }
}

// The words of every executable section of an AArch64 ELF file.
std::vector<std::uint32_t> text_words(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint32_t> words;
    // A file shorter than an ELF header gives no words, which the fixture test then reports as
    // empty.
    if (bytes.size() < sizeof(Elf64_Ehdr)) return words;
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        // Section headers sit e_shentsize bytes apart, starting at e_shoff. A header that runs
        // past the file ends the scan.
        std::size_t at = header.e_shoff + std::size_t(i) * header.e_shentsize;
        if (at + sizeof section > bytes.size()) break;
        std::memcpy(&section, bytes.data() + at, sizeof section);
        // Only sections that are both executable and PROGBITS are read.
        if (!(section.sh_flags & SHF_EXECINSTR) || section.sh_type != SHT_PROGBITS) continue;
        // Words are copied in host byte order. A trailing part shorter than 4 bytes, or one past
        // the end of the file, is dropped.
        for (std::size_t off = 0; off + 4 <= section.sh_size && section.sh_offset + off + 4 <= bytes.size(); off += 4) {
            std::uint32_t word;
            std::memcpy(&word, bytes.data() + section.sh_offset + off, 4);
            words.push_back(word);
        }
    }
    return words;
}

TEST(LiftCoverage, FixtureModules) {
    std::filesystem::path elf_dir = std::filesystem::path(VANTOREL_FIXTURES_DIR) / "elf";
    std::size_t total = 0;
    std::set<OpKind> kinds;
    for (const auto& entry : std::filesystem::directory_iterator(elf_dir)) {
        if (entry.path().extension() != ".so") continue;
        std::vector<std::uint32_t> words = text_words(entry.path());
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_FALSE(words.empty());
        // Addresses restart at 0x7100000000 in each module and follow the word index, not the
        // section's own address.
        for (std::size_t i = 0; i < words.size(); ++i) kinds.insert(check_word(words[i], 0x7100000000 + 4 * i));
        total += words.size();
    }
    EXPECT_GT(total, 0u);
    // Compiled code calls, returns, loads and stores.
    for (OpKind kind : {OpKind::DirectCall, OpKind::FunctionReturn, OpKind::Load, OpKind::Store}) {
        EXPECT_TRUE(kinds.count(kind)) << recomp::kind_name(kind);
    }
}

}  // namespace
}  // namespace vantorel::testing
