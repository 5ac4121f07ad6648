// A mission's package list: the six columns that name the files a mission
// loads, and what a home mission's files are as JSON.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "tools/mods/archive.hpp"

namespace vantorel::tools::mods {

// Row i of every column describes the file named by list[i]; a negative parent
// means the row has none, else it is the parent's row number.
struct PackageList {
    std::vector<std::string> list;
    std::vector<std::string> guids;
    std::vector<std::int64_t> masks;
    std::vector<std::int64_t> sizes;
    std::vector<std::int64_t> align_log2s;
    std::vector<std::int64_t> parents;
};

// The arrays of a parsed package list in the order list, guids, masks, sizes,
// align_log2s, parents.
inline constexpr std::array<std::string_view, 6> kPackageArrayNames = {"list",  "guids",       "masks",
                                                                       "sizes", "align_log2s", "parents"};
using PackageArrays = std::array<const JsonValue::Array*, 6>;

// "no package list in it", "no array {}", "the six arrays do not have the same length".
Result<PackageArrays> package_list_arrays(const JsonValue& value);

// "not JSON: {}", the messages of `package_list_arrays`, then "not a string",
// "not an integer" and "{} has the parent row {}, beyond the list's {} rows".
Result<PackageList> read_package_list(std::string_view text);

// What a home mission's file is: not read as JSON, starting as JSON but not
// reading as such, or JSON with the GUIDs it exports and imports.
struct NotJson {
    friend bool operator==(const NotJson&, const NotJson&) = default;
};
struct BadJson {
    friend bool operator==(const BadJson&, const BadJson&) = default;
};
struct JsonFile {
    std::vector<std::string> exports;
    std::vector<std::string> imports;
    friend bool operator==(const JsonFile&, const JsonFile&) = default;
};
using DescribedFile = std::variant<NotJson, BadJson, JsonFile>;
using DescribedFiles = std::unordered_map<std::string, DescribedFile>;

// What the bytes of a file are (all of them, or the prefix that showed they do
// not start with "{").
DescribedFile describe_bytes(std::string_view bytes);

// A ".raw" name is never read; a name the archive lacks is `NotJson`; a read
// failure is the archive's message.
Result<DescribedFile> describe_file(DumpArchive& archive, std::string_view name);

// The name ends in ".raw" (and is at least that long).
bool is_raw_name(std::string_view name);

// The number of names before the trailing run of ".raw" names.
std::size_t tail_start(const std::vector<std::string>& names);

}  // namespace vantorel::tools::mods
