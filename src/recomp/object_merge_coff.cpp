// Merging x86-64 COFF objects into one relocatable object.
//
// Sections of one name and kind are concatenated in part order, each piece at
// its own alignment. COMDAT sections (LLVM's constant pools and string
// literals) stay sections of their own; a COMDAT whose leader symbol an earlier
// part already provides is dropped, and references to it go to the kept one, as
// a linker's "any" selection would do. COFF relocations keep their addend in the
// section bytes, so a relocation against a section symbol gets the offset of its
// piece added into the bytes it patches; other symbols move by their piece's
// offset in their value.
//
// Steps: read the tables of every part (headers, symbols, string table), plan
// the output sections and the symbol table, then copy one piece at a time with
// its relocations rewritten, and finally write symbols and headers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "recomp/object_merge.hpp"

#include "common/files.hpp"

namespace vantorel::recomp {
namespace {

// ---------------------------------------------------------------------------
// The format's records, as they lie in the file (little-endian host).

constexpr std::uint16_t machine_amd64 = 0x8664;

#pragma pack(push, 1)
// Packed to the 20-byte on-disk layout, so a header is read or written with one byte copy on a
// little-endian host.
struct FileHeader {
    std::uint16_t machine;
    std::uint16_t number_of_sections;
    std::uint32_t time_date_stamp;
    std::uint32_t pointer_to_symbol_table;
    std::uint32_t number_of_symbols;
    std::uint16_t size_of_optional_header;
    std::uint16_t characteristics;
};

// The 40-byte section table entry; the merged object sets name, size, data and relocation
// pointers, relocation count and characteristics, and leaves the other fields zero.
struct SectionHeader {
    char name[8];
    std::uint32_t virtual_size;
    std::uint32_t virtual_address;
    std::uint32_t size_of_raw_data;
    std::uint32_t pointer_to_raw_data;
    std::uint32_t pointer_to_relocations;
    std::uint32_t pointer_to_line_numbers;
    std::uint16_t number_of_relocations;
    std::uint16_t number_of_line_numbers;
    std::uint32_t characteristics;
};

// One 18-byte symbol table slot; number_of_aux_symbols tells how many of the following slots are
// auxiliary records rather than symbols.
struct SymbolRecord {
    char name[8];
    std::uint32_t value;
    std::int16_t section_number;
    std::uint16_t type;
    std::uint8_t storage_class;
    std::uint8_t number_of_aux_symbols;
};

// The auxiliary record after a section definition symbol, laid over one 18-byte slot; number is a
// 1-based section number, the parent's for an associative COMDAT.
struct AuxSectionDefinition {
    std::uint32_t length;
    std::uint16_t number_of_relocations;
    std::uint16_t number_of_line_numbers;
    std::uint32_t checksum;
    std::uint16_t number;
    std::uint8_t selection;
    std::uint8_t unused[3];
};

// A relocation entry is 10 bytes; without pack(1) it would be padded to 12 and a table could not
// be read as an array.
struct Relocation {
    std::uint32_t virtual_address;
    std::uint32_t symbol_table_index;
    std::uint16_t type;
};
#pragma pack(pop)

// These sizes must match the format exactly, since tables are read and written as arrays of these
// structs.
static_assert(sizeof(FileHeader) == 20);
static_assert(sizeof(SectionHeader) == 40);
static_assert(sizeof(SymbolRecord) == 18);
static_assert(sizeof(AuxSectionDefinition) == 18);
static_assert(sizeof(Relocation) == 10);

// Section characteristics.
constexpr std::uint32_t scn_cnt_code = 0x00000020;
constexpr std::uint32_t scn_cnt_uninitialized_data = 0x00000080;
constexpr std::uint32_t scn_lnk_remove = 0x00000800;
constexpr std::uint32_t scn_lnk_comdat = 0x00001000;
// Bits 20 to 23 hold the alignment code that alignment_of decodes.
constexpr std::uint32_t scn_align_mask = 0x00F00000;
// Marks a section whose relocation count does not fit 16 bits; the real count then sits in the
// first relocation record.
constexpr std::uint32_t scn_lnk_nreloc_ovfl = 0x01000000;

// Symbol section numbers and storage classes.
constexpr std::int32_t sym_undefined = 0;
// Section numbers -1 and -2 mark absolute and debug symbols; 0 marks an undefined or common
// symbol.
constexpr std::int32_t sym_absolute = -1;
constexpr std::int32_t sym_debug = -2;
constexpr std::uint8_t class_external = 2;
constexpr std::uint8_t class_static = 3;
constexpr std::uint8_t class_label = 6;
constexpr std::uint8_t class_file = 103;

// COMDAT selections.
constexpr std::uint8_t select_any = 2;
constexpr std::uint8_t select_same_size = 3;
constexpr std::uint8_t select_exact_match = 4;
// An associative COMDAT is kept or dropped together with the section its definition names.
constexpr std::uint8_t select_associative = 5;

// The largest section count of a regular (not big) COFF object.
constexpr std::size_t max_sections = 0xFEFF;

// x86-64 relocation types: how many bytes each patches and whether those
// bytes hold an addend that moves with the target's place in its section.
struct RelocationKind {
    std::uint16_t type;
    std::uint8_t width;
    bool has_addend;
};

// Width and addend flag drive rewrite_relocations: a width of 0 patches nothing, and a relocation
// whose target moves must have has_addend set, or the merge fails.
constexpr std::array<RelocationKind, 17> relocation_kinds{{
    {0x0000, 0, false},  // IMAGE_REL_AMD64_ABSOLUTE
    {0x0001, 8, true},   // IMAGE_REL_AMD64_ADDR64
    {0x0002, 4, true},   // IMAGE_REL_AMD64_ADDR32
    {0x0003, 4, true},   // IMAGE_REL_AMD64_ADDR32NB
    {0x0004, 4, true},   // IMAGE_REL_AMD64_REL32
    {0x0005, 4, true},   // IMAGE_REL_AMD64_REL32_1
    {0x0006, 4, true},   // IMAGE_REL_AMD64_REL32_2
    {0x0007, 4, true},   // IMAGE_REL_AMD64_REL32_3
    {0x0008, 4, true},   // IMAGE_REL_AMD64_REL32_4
    {0x0009, 4, true},   // IMAGE_REL_AMD64_REL32_5
    {0x000A, 2, false},  // IMAGE_REL_AMD64_SECTION (the section's number)
    {0x000B, 4, true},   // IMAGE_REL_AMD64_SECREL
    {0x000C, 1, false},  // IMAGE_REL_AMD64_SECREL7 (7-bit field: cannot move)
    {0x000D, 4, false},  // IMAGE_REL_AMD64_TOKEN
    {0x000E, 4, true},   // IMAGE_REL_AMD64_SREL32
    {0x000F, 4, false},  // IMAGE_REL_AMD64_PAIR
    {0x0010, 4, true},   // IMAGE_REL_AMD64_SSPAN32
}};

// Linear lookup over the 17 kinds; any other type gives nullptr, which rewrite_relocations reports
// as unsupported.
const RelocationKind* relocation_kind(std::uint16_t type) {
    for (const RelocationKind& kind : relocation_kinds)
        if (kind.type == type) return &kind;
    return nullptr;
}

std::uint32_t alignment_of(std::uint32_t characteristics) {
    // Code n from 1 to 14 means 2^(n-1) bytes: 0x00500000 gives code 5, so 16 bytes; code 15 is
    // taken as 8192.
    std::uint32_t code = (characteristics & scn_align_mask) >> 20;
    // No alignment field means the format's default of 16 bytes.
    return code == 0 ? 16 : code > 14 ? 8192 : 1u << (code - 1);
}

std::uint32_t alignment_field(std::uint32_t alignment) {
    // Reverses alignment_of: the smallest code whose alignment reaches the request, so 16 gives
    // code 5, 0x00500000. The inputs are maxima of alignment_of results, powers of two up to 8192,
    // so the code stays within 1 to 14.
    std::uint32_t code = 1;
    while ((1u << (code - 1)) < alignment) ++code;
    return code << 20;
}

std::uint64_t align_up(std::uint64_t value, std::uint32_t alignment) {
    // Rounds up to a multiple of alignment, which need not be a power of two: 0x13 with alignment
    // 16 gives 0x20.
    return (value + alignment - 1) / alignment * alignment;
}

// CRC-32 without the final inversion and started at zero: the checksum that
// section definitions carry.
class SectionChecksum {
public:
    void update(const std::uint8_t* data, std::size_t size) {
        // Table-driven, one byte per step; updating with consecutive chunks gives the same value
        // as one update over their concatenation, which SectionWriter relies on.
        for (std::size_t i = 0; i < size; ++i) crc_ = table()[(crc_ ^ data[i]) & 0xFF] ^ (crc_ >> 8);
    }
    std::uint32_t value() const { return crc_; }

private:
    static const std::array<std::uint32_t, 256>& table() {
        // Built on first use; a function-local static is initialised once, even with concurrent
        // callers.
        static const std::array<std::uint32_t, 256> entries = [] {
            std::array<std::uint32_t, 256> t{};
            for (std::uint32_t i = 0; i < 256; ++i) {
                std::uint32_t c = i;
                for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                t[i] = c;
            }
            return t;
        }();
        return entries;
    }
    std::uint32_t crc_ = 0;
};

// ---------------------------------------------------------------------------
// Files.

Result<FileDescriptor> open_for_reading(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of any program this process later executes.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The error carries the path, since several parts are opened in turn.
    if (!file.is_open()) return tl::unexpected(with_context(path.string(), last_io_error()));
    return file;
}

// Reads exactly `size` bytes at `offset`; the caller has checked the range
// against the file's size, so a short read means the file changed under us.
Result<void> read_at(const FileDescriptor& file, std::uint64_t offset, void* buffer, std::size_t size) {
    // The library read returns the number of bytes read; a count below size is turned into an
    // error here.
    auto read = vantorel::read_at(file.get(), offset, buffer, size);
    if (!read) return tl::unexpected(read.error());
    if (*read < size) return fail("unexpected end of file");
    return {};
}

bool range_in_file(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
    // Written as size <= file_size - offset after offset <= file_size, so the test cannot
    // overflow: offset 100 and size 50 in a 120-byte file fail because 50 > 20.
    return offset <= file_size && size <= file_size - offset;
}

// ---------------------------------------------------------------------------
// A part's tables.

struct InputSection {
    std::string name;
    std::uint32_t characteristics = 0;
    // Raw data size; an uninitialised section has this size but no bytes in the file.
    std::uint32_t size = 0;
    std::uint32_t data_offset = 0;
    std::uint64_t relocation_offset = 0;  // past the count record of an overflowed table
    std::uint32_t relocation_count = 0;
    // False for uninitialised-data sections, which have no bytes to read or patch.
    bool has_data = false;
    // From the section's definition symbol.
    std::optional<std::uint32_t> definition;  // its symbol index
    // The COMDAT selection from the definition's auxiliary record; 0 for sections that are not
    // COMDATs.
    std::uint8_t selection = 0;
    std::uint32_t associated = 0;             // 1-based section number of an associative COMDAT
    std::optional<std::uint32_t> leader;      // the COMDAT symbol
};

struct InputSymbol {
    std::string name;
    std::uint32_t value = 0;
    // Signed: a 1-based section number, 0 for undefined or common, -1 for absolute, -2 for debug.
    std::int32_t section = 0;
    std::uint16_t type = 0;
    std::uint8_t storage_class = 0;
    std::uint8_t aux_count = 0;
    bool is_aux = false;                 // an auxiliary record of the symbol before it
    // Set for a static symbol with auxiliary records in a real section, which is taken as that
    // section's definition symbol.
    bool is_section_definition = false;
};

struct Part {
    std::filesystem::path path;
    std::string label;  // the name errors carry
    std::uint64_t file_size = 0;
    FileHeader header{};
    std::vector<InputSection> sections;
    // One entry per symbol table slot, auxiliary slots included, so indices match the ones
    // relocations use.
    std::vector<InputSymbol> symbols;
    std::vector<std::uint8_t> aux_bytes;   // auxiliary records, 18 bytes each, by symbol index
    std::vector<std::uint32_t> address_significant;  // symbol indices from .llvm_addrsig
};

bool is_address_significance_table(const InputSection& section) {
    // Recognised by name and by the link-remove flag; its contents are rebuilt for the output
    // rather than copied.
    return section.name == ".llvm_addrsig" && (section.characteristics & scn_lnk_remove);
}

bool is_comdat(const InputSection& section) { return section.characteristics & scn_lnk_comdat; }

const std::uint8_t* aux_record(const Part& part, std::uint32_t symbol) {
    // Only slots flagged is_aux were filled in aux_bytes; any other slot reads as zeros.
    return part.aux_bytes.data() + std::size_t(symbol) * sizeof(SymbolRecord);
}

Result<std::string> string_table_entry(std::span<const std::uint8_t> strings, std::uint64_t offset) {
    // Offsets 0 to 3 fall in the table's size field and are rejected, as is any offset past the
    // end; an empty table rejects every offset.
    if (offset < 4 || offset >= strings.size()) return fail(fmt::format("string table offset {} is out of range", offset));
    const auto* begin = reinterpret_cast<const char*>(strings.data() + offset);
    // The terminator search stops at the table's end, so an unterminated name fails instead of
    // reading past it.
    const void* end = std::memchr(begin, 0, strings.size() - offset);
    if (end == nullptr) return fail(fmt::format("string at offset {} has no terminator", offset));
    return std::string(begin, static_cast<const char*>(end));
}

// A full 8-byte name has no terminator; strnlen caps the length at 8.
std::string short_name(const char (&name)[8]) { return std::string(name, strnlen(name, 8)); }

// A section name is either in place or "/{decimal}" or "//{base64}" naming a
// string table offset.
Result<std::string> section_name(const SectionHeader& header, std::span<const std::uint8_t> strings) {
    std::string text = short_name(header.name);
    // A name shorter than 2 characters, or one not starting with '/', is taken in place.
    if (text.size() < 2 || text[0] != '/') return text;
    std::uint64_t offset = 0;
    // Base-64 form with the most significant digit first: "//AAAAAQ" yields 16. The name field
    // holds at most 8 characters, so the 6 digits (36 bits) cannot overflow the 64-bit offset.
    if (text[1] == '/') {
        for (char c : std::string_view(text).substr(2)) {
            int digit = c >= 'A' && c <= 'Z'   ? c - 'A'
                        : c >= 'a' && c <= 'z' ? c - 'a' + 26
                        : c >= '0' && c <= '9' ? c - '0' + 52
                        : c == '+'             ? 62
                        : c == '/'             ? 63
                                               : -1;
            if (digit < 0) return fail(fmt::format("section name {} is malformed", text));
            offset = offset * 64 + std::uint64_t(digit);
        }
    } else {
        // Decimal form: "/123" yields offset 123; at most 7 digits fit the field.
        for (char c : std::string_view(text).substr(1)) {
            if (c < '0' || c > '9') return fail(fmt::format("section name {} is malformed", text));
            offset = offset * 10 + std::uint64_t(c - '0');
        }
    }
    return string_table_entry(strings, offset);
}

Result<void> read_symbols(Part& part, const FileDescriptor& file, std::span<const std::uint8_t> strings) {
    std::uint32_t count = part.header.number_of_symbols;
    std::vector<SymbolRecord> records(count);
    // The whole symbol table is read in one call; read_part_tables has already checked that its
    // range lies in the file.
    if (auto read = read_at(file, part.header.pointer_to_symbol_table, records.data(), count * sizeof(SymbolRecord)); !read)
        return read;
    part.symbols.resize(count);
    part.aux_bytes.resize(std::size_t(count) * sizeof(SymbolRecord));
    for (std::uint32_t i = 0; i < count; ++i) {
        const SymbolRecord& record = records[i];
        InputSymbol& symbol = part.symbols[i];
        // A name whose first 4 bytes are zero is a long name, with its string table offset in
        // bytes 4 to 7.
        if (std::memcmp(record.name, "\0\0\0\0", 4) == 0) {
            std::uint32_t offset;
            std::memcpy(&offset, record.name + 4, 4);
            auto name = string_table_entry(strings, offset);
            if (!name) return tl::unexpected(with_context(fmt::format("symbol {}", i), name.error()));
            symbol.name = std::move(*name);
        } else {
            symbol.name = short_name(record.name);
        }
        symbol.value = record.value;
        symbol.section = record.section_number;
        symbol.type = record.type;
        symbol.storage_class = record.storage_class;
        symbol.aux_count = record.number_of_aux_symbols;
        // Section numbers above the section count or below -2 name nothing; read_sections must
        // have filled part.sections before this runs.
        if (symbol.section > std::int32_t(part.sections.size()) || symbol.section < sym_debug)
            return fail(fmt::format("symbol {} ({}) refers to section {}, which does not exist", i, symbol.name, symbol.section));
        // count - 1 - i slots follow this one, and i < count keeps this subtraction from wrapping.
        if (symbol.aux_count > count - 1 - i)
            return fail(fmt::format("symbol {} ({}) has auxiliary records past the symbol table", i, symbol.name));
        // Auxiliary slots are flagged so later walks skip them, and their raw bytes are kept for
        // section definitions and for copied file records.
        for (std::uint32_t a = 1; a <= symbol.aux_count; ++a) {
            part.symbols[i + a].is_aux = true;
            std::memcpy(part.aux_bytes.data() + std::size_t(i + a) * sizeof(SymbolRecord), &records[i + a], sizeof(SymbolRecord));
        }
        symbol.is_section_definition = symbol.storage_class == class_static && symbol.aux_count > 0 && symbol.section > 0;
        // Skips the auxiliary slots just handled.
        i += symbol.aux_count;
    }
    return {};
}

// Ties each section to its definition symbol, COMDAT selection and leader.
Result<void> read_section_definitions(Part& part) {
    // Per section, whether its COMDAT definition has been seen while its leader has not: the
    // leader is the next symbol in that section that is not a definition.
    std::vector<bool> awaiting_leader(part.sections.size(), false);
    for (std::uint32_t i = 0; i < part.symbols.size(); ++i) {
        const InputSymbol& symbol = part.symbols[i];
        // Auxiliary slots and symbols outside real sections have no section to tie to.
        if (symbol.is_aux || symbol.section <= 0) continue;
        InputSection& section = part.sections[std::size_t(symbol.section) - 1];
        if (symbol.is_section_definition) {
            if (section.definition) continue;  // a second definition record is an alias of the first
            // A section definition must carry exactly one auxiliary record, read from the slot
            // after it.
            if (symbol.aux_count != 1)
                return fail(fmt::format("section symbol {} ({}) has {} auxiliary records", i, symbol.name, symbol.aux_count));
            AuxSectionDefinition aux;
            std::memcpy(&aux, aux_record(part, i + 1), sizeof aux);
            section.definition = i;
            if (is_comdat(section)) {
                section.selection = aux.selection;
                // An associative COMDAT names another section of the same part, 1-based; zero, an
                // out-of-range number or the section itself is rejected, and longer cycles are
                // caught in choose_comdats.
                if (aux.selection == select_associative) {
                    if (aux.number == 0 || aux.number > part.sections.size() || aux.number == std::uint32_t(symbol.section))
                        return fail(fmt::format("section {} is associated with section {}, which does not exist", symbol.section, +aux.number));
                    section.associated = aux.number;
                } else {
                    // Any other selection waits for a leader symbol, whose name matches copies
                    // across parts.
                    awaiting_leader[std::size_t(symbol.section) - 1] = true;
                }
            }
        } else if (awaiting_leader[std::size_t(symbol.section) - 1]) {
            awaiting_leader[std::size_t(symbol.section) - 1] = false;
            section.leader = i;
        }
    }
    // Every COMDAT must end up with a definition and every non-associative one with a leader,
    // since later passes dereference both.
    for (std::size_t s = 0; s < part.sections.size(); ++s) {
        const InputSection& section = part.sections[s];
        if (!is_comdat(section)) continue;
        if (!section.definition) return fail(fmt::format("COMDAT section {} ({}) has no section symbol", s + 1, section.name));
        if (section.selection != select_associative && !section.leader)
            return fail(fmt::format("COMDAT section {} ({}) has no COMDAT symbol", s + 1, section.name));
    }
    return {};
}

Result<void> read_address_significance(Part& part, const FileDescriptor& file, const InputSection& section) {
    // The section is read whole, but only the decoded symbol indices are kept.
    std::vector<std::uint8_t> bytes(section.size);
    if (auto read = read_at(file, section.data_offset, bytes.data(), bytes.size()); !read) return read;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::uint64_t value = 0;
        int shift = 0;
        for (;;) {
            // Each index is ULEB128: 0x85 0x01 reads as 5 + (1 << 7) = 133. At most five bytes
            // (shifts 0 to 28) are accepted, and an index cut off at the end fails.
            if (at == bytes.size() || shift > 28) return fail("section .llvm_addrsig holds a malformed index");
            std::uint8_t byte = bytes[at++];
            value |= std::uint64_t(byte & 0x7F) << shift;
            shift += 7;
            if (!(byte & 0x80)) break;
        }
        // The index must name a primary slot of this part's table; plan_address_significance maps
        // it to the output later.
        if (value >= part.symbols.size() || part.symbols[value].is_aux)
            return fail(fmt::format("section .llvm_addrsig names symbol {}, which does not exist", value));
        part.address_significant.push_back(std::uint32_t(value));
    }
    return {};
}

Result<void> read_sections(Part& part, const FileDescriptor& file, std::span<const std::uint8_t> strings) {
    // The section table follows the file header and any optional header.
    std::uint64_t table = sizeof(FileHeader) + std::uint64_t(part.header.size_of_optional_header);
    std::uint64_t count = part.header.number_of_sections;
    if (!range_in_file(table, count * sizeof(SectionHeader), part.file_size)) return fail("section table lies outside the file");
    std::vector<SectionHeader> headers(count);
    if (auto read = read_at(file, table, headers.data(), count * sizeof(SectionHeader)); !read) return read;
    part.sections.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const SectionHeader& header = headers[i];
        InputSection& section = part.sections[i];
        auto name = section_name(header, strings);
        if (!name) return tl::unexpected(with_context(fmt::format("section {}", i + 1), name.error()));
        section.name = std::move(*name);
        section.characteristics = header.characteristics;
        section.size = header.size_of_raw_data;
        // Uninitialised sections have no file bytes, so their range is not checked.
        section.has_data = !(header.characteristics & scn_cnt_uninitialized_data);
        section.data_offset = header.pointer_to_raw_data;
        if (section.has_data && !range_in_file(header.pointer_to_raw_data, header.size_of_raw_data, part.file_size))
            return fail(fmt::format("section {} lies outside the file", i + 1));
        if (header.number_of_line_numbers != 0)
            return fail(fmt::format("section {} ({}) has line numbers, which are not supported", i + 1, section.name));
        if (section.name.starts_with(".debug$") || section.name == ".llvm.call-graph-profile")
            return fail(fmt::format("section {} ({}) cannot be merged", i + 1, section.name));
        section.relocation_offset = header.pointer_to_relocations;
        section.relocation_count = header.number_of_relocations;
        // If the first record's address field holds 70001, 70000 relocations follow it, starting
        // 10 bytes later.
        if ((header.characteristics & scn_lnk_nreloc_ovfl) && header.number_of_relocations == 0xFFFF) {
            // The real count is in the first record, and includes that record.
            Relocation first;
            if (!range_in_file(section.relocation_offset, sizeof first, part.file_size))
                return fail(fmt::format("relocations of section {} lie outside the file", i + 1));
            if (auto read = read_at(file, section.relocation_offset, &first, sizeof first); !read) return read;
            if (first.virtual_address == 0)
                return fail(fmt::format("relocation count of section {} is malformed", i + 1));
            section.relocation_offset += sizeof(Relocation);
            section.relocation_count = first.virtual_address - 1;
        }
        // The range is computed in 64 bits, so a large count cannot wrap.
        if (!range_in_file(section.relocation_offset, std::uint64_t(section.relocation_count) * sizeof(Relocation), part.file_size))
            return fail(fmt::format("relocations of section {} lie outside the file", i + 1));
        // Relocations patch section bytes, so a section without contents may not have any.
        if (section.relocation_count > 0 && !section.has_data)
            return fail(fmt::format("section {} ({}) has relocations but no contents", i + 1, section.name));
    }
    return {};
}

