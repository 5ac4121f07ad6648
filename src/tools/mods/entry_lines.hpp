// An entry's text as lines, and the lookup of the one line in a range that
// passes a line test. The line edits of the layers work on these lines and
// never re-serialise an entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantorel::tools::mods {

// The text cut at every LF (a final LF gives an empty last line); joining the
// lines with LF gives the text back byte for byte.
using EntryLines = std::vector<std::string>;

EntryLines split_entry_lines(std::string_view text);
std::string join_entry_lines(const EntryLines& lines);

enum class LineTestKind : std::uint8_t {
    name_line,           // "name": "{}",
    handle_line,         // "handle": "{}",
    event_line,          // "event_name": "{}"
    cvar_line,           // "cvar_name": "{}",
    field_line,          // "field_name": "{}"
    description_prefix,  // "debug_description": "{}... (a beginning)
    collapsed_line,      // "collapsed": true,
    imports_line,        // one tab, then "imports": [ (the untrimmed line)
};

// One test with its value, put into the compared text unchanged (no escaping).
class LineTest {
public:
    explicit LineTest(LineTestKind kind, std::string_view value = {});
    bool passes(std::string_view line) const;

private:
    LineTestKind kind_;
    std::string expected_;
};

// The index of the one line in [begin, end) that passes; "{what}: {count} lines,
// expected exactly one" otherwise (the whole range is always counted).
Result<std::size_t> find_one_line(const EntryLines& lines, std::size_t begin, std::size_t end,
                                  const LineTest& test, std::string_view what);

// The run of tabs that begins the line.
std::string_view leading_tabs(std::string_view line);

}  // namespace vantorel::tools::mods
