/*
 * Formats the text lines of the pixels and background parts from plain counts, keys and byte
 * spans.
 */
#include "tools/vk_probe/pixels_text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vantorel::tools::vk_probe {

std::string tally_reason(const std::optional<std::string>& not_drawable, bool has_targets) {
    if (not_drawable) return *not_drawable;
    return has_targets ? "drawable" : "no target";
}

std::string pixels_line(std::size_t drawn, std::size_t modules, const Tally& tally) {
    std::vector<std::string> entries;
    // With drawn 3, modules 5 and a tally of {drawable 4, no target 1}, the line ends "3 pixel
    // programs drawn, of 5: drawable 4, no target 1", with the reasons in map order.
    for (const auto& [reason, count] : tally) entries.push_back(fmt::format("{} {}", reason, count));
    return fmt::format("pixels       {} pixel programs drawn, of {}: {}", drawn, modules, fmt::join(entries, ", "));
}

std::size_t differing_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const std::size_t shorter = std::min(a.size(), b.size());
    std::size_t count = 0;
    // Bytes past the shorter length are not counted, so {1,2,3} against {1,5} gives 1.
    for (std::size_t i = 0; i < shorter; ++i) count += a[i] != b[i];
    return count;
}

std::string background_draws_line(std::uint64_t draws, const std::map<gpu::ProgramKey, std::uint64_t>& differing,
                                  std::size_t pipelines, std::optional<double> first_seconds) {
    std::string listed;
    if (!differing.empty()) {
        std::vector<std::string> entries;
        // Keys come out in ascending order from the map, each as 16 hex digits followed by its
        // count.
        for (const auto& [key, count] : differing) entries.push_back(fmt::format("{:016x} x{}", key, count));
        listed = fmt::format(" ({})", fmt::join(entries, " "));
    }
    // Shown to one decimal, so 2.46 seconds prints as 2.5.
    const std::string first = first_seconds ? fmt::format(", first after {:.1f} s", *first_seconds) : "";
    return fmt::format("  {} draws in 30 s: {} of {} pipelines gave other pixels than when just linked{}{}", draws,
                       differing.size(), pipelines, listed, first);
}

std::string relinked_line(std::span<const gpu::ProgramKey> differing) {
    std::string listed;
    if (!differing.empty()) {
        std::vector<std::string> keys;
        // Keys stay in the order they are given.
        for (gpu::ProgramKey key : differing) keys.push_back(fmt::format("{:016x}", key));
        listed = fmt::format(" ({})", fmt::join(keys, " "));
    }
    return fmt::format("  just linked again, against the first link: {} give other pixels{}", differing.size(),
                       listed);
}

}  // namespace vantorel::tools::vk_probe
