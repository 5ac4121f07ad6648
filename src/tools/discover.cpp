// `discover`: function discovery and graphs of a whole exefs, counted per module.
#include <chrono>

#include <fmt/format.h>

#include "analysis/branch.hpp"
#include "analysis/cfg.hpp"
#include "analysis/discovery.hpp"
#include "analysis/image_words.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "loader/exefs.hpp"
#include "tools/handlers.hpp"

namespace vantorel::tools {
namespace {

using analysis::Cfg;
using analysis::FunctionRange;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, which never runs backwards, so the timings printed by `run_discover` are
// durations.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts for one module. `fde` and `assembly` split its functions by `from_fde`, `cases` sums the
// targets of all jump tables, and `reached` sums `count_range_words` over the graphs. Each vector
// holds addresses in the order they were found; its size is the printed count, and its first
// entries are the printed examples.
struct ModuleTally {
    std::uint64_t fde = 0, assembly = 0, stubs = 0, tables = 0, cases = 0, reached = 0,
                  nop_or_trap = 0;
    std::vector<std::uint64_t> capped, indirect, unreached, undecodable;
};

// Twelve columns, shared by the header and every module row so the widths line up. It is passed
// through `fmt::runtime` because it is not a compile-time format argument.
constexpr std::string_view kRowFormat =
    "{:<8} {:>8} {:>6} {:>6} {:>6} {:>7} {:>6} {:>8} {:>10} {:>9} {:>8} {:>5}\n";

// Prints at most `count` addresses on one indented line. With `--examples` left at 0, or with
// nothing recorded, the line is left out.
void print_examples(std::uint64_t count, std::string_view label,
                    const std::vector<std::uint64_t>& addresses) {
    if (count == 0 || addresses.empty()) return;
    std::string line;
    for (std::size_t i = 0; i < addresses.size() && i < count; ++i)
        line += fmt::format("{}{:#x}", i ? " " : "", addresses[i]);
    print_out("    {}: {}\n", label, line);
}

// Words of an FDE function that its graph does not cover: NOPs and traps are
// padding, anything else is code no path reached.
void tally_uncovered_words(const loader::LinkedImage& image, const FunctionRange& function,
                           const Cfg& cfg, ModuleTally& tally) {
    // Steps four bytes at a time over [from, to). An address whose bytes cannot be read is
    // classified as the word 0.
    auto examine_up_to = [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t x = from; x < to; x += 4) {
            std::uint32_t word = 0;
            if (auto bytes = loader::guest_bytes(image, x, 4)) std::memcpy(&word, bytes->data(), 4);
            bool trap = analysis::classify_branch(word, x).cls == analysis::BranchClass::Trap;
            if (word == analysis::kNopWord || trap)
                ++tally.nop_or_trap;
            else
                tally.unreached.push_back(x);
        }
    };
    // Walks the blocks in their stored order and examines the gap before each block and the tail
    // after the last one. For a function at 0x100 of length 0x20 with blocks (0x100, 8) and
    // (0x110, 8), this examines 0x108, 0x10c, 0x118 and 0x11c. A block starting before `position`
    // gives an empty range, because the loop needs from < to.
    std::uint64_t position = function.start;
    for (const auto& [block_start, length] : cfg.blocks) {
        examine_up_to(position, block_start);
        position = block_start + length;
    }
    examine_up_to(position, function.start + function.len);
}

// A module covers [base, base + image size). Stubs and functions belong to it by their start
// address alone, and each function's graph is built here again from the module's own bytes.
ModuleTally tally_module(const loader::LinkedImage& image, const loader::LinkedModule& module,
                         const analysis::DiscoveryResult& result) {
    ModuleTally tally;
    const std::uint64_t base = module.base;
    const std::uint64_t end = base + module.module.image.size();
    auto inside = [&](std::uint64_t address) { return address >= base && address < end; };
    for (const analysis::PltStub& stub : result.plt_stubs)
        if (inside(stub.stub)) ++tally.stubs;
    for (const FunctionRange& function : result.functions) {
        if (!inside(function.start)) continue;
        // Adds one to `fde` or to `assembly`, depending on where the function came from.
        ++(function.from_fde ? tally.fde : tally.assembly);
        Cfg cfg = analysis::build_cfg(module.module.image, base, function);
        tally.tables += cfg.jump_tables.size();
        for (const analysis::JumpTable& table : cfg.jump_tables) {
            tally.cases += table.targets.size();
            if (table.capped) tally.capped.push_back(table.site);
        }
        tally.indirect.insert(tally.indirect.end(), cfg.indirect.begin(), cfg.indirect.end());
        tally.undecodable.insert(tally.undecodable.end(), cfg.undecodable.begin(),
                                 cfg.undecodable.end());
        tally.reached += analysis::count_range_words(cfg);
        // Only FDE functions are scanned for uncovered words, matching the "unreached words in FDE
        // functions" example label.
        if (function.from_fde) tally_uncovered_words(image, function, cfg, tally);
    }
    return tally;
}

}  // namespace

// Loads the exefs and runs discovery once for the whole image. It prints the totals, then one
// table row per module with up to `examples` addresses for each list. Discovery and graph building
// are timed separately.
Outcome run_discover(const Discover& args) {
    auto image = loader::load_exefs(args.exefs);
    if (!image) return tl::unexpected(image.error());

    auto discovery_clock = Clock::now();
    auto result = analysis::discover_functions(*image);
    if (!result) return tl::unexpected(result.error());
    double discovery_seconds = seconds_since(discovery_clock);

    print_out("discovery   {} s: {} functions, {} PLT stubs\n", float_text(discovery_seconds, 2),
              result->functions.size(), result->plt_stubs.size());
    print_out("entries     {} landing pads, {} code pointers into function bodies, {} references "
              "into gaps that are not code\n",
              result->landing_pads, result->pointer_entries, result->non_code_refs);
    print_out(fmt::runtime(kRowFormat), "module", "fde", "asm", "stubs", "tables", "cases",
              "capped", "indirect", "reached", "unreached", "nop/trap", "undec");

    // This time covers building the graphs and printing every module row.
    auto graph_clock = Clock::now();
    for (const loader::LinkedModule& module : image->modules) {
        ModuleTally t = tally_module(*image, module, *result);
        print_out(fmt::runtime(kRowFormat), module.name, t.fde, t.assembly, t.stubs, t.tables,
                  t.cases, t.capped.size(), t.indirect.size(), t.reached, t.unreached.size(),
                  t.nop_or_trap, t.undecodable.size());
        print_examples(args.examples, "capped tables", t.capped);
        print_examples(args.examples, "unreached words in FDE functions", t.unreached);
        print_examples(args.examples, "undecodable", t.undecodable);
    }
    print_out("cfg         {} s\n", float_text(seconds_since(graph_clock), 2));
    return true;
}

}  // namespace vantorel::tools
