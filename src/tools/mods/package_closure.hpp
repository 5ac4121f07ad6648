// The files a vehicle's prefab needs, worked out from the package list of a
// mission that uses the vehicle and from what its files import and export.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "tools/mods/package_list.hpp"

namespace vantorel::tools::mods {

// One file of the closure, copied from its row of the home list; `parent` is the
// parent row's name or empty, `in_tail` tells that the row lies in the list's
// trailing run of ".raw" names.
struct ClosureRow {
    std::string name;
    std::string guid;
    std::string parent;
    std::int64_t mask = 0;
    std::int64_t size = 0;
    std::int64_t align_log2 = 0;
    bool in_tail = false;

    friend bool operator==(const ClosureRow&, const ClosureRow&) = default;
};

// GUID to the rows that carry it in `guids` or export it as described JSON.
using Providers = std::unordered_map<std::string, std::vector<std::size_t>>;

// The rows that provide the imports of one described file, imports behind "?"
// left out, in the order of its imports and then of the providers.
std::vector<std::size_t> follow_imports(const JsonFile& file, const Providers& providers);

// The closure of the prefab file in ascending row order: "{} is not in the
// package list" (the name with one leading "/"), "{} is not described".
Result<std::vector<ClosureRow>> package_closure(const PackageList& home, std::string_view prefab_file,
                                                const DescribedFiles& described);

}  // namespace vantorel::tools::mods
