/*
 * Turns the lines of a trace text into TraceLine records made of views, and reads named values
 * from them. Every failure is an Error that names the line's number and probe. parse_trace_line
 * splits the words and keeps only name=value pairs. trace_value finds a name from the end of the
 * line, and the hex, flag, u32 and float readers are built on it. probe_of maps a probe word to a
 * TraceProbe through a fixed table.
 */
#include "tools/boost_trace.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace vantorel::tools {
namespace {

// The number of a third word "p{digits}" (an optional "+" after the "p").
std::optional<std::uint64_t> line_number(std::string_view word) {
    // Needs a lower-case 'p' at the start; the digits after it must be a base-10 number that
    // parse_integer accepts.
    if (!word.starts_with('p')) return std::nullopt;
    auto number = parse_integer<std::uint64_t>(word.substr(1), 10);
    if (!number) return std::nullopt;
    return *number;
}

struct ProbeName {
    std::string_view name;
    TraceProbe probe;
};

// probe_of searches this table in order by exact name, so a probe word missing from it gives
// nothing.
constexpr ProbeName kProbes[] = {
    {"aw-update", TraceProbe::aw_update}, {"bm-update", TraceProbe::bm_update},
    {"aw-hit", TraceProbe::aw_hit},       {"aw-damage", TraceProbe::aw_damage},
    {"bm-damage", TraceProbe::bm_damage}, {"lm-tick", TraceProbe::lm_tick},
    {"in-read", TraceProbe::in_read},     {"lm-bs-in", TraceProbe::lm_bs_in},
    {"lm-bs-out", TraceProbe::lm_bs_out}, {"lm-dt", TraceProbe::lm_dt},
    {"lm-gauge", TraceProbe::lm_gauge},   {"lm-damage", TraceProbe::lm_damage},
};

// Prefixes each reader's message with the line's number and probe name, for example "p12
// aw-update: no value for x30".
Error line_error(const TraceLine& line, std::string_view what) {
    return Error{fmt::format("p{} {}: {}", line.number, line.name, what)};
}

}  // namespace

std::optional<TraceLine> parse_trace_line(std::string_view text) {
    const std::vector<std::string_view> words = split_white_space(text);
    // The first word is skipped; the second is the source, the third the number and the fourth the
    // probe name.
    if (words.size() < 4) return std::nullopt;
    const auto number = line_number(words[2]);
    if (!number) return std::nullopt;
    TraceLine line{words[1], words[3], *number, {}};
    line.values.reserve(words.size() - 4);
    for (std::size_t i = 4; i < words.size(); ++i) {
        const std::size_t equals = words[i].find('=');
        // Words without '=' are dropped. A word is cut at its first '=' only, so "a=b=c" gives
        // name a and text b=c.
        if (equals == std::string_view::npos) continue;
        line.values.push_back({words[i].substr(0, equals), words[i].substr(equals + 1)});
    }
    return line;
}

Result<std::string_view> trace_value(const TraceLine& line, std::string_view name) {
    // Searches from the end, so a repeated name yields its last value. If that last value is "?",
    // the name counts as missing even when an earlier value exists.
    for (auto value = line.values.rbegin(); value != line.values.rend(); ++value) {
        if (value->name != name) continue;
        if (value->text == "?") break;
        return value->text;
    }
    return tl::unexpected(line_error(line, fmt::format("no value for {}", name)));
}

Result<std::uint64_t> trace_hex(const TraceLine& line, std::string_view name) {
    auto text = trace_value(line, name);
    if (!text) return tl::unexpected(text.error());
    // Only a lower-case "0x" prefix is accepted; any other text, or digits that parse_integer
    // rejects, gives the not-hex message.
    if (text->starts_with("0x")) {
        if (auto value = parse_integer<std::uint64_t>(text->substr(2), 16)) return *value;
    }
    return tl::unexpected(line_error(line, fmt::format("{}={} is not hex", name, *text)));
}

Result<bool> trace_flag(const TraceLine& line, std::string_view name) {
    return trace_hex(line, name).map([](std::uint64_t value) { return value != 0; });
}

Result<std::uint32_t> trace_u32(const TraceLine& line, std::string_view name) {
    // Keeps only the low 32 bits, so 0x100000001 reads as 1.
    return trace_hex(line, name).map([](std::uint64_t value) { return std::uint32_t(value); });
}

Result<float> read_trace_float(const TraceLine& line, std::string_view name) {
    auto text = trace_value(line, name);
    if (!text) return tl::unexpected(text.error());
    if (auto value = parse_f32(*text)) return *value;
    return tl::unexpected(line_error(line, fmt::format("{}={} is not a float", name, *text)));
}

std::string setting_value_name(std::uint32_t offset) {
    // {:#x} writes offset 0 as "0x0", so the name for s0 ends in "+0x0".
    return fmt::format("f32@[[[x0]+0x18]+0x30]+{:#x}", offset);
}

Result<float> trace_float(const TraceLine& line, std::uint32_t offset) {
    return read_trace_float(line, setting_value_name(offset));
}

std::optional<TraceProbe> probe_of(std::string_view name) {
    for (const ProbeName& row : kProbes) {
        if (row.name == name) return row.probe;
    }
    return std::nullopt;
}

}  // namespace vantorel::tools
