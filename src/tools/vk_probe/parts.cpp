/*
 * Maps part names to handlers through a fixed table and resolves the requested names against it.
 * It also derives per-run values: the entry point name every module uses, and the limits on link
 * pairs and programs per stage.
 */
#include "tools/vk_probe/parts.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "tools/vk_probe/vertex_input.hpp"

namespace vantorel::tools::vk_probe {
namespace {

// Upper bound on link pairs, whatever limit is asked for.
constexpr std::uint64_t kMaxLinkPairs = 200;

PartOutcome not_built(const PartContext&) { return std::string("not built yet"); }

PartOutcome vertex_input(const PartContext& context) { return run_vertex_input_part(context.device); }

}  // namespace

// The compile, link and pixels parts are not built yet.
const std::array<PartRow, 4> kParts{{
    {"compile", true, not_built},
    {"link", false, not_built},
    {"pixels", true, not_built},
    {"vertex-input", false, vertex_input},
}};

// No names select every row; otherwise names resolve in the order given, and a repeated name adds
// its row again.
Result<std::vector<const PartRow*>> resolve_parts(std::span<const std::string> names) {
    std::vector<const PartRow*> rows;
    if (names.empty()) {
        for (const PartRow& row : kParts) rows.push_back(&row);
        return rows;
    }
    for (const std::string& name : names) {
        const auto row = std::find_if(kParts.begin(), kParts.end(), [&](const PartRow& r) { return r.name == name; });
        if (row == kParts.end()) {
            std::vector<std::string_view> known;
            for (const PartRow& r : kParts) known.push_back(r.name);
            return fail(fmt::format("{}: no such part ({})", name, fmt::join(known, ", ")));
        }
        rows.push_back(&*row);
    }
    return rows;
}

std::string run_entry_name(bool warm) {
    if (warm) return "main";
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t nanoseconds =
        now.tv_sec < 0 ? 1 : std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
    return fmt::format("p{:x}", nanoseconds);
}

// For example, a limit of 50 gives 50, and 500 or 0 gives 200.
std::uint64_t link_pair_cap(std::uint64_t limit) { return limit == 0 ? kMaxLinkPairs : std::min(limit, kMaxLinkPairs); }

std::uint64_t program_limit(std::uint64_t limit) {
    // A limit of 0 means no limit, giving the largest 64-bit value.
    return limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit;
}

}  // namespace vantorel::tools::vk_probe