Result<Part> read_part_tables(const std::filesystem::path& path) {
    Part part;
    part.path = path;
    part.label = path.string();
    auto file = open_for_reading(path);
    if (!file) return tl::unexpected(file.error());
    auto in_context = [&](const Error& error) { return tl::unexpected(with_context(part.label, error)); };

    // The file size bounds every range check that follows.
    off_t end = ::lseek(file->get(), 0, SEEK_END);
    if (end < 0) return in_context(last_io_error());
    part.file_size = std::uint64_t(end);
    if (part.file_size < sizeof(FileHeader)) return in_context(Error{"not an x86-64 COFF object"});
    if (auto read = read_at(*file, 0, &part.header, sizeof part.header); !read) return in_context(read.error());
    // A machine of 0 with 0xFFFF sections is how big-obj and import headers begin; they are caught
    // first so the error names them.
    if (part.header.machine == 0 && part.header.number_of_sections == 0xFFFF)
        return in_context(Error{"big-obj and import objects are not supported"});
    if (part.header.machine != machine_amd64) return in_context(Error{"not an x86-64 COFF object"});

    // The string table follows the symbol table and starts with its own size.
    std::uint64_t symbols_end = part.header.pointer_to_symbol_table + std::uint64_t(part.header.number_of_symbols) * sizeof(SymbolRecord);
    if (part.header.number_of_symbols > 0 &&
        !range_in_file(part.header.pointer_to_symbol_table, symbols_end - part.header.pointer_to_symbol_table, part.file_size))
        return in_context(Error{"symbol table lies outside the file"});
    std::vector<std::uint8_t> strings;
    // A string table is read only when symbols exist and 4 bytes fit after them; otherwise strings
    // stays empty and any long name fails to resolve.
    if (part.header.number_of_symbols > 0 && symbols_end + 4 <= part.file_size) {
        std::uint32_t size;
        if (auto read = read_at(*file, symbols_end, &size, 4); !read) return in_context(read.error());
        // The size counts its own 4 bytes, so a value below 4 is malformed.
        if (size < 4 || !range_in_file(symbols_end, size, part.file_size)) return in_context(Error{"string table lies outside the file"});
        strings.resize(size);
        if (auto read = read_at(*file, symbols_end, strings.data(), size); !read) return in_context(read.error());
    }

    // The order matters: section names need the strings, symbol checks need the section count,
    // definitions need the symbols, and address-significance indices are checked against the
    // symbols.
    if (auto read = read_sections(part, *file, strings); !read) return in_context(read.error());
    if (auto read = read_symbols(part, *file, strings); !read) return in_context(read.error());
    if (auto read = read_section_definitions(part); !read) return in_context(read.error());
    // Each address-significance section of the part adds to the same index list.
    for (const InputSection& section : part.sections)
        if (is_address_significance_table(section))
            if (auto read = read_address_significance(part, *file, section); !read) return in_context(read.error());
    return part;
}

