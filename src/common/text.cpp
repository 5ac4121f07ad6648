/*
 * Converts floats to text, parses float literals, and walks UTF-8 for validation, escaping, lossy
 * repair, white-space splitting and trimming. Every float form starts from shortest_digits, which
 * takes the round-trip digits and exponent from std::to_chars in scientific form. plain_text and
 * exponent_text then lay those digits out, and the public float functions choose between the two
 * layouts. parse_float checks the grammar itself with is_float_literal before calling
 * std::from_chars, and uses leading_decimal_power to turn an out-of-range result into infinity or
 * zero. decode_utf8 is the shared decoder behind debug_quoted, lossy_utf8 and the white-space
 * functions, while find_utf8_fault validates separately with a per-lead table and an ASCII fast
 * path.
 */
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace vantorel {
namespace {

// Called only for non-finite values, so anything that is not NaN is an infinity and its sign picks
// the text.
std::string special_float_text(double value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
}

// The shortest decimal digits that read back as the value in its own type:
// value = d1.d2...dn times ten to the power `exponent`.
struct ShortestDigits {
    bool negative = false;
    int count = 0;
    int exponent = 0;
    // Holds up to 17 significant digits, the most a shortest round-trip double needs.
    char digits[24];
};

// With no precision given, std::to_chars in scientific form writes the shortest digits that read
// back to the same T, such as "3e+02" or "-1.5e-07". The loop keeps the digits without the point.
// The '+' is skipped because integer from_chars accepts only '-'. For 300 this gives digits "3",
// count 1 and exponent 2.
template <class T>
ShortestDigits shortest_digits(T value) {
    char buffer[64];
    char* end = std::to_chars(buffer, buffer + sizeof buffer, value,
                              std::chars_format::scientific).ptr;
    ShortestDigits d;
    const char* p = buffer;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') d.digits[d.count++] = *p;
    ++p;  // 'e'
    if (*p == '+') ++p;
    std::from_chars(p, end, d.exponent);
    return d;
}

// The digits written out in full, without exponent: 300, 0.0001, -0.
std::string plain_text(const ShortestDigits& d) {
    std::string out;
    if (d.negative) out += '-';
    std::string_view digits(d.digits, std::size_t(d.count));
    // Exponent -4 with digits "1" gives "0.", then three zeros, then "1": 0.0001.
    if (d.exponent < 0) {
        out += "0.";
        out.append(std::size_t(-d.exponent - 1), '0');
        out += digits;
    } else if (d.exponent + 1 >= d.count) {
        out += digits;
        out.append(std::size_t(d.exponent + 1 - d.count), '0');
    } else {
        out += digits.substr(0, std::size_t(d.exponent) + 1);
        out += '.';
        out += digits.substr(std::size_t(d.exponent) + 1);
    }
    return out;
}

// d1[.d2...dn]e{exponent}: "1e-5" and "1e16", or with `signed_two_digits`
// "1e-05" and "1e+16".
std::string exponent_text(const ShortestDigits& d, bool signed_two_digits) {
    std::string out;
    if (d.negative) out += '-';
    out += d.digits[0];
    if (d.count > 1) {
        out += '.';
        out.append(d.digits + 1, std::size_t(d.count - 1));
    }
    out += 'e';
    // With the flag, -5 becomes "-05" and 16 becomes "+16"; without it, std::to_string gives "-5"
    // and "16".
    if (signed_two_digits) out += fmt::format("{}{:02}", d.exponent < 0 ? '-' : '+', std::abs(d.exponent));
    else out += std::to_string(d.exponent);
    return out;
}

// A plain text with ".0" added when it has no fraction.
std::string whole_with_point(std::string text) {
    // 300 becomes 300.0 and -0 becomes -0.0; 1.5 is left as it is.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

template <class T>
std::string debug_float_form(T value) {
    if (!std::isfinite(value)) return special_float_text(value);
    ShortestDigits digits = shortest_digits(value);
    T magnitude = std::abs(value);
    // The bounds are built as T, so a float is compared with the float nearest 1e-4. Zero stays in
    // plain form even though its magnitude is below the lower bound.
    if (value != 0 && (magnitude < T(1e-4) || magnitude >= T(1e16)))
        return exponent_text(digits, false);
    return whole_with_point(plain_text(digits));
}

// Where well-formed UTF-8 ends: the length of the valid prefix and the length of
// the ill-formed sequence after it (0 when the bytes end inside a sequence).
struct Utf8Fault {
    std::size_t valid_up_to;
    std::size_t length;
};

// The accepted range of a sequence's second byte by its lead byte, and the
// sequence length; length 0 marks a byte that cannot begin a sequence.
struct Utf8Lead {
    std::uint8_t length, low, high;
};

// The second-byte ranges exclude overlong forms (after E0 and F0), surrogates (after ED) and code
// points above U+10FFFF (after F4). C0, C1, F5 and above, and bare continuation bytes get length
// 0.
constexpr Utf8Lead utf8_lead(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Only the second byte is range-checked against the lead. Later bytes only need to be continuation
// bytes, because the lead and second byte together already rule out every overlong, surrogate and
// out-of-range value.
std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            // memcpy reads the eight bytes with no alignment requirement. A set top bit in any
            // byte stops the fast path at that word, and the byte loop below finds which byte it
            // was.
            std::memcpy(&word, bytes + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        Utf8Lead lead = utf8_lead(b);
        if (lead.length == 0) return Utf8Fault{i, 1};
        // The input ends right after the lead byte, so the fault is reported with length 0, as an
        // incomplete sequence.
        if (i + 1 >= n) return Utf8Fault{i, 0};
        // A wrong second byte makes only the lead ill-formed, so the length is 1.
        if (bytes[i + 1] < lead.low || bytes[i + 1] > lead.high) return Utf8Fault{i, 1};
        for (std::size_t k = 2; k < lead.length; ++k) {
            if (i + k >= n) return Utf8Fault{i, 0};
            // The k bytes so far formed a valid prefix. E2 82 41 gives length 2, while E2 82 at
            // the very end gives length 0.
            if ((bytes[i + k] & 0xC0) != 0x80) return Utf8Fault{i, k};
        }
        i += lead.length;
    }
    return std::nullopt;
}

// The cut point of a float's decimal text, for telling overflow from underflow:
// the power of ten of its first non-zero digit, saturated far beyond any range.
long long leading_decimal_power(std::string_view text) {
    bool seen_point = false, seen_digit = false;
    std::size_t i = 0;
    long long integer_digits = 0, leading_fraction_zeros = 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        char c = text[i];
        if (c == '.') { seen_point = true; continue; }
        if (c < '0' || c > '9') continue;
        if (!seen_point) {
            if (seen_digit || c != '0') { seen_digit = true; ++integer_digits; }
        } else if (!seen_digit) {
            if (c == '0') ++leading_fraction_zeros;
            else seen_digit = true;
        }
    }
    // "123.4" has three integer digits and power 2, and "0.00123" has two leading fraction zeros
    // and power -3. Zeros before the first digit are not counted, so "007" has power 0.
    long long power = integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1);
    if (i < text.size()) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        long long exponent = 0;
        // Capping the exponent at 2^40 keeps the sum inside long long however many digits there
        // are, yet still far beyond any float range. "1e400" gives power 400 and "1e-400" gives
        // -400.
        for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1LL << 40);
        power += negative ? -exponent : exponent;
    }
    return power;
}

