// `functions`: the function ranges of one module's unwind tables, how many of their
// words decode, and how they compare with a function list exported by another tool.
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "analysis/decode.hpp"
#include "analysis/unwind.hpp"
#include "common/files.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "loader/exefs.hpp"
#include "loader/guest_layout.hpp"
#include "loader/nso.hpp"
#include "tools/handlers.hpp"

namespace vantorel::tools {
namespace {

// What the comparison list holds: a function start (image offset) and its size.
using FunctionMap = std::map<std::uint64_t, std::uint64_t>;
using RangeList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Words of an FDE range that no decoder accepted.
struct Refused {
    // Image offset of the refused word, which is always the FDE start plus a multiple of 4.
    std::uint64_t offset;
    std::uint32_t word;
};

// Assembles four bytes little-endian, so the bytes 0x1F 0x20 0x03 0xD5 give 0xD503201F. The caller
// must make sure that offset + 4 is within the image. The top byte is cast before its shift
// because a promoted int shifted left by 24 can overflow.
std::uint32_t word_at(const std::vector<std::uint8_t>& image, std::uint64_t offset) {
    const std::uint8_t* p = image.data() + offset;
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

// Sums the FDE lengths and reports them as a share of the text segment. For example, 0x1000 bytes
// of FDEs against 0x4000 bytes of text prints 25%.
void print_eh_frame_line(const std::vector<analysis::FdeEntry>& fdes, const loader::Segment& text) {
    std::uint64_t bytes = 0;
    std::size_t outside = 0;
    const std::uint64_t text_end = text.offset + text.size;
    for (const analysis::FdeEntry& fde : fdes) {
        bytes += fde.length;
        // Only the end is tested, so an FDE that starts below text.offset is not counted as
        // outside.
        if (fde.start + fde.length > text_end) ++outside;
    }
    const double share = double(bytes) * 100.0 / double(text.size);
    print_out("eh_frame     {} functions, {:#x} bytes = {}% of text ({} outside text)\n", fdes.size(),
              bytes, float_text(share, 1), outside);
}

// Decodes every word of every FDE range; words past the end of the image are not
// read (the unwind tables do not promise that ranges stay inside it).
void print_decode_line(const std::string& name, const std::vector<analysis::FdeEntry>& fdes,
                       const std::vector<std::uint8_t>& image) {
    // The timing covers only the decode loop and not the formatting of the report.
    const auto start_time = std::chrono::steady_clock::now();
    std::uint64_t words = 0;
    std::vector<Refused> refused;
    for (const analysis::FdeEntry& fde : fdes) {
        const std::uint64_t end = fde.start + fde.length;
        // `o <= image.size()` is tested before the subtraction so that it cannot wrap. With a
        // 0x10-byte image and an FDE at 0xC of length 8, only the word at 0xC is read, and the
        // loop stops at 0x10 because 0 < 4.
        for (std::uint64_t o = fde.start; o < end && o <= image.size() && image.size() - o >= 4; o += 4) {
            const std::uint32_t word = word_at(image, o);
            ++words;
            // Counted as refused whenever the decoder's result tests false; the word stays in FDE
            // order.
            if (!analysis::decode_a64(word)) refused.push_back({o, word});
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
    std::string examples;
    // Shows at most the first 8 refusals, in the order the FDEs and their words were walked.
    for (std::size_t i = 0; i < refused.size() && i < 8; ++i) {
        if (i != 0) examples += ' ';
        // Each example prints as module+offset=word, with the word as 8 hex digits.
        examples += fmt::format("{}+{:#x}={:08x}", name, refused[i].offset, refused[i].word);
    }
    print_out("decode       {} words in FDE ranges, {} refused, {}  {}\n", words, refused.size(),
              fmt::format("{} s", float_text(seconds, 2)), examples);
}

// Lines of "{hex address}\t{decimal size}"; addresses below the guest base or at or
// beyond the text end are skipped.
Result<FunctionMap> parse_comparison_list(std::string_view text, std::uint64_t guest_base,
                                          std::uint64_t text_end) {
    // Keyed by image offset, so a start that is listed twice keeps the size from its later line.
    FunctionMap functions;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // A final line without a newline is still parsed, because substr with npos takes the rest
        // of the text.
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        // Strips the '\r' of CRLF line ends before the columns are split.
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t tab = line.find('\t');
        // Lines without a tab, such as a header, are skipped without an error.
        if (tab == std::string_view::npos) continue;
        const std::string_view address_text = line.substr(0, tab);
        std::string_view size_text = line.substr(tab + 1);
        // Only the second column is used, and any further tab-separated columns are dropped.
        size_text = size_text.substr(0, size_text.find('\t'));
        auto address = parse_integer<std::uint64_t>(address_text, 16);
        // One unparsable address fails the whole list rather than skipping the line.
        if (!address) return tl::unexpected(address.error());
        // The subtraction is unsigned, so an address below the guest base wraps to a huge value
        // and the next test drops it. With a base of 0x7100000000, the address 0x7100001234
        // becomes offset 0x1234.
        const std::uint64_t offset = *address - guest_base;
        if (offset >= text_end) continue;
        // The size is parsed only for kept lines, so a bad size on a skipped line raises no error.
        auto size = parse_integer<std::uint64_t>(size_text, 10);
        if (!size) return tl::unexpected(size.error());
        functions[offset] = *size;
    }
    return functions;
}

// Prints up to 8 ranges as module+offset/size. An empty list prints only the label.
void print_only_list(const std::string& module, std::string_view label, const RangeList& list) {
    std::string entries;
    for (std::size_t i = 0; i < list.size() && i < 8; ++i) {
        if (i != 0) entries += ' ';
        entries += fmt::format("{}+{:#x}/{}", module, list[i].first, list[i].second);
    }
    print_out("  {}: {}\n", label, entries);
}

// The first pass matches exact starts from the FDE side. The second pass takes each listed start
// that no FDE begins at and checks whether an FDE range covers it.
void print_comparison(const std::string& name, const FunctionMap& eh_frame, const FunctionMap& ghidra) {
    std::size_t same_start = 0, same_length = 0, inside = 0;
    RangeList ghidra_only, eh_frame_only;
    for (const auto& [start, length] : eh_frame) {
        const auto found = ghidra.find(start);
        if (found == ghidra.end()) {
            eh_frame_only.emplace_back(start, length);
            continue;
        }
        ++same_start;
        if (found->second == length) ++same_length;
    }
    for (const auto& [start, size] : ghidra) {
        if (eh_frame.count(start)) continue;
        ghidra_only.emplace_back(start, size);
        // upper_bound followed by one step back gives the FDE with the greatest start below
        // `start`; an equal start was already excluded. For example, an FDE at 0x100 of length
        // 0x40 covers a listed start of 0x120. Only this nearest FDE is checked.
        auto covering = eh_frame.upper_bound(start);
        if (covering != eh_frame.begin()) {
            --covering;
            if (covering->first + covering->second > start) ++inside;
        }
    }
    print_out("ghidra       {} functions in text\n", ghidra.size());
    print_out("same start   {} ({} also with the same length)\n", same_start, same_length);
    print_out("ghidra only  {} ({} of them inside an FDE range)\n", ghidra_only.size(), inside);
    print_out("eh_frame only {}\n", eh_frame_only.size());
    print_only_list(name, "ghidra only, first", ghidra_only);
    print_only_list(name, "eh_frame only, first", eh_frame_only);
}

}  // namespace

// Reads and parses the NSO, then looks up its guest base by file name and parses the unwind tables
// through the header offset in MOD0. It prints the eh_frame and decode lines, and runs the
// comparison only when a list is given.
Outcome run_functions(const Functions& args) {
    auto file = read_file(args.nso);
    if (!file) return tl::unexpected(file.error());
    auto module = loader::parse_nso(*file);
    if (!module) return tl::unexpected(module.error());
    const std::filesystem::path file_name = args.nso.filename();
    if (file_name.empty()) return fail("input has no file name");
    // Non-UTF-8 bytes are replaced, and this same name is used both for the guest-base lookup and
    // as the prefix in the report.
    const std::string name = lossy_utf8(file_name.native());
    const auto guest_base = loader::guest_base(name);
    if (!guest_base) return fail("no guest base for module " + debug_quoted(name));

    auto fdes = analysis::parse_eh_frame(module->image, module->mod0.eh_frame_hdr_start);
    if (!fdes) return tl::unexpected(fdes.error());
    print_eh_frame_line(*fdes, module->text);
    print_decode_line(name, *fdes, module->image);
    // Without a comparison list the command counts as passed.
    if (!args.compare) return true;

    auto text = read_text_file(*args.compare);
    if (!text) return tl::unexpected(text.error());
    // The text end is passed as an image offset, the same space that the parsed offsets are
    // converted into.
    auto ghidra = parse_comparison_list(*text, *guest_base, module->text.offset + module->text.size);
    if (!ghidra) return tl::unexpected(ghidra.error());
    FunctionMap eh_frame;
    // FDEs with the same start collapse into one entry that keeps the last length.
    for (const analysis::FdeEntry& fde : *fdes) eh_frame[fde.start] = fde.length;
    print_comparison(name, eh_frame, *ghidra);
    return true;
}

}  // namespace vantorel::tools
