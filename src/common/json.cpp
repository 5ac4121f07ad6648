/*
 * Reads and writes JSON. JsonReader is a cursor over the text: peek classifies the next value by
 * its first byte, and begin_object or begin_array with next_key or next_element walk a container
 * while a stack of first-member flags enforces commas. The scalar readers consume strings, numbers
 * and literals, and every error carries a line and column. build_value assembles a JsonValue tree,
 * where a repeated key keeps its first place and takes the later value. walk_value only checks the
 * text and can refuse repeated keys. The writers render values tab-indented or compact, escaping
 * strings and, on request, every non-ASCII character.
 */
#include "common/json.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "common/text.hpp"

namespace vantorel {
namespace {

// The reader's error texts, to which fail_at appends " at line L column C".
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Only these four bytes are JSON white space; a form feed or vertical tab is not skipped.
bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The escapes of the two-character forms; 0 where a byte has none.
constexpr char short_escape(unsigned char c) {
    switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '\b': return 'b';
        case '\f': return 'f';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        default: return 0;
    }
}

// The byte each escape letter stands for; 0 for a letter that is no escape.
constexpr char escaped_byte(char letter) {
    switch (letter) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return 0;
    }
}

}  // namespace

// A linear scan in member order that returns null for a non-object. build_object folds repeated
// keys into one member, so in a parsed value the first match is the only one.
const JsonValue* JsonValue::find(std::string_view key) const {
    const auto* members = std::get_if<Object>(&data);
    if (!members) return nullptr;
    for (const JsonMember& member : *members)
        if (member.key == key) return &member.value;
    return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
    // The mutable overload reuses the const search; the cast only restores the constness that
    // *this already lacks.
    return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

// The variants are compared, so an integer and a float of the same value differ, and members
// compare in order.
bool operator==(const JsonValue& a, const JsonValue& b) { return a.data == b.data; }

// ---------------------------------------------------------------------------
// The reader cursor.

Error JsonReader::fail_at(std::string_view description, std::size_t offset) const {
    offset = std::min(offset, text_.size());
    std::string_view before = text_.substr(0, offset);
    std::size_t line = 1 + std::size_t(std::count(before.begin(), before.end(), '\n'));
    std::size_t last_break = before.rfind('\n');
    std::size_t column = last_break == std::string_view::npos ? offset : offset - last_break - 1;
    return Error{fmt::format("{} at line {} column {}", description, line, column)};
}

void JsonReader::skip_white_space() {
    while (at_ < text_.size() && is_json_space(text_[at_])) ++at_;
}

// Only classifies: it skips white space but not the value's first byte, and the caller reads on
// with the matching reader. 't' and 'f' both mean Bool, and the literal reader checks the rest.
Result<JsonStart> JsonReader::peek() {
    skip_white_space();
    if (at_end()) return tl::unexpected(fail_here(kEofValue));
    switch (byte()) {
        case 'n': return JsonStart::Null;
        case 't':
        case 'f': return JsonStart::Bool;
        case '"': return JsonStart::String;
        case '[': return JsonStart::Array;
        case '{': return JsonStart::Object;
        default:
            if (byte() == '-' || is_digit(byte())) return JsonStart::Number;
            return tl::unexpected(fail_at(kExpectedValue, at_ + 1));
    }
}

Result<void> JsonReader::enter(char bracket) {
    skip_white_space();
    if (at_end()) return tl::unexpected(fail_here(kEofValue));
    if (byte() != bracket) return tl::unexpected(fail_at(kExpectedValue, at_ + 1));
    // Depth is checked before the bracket is consumed, so the error points at the bracket that
    // would go past kJsonMaxDepth.
    if (depth_ >= kJsonMaxDepth) return tl::unexpected(fail_at(kRecursionLimit, at_ + 1));
    ++at_;
    ++depth_;
    // Each open container pushes a "no member yet" flag, which next_member reads and clears.
    first_.push_back(true);
    return {};
}

Result<void> JsonReader::begin_object() { return enter('{'); }
Result<void> JsonReader::begin_array() { return enter('['); }

// Returns false after consuming the closing bracket and popping its level, and true when the
// cursor is at the next member. Every member but the first needs a comma: for "[1,]" the comma is
// consumed, ']' follows and a trailing comma fails; for "[1 2]" it fails with expected `,` or `]`.
Result<bool> JsonReader::next_member(char close, const char* eof_text, const char* comma_text) {
    skip_white_space();
    if (at_end()) return tl::unexpected(fail_here(eof_text));
    if (byte() == close) {
        ++at_;
        --depth_;
        first_.pop_back();
        return false;
    }
    // An empty "[]" or "{}" returns false on the first call without any comma check.
    if (!first_.back()) {
        if (byte() != ',') return tl::unexpected(fail_at(comma_text, at_ + 1));
        ++at_;
        skip_white_space();
        if (at_end()) return tl::unexpected(fail_here(kEofValue));
        if (byte() == close) return tl::unexpected(fail_at(kTrailingComma, at_ + 1));
    }
    first_.back() = false;
    return true;
}

Result<bool> JsonReader::next_key(std::string_view& key) {
    auto more = next_member('}', kEofObject.data(), kExpectedObjectEnd.data());
    // An error or the object's end is passed through unchanged.
    if (!more || !*more) return more;
    if (byte() != '"') return tl::unexpected(fail_at(kKeyMustBeString, at_ + 1));
    auto text = read_string();
    if (!text) return tl::unexpected(text.error());
    // The key may view the scratch text, so it stays valid only until the next string is read.
    key = *text;
    skip_white_space();
    if (at_end()) return tl::unexpected(fail_here(kEofObject));
    if (byte() != ':') return tl::unexpected(fail_at(kExpectedColon, at_ + 1));
    ++at_;
    return true;
}

Result<bool> JsonReader::next_element() {
    return next_member(']', kEofList.data(), kExpectedListEnd.data());
}

// The first byte is checked on its own, so a wrong start fails as expected value. A later mismatch
// such as "nulx" fails as expected ident, and a text that ends early, as in "tru", fails as EOF.
Result<void> JsonReader::literal(std::string_view word) {
    skip_white_space();
    if (at_end()) return tl::unexpected(fail_here(kEofValue));
    if (byte() != word.front()) return tl::unexpected(fail_at(kExpectedValue, at_ + 1));
    for (char expected : word) {
        if (at_end()) return tl::unexpected(fail_here(kEofValue));
        if (text_[at_++] != expected) return tl::unexpected(fail_here(kExpectedIdent));
    }
    return {};
}

Result<void> JsonReader::read_null() { return literal("null"); }

Result<bool> JsonReader::read_bool() {
    skip_white_space();
    // The word is chosen from the first byte. Any byte other than 't' is tried against "false" and
    // fails inside literal.
    bool value = !at_end() && byte() == 't';
    auto read = literal(value ? "true" : "false");
    if (!read) return tl::unexpected(read.error());
    return value;
}

Result<std::uint32_t> JsonReader::hex_escape() {
    // With fewer than four bytes left, the error is end of string at the end of the text.
    if (text_.size() - at_ < 4) return tl::unexpected(fail_at(kEofString, text_.size()));
    std::uint32_t value = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
        int digit = hex_digit(text_[at_ + k]);
        valid = valid && digit >= 0;
        // All four bytes are consumed even when one is not a hex digit; the masked -1 only affects
        // `value`, which is then discarded. E.g. "00e9" gives 0xE9.
        value = value << 4 | std::uint32_t(digit & 15);
    }
    at_ += 4;
    if (!valid) return tl::unexpected(fail_here(kInvalidEscape));
    return value;
}

