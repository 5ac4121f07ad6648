// `datazip-find`: every entry of each archive is read whole once and searched for
// every pattern; each match prints its archive, entry, offset and the bytes
// around it, and with --out the matching entries are copied into a folder.
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "gamedata/datazip.hpp"
#include "tools/handlers.hpp"

namespace vantorel::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Matches printed per pattern and entry.
constexpr std::size_t kShownMatches = 16;
constexpr double kGibibyte = 1073741824.0;

struct Pattern {
    std::string text;  // as given, for printing
    Bytes needle;
};

// "0x" and pairs of hexadecimal digits are bytes; any other argument is its own bytes.
Result<Pattern> prepare_pattern(const std::string& argument) {
    Pattern pattern{lossy_utf8(argument), {}};
    if (!argument.starts_with("0x")) {
        pattern.needle.assign(argument.begin(), argument.end());
        return pattern;
    }
    if (argument.size() % 2 != 0) return fail(fmt::format("{}: an odd number of hex digits", pattern.text));
    for (std::size_t i = 2; i < argument.size(); i += 2) {
        // Byte by byte: a pair must be two ASCII digits, not a sign and not part
        // of a multi-byte character.
        if (!is_hex_digit(argument[i]) || !is_hex_digit(argument[i + 1]))
            return fail(fmt::format("{}: {}", pattern.text, kInvalidDigitText));
        pattern.needle.push_back(std::uint8_t(hex_digit(argument[i]) << 4 | hex_digit(argument[i + 1])));
    }
    return pattern;
}

// The offsets of the first matches, left to right and without overlap; an empty
// needle matches at every offset up to and including the end.
std::vector<std::size_t> find_matches(const Bytes& haystack, const Bytes& needle, std::size_t most) {
    std::vector<std::size_t> found;
    if (needle.empty()) {
        for (std::size_t p = 0; p <= haystack.size() && found.size() < most; ++p) found.push_back(p);
        return found;
    }
    for (std::size_t from = 0; found.size() < most && from + needle.size() <= haystack.size();) {
        const void* hit = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
        if (!hit) break;
        const std::size_t p = std::size_t(static_cast<const std::uint8_t*>(hit) - haystack.data());
        found.push_back(p);
        from = p + needle.size();
    }
    return found;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The bytes around a match: printable ASCII as itself, any other byte as \xNN.
std::string shown_bytes(const Bytes& data, std::size_t p, std::size_t length, std::uint64_t context) {
    const std::size_t from = p - std::min<std::uint64_t>(p, context);
    const std::size_t to = std::min<std::uint64_t>(saturating_add(p + length, context), data.size());
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        const std::uint8_t b = data[i];
        if (b >= 0x20 && b <= 0x7e) out.push_back(char(b));
        else out += fmt::format("\\x{:02x}", b);
    }
    return out;
}

// Names that would leave the output folder, name a folder, or hold a NUL are not
// copied.
bool copyable(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    if (name.find('\0') != std::string::npos) return false;
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t end = std::min(name.find('/', at), name.size());
        if (name.compare(at, end - at, "..") == 0) return false;
        at = end + 1;
    }
    return true;
}

struct Tally {
    std::uint64_t searched = 0;
    std::uint64_t bytes = 0;
    std::uint64_t matched = 0;
};

// Searches one entry for every pattern; true when any matched.
bool search_entry(const std::string& archive, const std::string& entry, const Bytes& data,
                  const std::vector<Pattern>& patterns, std::uint64_t context) {
    bool any = false;
    for (const Pattern& pattern : patterns) {
        for (std::size_t p : find_matches(data, pattern.needle, kShownMatches)) {
            any = true;
            print_out("{} {} +{:#x} {}: {}\n", archive, entry, p, pattern.text,
                      shown_bytes(data, p, pattern.needle.size(), context));
        }
    }
    return any;
}

Result<void> search_archive(const std::filesystem::path& path, const std::vector<Pattern>& patterns,
                            const std::optional<std::filesystem::path>& out, std::uint64_t context) {
    const std::string archive = lossy_utf8(path.native());
    auto zip = gamedata::read_central_directory(path);
    if (!zip) return tl::unexpected(zip.error());
    Tally tally;
    for (const gamedata::ZipEntry& entry : zip->entries) {
        auto data = gamedata::read_zip_entry(*zip, entry);
        if (!data) {
            print_err("{}: {}: {}\n", archive, entry.name, data.error().message);
            continue;
        }
        ++tally.searched;
        tally.bytes += data->size();
        if (!search_entry(archive, entry.name, *data, patterns, context)) continue;
        ++tally.matched;
        if (out && copyable(entry.name)) {
            auto written = write_file(*out / entry.name, *data);
            if (!written) return tl::unexpected(written.error());
        }
    }
    print_err("{}: {} entries ({} GiB) searched, {} with a match\n", archive, tally.searched,
              float_text(double(tally.bytes) / kGibibyte, 1), tally.matched);
    return {};
}

}  // namespace

Outcome run_datazip_find(const DatazipFind& args) {
    std::vector<Pattern> patterns;
    for (const std::string& argument : args.patterns) {
        auto pattern = prepare_pattern(argument);
        if (!pattern) return tl::unexpected(pattern.error());
        patterns.push_back(std::move(*pattern));
    }
    if (args.out) {
        std::error_code error;
        std::filesystem::create_directories(*args.out, error);
        if (error) return tl::unexpected(io_error(error.value()));
    }
    for (const std::filesystem::path& zip : args.zips) {
        auto searched = search_archive(zip, patterns, args.out, args.context);
        if (!searched) return tl::unexpected(searched.error());
    }
    return true;
}

}  // namespace vantorel::tools
