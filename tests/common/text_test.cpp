/*
 * Checks float formatting with and without fixed decimals, libfmt's hex and padding forms, debug
 * quoting, integer parsing texts and values, OS error texts, and UTF-8 validity and lossy
 * decoding, each against literal expected strings.
 */
#include <cerrno>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace vantorel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The shortest digits that read back exactly, never with an exponent: 1e20 prints all 21 digits
// and 1e-7 prints as 0.0000001.
TEST(FloatText, ShortestFormWithoutExponent) {
    struct Case { double value; const char* text; };
    const Case cases[] = {
        {0.0, "0"},       {-0.0, "-0"},   {1.0, "1"},         {0.1, "0.1"},
        {1e20, "100000000000000000000"}, {1e-7, "0.0000001"}, {2.5, "2.5"},
        {kNaN, "NaN"},    {kInf, "inf"},  {-kInf, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

// Rounding works on the binary value: 1.005 is stored just below itself and gives 1.00, while the
// exact ties 0.125 and 0.375 go to the even digit, 0.12 and 0.38.
TEST(FloatText, FixedDecimals) {
    struct Case { double value; int decimals; const char* text; };
    const Case cases[] = {
        {kNaN, 2, "NaN"},  {kInf, 2, "inf"},  {-kInf, 2, "-inf"}, {1.005, 2, "1.00"},
        {0.125, 2, "0.12"}, {0.375, 2, "0.38"}, {2.0, 0, "2"},    {123.456, 1, "123.5"},
    };
    for (const Case& c : cases) EXPECT_EQ(float_text(c.value, c.decimals), c.text) << c.text;
    // Padding is libfmt's, applied to the text.
    EXPECT_EQ(fmt::format("{:>8}", float_text(kNaN, 2)), "     NaN");
}

// The width in {:#010x} counts the 0x prefix, which leaves eight digits. hex_text appends to the
// given string.
TEST(HexForms, LibfmtMatchesTheReportForms) {
    EXPECT_EQ(fmt::format("{:#010x}", 0x1234u), "0x00001234");
    EXPECT_EQ(fmt::format("{:#x}", 0x7100000000ull), "0x7100000000");
    EXPECT_EQ(fmt::format("{:>12}", "flags"), "       flags");
    EXPECT_EQ(fmt::format("{:<12}{}", "flags", 1), "flags       1");
    std::string text = "id ";
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    hex_text(bytes, text);
    EXPECT_EQ(text, "id 000fa0ff");
}

TEST(DebugQuoted, EscapesLikeTheDebugForm) {
    struct Case { std::string_view in; const char* out; };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string_view("nul\0!", 5), "\"nul\\0!\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable stays
        {"\xc2\x85", "\"\\u{85}\""},                                  // C1 control
        {"\xe2\x80\x8b", "\"\\u{200b}\""},                            // zero-width space
        {"e\xcc\x81", "\"e\\u{301}\""},                                // combining acute
        {"it's", "\"it's\""},
        {"\xff", "\"\xef\xbf\xbd\""},  // ill-formed byte shown as U+FFFD
    };
    for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.out;
}

TEST(ParseInteger, ErrorTexts) {
    EXPECT_EQ(parse_integer<std::uint64_t>("").error().message,
              "cannot parse integer from empty string");
    // A lone sign and a minus for an unsigned type both count as a bad digit, not as an empty
    // string.
    for (const char* bad : {"+", "-1", "0x10", " 5", "5 ", "1_000", "-"})
        EXPECT_EQ(parse_integer<std::uint64_t>(bad).error().message,
                  "invalid digit found in string")
            << bad;
    EXPECT_EQ(parse_integer<std::uint64_t>("18446744073709551616").error().message,
              "number too large to fit in target type");
    EXPECT_EQ(parse_integer<std::uint8_t>("256").error().message,
              "number too large to fit in target type");
    // A signed value below the type's minimum gets its own message, separate from the too-large
    // one.
    EXPECT_EQ(parse_integer<std::int8_t>("-129").error().message,
              "number too small to fit in target type");
}

TEST(ParseInteger, Values) {
    EXPECT_EQ(*parse_integer<std::uint64_t>("+5"), 5u);
    EXPECT_EQ(*parse_integer<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    // Base 16 accepts either case; 'g' lies outside the base and fails.
    EXPECT_EQ(*parse_integer<std::uint64_t>("7100001234", 16), 0x7100001234u);
    EXPECT_EQ(*parse_integer<std::uint64_t>("FFff", 16), 0xffffu);
    EXPECT_EQ(*parse_integer<std::int32_t>("-2147483648"), INT32_MIN);
    EXPECT_FALSE(parse_integer<std::uint64_t>("12g", 16));
}

// The message is the system's text followed by "(os error N)"; with_context puts "name: " in
// front.
TEST(IoError, SystemTextAndCode) {
    EXPECT_EQ(io_error(ENOENT).message, "No such file or directory (os error 2)");
    EXPECT_EQ(with_context("main", io_error(EACCES)).message,
              "main: Permission denied (os error 13)");
}

TEST(Utf8, ValidityAndLossyForm) {
    EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
    for (const char* bad : {"\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf5\x80\x80\x80", "\xff"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    // Each ill-formed byte becomes U+FFFD, and the bytes around it stay as they are.
    EXPECT_EQ(lossy_utf8("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace vantorel
