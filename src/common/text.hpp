// Text forms shared by every report, generated file and error message: floats,
// quoted strings, integer parsing with its fixed error texts, hexadecimal bytes.
// Width, fill and radix forms come straight from libfmt ("{:#010x}", "{:>8}").
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

namespace vantorel {

// A float the way "{}" shows it: the shortest text that reads back to the same
// value of its own type, never in exponent form and without a fraction when whole
// (300, 0.033333335, -0); "NaN", "inf" and "-inf" for the special values.
std::string float_text(double value);
std::string float_text(float value);

// A float the way "{:?}" and lists show it: the same digits, ".0" on a whole value
// (1.0, -0.0), and exponent form (1e-5, 1.5e-7, 1e16) when the value is not zero and
// its magnitude is below 1e-4 or at least 1e16, compared in the value's own type.
std::string debug_float_text(double value);
std::string debug_float_text(float value);

// A float in exponent form, as "{:e}" shows it: the shortest digits, then "e" and
// the exponent without plus sign or padding (1e16, 1.5e-7, -2e0).
std::string float_exponent_text(double value);

// A float in JSON documents: the shortest digits, ".0" on a whole value, and
// exponent form with a sign and at least two digits (1e+16, 1.5e-05) when the
// decimal exponent is below -4 or above 15; "NaN", "Infinity", "-Infinity".
std::string json_float_text(double value);

// A float with a fixed number of decimals, as "{:.N}" shows it ("NaN" and "inf" stay).
std::string float_text(double value, int decimals);

// A string in its quoted debug form: `"` and `\` escaped, \t \r \n \0 by name,
// non-printable and grapheme-extending code points as \u{hex}.
std::string debug_quoted(std::string_view utf8);

// Decodes the UTF-8 sequence at `i` into `code`; gives its length, or 0 when the
// bytes there are not a well-formed sequence.
std::size_t decode_utf8(std::string_view bytes, std::size_t i, char32_t& code);

// Appends a code point in UTF-8.
void append_utf8(char32_t code, std::string& out);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Checks that the bytes are well-formed UTF-8. The first fault is described by the
// length of the valid prefix before it: "invalid utf-8 sequence of {} bytes from
// index {}" (the maximal ill-formed prefix, 1 to 3 bytes), or "incomplete utf-8
// byte sequence from index {}" when the bytes end inside a sequence well-formed so far.
Result<void> check_utf8(std::string_view bytes);

// Unicode White_Space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// The words of a UTF-8 text, cut at runs of white space; no empty words.
std::vector<std::string_view> split_white_space(std::string_view text);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// The lines of a text: cut at each LF, a CR just before it dropped; a final piece
// without LF is a line, and a final LF is not followed by an empty line.
std::vector<std::string_view> text_lines(std::string_view text);

inline constexpr std::string_view kEmptyFloatText = "cannot parse float from empty string";
inline constexpr std::string_view kInvalidFloatText = "invalid float literal";

// Parses a decimal float: an optional sign, then "inf", "infinity" or "nan" in any
// case, or digits with an optional point (at least one digit on one side) and an
// optional exponent ("e" or "E", an optional sign, digits). The value is the
// correctly rounded one of the type; beyond the range it is an infinity or zero.
Result<float> parse_f32(std::string_view text);
Result<double> parse_f64(std::string_view text);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends each byte as two lower-case hexadecimal digits.
void hex_text(std::span<const std::uint8_t> bytes, std::string& out);

// The value of an ASCII hexadecimal digit (either case), or -1 for any other character.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
constexpr bool is_hex_digit(char c) { return hex_digit(c) >= 0; }

inline constexpr std::string_view kEmptyIntegerText = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigitText = "invalid digit found in string";
inline constexpr std::string_view kTooLargeText = "number too large to fit in target type";
inline constexpr std::string_view kTooSmallText = "number too small to fit in target type";

// Parses an integer in the given radix: an optional sign ("+" always, "-" only for
// signed types) then digits, nothing else. Errors carry the fixed texts above.
template <class T>
Result<T> parse_integer(std::string_view text, unsigned radix = 10) {
    static_assert(std::is_integral_v<T>);
    if (text.empty()) return fail(std::string(kEmptyIntegerText));
    bool negative = false;
    if (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty()) return fail(std::string(kInvalidDigitText));
    }
    T value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'z') digit = unsigned(c - 'a') + 10;
        else if (c >= 'A' && c <= 'Z') digit = unsigned(c - 'A') + 10;
        else return fail(std::string(kInvalidDigitText));
        if (digit >= radix) return fail(std::string(kInvalidDigitText));
        T next;
        bool overflow = __builtin_mul_overflow(value, T(radix), &next);
        overflow = overflow || (negative ? __builtin_sub_overflow(next, T(digit), &next)
                                         : __builtin_add_overflow(next, T(digit), &next));
        if (overflow) return fail(std::string(negative ? kTooSmallText : kTooLargeText));
        value = next;
    }
    return value;
}

}  // namespace vantorel
