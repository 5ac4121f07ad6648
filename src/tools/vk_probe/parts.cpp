#include "tools/vk_probe/parts.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "tools/vk_probe/compile_part.hpp"
#include "tools/vk_probe/link_part.hpp"
#include "tools/vk_probe/pixels_part.hpp"
#include "tools/vk_probe/vertex_input.hpp"

namespace vantorel::tools::vk_probe {
namespace {

constexpr std::uint64_t kMaxLinkPairs = 200;

PartOutcome compile_part(const PartContext& context) {
    return run_compile_part(context.device, context.programs, context.entry_name, context.args.threads,
                            ProbeTimers{}.memory_sampler);
}

PartOutcome link_part(const PartContext& context) {
    return run_link_part(context.device, context.args.cache, context.entry_name, link_pair_cap(context.args.limit),
                         ProbeTimers{});
}

PartOutcome pixels_part(const PartContext& context) {
    return run_pixels_part(context.device, context.programs, context.entry_name, context.args.limit, ProbeTimers{});
}

PartOutcome vertex_input(const PartContext& context) { return run_vertex_input_part(context.device); }

}  // namespace

const std::array<PartRow, 4> kParts{{
    {"compile", true, compile_part},
    {"link", false, link_part},
    {"pixels", true, pixels_part},
    {"vertex-input", false, vertex_input},
}};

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

std::uint64_t link_pair_cap(std::uint64_t limit) { return limit == 0 ? kMaxLinkPairs : std::min(limit, kMaxLinkPairs); }

std::uint64_t program_limit(std::uint64_t limit) {
    return limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit;
}

}  // namespace vantorel::tools::vk_probe
