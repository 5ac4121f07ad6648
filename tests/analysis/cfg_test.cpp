// Control-flow graphs and jump tables of assembled snippets.
#include <gtest/gtest.h>

#include "analysis/cfg.hpp"
#include "analysis/decode.hpp"
#include "assemble.hpp"

namespace vantorel::analysis {
namespace {

constexpr std::uint64_t kBase = 0x7100000000;
using Blocks = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct Snippet {
    std::vector<std::uint8_t> image;
    FunctionRange function;
};

// The snippet as one function at kBase spanning `length` bytes (all of it by
// default), entered at the offsets given.
Snippet function_of(std::string_view source, std::vector<std::uint64_t> entry_offsets = {0},
                    std::uint64_t length = 0) {
    Snippet s{testing::assemble_aarch64(source, kBase), {}};
    for (std::uint64_t offset : entry_offsets) s.function.entries.push_back(kBase + offset);
    s.function.start = kBase;
    s.function.len = length ? length : s.image.size();
    s.function.from_fde = true;
    return s;
}

Cfg graph_of(const Snippet& s) { return build_cfg(s.image, kBase, s.function); }

Blocks at(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> offsets) {
    Blocks blocks;
    for (auto [offset, length] : offsets) blocks.emplace_back(kBase + offset, length);
    return blocks;
}

TEST(Cfg, BlockShapes) {
    struct Case {
        const char* name;
        const char* source;
        std::vector<std::uint64_t> entries;
        Blocks blocks;
    };
    const Case cases[] = {
        {"one ret", "ret", {0}, at({{0, 4}})},
        {"loop head reached by fall-through and backward branch",
         "mov x0, #3\nloop: subs x0, x0, #1\nb.ne loop\nret", {0}, at({{0, 4}, {4, 8}, {12, 4}})},
        {"bl does not split", "mov x0, #1\nbl far\nadd x0, x0, #1\nret\nfar: ret", {0},
         at({{0, 16}})},
        {"conditional branch as last word", "cbz x0, 0f\n0: b.eq 0b", {0}, at({{0, 4}, {4, 4}})},
        {"branch out of the function", "b .+64\nnop\nret", {0}, at({{0, 4}})},
        {"code after ret is unreached", "ret\nnop\nnop\nl: ret", {0, 12}, at({{0, 4}, {12, 4}})},
        {"two entries, one falls into the other", "nop\nnop\nret", {0, 4}, at({{0, 4}, {4, 8}})},
        {"trap ends a block", "udf #1\nret", {0}, at({{0, 4}})},
    };
    for (const Case& c : cases) {
        Cfg cfg = graph_of(function_of(c.source, c.entries));
        EXPECT_EQ(cfg.blocks, c.blocks) << c.name;
        EXPECT_TRUE(cfg.undecodable.empty()) << c.name;
        EXPECT_TRUE(cfg.jump_tables.empty()) << c.name;
    }
}

TEST(Cfg, UndecodableIndirectAndPartialWords) {
    ASSERT_FALSE(decode_a64(0xffffffff));
    // The invalid word is reached twice but listed once, and belongs to no block.
    Cfg cfg = graph_of(function_of("cbz x0, bad\nb bad\nbad: .inst 0xffffffff\nret"));
    EXPECT_EQ(cfg.undecodable, std::vector<std::uint64_t>{kBase + 8});
    EXPECT_EQ(cfg.blocks, at({{0, 4}, {4, 4}}));

    cfg = graph_of(function_of("ldr x1, [x0]\nbr x1\nret"));
    EXPECT_EQ(cfg.indirect, std::vector<std::uint64_t>{kBase + 4});
    EXPECT_EQ(cfg.blocks, at({{0, 8}}));
    EXPECT_EQ(count_range_words(cfg), 2u);

    // A length that is not a multiple of 4: the partial last word is never in a block.
    cfg = graph_of(function_of("nop\nnop\nret", {0}, 10));
    EXPECT_EQ(cfg.blocks, at({{0, 8}}));
}

// A dense switch: bounds check, byte table, base add, branch.
std::string switch_source(std::string_view condition, std::string_view final_add,
                          std::string_view index_setup = "cmp w1, #7") {
    std::string s;
    s += std::string(index_setup) + "\n";
    if (!condition.empty()) s += std::string(condition) + "\n";
    s += "adrp x2, table\nadd x2, x2, :lo12:table\nldrb w3, [x2, w1, uxtw]\n"
         "adr x4, cases\n";
    s += std::string(final_add) + "\nbr x4\n";
    s += "default: mov x0, #0\nret\n";
    s += "cases:\n";
    for (int i = 0; i < 8; ++i) s += "mov x0, #" + std::to_string(i) + "\nret\n";
    s += "table: .byte 0, 2, 4, 6, 8, 10, 12, 14\n.balign 4\n";
    return s;
}

TEST(JumpTable, DenseSwitchShapes) {
    // The default branch taken away from the load: its condition inverted on the path.
    Cfg cfg = graph_of(function_of(switch_source("b.hi default", "add x4, x4, w3, uxtw #2")));
    ASSERT_EQ(cfg.jump_tables.size(), 1u);
    const JumpTable& table = cfg.jump_tables[0];
    EXPECT_EQ(table.entry_size, 1);
    EXPECT_FALSE(table.capped);
    ASSERT_EQ(table.targets.size(), 8u);
    // The cases start 10 words in; each case is 2 words long.
    for (std::uint64_t i = 0; i < 8; ++i) EXPECT_EQ(table.targets[i], kBase + 40 + 8 * i);
    EXPECT_EQ(table.site, kBase + 28);
    EXPECT_TRUE(cfg.indirect.empty());

    // B.LS toward the load: LS holds on the path.
    std::string ls = switch_source("b.ls in_range\nb default\nin_range:", "add x4, x4, w3, uxtw #2");
    cfg = graph_of(function_of(ls));
    ASSERT_EQ(cfg.jump_tables.size(), 1u);
    EXPECT_EQ(cfg.jump_tables[0].targets.size(), 8u);
    EXPECT_FALSE(cfg.jump_tables[0].capped);

    // An extension other than UXTW, UXTX, SXTW or SXTX: no table.
    cfg = graph_of(function_of(switch_source("b.hi default", "add x4, x4, w3, sxtb #2")));
    EXPECT_TRUE(cfg.jump_tables.empty());
    EXPECT_EQ(cfg.indirect.size(), 1u);

    // A CSEL between the compare and the branch: the compare proves nothing, and the
    // byte load still gives a width bound, read until an invalid entry.
    cfg = graph_of(function_of(switch_source("csel x5, x5, x6, eq\nb.hi default",
                                             "add x4, x4, w3, uxtw #2")));
    ASSERT_EQ(cfg.jump_tables.size(), 1u);
    EXPECT_TRUE(cfg.jump_tables[0].capped);
}

TEST(JumpTable, MaskedIndexAndInvalidEntries) {
    // AND with 0xf and no compare: width bound [0, 16), capped, stops at the first
    // invalid entry (the 9th byte reads past the cases).
    std::string masked = switch_source("", "add x4, x4, w3, uxtw #2", "and w1, w1, #0xf");
    Cfg cfg = graph_of(function_of(masked));
    ASSERT_EQ(cfg.jump_tables.size(), 1u);
    EXPECT_TRUE(cfg.jump_tables[0].capped);
    EXPECT_GE(cfg.jump_tables[0].targets.size(), 8u);

    // An exact bound with one entry outside the function: no table at all.
    std::string outside = switch_source("b.hi default", "add x4, x4, w3, uxtw #2");
    outside.replace(outside.find(".byte 0, 2"), 10, ".byte 200, 2");
    cfg = graph_of(function_of(outside));
    EXPECT_TRUE(cfg.jump_tables.empty());
}

TEST(JumpTable, TableBaseLoadedFromMemoryIsNotConstant) {
    std::string source = switch_source("b.hi default", "add x4, x4, w3, uxtw #2");
    const std::string address = "adrp x2, table\nadd x2, x2, :lo12:table";
    source.replace(source.find(address), address.size(), "ldr x2, [x0]\nnop");
    Cfg cfg = graph_of(function_of(source));
    EXPECT_TRUE(cfg.jump_tables.empty());
}

TEST(JumpTable, EightByteEntriesWithPlainAdd) {
    // LDR X3, [X2, X1, LSL #3] and ADD X4, X4, X3: the roles of the plain add's
    // registers are tried both ways.
    std::string s = "cmp x1, #2\nb.hi default\nadrp x2, table\nadd x2, x2, :lo12:table\n"
                    "ldr x3, [x2, x1, lsl #3]\nadr x4, start\nadd x4, x3, x4\nbr x4\n"
                    "default: ret\nstart: mov x0, #1\nret\nmov x0, #2\nret\nmov x0, #3\nret\n"
                    ".balign 8\ntable: .quad 0, 8, 16\n";
    Cfg cfg = graph_of(function_of(s));
    ASSERT_EQ(cfg.jump_tables.size(), 1u);
    EXPECT_EQ(cfg.jump_tables[0].entry_size, 8);
    EXPECT_EQ(cfg.jump_tables[0].targets,
              (std::vector<std::uint64_t>{kBase + 36, kBase + 44, kBase + 52}));
    EXPECT_FALSE(cfg.jump_tables[0].capped);
    EXPECT_EQ(cfg.blocks.back(), std::make_pair(kBase + 52, std::uint64_t(8)));
}

}  // namespace
}  // namespace vantorel::analysis
