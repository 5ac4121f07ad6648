/*
 * Routes each 128-bit word to exactly one category decoder through a 4096-entry opcode-to-category
 * table, which is built and checked at compile time, and then wraps the category record into a
 * SassInstruction. decode_sass_operand decodes the three operand slots that the category decoders
 * share, choosing the layout from the form in bits 9 to 11. sass_read_mask ORs the frame bits with
 * every category's mask for the opcode. bit_ranges_text and sass_category_name produce the text
 * for masks and categories.
 */
#include "gpu/sass.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "gpu/sass_bits.hpp"

namespace vantorel::gpu {
namespace {

using namespace sass_bits;

// Marks a table entry that no opcode set claims; the table starts filled with it so that a second
// claim can be detected.
constexpr std::uint8_t kNoCategory = 0xff;

// Opcode to category, built from the seven opcode sets; a set that claims an
// opcode of another fails the build.
constexpr std::array<std::uint8_t, 4096> build_categories() {
    std::array<std::uint8_t, 4096> table{};
    table.fill(kNoCategory);
    auto claim = [&](const auto& opcodes, SassCategory category) {
        for (std::uint16_t opcode : opcodes) {
            // kCategories is constexpr, so this throw is evaluated at compile time and an opcode
            // listed in two sets stops the build.
            if (table[opcode] != kNoCategory) throw "an opcode in two categories";
            table[opcode] = static_cast<std::uint8_t>(category);
        }
    };
    claim(kFp32Opcodes, SassCategory::Fp32);
    claim(kFp16Opcodes, SassCategory::Fp16);
    claim(kIntOpcodes, SassCategory::Int);
    claim(kMovesOpcodes, SassCategory::Moves);
    claim(kMemoryOpcodes, SassCategory::Memory);
    claim(kTextureOpcodes, SassCategory::Texture);
    claim(kControlOpcodes, SassCategory::Control);
    return table;
}

constexpr std::array<std::uint8_t, 4096> kCategories = build_categories();

// Bits 0 to 15 (opcode and predicate) and 105 to 127.
constexpr SassMask kFrameMask = mask_of("0-15, 105-127");

template <class Op>
std::optional<SassInstruction> wrap(std::optional<Op> op) {
    if (!op) return std::nullopt;
    return SassInstruction{std::move(*op)};
}

}  // namespace

std::optional<OperandSlots> decode_sass_operand(InstructionWord w, bool half) {
    // Bits 9 to 11 are the top three bits of the 12-bit opcode, so 0x230, 0x430 and 0x630 are one
    // instruction in forms 1, 2 and 3; opcodes below 0x200 have form 0 and no slots.
    const auto form = static_cast<std::uint8_t>(w.field(9, 11));
    if (form == 0) return std::nullopt;
    // Slot a is always the register of bits 24 to 31; the half layout takes its swizzle from bits
    // 74 and 75, which the plain layout reads as the high register's modifiers.
    const Operand a{Source{Source::Reg{w.u8(24, 31)}}, w.bit(72), w.bit(73), half ? w.u8(74, 75) : std::uint8_t{0}};
    // The register of bits 64 to 71 and its modifiers.
    auto high = [&] {
        return half ? Operand{Source{Source::Reg{w.u8(64, 71)}}, w.bit(84), w.bit(83), w.u8(81, 82)}
                    : Operand{Source{Source::Reg{w.u8(64, 71)}}, w.bit(75), w.bit(74), 0};
    };
    // An operand of bits 32 to 63 other than an immediate carries these modifiers.
    auto low = [&](Source src) { return Operand{src, w.bit(63), w.bit(62), half ? w.u8(60, 61) : std::uint8_t{0}}; };
    auto imm = [&] { return Operand{Source{Source::Imm{static_cast<std::uint32_t>(w.field(32, 63))}}}; };
    // Bit 91 picks either a bank indexed by the uniform register of bits 32 to 37 or the fixed
    // bank of bits 54 to 58; both take the offset from bits 38 to 53.
    auto cbuf = [&] {
        return low(w.bit(91) ? Source{Source::CBufU{w.u8(32, 37), w.u16(38, 53)}}
                             : Source{Source::CBuf{w.u8(54, 58), w.u16(38, 53)}});
    };
    // Three bits leave only form 7 for the default. Example: opcode 0x808 is form 4, so b is the
    // immediate of bits 32 to 63 and c is the register of bits 64 to 71.
    switch (form) {
    case 1: return OperandSlots{a, low(Source{Source::Reg{w.u8(32, 39)}}), high(), form};
    case 2: return OperandSlots{a, high(), imm(), form};
    case 3: return OperandSlots{a, high(), cbuf(), form};
    case 4: return OperandSlots{a, imm(), high(), form};
    case 5: return OperandSlots{a, cbuf(), high(), form};
    case 6: return OperandSlots{a, low(Source{Source::UReg{w.u8(32, 37)}}), high(), form};
    default: return OperandSlots{a, high(), low(Source{Source::UReg{w.u8(32, 37)}}), form};
    }
}

bool opcode_listed(std::uint16_t opcode, std::span<const std::uint16_t> list) {
    return std::find(list.begin(), list.end(), opcode) != list.end();
}

std::optional<SassCategory> sass_opcode_category(std::uint16_t opcode) {
    if (opcode >= kCategories.size() || kCategories[opcode] == kNoCategory) return std::nullopt;
    return static_cast<SassCategory>(kCategories[opcode]);
}

// The categories' sets are disjoint, so asking only the category that owns the
// opcode gives what asking all seven in decode order gives.
std::optional<SassInstruction> decode_sass(InstructionWord w) {
    const auto category = sass_opcode_category(w.opcode());
    if (!category) return std::nullopt;
    switch (*category) {
    case SassCategory::Fp32: return wrap(decode_fp32(w));
    case SassCategory::Fp16: return wrap(decode_fp16(w));
    case SassCategory::Int: return wrap(decode_int(w));
    case SassCategory::Moves: return wrap(decode_moves(w));
    case SassCategory::Memory: return wrap(decode_memory(w));
    case SassCategory::Texture: return wrap(decode_texture(w));
    case SassCategory::Control: return wrap(decode_control(w));
    }
    return std::nullopt;
}

SassMask sass_read_mask(std::uint16_t opcode) {
    return kFrameMask | fp32_read_mask(opcode) | fp16_read_mask(opcode) | int_read_mask(opcode) |
           texture_read_mask(opcode) | moves_read_mask(opcode) | memory_read_mask(opcode) |
           control_read_mask(opcode);
}

std::string bit_ranges_text(std::uint64_t lo, std::uint64_t hi) {
    std::string text;
    auto set = [&](unsigned bit) { return ((bit < 64 ? lo >> bit : hi >> (bit - 64)) & 1) != 0; };
    for (unsigned bit = 0; bit < 128;) {
        if (!set(bit)) {
            ++bit;
            continue;
        }
        const unsigned first = bit;
        while (bit < 128 && set(bit)) ++bit;
        if (!text.empty()) text += ' ';
        fmt::format_to(std::back_inserter(text), "{}..{}", first, bit);
    }
    return text;
}

const char* sass_category_name(SassCategory category) {
    static constexpr const char* kNames[] = {"Fp32", "Fp16", "Int", "Moves", "Memory", "Texture", "Control"};
    return kNames[static_cast<std::size_t>(category)];
}

}  // namespace vantorel::gpu
