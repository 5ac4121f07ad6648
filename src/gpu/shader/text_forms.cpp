/*
 * Holds the fixed WGSL text forms that translators fill with operand texts. These cover float and
 * integer comparisons by condition code, LOP3 tables with a minterm fallback, predicate combining,
 * sub-word constant reads, texture swizzles, image bounds tests and access widths in 32-bit words.
 */
#include "gpu/shader/text_forms.hpp"

#include <array>

#include <fmt/format.h>

#include "gpu/sass_text.hpp"
#include "gpu/shader/operands.hpp"

namespace vantorel::gpu {

// Each of the four result components takes 3 bits of `s`, starting from the low bits. A code of 2
// to 5 picks `v[k - 2]`, 6 gives `1u`, 7 gives `0x3f800000u`, and codes 0 and 1 wrap the unsigned
// test and leave 0.
const std::string_view kSwzHelper =
    "fn swz(v: vec4<u32>, s: u32) -> vec4<u32> {\n"
    "    var r = vec4<u32>(0u);\n"
    "    for (var c = 0u; c < 4u; c++) {\n"
    "        let k = (s >> (3u * c)) & 7u;\n"
    "        if (k - 2u <= 3u) { r[c] = v[k - 2u]; }\n"
    "        if (k == 6u) { r[c] = 1u; }\n"
    "        if (k == 7u) { r[c] = 0x3f800000u; }\n"
    "    }\n"
    "    return r;\n"
    "}\n";

namespace {

// Comparison forms over {0} = a and {1} = b, by condition code.
constexpr std::array<std::string_view, 16> kFloatCompare = {
    "false",
    "({0} < {1})",
    "({0} == {1})",
    "({0} <= {1})",
    "({0} > {1})",
    "(({0} < {1}) || ({0} > {1}))",
    "({0} >= {1})",
    "(({0} == {0}) && ({1} == {1}))",
    "(({0} != {0}) || ({1} != {1}))",
    "!({0} >= {1})",
    "!(({0} < {1}) || ({0} > {1}))",
    "!({0} > {1})",
    "!({0} <= {1})",
    "({0} != {1})",
    "!({0} < {1})",
    "true",
};

// Integer condition codes use only their low three bits.
constexpr std::array<std::string_view, 8> kIntCompare = {
    "false", "({0} < {1})", "({0} == {1})", "({0} <= {1})", "({0} > {1})", "({0} != {1})", "({0} >= {1})", "true",
};

// Named LOP3 tables over {0} = a, {1} = b, {2} = c.
struct Lop3Form {
    std::uint8_t lut;
    std::string_view form;
};

// Common tables get short forms; any other table value falls to the minterm sum in `lop3_text`.
constexpr std::array<Lop3Form, 20> kLop3Forms = {{
    {0x00, "0u"},
    {0xFF, "0xffffffffu"},
    {0xF0, "{0}"},
    {0xCC, "{1}"},
    {0xAA, "{2}"},
    {0x0F, "(~{0})"},
    {0x30, "({0} & ~{1})"},
    {0x50, "({0} & ~{2})"},
    {0x3C, "({0} ^ {1})"},
    {0x5A, "({0} ^ {2})"},
    {0x66, "({1} ^ {2})"},
    {0xC0, "({0} & {1})"},
    {0xA0, "({0} & {2})"},
    {0x88, "({1} & {2})"},
    {0xFC, "({0} | {1})"},
    {0xFA, "({0} | {2})"},
    {0xEE, "({1} | {2})"},
    {0x80, "({0} & {1} & {2})"},
    {0xFE, "({0} | {1} | {2})"},
    {0x96, "({0} ^ {1} ^ {2})"},
}};

// An unset minterm bit negates the operand text with `~`.
std::string factor(bool set, std::string_view text) { return set ? std::string(text) : "~" + std::string(text); }

}  // namespace

// Only the low four bits of `code` select a form. Forms 7 and 8 compare each operand with itself.
std::string float_compare(unsigned code, std::string_view a, std::string_view b) {
    return fmt::format(fmt::runtime(kFloatCompare[code & 15]), a, b);
}

std::string int_compare(unsigned code, std::string_view a, std::string_view b) {
    return fmt::format(fmt::runtime(kIntCompare[code & 7]), a, b);
}

// A table value from `kLop3Forms` uses its named form. Otherwise every set bit `i` adds one
// minterm, with bit 4 of `i` taken as `a`, bit 2 as `b` and bit 1 as `c`. Example: 0x06 gives
// `((~a & ~b & c) | (~a & b & ~c))`.
std::string lop3_text(std::uint8_t lut, std::string_view a, std::string_view b, std::string_view c) {
    for (const Lop3Form& row : kLop3Forms)
        if (row.lut == lut) return fmt::format(fmt::runtime(row.form), a, b, c);
    std::string sum;
    for (unsigned i = 0; i < 8; ++i) {
        if (!(lut >> i & 1)) continue;
        if (!sum.empty()) sum += " | ";
        sum += fmt::format("({} & {} & {})", factor(i & 4, a), factor(i & 2, b), factor(i & 1, c));
    }
    return "(" + sum + ")";
}

// Codes 1 and 2 drop a literal `false` right side, and the default code drops a literal `true`.
// Only these exact texts are matched.
std::string combine_predicate(std::uint8_t op, std::string_view a, std::string_view b) {
    switch (op) {
    case 1: return b == "false" ? std::string(a) : fmt::format("({} || {})", a, b);
    case 2: return b == "false" ? std::string(a) : fmt::format("({} != {})", a, b);
    // Code 3 always emits the full inequality, with no shortcut.
    case 3: return fmt::format("({} != {})", a, b);
    default: return b == "true" ? std::string(a) : fmt::format("({} && {})", a, b);
    }
}

// The offset must be a multiple of the width in bytes, so 8-bit reads take any offset and 16-bit
// reads take even ones.
Result<std::string> cbuf_subword(TranslationState& state, std::uint8_t bank, std::uint16_t offset, unsigned width,
                                 bool signed_) {
    if (offset % (width / 8) != 0)
        return fail(fmt::format("unaligned {}-bit constant c[{}][{:#x}]", width, bank, offset));
    // Reads the aligned word that holds the field; cbuf_load records the bank and its size.
    auto word = cbuf_load(state, bank, static_cast<std::uint16_t>(offset & ~3u));
    if (!word) return word;
    // Example: 16 bits at 0x16 reads the word at 0x14 from bit 16.
    const unsigned position = 8 * (offset % 4);
    if (signed_) return fmt::format("bitcast<u32>(extractBits(bitcast<i32>({}), {}u, {}u))", *word, position, width);
    return fmt::format("extractBits({}, {}u, {}u)", *word, position, width);
}

// `helpers` is a set, so the helper text is added once however many textures use it.
std::string apply_swizzle(TranslationState& state, unsigned texture, std::string_view value) {
    state.helpers.emplace(kSwzHelper);
    state.uses_swizzles = true;
    // Four swizzle words per row: texture 5 reads `swizzles[1][1]`.
    return fmt::format("swz({}, swizzles[{}][{}])", value, texture / 4, texture % 4);
}

// One coordinate is compared as a scalar and several as a vector under `all`. An array layer adds
// a test against the layer count.
std::string image_bounds(unsigned image, std::string_view coords, unsigned count,
                         std::optional<std::string_view> layer) {
    std::string test = count == 1 ? fmt::format("(u32({}) < textureDimensions(img{}))", coords, image)
                                  : fmt::format("all(vec{}<u32>({}) < textureDimensions(img{}))", count, coords, image);
    if (layer) test = fmt::format("({} && u32({}) < textureNumLayers(img{}))", test, *layer, image);
    return test;
}

// Gives the number of 32-bit words moved: 1, 2 or 4. Any other size fails with its debug text.
Result<unsigned> access_words(const Coded<MemType>& size) {
    switch (size.kind) {
    case MemType::B32: return 1u;
    case MemType::B64: return 2u;
    case MemType::B128: return 4u;
    default: return fail("a " + debug_text(size) + " access");
    }
}

}  // namespace vantorel::gpu
