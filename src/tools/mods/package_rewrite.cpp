/*
 * Rewrites a mission's package list text so that it holds a closure of files. Old rows the closure
 * names lose the soft-flag mask bit, absent non-tail files are inserted just before the root
 * level, absent tail files are appended, and the segment size line grows by the inserted sizes
 * rounded up to 4096. The text is edited line by line rather than written out again:
 * `element_lines` finds each array's one-element-per-line block, `NewOrder` maps new positions to
 * old or inserted rows, and `NewArrays` gives each new element. Only those blocks and the size
 * line are written anew. Parents are remapped and import order is checked before writing, and the
 * result is read back and compared with what was meant.
 */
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

// The mask bit that closure rows may not hold and that is cleared from old rows the closure names;
// check_result accepts an old mask either unchanged or with only this bit removed.
constexpr std::int64_t kSoftFlag = 8;
// How many lines of the rewritten text, new element lines included, new_size_line searches for the
// one segment size line.
constexpr std::size_t kHeadLines = 60;
// The inserted sizes' sum is rounded up to a multiple of this before it is added to the segment
// size.
constexpr std::uint64_t kSegmentAlign = 4096;
// Column indexes in the order of kPackageArrayNames and of PackageArrays::columns.
enum Column : std::size_t { kList, kGuids, kMasks, kSizes, kAligns, kParents };
using Columns = std::array<std::vector<PackageCell>, 6>;

// The parent row a cell names, when it is a non-negative integer.
std::optional<std::uint64_t> parent_row(const PackageCell& cell) {
    // Only an Unsigned cell names a parent; a negative integer, a float, a string or null means
    // none, which matches the -1 that new_parents writes.
    if (cell.kind != JsonKind::Unsigned) return std::nullopt;
    return cell.bits;
}

// Space, or a byte from tab to carriage return (9 to 13).
bool is_ascii_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether the text is a JSON integer that reads as the integer cell: digits
// without a leading zero, after a "-" for a negative one ("-0" reads as a float).
bool integer_text_holds(std::string_view text, const PackageCell& cell) {
    // Example: "-5" gives the digits "5" and magnitude 5, and holds a Signed cell whose bits are 0
    // - 5 in two's complement; "05", "" and "-" are refused before parsing.
    const bool negative = text.starts_with('-');
    const std::string_view digits = text.substr(negative ? 1 : 0);
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // Digits past 64 bits fail here, so such a text holds no cell.
    auto magnitude = parse_integer<std::uint64_t>(digits);
    if (!magnitude) return false;
    if (!negative) return cell.kind == JsonKind::Unsigned && cell.bits == *magnitude;
    // A magnitude up to 2^63 covers the minimum int64; zero is excluded because "-0" reads as a
    // float, not Signed.
    return cell.kind == JsonKind::Signed && *magnitude != 0 && *magnitude <= std::uint64_t(1) << 63 &&
           cell.bits == 0 - *magnitude;
}

// Whether the text is the bytes the cell was read from (a string's with its
// quotes) or, for an integer, an integer text of its value.
bool is_cell_text(std::string_view text, const PackageCell& cell) {
    // An exact byte comparison only; false here just sends line_holds on to parse the line.
    switch (cell.kind) {
        case JsonKind::Null: return text == "null";
        case JsonKind::Bool: return text == (cell.bits ? "true" : "false");
        case JsonKind::Unsigned:
        case JsonKind::Signed: return integer_text_holds(text, cell);
        // One float value has many spellings, so floats are always left to parsing.
        case JsonKind::Float: return false;
        case JsonKind::String:
            // Only an unescaped string can match by bytes: a quote, exactly bits bytes equal to
            // the value, and a closing quote.
            return !cell.escaped && text.size() == cell.bits + 2 && text.front() == '"' && text.back() == '"' &&
                   text.substr(1, cell.bits) == cell_bytes(cell);
        case JsonKind::Array:
        case JsonKind::Object: return text == cell_bytes(cell);
    }
    return false;
}

