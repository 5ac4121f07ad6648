/*
 * Builds the two printed forms of a Diagnostic from the source text. render uses LineIndex to turn
 * the span's start byte into a line and a character column, then copies that source line and draws
 * carets under the part of the span that lies on it. After the carets come the label and one "=
 * note:" line per note. one_line gives only the located position and the message.
 */
#include "wgsl/diagnostic.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vantorel::wgsl {

std::string render(const Diagnostic& diagnostic, std::string_view text, std::string_view file_name) {
    const LineIndex lines(text);
    const Location at = lines.locate(diagnostic.span.begin);
    const std::string_view line = lines.line_text(at.line);
    const std::string number = std::to_string(at.line);
    const std::string blank(number.size(), ' ');

    // The padding copies the tabs before the span so that the carets line up.
    std::string padding;
    std::uint32_t seen = 0;
    std::uint32_t byte = 0;
    // Counts characters, not bytes. UTF-8 continuation bytes (10xxxxxx) are skipped without adding
    // padding, so a two-byte character before the span adds one pad. The loop stops once column-1
    // characters have been seen.
    for (; byte < line.size() && seen + 1 < at.column; ++byte) {
        const char c = line[byte];
        if ((std::uint8_t(c) & 0xc0) == 0x80) continue;
        padding += c == '\t' ? '\t' : ' ';
        ++seen;
    }
    while (byte < line.size() && (std::uint8_t(line[byte]) & 0xc0) == 0x80) ++byte;
    // The carets cover the span up to the end of its first line.
    const std::size_t span_end = std::min<std::size_t>(diagnostic.span.end, text.size());
    const std::size_t line_start = std::size_t(line.data() - text.data());
    const std::size_t caret_end = std::min(span_end, line_start + line.size());
    // The carets start where the padding walk stopped and end at the span's end or at the end of
    // this line, whichever comes first.
    const std::size_t caret_begin = line_start + byte;
    // Counts characters between the two byte positions. There is always at least one caret, so an
    // empty span, or a span that ends at or before caret_begin, still gets a single '^'.
    const std::uint32_t carets =
        caret_end > caret_begin ? std::max<std::uint32_t>(1, character_count(text.substr(caret_begin, caret_end - caret_begin))) : 1;

    std::string out = fmt::format("error: {}\n{} --> {}:{}:{}\n{} |\n{} | {}\n{} | {}{}", diagnostic.message, blank,
                                  file_name, at.line, at.column, blank, number, line, blank, padding,
                                  std::string(carets, '^'));
    if (!diagnostic.label.empty()) fmt::format_to(std::back_inserter(out), " {}", diagnostic.label);
    for (const std::string& note : diagnostic.notes) fmt::format_to(std::back_inserter(out), "\n{} = note: {}", blank, note);
    return out;
}

std::string one_line(const Diagnostic& diagnostic, std::string_view text) {
    const Location at = LineIndex(text).locate(diagnostic.span.begin);
    return fmt::format("wgsl:{}:{}: {}", at.line, at.column, diagnostic.message);
}

}  // namespace vantorel::wgsl