// After a backslash: one escape, appended to the scratch text.
Result<void> JsonReader::escape() {
    if (at_end()) return tl::unexpected(fail_here(kEofString));
    char letter = text_[at_++];
    if (letter != 'u') {
        char value = escaped_byte(letter);
        if (value == 0) return tl::unexpected(fail_here(kInvalidEscape));
        scratch_ += value;
        return {};
    }
    auto first = hex_escape();
    if (!first) return tl::unexpected(first.error());
    char32_t code = *first;
    // A trailing surrogate without a leading one is refused.
    if (code >= 0xDC00 && code <= 0xDFFF) return tl::unexpected(fail_here(kLoneSurrogate));
    if (code >= 0xD800 && code <= 0xDBFF) {
        // A leading surrogate must be followed by the escape of a trailing one.
        for (char expected : {'\\', 'u'}) {
            if (at_end()) return tl::unexpected(fail_here(kEofString));
            if (text_[at_++] != expected) return tl::unexpected(fail_here(kEndOfHexEscape));
        }
        auto second = hex_escape();
        if (!second) return tl::unexpected(second.error());
        if (*second < 0xDC00 || *second > 0xDFFF) return tl::unexpected(fail_here(kLoneSurrogate));
        code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
    }
    append_utf8(code, scratch_);
    return {};
}

