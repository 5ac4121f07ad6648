/*
 * Reads a package list from JSON text in one streaming pass. The pass follows the pointer
 * /segments/0/exported_objects/0 and collects the six arrays named in kPackageArrayNames from the
 * object found there. Each element is kept as a PackageCell: a kind and 64 bits, plus a pointer
 * into the source text or into the pass's own copies of strings the reader rewrote.
 * package_list_arrays checks that the six arrays are present and of equal length, and
 * read_package_list turns them into typed columns and checks the parent indices. Separately,
 * describe_bytes and describe_file classify an archive entry as not JSON, bad JSON, or JSON with
 * its string exports and imports.
 */
#include "tools/mods/package_list.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vantorel::tools::mods {
namespace {

// The tokens of the pointer, followed in order; step n of value_at matches token n.
constexpr std::string_view kListPointer[] = {"segments", "0", "exported_objects", "0"};

// A JSON Pointer token as an array index: decimal, without leading zeros.
std::optional<std::size_t> element_index(std::string_view token) {
    // For example, "0" and "12" are accepted, while "", "01" and "-1" give no index.
    if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
    auto index = parse_integer<std::size_t>(token);
    if (!index) return std::nullopt;
    return *index;
}

// What one pass found at the pointer: whether a value is there and, for each of
// the six names, the cells of its member when that is an array.
struct Found {
    // Set only when the walk arrives at the end of the pointer, even if no object is there.
    bool reached = false;
    std::array<std::optional<std::vector<PackageCell>>, 6> arrays;
};

// One pass over a package list's text. Every value off the pointer's path is
// read whole and dropped; where an object names a key twice the later value
// counts, as in a parsed document.
class ArrayPass {
public:
    explicit ArrayPass(std::string_view text) : text_(text), reader_(text) {}

    // The value after `step` tokens of the pointer were followed.
    Result<Found> value_at(std::size_t step) {
        // Once every token has been followed, the value here is the list object itself.
        if (step == std::size(kListPointer)) return list_object();
        auto start = reader_.peek();
        if (!start) return tl::unexpected(start.error());
        Found found;
        Result<void> read;
        if (*start == JsonStart::Object) {
            read = read_json_members(reader_, [&](std::string_view key) {
                // If an object repeats the key, follow runs again and overwrites `found`, so the
                // later value wins.
                return key == kListPointer[step] ? follow(step, found) : reader_.skip_value();
            });
        } else if (*start == JsonStart::Array) {
            const auto index = element_index(kListPointer[step]);
            read = read_json_elements(reader_, [&](std::size_t k) {
                // If the token is not an index, `index` stays empty, so every element is skipped
                // and `found` stays unreached.
                return index == k ? follow(step, found) : reader_.skip_value();
            });
        } else {
            // A scalar cannot hold the next token, so it is skipped and `found` is left unreached.
            read = reader_.skip_value();
        }
        if (!read) return tl::unexpected(read.error());
        return found;
    }

    Result<void> finish() { return reader_.finish(); }

    // A deque does not move its elements when another is appended, so string cells can keep
    // pointing at earlier entries. It is moved into the result at the end.
    std::deque<std::string> unescaped;

private:
    Result<void> follow(std::size_t step, Found& found) {
        auto inner = value_at(step + 1);
        if (!inner) return tl::unexpected(inner.error());
        found = std::move(*inner);
        return {};
    }

