// Writes a game dump for the `mods` tests: a repository with crates/runtime and
// templates/mods.txt, and a dump with an exefs folder and a romfs folder holding
// data.zip and vereviva_build.cvar. The entries come from readable sources under
// tests/tools/mods/dump, listed by its manifest.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zip_writer.hpp"

namespace vantorel::testing {

struct DumpEntry {
    std::string name;  // the directory's name of the entry
    std::string data;
    bool lz4 = false;  // LZ4-chunked, else stored
};

struct DumpSources {
    std::vector<DumpEntry> entries;  // in directory order
    std::string mods_txt;
    std::string build_cvar;
};

struct DumpFolders {
    std::filesystem::path repo;
    std::filesystem::path dump;
    std::filesystem::path exefs;
    std::filesystem::path romfs;
};

// The folder of the dump sources in the repository.
std::filesystem::path dump_source_folder();

// A source file's text.
std::string read_dump_source(std::string_view file);

// The entry name the game gives a path: its key in 16 hexadecimal digits.
std::string entry_name_of_path(std::string_view path);

// The manifest's entries, mods.txt and build.cvar of the source folder.
DumpSources read_dump_sources();

// The data.zip of the entries.
ZipLayout dump_zip_layout(const std::vector<DumpEntry>& entries);

// Writes the repository and the dump under `base`.
DumpFolders write_dump(const std::filesystem::path& base, const DumpSources& sources);

// The entry of that name among the sources (the test fails without one).
DumpEntry& dump_entry(DumpSources& sources, std::string_view name);

}  // namespace vantorel::testing
