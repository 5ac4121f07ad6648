// The debug text form of records: `Name { field: value }`, `Name(a, b)`, `Name`,
// `Some(x)`, `None`, lists `[a, b]`, tuples `(a, b)`, sets `{a, b}` and maps
// `{k: v}`. A record type takes part by one `debug(DebugText&, const T&)` overload
// beside it (found by argument-dependent lookup), written with `record`, `tuple`
// or `unit`. In hex mode every integer, nested ones too, prints in lower-case
// hexadecimal without prefix, zero-padded to `width` when that is set.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace vantorel {

struct DebugText;

// `Name { a: 1, b: 2 }` (or `Name` without fields); the closing brace is written
// when the temporary ends: `debug_record(text, "Name").field("a", a).field("b", b);`
class DebugRecord {
public:
    DebugRecord(DebugText& text, std::string_view name);
    DebugRecord(const DebugRecord&) = delete;
    DebugRecord& operator=(const DebugRecord&) = delete;
    ~DebugRecord();

    template <class T>
    DebugRecord& field(std::string_view name, const T& value);

private:
    DebugText& text_;
    bool any_ = false;
};

// `Name(a, b)` (or `Name` without items); the closing parenthesis is written when
// the temporary ends.
class DebugTuple {
public:
    DebugTuple(DebugText& text, std::string_view name);
    DebugTuple(const DebugTuple&) = delete;
    DebugTuple& operator=(const DebugTuple&) = delete;
    ~DebugTuple();

    template <class T>
    DebugTuple& item(const T& value);

private:
    DebugText& text_;
    bool any_ = false;
};

// The text being written and the form of its integers.
struct DebugText {
    std::string text;
    bool hex = false;
    int width = 0;  // zero-padded width of hexadecimal integers; 0 for none

    DebugRecord record(std::string_view name) { return DebugRecord(*this, name); }
    DebugTuple tuple(std::string_view name) { return DebugTuple(*this, name); }
    void unit(std::string_view name) { text += name; }
};

// The leaf forms.
void debug(DebugText& out, bool value);
void debug(DebugText& out, float value);
void debug(DebugText& out, double value);
void debug(DebugText& out, std::string_view value);
void debug(DebugText& out, const std::string& value);
void debug(DebugText& out, const char* value);
void debug_integer(DebugText& out, std::uint64_t magnitude, bool negative);

template <class T>
    requires std::integral<T> && (!std::same_as<T, bool>)
void debug(DebugText& out, T value) {
    using Unsigned = std::make_unsigned_t<T>;
    if (out.hex) {
        // A negative value prints as the two's complement of its own width.
        debug_integer(out, std::uint64_t(Unsigned(value)), false);
    } else if constexpr (std::is_signed_v<T>) {
        std::uint64_t magnitude = value < 0 ? 0 - std::uint64_t(value) : std::uint64_t(value);
        debug_integer(out, magnitude, value < 0);
    } else {
        debug_integer(out, std::uint64_t(value), false);
    }
}

// The composite forms, declared before any of them is defined so that each finds
// the others for its nested values.
template <class T>
void debug(DebugText& out, const std::optional<T>& value);
template <class T>
void debug(DebugText& out, std::span<T> values);
template <class T, class A>
void debug(DebugText& out, const std::vector<T, A>& values);
template <class T, std::size_t N>
void debug(DebugText& out, const std::array<T, N>& values);
template <class T, std::size_t N>
    requires(!std::same_as<std::remove_cv_t<T>, char>)
void debug(DebugText& out, const T (&values)[N]);
template <class A, class B>
void debug(DebugText& out, const std::pair<A, B>& value);
template <class... T>
void debug(DebugText& out, const std::tuple<T...>& value);
template <class T, class C, class A>
void debug(DebugText& out, const std::set<T, C, A>& values);
template <class K, class V, class C, class A>
void debug(DebugText& out, const std::map<K, V, C, A>& values);

namespace debug_detail {

// Writes `open`, the items separated by ", ", then `close`.
template <class Range, class Item>
void sequence(DebugText& out, const Range& items, char open, char close, Item item) {
    out.text += open;
    bool first = true;
    for (const auto& value : items) {
        if (!first) out.text += ", ";
        first = false;
        item(value);
    }
    out.text += close;
}

template <class Range>
void list(DebugText& out, const Range& values) {
    sequence(out, values, '[', ']', [&](const auto& value) { debug(out, value); });
}

}  // namespace debug_detail

template <class T>
DebugRecord& DebugRecord::field(std::string_view name, const T& value) {
    text_.text += any_ ? ", " : " { ";
    any_ = true;
    text_.text += name;
    text_.text += ": ";
    debug(text_, value);
    return *this;
}

template <class T>
DebugTuple& DebugTuple::item(const T& value) {
    text_.text += any_ ? ", " : "(";
    any_ = true;
    debug(text_, value);
    return *this;
}

template <class T>
void debug(DebugText& out, const std::optional<T>& value) {
    if (value) out.tuple("Some").item(*value);
    else out.unit("None");
}

template <class T>
void debug(DebugText& out, std::span<T> values) {
    debug_detail::list(out, values);
}

template <class T, class A>
void debug(DebugText& out, const std::vector<T, A>& values) {
    debug_detail::list(out, values);
}

template <class T, std::size_t N>
void debug(DebugText& out, const std::array<T, N>& values) {
    debug_detail::list(out, values);
}

template <class T, std::size_t N>
    requires(!std::same_as<std::remove_cv_t<T>, char>)
void debug(DebugText& out, const T (&values)[N]) {
    debug_detail::list(out, values);
}

template <class A, class B>
void debug(DebugText& out, const std::pair<A, B>& value) {
    out.text += '(';
    debug(out, value.first);
    out.text += ", ";
    debug(out, value.second);
    out.text += ')';
}

template <class... T>
void debug(DebugText& out, const std::tuple<T...>& value) {
    out.text += '(';
    std::apply(
        [&](const auto&... items) {
            bool first = true;
            ((out.text += first ? "" : ", ", first = false, debug(out, items)), ...);
        },
        value);
    // A tuple of one item keeps its comma: `(a,)`.
    if constexpr (sizeof...(T) == 1) out.text += ',';
    out.text += ')';
}

template <class T, class C, class A>
void debug(DebugText& out, const std::set<T, C, A>& values) {
    debug_detail::sequence(out, values, '{', '}', [&](const T& value) { debug(out, value); });
}

template <class K, class V, class C, class A>
void debug(DebugText& out, const std::map<K, V, C, A>& values) {
    debug_detail::sequence(out, values, '{', '}', [&](const auto& member) {
        debug(out, member.first);
        out.text += ": ";
        debug(out, member.second);
    });
}

// `{:?}` of a value.
template <class T>
std::string debug_text(const T& value) {
    DebugText out;
    debug(out, value);
    return std::move(out.text);
}

// `{:x?}` of a value, or `{:0Nx?}` with a width.
template <class T>
std::string debug_hex_text(const T& value, int width = 0) {
    DebugText out{.text = {}, .hex = true, .width = width};
    debug(out, value);
    return std::move(out.text);
}

}  // namespace vantorel
