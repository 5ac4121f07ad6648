#include "tools/mods/package_closure.hpp"

#include <fmt/format.h>

namespace vantorel::tools::mods {
namespace {

Providers build_providers(const PackageList& home, const DescribedFiles& described) {
    Providers providers;
    for (std::size_t i = 0; i < home.guids.size(); ++i) providers[home.guids[i]].push_back(i);
    for (std::size_t i = 0; i < home.list.size(); ++i) {
        auto found = described.find(home.list[i]);
        if (found == described.end()) continue;
        if (const auto* file = std::get_if<JsonFile>(&found->second))
            for (const auto& guid : file->exports) providers[guid].push_back(i);
    }
    return providers;
}

// Children of each row in ascending order; parents past the list name no row.
std::vector<std::vector<std::size_t>> build_children(const PackageList& home) {
    std::vector<std::vector<std::size_t>> children(home.list.size());
    for (std::size_t j = 0; j < home.parents.size(); ++j) {
        const std::int64_t p = home.parents[j];
        if (p >= 0 && std::uint64_t(p) < children.size()) children[std::size_t(p)].push_back(j);
    }
    return children;
}

}  // namespace

std::vector<std::size_t> follow_imports(const JsonFile& file, const Providers& providers) {
    std::vector<std::size_t> rows;
    for (const auto& import : file.imports) {
        if (import.starts_with('?')) continue;
        auto found = providers.find(import);
        if (found != providers.end()) rows.insert(rows.end(), found->second.begin(), found->second.end());
    }
    return rows;
}

Result<std::vector<ClosureRow>> package_closure(const PackageList& home, std::string_view prefab_file,
                                                const DescribedFiles& described) {
    const std::size_t slashes = std::min(prefab_file.find_first_not_of('/'), prefab_file.size());
    const std::string root_name = "/" + std::string(prefab_file.substr(slashes));
    std::size_t root = 0;
    while (root < home.list.size() && home.list[root] != root_name) ++root;
    if (root == home.list.size()) return fail(fmt::format("{} is not in the package list", root_name));

    const Providers providers = build_providers(home, described);
    const auto children = build_children(home);
    std::vector<bool> visited(home.list.size(), false);
    std::vector<std::size_t> stack{root};
    while (!stack.empty()) {
        const std::size_t row = stack.back();
        stack.pop_back();
        if (visited[row]) continue;
        visited[row] = true;
        stack.insert(stack.end(), children[row].begin(), children[row].end());
        auto found = described.find(home.list[row]);
        if (found == described.end()) return fail(fmt::format("{} is not described", home.list[row]));
        if (const auto* file = std::get_if<JsonFile>(&found->second)) {
            auto rows = follow_imports(*file, providers);
            stack.insert(stack.end(), rows.begin(), rows.end());
        }
    }

    const std::size_t tail = tail_start(home.list);
    std::vector<ClosureRow> closure;
    for (std::size_t i = 0; i < visited.size(); ++i) {
        if (!visited[i]) continue;
        const std::int64_t p = home.parents[i];
        const bool has_parent = p >= 0 && std::uint64_t(p) < home.list.size();
        closure.push_back({home.list[i], home.guids[i], has_parent ? home.list[std::size_t(p)] : std::string(),
                           home.masks[i], home.sizes[i], home.align_log2s[i], i >= tail});
    }
    return closure;
}

}  // namespace vantorel::tools::mods
