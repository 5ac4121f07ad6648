/*
 * Turns guest bytes or an exefs folder into loaded host code and runs it. image_of and
 * function_range build the inputs. LoadedCode::compile compiles each batch of functions to an
 * object, links all the objects with ld.lld-19 into one shared library, loads it and gathers every
 * batch's entry table into rows. run_exefs chains these steps: it loads and discovers, splits the
 * functions into batches, compiles, then runs a session from main's entry.
 */
#include "guest_code.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "analysis/discovery.hpp"
#include "loader/exefs.hpp"
#include "run_program.hpp"
#include "runtime/session.hpp"

namespace vantorel::testing {

namespace fs = std::filesystem;

loader::LinkedImage image_of(std::uint64_t base, std::span<const std::uint8_t> bytes, std::uint64_t size) {
    loader::LinkedModule module;
    module.name = "main";
    module.base = base;
    module.module.image.assign(bytes.begin(), bytes.end());
    // The image only grows, so bytes longer than size are all kept; 0x20 bytes with the default
    // size give 0x10000 bytes with a zero tail, but text still spans only the 0x20 given bytes.
    if (module.module.image.size() < size) module.module.image.resize(size);
    module.module.text = {0, bytes.size()};
    loader::LinkedImage image;
    image.modules.push_back(std::move(module));
    image.counts.emplace_back();
    return image;
}

analysis::FunctionRange function_range(std::uint64_t start, std::uint64_t len,
                                       std::vector<std::uint64_t> entries) {
    analysis::FunctionRange range;
    range.start = start;
    range.len = len;
    // function_range(0x100, 8) with no entries gets entries {0x100}.
    range.entries = entries.empty() ? std::vector<std::uint64_t>{start} : std::move(entries);
    return range;
}

fs::path scratch_folder(const std::string& name) {
    // The atomic counter together with the pid keeps folder names distinct across calls, threads
    // and concurrent test processes, for example "add-1234-0" and then "add-1234-1".
    static std::atomic<unsigned> counter{0};
    fs::path folder = fs::path(VANTOREL_BINARY_DIR) / "backend-scratch" /
                      (name + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    // This clears anything left by an earlier process that had the same pid.
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

LoadedCode LoadedCode::compile(const loader::LinkedImage& image,
                               const std::vector<std::vector<analysis::FunctionRange>>& batches,
                               const fs::path& out, const CompileSetup& setup) {
    // Holds the starts of every batch, not just one, so each batch sees the whole set of
    // functions.
    std::unordered_set<std::uint64_t> starts;
    for (const auto& batch : batches) {
        for (const auto& function : batch) starts.insert(function.start);
    }
    LoadedCode code;
    // Calls between the functions bind inside the library, as they do in the
    // game program, which links the objects into its executable.
    std::vector<std::string> link = {"ld.lld-19", "-shared", "-Bsymbolic-functions", "-o",
                                     (out / "guest.so").string()};
    // Each Batch points at image, setup and starts, which outlive its compile_batch call. Objects
    // are appended to the link line in batch order.
    for (std::size_t i = 0; i < batches.size(); ++i) {
        recomp::Batch batch;
        batch.functions = batches[i];
        batch.linked = &image;
        batch.redirects = &setup.redirects;
        batch.starts = &starts;
        batch.probes = &setup.probes;
        batch.out = out;
        batch.index = i;
        batch.verify = setup.verify;
        batch.pipeline = setup.pipeline;
        batch.part_bytes = setup.part_bytes;
        auto stats = recomp::compile_batch(batch);
        if (!stats) throw std::runtime_error("compile_batch: " + stats.error().message);
        code.stats.push_back(*stats);
        link.push_back((out / recomp::object_file_name(i)).string());
    }
    ProgramRun linked = run_program(link);
    if (linked.exit_code != 0) throw std::runtime_error("ld.lld-19: " + linked.err);
    code.handle_ = dlopen((out / "guest.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (code.handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    // A throw from here on unwinds code, whose destructor closes the library.
    for (std::size_t i = 0; i < batches.size(); ++i) {
        auto* table = static_cast<const recomp::Entry*>(dlsym(code.handle_, recomp::table_symbol(i).c_str()));
        auto* length = static_cast<const std::uint64_t*>(dlsym(code.handle_, recomp::table_len_symbol(i).c_str()));
        if (table == nullptr || length == nullptr) throw std::runtime_error("entry table missing");
        // Rows are concatenated in batch order, so row i of batch 0 comes before every row of
        // batch 1.
        code.rows_.insert(code.rows_.end(), table, table + *length);
    }
    return code;
}

LoadedCode::LoadedCode(LoadedCode&& other) noexcept
    : stats(std::move(other.stats)), handle_(other.handle_), rows_(std::move(other.rows_)) {
    // A nulled handle keeps the moved-from object's destructor from calling dlclose on a library
    // it no longer owns.
    other.handle_ = nullptr;
}

LoadedCode::~LoadedCode() {
    if (handle_ != nullptr) dlclose(handle_);
}

recomp::Entry LoadedCode::row(std::uint64_t start) const {
    // Linear search that returns the first row whose addr equals start.
    auto found = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.addr == start; });
    if (found == rows_.end()) throw std::runtime_error("no row for the function");
    return *found;
}

GuestRun run_exefs(const std::string& folder, std::size_t batches, const std::string& name,
                   std::uint64_t part_bytes) {
    auto image = loader::load_exefs(folder);
    if (!image) throw std::runtime_error(image.error().message);
    auto discovered = analysis::discover_functions(*image);
    if (!discovered) throw std::runtime_error(discovered.error().message);

    CompileSetup setup;
    setup.part_bytes = part_bytes;
    for (const analysis::PltStub& stub : discovered->plt_stubs) {
        // Stubs whose target is 0 are skipped, so calls through them are not redirected.
        if (stub.target != 0) setup.redirects.emplace(stub.stub, stub.target);
    }
    auto entry = runtime::Session::main_entry(*image);
    if (!entry) throw std::runtime_error(entry.error().message);
    const std::vector<analysis::FunctionRange>& functions = discovered->functions;
    std::vector<std::vector<analysis::FunctionRange>> split(batches);
    for (std::size_t i = 0; i < functions.size(); ++i) {
        // With i*batches/n, contiguous runs of nearly equal size go to each batch; 5 functions in
        // 2 batches map to 0,0,0,1,1. A batch is empty when batches exceeds the function count.
        split[i * batches / functions.size()].push_back(functions[i]);
    }
    auto code = LoadedCode::compile(*image, split, scratch_folder(name), setup);

    GuestRun run;
    runtime::SessionOptions options;
    options.output = &run.out;
    options.quiet = true;
    // session is declared after code, so it is destroyed first, while the library its rows point
    // into is still loaded.
    auto session = runtime::Session::create(code.rows(), options);
    if (!session) throw std::runtime_error(session.error().message);
    if (auto loaded = (*session)->load_image(*image); !loaded) throw std::runtime_error(loaded.error().message);
    run.exit_code = (*session)->run(*entry);
    run.fault = (*session)->fault();
    return run;
}

}  // namespace vantorel::testing
