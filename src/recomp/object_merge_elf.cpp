// Combining x86-64 ELF relocatable objects into one, as `ld -r` does.
//
// The steps, one function each:
//   read_part_tables     headers, section names and the symbol table of one part
//   plan_sections        output sections and where every input piece lands in them
//   plan_symbols         the output symbol table and each part's index map
//   plan_file            file offsets of everything the output holds
//   copy_sections        section contents, streamed from the parts
//   write_relocations    relocation sections, rewritten a bounded chunk at a time
//   write_symbols        symbol table and its string table
//   write_file_header    the file header (written first: the plan knows everything)
//   write_section_headers  section name table and section headers
//
// Memory holds the parts' section headers and symbol tables and the layout
// bookkeeping; section contents and relocations pass through bounded buffers.
#include "recomp/object_merge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <llvm/BinaryFormat/ELF.h>

#include "common/files.hpp"

namespace vantorel::recomp {
namespace {

// ---- The format -------------------------------------------------------------

namespace elf = llvm::ELF;

// Matches the layout of Elf64_Ehdr. Whole headers are read into it and written from it by raw
// bytes, so its fields must keep the format's order and widths.
struct FileHeader {
    std::uint8_t ident[16];
    std::uint16_t type;
    std::uint16_t machine;
    std::uint32_t version;
    std::uint64_t entry;
    std::uint64_t phoff;
    std::uint64_t shoff;
    std::uint32_t flags;
    std::uint16_t ehsize;
    std::uint16_t phentsize;
    std::uint16_t phnum;
    std::uint16_t shentsize;
    std::uint16_t shnum;
    std::uint16_t shstrndx;
};

// Matches Elf64_Shdr. A part's header table is read as one array of these, and the output's
// `headers` vector is written as one block.
struct SectionHeader {
    std::uint32_t name;
    std::uint32_t type;
    std::uint64_t flags;
    std::uint64_t addr;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint32_t link;
    std::uint32_t info;
    std::uint64_t addralign;
    std::uint64_t entsize;
};

// Matches Elf64_Sym. `info` holds the binding in its high nibble and the type in its low nibble,
// and `other` holds the visibility in its low two bits.
struct Symbol {
    std::uint32_t name;
    std::uint8_t info;
    std::uint8_t other;
    std::uint16_t shndx;
    std::uint64_t value;
    std::uint64_t size;
};

// Matches Elf64_Rela. `info` holds the symbol index in its upper 32 bits and the relocation type
// in its lower 32.
struct Relocation {
    std::uint64_t offset;
    std::uint64_t info;
    std::int64_t addend;
};

// These asserts compare sizes only; field order is not checked, so any change to the structs must
// still follow the format's layout.
static_assert(sizeof(FileHeader) == sizeof(elf::Elf64_Ehdr));
static_assert(sizeof(SectionHeader) == sizeof(elf::Elf64_Shdr));
static_assert(sizeof(Symbol) == sizeof(elf::Elf64_Sym));
static_assert(sizeof(Relocation) == sizeof(elf::Elf64_Rela));

constexpr std::uint64_t kHeaderSize = sizeof(FileHeader);
// Marks, in PartPlacement::output, a part section that has no output section.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Beyond this a section's alignment would only inflate the output with padding.
constexpr std::uint64_t kMaxAlignment = std::uint64_t(1) << 20;
// Relocations are rewritten this many at a time; contents are copied in chunks of this size.
constexpr std::size_t kRelocationChunk = 4096;
// Upper bound on copy_piece's buffer; shorter sections get a smaller buffer.
constexpr std::size_t kCopyChunk = std::size_t(1) << 20;

// Example: info 0x12 gives binding 1 here and type 2 below.
std::uint8_t symbol_binding(const Symbol& s) { return s.info >> 4; }
std::uint8_t symbol_type(const Symbol& s) { return s.info & 0xf; }
std::uint8_t symbol_visibility(const Symbol& s) { return s.other & 0x3; }
// Example: info 0x0000000500000002 gives symbol 5 and type 2.
std::uint32_t relocation_symbol(const Relocation& r) { return std::uint32_t(r.info >> 32); }
std::uint32_t relocation_type(const Relocation& r) { return std::uint32_t(r.info); }

// What the merger does with a section of each type.
enum class SectionRole {
    Content,      // concatenated into the output section of its name
    Relocations,  // rewritten into the relocations of its target's output section
    Symbols,      // read; the output gets one merged symbol table
    Strings,      // read through the symbol table or the header; rebuilt in the output
    Dropped,      // of no use to the link, or only describes a dropped section
    Refused,      // cannot be combined correctly: the merge fails
};

struct SectionTypeRule {
    std::uint32_t type;
    SectionRole role;
    const char* refusal;  // the fault, for refused types
};

// read_part_tables_of fails on any section type missing from this table, so adding a type here
// decides whether parts that use it can be merged at all.
constexpr SectionTypeRule kSectionTypes[] = {
    {elf::SHT_NULL, SectionRole::Dropped, nullptr},
    {elf::SHT_PROGBITS, SectionRole::Content, nullptr},
    {elf::SHT_SYMTAB, SectionRole::Symbols, nullptr},
    {elf::SHT_STRTAB, SectionRole::Strings, nullptr},
    {elf::SHT_RELA, SectionRole::Relocations, nullptr},
    {elf::SHT_NOTE, SectionRole::Content, nullptr},
    {elf::SHT_NOBITS, SectionRole::Content, nullptr},
    {elf::SHT_REL, SectionRole::Relocations, nullptr},
    {elf::SHT_INIT_ARRAY, SectionRole::Content, nullptr},
    {elf::SHT_FINI_ARRAY, SectionRole::Content, nullptr},
    {elf::SHT_PREINIT_ARRAY, SectionRole::Content, nullptr},
    {elf::SHT_GROUP, SectionRole::Refused, "section groups are not supported"},
    {elf::SHT_SYMTAB_SHNDX, SectionRole::Refused, "extended section indices are not supported"},
    // Address-significance lists name symbol indices; without one, every symbol counts
    // as address-significant, which is always correct.
    {elf::SHT_LLVM_ADDRSIG, SectionRole::Dropped, nullptr},
    {elf::SHT_LLVM_CALL_GRAPH_PROFILE, SectionRole::Dropped, nullptr},
    {elf::SHT_X86_64_UNWIND, SectionRole::Content, nullptr},
};

// Linear search over the table. Returns null for unlisted types; a Refused role only comes from a
// found rule, so check_section can read `refusal` through the result.
const SectionTypeRule* section_type_rule(std::uint32_t type) {
    for (const auto& rule : kSectionTypes)
        if (rule.type == type) return &rule;
    return nullptr;
}

// Zero is excluded, which is why callers first replace a zero alignment with 1.
bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Rounds `value` up to a multiple of `step`; nothing when that overflows.
std::optional<std::uint64_t> round_up(std::uint64_t value, std::uint64_t step) {
    // `step` must not be zero, since it is used as a divisor; callers pass at least 1. Example:
    // value 13 and step 8 give rest 5 and the result 16, while value 16 returns unchanged.
    const std::uint64_t rest = value % step;
    if (rest == 0) return value;
    // The sum `value + (step - rest)` would pass the largest 64-bit value, so the overflow is
    // reported as an empty result instead of wrapping.
    if (value > std::numeric_limits<std::uint64_t>::max() - (step - rest)) return std::nullopt;
    return value + (step - rest);
}

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    // Empty when `a + b` would wrap, so every size and offset the plans compute is either exact or
    // refused.
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
    return a + b;
}

// ---- Files ------------------------------------------------------------------

class InputFile {
public:
    // The part's size comes from fstat, and non-regular files are refused so that this size bounds
    // every later offset check. Writing reopens the part by path and reuses offsets checked
    // against this size, so the part must not change between reading and writing.
    static Result<InputFile> open(const std::filesystem::path& path) {
        InputFile file;
        file.file_ = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.file_.is_open()) return tl::unexpected(last_io_error());
        struct stat info {};
        if (::fstat(file.file_.get(), &info) != 0) return tl::unexpected(last_io_error());
        if (!S_ISREG(info.st_mode)) return fail("not a regular file");
        file.size_ = std::uint64_t(info.st_size);
        return file;
    }

