// Checks of the decoder tables that do not restate them: which opcodes each
// category claims, and whether each read mask holds exactly the bits that change
// what a word decodes to.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "gpu/sass.hpp"
#include "sass_word.hpp"

namespace vantorel::gpu {
namespace {

using test::SassWord;

// Random words carrying the opcode.
std::vector<SassWord> random_words(std::uint16_t opcode, std::size_t count, std::mt19937_64& random) {
    // The words are value-initialized and then filled in place; each call advances the caller's
    // generator, so later calls get different words.
    std::vector<SassWord> words(count);
    for (auto& w : words) {
        // Clearing the low twelve bits before the OR puts the opcode in bits 0 to 11 of lo and
        // leaves bits 12 to 127 random; every opcode this file passes is below 4096, so it fits.
        w.lo = (random() & ~0xfffull) | opcode;
        w.hi = random();
    }
    return words;
}

// Random words with the opcode that also cover the layouts some bits switch on:
// bit 91 set and clear, bit 73 set and clear, bits 84-85 = 1 (half sources), and
// bit 59 set for 0x361.
std::vector<SassWord> probe_words(std::uint16_t opcode, std::mt19937_64& random) {
    std::vector<SassWord> words;
    for (SassWord w : random_words(opcode, 64, random)) {
        // The variant is the word's index modulo 8, so each of the eight combinations of the three
        // switches falls on eight of the 64 words; bit 91 follows variant bit 0 and bit 73 follows
        // variant bit 1.
        const auto variant = words.size() % 8;
        w = w.with_bit(91, variant & 1).with_bit(73, variant & 2);
        // Words without variant bit 2 keep bits 84 and 85 random, so the other layouts of those
        // two bits are still sampled.
        if (variant & 4) w = w.with_bit(84, true).with_bit(85, false);
        if (opcode == 0x361) w = w.with_bit(59, true);
        words.push_back(w);
    }
    return words;
}

using Claim = bool (*)(InstructionWord);

// Pairs a category with a predicate that reports whether that category's decoder accepts a word,
// and with the number of distinct opcodes the category is expected to claim.
struct CategoryDecoder {
    SassCategory category;
    Claim claims;
    std::size_t opcodes;
};

// The expected counts sum to 35 + 19 + 42 + 26 + 22 + 9 + 13 = 166, the total that
// EachOpcodeBelongsToOneCategory checks.
const CategoryDecoder kDecoders[] = {
    {SassCategory::Fp32, [](InstructionWord w) { return decode_fp32(w).has_value(); }, 35},
    {SassCategory::Fp16, [](InstructionWord w) { return decode_fp16(w).has_value(); }, 19},
    {SassCategory::Int, [](InstructionWord w) { return decode_int(w).has_value(); }, 42},
    {SassCategory::Moves, [](InstructionWord w) { return decode_moves(w).has_value(); }, 26},
    {SassCategory::Memory, [](InstructionWord w) { return decode_memory(w).has_value(); }, 22},
    {SassCategory::Texture, [](InstructionWord w) { return decode_texture(w).has_value(); }, 9},
    {SassCategory::Control, [](InstructionWord w) { return decode_control(w).has_value(); }, 13},
};

// The opcodes that some category decodes, each with its category.
std::map<std::uint16_t, SassCategory> claimed_opcodes() {
    // A fixed seed makes the sampled words, and so the opcodes found, the same on every run.
    std::mt19937_64 random(18);
    std::map<std::uint16_t, SassCategory> claimed;
    for (unsigned opcode = 0; opcode < 4096; ++opcode) {
        // The same 48 words serve every decoder for this opcode, so the categories are judged on
        // equal input.
        const auto words = random_words(static_cast<std::uint16_t>(opcode), 48, random);
        for (const auto& decoder : kDecoders) {
            bool any = false;
            for (const auto& w : words)
                any = any || decoder.claims(w) || decoder.claims({w.lo | (1ull << 59), w.hi});
            if (!any) continue;
            // A second claim fails the check but does not stop the loop; the later decoder in
            // table order then overwrites the entry.
            EXPECT_FALSE(claimed.contains(opcode)) << std::hex << "opcode 0x" << opcode << " claimed twice";
            claimed[static_cast<std::uint16_t>(opcode)] = decoder.category;
        }
    }
    return claimed;
}

// The decoders and sass_opcode_category are checked against each other both ways: the total and
// per-category counts, that each claimed opcode has the same category in the lookup, and that each
// opcode the lookup categorizes is claimed by some decoder.
TEST(SassTranscription, EachOpcodeBelongsToOneCategory) {
    const auto claimed = claimed_opcodes();
    EXPECT_EQ(claimed.size(), 166u);
    for (const auto& decoder : kDecoders) {
        std::size_t count = 0;
        for (const auto& [opcode, category] : claimed) {
            if (category != decoder.category) continue;
            ++count;
            EXPECT_EQ(sass_opcode_category(opcode), category) << std::hex << "opcode 0x" << opcode;
        }
        EXPECT_EQ(count, decoder.opcodes) << sass_category_name(decoder.category);
    }
    for (unsigned opcode = 0; opcode < 4096; ++opcode) {
        if (!sass_opcode_category(static_cast<std::uint16_t>(opcode))) continue;
        EXPECT_TRUE(claimed.contains(static_cast<std::uint16_t>(opcode))) << std::hex << "0x" << opcode;
    }
}

// For each of the four stored lists, membership must match the category lookup on all 4096
// opcodes, so a list can neither miss an opcode of its category nor hold one of another.
TEST(SassTranscription, StoredListsHoldTheirCategoryExactly) {
    struct List {
        SassCategory category;
        std::span<const std::uint16_t> opcodes;
    };
    const List lists[] = {{SassCategory::Fp32, kFp32Opcodes}, {SassCategory::Fp16, kFp16Opcodes},
                          {SassCategory::Int, kIntOpcodes}, {SassCategory::Texture, kTextureOpcodes}};
    for (const auto& list : lists)
        for (unsigned opcode = 0; opcode < 4096; ++opcode)
            EXPECT_EQ(opcode_listed(static_cast<std::uint16_t>(opcode), list.opcodes),
                      sass_opcode_category(static_cast<std::uint16_t>(opcode)) == list.category)
                << std::hex << "0x" << opcode;
}

// Bits 0 to 15 and 105 to 127.
constexpr std::uint64_t kFrameLo = 0xffff;
// Clearing hi bits 0 to 40 keeps hi bits 41 to 63, which are word bits 64 + 41 = 105 through 127.
constexpr std::uint64_t kFrameHi = ~((1ull << 41) - 1);

// Bits 0 to 63 are read from lo, and bits 64 to 127 from hi at bit minus 64; bit 91, for example,
// is hi bit 27.
bool in_mask(const SassMask& mask, unsigned bit) {
    return ((bit < 64 ? mask.lo >> bit : mask.hi >> (bit - 64)) & 1) != 0;
}

// For every categorized opcode and each of its 64 probe words, flipping any single bit outside the
// read mask must leave the result of decode_sass unchanged; the assertion stops at the first bit
// that does change it.
TEST(SassTranscription, BitsOutsideTheReadMaskChangeNothing) {
    std::mt19937_64 random(7);
    for (unsigned opcode = 0; opcode < 4096; ++opcode) {
        if (!sass_opcode_category(static_cast<std::uint16_t>(opcode))) continue;
        const SassMask mask = sass_read_mask(static_cast<std::uint16_t>(opcode));
        for (const SassWord& w : probe_words(static_cast<std::uint16_t>(opcode), random)) {
            const auto decoded = decode_sass(w);
            for (unsigned bit = 0; bit < 128; ++bit) {
                if (in_mask(mask, bit)) continue;
                const SassWord f = w.flipped(bit);
                ASSERT_EQ(decode_sass(f), decoded)
                    << std::hex << "opcode 0x" << opcode << std::dec << ": bit " << bit << " is read";
            }
        }
    }
}

// The bits the masks hold without a field: bit 77 of I2f, Frnd and I2fp.
const std::set<std::pair<unsigned, unsigned>> kReadWithoutEffect = {
    {0x306, 77}, {0xd06, 77}, {0x307, 77}, {0xb07, 77}, {0x245, 77}, {0xa45, 77}, {0xc45, 77}};

// The converse of the test above: each mask bit outside the frame must change the decoded result
// of at least one probe word when flipped, and each listed bit must change none.
TEST(SassTranscription, EveryMaskBitChangesSomeWord) {
    std::mt19937_64 random(11);
    for (unsigned opcode = 0; opcode < 4096; ++opcode) {
        if (!sass_opcode_category(static_cast<std::uint16_t>(opcode))) continue;
        const SassMask mask = sass_read_mask(static_cast<std::uint16_t>(opcode));
        // The frame bits are removed, so only the bits that the opcode's own fields add to the
        // mask are checked.
        const SassMask own{mask.lo & ~kFrameLo, mask.hi & ~kFrameHi};
        const auto words = probe_words(static_cast<std::uint16_t>(opcode), random);
        for (unsigned bit = 0; bit < 128; ++bit) {
            if (!in_mask(own, bit)) continue;
            bool changes = false;
            for (const SassWord& w : words) {
                const SassWord f = w.flipped(bit);
                if (decode_sass(f) != decode_sass(w)) {
                    changes = true;
                    break;
                }
            }
            // Comparing against the list in both directions keeps the list exact: a listed bit
            // that does change some word fails as well.
            EXPECT_EQ(changes, !kReadWithoutEffect.contains({opcode, bit}))
                << std::hex << "opcode 0x" << opcode << std::dec << ": bit " << bit;
        }
    }
}

// For opcode 0, treated here as unknown, the mask is the frame alone, and a word of all zero bits
// does not decode.
TEST(SassTranscription, UnknownOpcodeReadsTheFrameOnly) {
    EXPECT_EQ(sass_read_mask(0x000), (SassMask{kFrameLo, kFrameHi}));
    EXPECT_FALSE(decode_sass({0, 0}));
}

}  // namespace
}  // namespace vantorel::gpu
