// The two experiment workspaces. Both have a `harness` package whose main hands
// a static table of the sample's entries to the runtime; the Rust one adds
// crates g0, g1, ... of generated source, the native one links guest.obj.
#include "tools/experiment_projects.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "common/files.hpp"
#include "recomp/compile_function.hpp"
#include "recomp/lift.hpp"
#include "recomp/object_state.hpp"
#include "recomp/rust_function.hpp"
#include "tools/repository.hpp"

namespace vantorel::tools {

namespace {

namespace fs = std::filesystem;
using analysis::FunctionRange;
using recomp::OpKind;

// A format string for the harness manifest: the doubled braces print literal braces, and {}
// receives the runtime crate path. `[dependencies]` is its last section, so the Rust project can
// append one line per generated crate after it.
constexpr std::string_view kHarnessPackage =
    "[package]\nname = \"harness\"\nversion = \"0.0.0\"\nedition = \"2024\"\npublish = false\n\n"
    "[dependencies]\nvantorel-runtime = {{ path = \"{}\" }}\n";

// Appended after the `TABLE` definition; the harness hands a copy of the table to the runtime.
constexpr std::string_view kHarnessMain = "\nfn main() {\n    rt::harness::main(TABLE.to_vec());\n}\n";

// The Rust name of the function starting at `start`, for example 0x7100001000 gives f_7100001000.
// It is used in the extern declarations and in the table entries.
std::string symbol(std::uint64_t start) { return fmt::format("f_{:x}", start); }

// The runtime crate's path text, refused when it cannot stand in a manifest.
Result<std::string> runtime_crate_text() {
    // The path is quoted into manifests, so it passes `check_generated_text` before either back
    // end writes anything that uses it.
    auto text = repository_crate_path("runtime");
    if (!text) return tl::unexpected(text.error());
    if (auto checked = check_generated_text(*text); !checked) return tl::unexpected(checked.error());
    return *text;
}

// An existing folder is not an error; only a failure reported through the error code is.
Result<void> create_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return tl::unexpected(io_error(error.value()));
    return {};
}

// The sampled functions with each start once, in the order of their first choice.
std::vector<const SampledFunction*> distinct_functions(const Sample& sample) {
    // The pointers point into `sample.functions`, so that vector must not change while they are in
    // use.
    std::vector<const SampledFunction*> distinct;
    std::unordered_set<std::uint64_t> written;
    for (const SampledFunction& function : sample.functions) {
        if (written.insert(function.range->start).second) distinct.push_back(&function);
    }
    return distinct;
}

// One lookup only: a non-stub address comes back unchanged.
std::uint64_t through_stub(const Sample& sample, std::uint64_t address) {
    auto found = sample.stub_targets.find(address);
    return found == sample.stub_targets.end() ? address : found->second;
}

// The sampled functions outside `function` that its code branches or falls to.
void collect_callees(const Sample& sample, const recomp::GuestQuestions& questions, const SampledFunction& function,
                     std::set<std::uint64_t>& out) {
    // A branch target is recorded, after any stub, when it is a chosen function and either leaves
    // the function or lands inside it somewhere other than a block start. A branch to one of its
    // own blocks stays local and needs no declaration.
    const std::uint64_t s = function.range->start;
    const std::uint64_t e = s + function.range->len;
    auto inside = [&](std::uint64_t a) { return a >= s && a < e; };
    std::unordered_set<std::uint64_t> block_starts;
    for (const auto& block : function.cfg.blocks) block_starts.insert(block.first);

    for (const auto& [start, length] : function.cfg.blocks) {
        // A block whose end wraps contributes no words.
        const std::uint64_t words = start + length < start ? 0 : (length + 3) / 4;
        for (std::uint64_t i = 0; i < words; ++i) {
            const std::uint64_t address = start + 4 * i;
            const recomp::LiftedOp op = recomp::lift_word(questions.read_word(address), address);
            std::uint64_t t;
            if (op.kind == OpKind::DirectBranch) t = op.direct_branch.target;
            else if (op.kind == OpKind::ConditionalBranch) t = op.conditional_branch.target;
            else if (op.kind == OpKind::DirectCall) t = op.direct_call.target;
            else continue;
            const std::uint64_t t2 = through_stub(sample, t);
            if (sample.chosen.contains(t2) && (!inside(t) || !block_starts.contains(t))) out.insert(t2);
        }
        // Falling off the end of a block can run into the next function. For example, a function
        // at 0x100 of length 0x10 whose last block is (0x108, 8) ends at 0x110; if a chosen
        // function starts there, it becomes a callee.
        const std::uint64_t end = start + length;
        const std::uint64_t target = through_stub(sample, end);
        if (sample.chosen.contains(target) && !inside(end)) out.insert(target);
    }
}

// One f{j}.rs: the declarations of the functions it calls in other files, then its functions.
std::string rust_file_text(const Sample& sample, const recomp::GuestQuestions& questions,
                           std::span<const SampledFunction* const> functions) {
    // An ordered set, so the extern block lists symbols by ascending address. Functions defined in
    // this same file are then removed, since they need no declaration.
    std::set<std::uint64_t> declared;
    for (const SampledFunction* function : functions) collect_callees(sample, questions, *function, declared);
    for (const SampledFunction* function : functions) declared.erase(function->range->start);

    std::string text = "use vantorel_runtime::{self as rt, Cpu};\n\n";
    if (!declared.empty()) {
        text += "unsafe extern \"C\" {\n";
        for (std::uint64_t start : declared) {
            fmt::format_to(std::back_inserter(text), "    fn {}(c: *mut Cpu, resume: u64);\n", symbol(start));
        }
        text += "}\n\n";
    }
    for (const SampledFunction* function : functions) {
        recomp::write_rust_function(text, *function->range, function->cfg, questions);
    }
    return text;
}

// Crate n is named g{n} and, like the harness, depends on the runtime by path.
std::string crate_manifest(std::size_t crate, std::string_view runtime) {
    return fmt::format("[package]\nname = \"g{}\"\nversion = \"0.0.0\"\nedition = \"2024\"\npublish = false\n\n"
                       "[dependencies]\nvantorel-runtime = {{ path = \"{}\" }}\n",
                       crate, runtime);
}

// For example, with 2 crates the members are "g0", "g1", "harness"; `opt_level` sets the release
// profile.
std::string rust_workspace_manifest(std::size_t crates, std::uint8_t opt_level) {
    std::string members;
    for (std::size_t i = 0; i < crates; ++i) fmt::format_to(std::back_inserter(members), "\"g{}\", ", i);
    members += "\"harness\"";
    return fmt::format("[workspace]\nresolver = \"3\"\nmembers = [{}]\n\n[profile.release]\nopt-level = {}\n"
                       "debug = false\nincremental = false\n",
                       members, opt_level);
}

Result<void> write_text(const fs::path& path, std::string_view text) { return write_file(path, text); }

}  // namespace

