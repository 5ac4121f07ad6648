// The `experiment` command: choice of the sample, its census and the back end.
#include "tools/experiment.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "analysis/decode.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "loader/exefs.hpp"
#include "recomp/lift.hpp"
#include "tools/experiment_projects.hpp"
#include "tools/handlers.hpp"

namespace vantorel::tools {

namespace {

using analysis::FunctionRange;
using recomp::OpKind;

// The length limit of `Census::names`; the longer tail of mnemonics is dropped after sorting.
constexpr std::size_t kCensusNames = 12;

// Builds the word little-endian from four guest bytes. An unreadable address yields 0, which is
// then lifted and counted like any other word.
std::uint32_t guest_word(const loader::LinkedImage& image, std::uint64_t address) {
    auto bytes = loader::guest_bytes(image, address, 4);
    if (!bytes) return 0;
    const auto& b = *bytes;
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
           (std::uint32_t{b[3]} << 24);
}

// Calls `visit(address)` for every word of the graph's blocks, in block order.
template <class Visit>
void for_each_word(const analysis::Cfg& cfg, Visit&& visit) {
    for (const auto& [start, length] : cfg.blocks) {
        // Skips a block whose end wraps around the address space.
        if (start + length < start) continue;
        // Rounds the length up to whole words: a length of 6 gives 2 words, at start and start +
        // 4.
        const std::uint64_t words = (length + 3) / 4;
        for (std::uint64_t i = 0; i < words; ++i) visit(start + 4 * i);
    }
}

// The target of a direct branch or call, if the operation is one.
std::optional<std::uint64_t> direct_target(const recomp::LiftedOp& op) {
    switch (op.kind) {
    case OpKind::DirectBranch: return op.direct_branch.target;
    case OpKind::ConditionalBranch: return op.conditional_branch.target;
    case OpKind::DirectCall: return op.direct_call.target;
    default: return std::nullopt;
    }
}

// Finds the module by the function's start and builds the graph from that module's image and base.
Result<analysis::Cfg> graph_of(const loader::LinkedImage& image, const FunctionRange& function) {
    const loader::LinkedModule* module = loader::module_at(image, function.start);
    if (module == nullptr) return fail("function outside every module");
    return analysis::build_cfg(module->module.image, module->base, function);
}

// Appends to `chosen` every function that the chosen ones reach through direct
// branches and calls, following PLT stubs to their targets; never indirect branches.
Result<void> add_callees(const loader::LinkedImage& image, const analysis::DiscoveryResult& discovered,
                         std::vector<const FunctionRange*>& chosen) {
    // Maps each PLT stub to its target, so a call through a stub counts as a call to the function
    // behind it.
    std::unordered_map<std::uint64_t, std::uint64_t> stubs;
    for (const analysis::PltStub& stub : discovered.plt_stubs) stubs.emplace(stub.stub, stub.target);
    // Holds every start queued so far. It prevents duplicates and stops cycles, but addresses the
    // caller listed twice stay twice in `chosen`.
    std::unordered_set<std::uint64_t> seen;
    for (const FunctionRange* function : chosen) seen.insert(function->start);

    // Indexing instead of iterating, because the callback appends to `chosen`. The loop keeps
    // going until no appended function adds another, which collects every function reachable
    // through direct branches and calls.
    for (std::size_t next = 0; next < chosen.size(); ++next) {
        auto cfg = graph_of(image, *chosen[next]);
        if (!cfg) return tl::unexpected(cfg.error());
        for_each_word(*cfg, [&](std::uint64_t address) {
            auto target = direct_target(recomp::lift_word(guest_word(image, address), address));
            if (!target) return;
            // Follows a stub only one step.
            if (auto stub = stubs.find(*target); stub != stubs.end()) *target = stub->second;
            const FunctionRange* callee = analysis::function_at(discovered.functions, *target);
            // `function_at` returns the function containing the target, so branches into the
            // middle of a function are ignored. That includes branches within the current
            // function's own body.
            if (callee == nullptr || callee->start != *target) return;
            if (seen.insert(callee->start).second) chosen.push_back(callee);
        });
    }
    return {};
}

// Joins the pairs as "name count" separated by commas, for example "LDR 3, STP 1". An empty list
// gives an empty string.
std::string census_names_text(const Census& census) {
    std::string text;
    for (const auto& [name, count] : census.names) {
        if (!text.empty()) text += ", ";
        text += fmt::format("{} {}", name, count);
    }
    return text;
}

// Without `--functions` it samples every N-th function of main. Otherwise all addresses are parsed
// first, and the first one that fails to parse ends the command with its error.
Result<Sample> choose_sample(const ExperimentArgs& args, const loader::LinkedImage& image,
                             const analysis::DiscoveryResult& discovered) {
    if (args.functions.empty()) return find_main_module(image, discovered, args.every);
    std::vector<std::uint64_t> addresses;
    for (const std::string& item : args.functions) {
        auto address = parse_function_address(item);
        if (!address) return tl::unexpected(address.error());
        addresses.push_back(*address);
    }
    return select_functions(image, discovered, addresses, args.callees);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// For example "0x0x1f" becomes "1f", which parses as 31. A text that is empty after stripping
// fails in `parse_integer`.
Result<std::uint64_t> parse_function_address(std::string_view text) {
    while (text.starts_with("0x")) text.remove_prefix(2);
    return parse_integer<std::uint64_t>(text, 16);
}

// Stores a pointer to `image` and pointers to the ranges, so the image and the discovery result
// must outlive the sample. `functions` keeps duplicates, while `chosen` holds each start once.
Result<Sample> build_sample(const loader::LinkedImage& image, std::span<const analysis::PltStub> stubs,
                            std::span<const FunctionRange* const> chosen) {
    Sample sample;
    sample.image = &image;
    sample.functions.reserve(chosen.size());
    for (const FunctionRange* function : chosen) {
        auto cfg = graph_of(image, *function);
        if (!cfg) return tl::unexpected(cfg.error());
        sample.functions.push_back({function, std::move(*cfg)});
        sample.chosen.insert(function->start);
    }
    for (const analysis::PltStub& stub : stubs) sample.stub_targets.emplace(stub.stub, stub.target);
    return sample;
}

// Each address selects the function that contains it. An address inside no function fails the
// whole selection.
Result<Sample> select_functions(const loader::LinkedImage& image, const analysis::DiscoveryResult& discovered,
                                std::span<const std::uint64_t> addresses, bool callees) {
    std::vector<const FunctionRange*> chosen;
    for (std::uint64_t address : addresses) {
        const FunctionRange* function = analysis::function_at(discovered.functions, address);
        if (function == nullptr) return fail(fmt::format("no function at {:#x}", address));
        chosen.push_back(function);
    }
    if (callees) {
        if (auto added = add_callees(image, discovered, chosen); !added) return tl::unexpected(added.error());
    }
    return build_sample(image, discovered.plt_stubs, chosen);
}

// Counts only FDE functions that start inside main, in discovery order. With `every` = 3 it takes
// the functions at indices 0, 3, 6 and so on; `every` = 0 takes all of them.
Result<Sample> find_main_module(const loader::LinkedImage& image, const analysis::DiscoveryResult& discovered,
                                std::uint64_t every) {
    auto main = std::find_if(image.modules.begin(), image.modules.end(),
                             [](const loader::LinkedModule& m) { return m.name == "main"; });
    if (main == image.modules.end()) return fail("no main module");
    const std::uint64_t base = main->base;
    const std::uint64_t end = base + main->module.image.size();
    const std::uint64_t step = std::max<std::uint64_t>(every, 1);

    std::vector<const FunctionRange*> chosen;
    std::uint64_t index = 0;
    for (const FunctionRange& function : discovered.functions) {
        if (!function.from_fde || function.start < base || function.start >= end) continue;
        if (index % step == 0) chosen.push_back(&function);
        ++index;
    }
    return build_sample(image, discovered.plt_stubs, chosen);
}

// Every word of every sampled graph counts as an instruction, and a sampled function listed twice
// is counted twice. A word is untranslated when the lifter returns `Unhandled`; it is then tallied
// under its decoded mnemonic, or under "(undecodable)".
Census census_functions(const Sample& sample) {
    Census census;
    std::map<std::string, std::uint64_t> counts;  // ascending names, so equal counts keep name order
    for (const SampledFunction& function : sample.functions) {
        for_each_word(function.cfg, [&](std::uint64_t address) {
            ++census.instructions;
            const std::uint32_t word = guest_word(*sample.image, address);
            if (recomp::lift_word(word, address).kind != OpKind::Unhandled) return;
            ++census.untranslated;
            auto decoded = analysis::decode_a64(word);
            ++counts[decoded ? std::string(analysis::mnemonic_name(decoded->mnemonic)) : "(undecodable)"];
        });
    }
    census.names.assign(counts.begin(), counts.end());
    // Sorts by descending count. The sort is stable and the map already gave alphabetical order,
    // so equal counts stay alphabetical.
    std::stable_sort(census.names.begin(), census.names.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (census.names.size() > kCensusNames) census.names.resize(kCensusNames);
    return census;
}

std::string census_report(std::size_t functions, const Census& census) {
    // The untranslated share in percent; for example, 50 untranslated of 200 instructions gives
    // 25.
    const double share = static_cast<double>(census.untranslated) * 100.0 / static_cast<double>(census.instructions);
    return fmt::format("sample      {} functions, {} instructions, {} untranslated ({}%)\nuntranslated: {}\n",
                       functions, census.instructions, census.untranslated, float_text(share, 2),
                       census_names_text(census));
}

// Discovery runs before the clock starts, so the printed Rust time covers sampling, the census and
// writing the project. The back end is picked by the exact strings "rust" and "native"; any other
// value fails only after the census has been printed.
Outcome run_experiment(const ExperimentArgs& args) {
    auto image = loader::load_exefs(args.exefs);
    if (!image) return tl::unexpected(image.error());
    auto discovered = analysis::discover_functions(*image);
    if (!discovered) return tl::unexpected(discovered.error());
    const auto start = std::chrono::steady_clock::now();

    auto sample = choose_sample(args, *image, *discovered);
    if (!sample) return tl::unexpected(sample.error());
    print_out("{}", census_report(sample->functions.size(), census_functions(*sample)));

    if (args.backend == "rust") {
        auto bytes = write_rust_project(*sample, args.out, args.per_file, args.files_per_crate, args.opt_level);
        if (!bytes) return tl::unexpected(bytes.error());
        // The byte count is the total size of the generated .rs files, shown in MiB (1048576
        // bytes).
        print_out("generated   {} MiB of Rust in {} s -> {}\n", float_text(double(*bytes) / 1048576.0, 1),
                  float_text(seconds_since(start), 2), args.out.string());
        return true;
    }
    if (args.backend == "native") {
        auto object = write_native_project(*sample, args.out, false);
        if (!object) return tl::unexpected(object.error());
        // The native time is the one measured inside `write_native_project`, not this command's
        // clock.
        print_out("generated   {} MiB object, {} {} s (one thread) -> {}\n",
                  float_text(double(object->object_bytes) / 1048576.0, 1), kNativeGeneratorName,
                  float_text(object->seconds, 2), args.out.string());
        return true;
    }
    return fail(fmt::format("unknown backend {}", args.backend));
}

}  // namespace vantorel::tools
