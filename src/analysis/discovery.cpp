/*
 * Finds the functions of every module of a linked image and checks that none overlap. Each
 * module's ModuleScan collects the FDE ranges from its unwind records and the PLT stubs that match
 * the stub pattern in the text outside them; text outside both is the gap. FDE functions get
 * entries from their starts, their LSDA landing pads and pointers stored at patched sites.
 * Symbols, pointers and direct branches out of FDE code that land in the gap become seeds.
 * AssemblyFinder follows code from the seeds, joining code reachable from several seeds with a
 * union-find into assembly functions. The phases run in this order because in_gap needs the stubs,
 * and every seed source must be gathered before the finder runs.
 */
#include "analysis/discovery.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "analysis/branch.hpp"
#include "analysis/decode.hpp"
#include "analysis/image_words.hpp"
#include "analysis/unwind.hpp"

namespace vantorel::analysis {
namespace {

using loader::LinkedImage;
using loader::LinkedModule;

struct Fde {
    std::optional<std::uint64_t> lsda;  // image offset
    std::uint64_t start = 0;            // guest address
    std::uint64_t length = 0;
    std::uint64_t end = 0;  // start + length, saturated
};

// What discovery knows of one module while it runs.
struct ModuleScan {
    const LinkedModule* module = nullptr;
    std::vector<Fde> fdes;  // sorted by start
    std::uint64_t text_start = 0;
    std::uint64_t text_end = 0;
    // Each stub covers 16 bytes from its start, as on_stub assumes.
    std::set<std::uint64_t> stub_starts;
    std::vector<std::vector<std::uint64_t>> fde_entries;  // one unordered list per FDE
    // A set, so each seed is kept once and handed out in address order.
    std::set<std::uint64_t> gap_seeds;
    std::vector<FunctionRange> assembly;