// Whether the text follows the float grammar (the sign already removed).
bool is_float_literal(std::string_view text) {
    auto equals_folded = [&](std::string_view word) {
        if (text.size() != word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if ((text[i] | 0x20) != word[i]) return false;
        return true;
    };
    if (equals_folded("inf") || equals_folded("infinity") || equals_folded("nan")) return true;
    auto digits = [&](std::size_t& i) {
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    std::size_t i = 0;
    std::size_t count = digits(i);
    if (i < text.size() && text[i] == '.') {
        ++i;
        count += digits(i);
    }
    // A point alone, as in "." or ".e5", has no digits and fails, while "5." and ".5" pass.
    if (count == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits(i) == 0) return false;
    }
    return i == text.size();
}

template <class T>
Result<T> parse_float(std::string_view text) {
    if (text.empty()) return fail(std::string(kEmptyFloatText));
    bool negative = text.front() == '-';
    std::string_view body = text;
    // Both signs are stripped and the sign is applied after parsing, since std::from_chars rejects
    // a leading '+'. Negating afterwards also gives -0 for "-0".
    if (text.front() == '+' || text.front() == '-') body.remove_prefix(1);
    if (!is_float_literal(body)) return fail(std::string(kInvalidFloatText));
    T value{};
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    // A positive power of the first significant digit means the text overflowed and gives
    // infinity, as "1e400" does for a double. Anything else underflowed and gives zero, as
    // "1e-400" does.
    if (error == std::errc::result_out_of_range) {
        value = leading_decimal_power(body) > 0 ? std::numeric_limits<T>::infinity() : T(0);
    } else if (error != std::errc() || end != body.data() + body.size()) {
        return fail(std::string(kInvalidFloatText));
    }
    return negative ? -value : value;
}

// Code points that are shown escaped: controls, format characters, separators
// other than the blank, private use and non-characters.
bool is_printable(char32_t c) {
    // C0 controls, DEL and C1 controls are never shown raw.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    static constexpr char32_t hidden[][2] = {
        {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x180E, 0x180E},
        {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F}, {0xE000, 0xF8FF},
        {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xE0000, 0xE0FFF},
        {0xF0000, 0x10FFFF},
    };
    for (const auto& range : hidden)
        if (c >= range[0] && c <= range[1]) return false;
    // Code points whose low 16 bits are FFFE or FFFF, the non-characters at the end of every
    // plane, are hidden.
    return (c & 0xFFFE) != 0xFFFE;
}

