/*
 * Checks the text that debug_text and debug_hex_text build for sample instruction records, plain
 * leaves and standard containers. Each sample type has a free debug overload that drives a
 * DebugText builder. record writes a name and then named fields, tuple writes a name and then
 * positional items, and unit writes a bare word; a nested value given to field or item comes out
 * in its own overload's form. Each test compares whole strings, which pins down separators,
 * braces, quoting and how an empty record or tuple shrinks to its name. The hex test shows that
 * hex mode reaches every integer inside options, pairs, containers and nested records, while
 * floats and booleans stay as they are.
 */
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/debug_text.hpp"

// Stand-ins for decoded instruction records, each printed by its own overload.
namespace sample {

// A register number and a negation flag, printed as a record with the fields reg and not.
struct Pred {
    std::uint8_t reg;
    // `not` is an alternative token in C++ and cannot be an identifier, so the member is not_
    // while the printed field name stays "not".
    bool not_;
};

struct Bra {
    std::int32_t offset;
    Pred cond;
    bool uniform;
};

struct Control {
    Bra bra;
};

struct Source {
    // kind picks the printed form; value is a register, an immediate or a bank depending on kind,
    // and offset is printed only for CBuf.
    enum Kind { Reg, Imm, CBuf } kind;
    std::uint32_t value;
    std::uint16_t offset;
};

struct Operand {
    Source src;
    bool neg, abs;
    std::uint8_t swizzle;
};

enum class MufuFunc : std::uint8_t { Cos, Sin };

struct Mufu {
    std::uint8_t dst;
    MufuFunc func;
    Operand src;
    bool f16;
};

struct Nop {};

void debug(vantorel::DebugText& out, const Pred& p) {
    // reg is a uint8_t but prints as a number; the leaf test checks that 8-bit integers never
    // print as characters.
    out.record("Pred").field("reg", p.reg).field("not", p.not_);
}

void debug(vantorel::DebugText& out, const Bra& b) {
    out.record("Bra").field("offset", b.offset).field("cond", b.cond).field("uniform", b.uniform);
}

// A tuple with one item prints as Control(...) with no trailing comma, unlike a one-element
// std::tuple, which prints as (1,).
void debug(vantorel::DebugText& out, const Control& c) { out.tuple("Control").item(c.bra); }

// Reg and Imm print as one-item tuples and CBuf as a record. Reg and CBuf narrow value to 8 bits,
// so a value of 260 would print as 4 in either form; Imm prints all 32 bits.
void debug(vantorel::DebugText& out, const Source& s) {
    switch (s.kind) {
        case Source::Reg: out.tuple("Reg").item(std::uint8_t(s.value)); break;
        case Source::Imm: out.tuple("Imm").item(s.value); break;
        case Source::CBuf:
            out.record("CBuf").field("bank", std::uint8_t(s.value)).field("offset", s.offset);
            break;
    }
}

void debug(vantorel::DebugText& out, const Operand& o) {
    out.record("Operand").field("src", o.src).field("neg", o.neg).field("abs", o.abs)
        .field("swizzle", o.swizzle);
}

// unit writes the word as it is, so the function prints as Sin rather than as a quoted string.
void debug(vantorel::DebugText& out, MufuFunc f) { out.unit(f == MufuFunc::Cos ? "Cos" : "Sin"); }

void debug(vantorel::DebugText& out, const Mufu& m) {
    out.record("Mufu").field("dst", m.dst).field("func", m.func).field("src", m.src)
        .field("f16", m.f16);
}

// A record given no fields prints as its name alone, here "Nop".
void debug(vantorel::DebugText& out, const Nop&) { out.record("Nop"); }

}  // namespace sample