// Reads from the opening quote through the closing one. The string's text is the
// input itself when it has no escape, else the scratch text.
Result<std::string_view> JsonReader::read_string() {
    skip_white_space();
    if (at_end()) return tl::unexpected(fail_here(kEofValue));
    if (byte() != '"') return tl::unexpected(fail_at(kExpectedValue, at_ + 1));
    // `start` is the index after the opening quote, and `run` marks the first plain byte not yet
    // copied to the scratch text.
    const std::size_t start = ++at_;
    std::size_t run = start;
    bool escaped = false;
    scratch_.clear();
    for (;;) {
        // Plain bytes in one run.
        while (at_ < text_.size()) {
            auto c = static_cast<unsigned char>(text_[at_]);
            // Stops at a quote, a backslash or any byte below 0x20; bytes from 0x80 pass here and
            // are checked as UTF-8 afterwards.
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++at_;
        }
        if (at_end()) return tl::unexpected(fail_here(kEofString));
        char c = byte();
        if (c == '"') break;
        ++at_;
        // A raw control byte inside a string is an error.
        if (c != '\\') return tl::unexpected(fail_here(kControlCharacter));
        // Copies the plain run up to the backslash at at_ - 1, so the scratch text grows into the
        // decoded string.
        scratch_.append(text_.substr(run, at_ - 1 - run));
        escaped = true;
        auto read = escape();
        if (!read) return tl::unexpected(read.error());
        run = at_;
    }
    // The escapes were checked as read; raw bytes must be UTF-8 as a whole.
    std::string_view raw = text_.substr(start, at_ - start);
    ++at_;
    // string_end_ keeps the offset after the closing quote; walk_value places a repeated-key error
    // there.
    string_end_ = at_;
    if (!is_valid_utf8(raw)) return tl::unexpected(fail_here(kInvalidCodePoint));
    // Without escapes the view points into the input and lasts as long as it. With escapes it
    // points into scratch_, which the next string overwrites.
    if (!escaped) return raw;
    scratch_.append(text_.substr(run, at_ - 1 - run));
    return std::string_view(scratch_);
}

