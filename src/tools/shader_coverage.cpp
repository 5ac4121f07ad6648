// `shader-coverage`: the inventory and its translations, the shader cache, the
// placement of jump-table data, the option variants play used, and the programs
// play used that data.zip lacks.
#include "tools/shader_coverage.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/output.hpp"
#include "loader/exefs.hpp"
#include "tools/handlers.hpp"

namespace vantorel::tools {
namespace {

using gpu::ProgramKey;
using gpu::Stage;

// Stage values are used directly as indices into StageCounts, so each must be below this count;
// stage_at turns an index back into a stage.
constexpr std::size_t kStages = 6;
// The build name under which this build's game program writes its cache.
constexpr std::string_view kThisBuild = "1106f53a6b025f35";
// anywhere_bases stops after this many hits and tries every fourth byte; needle_of takes at most
// kNeedleBytes of a played program to search for in the modules.
constexpr std::size_t kAnywhereHits = 4;
constexpr std::uint64_t kAnywhereStep = 4;
constexpr std::size_t kNeedleBytes = 128;

using StageCounts = std::array<std::uint64_t, kStages>;
using VariantSet = std::unordered_set<gpu::TranslateOptions, gpu::TranslateOptionsHash>;

std::size_t stage_index(Stage stage) { return static_cast<std::size_t>(stage); }
Stage stage_at(std::size_t index) { return static_cast<Stage>(index); }
bool is_graphics(Stage stage) { return stage != Stage::Compute; }

// Formats straight onto the end of out, so the report grows in one string without temporaries.
template <class... Args>
void append(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// Items joined by `separator`, each written by `write(out, item)`.
template <class Range, class Write>
std::string joined(const Range& items, std::string_view separator, Write write) {
    // No separator goes before the first item, and an empty range gives an empty string.
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += separator;
        first = false;
        write(out, item);
    }
    return out;
}

// "{stage} {count}" for each stage with a count, in stage order.
std::string stage_list(const StageCounts& counts) {
    // Stages with a zero count are left out, so all zeros give an empty list.
    std::vector<std::size_t> present;
    for (std::size_t s = 0; s < kStages; ++s)
        if (counts[s] != 0) present.push_back(s);
    return joined(present, ", ", [&](std::string& out, std::size_t s) {
        append(out, "{} {}", gpu::stage_name(stage_at(s)), counts[s]);
    });
}

// Placement rules: where a program's jump-table data may lie. Each names a byte
// area of the blob and a data base within it.
struct PlacementRule {
    std::string_view name;
    bool trailing;  // the blob's trailing data, else its program area
    // Gives the offset, inside the chosen area, at which the tables' data is read.
    std::uint64_t (*base)(const gpu::ShaderProgram& program);
};

// The order matters: hits in jump_table_lines is indexed by it, and entry 0 also gives the data
// offset printed for each program. end256 rounds the code size up to a multiple of 256: code of
// 300 bytes reads at 512, code of 256 at 256.
constexpr PlacementRule kRules[] = {
    {"data", false, [](const gpu::ShaderProgram& p) { return gpu::jump_table_data_base(p); }},
    {"end", false, [](const gpu::ShaderProgram& p) { return std::uint64_t{p.code.size()}; }},
    {"section", false, [](const gpu::ShaderProgram&) { return std::uint64_t{0}; }},
    {"end256", false,
     [](const gpu::ShaderProgram& p) { return (std::uint64_t{p.code.size()} + 255) & ~std::uint64_t{255}; }},
    {"control", true, [](const gpu::ShaderProgram&) { return std::uint64_t{0}; }},
};
constexpr std::size_t kRuleCount = std::size(kRules);

// Tests placements of one program's tables against its sets in play: whether the
// tables, read at a data base of an area, reach exactly one of the sets. An index
// that no set holds ends a test at once, so a wrong base costs an entry or two.
class PlacementTest {
public:
    PlacementTest(std::span<const gpu::ShaderJumpTable> tables, std::uint64_t code_size, const TargetSets& sets)
        : tables_(tables), code_size_(code_size), sets_(sets), known_(indices(code_size)), seen_(known_.size()) {
        for (const auto& set : sets)
            for (std::uint64_t index : set)
                if (index < known_.size()) known_[index] = true;
    }

