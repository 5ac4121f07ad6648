// libFuzzer target of the JSON reader and writers, the UTF-8 check and the float
// parsers. Checks, beside the sanitizers: a value written in either layout reads
// back with the same bits; the strict check never accepts what parse_json refuses;
// skipping a value accepts exactly what parse_json accepts; check_utf8 agrees with
// is_valid_utf8; the float parsers agree with the C library where they accept.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/text.hpp"
#include "json_support.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view input) {
    std::fprintf(stderr, "%s on %zu bytes\n", what, input.size());
    std::abort();
}

void check_json(std::string_view input) {
    using namespace vantorel;
    auto value = parse_json(input);
    auto strict = parse_json_strict(input);
    if (strict && !value) broken("strict accepts what parse_json refuses", input);
    JsonReader reader(input);
    auto skipped = reader.skip_value();
    if (skipped) skipped = reader.finish();
    if (bool(skipped) != bool(value)) broken("skip_value and parse_json disagree", input);
    if (!value) return;
    for (bool ascii : {false, true}) {
        std::string text;
        write_json(*value, int(input.size() % 3), ascii, text);
        auto back = parse_json(text);
        if (!back || !testing::same_bits(*back, *value)) broken("write_json does not read back", input);
        std::string compact;
        write_json_compact(*value, ascii, compact);
        auto compact_back = parse_json(compact);
        if (!compact_back || !testing::same_bits(*compact_back, *value)) broken("the compact text does not read back", input);
    }
}

void check_floats(std::string_view input) {
    using namespace vantorel;
    std::string text(input.substr(0, 64));
    if (text.find('\0') != std::string::npos) return;
    if (auto value = parse_f64(text)) {
        double reference = std::strtod(text.c_str(), nullptr);
        if (std::bit_cast<std::uint64_t>(*value) != std::bit_cast<std::uint64_t>(reference) &&
            !(std::isnan(*value) && std::isnan(reference)))
            broken("parse_f64 differs from strtod", input);
    }
    if (auto value = parse_f32(text)) {
        float reference = std::strtof(text.c_str(), nullptr);
        if (std::bit_cast<std::uint32_t>(*value) != std::bit_cast<std::uint32_t>(reference) &&
            !(std::isnan(*value) && std::isnan(reference)))
            broken("parse_f32 differs from strtof", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check_json(input);
    if (bool(vantorel::check_utf8(input)) != vantorel::is_valid_utf8(input))
        broken("check_utf8 and is_valid_utf8 disagree", input);
    check_floats(input);
    return 0;
}