    std::span<const std::uint8_t> image() const { return module->module.image; }
    std::uint64_t base() const { return module->base; }
};

// UINT64_MAX - 1 + 4 gives UINT64_MAX instead of wrapping to 2.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The FDE whose range holds `address`, if any.
const Fde* fde_containing(const ModuleScan& scan, std::uint64_t address) {
    auto after = std::upper_bound(scan.fdes.begin(), scan.fdes.end(), address,
                                  [](std::uint64_t a, const Fde& f) { return a < f.start; });
    if (after == scan.fdes.begin()) return nullptr;
    const Fde& fde = *std::prev(after);
    return address < fde.end ? &fde : nullptr;
}

// The same search over the stub starts, taking each stub as 16 bytes long.
bool on_stub(const ModuleScan& scan, std::uint64_t address) {
    auto after = scan.stub_starts.upper_bound(address);
    if (after == scan.stub_starts.begin()) return false;
    return address < saturating_add(*std::prev(after), 16);
}

// Inside the text, outside every FDE function and every PLT stub.
bool in_gap(const ModuleScan& scan, std::uint64_t address) {
    return address >= scan.text_start && address < scan.text_end &&
           !fde_containing(scan, address) && !on_stub(scan, address);
}

// Zero words and NOPs are refused as well, so a seed on one is counted as a non-code reference.
bool is_code_word(const LinkedModule& module, std::uint64_t address) {
    if (address % 4 != 0) return false;
    auto word = word_at(module.module.image, module.base, address);
    return word && *word != kNopWord && *word != 0 && decode_a64(*word).has_value();
}

bool add_unique(std::vector<std::uint64_t>& list, std::uint64_t value) {
    if (std::find(list.begin(), list.end(), value) != list.end()) return false;
    list.push_back(value);
    return true;
}

// ---------------------------------------------------------------------------
// Phase 1: unwind records and PLT stubs.

Result<ModuleScan> read_unwind_records(const LinkedModule& module) {
    ModuleScan scan;
    scan.module = &module;
    // FDE starts are module-relative and rebased here. The checks below reject an FDE that
    // overlaps its neighbour in the order parse_eh_frame returns, or one that sticks out of the
    // text.
    scan.text_start = module.base + module.module.text.offset;
    scan.text_end = scan.text_start + module.module.text.size;
    auto records = parse_eh_frame(module.module.image, module.module.mod0.eh_frame_hdr_start);
    if (!records) return tl::unexpected(records.error());
    for (const FdeEntry& record : *records) {
        std::uint64_t start = record.start + module.base;
        scan.fdes.push_back({record.lsda, start, record.length, saturating_add(start, record.length)});
    }
    for (std::size_t i = 1; i < scan.fdes.size(); ++i) {
        const Fde& earlier = scan.fdes[i - 1];
        if (earlier.end > scan.fdes[i].start)
            return fail(fmt::format("FDEs at {:#x} and {:#x} overlap", earlier.start,
                                    scan.fdes[i].start));
    }
    for (const Fde& fde : scan.fdes)
        if (fde.start < scan.text_start || fde.end > scan.text_end)
            return fail(fmt::format("FDE at {:#x} lies outside the text of {}", fde.start,
                                    module.name));
    // One entry list per FDE, under the same index, ready before add_landing_pads pushes into
    // them.
    scan.fde_entries.resize(scan.fdes.size());
    return scan;
}

struct StubWords {
    std::uint32_t adrp, ldr, add, br;
};

// The GOT slot a stub at `k` loads from, when the four words have the stub's shape.
std::optional<std::uint64_t> stub_slot(const StubWords& w, std::uint64_t k) {
    bool adrp_x16 = (w.adrp & 0x9f000000) == 0x90000000 && (w.adrp & 0x1f) == 16;
    bool ldr_x17 = (w.ldr & 0xffc003ff) == 0xf9400211;
    bool add_x16 = (w.add & 0xffc003ff) == 0x91000210;
    if (!adrp_x16 || !ldr_x17 || !add_x16 || w.br != 0xd61f0220) return std::nullopt;
    std::uint64_t ldr_offset = std::uint64_t((w.ldr >> 10) & 0xfff) * 8;
    std::uint64_t add_imm = (w.add >> 10) & 0xfff;
    if (ldr_offset != add_imm) return std::nullopt;
    std::uint64_t page = (k & ~std::uint64_t(0xfff)) + std::uint64_t(adr_immediate(w.adrp) << 12);
    return page + ldr_offset;
}

// Walks the text in word steps and skips FDE ranges. A candidate needs 16 readable bytes and a
// slot listed among the image's patched sites, which binary_search requires to be sorted. A stub's
// target is the slot's value, or 0 when the slot cannot be read.
void scan_plt_stubs(const LinkedImage& image, ModuleScan& scan, std::vector<PltStub>& stubs) {
    std::span<const std::uint8_t> bytes = scan.image();
    std::uint64_t k = scan.text_start;
    // Written as a difference so that k near the end cannot wrap.
    while (k <= scan.text_end && scan.text_end - k >= 16) {
        if (const Fde* fde = fde_containing(scan, k)) {
            // Records of odd length must not move the scan off the word grid.
            k = saturating_add(fde->end, 3) & ~std::uint64_t(3);
            continue;
        }
        const std::uint8_t* at = image_bytes_at(bytes, scan.base(), k, 16);
        if (!at) {
            k += 4;
            continue;
        }
        StubWords words;
        std::memcpy(&words, at, 16);
        auto slot = stub_slot(words, k);
        if (!slot || !std::binary_search(image.patched.begin(), image.patched.end(), *slot)) {
            k += 4;
            continue;
        }
        std::uint64_t target = 0;
        if (auto slot_bytes = loader::guest_bytes(image, *slot, 8))
            std::memcpy(&target, slot_bytes->data(), 8);
        stubs.push_back({k, *slot, target});
        scan.stub_starts.insert(k);
        k += 16;
    }
}

// ---------------------------------------------------------------------------
// Phases 2 to 5: entries of FDE functions and seeds in the gaps.

Result<void> add_landing_pads(ModuleScan& scan, std::uint64_t& landing_pads) {
    for (std::size_t i = 0; i < scan.fdes.size(); ++i) {
        const Fde& fde = scan.fdes[i];
        scan.fde_entries[i].push_back(fde.start);
        if (!fde.lsda) continue;
        auto pads = parse_lsda(scan.image(), fde.start - scan.base(), *fde.lsda);
        if (!pads) return tl::unexpected(pads.error());
        for (std::uint64_t pad_offset : *pads) {
            std::uint64_t pad = pad_offset + scan.base();
            if (pad < fde.start || pad >= fde.end)
                return fail(fmt::format("landing pad {:#x} lies outside its function {:#x}", pad,
                                        fde.start));
            add_unique(scan.fde_entries[i], pad);
            ++landing_pads;
        }
    }
    return {};
}

void seed_from_symbols(ModuleScan& scan) {
    for (const loader::Symbol& symbol : scan.module->module.symbols) {
        // Symbols with section 0 are skipped; the rest are rebased, and only those landing in the
        // gap become seeds.
        if (symbol.section == 0) continue;
        std::uint64_t address = symbol.value + scan.base();
        if (in_gap(scan, address)) scan.gap_seeds.insert(address);
    }
}

void seed_from_pointers(const LinkedImage& image, std::vector<ModuleScan>& scans,
                        std::uint64_t& pointer_entries) {
    // Each patched 8-byte slot is read as a possible code address and given to the first module
    // whose text holds it. Inside an FDE it adds an entry unless it is the FDE's start, and only
    // new entries are counted. In the gap it becomes a seed; on a stub it is ignored.
    for (std::uint64_t site : image.patched) {
        auto bytes = loader::guest_bytes(image, site, 8);
        if (!bytes) continue;
        std::uint64_t value;
        std::memcpy(&value, bytes->data(), 8);
        auto holder = std::find_if(scans.begin(), scans.end(), [&](const ModuleScan& scan) {
            return value >= scan.text_start && value < scan.text_end;
        });
        if (holder == scans.end()) continue;
        if (const Fde* fde = fde_containing(*holder, value)) {
            if (value == fde->start) continue;
            auto& entries = holder->fde_entries[std::size_t(fde - holder->fdes.data())];
            if (add_unique(entries, value)) ++pointer_entries;
        } else if (in_gap(*holder, value)) {
            holder->gap_seeds.insert(value);
        }
    }
}

// Targets of B, conditional branches and BL in FDE code that lead into the gap become seeds;
// unreadable words are skipped.
void seed_from_fde_branches(ModuleScan& scan) {
    for (const Fde& fde : scan.fdes) {
        for (std::uint64_t offset = 0; offset < fde.length; offset += 4) {
            std::uint64_t address = fde.start + offset;
            auto word = word_at(scan.image(), scan.base(), address);
            if (!word) continue;
            BranchInfo branch = classify_branch(*word, address);
            bool direct = branch.cls == BranchClass::Branch ||
                          branch.cls == BranchClass::CondBranch || branch.cls == BranchClass::Call;
            if (direct && in_gap(scan, branch.target)) scan.gap_seeds.insert(branch.target);
        }
    }
}

// ---------------------------------------------------------------------------
// Phase 6: assembly functions, followed from the seeds and merged with a union-find.

class AssemblyFinder {
  public:
    explicit AssemblyFinder(ModuleScan& scan) : scan_(scan) {}

