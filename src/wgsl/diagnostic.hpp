// A failure of the WGSL front end: what is wrong, where (a byte span of the
// source), a short label for the span, and notes; and its two rendered forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wgsl/source.hpp"

namespace vantorel::wgsl {

struct Diagnostic {
    std::string message;
    Span span;
    std::string label;
    std::vector<std::string> notes;
};

// The annotated-source form: the message, the file name with line and column,
// the source line with carets under the span and the label, then the notes.
// Lines are joined by "\n" with no final newline.
std::string render(const Diagnostic& diagnostic, std::string_view text, std::string_view file_name);

// "wgsl:{line}:{column}: {message}".
std::string one_line(const Diagnostic& diagnostic, std::string_view text);

}  // namespace vantorel::wgsl
