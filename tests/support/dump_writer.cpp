/*
 * Builds the on-disk fixture the mods tests run against. read_dump_sources parses the manifest in
 * the source folder into named entries, plus mods.txt and build.cvar. Tests may then edit entries
 * through dump_entry. write_dump lays out a repository folder and a dump folder under a base,
 * turning the entries into data.zip through dump_zip_layout and the test ZIP writer.
 */
#include "dump_writer.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "common/fnv1a.hpp"

namespace vantorel::testing {
namespace fs = std::filesystem;
namespace {

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), std::streamsize(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Splits on any run of whitespace, so manifest columns may be aligned with spaces or tabs; a blank
// line yields no words.
std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

fs::path dump_source_folder() { return fs::path(VANTOREL_SOURCE_DIR) / "tests" / "tools" / "mods" / "dump"; }

std::string read_dump_source(std::string_view file) {
    std::ifstream in(dump_source_folder() / file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read dump source " + std::string(file));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string entry_name_of_path(std::string_view path) {
    // Leading slashes are dropped before hashing, so "/a/b" and "a/b" name the same entry; a path
    // of only slashes hashes the empty string.
    std::size_t start = path.find_first_not_of('/');
    // The 64-bit key is printed zero-padded to 16 lowercase hex digits, so a key of 0xab gives
    // "00000000000000ab".
    return fmt::format("{:016x}", fnv1a64(start == std::string_view::npos ? "" : path.substr(start)));
}

DumpSources read_dump_sources() {
    DumpSources sources;
    std::istringstream manifest(read_dump_source("manifest.txt"));
    for (std::string line; std::getline(manifest, line);) {
        auto words = words_of(line);
        // Blank lines and lines whose first word starts with # are skipped.
        if (words.empty() || words[0].starts_with('#')) continue;
        // A line reads "path <game path> <source file> [lz4]" or "name <entry name> <source file>
        // [lz4]"; a fourth word other than lz4 leaves the entry stored.
        if (words.size() < 3 || (words[0] != "path" && words[0] != "name"))
            throw std::runtime_error("bad manifest line: " + line);
        DumpEntry entry;
        entry.name = words[0] == "path" ? entry_name_of_path(words[1]) : words[1];
        entry.data = read_dump_source(words[2]);
        entry.lz4 = words.size() > 3 && words[3] == "lz4";
        sources.entries.push_back(std::move(entry));
    }
    sources.mods_txt = read_dump_source("mods.txt");
    sources.build_cvar = read_dump_source("build.cvar");
    return sources;
}

ZipLayout dump_zip_layout(const std::vector<DumpEntry>& entries) {
    ZipLayout layout;
    for (const auto& entry : entries) {
        ZipEntryLayout e;
        e.name = entry.name;
        e.data = Bytes(entry.data.begin(), entry.data.end());
        e.storage = entry.lz4 ? ZipStorage::chunked : ZipStorage::stored;
        layout.entries.push_back(std::move(e));
    }
    return layout;
}

DumpFolders write_dump(const fs::path& base, const DumpSources& sources) {
    DumpFolders folders{base / "repo", base / "dump", base / "dump" / "exefs", base / "dump" / "romfs"};
    write_text(folders.repo / "crates" / "runtime" / "Cargo.toml", "[package]\nname = \"vantorel-runtime\"\n");
    write_text(folders.repo / "templates" / "mods.txt", sources.mods_txt);
    fs::create_directories(folders.exefs);
    fs::create_directories(folders.romfs);
    save(folders.romfs / "data.zip", write_zip(dump_zip_layout(sources.entries)).bytes);
    write_text(folders.romfs / "vereviva_build.cvar", sources.build_cvar);
    return folders;
}

DumpEntry& dump_entry(DumpSources& sources, std::string_view name) {
    for (auto& entry : sources.entries)
        if (entry.name == name) return entry;
    throw std::runtime_error("no dump entry " + std::string(name));
}

}  // namespace vantorel::testing
