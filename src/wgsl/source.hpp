// A WGSL source text and where its bytes fall: byte spans, and the line index
// that turns a byte offset into a line and a column (in characters).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantorel::wgsl {

// A byte range [begin, end) of the source text.
struct Span {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

inline Span join(Span a, Span b) { return Span{a.begin < b.begin ? a.begin : b.begin, a.end > b.end ? a.end : b.end}; }

// Line 1 and column 1 are the first; columns count characters, not bytes.
struct Location {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
};

// The byte length of the line break at `offset`, or 0 when there is none. WGSL
// breaks lines at LF, CR LF, CR, VT, FF, NEL, LS and PS.
std::uint32_t line_break_length(std::string_view text, std::uint32_t offset);

// The number of UTF-8 characters in the bytes (a stray continuation byte counts as
// part of the character before it).
std::uint32_t character_count(std::string_view bytes);

// Where every line of a text starts.
class LineIndex {
public:
    explicit LineIndex(std::string_view text);

    Location locate(std::uint32_t offset) const;
    // The line's text without its line break; `line` counts from 1.
    std::string_view line_text(std::uint32_t line) const;
    std::uint32_t line_count() const { return std::uint32_t(starts_.size()); }

private:
    std::string_view text_;
    std::vector<std::uint32_t> starts_;  // first byte of each line
    std::vector<std::uint32_t> ends_;    // first byte of each line's break (or the text's end)
};

}  // namespace vantorel::wgsl
