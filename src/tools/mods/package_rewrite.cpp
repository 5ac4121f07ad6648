#include "tools/mods/package_rewrite.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "tools/mods/entry_lines.hpp"

namespace vantorel::tools::mods {
namespace {

constexpr std::int64_t kSoftFlag = 8;
constexpr std::size_t kHeadLines = 60;
constexpr std::uint64_t kSegmentAlign = 4096;
enum Column : std::size_t { kList, kGuids, kMasks, kSizes, kAligns, kParents };
using Columns = std::array<std::vector<JsonValue>, 6>;

std::string trimmed_element(std::string_view line) {
    std::string_view text = trim_white_space(line);
    while (text.ends_with(',')) text.remove_suffix(1);
    return std::string(text);
}

std::string text_cell(const JsonValue& value) {
    return value.kind() == JsonKind::String ? std::get<std::string>(value.data) : std::string();
}

std::int64_t integer_or(const JsonValue& value, std::int64_t otherwise) {
    if (value.kind() == JsonKind::Signed) return std::get<std::int64_t>(value.data);
    if (value.kind() == JsonKind::Unsigned && std::get<std::uint64_t>(value.data) <= std::uint64_t(INT64_MAX))
        return std::int64_t(std::get<std::uint64_t>(value.data));
    return otherwise;
}

// The parent row a cell names, when it is a non-negative integer.
std::optional<std::uint64_t> parent_row(const JsonValue& value) {
    if (value.kind() != JsonKind::Unsigned) return std::nullopt;
    return std::get<std::uint64_t>(value.data);
}

// Checks that each array's element lines hold its elements; the first element
// line of each.
Result<std::array<std::size_t, 6>> element_lines(const EntryLines& lines, const PackageArrays& arrays) {
    std::array<std::size_t, 6> first{};
    const std::size_t n = arrays[0]->size();
    for (std::size_t a = 0; a < arrays.size(); ++a) {
        const std::string header = fmt::format("\"{}\": [", kPackageArrayNames[a]);
        std::size_t count = 0;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (trim_white_space(lines[i]) == header) ++count, first[a] = i + 1;
        if (count != 1)
            return fail(fmt::format("{} arrays named {}, expected exactly one", count, kPackageArrayNames[a]));
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t at = first[a] + j;
            if (at >= lines.size()) return fail(fmt::format("{} ends early", kPackageArrayNames[a]));
            auto element = parse_json(trimmed_element(lines[at]));
            if (!element || !(*element == (*arrays[a])[j]))
                return fail(fmt::format("line {} is not element {} of {}", at + 1, j, kPackageArrayNames[a]));
        }
        const std::size_t end = first[a] + n;
        const std::string_view close = end < lines.size() ? trim_white_space(lines[end]) : std::string_view("x");
        if (close != "]" && close != "],")
            return fail(fmt::format("{} does not end where expected", kPackageArrayNames[a]));
    }
    return first;
}

// An entry of the new order: an old row's number or a closure row.
using Entry = std::variant<std::size_t, const ClosureRow*>;

struct Counts {
    std::size_t cleared = 0;
    std::size_t other_bits = 0;
    std::size_t checked = 0;
    std::size_t unprovided = 0;
};

Result<std::uint64_t> new_segment_size(std::uint64_t old_size, const std::vector<const ClosureRow*>& inserted) {
    std::uint64_t sum = 0;
    for (const auto* row : inserted) {
        if (row->size < 0) return fail(fmt::format("{} has the negative size {}", row->name, row->size));
        if (__builtin_add_overflow(sum, std::uint64_t(row->size), &sum))
            return fail("the inserted sizes overflow the segment size");
    }
    std::uint64_t rounded = 0;
    if (__builtin_add_overflow(sum, kSegmentAlign - 1, &rounded))
        return fail("the inserted sizes overflow the segment size");
    rounded -= rounded % kSegmentAlign;
    std::uint64_t result = 0;
    if (__builtin_add_overflow(old_size, rounded, &result)) return fail("the inserted sizes overflow the segment size");
    return result;
}

Result<void> rewrite_size_line(EntryLines& lines, const std::vector<const ClosureRow*>& inserted) {
    std::size_t count = 0, at = 0;
    for (std::size_t i = 0; i < std::min(lines.size(), kHeadLines); ++i)
        if (size_line_value(lines[i])) ++count, at = i;
    if (count != 1) return fail(fmt::format("{} segment sizes in the head of the file, expected exactly one", count));
    auto old_size = *size_line_value(lines[at]);
    if (!old_size) return tl::unexpected(old_size.error());
    auto size = new_segment_size(*old_size, inserted);
    if (!size) return tl::unexpected(size.error());
    lines[at] = fmt::format("{}\"size\": {},", leading_tabs(lines[at]), *size);
    return {};
}

}  // namespace