    std::uint64_t size() const { return size_; }

    // Whether `size` bytes at `offset` lie inside the file.
    bool holds(std::uint64_t offset, std::uint64_t size) const {
        // Written this way so that offset + size is never formed and cannot wrap. Example: with a
        // 100-byte file, offset 90 and size 20 fail because 90 > 80.
        return size <= size_ && offset <= size_ - size;
    }

    // A short read is an error, so callers never see a partly filled buffer.
    Result<void> read_at(std::uint64_t offset, void* out, std::size_t size) const {
        auto read = vantorel::read_at(file_.get(), offset, out, size);
        if (!read) return tl::unexpected(read.error());
        if (*read < size) return fail("the file ends early");
        return {};
    }

private:
    InputFile() = default;
    FileDescriptor file_;
    std::uint64_t size_ = 0;
};

// The output, written under a temporary name and renamed over the real one only
// when complete; dropped unfinished, it removes the temporary.
class OutputFile {
public:
    // A failure to create the replacement is reported with the target path as context.
    static Result<OutputFile> create(const std::filesystem::path& path) {
        auto file = FileReplacement::create(path);
        if (!file) return tl::unexpected(with_context(path.string(), file.error()));
        return OutputFile(path.string(), std::move(*file));
    }

    // Counts the bytes written since creation; pad_to relies on it matching the file's write
    // position, so every output byte must go through write.
    std::uint64_t position() const { return position_; }

    Result<void> write(const void* data, std::size_t size) {
        if (auto written = write_all(file_.fd(), data, size); !written)
            return tl::unexpected(with_context(label_, written.error()));
        // The position advances only after the whole buffer has been written.
        position_ += size;
        return {};
    }

    // `fill` bytes up to `offset`, which lies at or after the current position.
    Result<void> pad_to(std::uint64_t offset, std::uint8_t fill = 0) {
        // Writes nothing when `offset` is at or before the position, because it never seeks
        // backwards. Callers must therefore visit offsets in increasing order, which plan_file's
        // layout order provides. Example: from position 100 to offset 5000 it writes 4096 bytes,
        // then 804.
        std::uint8_t bytes[4096];
        std::memset(bytes, fill, sizeof bytes);
        while (position_ < offset) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(offset - position_, sizeof bytes));
            auto written = write(bytes, n);
            if (!written) return written;
        }
        return {};
    }

    Result<void> commit() {
        // The replacement is committed with cached durability; merge_elf_objects calls this only
        // after every write has succeeded.
        if (auto committed = file_.commit(Durability::cached); !committed)
            return tl::unexpected(with_context(label_, committed.error()));
        return {};
    }

private:
    OutputFile(std::string label, FileReplacement file) : label_(std::move(label)), file_(std::move(file)) {}
    std::string label_;
    FileReplacement file_;
    std::uint64_t position_ = 0;
};

// ---- Reading a part's tables ------------------------------------------------

struct PartSection {
    // The header as read from the part. The name is resolved from the section name table and is
    // empty for section 0.
    SectionHeader header;
    std::string name;
    SectionRole role;
};

// All that is kept of a part between reading and writing; section contents and relocations are
// read again from `path` later.
struct PartTables {
    std::filesystem::path path;
    std::uint8_t osabi = 0;
    std::uint32_t flags = 0;
    std::vector<PartSection> sections;
    std::vector<Symbol> symbols;     // empty when the part has no symbol table
    std::vector<char> symbol_names;  // ends with a zero byte whenever symbols exist
    // Zero means no symbol table, since index 0 is always the null section.
    std::uint32_t symtab_index = 0;

    // read_symbol_table checks that `s.name` lies inside the table, and the table ends with a zero
    // byte, so the name ends inside it.
    std::string_view symbol_name(const Symbol& s) const { return symbol_names.data() + s.name; }
};

Error part_error(const std::filesystem::path& path, std::string_view fault) {
    // Prefixes a fault with the part's path.
    return Error{fmt::format("{}: {}", path.string(), fault)};
}

// A string table read whole: its size is bounded by the file, and its last byte
// must be zero so that every name in it ends inside it.
Result<std::vector<char>> read_string_table(const InputFile& file, const SectionHeader& header) {
    // The size comes from a header whose extent was already checked against the file, so the
    // allocation is bounded by the file size. An empty table fails because it has no final zero
    // byte.
    std::vector<char> bytes(header.size);
    auto read = file.read_at(header.offset, bytes.data(), bytes.size());
    if (!read) return tl::unexpected(read.error());
    if (bytes.empty() || bytes.back() != 0) return fail("a string table does not end with a zero byte");
    return bytes;
}