Result<JsonValue> JsonReader::read_number() {
    skip_white_space();
    if (at_end()) return tl::unexpected(fail_here(kEofValue));
    const std::size_t start = at_;
    const bool negative = byte() == '-';
    // A lone '-' at the end of the text fails as EOF.
    if (negative && ++at_ >= text_.size()) return tl::unexpected(fail_here(kEofValue));
    std::uint64_t magnitude = 0;
    bool exact = true;  // an integer that fits in 64 bits so far
    // A leading zero may not be followed by another digit: "01" fails, while "0" and "0.5" pass.
    if (byte() == '0') {
        ++at_;
        if (!at_end() && is_digit(byte())) return tl::unexpected(fail_at(kInvalidNumber, at_ + 1));
    } else if (is_digit(byte())) {
        while (!at_end() && is_digit(byte())) {
            std::uint64_t digit = std::uint64_t(byte() - '0');
            // `exact` turns false at the first digit that overflows 64 bits, e.g. in
            // 18446744073709551616. The later digits are still consumed, and the number is parsed
            // as a float.
            exact = exact && !__builtin_mul_overflow(magnitude, 10, &magnitude) &&
                    !__builtin_add_overflow(magnitude, digit, &magnitude);
            ++at_;
        }
    } else {
        // Any other byte after '-', as in "-x", is an invalid number.
        ++at_;
        return tl::unexpected(fail_here(kInvalidNumber));
    }
    // A fraction and an exponent each need at least one digit.
    auto digits_after = [&](std::size_t skip) -> Result<void> {
        at_ += skip;
        if (at_end()) return tl::unexpected(fail_here(kEofValue));
        if (!is_digit(byte())) return tl::unexpected(fail_at(kInvalidNumber, at_ + 1));
        while (!at_end() && is_digit(byte())) ++at_;
        return {};
    };
    bool integer = true;
    if (!at_end() && byte() == '.') {
        integer = false;
        if (auto read = digits_after(1); !read) return tl::unexpected(read.error());
    }
    if (!at_end() && (byte() == 'e' || byte() == 'E')) {
        integer = false;
        // `sign` is 1 when '+' or '-' follows the 'e', so "1e+5" skips two bytes before the digits
        // and "1e5" skips one.
        std::size_t sign = at_ + 1 < text_.size() && (text_[at_ + 1] == '+' || text_[at_ + 1] == '-');
        if (auto read = digits_after(1 + sign); !read) return tl::unexpected(read.error());
    }
    // Whole numbers that fit stay integers: non-negative ones as unsigned, negative ones as signed
    // down to -2^63. "-0" becomes the float -0.0 so its sign is kept. "-9223372036854775809", and
    // any number with a fraction or exponent, goes to parse_f64.
    if (integer && exact) {
        if (!negative) return JsonValue(magnitude);
        if (magnitude == 0) return JsonValue(-0.0);
        // For magnitude 2^63 the unsigned negation wraps to 2^63, which converts to the smallest
        // int64.
        if (magnitude <= std::uint64_t(1) << 63) return JsonValue(std::int64_t(0 - magnitude));
    }
    auto value = parse_f64(text_.substr(start, at_ - start));
    // An infinite result is refused as out of range, and so is a failed parse.
    if (!value || std::isinf(*value)) return tl::unexpected(fail_here(kOutOfRange));
    return JsonValue(*value);
}

Result<JsonValue> JsonReader::read_scalar() {
    // Arrays and objects reach the default case and are refused at their bracket.
    auto start = peek();
    if (!start) return tl::unexpected(start.error());
    switch (*start) {
        case JsonStart::Null: {
            auto read = read_null();
            if (!read) return tl::unexpected(read.error());
            return JsonValue();
        }
        case JsonStart::Bool: {
            auto read = read_bool();
            if (!read) return tl::unexpected(read.error());
            return JsonValue(*read);
        }
        case JsonStart::Number: return read_number();
        case JsonStart::String: {
            auto read = read_string();
            if (!read) return tl::unexpected(read.error());
            return JsonValue(*read);
        }
        default: return tl::unexpected(fail_at(kExpectedValue, at_ + 1));
    }
}

Result<void> JsonReader::finish() {
    skip_white_space();
    // Any byte other than white space after the value is an error.
    if (!at_end()) return tl::unexpected(fail_at(kTrailingCharacters, at_ + 1));
    return {};
}

namespace {

// The keys read so far in each open object, for finding a key named twice. Keys
// read without escapes are views of the text; the others are kept here.
class KeySets {
public:
    // Starts the key set of an object at `depth` (1 for the outermost).
    void open(int depth) {
        // Levels are reused by sibling objects at the same depth, so opening one clears the
        // previous sibling's keys. Levels are never removed, so deeper ones keep their storage for
        // reuse.
        if (levels_.size() < std::size_t(depth)) levels_.resize(std::size_t(depth));
        levels_[std::size_t(depth) - 1].keys.clear();
        levels_[std::size_t(depth) - 1].owned.clear();
    }

