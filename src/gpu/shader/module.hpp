// One GPU program (SPH and SASS words, or SASS words alone for compute) to one
// self-contained WGSL module with a fixed binding layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gpu/program_framing.hpp"
#include "gpu/shader/state.hpp"
#include "gpu/shader/translate_error.hpp"

namespace vantorel::gpu {

// What a caller may fix about the module; the defaults are what `translate` uses.
struct TranslateOptions {
    std::map<std::uint8_t, PixelImap> output_interpolation;
    std::array<std::uint32_t, 3> workgroup_size{};
    std::uint32_t shared_bytes = 0;
    std::vector<std::string> image_formats;
    std::map<std::uint64_t, Coded<TexDim>> texture_types;
    std::map<std::uint8_t, bool> int_attributes;
    std::optional<std::set<std::uint64_t>> jump_targets;
    std::uint8_t clip_mask = 0;
    bool operator==(const TranslateOptions&) const = default;
};

struct TranslateOptionsHash {
    std::size_t operator()(const TranslateOptions& options) const;
};

// What a module asks of the host that binds it: its inputs and outputs, the
// constant buffers, textures, images and global buffers it reads, and the jump
// tables it resolved.
struct ModuleInterface {
    std::map<std::uint8_t, std::uint8_t> attributes;
    std::map<std::uint8_t, PixelImap> varyings;
    std::map<std::uint8_t, std::uint8_t> targets;
    bool writes_depth = false;
    std::set<std::uint8_t> cbufs;
    std::map<std::uint8_t, std::uint32_t> cbuf_sizes;
    std::vector<TextureRef> textures;
    std::set<std::uint8_t> handle_cbufs;
    bool uses_swizzles = false;
    std::vector<ImageRef> images;
    std::vector<CbLocation> global_buffers;
    std::optional<std::vector<ShaderJumpTable>> jump_tables;
};

struct TranslatedModule : ModuleInterface {
    ProgramKey key = 0;
    Stage stage = Stage::Compute;
    std::string text;
};

using TranslateResult = tl::expected<TranslatedModule, TranslateError>;

TranslateResult emit_wgsl_module(ByteView program, const TranslateOptions& options);

// `emit_wgsl_module` with default options.
TranslateResult translate_program(ByteView program);

// The framed program: stage, SPH words, key and the instruction words through
// the closing self-branch.
struct FramedProgram {
    Stage stage = Stage::Compute;
    SphWords sph{};
    ProgramKey key = 0;
    ByteView code;
};

// The stage and the code through the closing self-branch; none without one.
std::optional<FramedProgram> frame_program(ByteView program);

// "undecoded opcode {:#05x}" of the word's opcode.
std::string undecoded_message(InstructionWord word);

// The module text around a finished body, from a prepared state (exposed for
// the assembly's own tests).
std::string assemble_module(TranslationState& state, const TranslateOptions& options, const std::string& body);

}  // namespace vantorel::gpu
