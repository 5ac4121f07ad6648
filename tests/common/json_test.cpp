/*
 * Checks the JSON reader, writer and value type against fixed cases. parse_json and
 * parse_json_strict give the same fault descriptions with a line and column, each behind its own
 * prefix; the strict reader also refuses an object that names a key twice. The writer has an
 * indented form, taking an indent level and an ASCII flag, and a compact form; the round trip
 * compares with same_bits, so float bits such as -0.0 must survive. The last test drives
 * JsonReader step by step: begin_object, then next_key until it reports no more, reading or
 * skipping each value, then finish, with fail_here adding the reader's position to a message from
 * the caller.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/debug_text.hpp"
#include "common/json.hpp"
#include "json_support.hpp"

namespace vantorel {
namespace {

using testing::same_bits;

// depth opening characters followed by as many closing ones, so nested(2, '[', ']') gives "[[]]".
std::string nested(int depth, char open, char close) {
    return std::string(std::size_t(depth), open) + std::string(std::size_t(depth), close);
}

// Each description of the reader once, at its exact position.
TEST(JsonFaults, DescriptionsAndPositions) {
    struct Case { std::string text; const char* fault; };
    // Columns count from 1 at the character where reading stopped, and are 0 when nothing on the
    // line has been read, as for an empty text or a raw newline inside a string. A leading byte
    // order mark is not skipped, and the 128th '[' is where the depth limit trips.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\t{ ", "EOF while parsing an object at line 1 column 3"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"nulL", "expected ident at line 1 column 4"},
        {"[1,\n  x]", "expected value at line 2 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
        {"[]\n x", "trailing characters at line 2 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"01", "invalid number at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"[1e400]", "number out of range at line 1 column 6"},
        {"-123456789e999", "number out of range at line 1 column 14"},
        {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {nested(128, '[', ']'), "recursion limit exceeded at line 1 column 128"},
        {"\xc3\xa9", "expected value at line 1 column 1"},  // non-ASCII outside strings
    };
    for (const Case& c : cases) {
        auto value = parse_json(c.text);
        ASSERT_FALSE(value) << c.text;
        // Both readers give the same fault text; only the prefix differs.
        EXPECT_EQ(value.error().message, std::string("not JSON: ") + c.fault) << c.text;
        auto strict = parse_json_strict(c.text);
        ASSERT_FALSE(strict) << c.text;
        EXPECT_EQ(strict.error().message, std::string("not JSON, or an object with a key twice: ") + c.fault);
    }
}

TEST(JsonStrict, KeysNamedTwice) {
    struct Case { std::string text; const char* fault; };
    const Case cases[] = {
        {"[1, [2, {\"x\": 1, \"y\": {}, \"x\": 2}]]", "the key \"x\" twice at line 1 column 29"},
        {"{\"a\":1,\"\\u0061\":2}", "the key \"a\" twice at line 1 column 15"},
        {"{\"k\\n\":1,\n\"k\\u000a\":2}", "the key \"k\\n\" twice at line 2 column 9"},
        // Deeper objects opened after an escaped key keep that key readable.
        {"{\"\\u0061\":1,\"b\":{\"c\":{\"d\":{\"\\u0065\":1}}},\"a\":2}", "the key \"a\" twice at line 1 column 44"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_json_strict(c.text).error().message,
                  std::string("not JSON, or an object with a key twice: ") + c.fault);
        // The plain reader accepts every one of these texts.
        EXPECT_TRUE(parse_json(c.text)) << c.text;
    }
    // Equal keys in different objects, and a nested object reusing its parent's key.
    for (const char* text : {"[{\"a\":1},{\"a\":2}]", "{\"a\":{\"a\":{\"a\":1}},\"b\":{\"a\":2}}",
                             "{\"a\":1,\"A\":2,\"a \":3}"})
        EXPECT_TRUE(parse_json_strict(text)) << text;
    // A wide object finds its repeat without scanning every key.
    std::string wide = "{";
    for (int i = 0; i < 5000; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The keys k0 to k4999 are all different, so adding "end" passes and adding "k4321" repeats
    // one.
    EXPECT_TRUE(parse_json_strict(wide + "\"end\":0}"));
    EXPECT_FALSE(parse_json_strict(wide + "\"k4321\":0}"));
}

TEST(JsonParse, ValuesAndNumberKinds) {
    // Integers within the uint64 and int64 ranges keep integer kinds; one past either end reads as
    // a double. "-0" reads as float -0.0, 1e-400 underflows to 0.0 while 1e400 is refused, and 1E2
    // is the float 100.0. A surrogate-pair escape becomes one four-byte character, and the
    // trailing CR LF is whitespace.
    auto value = parse_json(" {\"n\": null, \"t\": true, \"u\": 18446744073709551615, "
                            "\"s\": -9223372036854775808, \"f\": 1.5, \"big\": 18446744073709551616, "
                            "\"neg\": -9223372036854775809, \"z\": -0, \"tiny\": 1e-400, "
                            "\"e\": 1E2, \"str\": \"\\ud83d\\ude00\\u00e9\\/\", \"a\": [], \"o\": {}}\r\n");
    ASSERT_TRUE(value) << value.error().message;
    JsonValue expected(JsonValue::Object{
        {"n", nullptr}, {"t", true}, {"u", std::numeric_limits<std::uint64_t>::max()},
        {"s", std::numeric_limits<std::int64_t>::min()}, {"f", 1.5}, {"big", 18446744073709551616.0},
        {"neg", -9223372036854775809.0}, {"z", -0.0}, {"tiny", 0.0}, {"e", 100.0},
        {"str", "\xf0\x9f\x98\x80\xc3\xa9/"}, {"a", JsonValue::Array{}}, {"o", JsonValue::Object{}}});
    EXPECT_TRUE(same_bits(*value, expected)) << debug_text(*value);
    EXPECT_TRUE(std::signbit(std::get<double>(value->find("z")->data)));
    // find returns a pointer to a member's value, and null for an absent key.
    EXPECT_EQ(value->find("missing"), nullptr);
    // A repeated key keeps its later value at its first place.
    EXPECT_EQ(*parse_json("{\"a\":1,\"b\":2,\"a\":3}"),
              JsonValue(JsonValue::Object{{"a", 3}, {"b", 2}}));
    // Depth 127 reads; a second value fails.
    EXPECT_TRUE(parse_json(nested(127, '[', ']')));
    // Inserting "{}" after 126 opening brackets makes the object the 127th level, still within the
    // strict reader's limit.
    EXPECT_TRUE(parse_json_strict(nested(126, '[', ']').insert(126, "{}")));
    EXPECT_EQ(parse_json("1 2").error().message, "not JSON: trailing characters at line 1 column 3");
}

TEST(JsonValueForms, EqualityFoundTextAndDebugForm) {
    // Integer and float kinds never compare equal. Floats follow double ==, so 0.0 equals -0.0 and
    // NaN never equals itself.
    EXPECT_NE(JsonValue(1), JsonValue(1.0));
    EXPECT_EQ(JsonValue(0.0), JsonValue(-0.0));
    EXPECT_NE(JsonValue(std::nan("")), JsonValue(std::nan("")));
    EXPECT_EQ(JsonValue(-1), JsonValue(std::int64_t(-1)));
    EXPECT_EQ(JsonValue(5), JsonValue(std::uint64_t(5)));  // a non-negative integer is unsigned

    struct Case { JsonValue value; const char* found; const char* debug; };
    // The found text names the kind and shows scalars in the list float form, for messages like
    // the one the cursor test builds; containers are named only as sequence or map.
    const Case cases[] = {
        {nullptr, "null", "Null"},
        {true, "boolean `true`", "Bool(true)"},
        {-1, "integer `-1`", "Number(-1)"},
        {5u, "integer `5`", "Number(5)"},
        {1.5, "floating point `1.5`", "Number(1.5)"},
        {2.0, "floating point `2.0`", "Number(2.0)"},
        {1e16, "floating point `1e16`", "Number(1e16)"},
        {1e-7, "floating point `1e-7`", "Number(1e-7)"},
        {0.00001, "floating point `0.00001`", "Number(0.00001)"},
        {"x\"", "string \"x\\\"\"", "String(\"x\\\"\")"},
        {JsonValue::Array{1, "a"}, "sequence", "Array [Number(1), String(\"a\")]"},
        {JsonValue::Object{{"k", JsonValue::Array{}}}, "map", "Object {\"k\": Array []}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_found_text(c.value), c.found);
        EXPECT_EQ(debug_text(c.value), c.debug);
    }
    EXPECT_EQ(debug_text(std::optional<JsonValue>(JsonValue(1))), "Some(Number(1))");
}

TEST(JsonWrite, TabIndentedLayout) {
    JsonValue value(JsonValue::Object{{"a", 1}, {"b", JsonValue::Array{true}}});
    std::string out;
    write_json(value, 1, true, out);
    // Level 1 indents the members by two tabs and the closing brace by one, and leaves the opening
    // brace unindented; json_text_at adds that missing indent.
    EXPECT_EQ(out, "{\n\t\t\"a\": 1,\n\t\t\"b\": [\n\t\t\ttrue\n\t\t]\n\t}");
    EXPECT_EQ(json_text_at(value, 1, true), "\t" + out);
    // Empty containers stay on one line as [] and {}.
    EXPECT_EQ(json_text_at(JsonValue::Object{{"e", JsonValue::Array{}}, {"o", JsonValue::Object{}}}, 0, false),
              "{\n\t\"e\": [],\n\t\"o\": {}\n}");
    // Integers stay integers and floats stay floats.
    for (const char* text : {"5", "5.0", "-7", "1e3"}) {
        std::string written;
        write_json(*parse_json(text), 0, true, written);
        // Only "1e3" changes: it reads as a float and is written as 1000.0.
        EXPECT_EQ(written, text == std::string("1e3") ? "1000.0" : text);
    }
    EXPECT_EQ(json_number_text(std::uint64_t(5)), "5");
    EXPECT_EQ(json_number_text(std::int64_t(-5)), "-5");
    // json_number_text uses the JSON exponent form 1e+16, while the compact writer prints 1e16.
    EXPECT_EQ(json_number_text(1e16), "1e+16");

    struct Case { std::string text; bool ascii; const char* written; };
    const Case strings[] = {
        {"caf\xc3\xa9", true, "\"caf\\u00e9\""},
        {"caf\xc3\xa9", false, "\"caf\xc3\xa9\""},
        {"\xf0\x9f\x98\x80", true, "\"\\ud83d\\ude00\""},
        {"\xf0\x9f\x98\x80", false, "\"\xf0\x9f\x98\x80\""},
        {"\x7f~/", true, "\"\\u007f~/\""},
        {"\x7f", false, "\"\x7f\""},
        {std::string("\"\\\b\f\n\r\t\x01\x1f\0", 10), false, "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\\u0000\""},
        {"a\xff", false, "\"a\\ufffd\""},  // an ill-formed byte never reaches the text
    };
    for (const Case& c : strings) EXPECT_EQ(json_string_text(c.text, c.ascii), c.written) << c.written;

    std::string line;
    json_line_break(line, 0, 1);
    json_line_break(line, 1, 0);
    EXPECT_EQ(line, "\n\t\t,\n\t");
}

TEST(JsonWrite, CompactLayout) {
    JsonValue value(JsonValue::Array{
        JsonValue::Object{{"a", 1}, {"b", JsonValue::Array{true, nullptr}}}, 1e16, 100.0, -0.0, 1e-7,
        std::numeric_limits<double>::infinity(), "\xc3\xa9"});
    std::string out;
    write_json_compact(value, false, out);
    // The compact form has no spaces, prints floats in the list form (1e16, 100.0, -0.0, 1e-7) and
    // writes infinity as null.
    EXPECT_EQ(out, "[{\"a\":1,\"b\":[true,null]},1e16,100.0,-0.0,1e-7,null,\"\xc3\xa9\"]");
    out.clear();
    write_json_compact(JsonValue("\xc3\xa9"), true, out);
    EXPECT_EQ(out, "\"\\u00e9\"");
}

// parse(write(v)) gives v back, float bits included.
TEST(JsonWrite, ReadsBackBitForBit) {
    // Extremes of each kind: the int64 minimum, the uint64 maximum, the smallest subnormal, a
    // value at the normal boundary, the double maximum, multi-byte characters, NUL and other
    // controls, and an empty key.
    JsonValue value(JsonValue::Object{
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"max", std::numeric_limits<std::uint64_t>::max()},
        {"floats", JsonValue::Array{-0.0, 0.0, 5e-324, 2.2250738585072009e-308, 1.7976931348623157e308,
                                    0.1, 1e16, 1e15, 123456.789, -1e-5}},
        {"texts", JsonValue::Array{"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", std::string("\0\x01\x1f\x7f", 4),
                                   "\xe2\x80\xa8 \xef\xbb\xbf \\ \""}},
        {"", JsonValue::Object{{"\xc3\xa9\t", JsonValue::Array{JsonValue::Array{}}}}},
    });
    // Every combination of layout and ASCII flag must read back bit for bit.
    for (bool ascii : {false, true}) {
        std::string text;
        write_json(value, 0, ascii, text);
        auto back = parse_json(text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_TRUE(same_bits(*back, value)) << text;
        std::string compact;
        write_json_compact(value, ascii, compact);
        auto compact_back = parse_json(compact);
        ASSERT_TRUE(compact_back) << compact_back.error().message;
        EXPECT_TRUE(same_bits(*compact_back, value)) << compact;
    }
}

// The cursor as a record reader uses it: known keys read, others skipped, a
// fault placed where the reader stands.
TEST(JsonReaderCursor, RecordReading) {
    JsonReader reader("{\"name\": \"x\", \"skip\": [1, {\"d\": [2]}], \"flag\": 3}");
    // peek reports what the next value opens as, without consuming it.
    ASSERT_EQ(*reader.peek(), JsonStart::Object);
    ASSERT_TRUE(reader.begin_object());
    std::string_view key;
    std::vector<std::string> seen;
    std::string fault;
    while (true) {
        // next_key gives false once the object closes and otherwise sets key to the next member's
        // name.
        auto more = reader.next_key(key);
        ASSERT_TRUE(more) << more.error().message;
        if (!*more) break;
        seen.emplace_back(key);
        if (key == "name") {
            EXPECT_EQ(*reader.read_string(), "x");
        } else if (key == "flag") {
            auto value = reader.read_scalar();
            ASSERT_TRUE(value);
            // fail_here adds where the reader stands: column 48, the "3" that was just read.
            fault = reader.fail_here("invalid type: " + json_found_text(*value) + ", expected a boolean").message;
        } else {
            // skip_value passes the whole nested array, including the object inside it.
            ASSERT_TRUE(reader.skip_value());
        }
    }
    // finish succeeds after the outer object has closed, and depth is back to 0.
    EXPECT_TRUE(reader.finish());
    EXPECT_EQ(seen, (std::vector<std::string>{"name", "skip", "flag"}));
    EXPECT_EQ(fault, "invalid type: integer `3`, expected a boolean at line 1 column 48");
    EXPECT_EQ(reader.depth(), 0);

    JsonReader array("[true, \"a\\u0062\"]");
    ASSERT_TRUE(array.begin_array());
    // next_element gives true while elements remain and false at the closing bracket.
    ASSERT_TRUE(*array.next_element());
    EXPECT_TRUE(*array.read_bool());
    ASSERT_TRUE(*array.next_element());
    EXPECT_EQ(*array.read_string(), "ab");
    EXPECT_FALSE(*array.next_element());
    // The position, 17, is the full length of the input, just past the closing bracket.
    EXPECT_EQ(array.position(), 17u);
}

}  // namespace
}  // namespace vantorel