// ---------------------------------------------------------------------------
// The plan: output sections, where each piece goes, and the symbol table.

constexpr std::uint32_t none = 0xFFFFFFFF;

struct PieceRef {
    std::uint32_t part;
    std::uint32_t section;  // 0-based
};

struct Placement {
    std::uint32_t output = none;  // output section, 0-based; none when dropped
    std::uint32_t offset = 0;     // the piece's offset in it
    // Index of the piece's first relocation within its output section's relocation table.
    std::uint32_t first_relocation = 0;
    bool discarded = false;       // a COMDAT another part provides first, or one that went with its parent
    std::optional<PieceRef> kept; // the provider, for a discarded COMDAT of the former kind
};

struct OutputSection {
    std::string name;
    std::uint32_t characteristics = 0;  // without alignment and overflow bits
    std::uint32_t alignment = 1;
    // Kept in 64 bits so a total past 4 GiB is caught before it is narrowed.
    std::uint64_t size = 0;
    std::uint64_t relocation_count = 0;
    bool has_data = true;
    bool comdat = false;
    std::uint8_t selection = 0;
    std::uint32_t associated = none;  // output section of an associative COMDAT's parent
    // Input sections in copy order; a COMDAT output has exactly one.
    std::vector<PieceRef> pieces;
    std::uint32_t symbol = none;      // its section symbol in the output
    std::vector<std::uint8_t> generated;  // contents built here instead of copied (.llvm_addrsig)
    bool is_generated = false;
    // File layout and contents' checksum, known once written.
    std::uint32_t data_offset = 0;
    std::uint32_t relocation_offset = 0;
    // The CRC of the written contents, padding included, which goes into the section definition
    // record.
    std::uint32_t checksum = 0;
};

