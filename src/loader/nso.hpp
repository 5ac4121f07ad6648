// The NSO0 module reader: one file's bytes in, the module's memory image and
// what its header, MOD0 record and ELF dynamic table say out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vantorel::loader {

// One segment of the image: where it lies from the module start, and its size.
struct Segment {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The MOD0 record as image offsets (the record's own offset plus each signed field).
struct Mod0Info {
    std::uint64_t header = 0;
    std::uint64_t dynamic = 0;
    std::uint64_t bss_start = 0;
    std::uint64_t bss_end = 0;
    std::uint64_t eh_frame_hdr_start = 0;
    std::uint64_t eh_frame_hdr_end = 0;
    std::uint64_t module_object = 0;
};

struct DynamicEntry {
    std::uint64_t tag = 0;
    std::uint64_t value = 0;
};

// One ELF64 dynamic symbol; `section` 0 is an import.
struct Symbol {
    std::string name;
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    std::uint16_t section = 0;
    std::uint8_t info = 0;   // binding << 4 | type
    std::uint8_t other = 0;  // visibility in the low two bits
};

// One ELF64 RELA entry; `info` is symbol index << 32 | type.
struct Relocation {
    std::uint64_t offset = 0;
    std::int64_t addend = 0;
    std::uint64_t info = 0;
};

inline std::uint32_t relocation_type(const Relocation& r) { return std::uint32_t(r.info); }
inline std::uint32_t relocation_symbol(const Relocation& r) { return std::uint32_t(r.info >> 32); }

struct NsoModule {
    std::vector<std::uint8_t> image;  // segments at their offsets; .bss not included
    Segment text;
    Segment ro;
    Segment data;
    std::uint64_t bss_size = 0;
    std::array<std::uint8_t, 32> build_id{};
    std::uint32_t version = 0;
    std::uint32_t flags = 0;  // bits 0-2 compressed, bits 3-5 hashed (text, ro, data)
    Mod0Info mod0;
    std::vector<DynamicEntry> dynamic;  // without the terminating entry
    std::vector<Symbol> symbols;        // index 0 is the null symbol
    std::vector<Relocation> relocations;  // DT_RELA entries, then DT_JMPREL entries
    std::vector<std::string> needed;
    std::optional<std::string> soname;
    std::uint64_t relr_words = 0;
};

// Dynamic tags the reader and the linker use.
namespace dt {
inline constexpr std::uint64_t kNull = 0;
inline constexpr std::uint64_t kNeeded = 1;
inline constexpr std::uint64_t kPltRelSz = 2;
inline constexpr std::uint64_t kHash = 4;
inline constexpr std::uint64_t kStrTab = 5;
inline constexpr std::uint64_t kSymTab = 6;
inline constexpr std::uint64_t kRela = 7;
inline constexpr std::uint64_t kRelaSz = 8;
inline constexpr std::uint64_t kStrSz = 10;
inline constexpr std::uint64_t kSymEnt = 11;
inline constexpr std::uint64_t kSoname = 14;
inline constexpr std::uint64_t kJmpRel = 23;
inline constexpr std::uint64_t kRelrSz = 35;
inline constexpr std::uint64_t kRelr = 36;
inline constexpr std::uint64_t kGnuHash = 0x6FFFFEF5;
}  // namespace dt

// The largest segment the reader accepts, and the largest module memory.
inline constexpr std::uint64_t kMaxSegmentSize = 0x40000000;
inline constexpr std::uint64_t kMaxImageSize = 0x100000000;

// "module image is too large ({} bytes, at most 4 GiB)"
std::string image_too_large_text(std::uint64_t size);

Result<NsoModule> parse_nso(std::span<const std::uint8_t> file);
Result<Mod0Info> parse_mod0(std::span<const std::uint8_t> image);
// Fills dynamic, needed, soname, symbols, relocations and relr_words of a module
// whose image and mod0 are set.
Result<void> parse_dynamic(NsoModule& module);

// The module's memory size: data end plus .bss, or the MOD0 bss end when larger.
std::uint64_t image_size(const NsoModule& module);

}  // namespace vantorel::loader
