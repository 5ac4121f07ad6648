// What the JSON tests share: a comparison that tells float bits apart, and random
// documents and values.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"

namespace vantorel::testing {

// Equal kinds and contents, floats by their bits (so -0.0 differs from 0.0).
inline bool same_bits(const JsonValue& a, const JsonValue& b) {
    // Kinds are compared first, so the std::get calls below always find the alternative they ask
    // for.
    if (a.kind() != b.kind()) return false;
    // Comparing bits makes -0.0 differ from 0.0 and lets a NaN equal a NaN with the same bits,
    // unlike JsonValue's ==.
    if (a.kind() == JsonKind::Float)
        return std::bit_cast<std::uint64_t>(std::get<double>(a.data)) ==
               std::bit_cast<std::uint64_t>(std::get<double>(b.data));
    // Arrays are compared element by element through same_bits, so floats nested at any depth are
    // also compared by bits.
    if (const auto* values = std::get_if<JsonValue::Array>(&a.data)) {
        const auto& others = std::get<JsonValue::Array>(b.data);
        if (values->size() != others.size()) return false;
        for (std::size_t i = 0; i < values->size(); ++i)
            if (!same_bits((*values)[i], others[i])) return false;
        return true;
    }
    if (const auto* members = std::get_if<JsonValue::Object>(&a.data)) {
        const auto& others = std::get<JsonValue::Object>(b.data);
        if (members->size() != others.size()) return false;
        // Members are compared in order, so the same members in a different order count as
        // different.
        for (std::size_t i = 0; i < members->size(); ++i)
            if ((*members)[i].key != others[i].key || !same_bits((*members)[i].value, others[i].value))
                return false;
        return true;
    }
    // The remaining kinds use JsonValue's own ==.
    return a == b;
}

// Random texts with what JSON strings must escape: controls, quotes, backslashes,
// U+007F, two-, three- and four-byte characters.
inline std::string random_text(std::mt19937_64& random) {
    // The last sample, 0, is drawn like the others, so texts can hold NUL characters.
    static constexpr char32_t samples[] = {'a', 'Z', ' ', '"', '\\', '/', '\n', '\t', 0x01, 0x1F, 0x7F,
                                           0xE9, 0x85, 0x2028, 0xFEFF, 0xFFFD, 0x1F600, 0x10FFFF, 0};
    std::string text;
    // Zero to seven characters, so an empty text is possible.
    int length = int(random() % 8);
    for (int i = 0; i < length; ++i) append_utf8(samples[random() % std::size(samples)], text);
    return text;
}

inline double random_double(std::mt19937_64& random) {
    switch (random() % 4) {
        case 0: {
            double value;
            do value = std::bit_cast<double>(random()); while (!std::isfinite(value));
            return value;
        }
        // Whole thousandths from -1000.0 to 1000.0.
        case 1: return double(std::int64_t(random() % 2000001) - 1000000) / 1000.0;
        // Exponents from -1100 to 999, which reach subnormals and, at the low end, underflow to
        // zero.
        case 2: return std::ldexp(double(random() % 1000), int(random() % 2100) - 1100);
        default: return double(random() % 100);
    }
}

// A random value; objects have distinct keys.
inline JsonValue random_json_value(std::mt19937_64& random, int depth = 0) {
    // Below depth 4 all nine choices are open; from depth 4 only choices 0 to 6, the scalars, are
    // open, so nesting stops there.
    int choice = int(random() % (depth < 4 ? 9 : 7));
    switch (choice) {
        case 0: return nullptr;
        case 1: return random() % 2 == 0;
        // Shifting right by 0 to 63 bits spreads values over every magnitude up to the uint64
        // maximum.
        case 2: return std::uint64_t(random() >> (random() % 64));
        // With a shift of at least 1 the subtracted value is at most 2^63 - 1, so the result runs
        // from -1 down to exactly the int64 minimum without overflow and is never non-negative.
        case 3: return std::int64_t(-1 - std::int64_t(random() >> (1 + random() % 63)));
        case 4:
        case 5: return random_double(random);
        case 6: return random_text(random);
        case 7: {
            JsonValue::Array values;
            for (int i = int(random() % 5); i > 0; --i) values.push_back(random_json_value(random, depth + 1));
            return values;
        }
        default: {
            JsonValue::Object members;
            for (int i = int(random() % 5); i > 0; --i)
                members.push_back({random_text(random) + std::to_string(i), random_json_value(random, depth + 1)});
            return members;
        }
    }
}

}  // namespace vantorel::testing