    // False when the object at `depth` already has the key.
    bool insert(int depth, std::string_view key, bool borrowed) {
        Level& level = levels_[std::size_t(depth) - 1];
        if (level.keys.contains(key)) return false;
        // A key in the scratch text would change with the next string. It is copied into the
        // level's deque, whose elements stay put, and the set keeps a view of that copy.
        if (!borrowed) key = level.owned.emplace_back(key);
        level.keys.insert(key);
        return true;
    }

private:
    struct Level {
        std::unordered_set<std::string_view> keys;
        std::deque<std::string> owned;
    };
    // A deque: opening a deeper level never moves the levels above it, whose sets
    // point into their own kept keys.
    std::deque<Level> levels_;
};

// Reads one value whole without building it; with `keys`, an object naming a key
// twice fails.
Result<void> walk_value(JsonReader& reader, std::string_view text, KeySets* keys) {
    // Recursion follows the nesting, bounded by enter's depth limit.
    auto start = reader.peek();
    if (!start) return tl::unexpected(start.error());
    switch (*start) {
        case JsonStart::Null: return reader.read_null();
        case JsonStart::Bool: {
            auto read = reader.read_bool();
            if (!read) return tl::unexpected(read.error());
            return {};
        }
        case JsonStart::Number: {
            auto read = reader.read_number();
            if (!read) return tl::unexpected(read.error());
            return {};
        }
        case JsonStart::String: {
            auto read = reader.read_string();
            if (!read) return tl::unexpected(read.error());
            return {};
        }
        case JsonStart::Array: {
            if (auto entered = reader.begin_array(); !entered) return entered;
            for (;;) {
                auto more = reader.next_element();
                if (!more) return tl::unexpected(more.error());
                if (!*more) return {};
                if (auto read = walk_value(reader, text, keys); !read) return read;
            }
        }
        case JsonStart::Object: {
            if (auto entered = reader.begin_object(); !entered) return entered;
            const int depth = reader.depth();
            // Each object starts its own key set, so the same key in sibling or nested objects is
            // allowed.
            if (keys) keys->open(depth);
            for (;;) {
                std::string_view key;
                auto more = reader.next_key(key);
                if (!more) return tl::unexpected(more.error());
                if (!*more) return {};
                // A key inside the input's bounds is a view of the text and lives as long as the
                // text; any other key lives in the scratch text.
                bool borrowed = key.data() >= text.data() && key.data() < text.data() + text.size();
                if (keys && !keys->insert(depth, key, borrowed))
                    return tl::unexpected(reader.fail_at(
                        fmt::format("the key {} twice", debug_quoted(key)), reader.string_end()));
                // The value is walked after the key has been recorded, because reading it may
                // overwrite the scratch text the key views.
                if (auto read = walk_value(reader, text, keys); !read) return read;
            }
        }
    }
    return {};
}

// Objects up to this many members find a repeated key by scanning them; wider
// ones through an index.
constexpr std::size_t kScannedMembers = 16;

// Declared ahead because build_object and build_value call each other.
Result<JsonValue> build_value(JsonReader& reader);

Result<JsonValue> build_object(JsonReader& reader) {
    if (auto entered = reader.begin_object(); !entered) return tl::unexpected(entered.error());
    JsonValue::Object members;
    std::unordered_map<std::string, std::size_t> index;
    for (;;) {
        std::string_view key;
        auto more = reader.next_key(key);
        if (!more) return tl::unexpected(more.error());
        if (!*more) return JsonValue(std::move(members));
        std::size_t place = members.size();
        // Up to 16 members, a repeated key is found by a linear scan. Once the object is wider,
        // the index is built from all members on first need and then kept in step, since every
        // later key is added to it.
        if (members.size() <= kScannedMembers) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].key == key) place = i;
        } else {
            if (index.empty())
                for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].key, i);
            // emplace either records the key at the next position or returns the earlier position
            // unchanged.
            auto [found, added] = index.emplace(std::string(key), members.size());
            place = found->second;
        }
        // The key is copied before build_value can overwrite the scratch text. A repeated key
        // keeps its first place and takes the later value: {"a":1,"b":2,"a":3} builds a=3, b=2 in
        // that order.
        if (place == members.size()) members.push_back({std::string(key), {}});
        auto value = build_value(reader);
        if (!value) return tl::unexpected(value.error());
        members[place].value = std::move(*value);
    }
}

