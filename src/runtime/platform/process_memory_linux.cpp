// The process's mappings as /proc/self/maps lists them, and reads of its memory
// that fail on unmapped pages instead of faulting.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "runtime/platform/profile_platform.hpp"

namespace vantorel::runtime::platform {
namespace {

// One line of the maps file: its half-open range [start, end) and whether its permissions allow
// both reading and executing.
struct Mapping {
    std::uint64_t start = 0, end = 0;
    bool readable_executable = false;
};

// Parses the whole of `text` as base 16. An empty field, any leftover character or a value beyond
// 64 bits gives none.
std::optional<std::uint64_t> hex_field(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One line: "start-end perms offset device inode [path]"; only the first two
// fields are read (the path need not be text).
std::optional<Mapping> parse_mapping(std::string_view line) {
    const std::size_t blank = line.find(' ');
    // The size check makes sure the three permission characters after the first blank exist before
    // perms[0] and perms[2] are read.
    if (blank == std::string_view::npos || line.size() < blank + 4) return std::nullopt;
    const std::string_view range = line.substr(0, blank), perms = line.substr(blank + 1, 3);
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto start = hex_field(range.substr(0, dash));
    const auto end = hex_field(range.substr(dash + 1));
    if (!start || !end) return std::nullopt;
    // For example, "r-xp" marks the mapping readable and executable, while "rw-p" and "--xp" do
    // not.
    return Mapping{*start, *end, perms[0] == 'r' && perms[2] == 'x'};
}

std::vector<Mapping> read_mappings() {
    std::vector<Mapping> mappings;
    const auto bytes = read_file("/proc/self/maps");
    // An unreadable maps file gives an empty list, so every lookup misses until a later reread.
    if (!bytes) return mappings;
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    for (std::size_t start = 0; start < text.size();) {
        // A last line without a newline makes find return npos, which is clamped to the text's
        // size.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (auto mapping = parse_mapping(text.substr(start, end - start))) mappings.push_back(*mapping);
        start = end + 1;
    }
    // Sorting by start lets `find` binary-search for the one entry whose start is the greatest not
    // above an address.
    std::sort(mappings.begin(), mappings.end(), [](const Mapping& a, const Mapping& b) { return a.start < b.start; });
    return mappings;
}

class ProcessMemory final : public MemoryView {
public:
    ProcessMemory() : mappings_(read_mappings()) {}

    // Allows one reread of the maps file in the coming cycle, however many addresses miss during
    // it.
    void start_cycle() override { read_again_ = true; }

    // Searches the cached list first. Only the first miss since the last reread is permitted reads
    // the file again; later misses give none without reading.
    std::optional<MemoryRegion> region_at(std::uint64_t address) override {
        if (auto region = find(address)) return region;
        if (!read_again_) return std::nullopt;
        read_again_ = false;
        mappings_ = read_mappings();
        return find(address);
    }

    bool read(std::uint64_t address, std::span<std::uint8_t> bytes) override {
        iovec local{bytes.data(), bytes.size()};
        iovec remote{reinterpret_cast<void*>(address), bytes.size()};
        // Reads its own process. The result counts as a success only when every byte was copied,
        // so a short or failed read over an unmapped page gives false instead of a fault.
        return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == ssize_t(bytes.size());
    }

private:
    std::optional<MemoryRegion> find(std::uint64_t address) const {
        // upper_bound gives the first mapping that starts above the address, and the one before it
        // is the only candidate. With mappings [0x1000, 0x2000) and [0x5000, 0x6000), address
        // 0x3000 picks the first mapping and then fails the end check.
        auto after = std::upper_bound(mappings_.begin(), mappings_.end(), address,
                                      [](std::uint64_t a, const Mapping& m) { return a < m.start; });
        if (after == mappings_.begin()) return std::nullopt;
        const Mapping& m = *std::prev(after);
        if (address >= m.end) return std::nullopt;
        // The region reports the mapping's start, not the address that was looked up.
        return MemoryRegion{m.start, m.readable_executable};
    }

    std::vector<Mapping> mappings_;
    // True at construction, so the first miss may reread the file even before any start_cycle.
    bool read_again_ = true;
};

}  // namespace

std::unique_ptr<MemoryView> process_memory() { return std::make_unique<ProcessMemory>(); }

}  // namespace vantorel::runtime::platform