std::string value_line_text(const JsonValue& value) {
    switch (value.kind()) {
    case JsonKind::Unsigned: return json_number_text(std::get<std::uint64_t>(value.data));
    case JsonKind::Signed: return json_number_text(std::get<std::int64_t>(value.data));
    case JsonKind::Float: return json_number_text(std::get<double>(value.data));
    case JsonKind::String: return json_string_text(std::get<std::string>(value.data), true);
    default: {
        std::string out;
        write_json(value, 0, true, out);
        return out;
    }
    }
}

std::optional<Result<std::uint64_t>> size_line_value(std::string_view line) {
    const std::size_t tabs = leading_tabs(line).size();
    constexpr std::string_view kKey = "\"size\": ";
    if (tabs == 0 || line.substr(tabs, kKey.size()) != kKey || !line.ends_with(',')) return std::nullopt;
    const std::string_view digits = line.substr(tabs + kKey.size(), line.size() - tabs - kKey.size() - 1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto value = parse_integer<std::uint64_t>(digits);
    if (!value) return Result<std::uint64_t>(fail(fmt::format("the segment size {} does not fit in 64 bits", digits)));
    return Result<std::uint64_t>(*value);
}

Result<RewrittenList> rewrite_package_list(std::string_view text, std::span<const ClosureRow> closure,
                                           const DescribedFiles& described) {
    if (text.find('\r') != std::string_view::npos)
        return fail("the input has CR line ends; the dump's entry has LF only");
    EntryLines lines = split_entry_lines(text);
    auto value = parse_json(text);
    if (!value) return tl::unexpected(value.error());
    auto arrays = package_list_arrays(*value);
    if (!arrays) return tl::unexpected(arrays.error());
    const auto& in = *arrays;
    const std::size_t n = in[kList]->size();
    for (std::size_t i = 0; i < n; ++i)
        if (auto p = parent_row((*in[kParents])[i]); p && *p >= n)
            return fail(fmt::format("{} has the parent row {}, beyond the list's {} rows", text_cell((*in[kList])[i]),
                                    *p, n));
    for (const auto& row : closure)
        if (row.mask & kSoftFlag)
            return fail("the closure holds soft-flagged files: it was not made in the vehicle's own mission");
    auto first_line = element_lines(lines, in);
    if (!first_line) return tl::unexpected(first_line.error());

    // Rows by name, and the masks with the closure's soft flags cleared.
    std::vector<std::string> row_names(n);
    std::vector<std::int64_t> row_masks(n);
    std::unordered_map<std::string_view, std::size_t> row_of;
    row_of.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        row_names[i] = text_cell((*in[kList])[i]);
        row_masks[i] = integer_or((*in[kMasks])[i], 0);
    }
    for (std::size_t i = 0; i < n; ++i) row_of[row_names[i]] = i;
    Counts counts;
    std::vector<const ClosureRow*> front, tail;
    for (const auto& row : closure) {
        auto found = row_of.find(row.name);
        if (found == row_of.end()) {
            (row.in_tail ? tail : front).push_back(&row);
            continue;
        }
        std::int64_t& mask = row_masks[found->second];
        if ((mask & ~kSoftFlag) != row.mask) ++counts.other_bits;
        if (mask & kSoftFlag) mask &= ~kSoftFlag, ++counts.cleared;
    }
    const std::size_t tail_at = tail_start(row_names);
    if (tail_at == 0) return fail("the list is raw data only");
    const std::size_t root = tail_at - 1;
    if (row_names[root].size() < 6 || !row_names[root].ends_with(".level"))
        return fail(fmt::format("the last file before the tail is not a level: {}", row_names[root]));

    // The new order and each name's place in it.
    std::vector<Entry> order;
    order.reserve(n + front.size() + tail.size());
    for (std::size_t i = 0; i < root; ++i) order.emplace_back(i);
    for (const auto* row : front) order.emplace_back(row);
    for (std::size_t i = root; i < n; ++i) order.emplace_back(i);
    for (const auto* row : tail) order.emplace_back(row);
    auto entry_name = [&](const Entry& entry) -> std::string_view {
        if (const auto* row = std::get_if<std::size_t>(&entry)) return row_names[*row];
        return std::get<const ClosureRow*>(entry)->name;
    };
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) position.emplace(entry_name(order[i]), i);
    if (position.size() < order.size()) return fail("a path would be twice in the list");

    Columns out;
    for (auto& column : out) column.reserve(order.size());
    for (const auto& entry : order) {
        if (const auto* old = std::get_if<std::size_t>(&entry)) {
            const std::size_t i = *old;
            for (Column c : {kList, kGuids}) out[c].push_back((*in[c])[i]);
            out[kMasks].emplace_back(row_masks[i]);
            for (Column c : {kSizes, kAligns}) out[c].push_back((*in[c])[i]);
            auto p = parent_row((*in[kParents])[i]);
            out[kParents].emplace_back(p ? std::int64_t(position.at(row_names[*p])) : std::int64_t(-1));
            continue;
        }
        const ClosureRow& row = *std::get<const ClosureRow*>(entry);
        std::int64_t parent = -1;
        if (!row.parent.empty()) {
            auto found = position.find(row.parent);
            if (found == position.end())
                return fail(fmt::format("{} has a parent outside the list and the closure: {}", row.name, row.parent));
            parent = std::int64_t(found->second);
        }
        out[kList].emplace_back(row.name);
        out[kGuids].emplace_back(row.guid);
        out[kMasks].emplace_back(row.mask);
        out[kSizes].emplace_back(row.size);
        out[kAligns].emplace_back(row.align_log2);
        out[kParents].emplace_back(parent);
    }

    // Each inserted file must come after the files it imports.
    std::unordered_map<std::string, std::size_t> providers;
    for (std::size_t i = 0; i < order.size(); ++i) {
        providers.emplace(text_cell(out[kGuids][i]), i);
        if (out[kList][i].kind() != JsonKind::String) continue;
        auto found = described.find(std::get<std::string>(out[kList][i].data));
        if (found == described.end()) continue;
        if (const auto* file = std::get_if<JsonFile>(&found->second))
            for (const auto& guid : file->exports) providers.emplace(guid, i);
    }
    for (const auto& inserted : {std::cref(front), std::cref(tail)}) {
        for (const auto* row : inserted.get()) {
            auto found = described.find(row->name);
            if (found == described.end()) return fail(fmt::format("{} is not described", row->name));
            const auto* file = std::get_if<JsonFile>(&found->second);
            if (!file) continue;
            const std::size_t own = position.at(row->name);
            for (const auto& import : file->imports) {
                if (import.starts_with('?')) continue;
                auto provider = providers.find(import);
                if (provider == providers.end()) {
                    ++counts.unprovided;
                    continue;
                }
                ++counts.checked;
                if (own <= provider->second)
                    return fail(fmt::format("{} (#{}) would come before a file it imports (#{} {})", row->name, own,
                                            provider->second, entry_name(order[provider->second])));
            }
        }
    }
    const std::size_t root_at = position.at(row_names[root]);
    for (const auto& row : closure)
        if (!row.in_tail && position.at(row.name) >= root_at)
            return fail("a closure file would come after the root level");

    // The element lines, last array in the text first so the others' lines stay put.
    std::array<std::size_t, 6> by_line = {0, 1, 2, 3, 4, 5};
    std::sort(by_line.begin(), by_line.end(), [&](std::size_t a, std::size_t b) { return (*first_line)[a] > (*first_line)[b]; });
    for (std::size_t a : by_line) {
        const std::size_t at = (*first_line)[a];
        const std::string indent(leading_tabs(lines[at]));
        EntryLines written;
        written.reserve(out[a].size());
        for (std::size_t j = 0; j < out[a].size(); ++j)
            written.push_back(indent + value_line_text(out[a][j]) + (j + 1 < out[a].size() ? "," : ""));
        lines.erase(lines.begin() + std::ptrdiff_t(at), lines.begin() + std::ptrdiff_t(at + n));
        lines.insert(lines.begin() + std::ptrdiff_t(at), std::make_move_iterator(written.begin()),
                     std::make_move_iterator(written.end()));
    }
    std::vector<const ClosureRow*> inserted = front;
    inserted.insert(inserted.end(), tail.begin(), tail.end());
    if (!inserted.empty()) {
        auto sized = rewrite_size_line(lines, inserted);
        if (!sized) return tl::unexpected(sized.error());
    }
    std::string result = join_entry_lines(lines);

    // Read back what was written.
    auto back = parse_json(result);
    if (!back) return tl::unexpected(back.error());
    auto back_arrays = package_list_arrays(*back);
    if (!back_arrays) return tl::unexpected(back_arrays.error());
    for (std::size_t a = 0; a < out.size(); ++a)
        if (*(*back_arrays)[a] != out[a]) return fail("the result's arrays are not those meant");
    const auto& b = *back_arrays;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t p = position.at(row_names[i]);
        const JsonValue& old_mask = (*in[kMasks])[i];
        const bool same_mask = (*b[kMasks])[p] == old_mask ||
                               (*b[kMasks])[p] == JsonValue(integer_or(old_mask, 0) & ~kSoftFlag);
        if (!((*b[kGuids])[p] == (*in[kGuids])[i]) || !((*b[kSizes])[p] == (*in[kSizes])[i]) ||
            !((*b[kAligns])[p] == (*in[kAligns])[i]) || !same_mask)
            return fail(fmt::format("file {} changed", i));
        auto old_parent = parent_row((*in[kParents])[i]);
        auto new_parent = parent_row((*b[kParents])[p]);
        const bool kept = old_parent && new_parent
                              ? *new_parent < order.size() && (*b[kList])[*new_parent] == (*in[kList])[*old_parent]
                              : !old_parent && !new_parent;
        if (!kept) return fail(fmt::format("file {} lost its parent", i));
    }
    for (const auto& row : closure)
        if (integer_or((*b[kMasks])[position.at(row.name)], 0) & kSoftFlag)
            return fail("closure files are still soft-flagged");
    if (inserted.empty()) {
        const EntryLines before = split_entry_lines(text);
        std::size_t changed = 0;
        for (std::size_t i = 0; i < std::min(before.size(), lines.size()); ++i) changed += before[i] != lines[i];
        if (changed != counts.cleared) return fail("more lines changed than masks cleared");
    }

    // The sizes are known non-negative and their sum to fit: the size line took it.
    std::uint64_t inserted_bytes = 0;
    for (const auto* row : inserted) inserted_bytes += std::uint64_t(row->size);
    std::string note = fmt::format(
        "closure {} files: soft flag cleared on {}; inserted {} before the root level (#{}) and {} in the tail ({} MiB "
        "by their sizes); {} held with other mask bits than in the source mission; order checked on {} imports of the "
        "inserted files ({} import no file of the list)",
        closure.size(), counts.cleared, front.size(), root, tail.size(), float_text(double(inserted_bytes) / 1048576.0, 1),
        counts.other_bits, counts.checked, counts.unprovided);
    return RewrittenList{std::move(result), std::move(note)};
}

}  // namespace vantorel::tools::mods