Result<JsonValue> build_value(JsonReader& reader) {
    auto start = reader.peek();
    if (!start) return tl::unexpected(start.error());
    // Objects and arrays are built here; every other start goes to read_scalar.
    if (*start == JsonStart::Object) return build_object(reader);
    if (*start != JsonStart::Array) return reader.read_scalar();
    if (auto entered = reader.begin_array(); !entered) return tl::unexpected(entered.error());
    JsonValue::Array values;
    for (;;) {
        auto more = reader.next_element();
        if (!more) return tl::unexpected(more.error());
        if (!*more) return JsonValue(std::move(values));
        auto value = build_value(reader);
        if (!value) return tl::unexpected(value.error());
        values.push_back(std::move(*value));
    }
}

}  // namespace

// Walks without key sets, so repeated keys pass; it consumes a whole value that is not wanted.
Result<void> JsonReader::skip_value() { return walk_value(*this, text_, nullptr); }

Result<JsonValue> parse_json(std::string_view text) {
    JsonReader reader(text);
    auto value = build_value(reader);
    if (value) {
        // Trailing bytes after the value fail the whole parse, and every error gets the "not JSON"
        // prefix.
        if (auto end = reader.finish(); !end) value = tl::unexpected(end.error());
    }
    if (!value) return fail(fmt::format("not JSON: {}", value.error().message));
    return value;
}

// Checks only: the text must be one JSON value with no object naming a key twice, and nothing is
// built.
Result<void> parse_json_strict(std::string_view text) {
    JsonReader reader(text);
    KeySets keys;
    auto checked = walk_value(reader, text, &keys);
    if (checked) checked = reader.finish();
    if (!checked)
        return fail(fmt::format("not JSON, or an object with a key twice: {}", checked.error().message));
    return {};
}

// ---------------------------------------------------------------------------
// Writers.

void append_json_string(std::string_view text, bool ascii, std::string& out) {
    // Plain bytes are not copied one at a time: `run` marks the first byte not yet appended, and
    // each escape first appends the run before it.
    static constexpr char digits[] = "0123456789abcdef";
    auto unicode_escape = [&](std::uint32_t unit) {
        char escape[6] = {'\\', 'u', digits[unit >> 12 & 15], digits[unit >> 8 & 15],
                          digits[unit >> 4 & 15], digits[unit & 15]};
        out.append(escape, 6);
    };
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && (c < 0x7F || !ascii)) {
            // Without the ASCII flag non-ASCII bytes stay, once known to be UTF-8.
            if (c <= 0x7F) {
                ++i;
                continue;
            }
            char32_t code;
            // A valid UTF-8 sequence is kept whole; an ill-formed one falls through to be escaped.
            if (std::size_t length = decode_utf8(text, i, code)) {
                i += length;
                continue;
            }
        }
        out.append(text.substr(run, i - run));
        if (char letter = short_escape(c)) {
            out += '\\';
            out += letter;
            ++i;
        } else if (c < 0x80) {
            unicode_escape(c);
            ++i;
        } else {
            // A character above U+007E, as UTF-16 units; an ill-formed byte as U+FFFD.
            char32_t code;
            std::size_t length = decode_utf8(text, i, code);
            if (length == 0) {
                code = 0xFFFD;
                // Only one byte is consumed, so the scan resumes at the next byte.
                length = 1;
            }
            if (code >= 0x10000) {
                unicode_escape(0xD800 + ((code - 0x10000) >> 10));
                unicode_escape(0xDC00 + ((code - 0x10000) & 0x3FF));
            } else {
                unicode_escape(code);
            }
            i += length;
        }
        run = i;
    }
    out.append(text.substr(run));
    out += '"';
}