// The checks every section passes, whatever its role.
Result<void> check_section(const InputFile& file, std::size_t i, const PartSection& section) {
    const SectionHeader& h = section.header;
    // NOBITS and null sections occupy no bytes in the file, so their offset and size are not
    // checked.
    if (h.type != elf::SHT_NOBITS && h.type != elf::SHT_NULL && !file.holds(h.offset, h.size))
        return fail(fmt::format("section {} lies outside the file", i));
    // The fault text comes from the type table's entry for this type.
    if (section.role == SectionRole::Refused)
        return fail(fmt::format("section {} ({}): {}", i, section.name, section_type_rule(h.type)->refusal));
    // Only content sections get the alignment and flag checks, because only they are copied into
    // the output.
    if (section.role != SectionRole::Content) return {};
    // An alignment of 0 counts as 1.
    const std::uint64_t align = std::max<std::uint64_t>(h.addralign, 1);
    if (!is_power_of_two(align) || align > kMaxAlignment)
        return fail(fmt::format("section {} ({}) has an unsupported alignment of {}", i, section.name, h.addralign));
    if (h.flags & elf::SHF_GROUP)
        return fail(fmt::format("section {} ({}): section groups are not supported", i, section.name));
    if (h.flags & elf::SHF_LINK_ORDER)
        return fail(fmt::format("section {} ({}): ordered sections are not supported", i, section.name));
    if (h.flags & elf::SHF_COMPRESSED)
        return fail(fmt::format("section {} ({}): compressed sections are not supported", i, section.name));
    // Bounded because piece_step takes the least common multiple of the alignment and this entry
    // size.
    if ((h.flags & elf::SHF_MERGE) && h.entsize > kMaxAlignment)
        return fail(fmt::format("section {} ({}) has an unsupported entry size of {}", i, section.name, h.entsize));
    return {};
}

// Runs after read_symbol_table, because it needs `symtab_index` and the symbols.
Result<void> check_relocation_section(const PartTables& part, std::size_t i) {
    const PartSection& section = part.sections[i];
    const SectionHeader& h = section.header;
    // The relocation section's sh_info names the section it applies to.
    const std::size_t target = h.info;
    if (target == 0 || target >= part.sections.size())
        return fail(fmt::format("relocation section {} applies to no section", i));
    // Relocations for a dropped section pass with no further checks; plan_sections skips them as
    // well.
    if (part.sections[target].role == SectionRole::Dropped) return {};
    if (part.sections[target].role != SectionRole::Content)
        return fail(fmt::format("relocation section {} applies to section {}, which holds no data", i, target));
    if (h.type == elf::SHT_REL)
        return fail(fmt::format("section {} ({}): relocations without addends are not supported", i, section.name));
    // Entries must be exactly the size of Relocation, and the section a whole number of them.
    if (h.entsize != sizeof(Relocation) || h.size % sizeof(Relocation) != 0)
        return fail(fmt::format("relocation section {} has a bad entry size", i));
    // The relocations must use this part's only symbol table.
    if (h.link != part.symtab_index || part.symbols.empty())
        return fail(fmt::format("relocation section {} does not use the symbol table", i));
    return {};
}

Result<void> read_symbol_table(const InputFile& file, PartTables& part) {
    // Scans every section so that a second symbol table is refused rather than ignored.
    for (std::size_t i = 0; i < part.sections.size(); ++i) {
        if (part.sections[i].role != SectionRole::Symbols) continue;
        if (part.symtab_index != 0) return fail("more than one symbol table");
        part.symtab_index = std::uint32_t(i);
    }
    // A part with no symbol table is accepted; its `symbols` stay empty.
    if (part.symtab_index == 0) return {};
    const SectionHeader& h = part.sections[part.symtab_index].header;
    // An empty table is refused, so entry 0 always exists and every later loop can start at index
    // 1.
    if (h.entsize != sizeof(Symbol) || h.size % sizeof(Symbol) != 0 || h.size == 0)
        return fail("the symbol table has a bad entry size");
    if (h.link == 0 || h.link >= part.sections.size() || part.sections[h.link].header.type != elf::SHT_STRTAB)
        return fail("the symbol table has no string table");
    auto names = read_string_table(file, part.sections[h.link].header);
    if (!names) return tl::unexpected(names.error());
    part.symbol_names = std::move(*names);
    part.symbols.resize(h.size / sizeof(Symbol));
    auto read = file.read_at(h.offset, part.symbols.data(), h.size);
    if (!read) return tl::unexpected(read.error());

    // Each symbol's name offset, binding and section are checked here, so later steps index tables
    // by them without checks.
    for (std::size_t k = 0; k < part.symbols.size(); ++k) {
        const Symbol& s = part.symbols[k];
        if (s.name >= part.symbol_names.size()) return fail(fmt::format("symbol {} has a name outside the string table", k));
        const std::uint8_t binding = symbol_binding(s);
        if (binding != elf::STB_LOCAL && binding != elf::STB_GLOBAL && binding != elf::STB_WEAK && binding != elf::STB_GNU_UNIQUE)
            return fail(fmt::format("symbol {} has an unsupported binding {}", k, binding));
        // Undefined, absolute and non-local common symbols name no section. Any other index,
        // including that of a local common symbol, fails unless it names a content section.
        if (s.shndx == elf::SHN_UNDEF || s.shndx == elf::SHN_ABS || (s.shndx == elf::SHN_COMMON && binding != elf::STB_LOCAL)) continue;
        if (s.shndx >= part.sections.size() || part.sections[s.shndx].role != SectionRole::Content)
            return fail(fmt::format("symbol {} refers to section {}, which holds no data", k, s.shndx));
    }
    return {};
}