    Result<void> run(std::uint64_t& non_code_refs) {
        // Seeds come off the back, highest address first. follow can push more seeds from calls
        // and ADR targets, and taken lets each seed run only once.
        std::vector<std::uint64_t> seeds(scan_.gap_seeds.begin(), scan_.gap_seeds.end());
        std::unordered_set<std::uint64_t> taken;
        while (!seeds.empty()) {
            std::uint64_t seed = seeds.back();
            seeds.pop_back();
            if (!taken.insert(seed).second) continue;
            // A seed already reached from another seed becomes one more entry of that group,
            // without a node of its own.
            if (nodes_.contains(seed)) {
                entry_list_.push_back(seed);
                continue;
            }
            if (!is_code_word(*scan_.module, seed)) {
                ++non_code_refs;
                continue;
            }
            auto followed = follow(seed, seeds);
            if (!followed) return followed;
        }
        return group();
    }

  private:
    // Path halving: with parents [0, 0, 1, 2], root(3) repoints 3 to 1 and 1 to 0, and returns 0.
    std::uint32_t root(std::uint32_t node) {
        while (parent_[node] != node) {
            parent_[node] = parent_[parent_[node]];
            node = parent_[node];
        }
        return node;
    }

    Result<void> follow(std::uint64_t seed, std::vector<std::uint64_t>& seeds) {
        auto node = std::uint32_t(parent_.size());
        parent_.push_back(node);
        entry_list_.push_back(seed);
        std::vector<std::uint64_t> work{seed};
        while (!work.empty()) {
            std::uint64_t a = work.back();
            work.pop_back();
            // The walk stays in the gap: branches into FDE functions or stubs are not followed.
            if (!in_gap(scan_, a)) continue;
            if (auto known = nodes_.find(a); known != nodes_.end()) {
                // Reaching code that another seed already owns joins the two sets instead of
                // walking that code again.
                parent_[root(known->second)] = root(node);
                continue;
            }
            auto word = word_at(scan_.image(), scan_.base(), a);
            BranchInfo branch = classify_branch(word.value_or(0), a);
            // Unlike a seed, a word reached while following must be readable and decode, or
            // discovery fails; traps pass even when the decoder refuses them.
            if (!word || (!decode_a64(*word) && branch.cls != BranchClass::Trap))
                return fail(fmt::format(
                    "assembly reached from {:#x} runs into undecodable word at {:#x}", seed, a));
            nodes_.emplace(a, node);
            switch (branch.cls) {
                case BranchClass::Branch:
                case BranchClass::CondBranch: work.push_back(branch.target); break;
                // A call starts another function, so its target becomes a seed rather than part of
                // this walk.
                case BranchClass::Call:
                    if (in_gap(scan_, branch.target)) seeds.push_back(branch.target);
                    break;
                default: break;
            }
            // A word matching this ADR pattern adds its PC-relative target as a seed.
            if ((*word & 0x9f000000) == 0x10000000) {
                std::uint64_t target = a + std::uint64_t(adr_immediate(*word));
                if (in_gap(scan_, target)) seeds.push_back(target);
            }
            // Branch, IndirectBranch, Return and Trap have no fall-through; conditional branches,
            // calls and other words go on to the next word.
            bool ends_flow = branch.cls == BranchClass::Branch ||
                             branch.cls == BranchClass::IndirectBranch ||
                             branch.cls == BranchClass::Return || branch.cls == BranchClass::Trap;
            if (!ends_flow) work.push_back(a + 4);
        }
        return {};
    }