namespace vantorel {
namespace {

TEST(DebugText, RecordsTuplesAndUnits) {
    // The offset -16 prints as signed decimal here; the hex test prints the same record with
    // fffffff0.
    sample::Control branch{{-16, {7, false}, false}};
    EXPECT_EQ(debug_text(branch),
              "Control(Bra { offset: -16, cond: Pred { reg: 7, not: false }, uniform: false })");
    // Aggregate order: dst 3, func Sin, src as a register operand 4 with neg, abs and swizzle
    // cleared, and f16 set.
    sample::Mufu mufu{3, sample::MufuFunc::Sin, {{sample::Source::Reg, 4, 0}, false, false, 0}, true};
    EXPECT_EQ(debug_text(mufu),
              "Mufu { dst: 3, func: Sin, src: Operand { src: Reg(4), neg: false, abs: false, "
              "swizzle: 0 }, f16: true }");
    EXPECT_EQ(debug_text(sample::Source{sample::Source::CBuf, 3, 256}),
              "CBuf { bank: 3, offset: 256 }");
    EXPECT_EQ(debug_text(sample::Source{sample::Source::Imm, 1065353216, 0}), "Imm(1065353216)");
    // A record without fields is its name alone; so is an empty tuple.
    EXPECT_EQ(debug_text(sample::Nop{}), "Nop");
    // DebugText can also be used directly; its text member holds what has been written so far.
    DebugText out;
    out.tuple("Empty");
    // A tuple that gets no items is its name alone, with no empty parentheses.
    EXPECT_EQ(out.text, "Empty");
    // A list of records, and records inside standard containers.
    std::vector<sample::Pred> preds{{0, true}, {7, false}};
    EXPECT_EQ(debug_text(preds), "[Pred { reg: 0, not: true }, Pred { reg: 7, not: false }]");
    // An engaged optional prints as Some(...) around its contents, in the same way for records and
    // for plain ints.
    EXPECT_EQ(debug_text(std::optional<sample::Pred>{{1, false}}), "Some(Pred { reg: 1, not: false })");
}

TEST(DebugText, LeavesAndContainers) {
    struct Case { std::string text; const char* expected; };
    // A plain C array, used both directly and through a span, prints the same as a std::array with
    // the same bytes.
    const std::uint8_t bytes[] = {4, 255};
    // Floats use the list form of debug_float_text: a whole number keeps ".0" and 1e-5 takes
    // exponent form. Strings are quoted with quote and newline escaped, and a char literal counts
    // as a string. Sets and maps print in their sorted order, so {3, 0} gives "{0, 3}".
    const Case cases[] = {
        {debug_text(true), "true"},
        {debug_text(std::uint8_t(65)), "65"},  // never a character
        {debug_text(std::int8_t(-128)), "-128"},
        {debug_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {debug_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {debug_text(1.0), "1.0"},
        {debug_text(-0.0f), "-0.0"},
        {debug_text(std::string("a\"b\n")), "\"a\\\"b\\n\""},
        {debug_text("x"), "\"x\""},
        {debug_text(std::optional<int>()), "None"},
        {debug_text(std::optional<int>(5)), "Some(5)"},
        {debug_text(std::array<std::uint8_t, 2>{4, 255}), "[4, 255]"},
        {debug_text(std::span<const std::uint8_t>(bytes)), "[4, 255]"},
        {debug_text(bytes), "[4, 255]"},
        {debug_text(std::vector<int>()), "[]"},
        {debug_text(std::vector<float>{0.5f, 1e-5f, 300.0f}), "[0.5, 1e-5, 300.0]"},
        {debug_text(std::pair<int, bool>(-1, true)), "(-1, true)"},
        {debug_text(std::tuple<int>(1)), "(1,)"},
        {debug_text(std::tuple<int, std::string, double>(1, "a", 2.5)), "(1, \"a\", 2.5)"},
        {debug_text(std::set<int>{3, 0}), "{0, 3}"},
        {debug_text(std::set<int>()), "{}"},
        {debug_text(std::map<int, int>{{1, 3}, {0, 15}}), "{0: 15, 1: 3}"},
        {debug_text(std::map<std::string, std::vector<int>>{{"k", {1}}}), "{\"k\": [1]}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(DebugText, HexModeReachesNestedIntegers) {
    struct Case { std::string text; const char* expected; };
    // Hex digits are lowercase and have no prefix. A signed integer prints the two's-complement
    // bits of its own width, so int8 -1 gives ff and int16 -2 gives fffe. The optional second
    // argument pads with zeros up to that many digits: 7 with width 8 gives 00000007, and 255 with
    // width 4 gives 00ff.
    const Case cases[] = {
        {debug_hex_text(std::optional<std::pair<std::int32_t, int>>({-1, 10})), "Some((ffffffff, a))"},
        {debug_hex_text(std::int8_t(-1)), "ff"},
        {debug_hex_text(std::int16_t(-2)), "fffe"},
        {debug_hex_text(std::int64_t(-1)), "ffffffffffffffff"},
        {debug_hex_text(std::uint8_t(10)), "a"},
        {debug_hex_text(std::array<std::uint32_t, 4>{0x3f800000, 7, 0x40490fdb, 0xffffffff}, 8),
         "[3f800000, 00000007, 40490fdb, ffffffff]"},
        {debug_hex_text(std::map<int, int>{{0, 15}, {1, 3}}), "{0: f, 1: 3}"},
        {debug_hex_text(std::set<unsigned>{255}, 4), "{00ff}"},
        // A value wider than the width keeps all its digits; floats and flags stay.
        {debug_hex_text(0x123456u, 4), "123456"},
        {debug_hex_text(std::pair<float, bool>(1.5f, false), 8), "(1.5, false)"},
        {debug_hex_text(sample::Control{{-16, {7, true}, false}}),
         "Control(Bra { offset: fffffff0, cond: Pred { reg: 7, not: true }, uniform: false })"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace vantorel
