// A mission's package list: the six columns that name the files a mission
// loads, and what a home mission's files are as JSON.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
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

// The names of a package list's six arrays, in the order of its columns.
inline constexpr std::array<std::string_view, 6> kPackageArrayNames = {"list",  "guids",       "masks",
                                                                       "sizes", "align_log2s", "parents"};

// One element of a package list's array as the text holds it. A number or a bool
// is `bits`: an unsigned or a signed integer, a float's bit pattern, 0 or 1. A
// string is `bits` bytes at `data`: its value, which is the text's own bytes
// between the quotes unless `escaped`, then an unescaped copy. An array or an
// object is kept as its `bits` bytes of the text at `data` only.
struct PackageCell {
    const char* data = nullptr;
    std::uint64_t bits = 0;
    JsonKind kind = JsonKind::Null;
    bool escaped = false;
};

// The six arrays of a package list in the order list, guids, masks, sizes,
// align_log2s, parents. Cells point into the text they were read from and into
// `unescaped`, whose strings never move (a deque's elements stay in place when
// it grows or is moved).
struct PackageArrays {
    std::array<std::vector<PackageCell>, 6> columns;
    std::deque<std::string> unescaped;
};

// The arrays of the object at "/segments/0/exported_objects/0", read in one pass
// over the text that checks all of it as `parse_json` does and builds only the
// cells: "not JSON: {}", "no package list in it", "no array {}", "the six arrays
// do not have the same length". A key named twice counts with its later value.
Result<PackageArrays> package_list_arrays(std::string_view text);

// The cell as a value (an array or an object read again from its bytes).
JsonValue cell_value(const PackageCell& cell);

// Equality of values as `JsonValue` has it: kinds match, floats by value.
bool same_value(const PackageCell& a, const PackageCell& b);
// The cell is the integer as `JsonValue(value)` makes it.
bool same_value(const PackageCell& cell, std::int64_t value);

// A string cell's value, an array's or an object's bytes; the empty text for
// any other kind.
std::string_view cell_bytes(const PackageCell& cell);
// A string cell's value; the empty text for any other kind.
std::string_view cell_text(const PackageCell& cell);
// An integer cell that fits in 64 signed bits.
std::optional<std::int64_t> cell_integer(const PackageCell& cell);

// The messages of `package_list_arrays`, then "not a string",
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
template <typename Names>
std::size_t tail_start(const Names& names) {
    std::size_t start = names.size();
    while (start > 0 && is_raw_name(names[start - 1])) --start;
    return start;
}

}  // namespace vantorel::tools::mods