// Reads in dependency order: the file header, the section headers, the section name table, and
// each section, checked as it is read. It then reads the symbol table, which needs every section's
// role, and last the relocation sections, which need the symbol table.
Result<PartTables> read_part_tables_of(const InputFile& file, const std::filesystem::path& path) {
    PartTables part;
    part.path = path;
    FileHeader header{};
    // A file too small for the header is refused before any read.
    if (file.size() < sizeof header) return fail("not an ELF64 x86-64 relocatable object");
    auto read = file.read_at(0, &header, sizeof header);
    if (!read) return tl::unexpected(read.error());
    // Only 64-bit, little-endian, relocatable x86-64 files pass.
    if (std::memcmp(header.ident, elf::ElfMagic, 4) != 0 || header.ident[elf::EI_CLASS] != elf::ELFCLASS64 ||
        header.ident[elf::EI_DATA] != elf::ELFDATA2LSB || header.type != elf::ET_REL ||
        header.machine != elf::EM_X86_64)
        return fail("not an ELF64 x86-64 relocatable object");
    // OSABI and flags are kept only for the output's file header.
    part.osabi = header.ident[elf::EI_OSABI];
    part.flags = header.flags;

    // A nonzero header offset with a zero count signals extended numbering, where the count lives
    // in section 0.
    if (header.shoff != 0 && header.shnum == 0) return fail("extended section numbering is not supported");
    if (header.shnum != 0 && header.shentsize != sizeof(SectionHeader))
        return fail("the section headers have a bad entry size");
    // With zero headers this checks nothing beyond the offset, and the read below reads nothing.
    if (!file.holds(header.shoff, std::uint64_t(header.shnum) * sizeof(SectionHeader)))
        return fail("the section headers lie outside the file");
    std::vector<SectionHeader> headers(header.shnum);
    read = file.read_at(header.shoff, headers.data(), headers.size() * sizeof(SectionHeader));
    if (!read) return tl::unexpected(read.error());

    std::vector<char> section_names;
    if (header.shnum != 0) {
        // The name table's index must be a real, nonzero STRTAB section.
        if (header.shstrndx == 0 || header.shstrndx >= header.shnum || headers[header.shstrndx].type != elf::SHT_STRTAB)
            return fail("the section name table is missing");
        if (!file.holds(headers[header.shstrndx].offset, headers[header.shstrndx].size))
            return fail(fmt::format("section {} lies outside the file", header.shstrndx));
        auto names = read_string_table(file, headers[header.shstrndx]);
        if (!names) return tl::unexpected(names.error());
        section_names = std::move(*names);
    }

    part.sections.reserve(headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const SectionHeader& h = headers[i];
        // Section 0's name is ignored, so only the other sections need a name inside the table.
        if (h.name >= std::max<std::size_t>(section_names.size(), 1) && i != 0)
            return fail(fmt::format("section {} has a name outside the section name table", i));
        const SectionTypeRule* rule = section_type_rule(h.type);
        if (rule == nullptr) {
            const char* name = i == 0 ? "" : section_names.data() + h.name;
            return fail(fmt::format("section {} ({}) has the unsupported type {:#x}", i, name, h.type));
        }
        // The name is read up to its zero byte, which the checked table end guarantees lies inside
        // the table.
        PartSection section{h, i == 0 ? std::string() : std::string(section_names.data() + h.name), rule->role};
        auto checked = check_section(file, i, section);
        if (!checked) return tl::unexpected(checked.error());
        part.sections.push_back(std::move(section));
    }

    // Runs after every section is recorded, because symbols are checked against their sections'
    // roles.
    auto symbols = read_symbol_table(file, part);
    if (!symbols) return tl::unexpected(symbols.error());
    for (std::size_t i = 0; i < part.sections.size(); ++i) {
        if (part.sections[i].role != SectionRole::Relocations) continue;
        auto checked = check_relocation_section(part, i);
        if (!checked) return tl::unexpected(checked.error());
    }
    return part;
}

Result<PartTables> read_part_tables(const std::filesystem::path& path) {
    auto file = InputFile::open(path);
    // Errors from opening and from reading alike get the part's path as context.
    if (!file) return tl::unexpected(part_error(path, file.error().message));
    auto part = read_part_tables_of(*file, path);
    if (!part) return tl::unexpected(part_error(path, part.error().message));
    return part;
}

// ---- Planning the sections --------------------------------------------------

// One input section's place in the output.
struct Piece {
    // Indices into the parts vector and into that part's sections.
    std::uint32_t part;
    std::uint32_t section;
    std::uint64_t offset;  // within the output section
};

// A part's relocation section, by part and section index.
struct RelocationSource {
    std::uint32_t part;
    std::uint32_t section;
};

// Identified by name, type, flags and entry size (see same_output). `size` is the end of its last
// piece, and `align` is the largest addralign among its pieces.
struct OutputSection {
    std::string name;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t entsize = 0;
    std::uint64_t align = 1;
    std::uint64_t size = 0;
    std::vector<Piece> pieces;
    // The parts' relocation sections that apply to the pieces, in the order of the pieces.
    std::vector<RelocationSource> relocations;
    // The total number of entries across `relocations`, which gives the output relocation section
    // its size.
    std::uint64_t relocation_count = 0;
};

// Where each part's sections went: output section index (or kNone) and offset.
struct PartPlacement {
    // Both are indexed by the part's section index; `offset` is within the output section named by
    // `output`.
    std::vector<std::uint32_t> output;
    std::vector<std::uint64_t> offset;
};

struct SectionPlan {
    std::vector<OutputSection> sections;
    std::vector<PartPlacement> placement;  // one per part
};

// Sections that share a name but differ in type, flags or entry size go to separate output
// sections with the same name.
bool same_output(const OutputSection& out, const PartSection& in) {
    return out.name == in.name && out.type == in.header.type && out.flags == in.header.flags &&
           out.entsize == in.header.entsize;
}

// The step between the pieces of a section: its alignment, and for mergeable
// sections also a whole number of entries, so that the pieces stay entry-aligned.
std::uint64_t piece_step(const SectionHeader& h) {
    // Example: alignment 8 and a mergeable entry size of 12 give a step of 24. A non-mergeable
    // section steps by its alignment alone.
    const std::uint64_t align = std::max<std::uint64_t>(h.addralign, 1);
    if (!(h.flags & elf::SHF_MERGE) || h.entsize == 0) return align;
    return std::lcm(align, h.entsize);
}

// Content sections are placed in part order and then section order, each appended at the end of
// its output section, so the pieces of an output section have increasing offsets. Relocation
// sections are attached in a second pass, once every target has a placement.
Result<SectionPlan> plan_sections(const std::vector<PartTables>& parts) {
    SectionPlan plan;
    plan.placement.resize(parts.size());
    for (std::uint32_t p = 0; p < parts.size(); ++p) {
        const PartTables& part = parts[p];
        PartPlacement& placed = plan.placement[p];
        placed.output.assign(part.sections.size(), kNone);
        placed.offset.assign(part.sections.size(), 0);
        for (std::uint32_t i = 0; i < part.sections.size(); ++i) {
            const PartSection& in = part.sections[i];
            if (in.role != SectionRole::Content) continue;
            // A linear search: the first output section matching all four identifying fields takes
            // the piece.
            auto found = std::find_if(plan.sections.begin(), plan.sections.end(),
                                      [&](const OutputSection& out) { return same_output(out, in); });
            if (found == plan.sections.end()) {
                OutputSection created;
                created.name = in.name;
                created.type = in.header.type;
                created.flags = in.header.flags;
                created.entsize = in.header.entsize;
                plan.sections.push_back(std::move(created));
                found = plan.sections.end() - 1;
            }
            const std::uint64_t step = piece_step(in.header);
            // Example: an output section 10 bytes long with step 8 puts the piece at 16, and a
            // 5-byte piece then ends it at 21.
            auto offset = round_up(found->size, step);
            auto end = offset ? checked_add(*offset, in.header.size) : std::nullopt;
            // The step can exceed the alignment bound through the entry size, so it is checked
            // here too.
            if (step > kMaxAlignment || !end)
                return tl::unexpected(part_error(part.path, fmt::format("section {} ({}) does not fit its output section", i, in.name)));
            found->pieces.push_back(Piece{p, i, *offset});
            found->size = *end;
            // Only addralign is taken, not the step, as the output section's alignment.
            found->align = std::max(found->align, std::max<std::uint64_t>(in.header.addralign, 1));
            placed.output[i] = std::uint32_t(found - plan.sections.begin());
            placed.offset[i] = *offset;
        }
    }
    for (std::uint32_t p = 0; p < parts.size(); ++p) {
        const PartTables& part = parts[p];
        for (std::uint32_t i = 0; i < part.sections.size(); ++i) {
            const PartSection& in = part.sections[i];
            if (in.role != SectionRole::Relocations) continue;
            // sh_info was checked to be a valid index when the part was read.
            const std::uint32_t target = plan.placement[p].output[in.header.info];
            if (target == kNone) continue;  // applies to a dropped section
            OutputSection& out = plan.sections[target];
            out.relocations.push_back(RelocationSource{p, i});
            // The count comes from the section size, which was checked to be a whole number of
            // entries.
            out.relocation_count += in.header.size / sizeof(Relocation);
        }
    }
    return plan;
}

