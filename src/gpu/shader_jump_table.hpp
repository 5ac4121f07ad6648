// Jump tables of shader programs: where a resolved indirect jump's table lies, the
// table data after a program's code, and the instruction indices the tables reach.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace vantorel::gpu {

// One resolved indirect jump's table: its constant bank, the base added to every
// entry, the table's byte offset (from the data base when read from a program's
// bytes) and its entry count when the table is bounded.
struct ShaderJumpTable {
    std::uint8_t bank = 0;
    std::uint32_t base = 0;
    std::uint16_t cbuf_offset = 0;
    std::optional<std::uint32_t> entries;
    bool operator==(const ShaderJumpTable&) const = default;
};

// Where jump-table data begins in a program area: `code_size` (the byte offset
// just after the closing self-branch) plus the padding words after it (all zero or
// opcode 0x918).
std::uint64_t jump_table_data_base(std::uint64_t code_size, std::span<const std::uint8_t> program);

// Each table's bytes from `data_base` + its offset: 4 × `entries` bytes, or 1024
// without a count, clamped to the area.
std::vector<std::vector<std::uint8_t>> collect_jump_table_data(std::span<const ShaderJumpTable> tables,
                                                               std::uint64_t data_base,
                                                               std::span<const std::uint8_t> area);

// The bytes `collect_jump_table_data` copies, as views of the area.
std::vector<std::span<const std::uint8_t>> jump_table_data_views(std::span<const ShaderJumpTable> tables,
                                                                 std::uint64_t data_base,
                                                                 std::span<const std::uint8_t> area);

// Calls `visit(index)` for each instruction index (byte offset / 16) that a
// table's entries reach below `code_size`, table by table and entry by entry,
// repeats included, until it returns false. Table i reads `data[i]` (a byte list
// or a view); a bounded table skips an entry that is no target, an unbounded one
// ends at it.
template <class Data, class Visit>
void for_each_jump_target(std::span<const ShaderJumpTable> tables, std::span<const Data> data,
                          std::uint64_t code_size, Visit visit) {
    const std::size_t pairs = tables.size() < data.size() ? tables.size() : data.size();
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::uint8_t* bytes = data[i].data();
        const std::size_t size = data[i].size();
        for (std::size_t at = 0; at + 4 <= size; at += 4) {
            std::uint32_t entry;
            std::memcpy(&entry, bytes + at, sizeof entry);
            const std::uint32_t target = tables[i].base + entry;  // modulo 2^32
            if (target % 16 == 0 && target < code_size) {
                if (!visit(std::uint64_t{target / 16})) return;
            } else if (!tables[i].entries) {
                break;
            }
        }
    }
}

// The instruction indices that the tables' entries reach, as a set.
std::set<std::uint64_t> jump_table_index_set(std::span<const ShaderJumpTable> tables,
                                             std::span<const std::vector<std::uint8_t>> data,
                                             std::uint64_t code_size);

}  // namespace vantorel::gpu