struct SymbolRef {
    std::uint32_t part;
    std::uint32_t symbol;
    // The defaulted equality lets a record be compared with the one its global chose.
    bool operator==(const SymbolRef&) const = default;
};

// What follows an output symbol in the table: nothing, one record built from its output section,
// or copies of the input's records.
enum class AuxKind : std::uint8_t { none, section_definition, copied };

struct OutputSymbol {
    std::string name;
    std::uint32_t value = 0;
    std::int32_t section = 0;  // 1-based output section, or 0 / -1 / -2
    std::uint16_t type = 0;
    std::uint8_t storage_class = 0;
    AuxKind aux = AuxKind::none;
    std::uint32_t output_section = none;  // for a section definition
    SymbolRef copied_from{};              // the symbol whose auxiliary records are copied
    std::uint8_t copied_count = 0;
};

// Where a part's symbol ends up: an output symbol, plus the amount that
// relocations against it must add to their addend.
struct SymbolTarget {
    // Index into plan.symbols (primary records), turned into a file slot only when relocations and
    // the table are written.
    std::uint32_t index = none;
    // Added into the bytes a relocation patches: a section symbol's piece offset, or a local's
    // offset within a kept COMDAT.
    std::uint32_t addend = 0;
};

struct GlobalSymbol {
    // The one defining record, in a kept section or absolute.
    std::optional<SymbolRef> definition;
    // The first record seen with this name, emitted in place when nothing defines it.
    SymbolRef first{};
    // The largest value among undefined records, which is the common size; 0 for plain references.
    std::uint32_t common_size = 0;
    // The output symbol that every record of this name resolves to.
    std::uint32_t output = none;
};

struct Plan {
    std::vector<std::vector<Placement>> placements;  // by part, by section
    std::vector<OutputSection> sections;
    std::vector<OutputSymbol> symbols;               // primary records only
    std::vector<std::uint32_t> symbol_slots;         // index in the file, aux records counted
    std::vector<std::vector<SymbolTarget>> targets;  // by part, by symbol
};

bool is_feature_symbol(const InputSymbol& symbol) {
    // The object's feature-flags symbol, which the merge emits once for all parts.
    return symbol.name == "@feat.00" && symbol.storage_class == class_static && symbol.section == sym_absolute;
}

// Decides which COMDATs stay: the first section whose leader is an external
// symbol of a given name wins; associative sections follow their parent.
Result<void> choose_comdats(std::span<const Part> parts, Plan& plan) {
    // Maps each leader name to the first COMDAT that provides it, in part and section order.
    std::unordered_map<std::string, PieceRef> providers;
    for (std::uint32_t p = 0; p < parts.size(); ++p) {
        const Part& part = parts[p];
        for (std::uint32_t s = 0; s < part.sections.size(); ++s) {
            const InputSection& section = part.sections[s];
            if (!is_comdat(section) || section.selection == select_associative) continue;
            const InputSymbol& leader = part.symbols[*section.leader];
            // A static leader is local to its part, so such a COMDAT is never shared or dropped.
            if (leader.storage_class != class_external) continue;
            // The first provider is inserted; a later one with the same name is checked against
            // it.
            auto [it, inserted] = providers.try_emplace(leader.name, PieceRef{p, s});
            if (inserted) continue;
            const InputSection& kept = parts[it->second.part].sections[it->second.section];
            // Any needs nothing more, and same-size and exact-match need equal sizes; in every
            // case both copies must use the same selection.
            bool compatible = section.selection == select_any ||
                              (section.selection == select_same_size && section.size == kept.size) ||
                              (section.selection == select_exact_match && section.size == kept.size);
            if (!compatible || kept.selection != section.selection) return fail(fmt::format("symbol {} is defined by two parts", leader.name));
            // The later copy is dropped and remembers its provider, whose output section it takes
            // once sections are planned.
            plan.placements[p][s].discarded = true;
            plan.placements[p][s].kept = it->second;
        }
    }
    // An associative section goes with its parent, following chains of them.
    for (std::uint32_t p = 0; p < parts.size(); ++p) {
        const Part& part = parts[p];
        for (std::uint32_t s = 0; s < part.sections.size(); ++s) {
            std::uint32_t parent = s;
            std::size_t steps = 0;
            // Follows associated numbers until reaching a section that is not an associative
            // COMDAT; more steps than there are sections means a cycle.
            while (part.sections[parent].selection == select_associative && is_comdat(part.sections[parent])) {
                parent = part.sections[parent].associated - 1;
                if (++steps > part.sections.size())
                    return fail(fmt::format("{}: section {} is in a cycle of associated sections", part.label, s + 1));
            }
            // Its contents go with it; nothing in the output takes their place.
            if (parent != s && plan.placements[p][parent].discarded) plan.placements[p][s].discarded = true;
        }
    }
    return {};
}