    Result<Found> list_object() {
        Found found;
        found.reached = true;
        auto start = reader_.peek();
        if (!start) return tl::unexpected(start.error());
        if (*start != JsonStart::Object) {
            if (auto skipped = reader_.skip_value(); !skipped) return tl::unexpected(skipped.error());
            return found;
        }
        auto read = read_json_members(reader_, [&](std::string_view key) -> Result<void> {
            const auto named = std::find(kPackageArrayNames.begin(), kPackageArrayNames.end(), key);
            if (named == kPackageArrayNames.end()) return reader_.skip_value();
            // The array's position in kPackageArrayNames decides its slot in `found.arrays`.
            auto& array = found.arrays[std::size_t(named - kPackageArrayNames.begin())];
            auto member = reader_.peek();
            if (!member) return tl::unexpected(member.error());
            // Clearing first means a repeated name whose later value is not an array removes the
            // earlier array, matching the rule that the later value counts.
            array.reset();
            if (*member != JsonStart::Array) return reader_.skip_value();
            // The arrays are of one length when the list is sound.
            std::vector<PackageCell> cells;
            // The length of the previous array is only a reserve hint. A different length is
            // caught by package_list_arrays.
            cells.reserve(last_length_);
            auto elements = read_json_elements(reader_, [&](std::size_t) -> Result<void> {
                auto read = cell();
                if (!read) return tl::unexpected(read.error());
                cells.push_back(*read);
                return {};
            });
            if (!elements) return elements;
            last_length_ = cells.size();
            array = std::move(cells);
            return {};
        });
        if (!read) return tl::unexpected(read.error());
        return found;
    }

    Result<PackageCell> cell() {
        auto start = reader_.peek();
        if (!start) return tl::unexpected(start.error());
        // This records where the value starts, so array and object cells can point to their raw
        // text.
        const std::size_t from = reader_.position();
        PackageCell cell;
        switch (*start) {
            case JsonStart::Null: {
                if (auto read = reader_.read_null(); !read) return tl::unexpected(read.error());
                cell.kind = JsonKind::Null;
                break;
            }
            case JsonStart::Bool: {
                auto read = reader_.read_bool();
                if (!read) return tl::unexpected(read.error());
                cell.kind = JsonKind::Bool;
                cell.bits = *read;
                break;
            }
            case JsonStart::Number: {
                auto read = reader_.read_number();
                if (!read) return tl::unexpected(read.error());
                cell.kind = read->kind();
                std::visit(
                    [&](auto number) {
                        using T = decltype(number);
                        // Both integer kinds store their two's-complement bits, and doubles store
                        // their bit pattern; cell.kind says how the bits are read back.
                        if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>)
                            cell.bits = std::uint64_t(number);
                        else if constexpr (std::is_same_v<T, double>)
                            cell.bits = std::bit_cast<std::uint64_t>(number);
                    },
                    read->data);
                break;
            }
            case JsonStart::String: {
                auto read = reader_.read_string();
                if (!read) return tl::unexpected(read.error());
                cell.kind = JsonKind::String;
                // A string whose view lies inside the source text is used in place. Any other view
                // is copied into `unescaped`, so the cell points at storage the pass owns;
                // cell.escaped records which case applied.
                cell.escaped = !(read->data() >= text_.data() && read->data() <= text_.data() + text_.size());
                const std::string_view value = cell.escaped ? std::string_view(unescaped.emplace_back(*read)) : *read;
                cell.data = value.data();
                cell.bits = value.size();
                break;
            }
            case JsonStart::Array:
            case JsonStart::Object: {
                if (auto read = reader_.skip_value(); !read) return tl::unexpected(read.error());
                cell.kind = *start == JsonStart::Array ? JsonKind::Array : JsonKind::Object;
                // Nested values are skipped, not parsed. The cell keeps their exact source text,
                // which cell_value parses only when it is asked to.
                cell.data = text_.data() + from;
                cell.bits = reader_.position() - from;
                break;
            }
        }
        return cell;
    }

    std::string_view text_;
    JsonReader reader_;
    std::size_t last_length_ = 0;
};

Result<std::string> string_cell(const PackageCell& cell) {
    if (cell.kind != JsonKind::String) return fail("not a string");
    // The copy holds the string's value, not its raw escaped source.
    return std::string(cell_bytes(cell));
}