// Output section header index of output section `i`: the null header comes first.
std::uint16_t section_header_index(std::uint32_t i) { return std::uint16_t(1 + i); }

// ---- Planning the symbols ---------------------------------------------------

// A string table built up name by name; a name that recurs is stored once.
class StringTable {
public:
    // Starts with a single zero byte, so offset 0 is the empty name. Example: adding "a", "bc" and
    // "a" again returns 1, 3 and 1.
    StringTable() : bytes_(1, '\0') {}
    std::uint32_t add(std::string_view name) {
        if (name.empty()) return 0;
        // The transparent hash and std::equal_to<> let a string_view look up a std::string key
        // without building a string.
        if (auto found = offsets_.find(name); found != offsets_.end()) return found->second;
        const auto offset = std::uint32_t(bytes_.size());
        bytes_.insert(bytes_.end(), name.begin(), name.end());
        bytes_.push_back('\0');
        // The map key is a std::string copy of the name, so `name` may be any temporary view.
        offsets_.emplace(name, offset);
        return offset;
    }
    const std::vector<char>& bytes() const { return bytes_; }

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::vector<char> bytes_;
    std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> offsets_;
};

// How a part's symbol index becomes an output one; for section symbols the
// relocation's addend grows by where the part's section landed.
struct SymbolMapping {
    std::uint32_t index;
    // Added to the relocation's addend; zero except for part section symbols.
    std::uint64_t addend_delta;
};

struct SymbolPlan {
    std::vector<Symbol> symbols;
    StringTable names;
    // The index of the first non-local symbol, written as the symbol table's sh_info.
    std::uint32_t first_global = 0;
    // Entries never filled stay {0, 0}, mapping to the output's null symbol.
    std::vector<std::vector<SymbolMapping>> mapping;  // one per part, by input index
};

// A global symbol being unified by name across the parts.
struct GlobalSymbol {
    // Section index and value are already renumbered by placed_symbol.
    Symbol symbol;  // already in output terms
    // Points into the part's `symbol_names`, which outlive the planning.
    std::string_view name;
    std::uint32_t part;  // the part whose definition (or first reference) this is
};

// The input symbol moved into the output: its section renumbered, its value
// shifted by where its section's piece landed.
Symbol placed_symbol(const Symbol& s, const PartPlacement& placed) {
    // Undefined symbols and reserved indices such as absolute or common keep their section and
    // value. Example: a symbol with value 8 in section 3, placed into output section 2 at offset
    // 0x40, gets header index 3 and value 0x48.
    Symbol out = s;
    if (s.shndx != elf::SHN_UNDEF && s.shndx < elf::SHN_LORESERVE) {
        out.shndx = section_header_index(placed.output[s.shndx]);
        out.value += placed.offset[s.shndx];
    }
    return out;
}

// How strongly a global claims its name: a link keeps the strongest claim.
enum class Claim { Reference, WeakDefinition, Common, Definition };

// The enum's order is the strength that unify_global compares with `>`, so a common symbol
// outranks a weak definition.
Claim claim_of(const Symbol& s) {
    if (s.shndx == elf::SHN_UNDEF) return Claim::Reference;
    if (s.shndx == elf::SHN_COMMON) return Claim::Common;
    return symbol_binding(s) == elf::STB_WEAK ? Claim::WeakDefinition : Claim::Definition;
}

// The more constraining of two visibilities: internal, hidden, protected, default.
std::uint8_t merged_visibility(std::uint8_t a, std::uint8_t b) {
    // Default is 0; the others order as internal 1, hidden 2, protected 3, so the smaller one
    // wins. Example: hidden (2) and protected (3) give hidden, and default with hidden gives
    // hidden.
    if (a == 0) return b;
    if (b == 0) return a;
    return std::min(a, b);
}

// Folds `incoming` (a global of part `part`) into `existing`, as a link does: the
// stronger claim wins, two commons become the larger, a strong reference makes a
// weak one strong, and two definitions are an error.
Result<void> unify_global(GlobalSymbol& existing, const Symbol& incoming, std::uint32_t part) {
    Symbol& kept = existing.symbol;
    // Computed before `kept` may be replaced, so both symbols' visibilities count.
    const std::uint8_t visibility = merged_visibility(symbol_visibility(kept), symbol_visibility(incoming));
    const Claim kept_claim = claim_of(kept);
    const Claim incoming_claim = claim_of(incoming);
    if (kept_claim == Claim::Definition && incoming_claim == Claim::Definition) {
        const std::string name(existing.name);
        // The same part holding two strong definitions of one name is reported separately from two
        // parts doing so.
        if (existing.part == part) return fail(fmt::format("symbol {} is defined twice", name));
        return fail(fmt::format("symbol {} is defined by two parts", name));
    }
    if (kept_claim == Claim::Common && incoming_claim == Claim::Common) {
        kept.value = std::max(kept.value, incoming.value);  // a common symbol's value is its alignment
        kept.size = std::max(kept.size, incoming.size);
    } else if (incoming_claim > kept_claim) {
        // The whole symbol is replaced, including its binding, type and size, and the definition
        // is now credited to this part.
        kept = incoming;
        existing.part = part;
    } else if (kept_claim == Claim::Reference && symbol_binding(incoming) != elf::STB_WEAK) {
        kept.info = std::uint8_t((elf::STB_GLOBAL << 4) | symbol_type(kept));
    }
    // The merged visibility is applied whichever branch ran.
    kept.other = std::uint8_t((kept.other & ~0x3) | visibility);
    return {};
}