// Whether the line, trimmed and without its trailing commas, reads as the cell's
// value. A line made of ASCII blanks, the cell's text, commas and ASCII blanks
// holds it without being read: trimming it leaves that text and the commas.
bool line_holds(std::string_view line, const PackageCell& cell) {
    std::string_view rest = line;
    while (!rest.empty() && is_ascii_blank(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_ascii_blank(rest.back())) rest.remove_suffix(1);
    while (rest.ends_with(',')) rest.remove_suffix(1);
    // The cheap comparison comes first; lines still holding the bytes the cell was read from end
    // here.
    if (is_cell_text(rest, cell)) return true;
    // Otherwise the trimmed line is parsed and compared by value, so an equal value spelled
    // differently, such as a float written as 1.0 or 1e0, still holds.
    std::string_view text = trim_white_space(line);
    while (text.ends_with(',')) text.remove_suffix(1);
    auto element = parse_json(text);
    return element && *element == cell_value(cell);
}

// The lines of a text one after another, each without its LF (a final LF gives
// an empty last line).
class LineCursor {
public:
    // The offset must be a line's start; an offset past the text's end gives no lines.
    explicit LineCursor(std::string_view text, std::size_t offset = 0) : text_(text), offset_(offset) {}

    // The next line, or nothing past the last.
    std::optional<std::string_view> next() {
        // At exactly the text's size an empty last line is still returned, the one after a final
        // LF; after it the offset is size + 1 and reading stops.
        if (offset_ > text_.size()) return std::nullopt;
        // A line without LF runs to the text's end.
        const std::size_t end = std::min(text_.find('\n', offset_), text_.size());
        const std::string_view line = text_.substr(offset_, end - offset_);
        offset_ = end + 1;
        return line;
    }
    // Where the next line begins.
    std::size_t offset() const { return offset_; }

private:
    std::string_view text_;
    std::size_t offset_;
};

// Where an array's element lines lie: the number of the first (counted from 0),
// the offsets of the first and of the closing line, and the first's indent.
struct ArrayLines {
    // Line number, from 0, of the first element line: the one after the header.
    std::size_t first = 0;
    // Offset where that first element line starts.
    std::size_t begin = 0;
    // Offset of the closing "]" line, just past the last element line; copying resumes here after
    // the rewrite.
    std::size_t end = 0;
    // Leading tabs of the first element line, or of the closing line for an empty array; every new
    // element line gets them.
    std::string_view indent;
};
using AllArrayLines = std::array<ArrayLines, 6>;

// Checks that each array's element lines hold its elements. Only lines that hold
// a "[" can be header lines, so only those are trimmed and compared.
Result<AllArrayLines> element_lines(std::string_view text, const Columns& in) {
    // A header is a whole trimmed line such as "list": [ with exactly one space; any other layout
    // is not found and counts as zero arrays.
    std::array<std::string, 6> headers;
    for (std::size_t a = 0; a < headers.size(); ++a) headers[a] = fmt::format("\"{}\": [", kPackageArrayNames[a]);
    AllArrayLines arrays;
    std::array<std::size_t, 6> count{};
    std::size_t line = 0, counted = 0;
    // Jumps from "[" to "[" instead of reading every line; after a hit the rest of its line is
    // skipped, since a line holds one header at most.
    for (std::size_t hit = text.find('['); hit != std::string_view::npos;) {
        // Only the LFs between the previous hit and this one are counted, so the text is counted
        // once overall.
        line += std::size_t(std::count(text.begin() + std::ptrdiff_t(counted), text.begin() + std::ptrdiff_t(hit), '\n'));
        counted = hit;
        // Start of the line holding the hit: just after the previous LF, or 0 on the first line.
        const std::size_t start = hit == 0 ? 0 : text.rfind('\n', hit - 1) + 1;
        const std::size_t end = std::min(text.find('\n', hit), text.size());
        const std::string_view trimmed = trim_white_space(text.substr(start, end - start));
        for (std::size_t a = 0; a < headers.size(); ++a)
            if (trimmed == headers[a]) ++count[a], arrays[a].first = line + 1, arrays[a].begin = end + 1;
        hit = text.find('[', end);
    }
    // package_list_arrays already checked that the six columns have this length.
    const std::size_t n = in[0].size();
    for (std::size_t a = 0; a < in.size(); ++a) {
        // A missing or repeated header leaves the element lines unplaced, so the rewrite stops.
        if (count[a] != 1)
            return fail(fmt::format("{} arrays named {}, expected exactly one", count[a], kPackageArrayNames[a]));
        LineCursor lines(text, arrays[a].begin);
        // Exactly n lines must follow the header, line j holding element j; an element spread over
        // several lines fails here.
        for (std::size_t j = 0; j < n; ++j) {
            auto element = lines.next();
            if (!element) return fail(fmt::format("{} ends early", kPackageArrayNames[a]));
            if (j == 0) arrays[a].indent = leading_tabs(*element);
            // The message gives the 1-based line number, since first + j is the 0-based one.
            if (!line_holds(*element, in[a][j]))
                return fail(fmt::format("line {} is not element {} of {}", arrays[a].first + j + 1, j,
                                        kPackageArrayNames[a]));
        }
        // After n reads the cursor stands on the closing line.
        arrays[a].end = lines.offset();
        auto close = lines.next();
        // An empty array has no element line to take the indent from, so the closing line's is
        // used.
        if (n == 0 && close) arrays[a].indent = leading_tabs(*close);
        // A missing closing line becomes "x" so that the check below fails.
        const std::string_view closing = close ? trim_white_space(*close) : std::string_view("x");
        if (closing != "]" && closing != "],")
            return fail(fmt::format("{} does not end where expected", kPackageArrayNames[a]));
    }
    return arrays;
}

// Writes the decimal text without building a std::string first.
void append_integer(std::string& out, std::int64_t value) {
    const fmt::format_int text(value);
    out.append(text.data(), text.size());
}

// `value_line_text` of the cell's value; integers and plain ASCII strings without
// making the value.
void append_cell_text(std::string& out, const PackageCell& cell) {
    switch (cell.kind) {
        case JsonKind::Unsigned: {
            const fmt::format_int text(cell.bits);
            out.append(text.data(), text.size());
            return;
        }
        // A Signed cell's bits are the value in two's complement, so the cast gives it back: bits
        // 2^64 - 5 print as -5.
        case JsonKind::Signed: return append_integer(out, std::int64_t(cell.bits));
        case JsonKind::String:
            // Unescaped string bytes hold no quote, backslash or control byte.
            if (!cell.escaped && std::all_of(cell.data, cell.data + cell.bits,
                                             [](char c) { return static_cast<unsigned char>(c) < 0x7F; })) {
                out += '"';
                out += cell_bytes(cell);
                out += '"';
                return;
            }
            // Escaped strings and strings with a byte of 0x7F or above go through the JSON string
            // writer with the same true flag that value_line_text passes.
            return append_json_string(cell_bytes(cell), true, out);
        // Floats, bools, null, arrays and objects are made into a full value first.
        default: out += value_line_text(cell_value(cell)); return;
    }
}

// Tallies for the closing note.
struct Counts {
    // Old rows whose soft flag was cleared; with nothing inserted, check_result expects exactly
    // this many lines to change.
    std::size_t cleared = 0;
    // Old rows the closure names whose mask, soft flag aside, differs from the closure row's mask.
    std::size_t other_bits = 0;
    // Imports of inserted files whose provider position was found and compared.
    std::size_t checked = 0;
    // Imports that no row of the new list provides.
    std::size_t unprovided = 0;
};

// Example: old size 10000 and inserted sizes 5000 and 100 sum to 5100, round up to 8192 and give
// 18192. A negative size, or a sum past 64 bits, fails instead of wrapping.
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
    // Adding 4095 and dropping the remainder rounds up; a sum of 0 stays 0.
    rounded -= rounded % kSegmentAlign;
    std::uint64_t result = 0;
    if (__builtin_add_overflow(old_size, rounded, &result)) return fail("the inserted sizes overflow the segment size");
    return result;
}

