/*
 * Checks the three text forms of floating-point values: float_text writes plain positional digits,
 * debug_float_text writes a list form that keeps ".0" on whole numbers and switches to an exponent
 * outside a range, and json_float_text writes what Python's repr gives. Double-precision texts are
 * compared with Python over random bit patterns and random decades through run_python.
 * Single-precision texts are checked by reading them back with strtof and by showing that one
 * digit fewer no longer reads back as the same value. significant_digits reduces texts of
 * different layouts to bare digits so that they can be compared.
 */
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "python_reference.hpp"

namespace vantorel {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The list form turns to an exponent from 1e16 upward and from 1e-5 downward; 9.999999e15 and
// 0.0001 stay positional. The plain form never uses an exponent, so the f32 maximum spells out all
// 39 digits.
TEST(FloatForms, SinglePrecisionPlainAndList) {
    struct Case { float value; const char* plain; const char* list; };
    const Case cases[] = {
        {300.0f, "300", "300.0"},
        {1.0f / 30.0f, "0.033333335", "0.033333335"},
        {0.1f, "0.1", "0.1"},
        {-0.0f, "-0", "-0.0"},
        {0.0f, "0", "0.0"},
        {1e-4f, "0.0001", "0.0001"},
        {1e-5f, "0.00001", "1e-5"},
        {1.5e-7f, "0.00000015", "1.5e-7"},
        {1e16f, "10000000000000000", "1e16"},
        {-1.25e20f, "-125000000000000000000", "-1.25e20"},
        {9.999999e15f, "9999999000000000", "9999999000000000.0"},
        {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000", "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001", "1e-45"},
        {kNaNf, "NaN", "NaN"},
        {kInff, "inf", "inf"},
        {-kInff, "-inf", "-inf"},
    };
    for (const Case& c : cases) {
        // Each check streams the other form of the same case as its message, so a failure shows
        // which row it came from.
        EXPECT_EQ(float_text(c.value), c.plain) << c.list;
        EXPECT_EQ(debug_float_text(c.value), c.list) << c.plain;
    }
}

// The JSON form differs from the list form only in how it spells exponents and infinities: a sign
// and at least two digits (1e+16, 1e-05), and Infinity or -Infinity. Both forms print NaN as NaN.
TEST(FloatForms, DoublePrecisionListAndJson) {
    struct Case { double value; const char* list; const char* json; };
    const Case cases[] = {
        {100.0, "100.0", "100.0"},
        {300.0, "300.0", "300.0"},
        {1e16, "1e16", "1e+16"},
        {1e15, "1000000000000000.0", "1000000000000000.0"},
        {0.0001, "0.0001", "0.0001"},
        {0.00001, "1e-5", "1e-05"},
        {0.000015, "1.5e-5", "1.5e-05"},
        {0.00012, "0.00012", "0.00012"},
        {0.001, "0.001", "0.001"},
        {123456.789, "123456.789", "123456.789"},
        {1.5, "1.5", "1.5"},
        {2.5e100, "2.5e100", "2.5e+100"},
        {1e-300, "1e-300", "1e-300"},
        {0.1f, "0.10000000149011612", "0.10000000149011612"},  // the f32 0.1 widened
        {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
        {0.0, "0.0", "0.0"},
        {-0.0, "-0.0", "-0.0"},
        {5e-324, "5e-324", "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308", "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
        {kInf, "inf", "Infinity"},
        {-kInf, "-inf", "-Infinity"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(debug_float_text(c.value), c.list) << c.json;
        EXPECT_EQ(json_float_text(c.value), c.json) << c.list;
    }
    // float_text stays positional for doubles too, at both ends of the range.
    EXPECT_EQ(float_text(1e16), "10000000000000000");
    EXPECT_EQ(float_text(1e-5), "0.00001");
}

// The digits of a float text with sign, point and exponent removed, without the
// zeros that only place the point.
std::string significant_digits(const std::string& text) {
    // Collects every digit up to the first 'e', so exponent digits are never counted. For example,
    // "0.00012" collects 000012 and ends as "12", and "300.0" collects 3000 and ends as "3".
    std::string digits;
    for (char c : text) {
        if (c == 'e') break;
        if (c >= '0' && c <= '9') digits += c;
    }
    // For an all-zero text, find_first_not_of gives npos, and the min with size then clears the
    // whole string.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
}

// Python's repr of a float is its shortest round-trip digits, in the JSON form.
TEST(FloatForms, ShortestDigitsMatchPythonRepr) {
    // A fixed seed makes the 3000 values the same on every run, so a failing value can be found
    // again.
    std::mt19937_64 random(16);
    std::vector<double> values;
    std::vector<std::string> args;
    for (int i = 0; i < 3000; ++i) {
        double value;
        if (i % 3 == 0) {
            // Every third value is a random bit pattern, drawn again until it is finite, since NaN
            // and the infinities fall outside this comparison.
            do value = std::bit_cast<double>(random()); while (!std::isfinite(value));
        } else {
            // Values of every decade the forms switch between.
            int exponent = int(random() % 44) - 22;
            // A mantissa from 0 to 99.999 in thousandths times 10 raised to between -22 and 21,
            // since random() % 44 is 0..43.
            value = double(random() % 100000) / 1000.0 * std::pow(10.0, exponent);
        }
        values.push_back(value);
        // Each double goes to Python as 16 hex digits of its bits, so Python rebuilds the exact
        // value and no decimal text can round it.
        args.push_back(fmt::format("{:016x}", std::bit_cast<std::uint64_t>(value)));
    }
    // The script reverses the bytes from fromhex so that unpacking them little-endian with '<d'
    // gives back the same 64-bit pattern.
    std::vector<std::string> lines = testing::output_lines(testing::run_python(
        "import struct, sys\n"
        "for a in sys.argv[1:]:\n"
        "    print(repr(struct.unpack('<d', bytes.fromhex(a)[::-1])[0]))\n",
        args));
    // Python prints exactly one line per argument; stopping here keeps the loop from indexing past
    // the lines.
    ASSERT_EQ(lines.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(json_float_text(values[i]), lines[i]);
        std::string list = debug_float_text(values[i]);
        // The list form differs in layout from repr, so only its digits are compared, and strtod
        // then checks that it reads back as the exact value.
        EXPECT_EQ(significant_digits(list), significant_digits(lines[i])) << list;
        EXPECT_EQ(std::strtod(list.c_str(), nullptr), values[i]) << list;
    }
}

// Single precision has no outside reference here: each text must read back as the
// same f32, and no text with one digit fewer may.
TEST(FloatForms, SinglePrecisionDigitsAreShortest) {
    // 20000 random 32-bit patterns reinterpreted as floats, with a fixed seed.
    std::mt19937 random(32);
    for (int i = 0; i < 20000; ++i) {
        float value = std::bit_cast<float>(std::uint32_t(random()));
        // NaN, the infinities and both zeros are skipped; a zero has no significant digits to
        // shorten.
        if (!std::isfinite(value) || value == 0) continue;
        std::string text = debug_float_text(value);
        ASSERT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
        ASSERT_EQ(std::strtof(float_text(value).c_str(), nullptr), value) << text;
        int digits = int(significant_digits(text).size());
        // A text with a single digit has no shorter form to test.
        if (digits < 2) continue;
        char shorter[64];
        // "%.*e" with precision digits-2 prints digits-1 significant digits, rounded from the
        // widened value. An 8-digit text such as 0.033333335 is tried at 7 digits, which must then
        // read back as a different f32.
        std::snprintf(shorter, sizeof shorter, "%.*e", digits - 2, double(value));
        EXPECT_NE(std::strtof(shorter, nullptr), value) << text << " " << shorter;
    }
}

}  // namespace
}  // namespace vantorel
