// JSON documents: the value model, a reader cursor over the bytes of a text with
// the reader's fault descriptions and positions, the whole-value readers built on
// it, and the writers of the tab-indented and the compact layouts.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace vantorel {

struct DebugText;
struct JsonMember;

// The kind of a value, in the order of `JsonValue::data`'s alternatives.
enum class JsonKind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// One JSON value. A number is an unsigned integer when it is a non-negative
// integer, a signed one when negative, else a float. An object keeps its members
// in the order of its text.
struct JsonValue {
    using Array = std::vector<JsonValue>;
    using Object = std::vector<JsonMember>;

    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>
        data;

    // Defined below, where `JsonMember` is complete.
    JsonValue();
    JsonValue(std::nullptr_t);
    JsonValue(bool value);
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    JsonValue(T value);
    JsonValue(double value);
    JsonValue(std::string value);
    JsonValue(std::string_view value);
    JsonValue(const char* value);
    JsonValue(Array values);
    JsonValue(Object members);

    JsonKind kind() const { return JsonKind(data.index()); }
    bool is_number() const {
        return kind() == JsonKind::Unsigned || kind() == JsonKind::Signed || kind() == JsonKind::Float;
    }

    // The value of the object's member with this key, or null when there is none
    // or this is no object.
    const JsonValue* find(std::string_view key) const;
    JsonValue* find(std::string_view key);

    // Kinds must match (the integer 1 is not the float 1.0); floats compare by value.
    friend bool operator==(const JsonValue&, const JsonValue&);
};

struct JsonMember {
    std::string key;
    JsonValue value;

    friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline JsonValue::JsonValue() : data(nullptr) {}
inline JsonValue::JsonValue(std::nullptr_t) : data(nullptr) {}
inline JsonValue::JsonValue(bool value) : data(value) {}
inline JsonValue::JsonValue(double value) : data(value) {}
inline JsonValue::JsonValue(std::string value) : data(std::move(value)) {}
inline JsonValue::JsonValue(std::string_view value) : data(std::string(value)) {}
inline JsonValue::JsonValue(const char* value) : data(std::string(value)) {}
inline JsonValue::JsonValue(Array values) : data(std::move(values)) {}
inline JsonValue::JsonValue(Object members) : data(std::move(members)) {}

template <std::integral T>
    requires(!std::same_as<T, bool>)
JsonValue::JsonValue(T value) {
    if constexpr (std::is_signed_v<T>) {
        if (value < 0) {
            data = std::int64_t(value);
            return;
        }
    }
    data = std::uint64_t(value);
}

// What the next value of a text begins with.
enum class JsonStart : std::uint8_t { Null, Bool, Number, String, Array, Object };

// Arrays and objects nest at most this deep.
inline constexpr int kJsonMaxDepth = 127;

// A cursor over the bytes of one JSON text. Each step reads the next token of the
// grammar and fails with the reader's description and position, "{description}
// at line {} column {}"; after a fault the cursor is not used again.
//
// A fault's position is an offset: just past the byte that shows the fault, or the
// end when the text ends early; a fault found in a token read whole (a number out
// of range, a bad escape, a string that is not UTF-8) points at its last byte.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // The start of the next value, after white space; nothing is consumed.
    Result<JsonStart> peek();

    // Consumes the opening bracket of an object or an array.
    Result<void> begin_object();
    Result<void> begin_array();

    // The next key of the open object, with its colon consumed, or false at its
    // closing brace (consumed). `key` stays valid until the next read.
    Result<bool> next_key(std::string_view& key);
    // Whether the open array has another element (to be read next), or false at
    // its closing bracket (consumed).
    Result<bool> next_element();

    // Scalars. `read_string`'s text stays valid until the next read.
    Result<void> read_null();
    Result<bool> read_bool();
    Result<JsonValue> read_number();
    Result<std::string_view> read_string();
    // Any of the four scalars as a value.
    Result<JsonValue> read_scalar();

    // Reads the next value whole, building nothing.
    Result<void> skip_value();

    // Only white space may follow the value.
    Result<void> finish();