// The section symbols, then each part's local symbols: locals stay apart per part.
Result<void> plan_local_symbols(const std::vector<PartTables>& parts, const SectionPlan& sections, SymbolPlan& plan) {
    plan.symbols.push_back(Symbol{});
    // One section symbol per output section, which relocations against the parts'
    // section symbols now use.
    for (std::uint32_t i = 0; i < sections.sections.size(); ++i)
        plan.symbols.push_back(Symbol{0, std::uint8_t((elf::STB_LOCAL << 4) | elf::STT_SECTION), 0, section_header_index(i), 0, 0});

    for (std::uint32_t p = 0; p < parts.size(); ++p) {
        const PartTables& part = parts[p];
        const PartPlacement& placed = sections.placement[p];
        auto& mapping = plan.mapping[p];
        // Starts at 1 to skip each part's own null symbol.
        for (std::uint32_t k = 1; k < part.symbols.size(); ++k) {
            const Symbol& s = part.symbols[k];
            if (symbol_binding(s) != elf::STB_LOCAL) continue;
            if (symbol_type(s) == elf::STT_SECTION) {
                if (s.shndx == elf::SHN_UNDEF || s.shndx >= elf::SHN_LORESERVE)
                    return tl::unexpected(part_error(part.path, fmt::format("section symbol {} names no section", k)));
                // Part section symbols are not copied; relocations against them move to the output
                // section's symbol, and the addend grows by the piece offset plus the symbol's
                // value. Example: a piece at 0x100 turns addend -4 into 0xfc.
                mapping[k] = SymbolMapping{1 + placed.output[s.shndx], placed.offset[s.shndx] + s.value};
                continue;
            }
            // Every other local symbol is copied, once per part, even when another part has one of
            // the same name; only its name string is shared.
            Symbol out = placed_symbol(s, placed);
            out.name = plan.names.add(part.symbol_name(s));
            mapping[k] = SymbolMapping{std::uint32_t(plan.symbols.size()), 0};
            plan.symbols.push_back(out);
        }
    }
    return {};
}

// The globals, one per name, in the order the names first appear in the parts.
Result<void> plan_global_symbols(const std::vector<PartTables>& parts, const SectionPlan& sections, SymbolPlan& plan) {
    // Globals follow every local, as the format's symbol table requires, so this must run after
    // plan_local_symbols.
    plan.first_global = std::uint32_t(plan.symbols.size());
    std::vector<GlobalSymbol> globals;
    // Keys are views into the parts' name tables, which stay alive and unmoved for the whole
    // merge.
    std::unordered_map<std::string_view, std::uint32_t> global_index;
    for (std::uint32_t p = 0; p < parts.size(); ++p) {
        const PartTables& part = parts[p];
        for (std::uint32_t k = 1; k < part.symbols.size(); ++k) {
            const Symbol& s = part.symbols[k];
            if (symbol_binding(s) == elf::STB_LOCAL) continue;
            const std::string_view name = part.symbol_name(s);
            const Symbol out = placed_symbol(s, sections.placement[p]);
            // Returns either the new index or the index of the name's first occurrence.
            auto [it, added] = global_index.try_emplace(name, std::uint32_t(globals.size()));
            if (added) {
                globals.push_back(GlobalSymbol{out, name, p});
            } else {
                auto unified = unify_global(globals[it->second], out, p);
                if (!unified) return tl::unexpected(part_error(part.path, unified.error().message));
            }
            // Every part's occurrence of a name maps to the one output entry.
            plan.mapping[p][k] = SymbolMapping{plan.first_global + it->second, 0};
        }
    }
    for (GlobalSymbol& global : globals) {
        // Names are added only after unification, in first-appearance order.
        global.symbol.name = plan.names.add(global.name);
        plan.symbols.push_back(global.symbol);
    }
    return {};
}

Result<SymbolPlan> plan_symbols(const std::vector<PartTables>& parts, const SectionPlan& sections) {
    SymbolPlan plan;
    plan.mapping.resize(parts.size());
    // Every index starts mapped to the null symbol, so a part's null symbol and any unplaced entry
    // resolve to output symbol 0.
    for (std::uint32_t p = 0; p < parts.size(); ++p) plan.mapping[p].assign(parts[p].symbols.size(), SymbolMapping{0, 0});
    auto locals = plan_local_symbols(parts, sections, plan);
    if (!locals) return tl::unexpected(locals.error());
    auto globals = plan_global_symbols(parts, sections, plan);
    if (!globals) return tl::unexpected(globals.error());
    return plan;
}

// ---- Planning the file ------------------------------------------------------

// File offsets of everything after the file header, in the order it is written:
// section contents, relocation sections, symbol table, its strings, the section
// names, the section headers.
struct FilePlan {
    std::vector<std::uint64_t> section_offset;     // per output section
    std::vector<std::uint32_t> relocation_owner;   // output sections that get a relocation section
    std::vector<std::uint64_t> relocation_offset;  // per entry of relocation_owner
    std::uint64_t symtab_offset = 0;
    std::uint64_t strtab_offset = 0;
    std::uint64_t shstrtab_offset = 0;
    std::uint64_t headers_offset = 0;
    StringTable section_names;
    std::vector<SectionHeader> headers;
    std::uint16_t shstrndx = 0;
};

