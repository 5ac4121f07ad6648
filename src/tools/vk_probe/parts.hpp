// The parts of `vk-probe`: their names in default order, what each receives, and
// the table that maps a name to its handler.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "tools/cli.hpp"
#include "tools/vk_probe/device.hpp"
#include "tools/vk_probe/program_set.hpp"

namespace vantorel::tools::vk_probe {

// What the frame hands to a part. `entry_name` is the run's entry point name
// (`c_str()` gives it NUL-terminated).
struct PartContext {
    const ProbeDevice& device;
    const std::vector<ProbeProgram>& programs;
    const std::string& entry_name;
    const VkProbe& args;
};

// Nothing on success, else the part's error text.
using PartOutcome = std::optional<std::string>;

struct PartRow {
    std::string_view name;
    // The part reads the program set (loaded once when any such part is asked for).
    bool reads_programs;
    PartOutcome (*run)(const PartContext& context);
};

// The four parts in their default order.
extern const std::array<PartRow, 4> kParts;

// The rows of the asked names in order (the four in default order for none), or
// "{name}: no such part (compile, link, pixels, vertex-input)" for the first name
// that is none.
Result<std::vector<const PartRow*>> resolve_parts(std::span<const std::string> names);

// The entry point name of every module of a run: "main" when warm, else "p" and
// the nanoseconds since the Unix epoch in hexadecimal (1 before the epoch), so
// that no earlier run's programs match.
std::string run_entry_name(bool warm);

// The pairs the link part takes: min(limit, 200), a limit of 0 giving 200.
std::uint64_t link_pair_cap(std::uint64_t limit);

// The programs per stage: the limit, 0 meaning the largest value.
std::uint64_t program_limit(std::uint64_t limit);

}  // namespace vantorel::tools::vk_probe
