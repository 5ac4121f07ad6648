// `gpfifo`: replays a folder of dumped GPFIFO entries through the command
// processor and reports each submit (or, with --bench, times the replay).
#include <dirent.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/debug_text.hpp"
#include "common/files.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "gpu/pushbuf.hpp"
#include "runtime/profile.hpp"
#include "tools/gpfifo.hpp"
#include "tools/handlers.hpp"

namespace vantorel::tools {
namespace {

// Mixes one value in by rotate, xor and multiply. The result depends on the order of the folds.
std::uint64_t fold(std::uint64_t h, std::uint64_t x) { return (std::rotl(h, 5) ^ x) * 0x517CC1B727220A95; }

}  // namespace

// Folds five values per record. Methods from the push buffer fold all ones in place of a macro, so
// they differ from methods of macro 0.
std::uint64_t fold_method_record(std::uint64_t digest, const gpu::MethodRecord& r) {
    digest = fold(digest, r.subchannel);
    digest = fold(digest, r.class_id);
    digest = fold(digest, r.method);
    digest = fold(digest, r.value);
    return fold(digest, r.context.from_macro ? r.context.macro : ~std::uint64_t(0));
}

namespace {

using gpu::GpuEvent;
using gpu::MethodRecord;
using Clock = std::chrono::steady_clock;

// A dump file with the submit and second numbers taken from its name and its full path.
struct SubmitFile {
    std::uint32_t submit = 0;
    std::uint32_t second = 0;
    std::string path;
};

// The submit and second numbers of a dump file name: "submit-S-R" after every
// trailing ".bin" is removed, further '-' pieces ignored.
std::optional<std::pair<std::uint32_t, std::uint32_t>> submit_numbers(std::string_view name) {
    while (name.ends_with(".bin")) name.remove_suffix(4);
    // For example, "submit-12-3-a.bin.bin" loses both ".bin" and splits into submit, 12, 3, a,
    // giving (12, 3). A trailing '-' adds an empty piece.
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t dash = name.find('-', start);
        // When no dash is left, substr with npos takes the rest of the name as the last piece.
        pieces.push_back(name.substr(start, dash == std::string_view::npos ? dash : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // The name needs at least three pieces and an exact "submit" first piece.
    if (pieces.size() < 3 || pieces[0] != "submit") return std::nullopt;
    auto submit = parse_integer<std::uint32_t>(pieces[1]);
    auto second = parse_integer<std::uint32_t>(pieces[2]);
    // A name whose second or third piece does not parse is not a dump file.
    if (!submit || !second) return std::nullopt;
    return std::pair(*submit, *second);
}

// Closes the directory on every return, including the error returns inside the read loop.
struct DirCloser {
    DIR* dir;
    ~DirCloser() {
        if (dir) ::closedir(dir);
    }
};

Result<std::vector<SubmitFile>> list_dump(const std::filesystem::path& folder) {
    DirCloser dir{::opendir(folder.c_str())};
    if (!dir.dir) return tl::unexpected(last_io_error());
    std::vector<SubmitFile> files;
    for (;;) {
        // readdir returns null both at the end and on an error, so errno is cleared first to tell
        // the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.dir);
        if (!entry) {
            if (errno != 0) return tl::unexpected(last_io_error());
            break;
        }
        const std::string_view name = entry->d_name;
        // Names that are not valid UTF-8 are skipped.
        if (!is_valid_utf8(name)) continue;
        if (auto numbers = submit_numbers(name))
            files.push_back(SubmitFile{numbers->first, numbers->second, (folder / std::string(name)).string()});
    }
    // A folder with no matching names is an error, not an empty replay.
    if (files.empty()) return fail(fmt::format("{}: no submit-SSSS-RRRR-*.bin files", folder.string()));
    // Files replay in this order. The path breaks ties between equal numbers so that the order is
    // stable.
    std::sort(files.begin(), files.end(), [](const SubmitFile& a, const SubmitFile& b) {
        return std::tie(a.submit, a.second, a.path) < std::tie(b.submit, b.second, b.path);
    });
    return files;
}

// Totals for one submit, which may span several files. not_executed is keyed by class, method and
// value.
struct Summary {
    std::uint64_t words = 0, methods = 0, bytes_written = 0;
    std::map<std::uint64_t, std::uint64_t> per_macro;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::uint64_t> not_executed;
};

// Both maps are ordered, so macros and skipped methods print in ascending key order. from_macros
// is the sum of the per-macro counts.
void report_submit(const Summary& summary, std::uint32_t submit) {
    std::uint64_t from_macros = 0;
    std::string counts;
    for (const auto& [macro, count] : summary.per_macro) {
        from_macros += count;
        if (!counts.empty()) counts += ' ';
        counts += fmt::format("{}:{}", macro, count);
    }
    print_out("submit {}: {} words, {} methods, {} of them from macros [{}], {} bytes written\n", submit,
              summary.words, summary.methods, from_macros, counts, summary.bytes_written);
    for (const auto& [key, count] : summary.not_executed) {
        const auto [class_id, method, value] = key;
        print_out("  not executed: class {:#x} method {:#x} = {:#x} x{}\n", class_id, method, value, count);
    }
}

// One line per event that the report prints; `NotExecuted` and `MemoryWrite` are
// summed instead.
void report_event(const GpuEvent& event, Summary& summary) {
    // Event kinds that are not listed here print nothing and are not counted.
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, gpu::NotExecuted>)
                ++summary.not_executed[{e.class_id, e.method, e.value}];
            else if constexpr (std::is_same_v<T, gpu::MemoryWrite>)
                summary.bytes_written += e.bytes.size();
            else if constexpr (std::is_same_v<T, gpu::SemaphoreRelease>)
                print_out("  release {} at {:#x} by method {:#x}\n", e.payload, e.address, e.method);
            else if constexpr (std::is_same_v<T, gpu::MacroFaultEvent>)
                print_out("  macro {} fault {}\n", e.macro, debug_text(e.fault));
            else if constexpr (std::is_same_v<T, gpu::MacroRead>)
                print_out("  macro read {} words at {:#x}\n", e.words, e.address);
            else if constexpr (std::is_same_v<T, gpu::Clear>)
                print_out("  clear {}\n", debug_text(e));
            else if constexpr (std::is_same_v<T, std::unique_ptr<gpu::Draw>>)
                print_out("  draw {}\n", debug_hex_text(*e));
            else if constexpr (std::is_same_v<T, gpu::Copy>)
                print_out("  copy {}\n", debug_hex_text(e));
            else if constexpr (std::is_same_v<T, gpu::Compute>)
                print_out("  compute {}, QMD at {:#x}\n", debug_text(e.launch), e.qmd_address);
            else if constexpr (std::is_same_v<T, gpu::Release>)
                print_out("  semaphore {}\n", debug_hex_text(e));
            else if constexpr (std::is_same_v<T, gpu::Unapplied>)
                print_out("  not applied: {}\n", debug_hex_text(e));
        },
        event.value);
}

void report_method(const MethodRecord& r) {
    const std::string macro = r.context.from_macro ? fmt::format(" (macro {})", r.context.macro) : std::string();
    print_out("  s{} {:#06x} {:#06x} = {:#010x}{}\n", r.subchannel, r.class_id, r.method, r.value, macro);
}

// The guest side of the profile report: the replay runs no guest code.
class NoGuest final : public runtime::GuestDescriber {
public:
    // Returns an empty description for every address.
    std::string describe(std::uint64_t) const override { return {}; }
};

// State that carries across all files of one run. The processor keeps its state from file to file.
struct Replay {
    explicit Replay(const Gpfifo& args) : args(args) {}

