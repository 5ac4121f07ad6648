/*
 * Runs the pixels part. It builds every pixel-stage program and picks up to 200 drawable ones.
 * Each is drawn by a whole pipeline, a fast link, an optimised link and a pair of shader objects
 * over the same inputs, and the part counts how often their bytes match the whole pipeline's. A
 * failure to make or link pipelines only adds a note and skips that program, while a failed draw
 * or shared object ends the part with its text. Up to 20 linked programs are held with their
 * fast-link bytes for measure_background_work, and everything is then released in a set order.
 */
#include "tools/vk_probe/pixels_part.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/output.hpp"
#include "common/text.hpp"
#include "tools/vk_probe/background_part.hpp"
#include "tools/vk_probe/modules.hpp"
#include "tools/vk_probe/pixel_inputs.hpp"
#include "tools/vk_probe/pixel_resources.hpp"
#include "tools/vk_probe/pixels_text.hpp"
#include "tools/vk_probe/results.hpp"
#include "tools/vk_probe/shared_pieces.hpp"
#include "tools/vk_probe/toolkit.hpp"

namespace vantorel::tools::vk_probe {
namespace {

constexpr std::size_t kMostDrawn = 200;
// A held program keeps its pieces, layout and set alive until the background work has run.
constexpr std::size_t kMostHeld = 20;
// Only the first ten notes are printed; the rest are dropped.
constexpr std::size_t kListedNotes = 10;

// What lives until the part ends: the layouts of every drawn program.
struct ProgramLayouts {
    Owned<VkDescriptorSetLayout> empty_set;
    // This set layout is built from the program's own bindings, and the program's descriptor set
    // is allocated with it.
    Owned<VkDescriptorSetLayout> own_set;
    Owned<VkPipelineLayout> linked;
};

// The part's counters, notes and kept objects.
struct PixelsState {
    // These count programs whose bytes matched the whole pipeline's, with one counter for each
    // other way of drawing.
    std::size_t same_fast = 0, same_optimised = 0, same_objects = 0;
    // Milliseconds to create each shader-object pair, pushed whether or not creation succeeded.
    std::vector<double> object_times;
    std::vector<std::string> notes;
    std::vector<HeldProgram> held;
    // Each drawn program's layouts, kept because held programs and their descriptor sets refer to
    // them.
    std::vector<ProgramLayouts> layouts;
};

// Set 0 is always the empty layout and set 1 the program's own. The pre-rasterization layout
// leaves set 1 out and the fragment layout leaves set 0 out, so the pieces line up with the linked
// layout. The linked layout and both set layouts are returned. The other three go into the
// caller's handles, which live only for one draw_program call.
Result<ProgramLayouts> program_layouts(const ProbeDevice& device, const SpirvModule& pixel,
                                       Owned<VkPipelineLayout>& pre_rasterization, Owned<VkPipelineLayout>& fragment,
                                       Owned<VkPipelineLayout>& plain) {
    ProgramLayouts layouts;
    auto empty_set = create_set_layout(device, nullptr);
    if (!empty_set) return tl::unexpected(empty_set.error());
    layouts.empty_set = std::move(*empty_set);
    auto own_set = create_set_layout(device, &pixel);
    if (!own_set) return tl::unexpected(own_set.error());
    layouts.own_set = std::move(*own_set);
    struct Row {
        Owned<VkPipelineLayout>* out;
        VkDescriptorSetLayout set0, set1;
        bool independent;
    };
    const VkDescriptorSetLayout empty = layouts.empty_set.get(), own = layouts.own_set.get();
    const Row rows[] = {{&pre_rasterization, empty, VK_NULL_HANDLE, true},
                        {&fragment, VK_NULL_HANDLE, own, true},
                        {&layouts.linked, empty, own, true},
                        {&plain, empty, own, false}};
    for (const Row& row : rows) {
        auto layout = create_pipeline_layout(device, row.set0, row.set1, row.independent);
        if (!layout) return tl::unexpected(layout.error());
        *row.out = std::move(*layout);
    }
    return layouts;
}

// A match bumps the given counter. Otherwise a note records the key and the count from
// differing_bytes. That count ignores bytes past the shorter length, so drawings of different
// sizes with equal prefixes are noted as differing in 0 bytes.
void compare(PixelsState& state, gpu::ProgramKey key, std::string_view form, const std::vector<std::uint8_t>& whole,
             const std::vector<std::uint8_t>& other, std::size_t& same) {
    if (other == whole) {
        ++same;
        return;
    }
    state.notes.push_back(fmt::format("{:016x}: {} differs from whole in {} bytes", key, form,
                                      differing_bytes(whole, other)));
}

// Objects shared by every drawn program. The cache and the vertex-input piece are owned by
// run_pixels_part.
struct SharedPieces {
    VkPipelineCache cache;
    VkPipeline vertex_input;
    OutputPieces& outputs;
};

// Builds, draws and compares one program. Nothing on success or after a note;
// an error text ends the part.
PartOutcome draw_program(const ProbeDevice& device, const SpirvModule& pixel, const std::string& entry_name,
                         const PixelInputs& inputs, SharedPieces& shared, PixelsState& state) {
    const std::uint32_t targets = target_count(pixel);
    auto output = shared.outputs.get(device, targets, entry_name, shared.cache);
    if (!output) return output.error().message;
    // The WGSL text uses "main" in place of an entry name that is not valid UTF-8.
    const std::string utf8_entry = is_valid_utf8(entry_name) ? entry_name : "main";
    auto vertex = build_fixed_module(pixel_vertex_shader(pixel.interface.varyings, utf8_entry), gpu::Stage::Vertex,
                                     entry_name);
    if (!vertex) return vertex.error().message;
    Owned<VkPipelineLayout> pre_rasterization_layout, fragment_layout, plain_layout;
    auto layouts = program_layouts(device, pixel, pre_rasterization_layout, fragment_layout, plain_layout);
    if (!layouts) return layouts.error().message;
    auto set = write_program_set(device, inputs, layouts->own_set.get(), pixel.bindings);
    if (!set) return set.error().message;

    // The whole pipeline is built from a copy before piece is reused twice more, each time with
    // one module and one library part.
    PieceRequest piece = library_request(0, entry_name, shared.cache);
    piece.targets = targets;
    PieceRequest whole_piece = piece;
    whole_piece.library = false;
    whole_piece.modules = {&*vertex, &pixel};
    whole_piece.layout = layouts->linked.get();
    whole_piece.flags = 0;
    auto whole = create_pipeline_piece(device, whole_piece);
    piece.parts = VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT;
    piece.modules = {&*vertex};
    piece.layout = pre_rasterization_layout.get();
    auto pre_rasterization = create_pipeline_piece(device, piece);
    piece.parts = VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT;
    piece.modules = {&pixel};
    piece.layout = fragment_layout.get();
    auto fragment = create_pipeline_piece(device, piece);
    // A missing pipeline is a note and the program is skipped, not an error. The pieces already
    // made are released as this returns.
    if (!whole || !pre_rasterization || !fragment) {
        state.notes.push_back(fmt::format("{:016x}: not made", pixel.key));
        return std::nullopt;
    }
    // The order of the four library parts: vertex input, pre-rasterization, fragment shader,
    // output.
    const std::array<VkPipeline, 4> pieces{shared.vertex_input, pre_rasterization->get(), fragment->get(),
                                           *output};
    auto fast = link_pieces(device, pieces, layouts->linked.get(), false, shared.cache);
    auto optimised = link_pieces(device, pieces, layouts->linked.get(), true, shared.cache);
    if (!fast || !optimised) {
        state.notes.push_back(fmt::format("{:016x}: not linked", pixel.key));
        return std::nullopt;
    }

    // Only shader-object creation is timed, and a time is recorded even when creation fails.
    const auto start = std::chrono::steady_clock::now();
    VkResultOr<ShaderPair> objects = create_shader_pair(device, *vertex, pixel, entry_name.c_str(),
                                                        {layouts->empty_set.get(), layouts->own_set.get()});
    state.object_times.push_back(elapsed_milliseconds(start, std::chrono::steady_clock::now()));

    const VkPipelineLayout linked = layouts->linked.get();
    // All four drawings use the same descriptor set and inputs, so any difference comes from how
    // the pipeline was made. A failing draw ends the whole part.
    auto whole_bytes = draw_and_read(device, DrawInput{whole->get()}, linked, *set, targets, std::nullopt);
    if (!whole_bytes) return whole_bytes.error().message;
    auto fast_bytes = draw_and_read(device, DrawInput{fast->get()}, linked, *set, targets, std::nullopt);
    if (!fast_bytes) return fast_bytes.error().message;
    auto optimised_bytes =
        draw_and_read(device, DrawInput{optimised->get()}, linked, *set, targets, std::nullopt);
    if (!optimised_bytes) return optimised_bytes.error().message;
    std::optional<std::vector<std::uint8_t>> object_bytes;
    if (objects) {
        auto drawn = draw_and_read(device, DrawInput{VK_NULL_HANDLE, objects->vertex.get(), objects->fragment.get()},
                                   plain_layout.get(), *set, targets, std::nullopt);
        if (!drawn) return drawn.error().message;
        object_bytes = std::move(*drawn);
    } else {
        // The program still counts in the n of the shader-objects total, so a failed pair lowers
        // that ratio.
        state.notes.push_back(fmt::format("{:016x}: no shader objects: {}", pixel.key, vk_result_name(objects.error())));
    }
    compare(state, pixel.key, "fast link", *whole_bytes, *fast_bytes, state.same_fast);
    compare(state, pixel.key, "link-time optimisation", *whole_bytes, *optimised_bytes, state.same_optimised);
    if (object_bytes) compare(state, pixel.key, "shader objects", *whole_bytes, *object_bytes, state.same_objects);

    // fast_bytes is moved only after the comparisons above have read it.
    if (state.held.size() < kMostHeld) {
        HeldProgram held;
        held.fast_link_bytes = std::move(*fast_bytes);
        held.pre_rasterization = std::move(*pre_rasterization);
        held.fragment = std::move(*fragment);
        held.output = *output;
        held.layout = linked;
        held.set = *set;
        held.targets = targets;
        held.key = pixel.key;
        state.held.push_back(std::move(held));
    }
    // The pipelines and, unless held, the pieces go now; the shader objects and the
    // other layouts as this function ends.
    whole->reset();
    fast->reset();
    optimised->reset();
    // The layouts move into state rather than going out of scope, because a held program's layout
    // and set came from them.
    state.layouts.push_back(std::move(*layouts));
    return std::nullopt;
}

}  // namespace

PartOutcome run_pixels_part(const ProbeDevice& device, std::span<const ProbeProgram> programs,
                            const std::string& entry_name, std::uint64_t limit, const ProbeTimers& timers) {
    std::vector<SpirvModule> modules;
    // Pixel modules that fail to build are dropped, with no note and no tally entry.
    for (const ProbeProgram& program : programs)
        if (program.module.stage == gpu::Stage::Pixel)
            if (auto module = build_shader_module(program.module, entry_name, program.straight_line))
                modules.push_back(std::move(*module));
    Tally tally;
    std::vector<const SpirvModule*> drawn;
    // A limit of 0 means the default. For example, 0 gives 200, 50 gives 50, and 500 still gives
    // 200.
    const std::uint64_t most = std::min<std::uint64_t>(limit == 0 ? kMostDrawn : limit, kMostDrawn);
    for (const SpirvModule& module : modules) {
        const bool has_targets = !module.interface.targets.empty();
        // Every built module is tallied, including drawable ones past the limit.
        ++tally[tally_reason(module.not_drawable, has_targets)];
        // drawn holds pointers into modules, which is not changed again, so the pointers stay
        // valid.
        if (!module.not_drawable && has_targets && drawn.size() < most) drawn.push_back(&module);
    }
    print_out("{}\n", pixels_line(drawn.size(), modules.size(), tally));

    auto inputs = create_pixel_inputs(device);
    if (!inputs) return inputs.error().message;
    auto cache = create_pipeline_cache(device);
    if (!cache) return cache.error().message;
    auto vertex_input = create_vertex_input_piece(device, entry_name, cache->get());
    if (!vertex_input) return vertex_input.error().message;

    OutputPieces outputs;
    SharedPieces shared{cache->get(), vertex_input->get(), outputs};
    PixelsState state;
    for (const SpirvModule* module : drawn)
        if (PartOutcome failure = draw_program(device, *module, entry_name, *inputs, shared, state)) return failure;

    const std::size_t n = drawn.size();
    print_out("  same pixels as the whole pipeline: fast link {}/{}, link-time optimisation {}/{}, shader objects "
              "{}/{}\n",
              state.same_fast, n, state.same_optimised, n, state.same_objects, n);
    print_out("  {}\n", timing_stats("shader objects (vertex and pixel, unlinked)", state.object_times));
    for (std::size_t i = 0; i < state.notes.size() && i < kListedNotes; ++i) print_out("    {}\n", state.notes[i]);
    if (PartOutcome failure = measure_background_work(device, state.held, vertex_input->get(), cache->get(), timers))
        return failure;

    // The release order is explicit. Held programs go before the pieces and layouts they name. The
    // pool, whose sets point at the sampler, buffers and textures, goes before those. On an early
    // return, the locals are released in reverse order of declaration instead.
    state.held.clear();
    vertex_input->reset();
    outputs.clear();
    state.layouts.clear();
    inputs->pool.reset();
    inputs->sampler.reset();
    cache->reset();
    inputs->buffers.clear();
    inputs->textures.clear();
    return std::nullopt;
}

}  // namespace vantorel::tools::vk_probe
