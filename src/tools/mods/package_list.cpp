#include "tools/mods/package_list.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace vantorel::tools::mods {
namespace {

constexpr std::string_view kListPointer[] = {"segments", "0", "exported_objects", "0"};

// One step of a JSON Pointer: an object's member, or an array's element by its
// decimal index without leading zeros.
const JsonValue* pointer_step(const JsonValue& value, std::string_view token) {
    if (value.kind() == JsonKind::Object) return value.find(token);
    if (value.kind() != JsonKind::Array) return nullptr;
    if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
    auto index = parse_integer<std::size_t>(token);
    const auto& items = std::get<JsonValue::Array>(value.data);
    if (!index || *index >= items.size()) return nullptr;
    return &items[*index];
}

Result<std::string> string_cell(const JsonValue& value) {
    if (value.kind() != JsonKind::String) return fail("not a string");
    return std::get<std::string>(value.data);
}

Result<std::int64_t> integer_cell(const JsonValue& value) {
    if (value.kind() == JsonKind::Signed) return std::get<std::int64_t>(value.data);
    if (value.kind() == JsonKind::Unsigned) {
        const std::uint64_t cell = std::get<std::uint64_t>(value.data);
        if (cell <= std::uint64_t(INT64_MAX)) return std::int64_t(cell);
    }
    return fail("not an integer");
}

template <typename T, typename Read>
Result<void> read_column(const JsonValue::Array& items, std::vector<T>& column, Read read) {
    column.reserve(items.size());
    for (const auto& item : items) {
        auto cell = read(item);
        if (!cell) return tl::unexpected(cell.error());
        column.push_back(std::move(*cell));
    }
    return {};
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string> string_elements(const JsonValue& root, std::string_view key) {
    std::vector<std::string> texts;
    const JsonValue* member = root.find(key);
    if (!member || member->kind() != JsonKind::Array) return texts;
    for (const auto& item : std::get<JsonValue::Array>(member->data))
        if (item.kind() == JsonKind::String) texts.push_back(std::get<std::string>(item.data));
    return texts;
}

}  // namespace

Result<PackageArrays> package_list_arrays(const JsonValue& value) {
    const JsonValue* object = &value;
    for (auto token : kListPointer)
        if (!(object = pointer_step(*object, token))) return fail("no package list in it");
    PackageArrays arrays{};
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const JsonValue* member = object->find(kPackageArrayNames[i]);
        if (!member || member->kind() != JsonKind::Array)
            return fail(fmt::format("no array {}", kPackageArrayNames[i]));
        arrays[i] = &std::get<JsonValue::Array>(member->data);
    }
    for (const auto* array : arrays)
        if (array->size() != arrays[0]->size()) return fail("the six arrays do not have the same length");
    return arrays;
}

Result<PackageList> read_package_list(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return tl::unexpected(value.error());
    auto arrays = package_list_arrays(*value);
    if (!arrays) return tl::unexpected(arrays.error());
    PackageList rows;
    const auto& a = *arrays;
    Result<void> read = read_column(*a[0], rows.list, string_cell);
    if (read) read = read_column(*a[1], rows.guids, string_cell);
    if (read) read = read_column(*a[2], rows.masks, integer_cell);
    if (read) read = read_column(*a[3], rows.sizes, integer_cell);
    if (read) read = read_column(*a[4], rows.align_log2s, integer_cell);
    if (read) read = read_column(*a[5], rows.parents, integer_cell);
    if (!read) return tl::unexpected(read.error());
    const std::size_t count = rows.list.size();
    for (std::size_t i = 0; i < count; ++i)
        if (rows.parents[i] >= 0 && std::uint64_t(rows.parents[i]) >= count)
            return fail(fmt::format("{} has the parent row {}, beyond the list's {} rows", rows.list[i],
                                    rows.parents[i], count));
    return rows;
}

DescribedFile describe_bytes(std::string_view bytes) {
    std::size_t first = 0;
    while (first < bytes.size() && is_blank(bytes[first])) ++first;
    if (first == bytes.size() || bytes[first] != '{') return NotJson{};
    if (!check_utf8(bytes)) return BadJson{};
    auto value = parse_json(bytes);
    if (!value) return BadJson{};
    return JsonFile{string_elements(*value, "exports"), string_elements(*value, "imports")};
}

bool is_raw_name(std::string_view name) { return name.ends_with(".raw"); }

Result<DescribedFile> describe_file(DumpArchive& archive, std::string_view name) {
    if (is_raw_name(name)) return NotJson{};
    auto bytes = read_entry_if_starts_with(archive, name, '{');
    if (!bytes) return tl::unexpected(bytes.error());
    if (!*bytes) return NotJson{};
    const Bytes& read = **bytes;
    return describe_bytes(std::string_view(reinterpret_cast<const char*>(read.data()), read.size()));
}

std::size_t tail_start(const std::vector<std::string>& names) {
    std::size_t start = names.size();
    while (start > 0 && is_raw_name(names[start - 1])) --start;
    return start;
}

}  // namespace vantorel::tools::mods
