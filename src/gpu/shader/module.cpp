/*
 * Turns a raw shader program into WGSL module text plus the binding data a caller needs to use it.
 * emit_wgsl_module rejects tessellation and geometry stages, frames the program (SPH header for
 * graphics stages, code up to the closing self-branch), decodes every instruction word, seeds a
 * TranslationState from the options and emits the body. assemble_module then joins the header,
 * helpers, uniform and texture bindings and the stage's entry point. The stage parts also fill the
 * state's attributes, varyings, targets and depth flag, so those are moved into the result only
 * after assembly.
 */
#include "gpu/shader/module.hpp"

#include <bit>

#include <fmt/format.h>

#include "common/fnv1a.hpp"
#include "gpu/shader/body.hpp"

namespace vantorel::gpu {
namespace {

// Every module starts with the f and u bitcast helpers between u32 and f32, and turns off the
// derivative-uniformity diagnostic.
constexpr std::string_view kHeader =
    "diagnostic(off, derivative_uniformity);\n\n"
    "fn f(x: u32) -> f32 { return bitcast<f32>(x); }\n"
    "fn u(x: f32) -> u32 { return bitcast<u32>(x); }\n";

// Only Constant and ScreenLinear have their own keyword; every other mode, Unused included, falls
// back to perspective.
std::string_view interpolation(PixelImap mode) {
    switch (mode) {
    case PixelImap::Constant: return "flat";
    case PixelImap::ScreenLinear: return "linear";
    default: return "perspective";
    }
}

// Reads the 4-bit field that starts at `bit` within the SPH words; for example bit 196 is word 6,
// bits 4 to 7.
unsigned sph_nibble(const SphWords& sph, unsigned bit) { return sph[bit / 32] >> (bit % 32) & 0xf; }

// Declares every register and predicate the body used, as registers, predicates, uniform
// registers, then uniform predicates.
std::string declarations(const TranslationState& state) {
    std::string text;
    auto out = std::back_inserter(text);
    for (auto r : state.regs) fmt::format_to(out, "var r{}: u32;\n", r);
    for (auto p : state.preds) fmt::format_to(out, "var p{}: bool;\n", p);
    for (auto r : state.uregs) fmt::format_to(out, "var ur{}: u32;\n", r);
    for (auto p : state.upreds) fmt::format_to(out, "var up{}: bool;\n", p);
    return text;
}

// Vertex inputs come from the SPH nibble at bit 192 + 4a. A nonzero nibble records the mask and
// declares the attribute: f32 when it is not in int_attributes, i32 when it maps to true, u32 when
// it maps to false.
std::string vertex_part(TranslationState& state, const TranslateOptions& options, const std::string& body) {
    std::string in = "struct VsIn {\n@builtin(vertex_index) vid: u32,\n@builtin(instance_index) iid: u32,\n";
    for (unsigned a = 0; a < 32; ++a) {
        const unsigned mask = sph_nibble(state.sph, 192 + 4 * a);
        if (mask == 0) continue;
        state.attributes[static_cast<std::uint8_t>(a)] = static_cast<std::uint8_t>(mask);
        auto it = state.int_attributes.find(static_cast<std::uint8_t>(a));
        const char* type = it == state.int_attributes.end() ? "vec4<f32>" : it->second ? "vec4<i32>" : "vec4<u32>";
        fmt::format_to(std::back_inserter(in), "@location({0}) a{0}: {1},\n", a, type);
    }
    in += "};\n";
    // Output locations are the union of nonzero SPH nibbles at bit 432 + 4l and every location
    // named in output_interpolation, so an option can add an output the header does not set.
    std::set<std::uint8_t> locations;
    for (unsigned l = 0; l < 32; ++l)
        if (sph_nibble(state.sph, 432 + 4 * l) != 0) locations.insert(static_cast<std::uint8_t>(l));
    for (const auto& [l, mode] : options.output_interpolation) locations.insert(l);
    std::string out = "struct VsOut {\n@builtin(position) pos: vec4<f32>,\n";
    // Position and every varying start as (0, 0, 0, 1), so outputs the body never writes still
    // have defined values.
    std::string init = "var o: VsOut;\no.pos = vec4<f32>(0.0, 0.0, 0.0, 1.0);\n";
    for (std::uint8_t l : locations) {
        auto it = options.output_interpolation.find(l);
        const PixelImap mode = it == options.output_interpolation.end() ? PixelImap::Perspective : it->second;
        state.varyings[l] = mode;
        fmt::format_to(std::back_inserter(out), "@location({0}) @interpolate({1}) v{0}: vec4<f32>,\n", l,
                       interpolation(mode));
        fmt::format_to(std::back_inserter(init), "o.v{} = vec4<f32>(0.0, 0.0, 0.0, 1.0);\n", l);
    }
    // The clip array is as long as the highest set bit of clip_mask: mask 0b101 gives 3 distances,
    // each starting at 1.0.
    if (state.clip_mask != 0) {
        const unsigned count = std::bit_width(static_cast<unsigned>(state.clip_mask));
        fmt::format_to(std::back_inserter(out), "@builtin(clip_distances) clip: array<f32, {}>,\n", count);
        std::string ones;
        for (unsigned i = 0; i < count; ++i) ones += i ? ", 1.0" : "1.0";
        fmt::format_to(std::back_inserter(init), "o.clip = array<f32, {}>({});\n", count, ones);
    }
    out += "};\n";
    // Doubled braces are literal braces in fmt.
    return fmt::format("{}{}\n@vertex\nfn main(i: VsIn) -> VsOut {{\n{}{}{}}}\n", in, out, init, declarations(state),
                       body);
}

// For each attribute, the first entry that is not Unused picks the interpolation, and the loop
// stops there.
std::string pixel_part(TranslationState& state, const std::string& body) {
    std::string in = "struct PsIn {\n@builtin(position) frag: vec4<f32>,\n@builtin(front_facing) front: bool,\n";
    const PixelInputMap imap = sph_pixel_imap(state.sph);
    for (unsigned a = 0; a < 32; ++a) {
        for (PixelImap mode : imap[a]) {
            if (mode == PixelImap::Unused) continue;
            state.varyings[static_cast<std::uint8_t>(a)] = mode;
            fmt::format_to(std::back_inserter(in), "@location({0}) @interpolate({1}) v{0}: vec4<f32>,\n", a,
                           interpolation(mode));
            break;
        }
    }
    in += "};\n";
    std::string out = "struct PsOut {\n";
    // Each colour target's mask is a nibble of SPH word 18; target 2 is bits 8 to 11.
    for (unsigned t = 0; t < 8; ++t) {
        const unsigned mask = state.sph[18] >> (4 * t) & 0xf;
        if (mask == 0) continue;
        state.targets[static_cast<std::uint8_t>(t)] = static_cast<std::uint8_t>(mask);
        fmt::format_to(std::back_inserter(out), "@location({0}) c{0}: vec4<f32>,\n", t);
    }
    // Bit 1 of SPH word 19 says the shader writes depth.
    state.writes_depth = (state.sph[19] >> 1 & 1) != 0;
    if (state.writes_depth) out += "@builtin(frag_depth) depth: f32,\n";
    out += "};\n";
    // With no colour target and no depth, main has no return type and declares no `o`.
    if (state.targets.empty() && !state.writes_depth)
        return fmt::format("{}\n@fragment\nfn main(i: PsIn) {{\n{}{}}}\n", in, declarations(state), body);
    return fmt::format("{}{}\n@fragment\nfn main(i: PsIn) -> PsOut {{\nvar o: PsOut;\n{}{}}}\n", in, out,
                       declarations(state), body);
}

// Shared memory is sized in u32 words, rounded up and at least one: 10 bytes give 3 words, 0 bytes
// give 1.
std::string compute_part(const TranslationState& state, const TranslateOptions& options, const std::string& body) {
    std::string text;
    if (state.uses_shared) {
        // In 64 bits: near 2^32 a 32-bit "+ 3" would wrap to a tiny array.
        const std::uint64_t words = std::max<std::uint64_t>((std::uint64_t{options.shared_bytes} + 3) / 4, 1);
        fmt::format_to(std::back_inserter(text), "var<workgroup> shm: array<atomic<u32>, {}>;\n", words);
    }
    // A workgroup dimension of 0 is raised to 1.
    const auto size = [&](unsigned i) { return std::max<std::uint32_t>(options.workgroup_size[i], 1); };
    fmt::format_to(std::back_inserter(text),
                   "\n@compute @workgroup_size({}, {}, {})\nfn main(@builtin(local_invocation_id) lid: vec3<u32>, "
                   "@builtin(workgroup_id) wid: vec3<u32>{}) {{\n{}{}}}\n",
                   size(0), size(1), size(2), state.uses_lane ? ", @builtin(subgroup_invocation_id) lane: u32" : "",
                   declarations(state), body);
    return text;
}

// Framing failures carry no offset; graphics stages also mention the SPH because a short header
// fails the same way.
TranslateError no_program(Stage stage) {
    return {std::nullopt, stage == Stage::Compute ? "no program (closing self-branch)"
                                                  : "no program (SPH and closing self-branch)"};
}

}  // namespace

// Folds every option into a 64-bit FNV-1a hash. The markers 0xfe, 0xfd and 0xfc end the
// variable-length lists, so an element cannot slide from one list into the next. Each format
// string is followed by its length, and jump_targets hashes as size + 1, so an absent list (0)
// differs from an empty one (1).
std::size_t TranslateOptionsHash::operator()(const TranslateOptions& o) const {
    std::uint64_t h = kFnv1a64Offset;
    const auto mix = [&h](std::uint64_t v) {
        const std::array<std::uint8_t, 8> bytes = std::bit_cast<std::array<std::uint8_t, 8>>(v);
        h = fnv1a64_update(h, bytes);
    };
    for (const auto& [l, mode] : o.output_interpolation) mix(std::uint64_t{l} << 8 | static_cast<std::uint8_t>(mode));
    mix(0xfe);
    for (auto w : o.workgroup_size) mix(w);
    mix(o.shared_bytes);
    for (const auto& format : o.image_formats) {
        h = fnv1a64_update(h, std::span(reinterpret_cast<const std::uint8_t*>(format.data()), format.size()));
        mix(format.size());
    }
    mix(0xfd);
    // Binding number, raw dimension and kind packed into one value: n * 0x10001 + raw * 256 +
    // kind.
    for (const auto& [n, dim] : o.texture_types) mix(n * 0x10001 + dim.raw * 256 + static_cast<unsigned>(dim.kind));
    mix(0xfc);
    for (const auto& [a, s] : o.int_attributes) mix(std::uint64_t{a} << 1 | s);
    mix(o.jump_targets ? o.jump_targets->size() + 1 : 0);
    if (o.jump_targets)
        for (auto t : *o.jump_targets) mix(t);
    mix(o.clip_mask);
    return static_cast<std::size_t>(h);
}

// The "#05x" form counts the 0x prefix in its width, so opcode 0x5c prints as "0x05c".
std::string undecoded_message(InstructionWord word) { return fmt::format("undecoded opcode {:#05x}", word.opcode()); }

// Graphics programs must hold a full SPH before their code. The key covers the header plus the
// framed code only, so bytes after the closing self-branch do not change it. The SPH is read as 32
// little-endian words.
std::optional<FramedProgram> frame_program(ByteView program) {
    FramedProgram framed;
    framed.stage = sph_stage(program);
    const bool graphics = framed.stage != Stage::Compute;
    if (graphics && program.size() < kSphSize) return std::nullopt;
    const ByteView code = graphics ? program.subspan(kSphSize) : program;
    const auto end = find_program_end(code);
    if (!end) return std::nullopt;
    framed.code = *end;
    framed.key = program_key(program.first((graphics ? kSphSize : 0) + end->size()));
    if (graphics)
        for (std::size_t i = 0; i < 32; ++i)
            framed.sph[i] = static_cast<std::uint32_t>(program[4 * i]) | std::uint32_t{program[4 * i + 1]} << 8 |
                            std::uint32_t{program[4 * i + 2]} << 16 | std::uint32_t{program[4 * i + 3]} << 24;
    return framed;
}

std::string assemble_module(TranslationState& state, const TranslateOptions& options, const std::string& body) {
    // Pixel shaders bind their uniforms in group 1, the other stages in group 0.
    const unsigned group = state.stage == Stage::Pixel ? 1 : 0;
    // The stage text is built before the preamble but appended last, after the helpers and
    // bindings.
    std::string stage_text = state.stage == Stage::Vertex  ? vertex_part(state, options, body)
                             : state.stage == Stage::Pixel ? pixel_part(state, body)
                                                           : compute_part(state, options, body);
    std::string text;
    // WGSL needs an enable directive ahead of every declaration, so it precedes the header.
    if (state.stage == Stage::Vertex && state.clip_mask != 0) text += "enable clip_distances;\n";
    text += kHeader;
    for (const std::string& helper : state.helpers) text += helper;
    for (std::uint8_t cb : state.cbufs)
        fmt::format_to(std::back_inserter(text), "@group({0}) @binding({1}) var<uniform> cb{1}: array<vec4<u32>, 4096>;\n",
                       group, cb);
    text += state.bindings;
    // One vec4 of swizzles per four textures, rounded up: 5 textures give 2 entries.
    if (state.uses_swizzles)
        fmt::format_to(std::back_inserter(text),
                       "@group({}) @binding(999) var<uniform> swizzles: array<vec4<u32>, {}>;\n", group,
                       (state.textures.size() + 3) / 4);
    text += stage_text;
    return text;
}

// Any failure returns an error at once, so no partial module is ever produced.
TranslateResult emit_wgsl_module(ByteView program, const TranslateOptions& options) {
    const Stage stage = sph_stage(program);
    if (stage == Stage::TessControl || stage == Stage::TessEval || stage == Stage::Geometry)
        return tl::unexpected(TranslateError{std::nullopt, fmt::format("{} programs are not supported", stage_name(stage))});
    const auto framed = frame_program(program);
    if (!framed) return tl::unexpected(no_program(stage));

    std::vector<DecodedInstruction> decoded;
    decoded.reserve(framed->code.size() / kWordSize);
    std::uint64_t index = 0;
    for (const InstructionWord word : instruction_words(framed->code)) {
        auto op = decode_sass(word);
        // The error offset is 16 bytes per decoded word: the word at index 2 reports offset 0x20.
        if (!op) return tl::unexpected(TranslateError{16 * index, undecoded_message(word)});
        decoded.push_back({word, std::move(*op)});
        ++index;
    }

    TranslationState state;
    state.stage = framed->stage;
    state.sph = framed->sph;
    state.clip_mask = options.clip_mask;
    state.jump_targets = options.jump_targets;
    state.image_formats = options.image_formats;
    state.texture_types = options.texture_types;
    state.int_attributes = options.int_attributes;
    // Image handles are collected over the whole decoded list before any body text is emitted.
    collect_image_handles(state, decoded);

    auto body = emit_body(state, decoded);
    if (!body) return tl::unexpected(body.error());
    TranslatedModule module;
    module.key = framed->key;
    module.stage = framed->stage;
    // Must run before the moves below, because the stage parts fill attributes, varyings, targets
    // and writes_depth.
    module.text = assemble_module(state, options, *body);
    // Runs after assembly and before cbufs and handle_cbufs are moved out of the state.
    collect_handle_cbufs(state);
    module.attributes = std::move(state.attributes);
    module.varyings = std::move(state.varyings);
    module.targets = std::move(state.targets);
    module.writes_depth = state.writes_depth;
    module.cbufs = std::move(state.cbufs);
    module.cbuf_sizes = std::move(state.cbuf_sizes);
    module.textures = std::move(state.textures);
    module.handle_cbufs = std::move(state.handle_cbufs);
    module.uses_swizzles = state.uses_swizzles;
    module.images = std::move(state.images);
    module.global_buffers = std::move(state.global_buffers);
    module.jump_tables = std::move(state.jump_tables);
    return module;
}

// Uses default options: no interpolation overrides, jump targets, image formats or texture types.
TranslateResult translate_program(ByteView program) { return emit_wgsl_module(program, TranslateOptions{}); }

// With an offset the message is prefixed by it in six characters: offset 32 gives "0x0020:
// message".
std::string display_translate_error(const TranslateError& error) {
    if (!error.offset) return error.message;
    return fmt::format("{:#06x}: {}", *error.offset, error.message);
}

}  // namespace vantorel::gpu
