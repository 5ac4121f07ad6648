// `recompile`: an exefs folder to object files, one per compiler thread, and the
// Cargo workspace that links them into the game program.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "analysis/discovery.hpp"
#include "common/files.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "loader/exefs.hpp"
#include "recomp/compile_batch.hpp"
#include "tools/handlers.hpp"
#include "tools/harness_workspace.hpp"
#include "tools/icon_resource.hpp"
#include "tools/probes.hpp"
#include "tools/recompile_plan.hpp"
#include "tools/repository.hpp"

namespace vantorel::tools {
namespace {

namespace fs = std::filesystem;
using analysis::FunctionRange;

// What the workspace needs from the repository, checked before any work starts.
struct RepositoryParts {
    // Holds the three repository path texts; the object, resource and probe fields are filled
    // later in run_recompile and write_workspace.
    HarnessInputs texts;  // runtime, game crate and library texts filled in
    // Copied byte for byte into the workspace as its Cargo.lock.
    fs::path lock_file;
    // Icon resource bytes, written out as vantorel.res.
    std::vector<std::uint8_t> resource;
};

// Gathers every repository input up front and returns the first failure, so a missing piece is
// reported before the exefs is loaded or anything is compiled.
Result<RepositoryParts> read_repository() {
    RepositoryParts parts;
    auto library = repository_path_text("vendor", kShaderLibraryPackage);
    if (!library) return tl::unexpected(library.error());
    auto runtime = repository_crate_path("runtime");
    if (!runtime) return tl::unexpected(runtime.error());
    auto game = repository_crate_path("vantorel");
    if (!game) return tl::unexpected(game.error());
    parts.texts.shader_library = *library;
    parts.texts.runtime_crate = *runtime;
    parts.texts.game_crate = *game;

    auto root = find_repository_root();
    if (!root) return tl::unexpected(root.error());
    parts.lock_file = *root / "Cargo.lock";
    std::error_code error;
    // With an error code this call does not throw; any failure to stat counts as not found.
    if (!fs::is_regular_file(parts.lock_file, error))
        return fail(fmt::format("{}: not found (is the repository whole?)", parts.lock_file.string()));

    fs::path icon = *root / "crates" / "launcher" / "icons" / "icon.ico";
    auto icon_bytes = read_file(icon);
    if (!icon_bytes) return tl::unexpected(with_context(icon.string(), icon_bytes.error()));
    auto resource = build_icon_resource(icon, *icon_bytes);
    if (!resource) return tl::unexpected(resource.error());
    parts.resource = std::move(*resource);
    return parts;
}

Result<std::vector<Probe>> read_probe_list(const std::optional<fs::path>& path) {
    // With no probe file, the list and the probe table text stay empty.
    if (!path) return std::vector<Probe>{};
    auto text = read_text_file(*path);
    if (!text) return tl::unexpected(text.error());
    return parse_probes(*text);
}

// At most this many compiler threads run at once; further batches wait for one.
constexpr std::size_t kMaxCompilerThreads = 1024;

// Every batch's result, in batch order. A batch whose thread ends by an exception
// reports "a compiler thread panicked"; the other batches run to their end.
std::vector<Result<recomp::BatchStats>> compile_all(const std::vector<recomp::Batch>& batches) {
    // Each slot starts as a failure and is overwritten when its batch runs.
    std::vector<Result<recomp::BatchStats>> results(batches.size(),
                                                    fail("a compiler thread panicked"));
    // A shared counter: each thread claims the next unclaimed index, so each batch is compiled
    // exactly once by whichever thread is free. With 3 threads and 5 batches, the first two to
    // finish take batches 3 and 4.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < batches.size();) {
            try {
                results[k] = recomp::compile_batch(batches[k]);
            } catch (...) {
                results[k] = fail("a compiler thread panicked");
            }
        }
    };
    std::vector<std::jthread> threads;
    // Never more threads than batches; zero batches start no thread and return an empty vector.
    std::size_t count = std::min(batches.size(), kMaxCompilerThreads);
    threads.reserve(count);
    for (std::size_t t = 0; t < count; ++t) threads.emplace_back(work);
    // Destroying the jthreads joins them, so results are complete before they are returned.
    threads.clear();  // joins every thread
    return results;
}

// Paths end up inside generated manifests and build scripts, and the workspace
// must not land on the repository's own files: checked before anything is written.
Result<void> check_workspace_paths(const fs::path& out, const HarnessInputs& texts) {
    for (const std::string* text : {&texts.shader_library, &texts.runtime_crate, &texts.game_crate})
        if (auto checked = check_generated_text(*text); !checked) return checked;
    std::error_code error;
    // The output folder need not exist yet; weakly_canonical resolves only the part that does.
    fs::path folder = fs::weakly_canonical(fs::absolute(out, error), error);
    if (auto checked = check_generated_text(cargo_path_text(folder)); !checked) return checked;
    return check_output_folder(out);
}

// fs::canonical requires the path to exist, so this is called only on files already written.
Result<std::string> canonical_text(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) return tl::unexpected(io_error(error.value()));
    return cargo_path_text(canonical);
}