    struct Group {
        bool used = false;
        std::uint64_t lowest = 0, highest = 0;
        std::vector<std::uint64_t> entries;
    };

    // Each root collects its nodes' lowest and highest addresses and its entries. The group
    // becomes one function from lowest to highest + 4 and fails if any word between lies outside
    // the gap. Lowest 0x2000 and highest 0x200c give a length of 0x10.
    Result<void> group() {
        std::vector<Group> groups(parent_.size());
        for (const auto& [address, node] : nodes_) {
            Group& g = groups[root(node)];
            if (!g.used) g = {true, address, address, {}};
            g.lowest = std::min(g.lowest, address);
            g.highest = std::max(g.highest, address);
        }
        // Every seed here is a node: followed seeds were inserted by follow, and the others were
        // found in nodes_.
        for (std::uint64_t seed : entry_list_) {
            auto known = nodes_.find(seed);
            if (known == nodes_.end()) internal_failure("no entry found for key");
            Group& g = groups[root(known->second)];
            if (!g.used) internal_failure("entry is owned");
            g.entries.push_back(seed);
        }
        for (Group& g : groups) {
            if (!g.used) continue;
            std::sort(g.entries.begin(), g.entries.end());
            g.entries.erase(std::unique(g.entries.begin(), g.entries.end()), g.entries.end());
            for (std::uint64_t a = g.lowest; a <= g.highest; a += 4)
                if (!in_gap(scan_, a))
                    return fail(fmt::format("assembly at {:#x}..{:#x} spans covered code at {:#x}",
                                            g.lowest, g.highest + 4, a));
            scan_.assembly.push_back(
                {std::move(g.entries), g.lowest, g.highest + 4 - g.lowest, false});
        }
        return {};
    }

