/*
 * Splits an entry's text into lines at each LF, joins them back, and matches single lines against
 * fixed JSON line shapes. A LineTest builds its expected text once, from the kLineForms row for
 * its kind plus the value. passes then compares a line using that row's rule. find_one_line runs a
 * test over a range and succeeds only when exactly one line passes, so callers get an index they
 * can edit in place.
 */
#include "tools/mods/entry_lines.hpp"

#include <array>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vantorel::tools::mods {
namespace {

// How a line meets the expected text: whole after trimming white space, only its beginning after
// trimming, or byte for byte with no trimming.
enum class Compare : std::uint8_t { trimmed_whole, trimmed_beginning, untrimmed_whole };

struct LineForm {
    std::string_view before;
    std::string_view after;
    Compare compare;
};

// One row per `LineTestKind`, in its order: the text around the value.
constexpr std::array<LineForm, 8> kLineForms{{
    {"\"name\": \"", "\",", Compare::trimmed_whole},
    {"\"handle\": \"", "\",", Compare::trimmed_whole},
    {"\"event_name\": \"", "\"", Compare::trimmed_whole},
    {"\"cvar_name\": \"", "\",", Compare::trimmed_whole},
    {"\"field_name\": \"", "\"", Compare::trimmed_whole},
    {"\"debug_description\": \"", "", Compare::trimmed_beginning},
    {"\"collapsed\": true,", "", Compare::trimmed_whole},
    {"\t\"imports\": [", "", Compare::untrimmed_whole},
}};

}  // namespace

// Each LF ends a line, so "a\nb\n" gives "a", "b" and "", and an empty text gives one empty line.
// An npos length in substr takes the rest of the text.
EntryLines split_entry_lines(std::string_view text) {
    EntryLines lines;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return lines;
        start = end + 1;
    }
}

// Reserves the exact size: every line's bytes plus one LF between each pair, so lines "ab" and "c"
// give 2 + 1 + 1 = 4.
std::string join_entry_lines(const EntryLines& lines) {
    std::size_t size = lines.empty() ? 0 : lines.size() - 1;
    for (const auto& line : lines) size += line.size();
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

// The expected text is the row's before, then the value, then its after. For example, name_line
// with "Title" gives "name": "Title", with a trailing comma.
LineTest::LineTest(LineTestKind kind, std::string_view value) : kind_(kind) {
    const LineForm& form = kLineForms[std::size_t(kind)];
    expected_ = std::string(form.before) + std::string(value) + std::string(form.after);
}

// untrimmed_whole keeps the imports line's single leading tab as part of the match, so the same
// text indented differently does not pass.
bool LineTest::passes(std::string_view line) const {
    switch (kLineForms[std::size_t(kind_)].compare) {
        case Compare::trimmed_whole: return trim_white_space(line) == expected_;
        case Compare::trimmed_beginning: return trim_white_space(line).starts_with(expected_);
        case Compare::untrimmed_whole: return line == expected_;
    }
    return false;
}

// Every passing line in the range is counted, and the range is clipped to lines.size(). Only the
// first match is kept, so two matches fail with a count of 2 instead of picking one. An empty
// range counts zero and fails.
Result<std::size_t> find_one_line(const EntryLines& lines, std::size_t begin, std::size_t end,
                                  const LineTest& test, std::string_view what) {
    std::size_t count = 0;
    std::size_t found = 0;
    for (std::size_t i = begin; i < end && i < lines.size(); ++i) {
        if (!test.passes(lines[i])) continue;
        if (count++ == 0) found = i;
    }
    if (count != 1) return fail(fmt::format("{}: {} lines, expected exactly one", what, count));
    return found;
}

// find_first_not_of gives npos for a line made only of tabs; min clips that to the size, so the
// whole line comes back. An empty line gives an empty view.
std::string_view leading_tabs(std::string_view line) {
    return line.substr(0, std::min(line.find_first_not_of('\t'), line.size()));
}

}  // namespace vantorel::tools::mods