// Sections of equal name and kind share an output section, in part order;
// each kept COMDAT is an output section of its own.
Result<void> plan_sections(std::span<const Part> parts, Plan& plan) {
    std::unordered_map<std::string, std::uint32_t> shared;  // name + kind -> output section
    for (std::uint32_t p = 0; p < parts.size(); ++p) {
        const Part& part = parts[p];
        for (std::uint32_t s = 0; s < part.sections.size(); ++s) {
            const InputSection& section = part.sections[s];
            Placement& placement = plan.placements[p][s];
            if (placement.discarded) continue;
            // Alignment and overflow bits are left out of the kind, so pieces that differ only in
            // alignment still share a section.
            std::uint32_t kind = section.characteristics & ~(scn_align_mask | scn_lnk_nreloc_ovfl);
            std::uint32_t output;
            if (is_comdat(section)) {
                output = std::uint32_t(plan.sections.size());
                plan.sections.emplace_back();
            } else {
                // Name and hex kind form the key, so .text pieces with different flags become
                // different output sections.
                std::string key = fmt::format("{}\n{:08x}", section.name, kind);
                auto [it, inserted] = shared.try_emplace(std::move(key), std::uint32_t(plan.sections.size()));
                if (inserted) plan.sections.emplace_back();
                output = it->second;
            }
            // Checked after each new section against the limit of a regular object.
            if (plan.sections.size() > max_sections)
                return fail(fmt::format("the merged object would have more than {} sections", max_sections));
            OutputSection& out = plan.sections[output];
            // The first piece fixes the output's name, kind and COMDAT attributes; later pieces of
            // a shared section have the same name and kind.
            if (out.pieces.empty()) {
                out.name = section.name;
                out.characteristics = kind;
                out.has_data = section.has_data;
                out.comdat = is_comdat(section);
                out.selection = section.selection;
                out.is_generated = is_address_significance_table(section);
            }
            std::uint32_t alignment = alignment_of(section.characteristics);
            // The output is aligned for its most aligned piece.
            out.alignment = std::max(out.alignment, alignment);
            // Each piece goes at its own alignment: after a 0x13-byte piece, a 16-aligned piece
            // starts at 0x20. Generated sections stay at offset 0 and size 0 until
            // plan_address_significance fills them.
            std::uint64_t offset = out.is_generated ? 0 : align_up(out.size, alignment);
            out.size = out.is_generated ? 0 : offset + section.size;
            if (out.size > 0xFFFFFFFFu) return fail(fmt::format("section {} of the merged object would exceed 4 GiB", out.name));
            placement.output = output;
            placement.offset = std::uint32_t(offset);
            // first_relocation is the running count before this piece, so each piece's relocations
            // follow the previous piece's in the output table.
            placement.first_relocation = std::uint32_t(out.relocation_count);
            // Generated contents are built with no relocations, so the input ones are not counted.
            if (!out.is_generated) out.relocation_count += section.relocation_count;
            // The cap leaves room for the overflow record, whose 32-bit field holds count + 1.
            if (out.relocation_count > 0xFFFFFFFEu) return fail(fmt::format("section {} of the merged object has too many relocations", out.name));
            out.pieces.push_back(PieceRef{p, s});
        }
    }
    // Discarded COMDATs resolve to their provider's output section.
    for (auto& part_placements : plan.placements)
        for (Placement& placement : part_placements)
            if (placement.kept) placement.output = plan.placements[placement.kept->part][placement.kept->section].output;
    // Associative COMDATs name their parent's output section.
    for (OutputSection& out : plan.sections) {
        if (!out.comdat || out.selection != select_associative) continue;
        const PieceRef& piece = out.pieces.front();
        // The parent is found through the piece's own part, by the 1-based number its definition
        // recorded.
        out.associated = plan.placements[piece.part][parts[piece.part].sections[piece.section].associated - 1].output;
    }
    return {};
}

bool defines(const Plan& plan, std::uint32_t p, const InputSymbol& symbol) {
    // Absolute symbols count as definitions, and section symbols only when their section is kept,
    // so a leader in a dropped COMDAT yields to the kept copy.
    if (symbol.section == sym_absolute) return true;
    return symbol.section > 0 && !plan.placements[p][std::size_t(symbol.section) - 1].discarded;
}

// Unifies external symbols by name: a definition wins over references, two
// definitions are an error, common symbols keep the largest size.
Result<std::unordered_map<std::string, GlobalSymbol>> resolve_globals(std::span<const Part> parts, const Plan& plan) {
    std::unordered_map<std::string, GlobalSymbol> globals;
    for (std::uint32_t p = 0; p < parts.size(); ++p) {
        const Part& part = parts[p];
        for (std::uint32_t i = 0; i < part.symbols.size(); ++i) {
            const InputSymbol& symbol = part.symbols[i];
            if (symbol.is_aux || symbol.storage_class != class_external) continue;
            // Externals with auxiliary records are refused, since the output gives externals none.
            if (symbol.aux_count != 0)
                return fail(fmt::format("{}: symbol {} has auxiliary records, which are not supported", part.label, symbol.name));
            if (symbol.section == sym_debug)
                return fail(fmt::format("{}: symbol {} is external in no section", part.label, symbol.name));
            // The first record of each name is remembered, whether it defines or only refers.
            auto [it, inserted] = globals.try_emplace(symbol.name, GlobalSymbol{std::nullopt, SymbolRef{p, i}});
            GlobalSymbol& global = it->second;
            if (defines(plan, p, symbol)) {
                // A second definition fails, with its own message when both are in one part.
                if (global.definition) {
                    if (global.definition->part == p)
                        return fail(fmt::format("{}: symbol {} is defined twice", part.label, symbol.name));
                    return fail(fmt::format("symbol {} is defined by two parts", symbol.name));
                }
                global.definition = SymbolRef{p, i};
            } else if (symbol.section == sym_undefined) {
                // An undefined external's value is its common size and the largest wins: 8 in one
                // part and 16 in another give 16.
                global.common_size = std::max(global.common_size, symbol.value);
            }
        }
    }
    return globals;
}

std::uint32_t emit_symbol(Plan& plan, OutputSymbol symbol) {
    std::uint32_t index = std::uint32_t(plan.symbols.size());
    // The slot follows the previous symbol and its auxiliary records: after a section symbol in
    // slot 0 with one auxiliary record, the next symbol takes slot 2.
    std::uint32_t slot = plan.symbol_slots.empty() ? 0 : plan.symbol_slots.back() + 1;
    if (!plan.symbols.empty()) {
        const OutputSymbol& last = plan.symbols.back();
        slot += last.aux == AuxKind::section_definition ? 1 : last.aux == AuxKind::copied ? last.copied_count : 0;
    }
    plan.symbols.push_back(std::move(symbol));
    plan.symbol_slots.push_back(slot);
    return index;
}

std::uint32_t emit_section_symbol(Plan& plan, std::uint32_t output) {
    OutputSection& out = plan.sections[output];
    // Section symbols are static, named after the section, and get one section-definition record
    // when the table is written.
    out.symbol = emit_symbol(plan, OutputSymbol{.name = out.name,
                                                .section = std::int32_t(output) + 1,
                                                .storage_class = class_static,
                                                .aux = AuxKind::section_definition,
                                                .output_section = output});
    return out.symbol;
}