// The input's rows: names (a `list` cell that is no string counts as the empty
// text), masks, and a map from name to row in which the later row of a name
// twice wins.
class OldRows {
public:
    // Names are views into the cells, so the columns must outlive this object.
    explicit OldRows(const Columns& in) : names(in[kList].size()), masks(in[kList].size()) {
        rows_.reserve(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            names[i] = cell_text(in[kList][i]);
            // A mask that is not an integer reads as 0.
            masks[i] = cell_integer(in[kMasks][i]).value_or(0);
            // try_emplace reports a name seen before; the assignment below then makes the later
            // row win.
            auto [at, first] = rows_.try_emplace(names[i], i);
            repeats_ = repeats_ || !first;
            at->second = i;
        }
    }

    std::optional<std::size_t> find(std::string_view name) const {
        const auto at = rows_.find(name);
        if (at == rows_.end()) return std::nullopt;
        return at->second;
    }
    bool has_repeats() const { return repeats_; }

    // rewrite_package_list clears soft flags in these masks, and NewArrays takes masks from here
    // rather than from the cells.
    std::vector<std::string_view> names;
    std::vector<std::int64_t> masks;

private:
    std::unordered_map<std::string_view, std::size_t> rows_;
    bool repeats_ = false;
};

// The mission's list in its new order: old rows 0 to root - 1, the front
// insertions, old rows root to n - 1, the tail insertions.
class NewOrder {
public:
    // Keeps references to in and rows, which must outlive it; root is the old row of the root
    // level, before which the front rows go.
    NewOrder(const Columns& in, const OldRows& rows, std::size_t root, std::vector<const ClosureRow*> front,
             std::vector<const ClosureRow*> tail)
        : in_(in), rows_(rows), root_(root), front_(std::move(front)), tail_(std::move(tail)) {}