    const Gpfifo& args;
    gpu::CommandProcessor processor = gpu::new_command_processor();
    // Flushed when a file of a new submit arrives, and once more in finish_report.
    std::optional<std::pair<std::uint32_t, Summary>> summary;  // the submit being summed
    // Accumulates over every reported submit in replay order.
    std::uint64_t digest = 0;
    // Covers only the reported entries, including the later bench rounds.
    std::chrono::nanoseconds total{0};
    // Set once, at the first reported file, and never cleared.
    bool reporting = false;
    // The engine counters at that first reported file, so that the bench subtracts the work of the
    // earlier submits.
    std::uint64_t noted_calls = 0, noted_groups = 0;
    // Filled only in bench mode with repeat >= 2.
    std::vector<std::vector<std::uint32_t>> kept;  // for the further bench rounds

    // Times only the queueing call, not the reporting that follows it.
    std::vector<GpuEvent> timed(const std::vector<std::uint32_t>& words) {
        const auto start = Clock::now();
        std::vector<GpuEvent> events = gpu::queue_gpfifo_entry(processor, words);
        total += Clock::now() - start;
        return events;
    }

    // Reads processor.trace, so it needs the trace that run_gpfifo enables outside bench mode.
    void report(std::uint32_t submit, std::size_t words, const std::vector<GpuEvent>& events) {
        if (summary && summary->first != submit) {
            report_submit(summary->second, summary->first);
            summary.reset();
        }
        if (!summary) summary.emplace(submit, Summary{});
        Summary& s = summary->second;
        s.words += words;
        // The trace holds only this entry's methods, because run clears it after each entry.
        for (const MethodRecord& r : *processor.trace) {
            ++s.methods;
            if (r.context.from_macro) ++s.per_macro[r.context.macro];
            digest = fold_method_record(digest, r);
            if (args.methods) report_method(r);
        }
        for (const GpuEvent& event : events) report_event(event, s);
    }