// Lays out the output symbol table in part order: each part's locals where
// they were, one section symbol per output section where its first piece had
// one, a global where it is defined (or first seen, if nowhere defined), and
// one @feat.00. Then maps every part's symbol to its output symbol.
Result<void> plan_symbols(std::span<const Part> parts, Plan& plan) {
    auto globals = resolve_globals(parts, plan);
    if (!globals) return tl::unexpected(globals.error());

    std::optional<std::uint32_t> features;
    std::uint32_t feature_bits = 0xFFFFFFFF;
    // Per part and slot, the output index of a record emitted for that very record; none when it
    // was merged into another or skipped.
    std::vector<std::vector<std::uint32_t>> own(parts.size());  // emitted index of a part's own symbol
    for (std::uint32_t p = 0; p < parts.size(); ++p) {
        const Part& part = parts[p];
        own[p].assign(part.symbols.size(), none);
        for (std::uint32_t i = 0; i < part.symbols.size(); ++i) {
            const InputSymbol& symbol = part.symbols[i];
            if (symbol.is_aux) continue;
            // The placement of the symbol's section, or null for undefined, absolute and debug
            // symbols.
            const Placement* placement = symbol.section > 0 ? &plan.placements[p][std::size_t(symbol.section) - 1] : nullptr;
            if (symbol.is_section_definition) {
                // The first kept piece with a definition symbol places its output's section
                // symbol; later pieces share it.
                if (!placement->discarded && plan.sections[placement->output].symbol == none) emit_section_symbol(plan, placement->output);
                continue;
            }
            if (is_feature_symbol(symbol)) {
                // Each bit claims something of all the code, so the merge keeps what every part claims.
                feature_bits &= symbol.value;
                // Only the first feature symbol is emitted; its value is set after the loop from
                // the AND over all parts.
                if (!features) features = emit_symbol(plan, OutputSymbol{.name = symbol.name, .section = sym_absolute, .storage_class = class_static});
                continue;
            }
            GlobalSymbol* global = symbol.storage_class == class_external ? &globals->at(symbol.name) : nullptr;
            if (global) {
                // Only the record chosen for a global (its definition, or else its first
                // occurrence) is emitted; the others resolve to it.
                if (global->definition.value_or(global->first) != SymbolRef{p, i}) continue;
            } else if (symbol.storage_class != class_static && symbol.storage_class != class_label && symbol.storage_class != class_file) {
                return fail(fmt::format("{}: symbol {} has storage class {}, which is not supported", part.label, symbol.name, symbol.storage_class));
            } else if (symbol.aux_count != 0 && symbol.storage_class != class_file) {
                return fail(fmt::format("{}: symbol {} has auxiliary records, which are not supported", part.label, symbol.name));
            }
            // Locals in dropped sections are skipped; this skip never applies to globals, since
            // each name needs one output record.
            if (placement && placement->discarded && !global) continue;
            OutputSymbol out{.name = symbol.name,
                             .value = symbol.value,
                             .section = symbol.section,
                             .type = symbol.type,
                             .storage_class = symbol.storage_class};
            if (placement && placement->discarded) {
                // Nowhere defined but in a dropped COMDAT: a reference, as a linker would see it.
                out.section = sym_undefined;
                out.value = 0;
            } else if (placement) {
                // In a kept piece, a symbol moves to the 1-based output section and shifts by the
                // piece's offset.
                out.section = std::int32_t(placement->output) + 1;
                out.value += placement->offset;
            }
            // File symbols keep their auxiliary records, copied from the input when the table is
            // written.
            if (symbol.storage_class == class_file) {
                out.aux = AuxKind::copied;
                out.copied_from = SymbolRef{p, i};
                out.copied_count = symbol.aux_count;
            }
            // An external defined nowhere carries the largest common size, or 0 for a plain
            // reference.
            if (global && !global->definition) out.value = global->common_size;
            own[p][i] = emit_symbol(plan, std::move(out));
            if (global) global->output = own[p][i];
        }
    }
    for (std::uint32_t s = 0; s < plan.sections.size(); ++s)
        if (plan.sections[s].symbol == none) emit_section_symbol(plan, s);
    // All feature symbols have been seen by now, so the AND is final.
    if (features) plan.symbols[*features].value = feature_bits;

    for (std::uint32_t p = 0; p < parts.size(); ++p) {
        const Part& part = parts[p];
        auto& targets = plan.targets[p];
        // Targets are indexed by input slot; auxiliary slots keep index none, so a relocation
        // naming one fails.
        targets.assign(part.symbols.size(), SymbolTarget{});
        for (std::uint32_t i = 0; i < part.symbols.size(); ++i) {
            const InputSymbol& symbol = part.symbols[i];
            if (symbol.is_aux) continue;
            const Placement* placement = symbol.section > 0 ? &plan.placements[p][std::size_t(symbol.section) - 1] : nullptr;
            if (symbol.storage_class == class_external) {
                // Every external resolves to its name's one output record, with no offset added.
                targets[i] = SymbolTarget{globals->at(symbol.name).output, 0};
            } else if (placement && placement->output == none) {
                // In a section dropped with its parent: nothing to refer to.
            } else if (symbol.is_section_definition) {
                // A section symbol resolves to its output's section symbol plus the piece's
                // offset: a relocation against a second .text piece placed at 0x20 gets 0x20 added
                // into its bytes. A dropped copy points at the start of the kept section.
                targets[i] = SymbolTarget{plan.sections[placement->output].symbol, placement->discarded ? 0 : placement->offset};
            } else if (is_feature_symbol(symbol)) {
                targets[i] = SymbolTarget{*features, 0};
            } else if (placement && placement->discarded) {
                // A local in a dropped COMDAT: the same place in the kept copy.
                targets[i] = SymbolTarget{plan.sections[placement->output].symbol, symbol.value};
            } else {
                // Any other local resolves to its own emitted record.
                targets[i] = SymbolTarget{own[p][i], 0};
            }
        }
    }
    return {};
}

void append_uleb128(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Seven bits per byte, lowest first, with the high bit set while more bytes follow: 300
    // becomes 0xAC 0x02.
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        out.push_back(value ? byte | 0x80 : byte);
    } while (value);
}

// The address-significance table lists output symbol indices, each once.
void plan_address_significance(std::span<const Part> parts, Plan& plan) {
    for (OutputSection& out : plan.sections) {
        if (!out.is_generated) continue;
        // listed is kept per generated section, so an index named by several parts appears once.
        std::vector<bool> listed(plan.symbols.size(), false);
        for (std::uint32_t p = 0; p < parts.size(); ++p)
            for (std::uint32_t index : parts[p].address_significant) {
                // Each part's index goes through that part's targets; symbols with no output place
                // are left out.
                std::uint32_t target = plan.targets[p][index].index;
                if (target == none || listed[target]) continue;
                listed[target] = true;
                // The table holds file slots, which count auxiliary records, not plan.symbols
                // indices.
                append_uleb128(out.generated, plan.symbol_slots[target]);
            }
        // The size must be known before plan_file_layout places the sections.
        out.size = out.generated.size();
    }
}

Result<Plan> plan_merge(std::span<const Part> parts) {
    Plan plan;
    plan.placements.resize(parts.size());
    plan.targets.resize(parts.size());
    for (std::size_t p = 0; p < parts.size(); ++p) plan.placements[p].resize(parts[p].sections.size());
    // The pass order matters: sections need the dropped COMDATs, symbols need output sections and
    // offsets, and the address-significance table needs targets and slots.
    if (auto chosen = choose_comdats(parts, plan); !chosen) return tl::unexpected(chosen.error());
    if (auto planned = plan_sections(parts, plan); !planned) return tl::unexpected(planned.error());
    if (auto planned = plan_symbols(parts, plan); !planned) return tl::unexpected(planned.error());
    plan_address_significance(parts, plan);
    return plan;
}

// ---------------------------------------------------------------------------
// Writing.

// Names longer than eight bytes, each stored once, in the order first asked for.
class StringTable {
public:
    std::uint32_t offset_of(const std::string& text) {
        // Equal names share one entry; a new name is appended with its terminator.
        auto [it, inserted] = offsets_.try_emplace(text, std::uint32_t(bytes_.size()));
        if (inserted) bytes_.insert(bytes_.end(), text.c_str(), text.c_str() + text.size() + 1);
        return it->second;
    }
    std::vector<std::uint8_t> finish() {
        // The size field counts itself, so an empty table has size 4; the bytes are moved out,
        // leaving the table unusable afterwards.
        std::uint32_t size = std::uint32_t(bytes_.size());
        std::memcpy(bytes_.data(), &size, 4);
        return std::move(bytes_);
    }

private:
    // The first 4 bytes are reserved for the size, so every offset is at least 4.
    std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(4, 0);
    std::unordered_map<std::string, std::uint32_t> offsets_;
};

void set_section_name(SectionHeader& header, const std::string& name, StringTable& strings) {
    std::memset(header.name, 0, sizeof header.name);
    // A name of exactly 8 bytes fills the field with no terminator.
    if (name.size() <= sizeof header.name) {
        std::memcpy(header.name, name.data(), name.size());
        return;
    }
    std::uint32_t offset = strings.offset_of(name);
    std::string text;
    // A '/' and up to 7 decimal digits fit the 8-byte field.
    if (offset <= 9999999) {
        text = fmt::format("/{}", offset);
    } else {
        static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        text = "//";
        // Larger offsets use '//' and six base-64 digits, most significant first, the form
        // section_name reads; shift 30 takes the top 2 bits of the 32-bit offset.
        for (int shift = 30; shift >= 0; shift -= 6) text += digits[(offset >> shift) & 63];
    }
    std::memcpy(header.name, text.data(), text.size());
}