// `read_word` reads little-endian and returns 0 where the image has no bytes. `resolve` follows a
// stub and reports whether the result is a sampled function. `is_probe` is always false. `resolve`
// captures the sample by reference, so the returned questions must not outlive `sample`.
recomp::GuestQuestions sample_questions(const Sample& sample) {
    recomp::GuestQuestions questions;
    const loader::LinkedImage* image = sample.image;
    questions.read_word = [image](std::uint64_t address) -> std::uint32_t {
        auto bytes = loader::guest_bytes(*image, address, 4);
        if (!bytes) return 0;
        const auto& b = *bytes;
        return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
               (std::uint32_t{b[3]} << 24);
    };
    questions.resolve = [&sample](std::uint64_t target) {
        const std::uint64_t address = through_stub(sample, target);
        return recomp::Resolved{sample.chosen.contains(address), address};
    };
    questions.is_probe = [](std::uint64_t) { return false; };
    return questions;
}

// Functions are packed `per_file` to a file and `files_per_crate` files to a crate, with 0
// counting as 1 for both. Files are numbered f0, f1, ... again inside each crate. The result is
// the total size of the function files only, not of manifests or lib.rs.
Result<std::uint64_t> write_rust_project(const Sample& sample, const fs::path& out, std::uint64_t per_file,
                                         std::uint64_t files_per_crate, std::uint8_t opt_level) {
    if (auto checked = check_output_folder(out); !checked) return tl::unexpected(checked.error());
    if (auto created = create_folder(out); !created) return tl::unexpected(created.error());
    auto runtime = runtime_crate_text();
    if (!runtime) return tl::unexpected(runtime.error());

    const recomp::GuestQuestions questions = sample_questions(sample);
    const std::vector<const SampledFunction*> functions = distinct_functions(sample);
    const std::size_t file_size = static_cast<std::size_t>(std::max<std::uint64_t>(per_file, 1));
    const std::size_t crate_size = static_cast<std::size_t>(std::max<std::uint64_t>(files_per_crate, 1));
    // Ceiling divisions. For example, 1000 functions at 256 per file give 4 files; at 4 files per
    // crate they make 1 crate, while 5 files would give 2 crates, g0 with 4 files and g1 with 1.
    const std::size_t files = (functions.size() + file_size - 1) / file_size;
    const std::size_t crates = (files + crate_size - 1) / crate_size;

    std::string table;
    std::uint64_t total = 0;
    for (std::size_t n = 0; n < crates; ++n) {
        const fs::path crate = out / fmt::format("g{}", n);
        if (auto created = create_folder(crate / "src"); !created) return tl::unexpected(created.error());
        if (auto written = write_text(crate / "Cargo.toml", crate_manifest(n, *runtime)); !written)
            return tl::unexpected(written.error());
        std::string lib = "#![allow(warnings, clippy::all)]\n";
        // Stops at `crate_size` files or at the last file overall, whichever comes first.
        for (std::size_t j = 0; j < crate_size && n * crate_size + j < files; ++j) {
            const std::size_t first = (n * crate_size + j) * file_size;
            // Only the last file can be shorter: with 1000 functions, the fourth file starts at
            // 768 and holds 232.
            const std::size_t count = std::min(file_size, functions.size() - first);
            const std::span<const SampledFunction* const> group(functions.data() + first, count);
            fmt::format_to(std::back_inserter(lib), "pub mod f{};\n", j);
            const std::string text = rust_file_text(sample, questions, group);
            for (const SampledFunction* function : group) {
                // Each table entry names the function by its full path g{n}::f{j}::symbol, which
                // matches the module declared in lib.rs just above.
                fmt::format_to(std::back_inserter(table),
                               "    rt::Entry {{ addr: {:#x}, len: {:#x}, function: g{}::f{}::{} }},\n",
                               function->range->start, function->range->len, n, j, symbol(function->range->start));
            }
            if (auto written = write_text(crate / "src" / fmt::format("f{}.rs", j), text); !written)
                return tl::unexpected(written.error());
            total += text.size();
        }
        if (auto written = write_text(crate / "src" / "lib.rs", lib); !written) return tl::unexpected(written.error());
    }

    // The workspace is written after all crates exist, with one member per crate plus the harness.
    if (auto written = write_text(out / "Cargo.toml", rust_workspace_manifest(crates, opt_level)); !written)
        return tl::unexpected(written.error());
    if (auto created = create_folder(out / "harness" / "src"); !created) return tl::unexpected(created.error());
    // Appends a path dependency on each crate g0 … g{crates-1} after the runtime dependency.
    std::string manifest = fmt::format(fmt::runtime(kHarnessPackage), *runtime);
    for (std::size_t i = 0; i < crates; ++i) {
        fmt::format_to(std::back_inserter(manifest), "g{0} = {{ path = \"../g{0}\" }}\n", i);
    }
    if (auto written = write_text(out / "harness" / "Cargo.toml", manifest); !written)
        return tl::unexpected(written.error());
    const std::string main = fmt::format("use vantorel_runtime as rt;\n\nstatic TABLE: &[rt::Entry] = &[\n{}];\n{}",
                                         table, kHarnessMain);
    if (auto written = write_text(out / "harness" / "src" / "main.rs", main); !written)
        return tl::unexpected(written.error());
    return total;
}