// Combining marks and other characters that extend the grapheme before them.
bool extends_grapheme(char32_t c) {
    static constexpr char32_t extending[][2] = {
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
        {0x064B, 0x065F}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF},
        {0x1DC0, 0x1DFF}, {0x200C, 0x200C}, {0x20D0, 0x20F0}, {0x302A, 0x302F},
        {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
    };
    for (const auto& range : extending)
        if (c >= range[0] && c <= range[1]) return true;
    return false;
}

}  // namespace

// i must be below s.size(). The lead byte fixes the length, the payload bits it contributes and
// the smallest code point that length may encode. Each following byte must be a continuation byte
// and adds six bits. Results below that minimum give 0, as E0 80 80 does (0 < 0x800). So do
// results above U+10FFFF, surrogates, and sequences cut off by the end.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& code) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    std::size_t length;
    char32_t min;
    if (lead < 0x80) { code = lead; return 1; }
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; code = lead & 0x1F; min = 0x80; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; code = lead & 0x0F; min = 0x800; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; code = lead & 0x07; min = 0x10000; }
    else return 0;
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// The byte count follows from the code point's range: one byte below 0x80, two below 0x800, three
// below 0x10000, else four. U+00E9 gives C3 A9.
void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// There is no exponent form, so 1e300 comes out as "1" followed by 300 zeros.
std::string float_text(double value) {
    if (!std::isfinite(value)) return special_float_text(value);
    return plain_text(shortest_digits(value));
}

// The digits are the shortest for float, so 0.1f gives 0.1 rather than the longer digits of the
// same value as a double.
std::string float_text(float value) {
    if (!std::isfinite(value)) return special_float_text(value);
    return plain_text(shortest_digits(value));
}

std::string debug_float_text(double value) { return debug_float_form(value); }

std::string debug_float_text(float value) { return debug_float_form(value); }

std::string float_exponent_text(double value) {
    if (!std::isfinite(value)) return special_float_text(value);
    return exponent_text(shortest_digits(value), false);
}

std::string json_float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    ShortestDigits digits = shortest_digits(value);
    // The choice rests on the decimal exponent rather than the magnitude. 1e16 has exponent 16 and
    // gives 1e+16, 1.5e-5 has -5 and gives 1.5e-05, and 0 has exponent 0 and gives 0.0.
    if (digits.exponent < -4 || digits.exponent > 15) return exponent_text(digits, true);
    return whole_with_point(plain_text(digits));
}

