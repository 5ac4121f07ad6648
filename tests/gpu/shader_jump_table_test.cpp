// Jump-table data after a program's code and the instruction indices it reaches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/shader_jump_table.hpp"

namespace vantorel::gpu {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A program area: `code` bytes of code (0xee), then the given 16-byte words
// (`z` all zero, `n` a NOP, `w` another instruction), then 32-bit entries.
Bytes area(std::size_t code, const std::string& words, const std::vector<std::uint32_t>& entries) {
    // The area is code bytes, then candidate padding words, then entries; data_base in the cases
    // is the first byte after the skipped z and n words.
    Bytes out(code, 0xee);
    for (char kind : words) {
        Bytes word(16, 0);
        if (kind == 'n') word[0] = 0x18, word[1] = 0x79;  // opcode 0x918, predicate 7
        // Opcode 0x202 with predicate 7 is not padding, so the data base stops before it.
        if (kind == 'w') word[0] = 0x02, word[1] = 0x72;
        out.insert(out.end(), word.begin(), word.end());
    }
    for (std::uint32_t e : entries) {
        std::uint8_t b[4];
        // Entries are copied in host byte order.
        std::memcpy(b, &e, 4);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

// code_size is given apart from program so a case can claim more code than the area holds.
// data_sizes is the byte count collected per table, and targets are the instruction indices found.
struct Case {
    const char* what;
    Bytes program;
    std::uint64_t code_size;
    std::vector<ShaderJumpTable> tables;
    std::uint64_t data_base;
    std::vector<std::size_t> data_sizes;
    std::set<std::uint64_t> targets;
};

TEST(JumpTableData, PartEdgeCases) {
    const ShaderJumpTable bounded3{0, 0, 0, 3};
    const ShaderJumpTable unbounded{0, 0, 0, std::nullopt};
    // A target is (base + entry) mod 2^32 over 16, kept only when that value is a multiple of 16
    // and below code_size. In the bounded case, 0x40 gives 4, 0x44 is skipped and 0x80 gives 8;
    // the unbounded table stops at 0x44.
    const Case cases[] = {
        {"code ends at the area's end", area(0x40, "", {}), 0x40, {unbounded}, 0x40, {0}, {}},
        {"three zero words and a NOP", area(0x40, "zznz", {}), 0x40, {unbounded}, 0x80, {0}, {}},
        {"padding stops at another word", area(0x40, "znwz", {0x10}), 0x40, {unbounded}, 0x60, {36}, {}},
        {"bounded table skips a non-target", area(0x100, "n", {0x40, 0x44, 0x80}), 0x100, {bounded3}, 0x110,
         {12}, {4, 8}},
        {"unbounded table ends at a non-target", area(0x100, "n", {0x40, 0x44, 0x80}), 0x100, {unbounded}, 0x110,
         {12}, {4}},
        {"an entry at the code size is no target", area(0x100, "", {0x100, 0xf0}), 0x100, {{0, 0, 0, 2}}, 0x100,
         {8}, {15}},
        {"base plus entry wraps modulo 2^32", area(0x100, "", {0x30}), 0x100, {{0, 0xfffffff0, 0, 1}}, 0x100,
         {4}, {2}},
        {"table offset past the area", area(0x40, "", {0x10}), 0x40, {{0, 0, 0x100, 1}}, 0x40, {0}, {}},
        {"unbounded table near the end takes what remains", area(0x40, "", {0x10, 0x20, 0x30}), 0x40,
         {{0, 0, 4, std::nullopt}}, 0x40, {8}, {2, 3}},
        {"a count larger than the area", area(0x40, "", {0x10, 0x20}), 0x40, {{0, 0, 0, 100}}, 0x40, {8}, {1, 2}},
        {"code size past the program area", area(0x20, "", {}), 0x30, {unbounded}, 0x30, {0}, {}},
        {"two tables at their offsets", area(0x40, "", {0x10, 0x20, 0x7}), 0x40,
         {{0, 0, 0, 1}, {0, 0x10, 4, std::nullopt}}, 0x40, {4, 8}, {1, 3}},
        {"a tail shorter than an entry", [] {
             Bytes b = area(0x40, "", {0x10});
             b.push_back(0);
             return b;
         }(), 0x40, {unbounded}, 0x40, {5}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t base = jump_table_data_base(c.code_size, c.program);
        EXPECT_EQ(base, c.data_base);
        // A bounded table takes at most count entries of what remains. An unbounded one takes
        // every byte from its offset to the area end, an odd tail byte included, yet only whole
        // entries become targets.
        const auto data = collect_jump_table_data(c.tables, base, c.program);
        std::vector<std::size_t> sizes;
        for (const auto& d : data) sizes.push_back(d.size());
        EXPECT_EQ(sizes, c.data_sizes);
        EXPECT_EQ(jump_table_index_set(c.tables, data, c.code_size), c.targets);
    }
}

// The second table has no data, so it adds nothing; only 0x10 / 16 = 1 is found.
TEST(JumpTableData, OnlyTablesWithDataAreRead) {
    const std::vector<ShaderJumpTable> tables = {{0, 0, 0, 1}, {0, 0x20, 0, 1}};
    const std::vector<Bytes> data = {{0x10, 0, 0, 0}};
    EXPECT_EQ(jump_table_index_set(tables, data, 0x100), (std::set<std::uint64_t>{1}));
}

}  // namespace
}  // namespace vantorel::gpu