    // Walks every jump target, collecting distinct indices in first-seen order and giving up at
    // the first one no set holds; what remains must equal a whole set once sorted. Example:
    // targets 3, 1, 3 give found_ 3, 1, sorted to 1, 3, which is a hit only if {1, 3} is itself
    // one of the sets.
    bool reproduces(std::uint64_t data_base, gpu::ByteView area) {
        const auto views = gpu::jump_table_data_views(tables_, data_base, area);
        found_.clear();
        bool possible = true;
        gpu::for_each_jump_target(tables_, std::span<const gpu::ByteView>(views), code_size_, [&](std::uint64_t i) {
            if (!known_[i]) {
                possible = false;
                return false;
            }
            if (!seen_[i]) {
                seen_[i] = true;
                found_.push_back(i);
            }
            return true;
        });
        // seen_ is cleared from found_ before any return, including after an early stop, because
        // the same test is reused for every rule and base.
        for (std::uint64_t i : found_) seen_[i] = false;
        if (!possible) return false;
        std::sort(found_.begin(), found_.end());
        return sets_.contains(found_);
    }

private:
    // Every index a table can reach lies below this.
    static std::size_t indices(std::uint64_t code_size) { return static_cast<std::size_t>((code_size + 15) / 16); }

    std::span<const gpu::ShaderJumpTable> tables_;
    std::uint64_t code_size_;
    const TargetSets& sets_;
    std::vector<bool> known_;  // the indices some set holds
    std::vector<bool> seen_;   // the indices of `found_`
    std::vector<std::uint64_t> found_;
};

// What the translations gave, by key.
struct Translations {
    StageCounts translated{};
    std::vector<std::pair<ProgramKey, Stage>> failed;
    // Per stage, how many translated programs have each binding count.
    std::map<Stage, std::map<std::size_t, std::uint64_t>> uniforms;  // bindings to programs
    // Points into the outcomes of the CoverageInputs these were gathered from, which must outlive
    // this struct.
    std::map<ProgramKey, const std::vector<gpu::ShaderJumpTable>*> tables;
};

Translations gather_translations(const CoverageInputs& in) {
    Translations t;
    for (const auto& [key, program] : in.inventory) {
        const auto found = in.translations.find(key);
        // A program with no outcome at all counts as failed, the same as one whose translation
        // failed.
        if (found == in.translations.end() || !found->second.translated) {
            t.failed.emplace_back(key, program.stage);
            continue;
        }
        ++t.translated[stage_index(program.stage)];
        ++t.uniforms[program.stage][found->second.uniforms];
        if (!found->second.jump_tables.empty()) t.tables.emplace(key, &found->second.jump_tables);
    }
    return t;
}

void translation_lines(const CoverageInputs& in, const Translations& t, std::string& out) {
    StageCounts programs{};
    std::uint64_t blobs = 0;
    for (const auto& [key, program] : in.inventory) {
        blobs += program.blobs;
        ++programs[stage_index(program.stage)];
    }
    append(out, "data.zip     {} blobs, {} distinct programs: {}\n", blobs, in.inventory.size(), stage_list(programs));
    // The translated total is the inventory less the failures, since gather_translations puts each
    // program on exactly one side.
    append(out, "translated   {}: {}\n", in.inventory.size() - t.failed.size(), stage_list(t.translated));
    append(out, "not          {}: {}\n", t.failed.size(),
           joined(t.failed, ", ", [](std::string& o, const std::pair<ProgramKey, Stage>& f) {
               append(o, "{:016x} {}", f.first, gpu::stage_name(f.second));
           }));
    for (const auto& [stage, counts] : t.uniforms)
        append(out, "uniforms     {}: {}\n", gpu::stage_name(stage),
               joined(counts, ", ", [](std::string& o, const auto& c) { append(o, "{}: {}", c.first, c.second); }));
}

void cache_line(const gpu::ShaderCache& cache, std::string& out) {
    // Views into the cache's entries; the set counts distinct build names.
    std::set<std::string_view> builds;
    for (const auto& entry : cache.entries) builds.insert(entry.build);
    append(out,
           "cache        {} entries read from {} builds ({} unread: older builds' types, or damaged); "
           "this build is {}\n",
           cache.entries.size(), builds.size(), cache.unread, kThisBuild);
}

void jump_table_lines(const CoverageInputs& in, const Translations& t, std::string& out) {
    std::map<ProgramKey, TargetSets> in_play;
    // Each cache entry with jump targets adds its target list as one set in play for that program
    // key.
    for (const auto& entry : in.cache.entries)
        if (entry.options.jump_targets)
            in_play[entry.key].emplace(entry.options.jump_targets->begin(), entry.options.jump_targets->end());

    StageCounts with_tables{};
    // Every key of t.tables came from the inventory, so at finds it.
    for (const auto& [key, tables] : t.tables) ++with_tables[stage_index(in.inventory.at(key).stage)];
    append(out, "jump tables  {} programs with tables: {}\n", t.tables.size(), stage_list(with_tables));

    std::array<std::uint64_t, kRuleCount> hits{};
    std::uint64_t drawn = 0, never_drawn = 0;
    for (const auto& [key, tables] : t.tables) {
        const auto sets = in_play.find(key);
        // A program with tables that play never translated with jump targets cannot be tested, and
        // it only counts as never drawn.
        if (sets == in_play.end()) {
            ++never_drawn;
            continue;
        }
        ++drawn;
        const gpu::ShaderProgram& program = in.inventory.at(key);
        const std::uint64_t c = program.code.size();
        PlacementTest test(*tables, c, sets->second);
        std::string rules;
        for (std::size_t r = 0; r < kRuleCount; ++r) {
            const gpu::ByteView area = kRules[r].trailing ? program.trailing : program.program;
            // The same test is reused for each rule, and a bool adds 1 to that rule's hits.
            const bool hit = test.reproduces(kRules[r].base(program), area);
            hits[r] += hit;
            append(rules, " {}={}", kRules[r].name, hit ? "yes" : "no");
        }
        const auto bases = anywhere_bases(program, *tables, sets->second);
        const std::string anywhere =
            bases.empty() ? "none"
                          : joined(bases, " ", [&](std::string& o, std::uint64_t b) { append(o, "end+{:#x}", b - c); });
        append(out, "  {:016x} {}: {} tables, {} sets in play, data at end+{:#x};{}; anywhere: {}\n", key,
               gpu::stage_name(program.stage), tables->size(), sets->second.size(), kRules[0].base(program) - c, rules,
               anywhere);
    }
    std::string rule_hits;
    for (std::size_t r = 0; r < kRuleCount; ++r)
        append(rule_hits, "{}{} {}", r == 0 ? "" : ", ", kRules[r].name, hits[r]);
    append(out, "  rules, of {} programs play drew ({} never drawn): {}\n", drawn, never_drawn, rule_hits);
}

// Every program play used, with the options it was translated with.
struct PlayedProgram {
    Stage stage = Stage::Compute;
    // Points into the cache entry, so the cache must outlive the map gather_played returns.
    const std::vector<std::uint8_t>* code = nullptr;  // the first entry's
    VariantSet variants;
};

std::map<ProgramKey, PlayedProgram> gather_played(const gpu::ShaderCache& cache) {
    std::map<ProgramKey, PlayedProgram> played;
    for (const auto& entry : cache.entries) {
        // The first entry for a key fixes the stage and code. Later entries only add their
        // options, and equal options count as one variant.
        auto [it, fresh] = played.try_emplace(entry.key);
        if (fresh) {
            it->second.stage = entry.stage;
            it->second.code = &entry.code;
        }
        it->second.variants.insert(entry.options);
    }
    return played;
}

void play_line(const CoverageInputs& in, const std::map<ProgramKey, PlayedProgram>& played, std::string& out) {
    StageCounts programs{}, in_zip{}, variants{};
    for (const auto& [key, p] : played) {
        const std::size_t s = stage_index(p.stage);
        ++programs[s];
        // A bool adds 1 when the played program is also in the inventory.
        in_zip[s] += in.inventory.contains(key);
        variants[s] += p.variants.size();
    }
    std::vector<std::size_t> present;
    for (std::size_t s = 0; s < kStages; ++s)
        if (programs[s] != 0) present.push_back(s);
    const std::string stages = joined(present, ", ", [&](std::string& o, std::size_t s) {
        append(o, "{} {} ({} in data.zip, {} variants)", gpu::stage_name(stage_at(s)), programs[s], in_zip[s],
               variants[s]);
    });
    append(out, "play         {} programs: {}\n", played.size(), stages);
}

// The generic outputs a vertex program's SPH declares; none for code shorter than an SPH.
std::set<std::uint8_t> written_outputs(const std::vector<std::uint8_t>& code) {
    std::set<std::uint8_t> written;
    // Without an SPH the set stays empty, so every output a variant interpolates counts as
    // unwritten.
    const auto sph = gpu::program_sph(0, code);
    if (!sph) return written;
    const gpu::OutputMap map = gpu::sph_output_map(*sph);
    for (std::size_t a = 0; a < map.size(); ++a)
        if (map[a] != 0) written.insert(static_cast<std::uint8_t>(a));
    return written;
}

void vertex_lines(const std::map<ProgramKey, PlayedProgram>& played, std::string& out) {
    std::uint64_t variants = 0, mismatched = 0, mismatched_programs = 0;
    std::uint64_t int_variants = 0, int_programs = 0, most_masks = 0;
    std::map<std::uint8_t, std::uint64_t> clip_masks;
    for (const auto& [key, p] : played) {
        if (p.stage != Stage::Vertex) continue;
        const std::set<std::uint8_t> written = written_outputs(*p.code);
        bool any_mismatch = false, any_int = false;
        std::set<std::map<std::uint8_t, bool>> masks;
        for (const gpu::TranslateOptions& v : p.variants) {
            ++variants;
            // A variant mismatches when its interpolation names an output the SPH does not declare
            // as written.
            const bool mismatch = std::any_of(v.output_interpolation.begin(), v.output_interpolation.end(),
                                              [&](const auto& o) { return !written.contains(o.first); });
            mismatched += mismatch;
            any_mismatch = any_mismatch || mismatch;
            int_variants += !v.int_attributes.empty();
            any_int = any_int || !v.int_attributes.empty();
            // Clip masks are counted over all vertex variants together. masks holds only this
            // program's distinct integer-attribute maps, so three variants with two equal maps
            // give 2 toward most_masks.
            ++clip_masks[v.clip_mask];
            masks.insert(v.int_attributes);
        }
        mismatched_programs += any_mismatch;
        int_programs += any_int;
        most_masks = std::max<std::uint64_t>(most_masks, masks.size());
    }
    append(out, "vertex       {} variants; their pixel program reads a varying they do not write: {} ({} programs)\n",
           variants, mismatched, mismatched_programs);
    append(out,
           "             integer attributes: {} variants ({} programs, at most {} masks for one); clip planes: {}\n",
           int_variants, int_programs, most_masks,
           joined(clip_masks, ", ", [](std::string& o, const auto& m) { append(o, "{:#04x} {}", m.first, m.second); }));
}

void compute_lines(const std::map<ProgramKey, PlayedProgram>& played, std::string& out) {
    for (const auto& [key, p] : played) {
        if (p.stage != Stage::Compute) continue;
        std::set<std::string> texts;
        // Each variant is summed up as workgroup size, shared bytes and the counts of image
        // formats and texture types. Equal summaries merge in the set, so fewer texts than
        // variants can show.
        for (const gpu::TranslateOptions& v : p.variants)
            texts.insert(fmt::format("[{}, {}, {}]/{}/{}/{}", v.workgroup_size[0], v.workgroup_size[1],
                                     v.workgroup_size[2], v.shared_bytes, v.image_formats.size(),
                                     v.texture_types.size()));
        append(out, "compute      {:016x} {}: {} variants: {}\n", key, gpu::stage_name(p.stage), p.variants.size(),
               joined(texts, " ", [](std::string& o, const std::string& t) { o += t; }));
    }
}

// The start of a program's instructions: after the SPH of a graphics program (empty
// when the code is no longer than it), at most 128 bytes.
gpu::ByteView needle_of(const PlayedProgram& p) {
    gpu::ByteView code(*p.code);
    // Graphics code skips its SPH, and code too short for one gives an empty needle; compute code
    // is searched from its start. A 1000-byte vertex program yields the 128 bytes after the SPH.
    if (is_graphics(p.stage)) code = code.size() < gpu::kSphSize ? gpu::ByteView{} : code.subspan(gpu::kSphSize);
    return code.first(std::min(code.size(), kNeedleBytes));
}

// "{module}+{offset:#x}" for every occurrence, overlapping ones included, module by
// module in load order; "no" when there is none.
std::string places(const loader::LinkedImage& image, gpu::ByteView needle) {
    // An empty needle would match at every offset, so it reports no place at all.
    if (needle.empty()) return "no";
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
    std::string out;
    for (const loader::LinkedModule& m : image.modules) {
        const std::vector<std::uint8_t>& bytes = m.module.image;
        for (auto at = bytes.begin();;) {
            const auto found = std::search(at, bytes.end(), searcher);
            if (found == bytes.end()) break;
            append(out, "{}{}+{:#x}", out.empty() ? "" : " ", m.name, found - bytes.begin());
            // Resuming one byte after a match keeps overlapping occurrences. Offsets are from the
            // start of each module's image.
            at = found + 1;
        }
    }
    return out.empty() ? "no" : out;
}

void missing_lines(const CoverageInputs& in, const std::map<ProgramKey, PlayedProgram>& played,
                   const loader::LinkedImage* image, std::string& out) {
    std::vector<ProgramKey> missing;
    for (const auto& [key, p] : played)
        if (!in.inventory.contains(key)) missing.push_back(key);
    append(out, "not in data.zip: {}\n", missing.size());
    for (ProgramKey key : missing) {
        const PlayedProgram& p = played.at(key);
        append(out, "  {:016x} {}: {} bytes, {} variants; in the modules: {}\n", key, gpu::stage_name(p.stage),
               p.code->size(), p.variants.size(), image ? places(*image, needle_of(p)) : "not looked for");
    }
}

}  // namespace

TranslationOutcome translation_outcome(const gpu::TranslateResult& result) {
    // A failed translation gives a default outcome. Otherwise the binding count is the constant
    // buffers plus one when swizzles are used, so 2 buffers with swizzles give 3, and no jump
    // tables give an empty list.
    if (!result) return {};
    return {true, result->cbufs.size() + (result->uses_swizzles ? 1 : 0),
            result->jump_tables.value_or(std::vector<gpu::ShaderJumpTable>{})};
}

gpu::TranslateOptions coverage_options(Stage stage) {
    gpu::TranslateOptions options;
    // Compute programs get a 32×1×1 workgroup; the other stages keep the default options.
    if (stage == Stage::Compute) options.workgroup_size = {32, 1, 1};
    return options;
}

std::vector<std::uint64_t> anywhere_bases(const gpu::ShaderProgram& program,
                                          std::span<const gpu::ShaderJumpTable> tables, const TargetSets& sets) {
    std::vector<std::uint64_t> bases;
    const std::uint64_t c = program.code.size();
    PlacementTest test(tables, c, sets);
    // Tries every fourth byte from the code end to the end of the program area, stopping after
    // four hits: code of 0x100 bytes in an area of 0x140 tries 0x100, 0x104, and so on up to
    // 0x13c.
    for (std::uint64_t base = c; base < program.program.size() && bases.size() < kAnywhereHits; base += kAnywhereStep)
        if (test.reproduces(base, program.program)) bases.push_back(base);
    return bases;
}

CoverageReport coverage_report(const CoverageInputs& in) {
    CoverageReport report;
    std::string& out = report.text;
    const Translations translations = gather_translations(in);
    translation_lines(in, translations, out);
    cache_line(in.cache, out);
    jump_table_lines(in, translations, out);
    const auto played = gather_played(in.cache);
    play_line(in, played, out);
    vertex_lines(played, out);
    compute_lines(played, out);
    // modules is absent when no ExeFS was given, which only skips the search. A load that failed
    // ends the report here with its error, without the missing-programs section.
    if (in.modules && !*in.modules) {
        report.error = in.modules->error();
        return report;
    }
    missing_lines(in, played, in.modules ? &**in.modules : nullptr, out);
    return report;
}

Outcome run_shader_coverage(const ShaderCoverage& args) {
    CoverageInputs in;
    auto inventory = gpu::inventory_shader_blobs(args.zip);
    if (!inventory) return tl::unexpected(inventory.error());
    in.inventory = std::move(*inventory);
    // Every inventory program is translated once, with its stage's options, before the report is
    // built.
    for (const auto& [key, program] : in.inventory)
        in.translations.emplace(
            key, translation_outcome(gpu::emit_wgsl_module(program.code, coverage_options(program.stage))));
    in.cache = gpu::read_shader_cache(args.cache);
    if (args.exefs) in.modules = loader::load_exefs(*args.exefs);
    const CoverageReport report = coverage_report(in);
    write_or_die(stdout, report.text);
    // The report is printed before a module error is returned, so its earlier sections still show.
    if (report.error) return tl::unexpected(*report.error);
    return true;
}

}  // namespace vantorel::tools
