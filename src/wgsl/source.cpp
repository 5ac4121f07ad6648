/*
 * Maps byte offsets in source text to 1-based line and column positions. The constructor scans the
 * text once, filling parallel starts_ and ends_ arrays, where each end excludes the line-break
 * bytes. locate binary-searches starts_ and counts UTF-8 characters up to the offset, and
 * line_text slices a line from the same arrays.
 */
#include "wgsl/source.hpp"

#include <algorithm>

namespace vantorel::wgsl {

// CR LF is one two-byte break and LS or PS is three bytes, since masking with 0xfe accepts both
// 0xa8 and 0xa9.
std::uint32_t line_break_length(std::string_view text, std::uint32_t offset) {
    if (offset >= text.size()) return 0;
    const auto byte = [&](std::uint32_t i) { return i < text.size() ? std::uint8_t(text[i]) : 0; };
    switch (byte(offset)) {
    case '\n': case 0x0b: case 0x0c: return 1;
    case '\r': return byte(offset + 1) == '\n' ? 2 : 1;
    case 0xc2: return byte(offset + 1) == 0x85 ? 2 : 0;                                        // NEL
    case 0xe2: return byte(offset + 1) == 0x80 && (byte(offset + 2) & 0xfe) == 0xa8 ? 3 : 0;    // LS, PS
    default: return 0;
    }
}

std::uint32_t character_count(std::string_view bytes) {
    std::uint32_t count = 0;
    // Skips UTF-8 continuation bytes, which have the form 10xxxxxx, so each multi-byte character
    // adds one.
    for (char c : bytes) count += (std::uint8_t(c) & 0xc0) != 0x80;
    return count;
}

LineIndex::LineIndex(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::uint32_t i = 0; i < text.size();) {
        const std::uint32_t length = line_break_length(text, i);
        if (length == 0) {
            ++i;
            continue;
        }
        ends_.push_back(i);
        i += length;
        starts_.push_back(i);
    }
    ends_.push_back(std::uint32_t(text.size()));
}

Location LineIndex::locate(std::uint32_t offset) const {
    offset = std::min<std::uint32_t>(offset, std::uint32_t(text_.size()));
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const std::uint32_t line = std::uint32_t(it - starts_.begin());
    const std::uint32_t start = starts_[line - 1];
    // An offset inside a line break belongs to the end of its line.
    const std::uint32_t end = std::min(offset, ends_[line - 1]);
    return Location{line, character_count(text_.substr(start, end - start)) + 1};
}

std::string_view LineIndex::line_text(std::uint32_t line) const {
    if (line == 0 || line > starts_.size()) return {};
    return text_.substr(starts_[line - 1], ends_[line - 1] - starts_[line - 1]);
}

}  // namespace vantorel::wgsl