std::string json_string_text(std::string_view text, bool ascii) {
    std::string out;
    append_json_string(text, ascii, out);
    return out;
}

std::string json_number_text(std::uint64_t value) { return fmt::format("{}", value); }
std::string json_number_text(std::int64_t value) { return fmt::format("{}", value); }
std::string json_number_text(double value) { return json_float_text(value); }

// The items of a container at depth d are indented d + 1 tabs, and every item but the first ends
// the previous one with a comma.
void json_line_break(std::string& out, std::size_t index, int depth) {
    if (index > 0) out += ',';
    out += '\n';
    out.append(std::size_t(depth) + 1, '\t');
}

namespace {

// The leaves of the tab-indented layout.
void write_leaf(const JsonValue& value, bool ascii, std::string& out) {
    switch (value.kind()) {
        case JsonKind::Null: out += "null"; break;
        case JsonKind::Bool: out += std::get<bool>(value.data) ? "true" : "false"; break;
        case JsonKind::Unsigned: fmt::format_to(std::back_inserter(out), "{}", std::get<std::uint64_t>(value.data)); break;
        case JsonKind::Signed: fmt::format_to(std::back_inserter(out), "{}", std::get<std::int64_t>(value.data)); break;
        case JsonKind::Float: out += json_float_text(std::get<double>(value.data)); break;
        case JsonKind::String: append_json_string(std::get<std::string>(value.data), ascii, out); break;
        // Arrays and objects write nothing here, because both callers handle them first.
        default: break;
    }
}

// The float form of compact texts and of value descriptions: the shortest digits,
// ".0" on a whole value, exponent form outside 1e-5 <= |x| < 1e16.
std::string short_float_text(double value) {
    double magnitude = std::fabs(value);
    // 1e16 and 1e-6 print in exponent form. Zero, infinities and NaN never take this branch.
    if (std::isfinite(value) && value != 0 && (magnitude < 1e-5 || magnitude >= 1e16))
        return float_exponent_text(value);
    std::string text = float_text(value);
    // Only finite values get ".0", e.g. 123 prints as "123.0"; infinities and NaN keep
    // float_text's form.
    if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// The opening bracket goes on the current line, and the caller indents it. [1,2] at depth 0
// becomes "[\n\t1,\n\t2\n]", and an empty container stays "[]" or "{}".
void write_json(const JsonValue& value, int depth, bool ascii, std::string& out) {
    if (const auto* values = std::get_if<JsonValue::Array>(&value.data)) {
        if (values->empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (std::size_t i = 0; i < values->size(); ++i) {
            json_line_break(out, i, depth);
            write_json((*values)[i], depth + 1, ascii, out);
        }
        out += '\n';
        out.append(std::size_t(depth), '\t');
        out += ']';
    } else if (const auto* members = std::get_if<JsonValue::Object>(&value.data)) {
        if (members->empty()) {
            out += "{}";
            return;
        }
        out += '{';
        for (std::size_t i = 0; i < members->size(); ++i) {
            json_line_break(out, i, depth);
            append_json_string((*members)[i].key, ascii, out);
            out += ": ";
            // Nested values are written one level deeper, and their closing bracket lines up with
            // their key's line.
            write_json((*members)[i].value, depth + 1, ascii, out);
        }
        out += '\n';
        out.append(std::size_t(depth), '\t');
        out += '}';
    } else {
        write_leaf(value, ascii, out);
    }
}

std::string json_text_at(const JsonValue& value, int depth, bool ascii) {
    // The first line gets the indentation that write_json leaves to its caller.
    std::string out(std::size_t(depth), '\t');
    write_json(value, depth, ascii, out);
    return out;
}

// No white space anywhere. Floats use short_float_text here, unlike the json_float_text of the tab
// layout, and non-finite floats become null, since JSON has no token for them.
void write_json_compact(const JsonValue& value, bool ascii, std::string& out) {
    if (const auto* values = std::get_if<JsonValue::Array>(&value.data)) {
        out += '[';
        for (std::size_t i = 0; i < values->size(); ++i) {
            if (i > 0) out += ',';
            write_json_compact((*values)[i], ascii, out);
        }
        out += ']';
    } else if (const auto* members = std::get_if<JsonValue::Object>(&value.data)) {
        out += '{';
        for (std::size_t i = 0; i < members->size(); ++i) {
            if (i > 0) out += ',';
            append_json_string((*members)[i].key, ascii, out);
            out += ':';
            write_json_compact((*members)[i].value, ascii, out);
        }
        out += '}';
    } else if (value.kind() == JsonKind::Float) {
        double number = std::get<double>(value.data);
        out += std::isfinite(number) ? short_float_text(number) : "null";
    } else {
        write_leaf(value, ascii, out);
    }
}

// Describes a value for type errors: "integer `5`", "floating point `1.0`"; containers are named
// only "sequence" or "map".
std::string json_found_text(const JsonValue& value) {
    switch (value.kind()) {
        case JsonKind::Null: return "null";
        case JsonKind::Bool: return fmt::format("boolean `{}`", std::get<bool>(value.data));
        case JsonKind::Unsigned: return fmt::format("integer `{}`", std::get<std::uint64_t>(value.data));
        case JsonKind::Signed: return fmt::format("integer `{}`", std::get<std::int64_t>(value.data));
        case JsonKind::Float:
            return fmt::format("floating point `{}`", short_float_text(std::get<double>(value.data)));
        case JsonKind::String: return "string " + debug_quoted(std::get<std::string>(value.data));
        case JsonKind::Array: return "sequence";
        case JsonKind::Object: return "map";
    }
    return {};
}

std::string json_invalid_type(std::string_view found, std::string_view wanted) {
    return fmt::format("invalid type: {}, expected {}", found, wanted);
}

// Consumes the unwanted value so the error can name it, and reports at the cursor after it.
// Containers are skipped whole and named by kind, while scalars are read and described with their
// value. If the value is itself malformed, that error is returned instead of the type error.
tl::unexpected<Error> refuse_json_value(JsonReader& reader, JsonStart start, std::string_view wanted) {
    std::string found;
    if (start == JsonStart::Array || start == JsonStart::Object) {
        if (auto skipped = reader.skip_value(); !skipped) return tl::unexpected(skipped.error());
        found = start == JsonStart::Array ? "sequence" : "map";
    } else {
        auto value = reader.read_scalar();
        if (!value) return tl::unexpected(value.error());
        found = json_found_text(*value);
    }
    return tl::unexpected(reader.fail_here(json_invalid_type(found, wanted)));
}

// Both integer kinds print as Number(n) and floats through short_float_text, so Number(1) and
// Number(1.0) tell an integer from a float.
void debug(DebugText& out, const JsonValue& value) {
    switch (value.kind()) {
        case JsonKind::Null: out.unit("Null"); break;
        case JsonKind::Bool: out.tuple("Bool").item(std::get<bool>(value.data)); break;
        case JsonKind::Unsigned:
        case JsonKind::Signed:
            out.text += "Number(";
            write_leaf(value, false, out.text);
            out.text += ')';
            break;
        case JsonKind::Float:
            out.text += "Number(" + short_float_text(std::get<double>(value.data)) + ")";
            break;
        case JsonKind::String: out.tuple("String").item(std::get<std::string>(value.data)); break;
        case JsonKind::Array:
            out.text += "Array ";
            debug(out, std::get<JsonValue::Array>(value.data));
            break;
        case JsonKind::Object:
            out.text += "Object ";
            debug_detail::sequence(out, std::get<JsonValue::Object>(value.data), '{', '}',
                                   [&](const JsonMember& member) {
                                       debug(out, member.key);
                                       out.text += ": ";
                                       debug(out, member.value);
                                   });
            break;
    }
}

}  // namespace vantorel