void set_symbol_name(SymbolRecord& record, const std::string& name, StringTable& strings) {
    std::memset(record.name, 0, sizeof record.name);
    if (name.size() <= sizeof record.name) {
        std::memcpy(record.name, name.data(), name.size());
    } else {
        std::uint32_t offset = strings.offset_of(name);
        // Zeros in bytes 0 to 3 followed by the offset mark a long name, as read_symbols expects.
        std::memcpy(record.name + 4, &offset, 4);
    }
}

// More than 65535 relocations need the overflow form.
bool overflows_relocations(const OutputSection& out) { return out.relocation_count > 0xFFFF; }

// Places section contents and relocation tables after the section table, and
// returns where the symbol table starts.
Result<std::uint32_t> plan_file_layout(Plan& plan) {
    // Contents and relocation tables follow the section table back to back, section by section,
    // with no padding.
    std::uint64_t at = sizeof(FileHeader) + plan.sections.size() * sizeof(SectionHeader);
    for (OutputSection& out : plan.sections) {
        if (out.has_data) {
            out.data_offset = std::uint32_t(at);
            at += out.size;
        }
        if (out.relocation_count > 0) {
            out.relocation_offset = std::uint32_t(at);
            // An overflowing section takes one more record for the count.
            at += (out.relocation_count + (overflows_relocations(out) ? 1 : 0)) * sizeof(Relocation);
        }
        // Checked after each section; an offset narrowed just before a failing check is never
        // used, since the function then fails.
        if (at > 0xFFFFFFFFu) return fail("the merged object would exceed 4 GiB");
    }
    // The symbol table starts right after the last section's data or relocations.
    return std::uint32_t(at);
}

void patch_addend(std::uint8_t* place, std::uint8_t width, std::uint32_t addend) {
    // Adds into the little-endian bytes in place, wrapping modulo the width; only widths 8 and 4
    // carry addends, so the 4-byte path covers the rest.
    if (width == 8) {
        std::uint64_t value;
        std::memcpy(&value, place, 8);
        value += addend;
        std::memcpy(place, &value, 8);
    } else {
        std::uint32_t value;
        std::memcpy(&value, place, 4);
        value += addend;
        std::memcpy(place, &value, 4);
    }
}

// Moves a piece's relocations to the output: offsets by the piece's place,
// symbol indices to the output table, and addends by the place of their
// target piece.
Result<void> rewrite_relocations(std::span<Relocation> relocations, std::span<std::uint8_t> data, std::uint32_t piece_offset,
                                 std::span<const SymbolTarget> targets, std::span<const std::uint32_t> symbol_slots) {
    for (std::size_t k = 0; k < relocations.size(); ++k) {
        Relocation& relocation = relocations[k];
        const RelocationKind* kind = relocation_kind(relocation.type);
        if (kind == nullptr) return fail(fmt::format("relocation {} has type {:#06x}, which is not supported", k, +relocation.type));
        // The index is checked against this part's slot count before it is used.
        if (relocation.symbol_table_index >= targets.size())
            return fail(fmt::format("relocation {} refers to symbol {}, which does not exist", k, +relocation.symbol_table_index));
        if (targets[relocation.symbol_table_index].index == none)
            return fail(fmt::format("relocation {} refers to symbol {}, which has no place in the merged object", k, +relocation.symbol_table_index));
        // The patched bytes must lie inside the piece, checked before its offset is added; a width
        // of 0 patches nothing.
        if (std::uint64_t(relocation.virtual_address) + kind->width > data.size())
            return fail(fmt::format("relocation {} lies outside the section", k));
        const SymbolTarget& target = targets[relocation.symbol_table_index];
        if (target.addend != 0) {
            // A relocation whose field holds no addend cannot follow a target that moved.
            if (!kind->has_addend)
                return fail(fmt::format("relocation {} of type {:#06x} refers to a section that moves in the merge", k, +relocation.type));
            patch_addend(data.data() + relocation.virtual_address, kind->width, target.addend);
        }
        // Offsets become relative to the output section, and symbol indices become slots of the
        // output table.
        relocation.virtual_address += piece_offset;
        relocation.symbol_table_index = symbol_slots[target.index];
    }
    return {};
}

// What copying keeps from one piece to the next: the buffers, and the part
// file last read (consecutive pieces, such as a part's COMDATs, often share it).
struct CopyBuffers {
    std::vector<std::uint8_t> data;
    std::vector<Relocation> relocations;
    // The part whose file is open in input, or none while reopening.
    std::uint32_t open_part = none;
    FileDescriptor input;
};

// Writes an output section's bytes in order, filling the gaps between pieces
// (with int3 in code, zeros elsewhere) and keeping the checksum of all of it.
class SectionWriter {
public:
    SectionWriter(int output, const OutputSection& out)
        : output_(output), start_(out.data_offset), fill_(out.characteristics & scn_cnt_code ? 0xCC : 0x00) {}

    Result<void> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        // Writes must come in rising offset order; a gap before the offset is filled first, so the
        // checksum covers the padding too.
        if (offset > end_) {
            std::vector<std::uint8_t> gap(offset - end_, fill_);
            if (auto written = append(gap); !written) return written;
        }
        return append(bytes);
    }
    std::uint32_t checksum() const { return checksum_.value(); }

private:
    Result<void> append(std::span<const std::uint8_t> bytes) {
        checksum_.update(bytes.data(), bytes.size());
        // end_ counts the bytes written so far, relative to the section's data offset.
        if (auto written = write_at(output_, start_ + end_, bytes.data(), bytes.size()); !written) return written;
        end_ += bytes.size();
        return {};
    }

    int output_;
    std::uint64_t start_;
    std::uint8_t fill_;
    std::uint64_t end_ = 0;
    SectionChecksum checksum_;
};

// Reads one piece with its relocations, rewrites them, and writes both at
// their places in the output.
Result<void> copy_piece(std::span<const Part> parts, const PieceRef& piece, const Placement& placement, const OutputSection& out,
                        const Plan& plan, int output, const std::string& output_label, SectionWriter& writer,
                        CopyBuffers& buffers) {
    const Part& part = parts[piece.part];
    const InputSection& section = part.sections[piece.section];
    auto in_context = [&](const Error& error) {
        return tl::unexpected(with_context(fmt::format("{}: section {} ({})", part.label, piece.section + 1, section.name), error));
    };
    // The file is reopened only when this piece's part differs from the one already open.
    if (buffers.open_part != piece.part) {
        // Cleared first so that a failed open cannot leave the old descriptor paired with the new
        // part.
        buffers.open_part = none;
        auto input = open_for_reading(part.path);
        if (!input) return tl::unexpected(input.error());
        buffers.input = std::move(*input);
        buffers.open_part = piece.part;
    }
    // An uninitialised piece reads nothing; its data span is empty.
    buffers.data.resize(section.has_data ? section.size : 0);
    buffers.relocations.resize(section.relocation_count);
    if (auto read = read_at(buffers.input, section.data_offset, buffers.data.data(), buffers.data.size()); !read)
        return in_context(read.error());
    if (auto read = read_at(buffers.input, section.relocation_offset, buffers.relocations.data(),
                            buffers.relocations.size() * sizeof(Relocation));
        !read)
        return in_context(read.error());
    // Addends are patched in the section bytes, so the rewrite needs them in memory before
    // anything is written.
    if (auto rewritten = rewrite_relocations(buffers.relocations, buffers.data, placement.offset, plan.targets[piece.part], plan.symbol_slots);
        !rewritten)
        return in_context(rewritten.error());

    auto output_error = [&](const Error& error) { return tl::unexpected(with_context(output_label, error)); };
    // Sections without contents write only relocations, and read_sections has ensured they have
    // none.
    if (out.has_data)
        if (auto written = writer.write(placement.offset, buffers.data); !written) return output_error(written.error());
    // Past the count record when the section overflows, then at this piece's first relocation.
    std::uint64_t relocations_at = out.relocation_offset +
                                   (std::uint64_t(placement.first_relocation) + (overflows_relocations(out) ? 1 : 0)) * sizeof(Relocation);
    if (auto written = write_at(output, relocations_at, buffers.relocations.data(), buffers.relocations.size() * sizeof(Relocation)); !written)
        return output_error(written.error());
    return {};
}

