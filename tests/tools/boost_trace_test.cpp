// Probe lines of boost traces: which lines are probe lines, how value words are cut,
// and the value kinds with their messages.
#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "tools/boost_trace.hpp"

namespace vantorel::tools {
namespace {

// One case: a trace line, and the line number parse_trace_line should report for it.
struct LineCase {
    std::string_view line;
    std::optional<std::uint64_t> number;  // nothing: not a probe line
};

// The third word must be a lowercase 'p', then an optional '+', then decimal digits that fit in 64
// bits. 18446744073709551616 is one more than the largest uint64_t and is refused, as are 'P', a
// bare sign, a minus sign and trailing letters. A line needs at least four words, so "t s p17"
// fails. Tabs and Unicode spaces such as U+3000, U+00A0, U+2003, U+205F and U+2028 separate words,
// and a run of them counts as one separator.
TEST(TraceLine, ThirdWordIsTheLineNumber) {
    const LineCase cases[] = {
        {"t s p17 aw-hit", 17},
        {"t s p+17 aw-hit", 17},
        {"t s p007 aw-hit", 7},
        {"t s p0 aw-hit", 0},
        {"t s p18446744073709551615 aw-hit", 18446744073709551615u},
        {"t s p18446744073709551616 aw-hit", std::nullopt},
        {"t s P17 aw-hit", std::nullopt},
        {"t s p aw-hit", std::nullopt},
        {"t s p+ aw-hit", std::nullopt},
        {"t s p-1 aw-hit", std::nullopt},
        {"t s p1a aw-hit", std::nullopt},
        {"t s p17", std::nullopt},
        {"", std::nullopt},
        {"   \t ", std::nullopt},
        {"t\ts\tp5\taw-hit\ts0=1", 5},
        {"t s\u3000p5 aw-hit", 5},
        {"\u2003t  s\u00a0p5 \u205faw-hit\u2028", 5},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        auto line = parse_trace_line(c.line);
        // ASSERT stops this case as soon as acceptance disagrees, so the dereferences below only
        // run on lines both sides accept.
        ASSERT_EQ(line.has_value(), c.number.has_value());
        if (!line) continue;
        EXPECT_EQ(line->number, *c.number);
        // Every accepted case has source "s" and name "aw-hit", whatever separators surround them.
        EXPECT_EQ(line->source, "s");
        EXPECT_EQ(line->name, "aw-hit");
    }
}

// Each word after the name is cut at its first '=' only. So "a=b=c" gives key a with value "b=c",
// and "=5" gives the empty key. For a repeated key the later word wins, so s0 is 2. "x=" holds an
// empty value that still counts, while a word without '=' and a value of "?" both count as
// missing. Keys match with case, so S0 does not find s0.
TEST(TraceLine, ValueWordsAreCutAtTheirFirstEquals) {
    auto line = parse_trace_line("t src p1 lm-dt a=b=c =5 plain s0=1 s0=2 x= y=?");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->source, "src");
    EXPECT_EQ(*trace_value(*line, "a"), "b=c");
    EXPECT_EQ(*trace_value(*line, ""), "5");
    EXPECT_EQ(*trace_value(*line, "s0"), "2");
    EXPECT_EQ(*trace_value(*line, "x"), "");
    // Error messages start with the third word and the probe name, then name the key asked for.
    EXPECT_EQ(trace_value(*line, "plain").error().message, "p1 lm-dt: no value for plain");
    EXPECT_EQ(trace_value(*line, "y").error().message, "p1 lm-dt: no value for y");
    EXPECT_EQ(trace_value(*line, "S0").error().message, "p1 lm-dt: no value for S0");