Result<void> write_workspace(const fs::path& out, std::size_t batch_count,
                             RepositoryParts& parts) {
    HarnessInputs& inputs = parts.texts;
    // guest{k}.obj matches the batch index each compile used, so the objects list follows batch
    // order.
    for (std::size_t k = 0; k < batch_count; ++k) {
        auto object = canonical_text(out / fmt::format("guest{}.obj", k));
        if (!object) return tl::unexpected(object.error());
        inputs.objects.push_back(*object);
    }
    const fs::path resource = out / "vantorel.res";
    // Written before canonical_text, which needs the file to exist.
    if (auto written = write_file(resource, parts.resource); !written) return written;
    auto resource_text = canonical_text(resource);
    if (!resource_text) return tl::unexpected(resource_text.error());
    inputs.resource = *resource_text;

    // The manifests are built from inputs only after objects and resource are filled in.
    if (auto w = write_file(out / "Cargo.toml", workspace_manifest(inputs)); !w) return w;
    auto lock = read_file(parts.lock_file);
    if (!lock) return tl::unexpected(lock.error());
    if (auto w = write_file(out / "Cargo.lock", *lock); !w) return w;
    if (auto w = write_file(out / "harness" / "Cargo.toml", harness_manifest(inputs)); !w) return w;
    if (auto w = write_file(out / "harness" / "build.rs", harness_build_script(inputs)); !w) return w;
    return write_file(out / "harness" / "src" / "main.rs", harness_main(inputs));
}

}  // namespace

// Checks the repository and output paths before the slow steps: loading, discovery, compiling. The
// workspace is written only after every batch has succeeded and the report has printed.
Outcome run_recompile(const Recompile& args) {
    auto parts = read_repository();
    if (!parts) return tl::unexpected(parts.error());
    if (auto checked = check_workspace_paths(args.out, parts->texts); !checked)
        return tl::unexpected(checked.error());
    auto image = loader::load_exefs(args.exefs);
    if (!image) return tl::unexpected(image.error());
    auto discovery = analysis::discover_functions(*image);
    if (!discovery) return tl::unexpected(discovery.error());
    auto probes = read_probe_list(args.probes);
    if (!probes) return tl::unexpected(probes.error());
    std::unordered_set<std::uint64_t> probe_addresses;
    // Duplicate addresses collapse in the set but each still adds a table entry.
    for (const Probe& probe : *probes) {
        probe_addresses.insert(probe.address);
        parts->texts.probe_table += write_probe_entry(probe);
    }

    std::vector<FunctionRange> plt = add_plt_ranges(*discovery, *image);
    std::vector<FunctionRange> ranges = discovery->functions;
    ranges.insert(ranges.end(), plt.begin(), plt.end());
    // Stable sort by start address; ranges with equal starts keep discovery order ahead of PLT
    // ranges.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const FunctionRange& a, const FunctionRange& b) { return a.start < b.start; });
    std::unordered_set<std::uint64_t> starts;
    for (const FunctionRange& range : ranges) starts.insert(range.start);
    std::unordered_map<std::uint64_t, std::uint64_t> redirects;
    // Maps each stub to its target. Stubs with target 0 are skipped, and emplace keeps the first
    // target for a repeated stub.
    for (const analysis::PltStub& stub : discovery->plt_stubs)
        if (stub.target != 0) redirects.emplace(stub.stub, stub.target);

    std::vector<recomp::Batch> batches;
    // cut_batches yields [begin, end) index pairs into the sorted ranges.
    for (auto [begin, end] : cut_batches(ranges, args.threads)) {
        recomp::Batch batch;
        batch.functions.assign(ranges.begin() + std::ptrdiff_t(begin),
                               ranges.begin() + std::ptrdiff_t(end));
        // These point at locals of this function; that holds up because compile_all joins every
        // thread before returning.
        batch.linked = &*image;
        batch.redirects = &redirects;
        batch.starts = &starts;
        batch.probes = &probe_addresses;
        batch.out = args.out;
        // Equals the batch's position, which names its guest{index}.obj.
        batch.index = batches.size();
        batch.verify = args.verify;
        batches.push_back(std::move(batch));
    }

    std::error_code error;
    // Also creates the output folder itself.
    fs::create_directories(args.out / "harness" / "src", error);
    if (error) return tl::unexpected(io_error(error.value()));
    auto started = std::chrono::steady_clock::now();
    // The timing covers compilation only, not loading or writing the workspace.
    std::vector<Result<recomp::BatchStats>> results = compile_all(batches);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    ReportFacts facts;
    for (const Result<recomp::BatchStats>& result : results) {
        // The first failed batch in batch order ends the run, before any totals are printed.
        if (!result) return tl::unexpected(result.error());
        facts.totals.functions += result->functions;
        facts.totals.instructions += result->instructions;
        facts.totals.resume_points += result->resume_points;
        facts.totals.object_bytes += result->object_bytes;
        // Untranslated counts are summed by name across batches.
        for (const auto& [name, count] : result->untranslated) facts.totals.untranslated[name] += count;
    }
    facts.compile_seconds = seconds;
    facts.batches = batches.size();
    facts.plt_ranges = plt.size();
    facts.probes = probes->size();
    facts.out = args.out.string();
    print_out("{}", recompile_report(facts));

    if (auto written = write_workspace(args.out, batches.size(), *parts); !written)
        return tl::unexpected(written.error());
    return true;
}

}  // namespace vantorel::tools
