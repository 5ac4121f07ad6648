// Jump tables of shader programs: where a resolved indirect jump's table lies, the
// table data after a program's code, and the instruction indices the tables reach.
#pragma once

#include <cstdint>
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

// The instruction indices (byte offset / 16) that the tables' entries reach below
// `code_size`. A bounded table skips an entry that is no target; an unbounded one
// ends at it.
std::set<std::uint64_t> jump_table_index_set(std::span<const ShaderJumpTable> tables,
                                             std::span<const std::vector<std::uint8_t>> data,
                                             std::uint64_t code_size);

}  // namespace vantorel::gpu
