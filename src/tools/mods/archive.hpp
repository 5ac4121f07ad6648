// The dump's data.zip as the layer builders see it: the opened archive with an
// index from entry key to directory entry, and the reads by path, key or
// hexadecimal name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "gamedata/datazip.hpp"

namespace vantorel::tools::mods {

using Bytes = std::vector<std::uint8_t>;

// The key under which the game files an entry: FNV-1a 64 of its path without
// its leading "/" characters.
std::uint64_t entry_key(std::string_view path);

// Entry key to the entry's position in the directory. Entries are filed under
// their names read as hexadecimal numbers ("+" allowed); other names are left
// out, and of two entries with one key the later wins.
using EntryIndex = std::unordered_map<std::uint64_t, std::size_t>;

EntryIndex build_entry_index(const std::vector<gamedata::ZipEntry>& entries);

// What the builders have read, for the benchmark and the tests that check that
// nothing but the needed entries is decoded.
struct ArchiveReads {
    std::size_t whole = 0;     // entries read whole
    std::size_t prefixes = 0;  // entries of which only a prefix was read
    std::uint64_t bytes = 0;   // the stored bytes of the entries read whole
};

struct DumpArchive {
    gamedata::DataZip zip;
    EntryIndex index;
    ArchiveReads reads;
};

// Opens the archive and indexes its directory; "{}: {}" with the archive's path.
Result<DumpArchive> open_dump_archive(const std::filesystem::path& path);

// An entry as the archive's directory names it, with its complete bytes.
struct NamedEntry {
    std::string name;
    Bytes bytes;
};

// "data.zip has no entry {}" (the path as given); "data.zip entry {}: {}" (the
// directory's name, the cause) when reading fails.
Result<NamedEntry> read_entry(DumpArchive& archive, std::string_view path);
Result<NamedEntry> read_entry_by_key(DumpArchive& archive, std::uint64_t key, std::string_view shown);

// The entry named by its key in hexadecimal; "{}: no entry name ({})" with the
// integer parser's reason when the text does not read so.
Result<NamedEntry> read_entry_by_hex(DumpArchive& archive, std::string_view hex);

// Nothing when the path is not in the index. Else the first 256 bytes when the
// first byte that is not blank is there and is not `first`; otherwise the whole entry.
Result<std::optional<Bytes>> read_entry_if_starts_with(DumpArchive& archive, std::string_view path,
                                                       std::uint8_t first);

}  // namespace vantorel::tools::mods
