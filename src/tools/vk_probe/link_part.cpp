/*
 * Times Vulkan pipeline creation for vertex and pixel pairs read from a shader cache. `link_pairs`
 * picks the pairs, and `build_pair` turns each into four SPIR-V modules. For each pair the loop
 * times two libraries, a fast link and an optimised link of them with the shared vertex input and
 * output pieces, and a whole pipeline. `timed` records each attempt in `LinkResults`, which also
 * keeps every pipeline and layout alive. After the statistics, `sample_idle_cost` reports threads,
 * memory and CPU while all of it stays alive, and then everything is released.
 */
#include "tools/vk_probe/link_part.hpp"

#include <array>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/output.hpp"
#include "gpu/shader/module.hpp"
#include "gpu/shader/translate_error.hpp"
#include "gpu/shader_cache.hpp"
#include "tools/platform/process_metrics.hpp"
#include "tools/vk_probe/link_pairs.hpp"
#include "tools/vk_probe/modules.hpp"
#include "tools/vk_probe/results.hpp"
#include "tools/vk_probe/shared_pieces.hpp"
#include "tools/vk_probe/toolkit.hpp"

namespace vantorel::tools::vk_probe {
namespace {

// Only this many failure lines are printed; the count printed before them covers every failure.
constexpr std::size_t kListedFailures = 5;

// A pair's four modules: vertex and pixel with the run's entry name, then both
// with the whole pipelines' entry name.
struct PairModules {
    SpirvModule vertex;
    SpirvModule pixel;
    SpirvModule whole_vertex;
    SpirvModule whole_pixel;
};

// Translates each entry's code once with its own options and builds each translation twice: under
// the run's entry name for the libraries, and under `whole_name` for the whole pipeline. The first
// failure ends the pair and carries its message.
Result<PairModules> build_pair(const gpu::ShaderCacheEntry& vertex, const gpu::ShaderCacheEntry& pixel,
                               const std::string& entry_name, const std::string& whole_name) {
    gpu::TranslateResult vertex_module = gpu::emit_wgsl_module(vertex.code, vertex.options);
    if (!vertex_module) return fail(gpu::display_translate_error(vertex_module.error()));
    gpu::TranslateResult pixel_module = gpu::emit_wgsl_module(pixel.code, pixel.options);
    if (!pixel_module) return fail(gpu::display_translate_error(pixel_module.error()));
    auto a = build_shader_module(*vertex_module, entry_name, true);
    if (!a) return tl::unexpected(a.error());
    auto b = build_shader_module(*pixel_module, entry_name, true);
    if (!b) return tl::unexpected(b.error());
    auto c = build_shader_module(*vertex_module, whole_name, true);
    if (!c) return tl::unexpected(c.error());
    auto d = build_shader_module(*pixel_module, whole_name, true);
    if (!d) return tl::unexpected(d.error());
    return PairModules{std::move(*a), std::move(*b), std::move(*c), std::move(*d)};
}

// The part's timed lists and the objects that live until the idle sampling ends.
struct LinkResults {
    // Milliseconds per successful creation, one list per kind; a failed creation adds to
    // `failures` instead.
    std::vector<double> libraries, fast_links, optimised_links, whole_pipelines;
    std::vector<std::string> failures;
    // Every created pipeline and its layouts stay here until the idle sampling has run.
    std::vector<Owned<VkPipeline>> pipelines;
    std::vector<Owned<VkPipelineLayout>> layouts;
    std::vector<Owned<VkDescriptorSetLayout>> set_layouts;
};

// Times one creation; a success joins `times` and the pipelines, a failure the
// failures under both keys.
template <class Create>
void timed(LinkResults& results, std::vector<double>& times, const std::string& keys, Create create,
           VkPipeline* made = nullptr) {
    // The clock brackets only the `create` call, so formatting and bookkeeping are not timed.
    const auto start = std::chrono::steady_clock::now();
    tl::expected<Owned<VkPipeline>, VkResult> pipeline = create();
    const auto end = std::chrono::steady_clock::now();
    if (!pipeline) {
        results.failures.push_back(fmt::format("{}: {}", keys, vk_result_text(pipeline.error())));
        return;
    }
    times.push_back(elapsed_milliseconds(start, end));
    // The raw handle is only borrowed; ownership stays with `results.pipelines`. On failure
    // `*made` keeps its `VK_NULL_HANDLE`, which is how the caller knows to skip the links.
    if (made) *made = pipeline->get();
    results.pipelines.push_back(std::move(*pipeline));
}

}  // namespace

void sample_idle_cost(const ProbeTimers& timers) {
    // CPU use is reported as the growth of the process CPU time between samples, so each sample
    // needs the previous one.
    std::chrono::nanoseconds previous_cpu = platform::process_cpu_time();
    const auto start = std::chrono::steady_clock::now();
    print_out("  0 s: {} threads, {:.0f} MB committed\n", platform::thread_count(),
              double(platform::committed_memory()) / 1e6);
    // The step count truncates: an idle time of 30 s with 5 s steps gives 6 steps, and so does 32
    // s. A zero step gives no samples instead of a division by zero.
    const auto steps = timers.link_idle_step.count() > 0 ? timers.link_idle / timers.link_idle_step : 0;
    for (std::int64_t step = 0; step < steps; ++step) {
        std::this_thread::sleep_for(timers.link_idle_step);
        const std::chrono::nanoseconds cpu = platform::process_cpu_time();
        // Whole seconds since the start, truncated.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        // When the CPU counter has not grown, 0 is shown instead of a negative difference.
        const double cpu_milliseconds =
            cpu > previous_cpu ? std::chrono::duration<double, std::milli>(cpu - previous_cpu).count() : 0.0;
        print_out("  {} s: {:.0f} ms of CPU in the last 5 s, {} threads, {:.0f} MB committed\n", seconds,
                  cpu_milliseconds, platform::thread_count(), double(platform::committed_memory()) / 1e6);
        previous_cpu = cpu;
    }
}

PartOutcome run_link_part(const ProbeDevice& device, const std::optional<std::filesystem::path>& cache_folder,
                          const std::string& entry_name, std::size_t pair_cap, const ProbeTimers& timers) {
    // The part reads only the shader cache, so without a folder it stops at once with this text.
    if (!cache_folder) return std::string("the link part needs --cache");
    const gpu::ShaderCache cache = gpu::read_shader_cache(*cache_folder);
    // Pairs index into `cache.entries`, so `cache` must stay alive while they are used.
    const std::vector<gpu::ProgramPair> pairs = link_pairs(cache.entries, pair_cap);
    // For example, entry "main" gives whole name "mainw".
    const std::string whole_name = entry_name + "w";
    std::vector<PairModules> modules;
    // Every pair is built before anything is timed. Any build failure ends the whole part before a
    // Vulkan object exists.
    for (const gpu::ProgramPair& pair : pairs) {
        auto built = build_pair(cache.entries[pair.vertex], cache.entries[pair.pixel], entry_name, whole_name);
        if (!built) return built.error().message;
        modules.push_back(std::move(*built));
    }
    print_out("link         {} pairs play made\n", pairs.size());

    // One pipeline cache is passed to every piece, link and whole pipeline of the run.
    auto pipeline_cache = create_pipeline_cache(device);
    if (!pipeline_cache) return pipeline_cache.error().message;
    // One vertex input piece serves every pair; it is released explicitly at the end.
    auto vertex_input = create_vertex_input_piece(device, entry_name, pipeline_cache->get());
    if (!vertex_input) return vertex_input.error().message;
    OutputPieces outputs;

    LinkResults results;
    for (const PairModules& pair : modules) {
        // The pixel module's target count chooses the output piece and is also set on the library
        // request.
        const std::uint32_t targets = target_count(pair.pixel);
        auto output = outputs.get(device, targets, entry_name, pipeline_cache->get());
        if (!output) return output.error().message;
        auto vertex_set = create_set_layout(device, &pair.vertex);
        if (!vertex_set) return vertex_set.error().message;
        auto pixel_set = create_set_layout(device, &pair.pixel);
        if (!pixel_set) return pixel_set.error().message;
        // Three layouts: vertex set only, pixel set only, and both. Each library uses its own,
        // while the links and the whole pipeline use the pair layout.
        auto vertex_layout = create_pipeline_layout(device, vertex_set->get(), VK_NULL_HANDLE, true);
        if (!vertex_layout) return vertex_layout.error().message;
        auto pixel_layout = create_pipeline_layout(device, VK_NULL_HANDLE, pixel_set->get(), true);
        if (!pixel_layout) return pixel_layout.error().message;
        auto pair_layout = create_pipeline_layout(device, vertex_set->get(), pixel_set->get(), true);
        if (!pair_layout) return pair_layout.error().message;

        // Two 16-digit hexadecimal keys joined by '+'; this labels any failure of the pair.
        const std::string keys = fmt::format("{:016x}+{:016x}", pair.vertex.key, pair.pixel.key);
        PieceRequest piece = library_request(VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT, entry_name,
                                             pipeline_cache->get());
        piece.targets = targets;
        piece.modules = {&pair.vertex};
        piece.layout = vertex_layout->get();
        VkPipeline pre_rasterization = VK_NULL_HANDLE;
        timed(results, results.libraries, keys, [&] { return create_pipeline_piece(device, piece); },
              &pre_rasterization);
        // The same request is reused for the fragment library. Only the parts, modules and layout
        // change; the targets and the cache carry over.
        piece.parts = VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT;
        piece.modules = {&pair.pixel};
        piece.layout = pixel_layout->get();
        VkPipeline fragment = VK_NULL_HANDLE;
        timed(results, results.libraries, keys, [&] { return create_pipeline_piece(device, piece); }, &fragment);
        // Links are timed only when both libraries were made; a failed library is already in
        // `failures`.
        if (pre_rasterization && fragment) {
            // Pieces go in this order: vertex input, pre-rasterization, fragment, output.
            const std::array<VkPipeline, 4> pieces{vertex_input->get(), pre_rasterization, fragment,
                                                   *output};
            // Each pair is linked twice, fast first and then with link-time optimisation, into
            // separate lists.
            for (bool optimised : {false, true})
                timed(results, optimised ? results.optimised_links : results.fast_links, keys, [&] {
                    return link_pieces(device, pieces, pair_layout->get(), optimised, pipeline_cache->get());
                });
        }
        // Copied after the fragment edits, so the targets and the cache come along. It turns into
        // a non-library pipeline with both whole modules. The `c_str` pointer stays valid because
        // `whole_name` lives until the function returns.
        PieceRequest whole = piece;
        whole.library = false;
        whole.parts = 0;
        whole.modules = {&pair.whole_vertex, &pair.whole_pixel};
        whole.entry_name = whole_name.c_str();
        whole.layout = pair_layout->get();
        whole.flags = 0;
        timed(results, results.whole_pipelines, keys, [&] { return create_pipeline_piece(device, whole); });

        // The layouts and set layouts move into `results` so they outlive this iteration, as the
        // pipelines made with them do.
        results.layouts.push_back(std::move(*vertex_layout));
        results.layouts.push_back(std::move(*pixel_layout));
        results.layouts.push_back(std::move(*pair_layout));
        results.set_layouts.push_back(std::move(*vertex_set));
        results.set_layouts.push_back(std::move(*pixel_set));
    }

    print_out("  {}\n", timing_stats("libraries of the pairs", results.libraries));
    print_out("  {}\n", timing_stats("fast links", results.fast_links));
    print_out("  {}\n", timing_stats("links with link-time optimisation", results.optimised_links));
    print_out("  {}\n", timing_stats("whole pipelines", results.whole_pipelines));
    print_out("  {} failed\n", results.failures.size());
    // Printed in creation order, at most `kListedFailures` of them.
    for (std::size_t i = 0; i < results.failures.size() && i < kListedFailures; ++i)
        print_out("    {}\n", results.failures[i]);
    print_out("  then 30 s with nothing to do, every pipeline alive:\n");
    sample_idle_cost(timers);

    // Releases before returning, in this order: pipelines, then layouts and set layouts, then the
    // shared vertex input and output pieces, and last the pipeline cache.
    results.pipelines.clear();
    results.layouts.clear();
    results.set_layouts.clear();
    vertex_input->reset();
    outputs.clear();
    pipeline_cache->reset();
    // No text means the part succeeded.
    return std::nullopt;
}

}  // namespace vantorel::tools::vk_probe
