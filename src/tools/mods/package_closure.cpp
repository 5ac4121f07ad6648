/*
 * Works out the rows of a mission's package list that a prefab needs, starting from the prefab's
 * row. It follows two kinds of link: parent-to-child rows, and the GUIDs that described JSON files
 * import. row_files pairs each row with its description, build_providers maps each imported GUID
 * to the rows that carry or export it, and build_children indexes each row's children.
 * package_closure then walks all of these with a stack and returns the visited rows in ascending
 * order.
 */
#include "tools/mods/package_closure.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace vantorel::tools::mods {
namespace {

// What the described files say of each row: nothing when its name is not
// described.
std::vector<const DescribedFile*> row_files(const PackageList& home, const DescribedFiles& described) {
    // Rows whose name has no entry in `described` stay null. package_closure later refuses any
    // null row it reaches.
    std::vector<const DescribedFile*> files(home.list.size(), nullptr);
    for (std::size_t i = 0; i < home.list.size(); ++i)
        if (auto found = described.find(home.list[i]); found != described.end()) files[i] = &found->second;
    return files;
}

// The providers of the GUIDs that the list's JSON files import (no other GUID is
// ever looked up): the rows carrying each in `guids`, then those exporting it.
Providers build_providers(const PackageList& home, const std::vector<const DescribedFile*>& files) {
    // The first pass only creates the keys: every import that does not start with "?" across all
    // JSON rows, each with an empty row list.
    Providers providers;
    for (const auto* file : files)
        if (const auto* json = file ? std::get_if<JsonFile>(file) : nullptr)
            for (const auto& import : json->imports)
                if (!import.starts_with('?')) providers.try_emplace(import);
    if (providers.empty()) return providers;
    // The wanted GUIDs by view, so that the columns are searched without copies.
    std::unordered_map<std::string_view, std::vector<std::size_t>*> wanted;
    // The views point at the map's own keys and the pointers at its values. No insertion happens
    // after this point, so both stay valid for the rest of the function.
    wanted.reserve(providers.size());
    for (auto& [guid, rows] : providers) wanted.emplace(guid, &rows);
    // The rows that carry a GUID in the guids column are appended first, in row order, and then
    // the rows whose JSON exports it. A row can appear twice if it does both.
    for (std::size_t i = 0; i < home.guids.size(); ++i)
        if (auto found = wanted.find(home.guids[i]); found != wanted.end()) found->second->push_back(i);
    for (std::size_t i = 0; i < files.size(); ++i)
        if (const auto* json = files[i] ? std::get_if<JsonFile>(files[i]) : nullptr)
            for (const auto& guid : json->exports)
                if (auto found = wanted.find(guid); found != wanted.end()) found->second->push_back(i);
    return providers;
}

// Children of each row in ascending order, as one array with each row's run in
// it; parents past the list name no row.
struct Children {
    std::vector<std::size_t> start;  // row r's children are rows[start[r]] to rows[start[r + 1]]
    std::vector<std::size_t> rows;
};

// This is a counting sort on parents. For parents [-1, 0, 0, 1], the counts give start = [0, 2, 1,
// 0, 0], and the prefix sums make it [0, 2, 3, 3, 3]. Row 0's children are then rows[0..2] = {1,
// 2}, and row 1's is rows[2..3] = {3}.
Children build_children(const PackageList& home) {
    const std::size_t n = home.list.size();
    auto parent_of = [&](std::size_t j) -> std::optional<std::size_t> {
        const std::int64_t p = home.parents[j];
        // A negative parent or one at or past n marks a row with no parent, so it is left out of
        // every run.
        if (p < 0 || std::uint64_t(p) >= n) return std::nullopt;
        return std::size_t(p);
    };
    Children children;
    children.start.assign(n + 1, 0);
    for (std::size_t j = 0; j < n; ++j)
        if (auto p = parent_of(j)) ++children.start[*p + 1];
    for (std::size_t r = 0; r < n; ++r) children.start[r + 1] += children.start[r];
    children.rows.resize(children.start[n]);
    // filled[r] is the next free slot in row r's run. Because j ascends, each run ends up sorted.
    std::vector<std::size_t> filled(children.start.begin(), children.start.end() - 1);
    for (std::size_t j = 0; j < n; ++j)
        if (auto p = parent_of(j)) children.rows[filled[*p]++] = j;
    return children;
}

}  // namespace

// Imports whose GUID has no providers are dropped without a message.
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
    // All leading slashes are stripped and exactly one is put back. Both "a/b" and "//a/b" look up
    // "/a/b", and a name made only of slashes looks up "/".
    const std::size_t slashes = std::min(prefab_file.find_first_not_of('/'), prefab_file.size());
    const std::string root_name = "/" + std::string(prefab_file.substr(slashes));
    std::size_t root = 0;
    while (root < home.list.size() && home.list[root] != root_name) ++root;
    if (root == home.list.size()) return fail(fmt::format("{} is not in the package list", root_name));

    const auto files = row_files(home, described);
    const Providers providers = build_providers(home, files);
    const Children children = build_children(home);
    std::vector<bool> visited(home.list.size(), false);
    std::vector<std::size_t> stack{root};
    while (!stack.empty()) {
        const std::size_t row = stack.back();
        stack.pop_back();
        // A row can be pushed more than once, as a child and as a provider, so duplicates are
        // dropped when they are popped.
        if (visited[row]) continue;
        visited[row] = true;
        // A row's children are pushed before its description is checked, so even a non-JSON row
        // pulls in its children.
        stack.insert(stack.end(), children.rows.begin() + std::ptrdiff_t(children.start[row]),
                     children.rows.begin() + std::ptrdiff_t(children.start[row + 1]));
        // Every row the walk reaches must be described, even one only reached as a child or
        // provider.
        if (!files[row]) return fail(fmt::format("{} is not described", home.list[row]));
        // Only described JSON files add providers. Non-JSON and bad-JSON descriptions contribute
        // nothing beyond their children.
        if (const auto* file = std::get_if<JsonFile>(files[row])) {
            auto rows = follow_imports(*file, providers);
            stack.insert(stack.end(), rows.begin(), rows.end());
        }
    }

    // Rows at or after this index form the list's trailing run of ".raw" names, which sets
    // in_tail.
    const std::size_t tail = tail_start(home.list);
    std::vector<ClosureRow> closure;
    // Iterating over `visited` instead of the stack's pop order gives ascending row order whatever
    // path the walk took.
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
