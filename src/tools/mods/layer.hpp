// A layer in memory (its description, the build settings file it ships and the
// data.zip entries it replaces) and its folder on disk, written beside the old
// one under a staging name and then put in its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantorel::tools::mods {

struct Layer {
    std::string about;       // one line
    std::string build_cvar;  // the whole vereviva_build.cvar
    // Entry name to its new bytes, ordered by name byte by byte.
    std::map<std::string, std::vector<std::uint8_t>> entries;
};

Layer copy_layer(const Layer& layer);

// "{path}: {cause}".
Error io_error_at(const std::filesystem::path& path, Error cause);
// "{folder/name}: {cause}".
Error io_error_in(const std::filesystem::path& folder, std::string_view name, Error cause);

// The file operations `write_layer` makes, so that tests can fail each of them.
// Each returns 0 or an errno value; `exists` is false when the path cannot be examined.
class LayerFiles {
public:
    virtual ~LayerFiles() = default;
    virtual bool exists(const std::filesystem::path& path) = 0;  // the path itself, not a link's target
    virtual int remove_all(const std::filesystem::path& path) = 0;
    virtual int create_directories(const std::filesystem::path& path) = 0;
    virtual int write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) = 0;
    // Swaps two existing paths at once (renameat2 with RENAME_EXCHANGE).
    virtual int exchange(const std::filesystem::path& a, const std::filesystem::path& b) = 0;
    virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};

// The real file system.
LayerFiles& system_layer_files();

// The last component of a path the way Rust's `Path::file_name` reads it
// (trailing "/" and "." components ignored; none for "..", "/" or an empty path),
// and its parent the way `Path::parent` does ("a" gives "", "/" gives none).
std::optional<std::string> path_file_name(const std::filesystem::path& path);
std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path);

// Writes the layer into `folder.part` beside `folder` (about.txt, vereviva_build.cvar,
// data.zip.entries/ with one file per entry), then puts it in place of `folder`:
// an existing folder is swapped with it at once and then removed, so that one
// complete layer always stands under the name. Errors: "{path}: {cause}", or
// "a layer's folder has no name".
Result<void> write_layer(const Layer& layer, const std::filesystem::path& folder,
                         LayerFiles& files = system_layer_files());

}  // namespace vantorel::tools::mods
