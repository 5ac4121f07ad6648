// Python's json module as the reference reader and writer.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "json_support.hpp"
#include "python_reference.hpp"

namespace vantorel {
namespace {

// Writes the documents to one file, each behind its length as 4 bytes
// little-endian, and gives the file's path.
std::string document_file(const std::string& name, const std::vector<std::string>& documents) {
    // The file goes under gtest's temporary directory; each test passes its own name so the two
    // tests never share a file.
    auto path = std::filesystem::path(::testing::TempDir()) / name;
    std::ofstream file(path, std::ios::binary);
    for (const std::string& document : documents) {
        std::uint32_t size = std::uint32_t(document.size());
        // The length is written byte by byte, lowest first, to match the '<I' unpack in the Python
        // script; a size of 300 is written as the bytes 44, 1, 0, 0.
        char length[4] = {char(size), char(size >> 8), char(size >> 16), char(size >> 24)};
        file.write(length, 4);
        file.write(document.data(), std::streamsize(document.size()));
    }
    return path.string();
}

// The Python prelude both scripts begin with: it reads the file named by the first argument and
// yields each document by its 4-byte length prefix.
constexpr const char* kReadDocuments = R"(
import json, struct, sys
data = open(sys.argv[1], 'rb').read()
def documents():
    at = 0
    while at < len(data):
        (size,) = struct.unpack_from('<I', data, at)
        yield data[at + 4:at + 4 + size]
        at += 4 + size
)";

// Python reads what this reader reads and refuses what it refuses, apart from
// what Python alone accepts: NaN and the infinities, numbers beyond the float
// range, lone surrogates and nesting deeper than 127. Integers beyond 64 bits
// read as floats, as here. What both read is the same value: Python writes it as
// write_json does.
constexpr const char* kClassify = R"(
class Lenient(Exception):
    pass
def parse_int(text):
    if text == '-0':
        return -0.0
    value = int(text)
    if not -2**63 <= value < 2**64:
        return parse_float(text)
    return value
def parse_float(text):
    value = float(text)
    if value in (float('inf'), float('-inf')):
        raise Lenient()
    return value
def constant(text):
    raise Lenient()
repeated = False
def pairs(items):
    global repeated
    if len(set(key for key, _ in items)) != len(items):
        repeated = True
    return dict(items)
def check(value, depth):
    if isinstance(value, str):
        try:
            value.encode('utf-8')
        except UnicodeEncodeError:
            raise Lenient()
    elif isinstance(value, (list, dict)):
        if depth >= 127:
            raise Lenient()
        for key in value if isinstance(value, dict) else []:
            check(key, depth)
        for item in value.values() if isinstance(value, dict) else value:
            check(item, depth + 1)
for document in documents():
    repeated = False
    try:
        value = json.loads(document.decode('utf-8'), parse_int=parse_int, parse_float=parse_float,
                           parse_constant=constant, object_pairs_hook=pairs)
        check(value, 0)
        text = json.dumps(value, indent='\t', ensure_ascii=True)
        print('ok', int(repeated), text.encode().hex() or '-')
    except (Lenient, RecursionError):
        print('lenient')
    except ValueError:
        print('error')
)";

// A document mutated by inserting tokens, dropping and changing bytes.
std::string mutate(std::string text, std::mt19937_64& random) {
    // Tokens that push a valid document towards each outcome: structure and separators, escapes
    // including unpaired surrogate escapes, numbers outside the float range, Python-only
    // constants, a cut-off literal, raw control and non-ASCII bytes, integers just past both
    // 64-bit ends, and an object with a repeated key.
    static const char* tokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "\\udc00",
                                   "-", "0", "1e400", "1e-400", ".", "e", "NaN", "Infinity", "true",
                                   "nul", " ", "\n", "\t", "\x01", "\xff", "\xc3\xa9", "\xed\xa0\x80",
                                   "18446744073709551616", "-9223372036854775809", "{\"a\":1,\"a\":2}"};
    // Zero to three edits; with zero the document is left as written.
    for (int k = int(random() % 4); k > 0; --k) {
        // at runs from 0 to size, so an insertion can land after the last byte.
        std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (random() % 3) {
            case 0: text.insert(at, tokens[random() % std::size(tokens)]); break;
            // std::string::erase removes at most the bytes that remain, so an erase at the end
            // removes nothing.
            case 1: text.erase(at, 1 + random() % 3); break;
            default:
                // A replacement is made only inside the text; char(random()) keeps the low byte,
                // which can be any value from 0 to 255.
                if (at < text.size()) text[at] = char(random());
        }
    }
    return text;
}

