/*
 * Builds the Play tab's two lists by reading the disk only. list_builds puts the repository's
 * default build first, then the vantorel and harness programs of each folder in {data}/bin in path
 * order, then the build setting. It keeps only full paths that name ordinary files, each once.
 * list_layers scans {data}/practice for folders whose names start with "layer", labels each from
 * its about.txt, and sorts them by lower-cased label, then path. builds_json and layers_json turn
 * the results into JSON arrays.
 */
#include "launcher/library.hpp"

#include <algorithm>
#include <tuple>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/disk.hpp"
#include "launcher/lower_case.hpp"
#include "launcher/paths.hpp"
#include "launcher/settings.hpp"

namespace vantorel::launcher {
namespace fs = std::filesystem;

std::vector<fs::path> build_candidates(const fs::path& entry) {
    return {join_path(entry, "vantorel"), join_path(entry, "harness")};
}

std::vector<std::string> list_builds(const Settings& settings) {
    std::vector<fs::path> kept;
    // When settings.data is relative, every path built from it fails the full-path test at the
    // filter below, so only the repository build and the build setting can remain.
    fs::path bin = join_path(text_path(settings.data), "bin");
    for (const std::string& name : folder_names(bin)) {
        for (fs::path& candidate : build_candidates(join_path(bin, name))) kept.push_back(std::move(candidate));
    }
    // Part by part, each part by its bytes, a leading run first: x/harness, x/vantorel, x-1/...
    std::sort(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });

    // The repository build goes first, so if a later candidate names the same file, this one keeps
    // the front position.
    std::vector<fs::path> candidates = {default_game_build(text_path(settings.repo))};
    candidates.insert(candidates.end(), kept.begin(), kept.end());
    candidates.push_back(text_path(settings.build));

    std::vector<std::string> builds;
    for (const fs::path& candidate : candidates) {
        std::string text = path_text(candidate);
        // The full-path test only checks for a leading "/", so an empty build setting (an empty
        // text) is skipped here.
        if (!is_full_path(text) || !is_ordinary_file(candidate)) continue;
        // A linear search keeps the first occurrence; the lists are small. For example, a build
        // setting equal to the repository build adds nothing.
        if (std::find(builds.begin(), builds.end(), text) == builds.end()) builds.push_back(std::move(text));
    }
    return builds;
}

bool is_layer_folder(const fs::path& practice, const std::string& name) {
    // The test is case-sensitive after lossy decoding, so "Layer1" is not a layer but "layer-é"
    // is.
    if (!lossy_utf8(name).starts_with("layer")) return false;
    fs::path folder = join_path(practice, name);
    return is_full_path(folder.native()) && is_folder(folder);
}

Layer read_layer_entry(const fs::path& practice, const std::string& name) {
    fs::path folder = join_path(practice, name);
    std::string label;
    // A missing or unreadable about.txt leaves the label empty, so the folder name is used below.
    if (auto about = read_text_file(join_path(folder, "about.txt"))) {
        std::vector<std::string_view> lines = text_lines(*about);
        // Only the first line counts; if it is blank after trimming, the label falls back to the
        // name.
        if (!lines.empty()) label = std::string(trim_white_space(lines.front()));
    }
    if (label.empty()) label = lossy_utf8(name);
    return Layer{path_text(folder), std::move(label)};
}

std::vector<Layer> list_layers(const Settings& settings) {
    fs::path practice = join_path(text_path(settings.data), "practice");
    struct Sorted {
        std::string key;
        Layer layer;
    };
    std::vector<Sorted> layers;
    for (const std::string& name : folder_names(practice)) {
        if (!is_layer_folder(practice, name)) continue;
        Layer layer = read_layer_entry(practice, name);
        // The lower-cased key is computed once per entry instead of inside the comparator.
        layers.push_back({lower_case(layer.label), std::move(layer)});
    }
    std::sort(layers.begin(), layers.end(), [](const Sorted& a, const Sorted& b) {
        // Equal labels are ordered by path, so the order does not depend on how the folder listing
        // was returned.
        return std::tie(a.key, a.layer.path) < std::tie(b.key, b.layer.path);
    });
    std::vector<Layer> out;
    for (Sorted& sorted : layers) out.push_back(std::move(sorted.layer));
    return out;
}

JsonValue builds_json(const std::vector<std::string>& builds) {
    JsonValue::Array out;
    for (const std::string& build : builds) out.emplace_back(build);
    return out;
}

JsonValue layers_json(const std::vector<Layer>& layers) {
    JsonValue::Array out;
    // Each layer becomes a two-element array [path, label].
    for (const Layer& layer : layers) out.emplace_back(JsonValue::Array{layer.path, layer.label});
    return out;
}

}  // namespace vantorel::launcher
