/*
 * Holds the out-of-line parts of the debug text writer: the record and tuple builders and the leaf
 * formatters. Each builder's constructor writes the name, and its destructor closes the bracket
 * only if a field or item followed, so an empty builder leaves just the name.
 */
#include "common/debug_text.hpp"

#include <charconv>

namespace vantorel {

DebugRecord::DebugRecord(DebugText& text, std::string_view name) : text_(text) {
    text_.text += name;
}

DebugRecord::~DebugRecord() {
    if (any_) text_.text += " }";
}

DebugTuple::DebugTuple(DebugText& text, std::string_view name) : text_(text) {
    text_.text += name;
}

DebugTuple::~DebugTuple() {
    if (any_) text_.text += ')';
}

void debug(DebugText& out, bool value) { out.text += value ? "true" : "false"; }

// Floats keep their own form in hex mode.
void debug(DebugText& out, float value) { out.text += debug_float_text(value); }
void debug(DebugText& out, double value) { out.text += debug_float_text(value); }

void debug(DebugText& out, std::string_view value) { out.text += debug_quoted(value); }
void debug(DebugText& out, const std::string& value) { out.text += debug_quoted(value); }
void debug(DebugText& out, const char* value) { out.text += debug_quoted(value); }

void debug_integer(DebugText& out, std::uint64_t magnitude, bool negative) {
    char digits[24];
    // 24 characters hold the largest value in either base: 20 decimal digits or 16 hexadecimal
    // ones.
    char* end = std::to_chars(digits, digits + sizeof digits, magnitude, out.hex ? 16 : 10).ptr;
    int length = int(end - digits);
    if (negative) out.text += '-';
    // The sign comes before any padding. With width 4 in hex mode, 0x1f prints as "001f".
    if (out.hex && out.width > length) out.text.append(std::size_t(out.width - length), '0');
    out.text.append(digits, end);
}

}  // namespace vantorel