    std::size_t size() const { return old_rows() + front_.size() + tail_.size(); }
    std::size_t old_rows() const { return rows_.names.size(); }
    const std::vector<const ClosureRow*>& front() const { return front_; }
    const std::vector<const ClosureRow*>& tail() const { return tail_; }
    std::int64_t mask(std::size_t row) const { return rows_.masks[row]; }

    // The old row at a position, or nothing for an inserted one.
    std::optional<std::size_t> old_row(std::size_t position) const {
        const std::size_t n = old_rows(), f = front_.size();
        if (position < root_) return position;
        if (position < root_ + f) return std::nullopt;
        if (position < n + f) return position - f;
        return std::nullopt;
    }
    // Only for positions with no old row: before old_rows + front size it indexes front from root,
    // after that the tail; in the example, position 7 is tail[7 - 5 - 2] = tail[0].
    const ClosureRow& inserted(std::size_t position) const {
        return position < old_rows() + front_.size() ? *front_[position - root_]
                                                      : *tail_[position - old_rows() - front_.size()];
    }
    // Old rows from root on move up by the number of front rows: with two of them, row 4 is at
    // position 6.
    std::size_t position_of_row(std::size_t row) const { return row < root_ ? row : row + front_.size(); }

    std::string_view name(std::size_t position) const {
        auto row = old_row(position);
        return row ? rows_.names[*row] : std::string_view(inserted(position).name);
    }
    // Whether the entry's `list` element is a string.
    bool named_by_string(std::size_t position) const {
        auto row = old_row(position);
        // An inserted row is named by its ClosureRow string; an old row with a non-string list
        // cell has only an empty name here.
        return !row || in_[kList][*row].kind == JsonKind::String;
    }
    std::string_view guid(std::size_t position) const {
        auto row = old_row(position);
        return row ? cell_text(in_[kGuids][*row]) : std::string_view(inserted(position).guid);
    }

    // Indexes the inserted names; false when a name would be twice in the list.
    bool index_inserted() {
        // Inserted names come from closure rows that rows.find missed, so they can clash only with
        // each other.
        for (std::size_t p = root_; p < root_ + front_.size(); ++p)
            if (!inserted_.emplace(name(p), p).second) return false;
        for (std::size_t p = old_rows() + front_.size(); p < size(); ++p)
            if (!inserted_.emplace(name(p), p).second) return false;
        // A name twice among the old rows also fails, since position_of could find only one of
        // them.
        return !rows_.has_repeats();
    }
    // Needs index_inserted first; old rows are looked up before inserted ones.
    std::optional<std::size_t> position_of(std::string_view name) const {
        if (auto row = rows_.find(name)) return position_of_row(*row);
        auto found = inserted_.find(name);
        if (found == inserted_.end()) return std::nullopt;
        return found->second;
    }

private:
    const Columns& in_;
    const OldRows& rows_;
    std::size_t root_;
    std::vector<const ClosureRow*> front_, tail_;
    // Keys view names held by OldRows or by the ClosureRows.
    std::unordered_map<std::string_view, std::size_t> inserted_;
};

// The new elements of the six arrays: an old row's cells, with its mask and
// parent changed, or an inserted row's values.
class NewArrays {
public:
    // parents holds each new position's parent as new_parents made it.
    NewArrays(const NewOrder& order, const Columns& in, std::vector<std::int64_t> parents)
        : order_(order), in_(in), parents_(std::move(parents)) {}

    // An old row's cell, a text or an integer.
    using Element = std::variant<const PackageCell*, std::string_view, std::int64_t>;

    Element element(Column c, std::size_t position) const {
        if (auto row = order_.old_row(position)) {
            // Masks come from OldRows, where the soft flag may be cleared, and parents from the
            // new positions; the other columns keep the old cell.
            if (c == kMasks) return order_.mask(*row);
            if (c == kParents) return parents_[position];
            return &in_[c][*row];
        }
        const ClosureRow& row = order_.inserted(position);
        switch (c) {
            case kList: return std::string_view(row.name);
            case kGuids: return std::string_view(row.guid);
            case kMasks: return row.mask;
            case kSizes: return row.size;
            case kAligns: return row.align_log2;
            case kParents: break;
        }
        // The inserted row's parent, also from new_parents.
        return parents_[position];
    }

