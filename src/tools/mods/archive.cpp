/*
 * Opens data.zip, indexes its directory by entry key, and reads entries whole or in part, counting
 * each read in the archive's ArchiveReads. Lookups by path hash the path with entry_key, and
 * lookups by hexadecimal text parse it. Both end in read_entry_by_key, while
 * read_entry_if_starts_with reads a prefix first.
 */
#include "tools/mods/archive.hpp"

#include <fmt/format.h>

#include "common/fnv1a.hpp"
#include "common/text.hpp"

namespace vantorel::tools::mods {
namespace {

constexpr std::uint64_t kPrefixLength = 256;

// The returned pointer points into archive.zip.entries and stays valid only while that vector is
// left unchanged.
const gamedata::ZipEntry* indexed_entry(const DumpArchive& archive, std::uint64_t key) {
    auto found = archive.index.find(key);
    if (found == archive.index.end()) return nullptr;
    return &archive.zip.entries[found->second];
}

Result<Bytes> read_whole(DumpArchive& archive, const gamedata::ZipEntry& entry) {
    auto bytes = gamedata::read_zip_entry(archive.zip, entry);
    if (!bytes) return fail(fmt::format("data.zip entry {}: {}", entry.name, bytes.error().message));
    // Counted only after a successful read; bytes adds the stored (compressed) size, not the
    // decoded size.
    ++archive.reads.whole;
    archive.reads.bytes += entry.compressed_size;
    return bytes;
}

// ASCII white space: tab, line feed, vertical tab, form feed, carriage return and space.
bool is_blank(std::uint8_t b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }

}  // namespace

std::uint64_t entry_key(std::string_view path) {
    // "/a/b", "//a/b" and "a/b" all give one key.
    std::size_t start = path.find_first_not_of('/');
    return fnv1a64(start == std::string_view::npos ? std::string_view() : path.substr(start));
}

EntryIndex build_entry_index(const std::vector<gamedata::ZipEntry>& entries) {
    EntryIndex index;
    index.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (auto key = parse_integer<std::uint64_t>(entries[i].name, 16)) index[*key] = i;
    return index;
}

Result<DumpArchive> open_dump_archive(const std::filesystem::path& path) {
    auto zip = gamedata::read_central_directory(path);
    if (!zip) return fail(fmt::format("{}: {}", path.string(), zip.error().message));
    DumpArchive archive{std::move(*zip), {}, {}};
    // Built after the move into archive, so the positions in the index refer to
    // archive.zip.entries.
    archive.index = build_entry_index(archive.zip.entries);
    return archive;
}

Result<NamedEntry> read_entry_by_key(DumpArchive& archive, std::uint64_t key, std::string_view shown) {
    const gamedata::ZipEntry* entry = indexed_entry(archive, key);
    if (!entry) return fail(fmt::format("data.zip has no entry {}", shown));
    auto bytes = read_whole(archive, *entry);
    if (!bytes) return tl::unexpected(bytes.error());
    return NamedEntry{entry->name, std::move(*bytes)};
}

Result<NamedEntry> read_entry(DumpArchive& archive, std::string_view path) {
    return read_entry_by_key(archive, entry_key(path), path);
}

Result<NamedEntry> read_entry_by_hex(DumpArchive& archive, std::string_view hex) {
    auto key = parse_integer<std::uint64_t>(hex, 16);
    if (!key) return fail(fmt::format("{}: no entry name ({})", hex, key.error().message));
    return read_entry_by_key(archive, *key, hex);
}

Result<std::optional<Bytes>> read_entry_if_starts_with(DumpArchive& archive, std::string_view path,
                                                       std::uint8_t first) {
    const gamedata::ZipEntry* entry = indexed_entry(archive, entry_key(path));
    if (!entry) return std::optional<Bytes>();
    auto prefix = gamedata::read_entry_prefix(archive.zip, *entry, kPrefixLength);
    if (!prefix) return fail(fmt::format("data.zip entry {}: {}", entry->name, prefix.error().message));
    // Counted even when the entry is then read whole, so one call can add to both prefixes and
    // whole.
    ++archive.reads.prefixes;
    // With first '{': a prefix "\n  [" returns the prefix, while "\n {" falls through to the whole
    // read, as does a prefix that is empty or all blank.
    for (std::uint8_t b : *prefix) {
        if (is_blank(b)) continue;
        if (b != first) return std::optional<Bytes>(std::move(*prefix));
        break;
    }
    auto whole = read_whole(archive, *entry);
    if (!whole) return tl::unexpected(whole.error());
    return std::optional<Bytes>(std::move(*whole));
}

}  // namespace vantorel::tools::mods