Result<std::int64_t> integer_cell(const PackageCell& cell) {
    auto value = cell_integer(cell);
    // Floats and unsigned values above INT64_MAX fail here, as they do in cell_integer.
    if (!value) return fail("not an integer");
    return *value;
}

template <typename T, typename Read>
Result<void> read_column(const std::vector<PackageCell>& cells, std::vector<T>& column, Read read) {
    // On the first failing cell, the column is left partly filled and the message is returned
    // unchanged.
    column.reserve(cells.size());
    for (const auto& cell : cells) {
        auto value = read(cell);
        if (!value) return tl::unexpected(value.error());
        column.push_back(std::move(*value));
    }
    return {};
}

// Space plus the control characters tab, line feed, vertical tab, form feed and carriage return.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string> string_elements(const JsonValue& root, std::string_view key) {
    std::vector<std::string> texts;
    const JsonValue* member = root.find(key);
    // A missing or non-array member gives an empty list, and non-string items are dropped from it.
    if (!member || member->kind() != JsonKind::Array) return texts;
    for (const auto& item : std::get<JsonValue::Array>(member->data))
        if (item.kind() == JsonKind::String) texts.push_back(std::get<std::string>(item.data));
    return texts;
}

}  // namespace

Result<PackageArrays> package_list_arrays(std::string_view text) {
    ArrayPass pass(text);
    auto found = pass.value_at(0);
    if (found) {
        // finish must also succeed on the rest of the text. Either failure is reported as "not
        // JSON: ...".
        if (auto end = pass.finish(); !end) found = tl::unexpected(end.error());
    }
    if (!found) return fail(fmt::format("not JSON: {}", found.error().message));
    if (!found->reached) return fail("no package list in it");
    PackageArrays arrays;
    for (std::size_t i = 0; i < arrays.columns.size(); ++i) {
        // Arrays are checked in kPackageArrayNames order, so the first absent one is the one named
        // in the message.
        if (!found->arrays[i]) return fail(fmt::format("no array {}", kPackageArrayNames[i]));
        arrays.columns[i] = std::move(*found->arrays[i]);
    }
    for (const auto& column : arrays.columns)
        if (column.size() != arrays.columns[0].size()) return fail("the six arrays do not have the same length");
    // Moving the deque keeps its elements in place, so string cells still point into it from the
    // result.
    arrays.unescaped = std::move(pass.unescaped);
    return arrays;
}

JsonValue cell_value(const PackageCell& cell) {
    JsonValue value;
    switch (cell.kind) {
        case JsonKind::Null: break;
        case JsonKind::Bool: value.data = cell.bits != 0; break;
        case JsonKind::Unsigned: value.data = cell.bits; break;
        case JsonKind::Signed: value.data = std::int64_t(cell.bits); break;
        case JsonKind::Float: value.data = std::bit_cast<double>(cell.bits); break;
        case JsonKind::String: value.data = std::string(cell_bytes(cell)); break;
        case JsonKind::Array:
        case JsonKind::Object:
            // If the stored text does not parse, the value stays a default JsonValue.
            if (auto read = parse_json(cell_bytes(cell))) value = std::move(*read);
            break;
    }
    return value;
}

bool same_value(const PackageCell& a, const PackageCell& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case JsonKind::Null: return true;
        case JsonKind::Bool:
        case JsonKind::Unsigned:
        case JsonKind::Signed: return a.bits == b.bits;
        // Comparing as doubles means 0.0 equals -0.0 and NaN never equals itself, unlike comparing
        // the bits.
        case JsonKind::Float: return std::bit_cast<double>(a.bits) == std::bit_cast<double>(b.bits);
        case JsonKind::String: return cell_bytes(a) == cell_bytes(b);
        case JsonKind::Array:
        // Nested values are compared as parsed values, not as source text.
        case JsonKind::Object: return cell_value(a) == cell_value(b);
    }
    return false;
}