    void append_text(std::string& out, Column c, std::size_t position) const {
        const Element e = element(c, position);
        // Old cells are written as read where possible, inserted names and GUIDs as JSON strings,
        // integers in decimal.
        if (const auto* cell = std::get_if<const PackageCell*>(&e)) return append_cell_text(out, **cell);
        if (const auto* text = std::get_if<std::string_view>(&e)) return append_json_string(*text, true, out);
        append_integer(out, std::get<std::int64_t>(e));
    }

    // Used by check_result: the cell read back from the result must equal the element meant at
    // that column and position.
    bool holds(const PackageCell& read, Column c, std::size_t position) const {
        const Element e = element(c, position);
        if (const auto* cell = std::get_if<const PackageCell*>(&e)) return same_value(read, **cell);
        if (const auto* text = std::get_if<std::string_view>(&e))
            return read.kind == JsonKind::String && cell_bytes(read) == *text;
        return same_value(read, std::get<std::int64_t>(e));
    }

private:
    const NewOrder& order_;
    const Columns& in_;
    std::vector<std::int64_t> parents_;
};

// The parent of each entry as a new position, or -1.
Result<std::vector<std::int64_t>> new_parents(const NewOrder& order, const Columns& in) {
    // -1 stands for no parent.
    std::vector<std::int64_t> parents(order.size(), -1);
    for (std::size_t p = 0; p < order.size(); ++p) {
        if (auto row = order.old_row(p)) {
            // Parent rows are within the list: that was checked first.
            if (auto parent = parent_row(in[kParents][*row]))
                parents[p] = std::int64_t(order.position_of_row(std::size_t(*parent)));
            continue;
        }
        const ClosureRow& row = order.inserted(p);
        // An empty parent name means no parent.
        if (row.parent.empty()) continue;
        // The parent may be an old row or another inserted row, in front or in tail.
        auto found = order.position_of(row.parent);
        if (!found)
            return fail(fmt::format("{} has a parent outside the list and the closure: {}", row.name, row.parent));
        parents[p] = std::int64_t(*found);
    }
    return parents;
}

// Each inserted file must come after the files it imports. Only the GUIDs that
// inserted files import are looked for: by the `guids` elements in order, then by
// the exports of the described files that the list names.
Result<void> check_import_order(const NewOrder& order, const DescribedFiles& described, Counts& counts) {
    // Marks a GUID no position provides yet; every real position is smaller, so min replaces it.
    constexpr std::size_t kNone = SIZE_MAX;
    std::unordered_map<std::string_view, std::size_t> providers;
    // Iterates front then tail without copying either vector.
    for (const auto& inserted : {std::cref(order.front()), std::cref(order.tail())})
        for (const auto* row : inserted.get()) {
            auto found = described.find(row->name);
            if (found == described.end()) continue;
            if (const auto* file = std::get_if<JsonFile>(&found->second))
                for (const auto& import : file->imports)
                    if (!import.starts_with('?')) providers.emplace(import, kNone);
        }
    if (!providers.empty()) {
        // A GUID's provider is first the lowest new position whose guids element equals it.
        for (std::size_t p = 0; p < order.size(); ++p) {
            auto found = providers.find(order.guid(p));
            if (found != providers.end()) found->second = std::min(found->second, p);
        }
        // A described file exporting the GUID can lower that position, but only if the list holds
        // it under a string name.
        for (const auto& [name, file] : described) {
            const auto* json = std::get_if<JsonFile>(&file);
            if (!json || json->exports.empty()) continue;
            auto p = order.position_of(name);
            if (!p || !order.named_by_string(*p)) continue;
            for (const auto& guid : json->exports)
                if (auto found = providers.find(guid); found != providers.end())
                    found->second = std::min(found->second, *p);
        }
    }
    for (const auto& inserted : {std::cref(order.front()), std::cref(order.tail())}) {
        for (const auto* row : inserted.get()) {
            auto found = described.find(row->name);
            // Every inserted file must be described, even though NotJson and BadJson ones are
            // checked no further.
            if (found == described.end()) return fail(fmt::format("{} is not described", row->name));
            const auto* file = std::get_if<JsonFile>(&found->second);
            if (!file) continue;
            // Always found: index_inserted put every inserted name in the index.
            const std::size_t own = *order.position_of(row->name);
            for (const auto& import : file->imports) {
                if (import.starts_with('?')) continue;
                auto provider = providers.find(import);
                // A GUID no row of the new list provides is counted, not failed.
                if (provider == providers.end() || provider->second == kNone) {
                    ++counts.unprovided;
                    continue;
                }
                ++counts.checked;
                // Equality covers a file providing its own import; a provider at or after the
                // importer fails the rewrite.
                if (own <= provider->second)
                    return fail(fmt::format("{} (#{}) would come before a file it imports (#{} {})", row->name, own,
                                            provider->second, order.name(provider->second)));
            }
        }
    }
    return {};
}

