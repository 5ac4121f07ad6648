/*
 * Turns a sample table into the text report in two stages. `aggregate` names each distinct
 * instruction pointer once through HostNames, then sums the counts by module, by "[module] symbol"
 * label and by guest thread, and, for each label, by x30 and by first return address.
 * `profile_report_text` then writes its sections in a fixed order: modules, symbols, guest
 * threads, per-thread blocks, the guest and host callers of the hottest symbols, and finally the
 * interpreter's opcode and word counts. Sample percentages are shares of the total sample count;
 * interpreted percentages are shares of the total interpreted count.
 */
#include "runtime/profile_report.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "analysis/decode.hpp"
#include "common/text.hpp"

namespace vantorel::runtime {
namespace {

// Section lengths. The caller headings spell out "25" as literal text, which matches
// kHottestSymbols only while it stays 25.
constexpr std::size_t kHottestSymbols = 25;
constexpr std::size_t kGuestCallers = 6;
constexpr std::size_t kHostCallers = 8;
constexpr std::size_t kFrequentWords = 80;

template <class Key>
using Counts = std::map<Key, std::uint64_t>;

// Entries by count, largest first; equal counts stay in key order (texts by
// bytes, a prefix first; numbers ascending).
template <class Key>
std::vector<std::pair<Key, std::uint64_t>> by_count(const Counts<Key>& counts) {
    // A std::map iterates in key order and stable_sort keeps that order among equal counts, so
    // ties come out in a fixed order.
    std::vector<std::pair<Key, std::uint64_t>> list(counts.begin(), counts.end());
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return list;
}

template <class Key>
std::uint64_t sum(const Counts<Key>& counts) {
    std::uint64_t total = 0;
    for (const auto& entry : counts) total += entry.second;
    return total;
}

double percent(std::uint64_t count, std::uint64_t total) {
    // A zero total is treated as 1, so an empty table prints 0% instead of dividing by zero.
    return double(count) * 100.0 / double(std::max<std::uint64_t>(total, 1));
}

// "{:9} {:7.2}%  {}": a count, its share of `total` and what was counted.
std::string count_line(std::uint64_t count, std::uint64_t total, std::string_view what) {
    // For example, count 3 of total 400 gives 0.75, printed with two decimals and right-aligned to
    // seven characters.
    return fmt::format("{:9} {:>7}%  {}\n", count, float_text(percent(count, total), 2), what);
}

std::string_view opcode_name(std::uint32_t word) {
    const auto decoded = analysis::decode_a64(word);
    // Every word that decode_a64 rejects is counted under the single name "undecodable".
    return decoded ? analysis::mnemonic_name(decoded->mnemonic) : std::string_view("undecodable");
}

// The samples gathered by label, in one pass over the table.
struct Aggregate {
    std::uint64_t total = 0;
    Counts<std::string> by_module;
    Counts<std::string> by_symbol;
    Counts<std::uint64_t> by_thread;
    std::map<std::uint64_t, Counts<std::string>> thread_symbols;
    std::map<std::string, Counts<std::uint64_t>> guest_callers;
    std::map<std::string, Counts<std::uint64_t>> host_callers;
};

Aggregate aggregate(const SampleTable& samples, HostNames& names) {
    struct Names {
        std::string module, label;
    };
    // Many samples share a pc and differ only in thread, x30 or ret, so the cache calls HostNames
    // once per distinct pc.
    std::unordered_map<std::uint64_t, Names> cache;
    Aggregate a;
    for (const auto& [sample, count] : samples) {
        auto found = cache.find(sample.pc);
        if (found == cache.end()) {
            std::string module = names.module_name_at(sample.pc);
            // The "] " after the module is what guest_suffix splits on to find the symbol.
            std::string label = fmt::format("[{}] {}", module, names.symbol_name_at(sample.pc));
            found = cache.emplace(sample.pc, Names{std::move(module), std::move(label)}).first;
        }
        const Names& n = found->second;
        a.total += count;
        a.by_module[n.module] += count;
        a.by_symbol[n.label] += count;
        a.by_thread[sample.thread] += count;
        a.thread_symbols[sample.thread][n.label] += count;
        // Both caller maps are keyed by label, so caller_sections can look up any label taken from
        // by_symbol.
        a.guest_callers[n.label][sample.x30] += count;
        a.host_callers[n.label][sample.ret] += count;
    }
    return a;
}

void thread_blocks(const Aggregate& a, const GuestDescriber& describer, std::string& out) {
    for (const auto& [thread, count] : by_count(a.by_thread)) {
        // Threads with under 1% of all samples get no block of their own.
        if (percent(count, a.total) < 1.0) continue;
        out += fmt::format("# thread {}: {} samples, its symbols down to 0.1% of them\n", thread, count);
        std::uint64_t rest = 0;
        for (const auto& [label, n] : by_count(a.thread_symbols.at(thread))) {
            // A symbol is kept when it has at least 0.1% of this thread's samples, so a thread
            // with 5000 samples needs 5. Smaller symbols are summed into the "rest" line, but
            // every printed percentage is still a share of the whole total.
            if (n * 1000 >= count) out += count_line(n, a.total, label + guest_suffix(label, describer));
            else rest += n;
        }
        out += count_line(rest, a.total, fmt::format("(the rest of thread {})", thread));
    }
}

void caller_sections(const Aggregate& a, const std::vector<std::pair<std::string, std::uint64_t>>& symbols,
                     HostNames& names, const GuestDescriber& describer, std::string& out) {
    // `symbols` is already sorted by count, so its first entries are the hottest.
    const std::size_t hottest = std::min(symbols.size(), kHottestSymbols);
    out += "# callers of the 25 hottest symbols (x30 when sampled; exact in leaf functions only)\n";
    for (std::size_t i = 0; i < hottest; ++i) {
        const auto& [label, count] = symbols[i];
        out += fmt::format("# {}: {} samples\n", label, count);
        // `.at` finds every label here, because each label in `symbols` was inserted into
        // by_symbol in the same loop iteration that filled guest_callers and host_callers.
        const auto callers = by_count(a.guest_callers.at(label));
        for (std::size_t c = 0; c < std::min(callers.size(), kGuestCallers); ++c) {
            const auto [x30, n] = callers[c];
            out += count_line(n, a.total, fmt::format("x30 {:#x}  {}", x30, describer.describe(x30)));
        }
    }
    out += "# host callers of the 25 hottest symbols (first return address on the stack)\n";
    for (std::size_t i = 0; i < hottest; ++i) {
        const auto& [label, count] = symbols[i];
        out += fmt::format("# {}: {} samples\n", label, count);
        Counts<std::string> callers;
        // Different return addresses that resolve to the same name are merged before ranking. A
        // ret of 0 means that no return address was found on the stack.
        for (const auto& [ret, n] : a.host_callers.at(label)) {
            const std::string name = ret == 0 ? std::string("(none found)")
                                              : fmt::format("[{}] {}", names.module_name_at(ret),
                                                            names.symbol_name_at(ret));
            callers[name] += n;
        }
        const auto sorted = by_count(callers);
        for (std::size_t c = 0; c < std::min(sorted.size(), kHostCallers); ++c)
            out += count_line(sorted[c].second, a.total, sorted[c].first);
    }
}

// `words` is taken by value because it is sorted in place further down.
void interpreted_sections(std::vector<std::pair<std::uint32_t, std::uint64_t>> words, std::string& out) {
    Counts<std::string> by_opcode;
    for (const auto& [word, count] : words) by_opcode[std::string(opcode_name(word))] += count;
    // The percentages in this section are shares of the interpreted total, not of the sample
    // count.
    const std::uint64_t total = sum(by_opcode);
    out += fmt::format("# interpreted instructions: {}\n# count  percent  opcode\n", total);
    for (const auto& [name, count] : by_count(by_opcode))
        out += fmt::format("{:12} {:>7}%  {}\n", count, float_text(percent(count, total), 2), name);
    out += "# most frequent words\n";
    std::sort(words.begin(), words.end(),
              [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
    for (std::size_t i = 0; i < std::min(words.size(), kFrequentWords); ++i) {
        const auto [word, count] = words[i];
        const std::optional<std::string> text = analysis::instruction_text(word);
        out += fmt::format("{:12}  {:08x}  {}\n", count, word, text ? *text : std::string("undecodable"));
    }
}

}  // namespace

// Takes the symbol part after "] " (or the whole label when there is none). For example, "[m]
// f_4010a0" parses 0x4010a0 as hexadecimal and appends two spaces and the describer's text. A bare
// "f_", any other prefix, or a rest that fails to parse gives an empty suffix.
std::string guest_suffix(std::string_view label, const GuestDescriber& describer) {
    const std::size_t bracket = label.find("] ");
    const std::string_view symbol = bracket == std::string_view::npos ? label : label.substr(bracket + 2);
    if (symbol.size() <= 2 || !symbol.starts_with("f_")) return {};
    const auto address = parse_integer<std::uint64_t>(symbol.substr(2), 16);
    return address ? "  " + describer.describe(*address) : std::string();
}

std::string profile_report_text(const SampleTable& samples, HostNames& names, const GuestDescriber& describer,
                                const std::vector<std::pair<std::uint32_t, std::uint64_t>>& interpreted) {
    const Aggregate a = aggregate(samples, names);
    std::string out = fmt::format("# vantorel profile: {} samples of 1 ms of the guest's host thread\n", a.total);
    out += "# samples  percent  module\n";
    for (const auto& [module, count] : by_count(a.by_module)) out += count_line(count, a.total, module);
    out += "# samples  percent  [module] symbol\n";
    const auto symbols = by_count(a.by_symbol);
    // The sorted symbol list is kept and passed to caller_sections, so the hottest symbols are
    // ranked only once.
    for (const auto& [label, count] : symbols) out += count_line(count, a.total, label + guest_suffix(label, describer));
    out += "# samples  percent  guest thread\n";
    for (const auto& [thread, count] : by_count(a.by_thread))
        out += count_line(count, a.total, fmt::format("thread {}", thread));
    thread_blocks(a, describer, out);
    caller_sections(a, symbols, names, describer, out);
    interpreted_sections(interpreted, out);
    return out;
}

}  // namespace vantorel::runtime
