// The Play tab's two lists: the game programs that can be played and the
// modification layers the mods step wrote. Both only read the disk.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace vantorel::launcher {

struct Settings;

// The two programs a kept build folder may hold: {entry}/vantorel, {entry}/harness.
std::vector<std::filesystem::path> build_candidates(const std::filesystem::path& entry);

// The repository's own build, the kept builds of {data}/bin in path order, then the
// `build` setting: each that is a full path naming an existing regular file, once.
std::vector<std::string> list_builds(const Settings& settings);

struct Layer {
    std::string path;
    std::string label;

    friend bool operator==(const Layer&, const Layer&) = default;
};

// Whether an entry of {data}/practice is a layer folder: its name begins with
// "layer" and its full path names an existing folder.
bool is_layer_folder(const std::filesystem::path& practice, const std::string& name);

// The folder's path and its label: the trimmed first line of its about.txt, or
// the folder's name when that is missing or blank.
Layer read_layer_entry(const std::filesystem::path& practice, const std::string& name);

// The layer folders of {data}/practice by lower-case label, then path.
std::vector<Layer> list_layers(const Settings& settings);

// [path, ...] and [[path, label], ...].
JsonValue builds_json(const std::vector<std::string>& builds);
JsonValue layers_json(const std::vector<Layer>& layers);

}  // namespace vantorel::launcher