    // A later "?" takes the earlier value away; a later value replaces a "?".
    line = parse_trace_line("t s p2 lm-dt s0=1 s0=? s1=? s1=3");
    EXPECT_EQ(trace_value(*line, "s0").error().message, "p2 lm-dt: no value for s0");
    EXPECT_EQ(*trace_value(*line, "s1"), "3");
}

// One case: the text after "v=", and the number trace_hex should give for it.
struct HexCase {
    std::string_view text;
    std::optional<std::uint64_t> value;
};

// Hex needs a lowercase "0x", an optional '+', and at least one hex digit of either case. Leading
// zeros may run past 16 digits, but a value wider than 64 bits is refused.
TEST(TraceLine, HexFlagAndU32Values) {
    const HexCase cases[] = {
        {"0x1f", 31},
        {"0x+1f", 31},
        {"0xFF", 255},
        {"0xff", 255},
        {"0x0", 0},
        {"0x00000000000000001", 1},
        {"0xffffffffffffffff", 0xffffffffffffffff},
        {"0x10000000000000000", std::nullopt},
        {"0X1f", std::nullopt},
        {"0x", std::nullopt},
        {"0x+", std::nullopt},
        {"0x-1", std::nullopt},
        {"1f", std::nullopt},
        {"0x1g", std::nullopt},
        {"", std::nullopt},
    };
    for (const HexCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The text is the value of v on an otherwise fixed line, so the line always parses and
        // only the value is under test.
        const std::string text = "t s p9 in-read v=" + std::string(c.text);
        auto line = parse_trace_line(text);
        ASSERT_TRUE(line);
        auto value = trace_hex(*line, "v");
        if (!c.value) {
            EXPECT_EQ(value.error().message, "p9 in-read: v=" + std::string(c.text) + " is not hex");
            // trace_flag refuses exactly the texts trace_hex refuses, with the same message.
            EXPECT_EQ(trace_flag(*line, "v").error().message, value.error().message);
            continue;
        }
        EXPECT_EQ(*value, *c.value);
        // A flag is true for any non-zero hex value, not just 1.
        EXPECT_EQ(*trace_flag(*line, "v"), *c.value != 0);
        // trace_u32 keeps the low 32 bits instead of refusing wider values; for example
        // 0x1234567890 gives 0x34567890 below.
        EXPECT_EQ(*trace_u32(*line, "v"), std::uint32_t(*c.value));
    }
    auto line = parse_trace_line("t s p9 in-read u=0x1234567890 f=0x100 v=?");
    EXPECT_EQ(*trace_u32(*line, "u"), 0x34567890u);
    // 0x100 is a true flag even though its low byte is zero.
    EXPECT_TRUE(*trace_flag(*line, "f"));
    // "?" is reported as a missing value, not as bad hex.
    EXPECT_EQ(trace_u32(*line, "v").error().message, "p9 in-read: no value for v");
}

// One case: the text after "s0=", and the bits of the float read_trace_float should return.
struct FloatCase {
    std::string_view text;
    std::optional<std::uint32_t> bits;  // nothing: not a float
};

// Signs, a leading or trailing dot, exponents and "inf" or "Infinity" in either case are accepted.
// Values too large become signed infinities, and 1e-400 becomes +0. Long decimals round to the
// nearest float, so both spellings of 0.0333… give the same bits. An exponent without digits, a
// NaN payload, hex and a decimal comma are refused.
TEST(TraceLine, FloatValues) {
    const FloatCase cases[] = {
        {"1", 0x3f800000},
        {"-0", 0x80000000},
        {"+2.5", 0x40200000},
        {"0.033333335", 0x3d088889},
        {"0.0333333333333333333", 0x3d088889},
        {"6.0000005", 0x40c00001},
        {"1e400", 0x7f800000},
        {"-1e400", 0xff800000},
        {"1e-400", 0x00000000},
        {"-Infinity", 0xff800000},
        {"inf", 0x7f800000},
        {".5", 0x3f000000},
        {"5.", 0x40a00000},
        {"1e", std::nullopt},
        {"nan(1)", std::nullopt},
        {"0x10", std::nullopt},
        {"1,5", std::nullopt},
        {"", std::nullopt},
    };
    for (const FloatCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = "t s p3 lm-dt s0=" + std::string(c.text);
        auto line = parse_trace_line(text);
        ASSERT_TRUE(line);
        auto value = read_trace_float(*line, "s0");
        if (!c.bits) {
            EXPECT_EQ(value.error().message, "p3 lm-dt: s0=" + std::string(c.text) + " is not a float");
            continue;
        }
        ASSERT_TRUE(value) << value.error().message;
        // Comparing bits instead of floats tells -0 from +0 and checks the exact rounding.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*value), *c.bits);
    }
    // NaN never compares equal and its bits are not fixed here, so only isnan is checked.
    auto nan = read_trace_float(*parse_trace_line("t s p3 lm-dt s0=NaN"), "s0");
    EXPECT_TRUE(std::isnan(*nan));
}

// setting_value_name appends the offset in lowercase hex to a fixed prefix, so 216 becomes 0xd8.
// trace_float with an offset looks up the value stored under that generated name.
TEST(TraceLine, SettingsAreNamedByTheirOffset) {
    EXPECT_EQ(setting_value_name(0), "f32@[[[x0]+0x18]+0x30]+0x0");
    EXPECT_EQ(setting_value_name(0x90), "f32@[[[x0]+0x18]+0x30]+0x90");
    EXPECT_EQ(setting_value_name(216), "f32@[[[x0]+0x18]+0x30]+0xd8");
    auto line = parse_trace_line("t s p4 lm-tick f32@[[[x0]+0x18]+0x30]+0x90=90");
    EXPECT_EQ(*trace_float(*line, 0x90), 90.0f);
    // A missing offset is reported under its full generated name.
    EXPECT_EQ(trace_float(*line, 0xa8).error().message,
              "p4 lm-tick: no value for f32@[[[x0]+0x18]+0x30]+0xa8");
}

// probe_of matches whole names exactly and with case; a capitalised name, a longer word or a bare
// prefix all give nullopt.
TEST(TraceLine, ProbeNamesAreWholeWordsInTheirCase) {
    EXPECT_EQ(probe_of("aw-update"), TraceProbe::aw_update);
    EXPECT_EQ(probe_of("lm-damage"), TraceProbe::lm_damage);
    EXPECT_EQ(probe_of("in-read"), TraceProbe::in_read);
    EXPECT_EQ(probe_of("AW-update"), std::nullopt);
    EXPECT_EQ(probe_of("aw-updates"), std::nullopt);
    EXPECT_EQ(probe_of("lm"), std::nullopt);
}

}  // namespace
}  // namespace vantorel::tools