TEST(JsonPython, AcceptsAndRefusesAlike) {
    std::mt19937_64 random(8104);
    std::vector<std::string> documents;
    for (int i = 0; i < 3000; ++i) {
        JsonValue value = testing::random_json_value(random);
        std::string text;
        // i % 4 picks the layout and escaping: 0 is compact ASCII, 1 is indented ASCII, 2 is
        // compact raw and 3 is indented raw.
        if (i % 2) write_json(value, 0, i % 4 == 1, text);
        else write_json_compact(value, i % 4 == 0, text);
        // Every fifth document is kept as written, so plenty of documents pass.
        documents.push_back(i % 5 == 0 ? text : mutate(text, random));
    }
    // Fixed edges: nesting of 127 arrays reads and 128 goes over the limit, an unpaired surrogate
    // escape is something Python alone accepts, and the repeated key sits one object deep.
    documents.push_back(std::string(127, '[') + std::string(127, ']'));
    documents.push_back(std::string(128, '[') + std::string(128, ']'));
    documents.push_back("[\"\\ud800\"]");
    documents.push_back("{\"a\":{\"b\":1,\"b\":2}}");
    std::vector<std::string> lines = testing::output_lines(testing::run_python(
        std::string(kReadDocuments) + kClassify, {document_file("mutated.bin", documents)}));
    ASSERT_EQ(lines.size(), documents.size());
    int accepted = 0, refused = 0, lenient = 0;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const std::string& document = documents[i];
        auto value = parse_json(document);
        auto strict = parse_json_strict(document);
        // Python reads these only because it is more lenient, so this reader must refuse them; the
        // strict reader is not compared on these.
        if (lines[i] == "lenient") {
            ++lenient;
            EXPECT_FALSE(value) << document;
            continue;
        }
        // Both of this code's readers must refuse whatever Python refuses.
        if (lines[i] == "error") {
            ++refused;
            EXPECT_FALSE(value) << document;
            EXPECT_FALSE(strict) << document;
            continue;
        }
        ++accepted;
        ASSERT_TRUE(value) << document << "\n" << value.error().message;
        // An accepted line reads "ok R HEX": character 3 is the repeated-key flag and the hex
        // starts at character 5.
        bool repeated = lines[i][3] == '1';
        // The strict reader fails exactly when Python saw a repeated key, at any depth.
        EXPECT_EQ(bool(strict), !repeated) << document;
        if (repeated) {
            EXPECT_NE(strict.error().message.find("twice"), std::string::npos);
        }
        std::string written;
        // The value is written with tab indentation and ASCII escapes, matching the json.dumps
        // call in the script, so the two outputs can be compared byte for byte.
        write_json(*value, 0, true, written);
        std::string hex = lines[i].substr(5);
        std::string expected_hex;
        hex_text({reinterpret_cast<const std::uint8_t*>(written.data()), written.size()}, expected_hex);
        // An empty output maps to "-", as Python's `or '-'` does, so that the field always exists.
        EXPECT_EQ(expected_hex.empty() ? "-" : expected_hex, hex) << document;
    }
    // The mutations reach every outcome.
    EXPECT_GT(accepted, 300);
    EXPECT_GT(refused, 300);
    EXPECT_GT(lenient, 10);
}

TEST(JsonPython, WritesAsPythonDumps) {
    std::mt19937_64 random(8105);
    std::vector<JsonValue> values;
    std::vector<std::string> documents;
    for (int i = 0; i < 1500; ++i) {
        values.push_back(testing::random_json_value(random));
        std::string text;
        // Written compact without ASCII escaping, so Python reads raw UTF-8.
        write_json_compact(values.back(), false, text);
        documents.push_back(text);
    }
    std::vector<std::string> lines = testing::output_lines(testing::run_python(
        std::string(kReadDocuments) +
            "for document in documents():\n"
            "    value = json.loads(document.decode('utf-8'))\n"
            "    for ascii in (False, True):\n"
            "        print(json.dumps(value, indent='\\t', ensure_ascii=ascii).encode().hex())\n",
        {document_file("values.bin", documents)}));
    // Python prints two lines per value, first with ensure_ascii False and then with True.
    ASSERT_EQ(lines.size(), 2 * values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (bool ascii : {false, true}) {
            std::string written, hex;
            write_json(values[i], 0, ascii, written);
            hex_text({reinterpret_cast<const std::uint8_t*>(written.data()), written.size()}, hex);
            // The bool ascii converts to 0 or 1, which picks the line for its mode.
            EXPECT_EQ(hex, lines[2 * i + ascii]) << written;
        }
    }
}

}  // namespace
}  // namespace vantorel