// The size line: its offset, its length and its new text.
struct SizeLine {
    // Offset in the input of the old size line; length is its bytes without LF, which text
    // replaces.
    std::size_t offset = 0;
    std::size_t length = 0;
    std::string text;
};

// The one size line among the first lines of the rewritten text, in which the
// element lines of each array (in `regions`, by their first line) are `count`.
Result<SizeLine> new_size_line(std::string_view text, const AllArrayLines& arrays,
                               const std::array<std::size_t, 6>& regions, std::size_t n, std::size_t count,
                               const std::vector<const ClosureRow*>& inserted) {
    // found counts size lines, written counts lines of the rewritten text, next indexes regions in
    // line order, and line counts input lines.
    std::size_t found = 0, written = 0, next = 0, line = 0;
    SizeLine size_line;
    std::string_view size_text;
    for (LineCursor lines(text); written < kHeadLines;) {
        // At an array's first element line the rewritten text has count lines where the input has
        // n: with n = 10 and 3 inserted, written grows by 13, line by 10, and the cursor jumps to
        // the closing line.
        if (next < regions.size() && line == arrays[regions[next]].first) {
            written += count;
            line += n;
            lines = LineCursor(text, arrays[regions[next]].end);
            ++next;
            continue;
        }
        const std::size_t offset = lines.offset();
        auto read = lines.next();
        if (!read) break;
        // The offset is in the input, where copy_to uses it; a value too large for 64 bits still
        // counts as found.
        if (size_line_value(*read)) ++found, size_line.offset = offset, size_text = *read;
        ++written;
        ++line;
    }
    // Zero or several candidates fail rather than guess which line holds the segment size.
    if (found != 1) return fail(fmt::format("{} segment sizes in the head of the file, expected exactly one", found));
    auto old_size = *size_line_value(size_text);
    // The old size's digits passed 64 bits.
    if (!old_size) return tl::unexpected(old_size.error());
    auto size = new_segment_size(*old_size, inserted);
    if (!size) return tl::unexpected(size.error());
    size_line.length = size_text.size();
    // Keeps the old line's tabs and ends in a comma, so size_line_value reads the new line as
    // well.
    size_line.text = fmt::format("{}\"size\": {},", leading_tabs(size_text), *size);
    return size_line;
}

// Reads the rewritten text back and compares it with what was meant.
Result<void> check_result(std::string_view result, std::string_view text, const Columns& in,
                          const NewOrder& order, const NewArrays& meant, std::span<const ClosureRow> closure,
                          std::size_t cleared) {
    // The result must read as a package list under the same checks as the input.
    auto back = package_list_arrays(result);
    if (!back) return tl::unexpected(back.error());
    const Columns& b = back->columns;
    // The length check comes first so the loop below cannot index past the read columns.
    if (b[kList].size() != order.size()) return fail("the result's arrays are not those meant");
    for (std::size_t c = 0; c < b.size(); ++c)
        for (std::size_t p = 0; p < order.size(); ++p)
            if (!meant.holds(b[c][p], Column(c), p)) return fail("the result's arrays are not those meant");
    for (std::size_t i = 0; i < order.old_rows(); ++i) {
        const std::size_t p = order.position_of_row(i);
        const PackageCell& old_mask = in[kMasks][i];
        // An old mask may stay or lose only the soft flag; anything else means the row changed.
        const bool same_mask = same_value(b[kMasks][p], old_mask) ||
                               same_value(b[kMasks][p], cell_integer(old_mask).value_or(0) & ~kSoftFlag);
        if (!same_value(b[kGuids][p], in[kGuids][i]) || !same_value(b[kSizes][p], in[kSizes][i]) ||
            !same_value(b[kAligns][p], in[kAligns][i]) || !same_mask)
            return fail(fmt::format("file {} changed", i));
        auto old_parent = parent_row(in[kParents][i]);
        auto new_parent = parent_row(b[kParents][p]);
        // A parent is kept when the new parent row's list cell equals the old parent's by value; a
        // row without a parent must stay without one.
        const bool kept = old_parent && new_parent ? *new_parent < order.size() &&
                                                         same_value(b[kList][*new_parent], in[kList][*old_parent])
                                                   : !old_parent && !new_parent;
        if (!kept) return fail(fmt::format("file {} lost its parent", i));
    }
    // Every closure row has a position: listed ones by name, the rest inserted.
    for (const auto& row : closure)
        if (cell_integer(b[kMasks][*order.position_of(row.name)]).value_or(0) & kSoftFlag)
            return fail("closure files are still soft-flagged");
    // With nothing inserted the lines pair up one to one, and only lines whose mask lost its soft
    // flag may differ.
    if (order.size() == order.old_rows()) {
        std::size_t changed = 0;
        LineCursor before(text), after(result);
        for (auto a = before.next(), b = after.next(); a && b; a = before.next(), b = after.next()) changed += *a != *b;
        if (changed != cleared) return fail("more lines changed than masks cleared");
    }
    return {};
}

}  // namespace

