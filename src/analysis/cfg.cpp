/*
 * Builds the control-flow graph of one function in two passes over a CfgContext. When the range
 * holds any indirect branch, the direct-branch edges are first recorded in the context's
 * predecessor map, and jump tables are then resolved against that map in rounds. A worklist walk
 * from the entries then records, for each reached whole word, its class and whether a block must
 * start there. Along the way it lists undecodable words and unresolved indirect branches. A final
 * linear pass cuts the reached words into blocks.
 */
#include "analysis/cfg.hpp"

#include <algorithm>
#include <map>

#include "analysis/branch.hpp"
#include "analysis/decode.hpp"

namespace vantorel::analysis {
namespace {

struct IndirectSite {
    std::uint64_t site;
    std::uint8_t reg;
};

// Only B and the conditional branches count as edges inside the function; BL targets stay out of
// the predecessor map.
bool is_direct_branch(BranchClass cls) {
    return cls == BranchClass::Branch || cls == BranchClass::CondBranch;
}

// Calls return to the next word, so they do not end a block; every other class ends the block
// after its own word.
bool keeps_block_open(BranchClass cls) {
    return cls == BranchClass::Other || cls == BranchClass::Call ||
           cls == BranchClass::IndirectCall;
}

// Counts a trailing partial word: a length of 10 gives 2 + 1 = 3 words, at start, start + 4 and
// start + 8.
std::uint64_t word_count_rounded_up(std::uint64_t length) { return length / 4 + (length % 4 != 0); }

// Scans every word of the range, reached or not, so tables exist for all indirect branches before
// the walk needs them.
std::vector<IndirectSite> find_indirect_branches(const CfgContext& context) {
    std::vector<IndirectSite> sites;
    const FunctionRange& f = *context.function;
    for (std::uint64_t i = 0; i < word_count_rounded_up(f.len); ++i) {
        std::uint64_t address = f.start + 4 * i;
        BranchInfo branch = classify_branch(context.word(address), address);
        if (branch.cls == BranchClass::IndirectBranch) sites.push_back({address, branch.reg});
    }
    return sites;
}

void add_branch_predecessors(CfgContext& context) {
    const FunctionRange& f = *context.function;
    for (std::uint64_t i = 0; i < word_count_rounded_up(f.len); ++i) {
        std::uint64_t address = f.start + 4 * i;
        BranchInfo branch = classify_branch(context.word(address), address);
        if (is_direct_branch(branch.cls) && branch.target % 4 == 0 &&
            context.contains(branch.target))
            context.preds[branch.target].push_back(address);
    }
}

// Resolves tables in rounds: each round's tables add edges that may make another
// branch's bound or registers provable in the next.
std::map<std::uint64_t, JumpTable> resolve_tables(CfgContext& context,
                                                  const std::vector<IndirectSite>& sites) {
    // Ends after the first round that resolves nothing new. Every other round adds at least one
    // site not yet in the map, and sites are distinct addresses, so there are at most sites.size()
    // + 1 rounds.
    std::map<std::uint64_t, JumpTable> tables;
    for (;;) {
        std::vector<JumpTable> found;
        for (const IndirectSite& s : sites) {
            if (tables.contains(s.site)) continue;
            if (auto table = resolve_jump_table(context, s.site, s.reg)) found.push_back(*table);
        }
        if (found.empty()) return tables;
        for (JumpTable& table : found) {
            for (std::uint64_t target : table.targets) context.preds[target].push_back(table.site);
            std::uint64_t site = table.site;
            tables.emplace(site, std::move(table));
        }
    }
}

}  // namespace

Cfg build_cfg(std::span<const std::uint8_t> image, std::uint64_t base,
              const FunctionRange& function) {
    CfgContext context{image, base, &function, {}};
    Cfg cfg;

    std::map<std::uint64_t, JumpTable> tables;
    // Without an indirect branch no table can exist, so the predecessor map is never filled.
    if (auto sites = find_indirect_branches(context); !sites.empty()) {
        add_branch_predecessors(context);
        tables = resolve_tables(context, sites);
    }

    // Walk the reached code from the entries.
    const std::uint64_t S = function.start;
    // Rounded down, unlike the scan above: a trailing partial word gets no position, so it is
    // never walked or put in a block.
    const std::uint64_t positions = function.len / 4;
    std::vector<std::uint8_t> visited(positions, 0);
    std::vector<std::uint8_t> block_start(positions, 0);
    std::vector<BranchClass> classes(positions, BranchClass::Other);
    // Maps an address to its word index, or to none when it is misaligned or outside the whole
    // words. With S = 0x1000 and len 0x10, 0x100c gives 3 and 0x1010 gives none.
    auto position_of = [&](std::uint64_t a) -> std::optional<std::uint64_t> {
        if (a % 4 != 0 || a < S || (a - S) / 4 >= positions) return std::nullopt;
        return (a - S) / 4;
    };
    auto mark_start = [&](std::uint64_t a) {
        if (auto p = position_of(a)) block_start[*p] = 1;
    };
    auto inside = [&](std::uint64_t a) { return a % 4 == 0 && context.contains(a); };

    for (std::uint64_t entry : function.entries) mark_start(entry);
    std::vector<std::uint64_t> work(function.entries.begin(), function.entries.end());
    while (!work.empty()) {
        std::uint64_t a = work.back();
        work.pop_back();
        auto p = position_of(a);
        // Undecodable words are never marked visited, so one can be reached and listed more than
        // once; the list is deduplicated at the end.
        if (!p || visited[*p]) continue;
        std::uint32_t word = context.word(a);
        BranchInfo branch = classify_branch(word, a);
        // Traps are kept even when the decoder rejects their word, since classify_branch reads
        // them from the raw bits.
        if (branch.cls != BranchClass::Trap && !decode_a64(word)) {
            cfg.undecodable.push_back(a);
            continue;
        }
        visited[*p] = 1;
        classes[*p] = branch.cls;
        switch (branch.cls) {
            case BranchClass::Other:
            case BranchClass::Call:
            // The next word is pushed without a block start; if it lies past the function,
            // position_of drops it.
            case BranchClass::IndirectCall: work.push_back(a + 4); break;
            case BranchClass::Branch:
                if (inside(branch.target)) {
                    mark_start(branch.target);
                    work.push_back(branch.target);
                }
                break;
            case BranchClass::CondBranch:
                if (inside(branch.target)) {
                    mark_start(branch.target);
                    work.push_back(branch.target);
                }
                if (context.contains(a + 4)) {
                    mark_start(a + 4);
                    work.push_back(a + 4);
                }
                break;
            case BranchClass::IndirectBranch:
                // A resolved table leads to each of its targets inside the function; an indirect
                // branch without a table has unknown successors and is only listed.
                if (auto table = tables.find(a); table != tables.end()) {
                    for (std::uint64_t target : table->second.targets)
                        if (inside(target)) {
                            mark_start(target);
                            work.push_back(target);
                        }
                } else {
                    cfg.indirect.push_back(a);
                }
                break;
            case BranchClass::Return:
            case BranchClass::Trap: break;
        }
    }

    // Cut the visited words into blocks.
    std::optional<std::uint64_t> open;
    // Emits the open block as (start, end - start) and leaves none open; closing when nothing is
    // open does nothing.
    auto close = [&](std::uint64_t end) {
        if (open) cfg.blocks.emplace_back(*open, end - *open);
        open.reset();
    };
    // Blocks end at unreached words, before a marked start and after any word whose class ends a
    // block. With words 0 to 3 reached as Other, CondBranch, Other, Return and starts marked at 0
    // and 2, this gives (S, 8) and (S + 8, 8).
    for (std::uint64_t p = 0; p < positions; ++p) {
        std::uint64_t a = S + 4 * p;
        if (!visited[p]) {
            close(a);
            continue;
        }
        if (block_start[p]) close(a);
        if (!open) open = a;
        if (!keeps_block_open(classes[p])) close(a + 4);
    }
    close(S + 4 * positions);

    std::sort(cfg.indirect.begin(), cfg.indirect.end());
    std::sort(cfg.undecodable.begin(), cfg.undecodable.end());
    cfg.undecodable.erase(std::unique(cfg.undecodable.begin(), cfg.undecodable.end()),
                          cfg.undecodable.end());
    // The map is ordered by site, so the tables come out ascending by site.
    for (auto& [site, table] : tables) cfg.jump_tables.push_back(std::move(table));
    return cfg;
}

std::uint64_t count_range_words(const Cfg& cfg) {
    std::uint64_t words = 0;
    for (const auto& [start, length] : cfg.blocks) words += length / 4;
    return words;
}

}  // namespace vantorel::analysis