    ModuleScan& scan_;
    // Each instruction maps to the node of the seed that first reached it.
    std::map<std::uint64_t, std::uint32_t> nodes_;  // instruction address -> node
    std::vector<std::uint32_t> parent_;
    std::vector<std::uint64_t> entry_list_;
};

// ---------------------------------------------------------------------------
// Phase 7: the sorted, checked function list.

Result<std::vector<FunctionRange>> assemble(std::vector<ModuleScan>& scans) {
    // FDE functions take their entries sorted, moved out of the scans. stable_sort keeps functions
    // with equal starts in this order, and any start before the previous function's saturated end
    // fails.
    std::vector<FunctionRange> functions;
    for (ModuleScan& scan : scans) {
        for (std::size_t i = 0; i < scan.fdes.size(); ++i) {
            std::vector<std::uint64_t>& entries = scan.fde_entries[i];
            std::sort(entries.begin(), entries.end());
            functions.push_back({std::move(entries), scan.fdes[i].start, scan.fdes[i].length, true});
        }
        for (FunctionRange& range : scan.assembly) functions.push_back(std::move(range));
    }
    std::stable_sort(functions.begin(), functions.end(),
                     [](const FunctionRange& a, const FunctionRange& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < functions.size(); ++i) {
        const FunctionRange& earlier = functions[i - 1];
        if (functions[i].start < saturating_add(earlier.start, earlier.len))
            return fail(fmt::format("functions at {:#x} and {:#x} overlap", earlier.start,
                                    functions[i].start));
    }
    return functions;
}

}  // namespace

Result<DiscoveryResult> discover_functions(const LinkedImage& image) {
    DiscoveryResult result;
    std::vector<ModuleScan> scans;
    scans.reserve(image.modules.size());
    for (const LinkedModule& module : image.modules) {
        auto scan = read_unwind_records(module);
        if (!scan) return tl::unexpected(scan.error());
        scans.push_back(std::move(*scan));
        // Stubs are scanned right after each module's FDEs are read, since in_gap needs both.
        scan_plt_stubs(image, scans.back(), result.plt_stubs);
    }
    for (ModuleScan& scan : scans) {
        // Landing pads are added before pointer seeding, so add_unique keeps a pointer to a pad
        // from being counted again.
        auto pads = add_landing_pads(scan, result.landing_pads);
        if (!pads) return tl::unexpected(pads.error());
    }
    for (ModuleScan& scan : scans) seed_from_symbols(scan);
    // Runs once for all modules, because a pointer may lead into any module's text.
    seed_from_pointers(image, scans, result.pointer_entries);
    for (ModuleScan& scan : scans) seed_from_fde_branches(scan);
    for (ModuleScan& scan : scans) {
        auto found = AssemblyFinder(scan).run(result.non_code_refs);
        if (!found) return tl::unexpected(found.error());
    }
    auto functions = assemble(scans);
    if (!functions) return tl::unexpected(functions.error());
    result.functions = std::move(*functions);
    return result;
}

// Needs functions ascending by start and non-overlapping, as assemble returns them. The previous
// range has start <= address, so the subtraction cannot wrap. With start 0x1000 and len 0x20,
// 0x101c finds the range and 0x1020 does not.
const FunctionRange* function_at(std::span<const FunctionRange> functions, std::uint64_t address) {
    auto after = std::upper_bound(functions.begin(), functions.end(), address,
                                  [](std::uint64_t a, const FunctionRange& f) { return a < f.start; });
    if (after == functions.begin()) return nullptr;
    const FunctionRange& range = *std::prev(after);
    return address - range.start < range.len ? &range : nullptr;
}

}  // namespace vantorel::analysis
