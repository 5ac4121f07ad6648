/*
 * Reads a probe list, where each line holds a hex address and a name, and turns a probe back into
 * a table entry. parse_probes cuts the text at '\n' and hands each line to parse_line. parse_line
 * drops everything from the first '#' and trims Unicode white space at both ends. It takes the
 * leading run up to the first white space as a hexadecimal address and the trimmed rest as the
 * name. Empty and comment-only lines come back as nullopt and are skipped, and the first malformed
 * line stops the parse.
 */
#include "tools/probes.hpp"

#include <optional>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vantorel::tools {
namespace {

// Unicode white space, as UTF-8 byte sequences.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
    "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

// The length of the white-space character at the start of `text`, or 0.
std::size_t white_space_at(std::string_view text) {
    // Compares whole UTF-8 sequences, so a multi-byte space such as U+3000 counts as one character
    // of three bytes.
    for (std::string_view space : kWhiteSpace)
        if (text.starts_with(space)) return space.size();
    return 0;
}

// The length of the white-space character that ends `text`, or 0.
std::size_t white_space_before_end(std::string_view text) {
    for (std::string_view space : kWhiteSpace)
        if (text.ends_with(space)) return space.size();
    return 0;
}

std::string_view trim(std::string_view text) {
    while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
    while (std::size_t n = white_space_before_end(text)) text.remove_suffix(n);
    return text;
}

Result<std::optional<Probe>> parse_line(std::string_view line) {
    // For example, "0x10 foo # note" becomes "0x10 foo", and a line that is only a comment becomes
    // empty.
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) return std::nullopt;
    // split advances one byte at a time until a white-space sequence starts at it; space then
    // holds that sequence's length.
    std::size_t split = 0, space = 0;
    while (split < line.size() && (space = white_space_at(line.substr(split))) == 0) ++split;
    // A line with no white space after the comment cut holds only an address.
    if (split == line.size()) return fail(fmt::format("probe without a name: {}", line));
    // Every leading "0x" is stripped, so "0x0x1f" parses as 1f.
    std::string_view address_field = line.substr(0, split);
    while (address_field.starts_with("0x")) address_field.remove_prefix(2);
    auto address = parse_integer<std::uint64_t>(address_field, 16);
    if (!address) return fail(fmt::format("{}: {}", line, address.error().message));
    // The name starts after the first separator and is trimmed, so inner spaces stay: "0x7100
    // main loop" gives address 0x7100 and name "main loop".
    return Probe{*address, std::string(trim(line.substr(split + space)))};
}

}  // namespace

Result<std::vector<Probe>> parse_probes(std::string_view text) {
    std::vector<Probe> probes;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A final line without '\n' takes the rest of the text; with CRLF endings, trim removes
        // the "\r".
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        auto probe = parse_line(line);
        if (!probe) return tl::unexpected(probe.error());
        // An empty optional means a blank or comment line, which adds no probe.
        if (*probe) probes.push_back(std::move(**probe));
    }
    return probes;
}

std::string write_probe_entry(const Probe& probe) {
    // {:#x} writes the address in lowercase hex with a 0x prefix.
    return fmt::format("({:#x}, {}.to_string()), ", probe.address, debug_quoted(probe.name));
}

}  // namespace vantorel::tools