    // The offset of the next byte, and the offset of the closing quote of the
    // last string read (one past it).
    std::size_t position() const { return at_; }
    std::size_t string_end() const { return string_end_; }

    // A fault at an offset (clamped to the text), or just past the byte before the
    // cursor: "{description} at line {} column {}".
    Error fail_at(std::string_view description, std::size_t offset) const;
    Error fail_here(std::string_view description) const { return fail_at(description, at_); }

    int depth() const { return depth_; }

private:
    bool at_end() const { return at_ >= text_.size(); }
    char byte() const { return text_[at_]; }
    void skip_white_space();
    Result<void> enter(char bracket);
    Result<bool> next_member(char close, const char* eof_text, const char* comma_text);
    Result<void> literal(std::string_view rest);
    Result<void> string_body();
    Result<std::uint32_t> hex_escape();
    Result<void> escape();
    Result<void> skip_number();

    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t string_end_ = 0;
    int depth_ = 0;
    // Per open container: no member read yet.
    std::vector<bool> first_;
    std::string scratch_;
};

// Reads an object, handing each key to `member`, which reads that key's value
// from the reader and answers a Result<void>; stops at the first fault.
template <typename Member>
Result<void> read_json_members(JsonReader& reader, Member&& member) {
    if (auto begun = reader.begin_object(); !begun) return begun;
    for (;;) {
        std::string_view key;
        auto more = reader.next_key(key);
        if (!more) return tl::unexpected(more.error());
        if (!*more) return {};
        if (auto read = member(key); !read) return read;
    }
}

// Reads an array, handing each element's index to `element`, which reads that
// element from the reader and answers a Result<void>; stops at the first fault.
template <typename Element>
Result<void> read_json_elements(JsonReader& reader, Element&& element) {
    if (auto begun = reader.begin_array(); !begun) return begun;
    for (std::size_t index = 0;; ++index) {
        auto more = reader.next_element();
        if (!more) return tl::unexpected(more.error());
        if (!*more) return {};
        if (auto read = element(index); !read) return read;
    }
}

// The value of a whole JSON text; "not JSON: {}" with the reader's fault. A key
// named twice keeps its later value at its first place.
Result<JsonValue> parse_json(std::string_view text);

// Checks that the text is one JSON value in which no object names a key twice
// (compared after unescaping), building nothing; "not JSON, or an object with a key
// twice: {}" with the reader's fault or "the key {} twice" and its position.
Result<void> parse_json_strict(std::string_view text);

// Writes a value in the tab-indented layout, its first line at `depth` tabs
// (which are not written), with every character above U+007E escaped when `ascii`.
void write_json(const JsonValue& value, int depth, bool ascii, std::string& out);

// Depth tabs followed by the value written at that depth.
std::string json_text_at(const JsonValue& value, int depth, bool ascii);

// Before member `index` of an array or object at `depth`: LF (after "," for every
// member but the first), then depth + 1 tabs.
void json_line_break(std::string& out, std::size_t index, int depth);

// Number and string texts of the tab-indented layout.
std::string json_number_text(std::uint64_t value);
std::string json_number_text(std::int64_t value);
std::string json_number_text(double value);
std::string json_string_text(std::string_view text, bool ascii);
void append_json_string(std::string_view text, bool ascii, std::string& out);

// The value on one line without white space, as answers to the page are sent; a
// float that is not finite is written null.
void write_json_compact(const JsonValue& value, bool ascii, std::string& out);

// What a value is, as "invalid type: {found}, expected {}" names it: null,
// boolean `true`, integer `-1`, floating point `1.5`, string "x", sequence, map.
std::string json_found_text(const JsonValue& value);

// "invalid type: {found}, expected {wanted}".
std::string json_invalid_type(std::string_view found, std::string_view wanted);

// Reads the reader's next value, which starts as `start`, whole and refuses it
// as not `wanted`, the fault placed just past it.
tl::unexpected<Error> refuse_json_value(JsonReader& reader, JsonStart start, std::string_view wanted);

// The debug text form of a value: Null, Bool(true), Number(5), Number(1.5),
// String("x"), Array [..], Object {"k": ..}.
void debug(DebugText& out, const JsonValue& value);

}  // namespace vantorel