// `at` starts just past the file header, and each place() call aligns it and moves it forward.
// Because pad_to never moves backwards, the order of the place() calls here must match the order
// in which the writers emit data.
Result<FilePlan> plan_file(const SectionPlan& sections, const SymbolPlan& symbols) {
    FilePlan plan;
    std::uint64_t at = kHeaderSize;
    auto too_large = [] { return fail("the merged object would be too large"); };
    auto place = [&](std::uint64_t size, std::uint64_t align) -> std::optional<std::uint64_t> {
        auto start = round_up(at, align);
        auto end = start ? checked_add(*start, size) : std::nullopt;
        if (!end) return std::nullopt;
        at = *end;
        return start;
    };

    for (const OutputSection& out : sections.sections) {
        // NOBITS sections take no file bytes, though their header still records the full size.
        auto offset = place(out.type == elf::SHT_NOBITS ? 0 : out.size, out.align);
        if (!offset) return too_large();
        plan.section_offset.push_back(*offset);
    }
    for (std::uint32_t i = 0; i < sections.sections.size(); ++i) {
        if (sections.sections[i].relocations.empty()) continue;
        // Each output section with relocations gets one relocation section, aligned to 8.
        auto offset = place(sections.sections[i].relocation_count * sizeof(Relocation), 8);
        if (!offset) return too_large();
        plan.relocation_owner.push_back(i);
        plan.relocation_offset.push_back(*offset);
    }
    // The count is the null header, the content sections, the relocation sections, and the symbol,
    // string and section name tables. It must stay below SHN_LORESERVE for every index to fit the
    // 16-bit fields.
    const std::uint64_t total_sections = 1 + sections.sections.size() + plan.relocation_owner.size() + 3;
    if (total_sections >= elf::SHN_LORESERVE) return fail("the merged object would have too many sections");
    // The symbol table follows the null, content and relocation headers, matching the push order
    // below.
    const std::uint16_t symtab_index = std::uint16_t(1 + sections.sections.size() + plan.relocation_owner.size());

    // The section headers, in the order of the contents above.
    plan.headers.push_back(SectionHeader{});
    for (std::uint32_t i = 0; i < sections.sections.size(); ++i) {
        const OutputSection& out = sections.sections[i];
        plan.headers.push_back(SectionHeader{plan.section_names.add(out.name), out.type, out.flags, 0,
                                             plan.section_offset[i], out.size, 0, 0, out.align, out.entsize});
    }
    for (std::uint32_t r = 0; r < plan.relocation_owner.size(); ++r) {
        const OutputSection& target = sections.sections[plan.relocation_owner[r]];
        const std::uint32_t name = plan.section_names.add(fmt::format(".rela{}", target.name));
        // SHF_INFO_LINK marks sh_info as a section index, here the target's header index; sh_link
        // is the symbol table.
        plan.headers.push_back(SectionHeader{name, elf::SHT_RELA, elf::SHF_INFO_LINK, 0,
                                             plan.relocation_offset[r], target.relocation_count * sizeof(Relocation),
                                             symtab_index, section_header_index(plan.relocation_owner[r]), 8,
                                             sizeof(Relocation)});
    }

    auto symtab = place(symbols.symbols.size() * sizeof(Symbol), 8);
    auto strtab = symtab ? place(symbols.names.bytes().size(), 1) : std::nullopt;
    if (!strtab) return too_large();
    plan.symtab_offset = *symtab;
    plan.strtab_offset = *strtab;
    // sh_link names the string table, pushed right after, and sh_info the first global.
    plan.headers.push_back(SectionHeader{plan.section_names.add(".symtab"), elf::SHT_SYMTAB, 0, 0, plan.symtab_offset,
                                         symbols.symbols.size() * sizeof(Symbol), std::uint32_t(symtab_index + 1),
                                         symbols.first_global, 8, sizeof(Symbol)});
    plan.headers.push_back(SectionHeader{plan.section_names.add(".strtab"), elf::SHT_STRTAB, 0, 0, plan.strtab_offset,
                                         symbols.names.bytes().size(), 0, 0, 1, 0});
    // The name is added before the table's size is used below, so the size includes this name.
    const std::uint32_t shstrtab_name = plan.section_names.add(".shstrtab");
    auto shstrtab = place(plan.section_names.bytes().size(), 1);
    // Room for one more header than has been pushed so far: the section name table's own header,
    // added below.
    auto headers = shstrtab ? place((plan.headers.size() + 1) * sizeof(SectionHeader), 8) : std::nullopt;
    if (!headers) return too_large();
    plan.shstrtab_offset = *shstrtab;
    plan.headers_offset = *headers;
    // The current header count is the index of the header pushed next.
    plan.shstrndx = std::uint16_t(plan.headers.size());
    plan.headers.push_back(SectionHeader{shstrtab_name, elf::SHT_STRTAB, 0, 0, plan.shstrtab_offset,
                                         plan.section_names.bytes().size(), 0, 0, 1, 0});
    return plan;
}

// ---- Writing ----------------------------------------------------------------

// Gaps between code pieces hold breakpoint instructions (int3), as linkers fill them.
std::uint8_t padding_byte(const OutputSection& section) {
    // Non-executable sections are padded with zeros.
    return (section.flags & elf::SHF_EXECINSTR) ? 0xcc : 0;
}

// One part's section, copied a bounded chunk at a time.
Result<void> copy_piece(const PartTables& part, const SectionHeader& h, std::vector<std::uint8_t>& buffer,
                        OutputFile& out) {
    // Each piece reopens its part; the caller's `buffer` is reused across pieces and only resized.
    auto input = InputFile::open(part.path);
    if (!input) return tl::unexpected(part_error(part.path, input.error().message));
    buffer.resize(std::size_t(std::min<std::uint64_t>(h.size, kCopyChunk)));
    for (std::uint64_t done = 0; done < h.size;) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(h.size - done, buffer.size()));
        auto read = input->read_at(h.offset + done, buffer.data(), n);
        if (!read) return tl::unexpected(part_error(part.path, read.error().message));
        auto written = out.write(buffer.data(), n);
        if (!written) return written;
        done += n;
    }
    return {};
}

// Pads zeros up to each section's start, fills gaps between pieces with its padding byte, and pads
// to the section's planned end. Example: a 13-byte piece followed by an empty piece aligned at 16
// makes the size 16, and the final pad writes 3 bytes.
Result<void> copy_sections(const std::vector<PartTables>& parts, const SectionPlan& sections, const FilePlan& file,
                           OutputFile& out) {
    std::vector<std::uint8_t> buffer;
    for (std::uint32_t i = 0; i < sections.sections.size(); ++i) {
        const OutputSection& section = sections.sections[i];
        // NOBITS sections have no bytes in the file, so nothing is written for them.
        if (section.type == elf::SHT_NOBITS) continue;
        auto aligned = out.pad_to(file.section_offset[i]);
        if (!aligned) return aligned;
        for (const Piece& piece : section.pieces) {
            const PartTables& part = parts[piece.part];
            const SectionHeader& h = part.sections[piece.section].header;
            // Empty pieces are skipped; the trailing pad covers any room their alignment added.
            if (h.size == 0) continue;
            auto padded = out.pad_to(file.section_offset[i] + piece.offset, padding_byte(section));
            if (!padded) return padded;
            auto copied = copy_piece(part, h, buffer, out);
            if (!copied) return copied;
        }
        auto ended = out.pad_to(file.section_offset[i] + section.size, padding_byte(section));
        if (!ended) return ended;
    }
    return {};
}

// One relocation in output terms: offset into the output section, symbol index
// remapped, and for section symbols the addend moved with the section's piece.
Result<Relocation> rewritten_relocation(const Relocation& r, const PartTables& part, const PartPlacement& placed,
                                        const std::vector<SymbolMapping>& mapping, const SectionHeader& target,
                                        std::uint32_t target_index) {
    // The symbol index and the start of the relocation are checked against the part here, because
    // these bounds are known only per part.
    const std::uint32_t symbol = relocation_symbol(r);
    if (symbol >= part.symbols.size()) return fail(fmt::format("a relocation names symbol {}, which does not exist", symbol));
    if (r.offset >= target.size)
        return fail(fmt::format("a relocation lies outside section {}", target_index));
    const SymbolMapping& m = mapping[symbol];
    Relocation out;
    // Moves the offset from the part's section into its output section by the piece's offset.
    out.offset = r.offset + placed.offset[target_index];
    out.info = (std::uint64_t(m.index) << 32) | relocation_type(r);
    // The sum is formed in unsigned arithmetic so that it wraps instead of overflowing a signed
    // value; example: -4 plus 0x100 is 0xfc.
    out.addend = std::int64_t(std::uint64_t(r.addend) + m.addend_delta);
    return out;
}

