// `shaders`: takes stock of every shader blob of a data.zip: blobs by stage,
// programs with and without their closing self-branch, instructions by opcode and
// stage, and how well the decoder covers each opcode; with --samples, real words
// of each opcode written one file per opcode.
#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/output.hpp"
#include "gpu/precompile.hpp"
#include "gpu/program_framing.hpp"
#include "gpu/sass.hpp"
#include "tools/handlers.hpp"

namespace vantorel::tools {
namespace {

// Per-stage counters are indexed by the stage's enumerator value, so the six report columns follow
// that value's order.
constexpr std::size_t kStages = 6;
// One OpcodeStats slot for each value that w.opcode() can return; the report prints each opcode as
// three hex digits.
constexpr std::size_t kOpcodes = 4096;
// Distinct words kept per opcode for --samples; words after this many are counted but not kept.
constexpr std::size_t kMaxSamples = 400;
// Only this many names of programs without the closing self-branch are printed, though all of them
// are counted.
constexpr std::size_t kNamesShown = 8;

// Folds both 64-bit halves of a word into one hash, so the sampled set can tell whole 128-bit
// words apart.
struct WordHash {
    std::size_t operator()(const gpu::InstructionWord& w) const {
        return std::hash<std::uint64_t>{}(w.lo * 0x9e3779b97f4a7c15ull ^ w.hi);
    }
};

// `first` is the opcode's first word; `varying` collects every bit that differed from it in any
// later word. For example, first lo 0x10 and a later lo 0x13 set varying lo to 0x03.
struct OpcodeStats {
    std::array<std::uint64_t, kStages> counts{};
    bool seen = false;
    gpu::InstructionWord first{};
    gpu::SassMask varying{};
    std::uint64_t undecoded = 0;
    std::vector<std::string> samples;
    std::unordered_set<gpu::InstructionWord, WordHash> sampled;