// A value's text on one element line: numbers and strings by their own writers, anything else by
// write_json at indent 0.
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

// Example: a tab then "size": 4096, gives 4096. No leading tab, another key, no trailing comma or
// a non-digit gives nothing, so the line is no size line; digits past 64 bits give an error
// instead.
std::optional<Result<std::uint64_t>> size_line_value(std::string_view line) {
    const std::size_t tabs = leading_tabs(line).size();
    constexpr std::string_view kKey = "\"size\": ";
    if (tabs == 0 || line.substr(tabs, kKey.size()) != kKey || !line.ends_with(',')) return std::nullopt;
    // The digits lie between the key and the final comma.
    const std::string_view digits = line.substr(tabs + kKey.size(), line.size() - tabs - kKey.size() - 1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto value = parse_integer<std::uint64_t>(digits);
    if (!value) return Result<std::uint64_t>(fail(fmt::format("the segment size {} does not fit in 64 bits", digits)));
    return Result<std::uint64_t>(*value);
}

// Every check below returns before anything is written, so the caller gets either the whole
// rewrite or a message.
Result<RewrittenList> rewrite_package_list(std::string_view text, std::span<const ClosureRow> closure,
                                           const DescribedFiles& described) {
    // The line-based reading below splits at LF only, and a CR would stay at each line's end.
    if (text.find('\r') != std::string_view::npos)
        return fail("the input has CR line ends; the dump's entry has LF only");
    auto arrays = package_list_arrays(text);
    if (!arrays) return tl::unexpected(arrays.error());
    const Columns& in = arrays->columns;
    const std::size_t n = in[kList].size();
    // Parent rows must lie inside the list before new_parents maps them to positions.
    for (std::size_t i = 0; i < n; ++i)
        if (auto p = parent_row(in[kParents][i]); p && *p >= n)
            return fail(fmt::format("{} has the parent row {}, beyond the list's {} rows", cell_text(in[kList][i]),
                                    *p, n));
    // Closure rows must arrive without the soft flag.
    for (const auto& row : closure)
        if (row.mask & kSoftFlag)
            return fail("the closure holds soft-flagged files: it was not made in the vehicle's own mission");
    // The layout is checked before anything is built, so arrays not written one element per line
    // are refused.
    auto array_lines = element_lines(text, in);
    if (!array_lines) return tl::unexpected(array_lines.error());

    // The rows by name, and the masks with the closure's soft flags cleared.
    OldRows rows(in);
    Counts counts;
    std::vector<const ClosureRow*> front, tail;
    for (const auto& row : closure) {
        auto found = rows.find(row.name);
        // A file the list lacks is inserted into the tail or before the root level, as the closure
        // row says; a listed one keeps its row and may lose only the soft flag.
        if (!found) {
            (row.in_tail ? tail : front).push_back(&row);
            continue;
        }
        std::int64_t& mask = rows.masks[*found];
        if ((mask & ~kSoftFlag) != row.mask) ++counts.other_bits;
        if (mask & kSoftFlag) mask &= ~kSoftFlag, ++counts.cleared;
    }
    // Example: names a, b.level, x.raw, y.raw give a tail start of 2 and root row 1, b.level.
    const std::size_t tail_at = tail_start(rows.names);
    if (tail_at == 0) return fail("the list is raw data only");
    const std::size_t root = tail_at - 1;
    // The row just before the trailing .raw names must end in .level; front insertions go right
    // before it.
    if (rows.names[root].size() < 6 || !rows.names[root].ends_with(".level"))
        return fail(fmt::format("the last file before the tail is not a level: {}", rows.names[root]));

    // Front rows then tail rows, for the size line, the result check and the note.
    std::vector<const ClosureRow*> inserted = front;
    inserted.insert(inserted.end(), tail.begin(), tail.end());
    // front and tail are moved only after their copy into inserted; order borrows in and rows.
    NewOrder order(in, rows, root, std::move(front), std::move(tail));
    if (!order.index_inserted()) return fail("a path would be twice in the list");
    auto parents = new_parents(order, in);
    if (!parents) return tl::unexpected(parents.error());
    const NewArrays meant(order, in, std::move(*parents));
    if (auto checked = check_import_order(order, described, counts); !checked) return tl::unexpected(checked.error());
    // An old closure file listed at or after the root level would stay after it, which the check
    // below refuses.
    const std::size_t root_at = order.position_of_row(root);
    for (const auto& row : closure)
        if (!row.in_tail && *order.position_of(row.name) >= root_at)
            return fail("a closure file would come after the root level");

    // The arrays in the order of their lines; the size line among the first lines
    // of the rewritten text when rows were inserted.
    const AllArrayLines& at = *array_lines;
    std::array<std::size_t, 6> regions = {0, 1, 2, 3, 4, 5};
    // Arrays may lie in any order in the text; taking them by first line lets copy_to only move
    // forward.
    std::sort(regions.begin(), regions.end(), [&](std::size_t a, std::size_t b) { return at[a].first < at[b].first; });
    std::optional<SizeLine> size_line;
    // With nothing inserted the size line is left as it is.
    if (!inserted.empty()) {
        auto found = new_size_line(text, at, regions, n, order.size(), inserted);
        if (!found) return tl::unexpected(found.error());
        size_line = std::move(*found);
    }

    // The text with each array's element lines written anew and the size line
    // replaced; every other byte copied.
    std::string result;
    result.reserve(text.size() + inserted.size() * 512);
    std::size_t copied = 0;
    // Copies the input up to offset; if the old size line starts in that range, its new text takes
    // its place.
    auto copy_to = [&](std::size_t offset) {
        offset = std::min(offset, text.size());
        if (size_line && size_line->offset >= copied && size_line->offset < offset) {
            result.append(text.substr(copied, size_line->offset - copied));
            result += size_line->text;
            copied = size_line->offset + size_line->length;
        }
        result.append(text.substr(copied, offset - copied));
        copied = offset;
    };
    // Each array's element lines are written anew: the first old element's indent, the element
    // text, a comma except after the last, and an LF.
    for (std::size_t a : regions) {
        copy_to(at[a].begin);
        for (std::size_t p = 0; p < order.size(); ++p) {
            result += at[a].indent;
            meant.append_text(result, Column(a), p);
            if (p + 1 < order.size()) result += ',';
            result += '\n';
        }
        // Skipping to the closing line drops the old element lines; the size line never lies among
        // them, since new_size_line stepped over them.
        copied = at[a].end;
    }
    // Copies the rest, closing lines and trailer included.
    copy_to(text.size());

    // The rewrite is kept only if reading it back gives the meant arrays and changes nothing else.
    auto checked = check_result(result, text, in, order, meant, closure, counts.cleared);
    if (!checked) return tl::unexpected(checked.error());

    // The sizes are known non-negative and their sum to fit: the size line took it.
    std::uint64_t inserted_bytes = 0;
    for (const auto* row : inserted) inserted_bytes += std::uint64_t(row->size);
    // 1048576 bytes make one MiB, printed with one decimal.
    std::string note = fmt::format(
        "closure {} files: soft flag cleared on {}; inserted {} before the root level (#{}) and {} in the tail ({} MiB "
        "by their sizes); {} held with other mask bits than in the source mission; order checked on {} imports of the "
        "inserted files ({} import no file of the list)",
        closure.size(), counts.cleared, order.front().size(), root, order.tail().size(),
        float_text(double(inserted_bytes) / 1048576.0, 1), counts.other_bits, counts.checked, counts.unprovided);
    return RewrittenList{std::move(result), std::move(note)};
}

}  // namespace vantorel::tools::mods