// One part's relocation section, read, rewritten and written a chunk at a time.
Result<void> rewrite_relocation_section(const PartTables& part, std::uint32_t section, const PartPlacement& placed,
                                        const std::vector<SymbolMapping>& mapping, std::vector<Relocation>& chunk,
                                        OutputFile& out) {
    // Entries are read into `chunk`, rewritten in place and written out, so memory stays at
    // kRelocationChunk entries.
    const SectionHeader& h = part.sections[section].header;
    // A valid index, checked when the part was read.
    const std::uint32_t target_index = h.info;
    const SectionHeader& target = part.sections[target_index].header;
    auto input = InputFile::open(part.path);
    if (!input) return tl::unexpected(part_error(part.path, input.error().message));
    const std::uint64_t count = h.size / sizeof(Relocation);
    for (std::uint64_t done = 0; done < count;) {
        // Example: 10000 relocations are handled as chunks of 4096, 4096 and 1808.
        const std::size_t n = std::size_t(std::min<std::uint64_t>(count - done, kRelocationChunk));
        chunk.resize(n);
        auto read = input->read_at(h.offset + done * sizeof(Relocation), chunk.data(), n * sizeof(Relocation));
        if (!read) return tl::unexpected(part_error(part.path, read.error().message));
        for (Relocation& relocation : chunk) {
            auto rewritten = rewritten_relocation(relocation, part, placed, mapping, target, target_index);
            if (!rewritten)
                return tl::unexpected(
                    part_error(part.path, fmt::format("section {}: {}", section, rewritten.error().message)));
            relocation = *rewritten;
        }
        auto written = out.write(chunk.data(), n * sizeof(Relocation));
        if (!written) return written;
        done += n;
    }
    return {};
}

// For each output relocation section, pads to its planned offset and appends its sources one after
// another. The entries written add up to `relocation_count`, which ends the section at its planned
// size.
Result<void> write_relocations(const std::vector<PartTables>& parts, const SectionPlan& sections,
                               const SymbolPlan& symbols, const FilePlan& file, OutputFile& out) {
    std::vector<Relocation> chunk;
    for (std::uint32_t r = 0; r < file.relocation_owner.size(); ++r) {
        auto padded = out.pad_to(file.relocation_offset[r]);
        if (!padded) return padded;
        for (const RelocationSource& source : sections.sections[file.relocation_owner[r]].relocations) {
            auto rewritten = rewrite_relocation_section(parts[source.part], source.section,
                                                        sections.placement[source.part],
                                                        symbols.mapping[source.part], chunk, out);
            if (!rewritten) return rewritten;
        }
    }
    return {};
}

// The string table follows the symbols directly; plan_file placed it there with alignment 1, so no
// padding is needed between them.
Result<void> write_symbols(const SymbolPlan& symbols, const FilePlan& file, OutputFile& out) {
    auto padded = out.pad_to(file.symtab_offset);
    if (!padded) return padded;
    auto written = out.write(symbols.symbols.data(), symbols.symbols.size() * sizeof(Symbol));
    if (!written) return written;
    return out.write(symbols.names.bytes().data(), symbols.names.bytes().size());
}

// Written at offset 0, before any other data, so that pad_to's forward-only writes match the plan.
Result<void> write_file_header(const std::vector<PartTables>& parts, const FilePlan& file, OutputFile& out) {
    FileHeader header{};
    std::memcpy(header.ident, elf::ElfMagic, 4);
    header.ident[elf::EI_CLASS] = elf::ELFCLASS64;
    header.ident[elf::EI_DATA] = elf::ELFDATA2LSB;
    header.ident[elf::EI_VERSION] = elf::EV_CURRENT;
    // The OSABI comes from the first part that sets one.
    for (const PartTables& part : parts) {
        if (part.osabi != 0) {
            header.ident[elf::EI_OSABI] = part.osabi;
            break;
        }
    }
    header.type = elf::ET_REL;
    header.machine = elf::EM_X86_64;
    header.version = elf::EV_CURRENT;
    header.shoff = file.headers_offset;
    // Flags come from the first part; with no parts they are 0.
    header.flags = parts.empty() ? 0 : parts.front().flags;
    header.ehsize = sizeof(FileHeader);
    header.shentsize = sizeof(SectionHeader);
    // The count includes the null header.
    header.shnum = std::uint16_t(file.headers.size());
    header.shstrndx = file.shstrndx;
    return out.write(&header, sizeof header);
}

// The section name table comes first, then the headers, as plan_file placed them.
Result<void> write_section_headers(const FilePlan& file, OutputFile& out) {
    auto padded = out.pad_to(file.shstrtab_offset);
    if (!padded) return padded;
    auto written = out.write(file.section_names.bytes().data(), file.section_names.bytes().size());
    if (!written) return written;
    padded = out.pad_to(file.headers_offset);
    if (!padded) return padded;
    return out.write(file.headers.data(), file.headers.size() * sizeof(SectionHeader));
}

}  // namespace

// Every part is read and all planning is done before the output is created, so an unreadable part
// or a failed plan never creates the output.
Result<void> merge_elf_objects(std::span<const std::filesystem::path> parts, const std::filesystem::path& out) {
    std::vector<PartTables> tables;
    tables.reserve(parts.size());
    for (const auto& path : parts) {
        auto part = read_part_tables(path);
        if (!part) return tl::unexpected(part.error());
        tables.push_back(std::move(*part));
    }
    auto sections = plan_sections(tables);
    if (!sections) return tl::unexpected(sections.error());
    auto symbols = plan_symbols(tables, *sections);
    if (!symbols) return tl::unexpected(symbols.error());
    auto file = plan_file(*sections, *symbols);
    // Planning faults belong to the output, so they get its path as context.
    if (!file) return tl::unexpected(with_context(out.string(), file.error()));

    auto output = OutputFile::create(out);
    if (!output) return tl::unexpected(output.error());
    // Each step runs only if the one before succeeded, in the file's layout order. commit is
    // reached only when every write succeeded.
    Result<void> done = write_file_header(tables, *file, *output);
    if (done) done = copy_sections(tables, *sections, *file, *output);
    if (done) done = write_relocations(tables, *sections, *symbols, *file, *output);
    if (done) done = write_symbols(*symbols, *file, *output);
    if (done) done = write_section_headers(*file, *output);
    if (done) done = output->commit();
    return done;
}

}  // namespace vantorel::recomp