Result<NativeProject> write_native_project(const Sample& sample, const fs::path& out, bool verify) {
    if (auto checked = check_output_folder(out); !checked) return tl::unexpected(checked.error());
    auto runtime = runtime_crate_text();
    if (!runtime) return tl::unexpected(runtime.error());
    {
        // The object's path goes into the build script: refuse a folder it cannot hold.
        std::error_code error;
        // The absolute path is canonicalised only as far as it exists, because `out` may not have
        // been created yet. It is checked before any folder is created here.
        const fs::path folder = fs::weakly_canonical(fs::absolute(out, error), error);
        if (auto checked = check_generated_text(cargo_path_text(folder)); !checked)
            return tl::unexpected(checked.error());
    }
    if (auto created = create_folder(out / "harness" / "src"); !created) return tl::unexpected(created.error());
    // The reported time covers declaring the imports and emitting the object, but not writing any
    // files.
    const auto start = std::chrono::steady_clock::now();

    const std::vector<const SampledFunction*> functions = distinct_functions(sample);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(functions.size());
    for (const SampledFunction* function : functions) ranges.emplace_back(function->range->start, function->range->len);
    recomp::CodegenOptions options;
    options.verify = verify;
    // Every distinct function's start and length are declared up front, before any body is
    // compiled.
    auto state = recomp::declare_runtime_imports(ranges, options);
    if (!state) return tl::unexpected(state.error());

    const recomp::GuestQuestions questions = sample_questions(sample);
    // Called by `emit_object` with the index of a function in `functions`. A failure is prefixed
    // with that function's start address.
    auto body = [&](recomp::ObjectState& object, std::size_t i) -> Result<void> {
        const SampledFunction& function = *functions[i];
        auto compiled = recomp::compile_function(object, *function.range, function.cfg, questions);
        if (!compiled) return fail(fmt::format("{:#x}: {}", function.range->start, compiled.error().message));
        return {};
    };
    auto bytes = recomp::emit_object(std::move(*state), body);
    if (!bytes) return tl::unexpected(bytes.error());
    NativeProject project;
    project.object_bytes = bytes->size();
    project.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const fs::path object_path = out / "guest.obj";
    if (auto written = write_file(object_path, *bytes); !written) return tl::unexpected(written.error());
    std::error_code error;
    // The object must exist before this call, because `canonical` needs the file to be present.
    // Its full path then goes into the build script.
    const fs::path canonical = fs::canonical(object_path, error);
    if (error) return tl::unexpected(io_error(error.value()));
    const std::string object = cargo_path_text(canonical);

    // A workspace whose only member is the harness. Unlike the Rust project, it sets no opt-level.
    if (auto written = write_text(out / "Cargo.toml",
                                  "[workspace]\nresolver = \"3\"\nmembers = [\"harness\"]\n\n[profile.release]\n"
                                  "debug = false\nincremental = false\n");
        !written)
        return tl::unexpected(written.error());
    if (auto written = write_text(out / "harness" / "Cargo.toml", fmt::format(fmt::runtime(kHarnessPackage), *runtime));
        !written)
        return tl::unexpected(written.error());
    // The {0} placeholder is used twice. It hands the object to the linker and makes Cargo rerun
    // the build script when the object changes.
    const std::string build = fmt::format(
        "fn main() {{\n    println!(\"cargo:rustc-link-arg={0}\");\n    println!(\"cargo:rerun-if-changed={0}\");\n}}\n",
        object);
    if (auto written = write_text(out / "harness" / "build.rs", build); !written) return tl::unexpected(written.error());

    // Declares every function as extern so that `TABLE` can refer to them; the linker resolves the
    // symbols from guest.obj.
    std::string main = "use vantorel_runtime as rt;\n\nunsafe extern \"C\" {\n";
    for (const SampledFunction* function : functions) {
        fmt::format_to(std::back_inserter(main), "    fn {}(c: *mut rt::Cpu, resume: u64);\n",
                       symbol(function->range->start));
    }
    main += "}\n\nstatic TABLE: &[rt::Entry] = &[\n";
    for (const SampledFunction* function : functions) {
        fmt::format_to(std::back_inserter(main), "    rt::Entry {{ addr: {:#x}, len: {:#x}, function: {} }},\n",
                       function->range->start, function->range->len, symbol(function->range->start));
    }
    main += "];\n";
    main += kHarnessMain;
    if (auto written = write_text(out / "harness" / "src" / "main.rs", main); !written)
        return tl::unexpected(written.error());
    return project;
}

}  // namespace vantorel::tools