    // Files before args.first still run through the processor, so its state includes them, but
    // they are neither timed nor reported.
    void run(const SubmitFile& file, std::vector<std::uint32_t> words) {
        const bool reported = file.submit >= args.first;
        if (reported && !reporting) {
            reporting = true;
            noted_calls = processor.engine->calls;
            noted_groups = processor.engine->groups_executed;
            // The profiler starts at the first reported file and only in bench mode.
            if (args.bench && args.profile) runtime::start_profiler(*args.profile, false);
        }
        if (!reported) {
            gpu::queue_gpfifo_entry(processor, words);
        } else {
            std::vector<GpuEvent> events = timed(words);
            // In bench mode this pass is the first round, and the words are kept for the others.
            if (!args.bench) report(file.submit, words.size(), events);
            else if (args.repeat >= 2) kept.push_back(std::move(words));
        }
        // Clearing the trace after each entry keeps methods from one entry out of the next entry's
        // report.
        if (processor.trace) processor.trace->clear();
    }

    void finish_report() {
        if (summary) report_submit(summary->second, summary->first);
        // Printed even when no submit was reported, in which case the digest is 0.
        print_out("methods from submit {} on: digest {:016x}\n", args.first, digest);
        if (!args.listing) return;
        print_out("macro {}:\n", *args.listing);
        for (const std::string& line : gpu::list_macro(*processor.engine, *args.listing)) print_out("  {}\n", line);
    }

    // Runs rounds 2 through repeat on the same processor, which carries its state on from earlier
    // rounds.
    void finish_bench() {
        const std::uint32_t rounds = std::max<std::uint32_t>(args.repeat, 1);
        for (std::uint32_t round = 2; round <= rounds; ++round)
            for (const auto& words : kept) timed(words);
        runtime::write_profile_report(NoGuest());
        // When nothing was reported, the full counters are used.
        const std::uint64_t calls = processor.engine->calls - (reporting ? noted_calls : 0);
        const std::uint64_t groups = processor.engine->groups_executed - (reporting ? noted_groups : 0);
        const double nanoseconds = double(std::chrono::duration_cast<std::chrono::nanoseconds>(total).count());
        // At least 1 to avoid a division by zero. For example, 50 ms over 2 rounds prints 25 ms a
        // round, and 400 calls prints 200 calls a round.
        const double per_call = double(std::max<std::uint64_t>(calls, 1));
        print_out("submits {}.., {} rounds: {} ms a round, {} macro calls a round of {} groups on average, {} ns of "
                  "command processing per call\n",
                  args.first, rounds, float_text(nanoseconds / 1e6 / rounds, 1), calls / rounds,
                  float_text(double(groups) / per_call, 1), float_text(nanoseconds / per_call, 0));
    }
};

}  // namespace

// Lists and sorts the dump files and replays them in order up to args.last. It then prints either
// the report or the bench timing.
Outcome run_gpfifo(const Gpfifo& args) {
    auto files = list_dump(args.dir);
    if (!files) return tl::unexpected(files.error());
    Replay replay(args);
    // A replay that ends on an error stops its profile without a report.
    struct StopProfile {
        ~StopProfile() { runtime::stop_profiler(); }
    } stop_profile;
    // The method trace exists only in report mode, so bench rounds run without recording.
    if (!args.bench) replay.processor.trace.emplace();
    for (const SubmitFile& file : *files) {
        // Breaking is correct here because the files are sorted by submit number.
        if (file.submit > args.last) break;
        auto bytes = read_file(file.path);
        if (!bytes) return tl::unexpected(bytes.error());
        replay.run(file, load_le32_words(*bytes));
    }
    if (args.bench) replay.finish_bench();
    else replay.finish_report();
    return true;
}

}  // namespace vantorel::tools
