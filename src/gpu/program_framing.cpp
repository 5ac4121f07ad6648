/*
 * Decodes the framing of GPU programs: the SPH's first word picks the stage, graphics code starts
 * after the 128-byte SPH, and code is read as 16-byte little-endian instruction words up to the
 * first closing self-branch. The word tests (self-branch, padding) run over the InstructionWords
 * view. The SPH field readers pull bit fields out of the 32 SPH words by absolute bit position.
 * The hash key covers bytes only through the closing self-branch, so padding or data after it does
 * not change the key.
 */
#include "gpu/program_framing.hpp"

#include "common/bytes.hpp"
#include "common/fnv1a.hpp"

namespace vantorel::gpu {
namespace {

// The fields of an SPH's first word.
struct SphHeader {
    unsigned type;
    unsigned version;
    unsigned shader_type;
};

constexpr unsigned kSphVersion = 4;
constexpr unsigned kVertexSide = 1;  // SPH type of the graphics stages before Pixel
constexpr unsigned kPixelSide = 2;
constexpr unsigned kPixelShaderType = 5;

// The graphics stages by shader type of a vertex-side SPH (type 1); 0 is no stage.
constexpr Stage kVertexSideStages[] = {Stage::Compute, Stage::Vertex, Stage::TessControl,
                                       Stage::TessEval, Stage::Geometry};

// The closing self-branch: the bits compared and what they must hold.
constexpr std::uint64_t kSelfBranchLoMask = 0xffffffff0000ffffull;
constexpr std::uint64_t kSelfBranchLo = 0xfffffff000007947ull;
constexpr std::uint64_t kSelfBranchHiMask = 0x783ffffull;
constexpr std::uint64_t kSelfBranchHi = 0x383ffffull;

constexpr std::uint16_t kNopOpcode = 0x918;

constexpr unsigned kPixelImapBit = 192;
constexpr unsigned kOutputMapBit = 432;

constexpr std::string_view kStageNames[] = {"Vertex", "TessControl", "TessEval", "Geometry", "Pixel", "Compute"};
constexpr std::string_view kPixelImapNames[] = {"Unused", "Constant", "Perspective", "ScreenLinear"};

// Reads width bits from absolute bit first; the field must not cross a word boundary and width
// must stay below 32, since only one word is shifted. Example: first 432 and width 4 read bits
// 16-19 of word 13.
unsigned sph_bits(const SphWords& sph, unsigned first, unsigned width) {
    return (sph[first / 32] >> (first % 32)) & ((1u << width) - 1);
}

}  // namespace

std::string_view stage_name(Stage stage) { return kStageNames[std::size_t(stage)]; }

std::string_view pixel_imap_name(PixelImap imap) { return kPixelImapNames[std::size_t(imap)]; }

ProgramKey program_key(ByteView program_through_end) { return fnv1a64(program_through_end); }

Stage sph_stage(ByteView program) {
    // Fewer than 4 bytes cannot hold the first word, so such input counts as having no SPH.
    if (program.size() < 4) return Stage::Compute;
    const auto w = std::uint32_t(load_le(program.data(), 4));
    // Type is bits 0-4, version bits 5-9, shader type bits 10-13. Example: 0x1481 gives type 1,
    // version 4, shader type 5, which is past the vertex-side table and so reads as Compute.
    const SphHeader h{w & 0x1f, (w >> 5) & 0x1f, (w >> 10) & 0xf};
    if (h.version != kSphVersion) return Stage::Compute;
    // A pixel-side header counts only with shader type 5; any other shader type falls back to
    // Compute.
    if (h.type == kPixelSide) return h.shader_type == kPixelShaderType ? Stage::Pixel : Stage::Compute;
    // Entry 0 of kVertexSideStages is Compute, so shader type 0 also reads as no SPH.
    if (h.type == kVertexSide && h.shader_type < std::size(kVertexSideStages))
        return kVertexSideStages[h.shader_type];
    return Stage::Compute;
}

ByteView skip_sph(ByteView program) {
    if (sph_stage(program) == Stage::Compute) return program;
    // A recognised header on a program shorter than 128 bytes yields an empty code area rather
    // than a partial one.
    return program.size() < kSphSize ? ByteView{} : program.subspan(kSphSize);
}

InstructionWord InstructionWords::Iterator::operator*() const {
    // lo is the first 8 bytes and hi the next 8, both little-endian.
    return {load_le(at_, 8), load_le(at_ + 8, 8)};
}

bool is_closing_self_branch(const InstructionWord& word) {
    // Only the masked bits take part, so the word's other bits may hold anything.
    return (word.lo & kSelfBranchLoMask) == kSelfBranchLo && (word.hi & kSelfBranchHiMask) == kSelfBranchHi;
}

bool is_padding_word(const InstructionWord& word) {
    // A NOP counts as padding whatever its other bits hold.
    return (word.lo == 0 && word.hi == 0) || word.opcode() == kNopOpcode;
}

std::size_t leading_padding_words(ByteView code) {
    std::size_t count = 0;
    for (const InstructionWord word : instruction_words(code)) {
        // Counting stops at the first non-padding word; a trailing partial word is never examined.
        if (!is_padding_word(word)) break;
        ++count;
    }
    return count;
}

std::optional<ByteView> find_program_end(ByteView code) {
    const InstructionWords words(code);
    // Returns at the first match, so any later self-branch is ignored, and the length is always a
    // whole number of words.
    for (std::size_t i = 0; i < words.size(); ++i)
        if (is_closing_self_branch(words[i])) return code.first(kWordSize * (i + 1));
    return std::nullopt;
}

PixelInputMap sph_pixel_imap(const SphWords& sph) {
    PixelInputMap map{};
    for (unsigned a = 0; a < map.size(); ++a)
        for (unsigned k = 0; k < 4; ++k)
            map[a][k] = PixelImap(sph_bits(sph, kPixelImapBit + 8 * a + 2 * k, 2));
    return map;
}

std::optional<Sph> program_sph(std::uint8_t tag, ByteView program) {
    if (program.size() < kSphSize) return std::nullopt;
    Sph sph;
    for (std::size_t j = 0; j < sph.words.size(); ++j)
        sph.words[j] = std::uint32_t(load_le(program.data() + 4 * j, 4));
    sph.tag = tag;
    return sph;
}

OutputMap sph_output_map(const Sph& sph) {
    OutputMap map{};
    for (unsigned a = 0; a < map.size(); ++a)
        map[a] = std::uint8_t(sph_bits(sph.words, kOutputMapBit + 4 * a, 4));
    return map;
}

}  // namespace vantorel::gpu