Result<void> write_section_contents(std::span<const Part> parts, Plan& plan, int output, const std::string& output_label) {
    CopyBuffers buffers;
    auto output_error = [&](const Error& error) { return tl::unexpected(with_context(output_label, error)); };
    for (OutputSection& out : plan.sections) {
        // One writer per output section, so each checksum covers only its own section.
        SectionWriter writer(output, out);
        if (overflows_relocations(out)) {
            // The real count goes into the first record and counts that record too.
            Relocation count{std::uint32_t(out.relocation_count + 1), 0, 0};
            if (auto written = write_at(output, out.relocation_offset, &count, sizeof count); !written) return output_error(written.error());
        }
        if (out.is_generated) {
            // The generated table is written as built, at offset 0.
            if (auto written = writer.write(0, out.generated); !written) return output_error(written.error());
        } else {
            for (const PieceRef& piece : out.pieces) {
                const Placement& placement = plan.placements[piece.part][piece.section];
                if (auto copied = copy_piece(parts, piece, placement, out, plan, output, output_label, writer, buffers); !copied)
                    return copied;
            }
        }
        // This has to run before write_tables, which puts the checksum into the section
        // definition.
        out.checksum = out.has_data ? writer.checksum() : 0;
    }
    return {};
}

AuxSectionDefinition section_definition(const Plan& plan, std::uint32_t s) {
    const OutputSection& out = plan.sections[s];
    AuxSectionDefinition aux{};
    aux.length = std::uint32_t(out.size);
    // Capped like the section header; an overflowing count is stored in the relocation table
    // itself.
    aux.number_of_relocations = std::uint16_t(std::min<std::uint64_t>(out.relocation_count, 0xFFFF));
    aux.checksum = out.checksum;
    if (out.comdat) {
        aux.selection = out.selection;
        // An associative COMDAT names its parent's output section, any other COMDAT its own, both
        // 1-based.
        aux.number = std::uint16_t(out.selection == select_associative ? out.associated + 1 : s + 1);
    } else {
        aux.number = std::uint16_t(s + 1);
    }
    return aux;
}

std::vector<std::uint8_t> symbol_table_bytes(std::span<const Part> parts, const Plan& plan, StringTable& strings) {
    // The slot count is the last symbol's slot, plus that symbol, plus its auxiliary records.
    std::size_t slots = plan.symbol_slots.empty() ? 0 : plan.symbol_slots.back() + 1;
    if (!plan.symbols.empty()) slots += plan.symbols.back().aux == AuxKind::section_definition ? 1 : plan.symbols.back().copied_count;
    std::vector<std::uint8_t> bytes(slots * sizeof(SymbolRecord));
    for (std::size_t i = 0; i < plan.symbols.size(); ++i) {
        const OutputSymbol& symbol = plan.symbols[i];
        std::uint8_t* at = bytes.data() + std::size_t(plan.symbol_slots[i]) * sizeof(SymbolRecord);
        SymbolRecord record{};
        // Long symbol names join the string table after the section names, which section_headers
        // added first.
        set_symbol_name(record, symbol.name, strings);
        record.value = symbol.value;
        record.section_number = std::int16_t(symbol.section);
        record.type = symbol.type;
        record.storage_class = symbol.storage_class;
        if (symbol.aux == AuxKind::section_definition) {
            record.number_of_aux_symbols = 1;
            AuxSectionDefinition aux = section_definition(plan, symbol.output_section);
            std::memcpy(at + sizeof record, &aux, sizeof aux);
        } else if (symbol.aux == AuxKind::copied) {
            record.number_of_aux_symbols = symbol.copied_count;
            const Part& part = parts[symbol.copied_from.part];
            // The input's auxiliary records follow the file symbol's own slot directly.
            std::memcpy(at + sizeof record, aux_record(part, symbol.copied_from.symbol + 1), symbol.copied_count * sizeof(SymbolRecord));
        }
        std::memcpy(at, &record, sizeof record);
    }
    return bytes;
}

std::vector<SectionHeader> section_headers(const Plan& plan, StringTable& strings) {
    std::vector<SectionHeader> headers(plan.sections.size());
    for (std::size_t s = 0; s < plan.sections.size(); ++s) {
        const OutputSection& out = plan.sections[s];
        SectionHeader& header = headers[s];
        set_section_name(header, out.name, strings);
        header.size_of_raw_data = std::uint32_t(out.size);
        header.pointer_to_raw_data = out.data_offset;
        header.pointer_to_relocations = out.relocation_offset;
        header.number_of_relocations = std::uint16_t(std::min<std::uint64_t>(out.relocation_count, 0xFFFF));
        // The alignment and overflow bits left out during planning are put back here.
        header.characteristics = out.characteristics | alignment_field(out.alignment) | (overflows_relocations(out) ? scn_lnk_nreloc_ovfl : 0);
    }
    return headers;
}

// Symbol table, string table, file header and section table, after the contents.
Result<void> write_tables(std::span<const Part> parts, const Plan& plan, std::uint32_t symbol_table_offset, int output) {
    StringTable strings;
    // Section headers are built first, so section names take the earliest string offsets, then the
    // symbols; the table is finished only after both.
    std::vector<SectionHeader> headers = section_headers(plan, strings);
    std::vector<std::uint8_t> symbols = symbol_table_bytes(parts, plan, strings);
    std::vector<std::uint8_t> string_bytes = strings.finish();
    // The whole file, string table included, must stay within 32-bit offsets.
    if (std::uint64_t(symbol_table_offset) + symbols.size() + string_bytes.size() > 0xFFFFFFFFu)
        return fail("the merged object would exceed 4 GiB");

    FileHeader header{};
    header.machine = machine_amd64;
    header.number_of_sections = std::uint16_t(plan.sections.size());
    header.pointer_to_symbol_table = symbol_table_offset;
    header.number_of_symbols = std::uint32_t(symbols.size() / sizeof(SymbolRecord));
    // Characteristics are taken from the first part; the time stamp and optional header size stay
    // zero.
    header.characteristics = parts.front().header.characteristics;

    if (auto written = write_at(output, symbol_table_offset, symbols.data(), symbols.size()); !written) return written;
    if (auto written = write_at(output, symbol_table_offset + symbols.size(), string_bytes.data(), string_bytes.size()); !written) return written;
    // The header and the section table go last, at the start of the file.
    if (auto written = write_at(output, 0, &header, sizeof header); !written) return written;
    return write_at(output, sizeof header, headers.data(), headers.size() * sizeof(SectionHeader));
}

// Writes the merged object through a temporary beside `out`, renamed over it
// when complete.
Result<void> write_merged_object(std::span<const Part> parts, Plan& plan, const std::filesystem::path& out) {
    const std::string output_label = out.string();
    // Layout comes first, because section data offsets must be known before any piece is written.
    auto symbol_table_offset = plan_file_layout(plan);
    if (!symbol_table_offset) return tl::unexpected(symbol_table_offset.error());
    auto output = FileReplacement::create(out);
    if (!output) return tl::unexpected(with_context(output_label, output.error()));
    if (auto written = write_section_contents(parts, plan, output->fd(), output_label); !written) return written;
    if (auto written = write_tables(parts, plan, *symbol_table_offset, output->fd()); !written)
        return tl::unexpected(with_context(output_label, written.error()));
    // Commit is the step that puts the file at `out`; any earlier failure returns before it.
    if (auto committed = output->commit(Durability::cached); !committed)
        return tl::unexpected(with_context(output_label, committed.error()));
    return {};
}

}  // namespace

Result<void> merge_coff_objects(std::span<const std::filesystem::path> parts, const std::filesystem::path& out) {
    // An empty list is refused, and write_tables reads the first part's header.
    if (parts.empty()) return fail("no part objects to merge");
    std::vector<Part> tables;
    tables.reserve(parts.size());
    // Every part's tables are read before planning, since COMDAT and symbol choices span all
    // parts.
    for (const std::filesystem::path& path : parts) {
        auto part = read_part_tables(path);
        if (!part) return tl::unexpected(part.error());
        tables.push_back(std::move(*part));
    }
    auto plan = plan_merge(tables);
    if (!plan) return tl::unexpected(plan.error());
    return write_merged_object(tables, *plan, out);
}

}  // namespace vantorel::recomp