bool same_value(const PackageCell& cell, std::int64_t value) {
    // Negative values can match only Signed cells, and all others only Unsigned cells.
    if (value < 0) return cell.kind == JsonKind::Signed && std::int64_t(cell.bits) == value;
    return cell.kind == JsonKind::Unsigned && cell.bits == std::uint64_t(value);
}

std::string_view cell_bytes(const PackageCell& cell) {
    const bool has_bytes = cell.kind == JsonKind::String || cell.kind == JsonKind::Array || cell.kind == JsonKind::Object;
    // For these three kinds, `bits` is the byte length. The other kinds have no bytes and give an
    // empty view.
    return has_bytes ? std::string_view(cell.data, cell.bits) : std::string_view();
}

std::string_view cell_text(const PackageCell& cell) {
    return cell.kind == JsonKind::String ? cell_bytes(cell) : std::string_view();
}

std::optional<std::int64_t> cell_integer(const PackageCell& cell) {
    if (cell.kind == JsonKind::Signed) return std::int64_t(cell.bits);
    // An Unsigned cell above INT64_MAX, for example 2^63, has no int64 value and gives nullopt.
    if (cell.kind == JsonKind::Unsigned && cell.bits <= std::uint64_t(INT64_MAX)) return std::int64_t(cell.bits);
    return std::nullopt;
}

Result<PackageList> read_package_list(std::string_view text) {
    auto arrays = package_list_arrays(text);
    if (!arrays) return tl::unexpected(arrays.error());
    PackageList rows;
    const auto& a = arrays->columns;
    // Each column is read only if the one before it succeeded, in kPackageArrayNames order, and
    // the first failure is returned.
    Result<void> read = read_column(a[0], rows.list, string_cell);
    if (read) read = read_column(a[1], rows.guids, string_cell);
    if (read) read = read_column(a[2], rows.masks, integer_cell);
    if (read) read = read_column(a[3], rows.sizes, integer_cell);
    if (read) read = read_column(a[4], rows.align_log2s, integer_cell);
    if (read) read = read_column(a[5], rows.parents, integer_cell);
    if (!read) return tl::unexpected(read.error());
    const std::size_t count = rows.list.size();
    // A negative parent means the row has none. A non-negative parent must be below the row count;
    // with 3 rows, parent 3 is refused.
    for (std::size_t i = 0; i < count; ++i)
        if (rows.parents[i] >= 0 && std::uint64_t(rows.parents[i]) >= count)
            return fail(fmt::format("{} has the parent row {}, beyond the list's {} rows", rows.list[i],
                                    rows.parents[i], count));
    return rows;
}

DescribedFile describe_bytes(std::string_view bytes) {
    std::size_t first = 0;
    while (first < bytes.size() && is_blank(bytes[first])) ++first;
    // Whitespace-only text, or text whose first non-blank character is not "{", is not JSON at
    // all. Only text that starts like an object can be bad JSON.
    if (first == bytes.size() || bytes[first] != '{') return NotJson{};
    if (!check_utf8(bytes)) return BadJson{};
    auto value = parse_json(bytes);
    if (!value) return BadJson{};
    return JsonFile{string_elements(*value, "exports"), string_elements(*value, "imports")};
}

bool is_raw_name(std::string_view name) { return name.ends_with(".raw"); }

Result<DescribedFile> describe_file(DumpArchive& archive, std::string_view name) {
    // ".raw" names are classed as not JSON without reading the entry.
    if (is_raw_name(name)) return NotJson{};
    auto bytes = read_entry_if_starts_with(archive, name, '{');
    if (!bytes) return tl::unexpected(bytes.error());
    // The read gives nothing when the entry does not start with "{", and that entry counts as not
    // JSON.
    if (!*bytes) return NotJson{};
    const Bytes& read = **bytes;
    return describe_bytes(std::string_view(reinterpret_cast<const char*>(read.data()), read.size()));
}

}  // namespace vantorel::tools::mods