    std::uint64_t total() const {
        std::uint64_t sum = 0;
        for (auto c : counts) sum += c;
        return sum;
    }
};

struct Inventory {
    std::uint64_t blobs = 0;
    std::array<std::uint64_t, kStages> stage_blobs{};
    std::vector<std::string> without_end;
    std::uint64_t instructions = 0;
    std::uint64_t padding = 0;
    std::vector<OpcodeStats> opcodes = std::vector<OpcodeStats>(kOpcodes);
};

void count_instruction(Inventory& inv, const gpu::InstructionWord& w, gpu::Stage stage, std::size_t offset,
                       const std::string& entry, bool samples) {
    ++inv.instructions;
    OpcodeStats& op = inv.opcodes[w.opcode()];
    ++op.counts[static_cast<std::size_t>(stage)];
    // The first word only records the reference, so a single occurrence leaves `varying` at zero.
    if (!op.seen) {
        op.seen = true;
        op.first = w;
    } else {
        op.varying.lo |= w.lo ^ op.first.lo;
        op.varying.hi |= w.hi ^ op.first.hi;
    }
    if (!gpu::decode_sass(w)) ++op.undecoded;
    // The size check comes before the insert, so once the cap is hit no more words go into
    // `sampled`. A repeated word fails the insert and takes no slot.
    if (samples && op.samples.size() < kMaxSamples && op.sampled.insert(w).second)
        op.samples.push_back(
            fmt::format("{} {} {:#06x} {:016x}{:016x}", entry, gpu::stage_name(stage), offset, w.hi, w.lo));
}

void count_blob(Inventory& inv, const std::string& entry, std::span<const std::uint8_t> program, bool samples) {
    ++inv.blobs;
    // The stage is read from the header before the end is looked for, so a blob without an end
    // still counts toward its stage.
    const gpu::Stage stage = gpu::sph_stage(program);
    ++inv.stage_blobs[static_cast<std::size_t>(stage)];
    const auto area = gpu::skip_sph(program);
    const auto code = gpu::find_program_end(area);
    // Without the closing self-branch the blob's instructions are not counted at all; it is only
    // named in the report.
    if (!code) {
        inv.without_end.push_back(entry);
        return;
    }
    // Padding is counted in the area that follows the code, up to the first word that is not
    // padding.
    inv.padding += gpu::leading_padding_words(area.subspan(code->size()));
    std::size_t offset = 0;
    for (const gpu::InstructionWord w : gpu::instruction_words(*code)) {
        count_instruction(inv, w, stage, offset, entry, samples);
        offset += gpu::kWordSize;
    }
}

template <class... Args>
void append(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// The report's lines before the samples; false when a line shows a gap.
bool write_report(const Inventory& inv, std::string& out) {
    // Only stages with blobs are listed, comma separated, as in "vertex 3, pixel 5".
    std::string stages;
    for (std::size_t s = 0; s < kStages; ++s) {
        if (inv.stage_blobs[s] == 0) continue;
        append(stages, "{}{} {}", stages.empty() ? "" : ", ", gpu::stage_name(static_cast<gpu::Stage>(s)),
               inv.stage_blobs[s]);
    }
    append(out, "blobs        {}: {}\n", inv.blobs, stages);
    std::string names;
    for (std::size_t i = 0; i < std::min(inv.without_end.size(), kNamesShown); ++i)
        append(names, "{}{}", i == 0 ? "" : " ", inv.without_end[i]);
    append(out, "programs     {} ending in the self-branch, {} without ({})\n", inv.blobs - inv.without_end.size(),
           inv.without_end.size(), names);
    std::vector<std::uint16_t> seen;
    for (std::size_t op = 0; op < kOpcodes; ++op)
        if (inv.opcodes[op].seen) seen.push_back(static_cast<std::uint16_t>(op));
    append(out, "instructions {} in programs, in {} distinct opcodes; {} padding words after them\n",
           inv.instructions, seen.size(), inv.padding);
    out += "opcode    total   vertex  tessctl tesseval geometry pixel   compute\n";
    std::vector<std::uint16_t> rows = seen;
    // Sorted by total, highest first. The stable sort keeps tied opcodes in ascending order,
    // because `seen` was filled in ascending order.
    std::stable_sort(rows.begin(), rows.end(), [&](std::uint16_t a, std::uint16_t b) {
        return inv.opcodes[a].total() > inv.opcodes[b].total();
    });
    for (std::uint16_t op : rows) {
        const auto& c = inv.opcodes[op].counts;
        append(out, "{:#05x} {:>9} {:>8} {:>8} {:>8} {:>8} {:>7} {:>7}\n", op, inv.opcodes[op].total(), c[0], c[1],
               c[2], c[3], c[4], c[5]);
    }
    std::uint64_t undecoded = 0;
    for (std::uint16_t op : seen) undecoded += inv.opcodes[op].undecoded;
    append(out, "decoder      {} of {} instructions decoded ({} not)\n", inv.instructions - undecoded,
           inv.instructions, undecoded);
    // An opcode is a gap when some of its words failed to decode, or when a bit varied between its
    // words but lies outside the decoder's read mask.
    bool complete = true;
    for (std::uint16_t op : seen) {
        const OpcodeStats& stats = inv.opcodes[op];
        const gpu::SassMask mask = gpu::sass_read_mask(op);
        const std::uint64_t lo = stats.varying.lo & ~mask.lo;
        const std::uint64_t hi = stats.varying.hi & ~mask.hi;
        // Example: varying lo 0x0f with read mask lo 0x03 leaves 0x0c, so that opcode is listed
        // with bits 2 and 3.
        if (stats.undecoded == 0 && lo == 0 && hi == 0) continue;
        complete = false;
        append(out, "  {:#05x}: {} not decoded; varying bits not read: {}\n", op, stats.undecoded,
               gpu::bit_ranges_text(lo, hi));
    }
    if (complete) out += "             every opcode decodes, and every varying bit is read\n";
    return complete;
}

// Creates the folder, then writes one file for each opcode that has samples; the first write that
// fails stops the rest.
Result<void> write_samples(const Inventory& inv, const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return tl::unexpected(io_error(error.value()));
    for (std::size_t op = 0; op < kOpcodes; ++op) {
        const auto& lines = inv.opcodes[op].samples;
        if (lines.empty()) continue;
        std::string text = "# entry stage offset word (128 bits, hex, high first)\n";
        for (const std::string& line : lines) {
            text += line;
            text += '\n';
        }
        auto written = write_file(folder / fmt::format("op-{:03x}.txt", op), text);
        if (!written) return written;
    }
    return {};
}

}  // namespace

Outcome run_shaders(const Shaders& args) {
    auto zip = gamedata::read_central_directory(args.zip);
    if (!zip) return tl::unexpected(zip.error());
    const bool samples = args.samples.has_value();
    Inventory inv;
    // Blobs with the shader magic but a header that will not parse are reported and skipped, and
    // they do not count as blobs.
    auto walked = gpu::for_each_shader_blob(*zip, [&](const gamedata::ZipEntry& entry, std::span<const std::uint8_t> blob) {
        const auto parts = gpu::parse_shader_blob(blob);
        if (!parts) {
            print_out("{}: shader magic but a bad header\n", entry.name);
            return;
        }
        count_blob(inv, entry.name, parts->program, samples);
    });
    if (!walked) return tl::unexpected(walked.error());
    std::string report;
    const bool complete = write_report(inv, report);
    write_or_die(stdout, report);
    if (samples) {
        auto written = write_samples(inv, *args.samples);
        if (!written) return tl::unexpected(written.error());
        print_out("samples      up to {} words per opcode in {}\n", kMaxSamples, args.samples->string());
    }
    // Succeeds only when the decoder report has no gap and every blob ended in the self-branch;
    // the samples do not affect this.
    return complete && inv.without_end.empty();
}

}  // namespace vantorel::tools