std::string float_text(double value, int decimals) {
    if (!std::isfinite(value)) return special_float_text(value);
    // 800 bytes cover the fixed form of the largest double (309 integer digits) with several
    // hundred decimals. When the text would not fit, to_chars reports an error and fmt formats the
    // value instead.
    char buffer[800];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                                decimals);
    if (result.ec != std::errc()) return fmt::format("{:.{}f}", value, decimals);
    return std::string(buffer, result.ptr);
}

std::string debug_quoted(std::string_view utf8) {
    std::string out = "\"";
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c;
        std::size_t length = decode_utf8(utf8, i, c);
        // A byte that starts no well-formed sequence is shown as U+FFFD, and only that byte is
        // skipped, so the next byte is tried as a fresh start.
        if (length == 0) { c = 0xFFFD; length = 1; }
        i += length;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (is_printable(c) && !extends_grapheme(c)) append_utf8(c, out);
                else out += fmt::format("\\u{{{:x}}}", std::uint32_t(c));
        }
    }
    out += '"';
    return out;
}

bool is_valid_utf8(std::string_view bytes) { return !find_utf8_fault(bytes); }

Result<void> check_utf8(std::string_view bytes) {
    std::optional<Utf8Fault> fault = find_utf8_fault(bytes);
    if (!fault) return {};
    // "ab" followed by E2 82 at the end gives "incomplete utf-8 byte sequence from index 2". A C0
    // byte at index 5 gives "invalid utf-8 sequence of 1 bytes from index 5".
    if (fault->length == 0)
        return fail(fmt::format("incomplete utf-8 byte sequence from index {}", fault->valid_up_to));
    return fail(fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length,
                            fault->valid_up_to));
}

bool is_white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The length of the white-space character at `i`, or 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t i) {
    // Callers keep i below the text's size, as decode_utf8 requires.
    char32_t c;
    std::size_t length = decode_utf8(text, i, c);
    return length != 0 && is_white_space(c) ? length : 0;
}

// The length of the white-space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
    std::size_t start = end;
    // Steps back over continuation bytes to the nearest possible lead, at most four bytes. The
    // character counts only if it decodes and ends exactly at end. For U+3000 (E3 80 80) just
    // before end, start moves back three bytes and the result is 3.
    while (start > 0 && end - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    if (start == end) return 0;
    std::size_t length = white_space_at(text, start);
    return start + length == end ? length : 0;
}

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        // Every other byte, continuation bytes included, advances by one, and a word ends only at
        // white space, so multi-byte characters stay whole. "a  b" gives "a" and "b": at the
        // second blank i equals start, so no empty word is added.
        std::size_t space = white_space_at(text, i);
        if (space == 0) {
            ++i;
            continue;
        }
        if (i > start) words.push_back(text.substr(start, i - start));
        i += space;
        start = i;
    }
    if (i > start) words.push_back(text.substr(start, i - start));
    return words;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (std::size_t space = start < text.size() ? white_space_at(text, start) : 0) start += space;
    std::size_t end = text.size();
    while (std::size_t space = end > start ? white_space_before(text, end) : 0) end -= space;
    return text.substr(start, end - start);
}

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        // "a\r\nb\n" gives "a" and "b": the CR before each LF is cut, and the final LF leaves
        // start at the end, so no empty line follows. An empty text gives no lines.
        std::size_t cut = end > start && text[end - 1] == '\r' ? end - 1 : end;
        lines.push_back(text.substr(start, cut - start));
        start = end + 1;
    }
    return lines;
}

Result<float> parse_f32(std::string_view text) { return parse_float<float>(text); }

Result<double> parse_f64(std::string_view text) { return parse_float<double>(text); }

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char32_t c;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = decode_utf8(bytes, i, c);
        // Each byte that starts no well-formed sequence becomes one U+FFFD, so E2 82 41 becomes
        // two replacement characters and then A. Well-formed sequences are copied unchanged.
        if (length == 0) {
            append_utf8(0xFFFD, out);
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

void hex_text(std::span<const std::uint8_t> bytes, std::string& out) {
    static constexpr char digits[] = "0123456789abcdef";
    // Reserves on top of what out already holds, since the digits are appended; 0xA5 gives "a5".
    out.reserve(out.size() + bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
}

}  // namespace vantorel
