/*
 * Finds where jump-table data starts after a program's code, slices each table's bytes out of a
 * program area, and turns the entries into reachable instruction indices. jump_table_data_base
 * gives the base that the slicing functions add each table's offset to. collect_jump_table_data
 * copies the views so the data outlives the area. jump_table_index_set feeds the copies to
 * for_each_jump_target.
 */
#include "gpu/shader_jump_table.hpp"

#include <algorithm>

#include "gpu/program_framing.hpp"

namespace vantorel::gpu {
namespace {

// 1024 bytes is 256 entries for a table with no count.
constexpr std::uint64_t kUnboundedTableBytes = 1024;

}  // namespace

std::uint64_t jump_table_data_base(std::uint64_t code_size, std::span<const std::uint8_t> program) {
    // The start is clamped so the subspan stays inside the program; a code_size past the end finds
    // no padding.
    const std::uint64_t start = std::min<std::uint64_t>(code_size, program.size());
    return code_size + kWordSize * leading_padding_words(program.subspan(start));
}

std::vector<std::span<const std::uint8_t>> jump_table_data_views(std::span<const ShaderJumpTable> tables,
                                                                 std::uint64_t data_base,
                                                                 std::span<const std::uint8_t> area) {
    std::vector<std::span<const std::uint8_t>> views;
    views.reserve(tables.size());
    for (const ShaderJumpTable& table : tables) {
        const std::uint64_t wanted_start = data_base + table.cbuf_offset;
        // The offset is at most 65535, so the sum wraps only when data_base lies near 2^64. That
        // case gives an empty view.
        const std::uint64_t start = wanted_start < data_base ? area.size()  // wrapped past 2^64
                                                             : std::min<std::uint64_t>(wanted_start, area.size());
        // A table with 3 entries takes 12 bytes.
        const std::uint64_t length = table.entries ? 4 * std::uint64_t{*table.entries} : kUnboundedTableBytes;
        // For example, a 100-byte area with start 90 and length 12 yields 10 bytes; start never
        // exceeds the size, so the subtraction cannot wrap.
        views.push_back(area.subspan(start, std::min<std::uint64_t>(length, area.size() - start)));
    }
    return views;
}

std::vector<std::vector<std::uint8_t>> collect_jump_table_data(std::span<const ShaderJumpTable> tables,
                                                               std::uint64_t data_base,
                                                               std::span<const std::uint8_t> area) {
    std::vector<std::vector<std::uint8_t>> data;
    data.reserve(tables.size());
    for (const auto view : jump_table_data_views(tables, data_base, area)) data.emplace_back(view.begin(), view.end());
    return data;
}

std::set<std::uint64_t> jump_table_index_set(std::span<const ShaderJumpTable> tables,
                                             std::span<const std::vector<std::uint8_t>> data,
                                             std::uint64_t code_size) {
    std::set<std::uint64_t> targets;
    // Returning true visits every target, and the set drops repeats.
    for_each_jump_target(tables, data, code_size, [&](std::uint64_t index) {
        targets.insert(index);
        return true;
    });
    return targets;
}

}  // namespace vantorel::gpu
