/*
 * Tests the UTF-8 checker, the Unicode white-space helpers, line cutting, the text-file reader and
 * float parsing. Fault texts and parsed bit patterns are compared against Python 3, run once per
 * test as a child process. Random inputs come from fixed-seed generators and go to the script as
 * arguments. Its printed lines are matched to the inputs by position, so each script must print
 * exactly one line per argument, in order. Floats are compared as bit patterns, so signed zeros
 * and one-ulp rounding differences show up.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "python_reference.hpp"

namespace vantorel {
namespace {

// Lowercase hex of the bytes through hex_text: shown beside failing inputs, and the ASCII-only
// form in which raw bytes reach Python.
std::string hex_of(std::string_view bytes) {
    std::string out;
    hex_text({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, out);
    return out;
}

// Reduces a check_utf8 result to one string, "ok" or the error message, which are the forms the
// Python script prints.
std::string check_utf8_text(std::string_view bytes) {
    auto checked = check_utf8(bytes);
    return checked ? "ok" : checked.error().message;
}

TEST(CheckUtf8, FaultTexts) {
    struct Case { std::string_view bytes; const char* text; };
    const Case cases[] = {
        {"", "ok"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "ok"},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
        {"x\xe1\x80x", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xf0\x90\x80x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"abc\xe1\x80", "incomplete utf-8 byte sequence from index 3"},
        {"\xf0", "incomplete utf-8 byte sequence from index 0"},
        {"0123456789\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 10"},
    };
    // The hex is attached because the raw bytes of a failing case may not print.
    for (const Case& c : cases) EXPECT_EQ(check_utf8_text(c.bytes), c.text) << hex_of(c.bytes);
}

// Python's strict decoder reports the same fault: its start is the index, its end
// minus start the length, and "unexpected end of data" an incomplete sequence.
TEST(CheckUtf8, AgreesWithPythonDecoder) {
    // A fixed seed makes the 3000 inputs, and so any failure, repeat from run to run.
    std::mt19937 random(8);
    // These bytes sit at UTF-8 boundaries: ASCII, the edges of the continuation range that limit
    // second bytes after E0, ED, F0 and F4, the lead bytes of each length, and bytes that never
    // occur (C0, F5, FF).
    const std::uint8_t interesting[] = {0x41, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf,
                                        0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
    std::vector<std::string> inputs, args;
    for (int i = 0; i < 3000; ++i) {
        std::string bytes;
        // Inputs are 0 to 8 bytes long; two bytes in three come from the table, and the rest are
        // any value, cut to a char.
        int length = int(random() % 9);
        for (int k = 0; k < length; ++k)
            bytes += char(random() % 3 ? interesting[random() % std::size(interesting)] : random());
        inputs.push_back(bytes);
        // The script strips the trailing '-' again with a[:-1] before bytes.fromhex.
        args.push_back(hex_of(bytes) + "-");  // an argument is never empty
    }
    // One Python run handles all 3000 inputs; the argument order is the line order.
    std::vector<std::string> lines = testing::output_lines(testing::run_python(
        "import sys\n"
        "for a in sys.argv[1:]:\n"
        "    try:\n"
        "        bytes.fromhex(a[:-1]).decode('utf-8')\n"
        "        print('ok')\n"
        "    except UnicodeDecodeError as e:\n"
        "        if e.reason == 'unexpected end of data':\n"
        "            print(f'incomplete utf-8 byte sequence from index {e.start}')\n"
        "        else:\n"
        "            print(f'invalid utf-8 sequence of {e.end - e.start} bytes from index {e.start}')\n",
        args));
    // A count mismatch would shift every later comparison, so the test stops at once.
    ASSERT_EQ(lines.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(check_utf8_text(inputs[i]), lines[i]) << args[i];
        // is_valid_utf8 must agree with check_utf8, valid exactly where Python printed "ok".
        EXPECT_EQ(is_valid_utf8(inputs[i]), lines[i] == "ok") << args[i];
    }
}

// NEL (0x85), NBSP (0xA0) and the U+2000 block count as spaces; U+180E, U+200B and the BOM do not.
TEST(WhiteSpace, UnicodeWhiteSpaceList) {
    const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                               0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : spaces) EXPECT_TRUE(is_white_space(c)) << std::uint32_t(c);
    const char32_t others[] = {0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x180E, 0x200B, 0x2060, 0xFEFF};
    for (char32_t c : others) EXPECT_FALSE(is_white_space(c)) << std::uint32_t(c);

    using Words = std::vector<std::string_view>;
    EXPECT_EQ(split_white_space(""), Words{});
    // Input that is only spaces yields no words, not one empty word.
    EXPECT_EQ(split_white_space(" \t\r\n "), Words{});
    // A lone CR separates words just as a space does.
    EXPECT_EQ(split_white_space("key a\rb"), (Words{"key", "a", "b"}));
    // U+3000 and U+00A0 separate; U+200B and U+FEFF stay inside a word.
    EXPECT_EQ(split_white_space("\xe3\x80\x80x\xc2\xa0y\xe2\x80\x8bz\xef\xbb\xbf"),
              (Words{"x", "y\xe2\x80\x8bz\xef\xbb\xbf"}));
    // Multi-byte spaces are removed at both ends, U+2028 in front and U+0085 before the tab, while
    // the inner space stays.
    EXPECT_EQ(trim_white_space("\xe2\x80\xa8 a b\xc2\x85\t"), "a b");
    // The BOM is no space, so nothing is trimmed from the front.
    EXPECT_EQ(trim_white_space("\xef\xbb\xbf a"), "\xef\xbb\xbf a");
    EXPECT_EQ(trim_white_space(" \xe3\x80\x80 "), "");
    EXPECT_EQ(trim_white_space("\xff "), "\xff");  // an ill-formed byte is no space
}

// text_lines cuts at LF and drops only a single CR directly before it, so "a\r\r\n" keeps "a\r". A
// final LF adds no empty line.
TEST(TextLines, CutAtLineFeeds) {
    using Lines = std::vector<std::string_view>;
    struct Case { std::string_view text; Lines lines; };
    const Case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb", {"a", "b"}},
        {"a\r\r\n\nb\r", {"a\r", "", "b\r"}},
        {"\r\n\r\n", {"", ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(text_lines(c.text), c.lines) << hex_of(c.text);
}

// The files live in gtest's temp folder. A missing path and a directory come back as system errors
// with their numbers, and a bad byte gives a fixed message.
TEST(ReadTextFile, RefusesInvalidUtf8) {
    auto folder = std::filesystem::path(::testing::TempDir()) / "read_text_file";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "good") << "caf\xc3\xa9\n";
    std::ofstream(folder / "bad") << "a\xff";
    EXPECT_EQ(*read_text_file(folder / "good"), "caf\xc3\xa9\n");
    EXPECT_EQ(read_text_file(folder / "bad").error().message, "stream did not contain valid UTF-8");
    EXPECT_EQ(read_text_file(folder / "missing").error().message,
              "No such file or directory (os error 2)");
    EXPECT_EQ(read_text_file(folder).error().message, "Is a directory (os error 21)");
}

// The grammar is an optional sign, then digits with a point on either side (not a point alone),
// then an optional signed exponent, or inf/infinity/nan in any case. Overflow gives a signed
// infinity and underflow a signed zero, not errors.
TEST(ParseFloat, Grammar) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { const char* text; double value; };
    const Case read[] = {
        {".5", 0.5},      {"5.", 5.0},        {"+inf", inf},        {"-Infinity", -inf},
        {"INFINITY", inf}, {"iNf", inf},      {"1e5", 1e5},         {"1E+5", 1e5},
        {"-1.5e-3", -1.5e-3}, {"007", 7.0},   {"-0", -0.0},         {"0.000", 0.0},
        {"1e400", inf},   {"-1e400", -inf},   {"1e-400", 0.0},      {"-1e-400", -0.0},
        {"0e999999999999999999999", 0.0},     {"123456789012345678901234567890", 1.2345678901234568e29},
    };
    // Comparing bits tells -0 from 0, which == would not.
    for (const Case& c : read) {
        auto value = parse_f64(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*value), std::bit_cast<std::uint64_t>(c.value)) << c.text;
    }
    // A NaN never compares equal, so only isnan is checked, and its sign is not checked.
    for (const char* nan : {"nan", "-NaN", "+NAN"}) {
        EXPECT_TRUE(std::isnan(*parse_f64(nan))) << nan;
        EXPECT_TRUE(std::isnan(*parse_f32(nan))) << nan;
    }
    // 3.4028235e38 rounds to FLT_MAX (about 3.40282347e38). 3.4028236e38 already lies past the
    // halfway point to 2^128 (about 3.40282357e38), so it becomes infinity.
    EXPECT_EQ(*parse_f32("3.4028235e38"), std::numeric_limits<float>::max());
    EXPECT_EQ(*parse_f32("3.4028236e38"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(*parse_f32("3.5e38"), std::numeric_limits<float>::infinity());
    // -1e-50 is far below half the smallest subnormal, so it rounds to negative zero, whose
    // pattern is the sign bit alone.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*parse_f32("-1e-50")), 0x80000000u);
    EXPECT_EQ(parse_f64("").error().message, "cannot parse float from empty string");
    EXPECT_EQ(parse_f32("").error().message, "cannot parse float from empty string");
    // These include a non-ASCII digit, hex floats and NaN payloads, all refused with the same
    // message for both widths.
    for (const char* bad : {"+", "-", ".", "e5", "1e", "1e+", "0x1p3", "nan(1)", " 1", "1 ", "1_0",
                            "infinit", "infinityy", "1.2.3", "--1", "+-1", "1e5.0", ".e1", "١"}) {
        EXPECT_EQ(parse_f64(bad).error().message, "invalid float literal") << bad;
        EXPECT_EQ(parse_f32(bad).error().message, "invalid float literal") << bad;
    }
}

// A random decimal text: digits around a point, an exponent now and then.
std::string random_decimal(std::mt19937_64& random, int min_exponent, int max_exponent) {
    // Half the texts get a minus sign.
    std::string text = random() % 2 ? "-" : "";
    int digits = 1 + int(random() % 25);
    // A point index equal to digits never matches inside the loop, so such texts have no point,
    // e.g. "123". Index 0 gives ".123".
    int point = int(random() % (digits + 1));
    for (int i = 0; i < digits; ++i) {
        if (i == point) text += '.';
        text += char('0' + random() % 10);
    }
    // Three texts in four get an exponent drawn from the inclusive range [min_exponent,
    // max_exponent].
    if (random() % 4)
        text += fmt::format("e{}", min_exponent + int(random() % (max_exponent - min_exponent + 1)));
    return text;
}

TEST(ParseFloat, DoublesAgreeWithPython) {
    std::mt19937_64 random(64);
    std::vector<std::string> inputs;
    // Up to 25 digits with exponents from -340 to 320 reach subnormals, underflow to zero and
    // overflow to infinity.
    for (int i = 0; i < 3000; ++i) inputs.push_back(random_decimal(random, -340, 320));
    std::vector<std::string> lines = testing::output_lines(testing::run_python(
        "import struct, sys\n"
        "for a in sys.argv[1:]:\n"
        "    print(struct.pack('>d', float(a)).hex())\n",
        inputs));
    ASSERT_EQ(lines.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto value = parse_f64(inputs[i]);
        ASSERT_TRUE(value) << inputs[i];
        // struct's big-endian bytes in hex equal the 64-bit pattern printed as 16 lowercase hex
        // digits.
        EXPECT_EQ(fmt::format("{:016x}", std::bit_cast<std::uint64_t>(*value)), lines[i]) << inputs[i];
    }
}

// The exact decimal text of a double (every binary fraction has one).
std::string exact_decimal(double value) {
    // For a finite double, 1100 digits after the point hold the exact value. Trailing zeros before
    // the 'e' are then cut: 0.5 becomes "5.e-01", which parse_f32 accepts because "5." is valid.
    char buffer[1200];
    std::snprintf(buffer, sizeof buffer, "%.1100e", value);
    std::string text = buffer;
    std::size_t e = text.find('e');
    std::size_t last = text.find_last_not_of('0', e - 1);
    return text.substr(0, last + 1) + text.substr(e);
}

// Singles against the exact rounding of the decimal's rational value. The halfway
// texts between neighbouring singles (and a hair either side) are where reading
// through a double would round twice.
TEST(ParseFloat, SinglesRoundTheExactValue) {
    std::mt19937_64 random(32);
    std::vector<std::string> inputs;
    for (int i = 0; i < 1500; ++i) inputs.push_back(random_decimal(random, -50, 40));
    for (int i = 0; i < 500; ++i) {
        // Random patterns below 0x7f7fffff are positive finite floats from zero through subnormals
        // to just under FLT_MAX, so nextafter stays finite.
        float low = std::bit_cast<float>(std::uint32_t(random() % 0x7f7fffff));
        // Neighbouring floats have 24-bit significands, so their sum and half fit a double
        // exactly: middle is the true halfway value.
        double middle = (double(low) + double(std::nextafter(low, INFINITY))) / 2;
        std::string text = exact_decimal(middle);
        std::size_t e = text.find('e');
        inputs.push_back(text);
        // The exact midpoint is a tie and must go to the even single. The copy with a 1 far past
        // its last digit lies just above the midpoint, so it must round up.
        inputs.push_back(text.substr(0, e) + (text.find('.') < e ? "" : ".") + "0000000000000000000001" +
                         text.substr(e));
    }
    // The script finds the exponent e of |x|, held at -126 for subnormals, and rounds x to a
    // multiple of 2^(e-23) with Fraction rounding, ties to even. Magnitudes of 2^128 or more
    // become infinity, and a zero keeps the sign its text had.
    std::vector<std::string> lines = testing::output_lines(testing::run_python(
        "import struct, sys\n"
        "from fractions import Fraction\n"
        "def single(text):\n"
        "    x = Fraction(text)\n"
        "    if x == 0:\n"
        "        return -0.0 if text.startswith('-') else 0.0\n"
        "    e = max(abs(x).numerator.bit_length() - abs(x).denominator.bit_length() - 1, -126)\n"
        "    while Fraction(2) ** (e + 1) <= abs(x): e += 1\n"
        "    e = max(e, -126)\n"
        "    value = round(x / Fraction(2) ** (e - 23)) * Fraction(2) ** (e - 23)\n"
        "    if abs(value) >= 2 ** 128:\n"
        "        return float('inf') if value > 0 else float('-inf')\n"
        "    return float(value) if value != 0 or x > 0 else -0.0\n"
        "for a in sys.argv[1:]:\n"
        "    print(struct.pack('>f', single(a)).hex())\n",
        inputs));
    ASSERT_EQ(lines.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto value = parse_f32(inputs[i]);
        ASSERT_TRUE(value) << inputs[i];
        // Eight hex digits match the four bytes struct packs for a single.
        EXPECT_EQ(fmt::format("{:08x}", std::bit_cast<std::uint32_t>(*value)), lines[i]) << inputs[i];
    }
}

}  // namespace
}  // namespace vantorel
