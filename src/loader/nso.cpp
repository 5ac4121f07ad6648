/*
 * Turns the bytes of one NSO0 file into an NsoModule. Each of the three segments is read from its
 * header fields, LZ4-decoded when its flag bit is set, checked against its SHA-256 when its hash
 * bit is set, and copied into a zero-filled image at its memory offset. The MOD0 record, found
 * through the image word at offset 4, locates the dynamic table. From that table parse_dynamic
 * reads the needed libraries, the soname, the symbols and the RELA relocations. Every read goes
 * through bounded helpers that fail instead of reading past the span, and all names taken from the
 * string table share one byte budget the size of the image.
 */
#include "loader/nso.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/digest.hpp"
#include "common/lz4.hpp"
#include "common/text.hpp"
#include "common/try.hpp"

namespace vantorel::loader {
namespace {

constexpr std::uint32_t kNsoMagic = 0x304F534E;   // "NSO0"
constexpr std::uint32_t kMod0Magic = 0x30444F4D;  // "MOD0"
constexpr std::size_t kMinFileSize = 256;
constexpr std::uint64_t kSymbolSize = 24;
constexpr std::uint64_t kRelaSize = 24;

// Where the header keeps the fields of segment s (0 text, 1 ro, 2 data).
struct SegmentFields {
    std::uint64_t file_offset, memory_offset, size, stored_size, digest;
};
constexpr SegmentFields segment_fields(int s) {
    // Each segment takes 16 header bytes for its offsets and size, 4 for its stored size and 32
    // for its digest; for s = 1 this gives 0x20, 0x24, 0x28, 0x64 and 0xC0.
    return {0x10 + 16u * s, 0x14 + 16u * s, 0x18 + 16u * s, 0x60 + 4u * s, 0xA0 + 32u * s};
}

constexpr std::uint64_t kVersionField = 0x04;
constexpr std::uint64_t kFlagsField = 0x0C;
constexpr std::uint64_t kBssSizeField = 0x3C;
constexpr std::uint64_t kBuildIdField = 0x40;

// A segment read from the file: its place in memory and its bytes, which either
// lie in the file (stored) or in `decoded` (decompressed).
struct ReadSegment {
    Segment segment;
    bool compressed = false;
    std::vector<std::uint8_t> decoded;
    std::span<const std::uint8_t> stored;

    std::span<const std::uint8_t> bytes() const {
        // Callers see the decompressed bytes of a compressed segment and the file's own bytes
        // otherwise, so the digest check and the copy into the image use the same content.
        return compressed ? std::span<const std::uint8_t>(decoded) : stored;
    }
};

Result<ReadSegment> read_segment(std::span<const std::uint8_t> file, std::uint32_t flags, int s) {
    const SegmentFields f = segment_fields(s);
    TRY(file_offset, read_u32(file, f.file_offset));
    TRY(memory_offset, read_u32(file, f.memory_offset));
    TRY(size, read_u32(file, f.size));
    TRY(stored_size, read_u32(file, f.stored_size));
    // Checked before decoding, so the header size bounds both the LZ4 output and the later copy
    // into the image.
    if (size > kMaxSegmentSize) return fail(fmt::format("segment {} is too large ({} bytes)", s, size));
    // The sum is widened to 64 bits, so a file offset near 2^32 plus a stored size cannot wrap
    // past the check.
    if (std::uint64_t(file_offset) + stored_size > file.size())
        return fail(fmt::format("segment {} lies outside the file", s));

    ReadSegment out;
    out.segment = {memory_offset, size};
    // Flag bit s marks segment s compressed; bit 3 + s (8 << s) marks it hashed.
    out.compressed = (flags & (1u << s)) != 0;
    out.stored = file.subspan(file_offset, stored_size);
    if (out.compressed) {
        // The segment size is the decoder's capacity, so the output is never longer than size;
        // with the check below it must equal size exactly.
        auto decoded = lz4_decode_block(out.stored, size);
        if (!decoded) return fail(fmt::format("segment {}: LZ4: {}", s, decoded.error().message));
        if (decoded->size() < size)
            return fail(fmt::format("segment {}: decompressed to {} bytes, expected {}", s,
                                    decoded->size(), size));
        out.decoded = std::move(*decoded);
    } else if (stored_size != size) {
        return fail(fmt::format("segment {}: stored size differs from its size", s));
    }
    if (flags & (8u << s)) {
        TRY(expected, read_bytes32(file, f.digest));
        // The digest covers the bytes after decompression, not the stored ones.
        if (sha256(out.bytes()) != expected) return fail(fmt::format("segment {}: SHA-256 mismatch", s));
    }
    return out;
}

bool ordered_from_zero(const Segment& text, const Segment& ro, const Segment& data) {
    // Gaps between segments are allowed and stay zero in the image; any overlap or reordering is
    // rejected.
    return text.offset == 0 && text.offset + text.size <= ro.offset &&
           ro.offset + ro.size <= data.offset;
}

std::optional<std::uint64_t> first_value(const std::vector<DynamicEntry>& dynamic, std::uint64_t tag) {
    for (const DynamicEntry& entry : dynamic) {
        if (entry.tag == tag) return entry.value;
    }
    return std::nullopt;
}

// The dynamic string table, and a budget for the bytes of the names taken from
// it: together they may not exceed the image, so that a damaged table of names
// without terminators cannot make the reader copy far more than the file holds.
class StringTable {
public:
    StringTable(std::span<const std::uint8_t> image, std::uint64_t start, std::uint64_t end)
        : image_(image), start_(start), end_(end), budget_(image.size()) {}

    Result<std::string> at(std::uint64_t offset) {
        // An offset past the table gives an empty name rather than an error; a module without
        // DT_STRTAB and DT_STRSZ has an empty table, so every name is then empty.
        if (offset >= end_ - start_) return std::string();
        const std::uint8_t* first = image_.data() + start_ + offset;
        // A name without a terminator runs to the table's end.
        const std::uint8_t* last = std::find(first, image_.data() + end_, std::uint8_t(0));
        std::uint64_t length = std::uint64_t(last - first);
        if (length > budget_)
            return fail("the names of the dynamic table take more bytes than the image holds");
        // The budget only shrinks, so all names read for one module total at most the image size.
        budget_ -= length;
        return lossy_utf8(std::string_view(reinterpret_cast<const char*>(first), length));
    }

private:
    std::span<const std::uint8_t> image_;
    std::uint64_t start_, end_, budget_;
};

Result<std::vector<DynamicEntry>> read_dynamic_table(std::span<const std::uint8_t> image,
                                                     std::uint64_t at) {
    std::vector<DynamicEntry> entries;
    // Entries are 16 bytes, tag then value; the walk ends at the first DT_NULL, which is not kept,
    // or fails when the table runs off the image.
    for (;; at += 16) {
        TRY(tag, read_u64(image, at));
        TRY(value, read_u64(image, at + 8));
        if (tag == dt::kNull) return entries;
        entries.push_back({tag, value});
    }
}

// The number of dynamic symbols, from the SysV hash table (its chain count) or
// else from the GNU hash table (one past the last symbol of the longest-reaching
// chain).
Result<std::uint64_t> symbol_count(std::span<const std::uint8_t> image,
                                   const std::vector<DynamicEntry>& dynamic) {
    if (auto hash = first_value(dynamic, dt::kHash)) {
        // The SysV table's second word, nchain, equals the number of symbols.
        TRY(chains, read_u32(image, *hash + 4));
        return chains;
    }
    auto gnu = first_value(dynamic, dt::kGnuHash);
    if (!gnu) return fail("DT_SYMTAB without DT_HASH or DT_GNU_HASH: symbol count unknown");
    const std::uint64_t g = *gnu;
    TRY(buckets, read_u32(image, g));
    TRY(symoff, read_u32(image, g + 4));
    TRY(blooms, read_u32(image, g + 8));
    // The GNU table has a 16-byte header, then blooms 64-bit bloom words, then the buckets, then
    // one chain word per symbol from symoff on.
    const std::uint64_t bucket_words = g + 16 + 8 * std::uint64_t(blooms);
    std::uint64_t last = 0;
    for (std::uint64_t k = 0; k < buckets; ++k) {
        TRY(bucket, read_u32(image, bucket_words + 4 * k));
        last = std::max<std::uint64_t>(last, bucket);
    }
    // When every bucket is below symoff (all 0, say), no symbols are hashed and the count is just
    // symoff.
    if (last < symoff) return std::uint64_t(symoff);
    const std::uint64_t chain_words = bucket_words + 4 * std::uint64_t(buckets);
    // The chain starting at the highest bucket holds the last symbols; its words are read until
    // one with bit 0 set ends it. With symoff 1 and last 5, the words of symbols 5, 6 and 7 are
    // read, and if symbol 7's has bit 0 set the count is 8.
    for (std::uint64_t i = last;; ++i) {
        TRY(word, read_u32(image, chain_words + 4 * (i - symoff)));
        if (word & 1) return i + 1;
    }
}

Result<Symbol> read_symbol(std::span<const std::uint8_t> image, std::uint64_t at,
                           StringTable& strings) {
    TRY(name, read_u32(image, at));
    // ELF64 keeps st_info and st_other as two bytes at offset 4, read here as one 16-bit value
    // whose low byte is info and high byte other.
    TRY(info_other, read_u16(image, at + 4));
    TRY(section, read_u16(image, at + 6));
    TRY(value, read_u64(image, at + 8));
    TRY(size, read_u64(image, at + 16));
    TRY(text, strings.at(name));
    return Symbol{std::move(text), value, size, section, std::uint8_t(info_other),
                  std::uint8_t(info_other >> 8)};
}

// Reads the RELA entries of a table at `start` of `size` bytes: every entry that
// begins before the table's end (a size that is no multiple of 24 reads one more).
Result<void> read_rela_table(std::span<const std::uint8_t> image, std::uint64_t start,
                             std::uint64_t size, std::vector<Relocation>& out) {
    // An end past 2^64 saturates, so the loop stops when a read runs off the image rather than
    // wrapping.
    const std::uint64_t end = start + size < start ? ~std::uint64_t(0) : start + size;
    // A size of 50 at start 0 reads entries at 0, 24 and 48.
    for (std::uint64_t at = start; at < end; at += kRelaSize) {
        TRY(offset, read_u64(image, at));
        TRY(info, read_u64(image, at + 8));
        TRY(addend, read_u64(image, at + 16));
        out.push_back({offset, std::int64_t(addend), info});
    }
    return {};
}

}  // namespace

std::string image_too_large_text(std::uint64_t size) {
    return fmt::format("module image is too large ({} bytes, at most 4 GiB)", size);
}

Result<NsoModule> parse_nso(std::span<const std::uint8_t> file) {
    // The 256-byte minimum covers every header field this reader uses, up to the last digest
    // ending at 0x100, which the dereferenced reads of the version, build id and bss size below
    // rely on.
    if (file.size() < kMinFileSize || *read_u32(file, 0) != kNsoMagic) return fail("not an NSO0 file");
    TRY(flags, read_u32(file, kFlagsField));

    ReadSegment segments[3];
    for (int s = 0; s < 3; ++s) {
        TRY(segment, read_segment(file, flags, s));
        segments[s] = std::move(segment);
    }
    const Segment& text = segments[0].segment;
    const Segment& ro = segments[1].segment;
    const Segment& data = segments[2].segment;
    if (!ordered_from_zero(text, ro, data))
        return fail("segments are not ordered text < ro < data from address 0");

    // In this order the data segment ends last, so its end is the image length.
    const std::uint64_t length = data.offset + data.size;
    if (length > kMaxImageSize) return fail(image_too_large_text(length));
    NsoModule module;
    // Zero-filled, so gaps between segments read as zero; each segment's bytes fit at its offset
    // because their count equals its size.
    module.image.assign(length, 0);
    for (const ReadSegment& s : segments) {
        auto bytes = s.bytes();
        std::copy(bytes.begin(), bytes.end(), module.image.begin() + std::ptrdiff_t(s.segment.offset));
    }

    // MOD0 is read from the assembled image, not the file, since its position is an image offset.
    TRY(mod0, parse_mod0(module.image));
    module.mod0 = mod0;
    module.version = *read_u32(file, kVersionField);
    module.build_id = *read_bytes32(file, kBuildIdField);
    module.bss_size = *read_u32(file, kBssSizeField);
    module.flags = flags;
    module.text = text;
    module.ro = ro;
    module.data = data;
    // Checked again with .bss included, which can push the memory size past the limit even when
    // the segments fit.
    if (image_size(module) > kMaxImageSize) return fail(image_too_large_text(image_size(module)));

    TRY_VOID(parse_dynamic(module));
    return module;
}

Result<Mod0Info> parse_mod0(std::span<const std::uint8_t> image) {
    TRY(m, read_u32(image, 4));
    // The word at image offset 4 is the MOD0 record's offset from the module start.
    TRY(magic, read_u32(image, m));
    if (magic != kMod0Magic) return fail("no MOD0 header where the module start points");
    std::uint64_t fields[6];
    for (int k = 0; k < 6; ++k) {
        TRY(field, read_u32(image, std::uint64_t(m) + 4 + 4 * k));
        // Each field is a signed 32-bit offset from the MOD0 record itself: m = 0x100 with a field
        // of 0xFFFFFFF0 (-16) gives 0xF0.
        fields[k] = std::uint64_t(m) + std::uint64_t(std::int64_t(std::int32_t(field)));
    }
    return Mod0Info{m, fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
}

Result<void> parse_dynamic(NsoModule& module) {
    const std::span<const std::uint8_t> image = module.image;
    TRY(dynamic, read_dynamic_table(image, module.mod0.dynamic));

    const std::uint64_t strtab = first_value(dynamic, dt::kStrTab).value_or(0);
    const std::uint64_t strsz = first_value(dynamic, dt::kStrSz).value_or(0);
    // The end saturates on overflow, so a huge DT_STRSZ fails the bounds check instead of wrapping
    // below it.
    const std::uint64_t strtab_end = strtab + strsz < strtab ? ~std::uint64_t(0) : strtab + strsz;
    if (strtab_end > image.size()) return fail("DT_STRTAB lies outside the image");
    StringTable strings(image, strtab, strtab_end);

    std::vector<std::string> needed;
    std::optional<std::string> soname;
    // Entries are taken in table order, so needed keeps the order of its DT_NEEDED entries and a
    // later DT_SONAME replaces an earlier one.
    for (const DynamicEntry& entry : dynamic) {
        if (entry.tag == dt::kNeeded) {
            TRY(name, strings.at(entry.value));
            needed.push_back(std::move(name));
        } else if (entry.tag == dt::kSoname) {
            TRY(name, strings.at(entry.value));
            soname = std::move(name);
        }
    }

    std::vector<Symbol> symbols;
    if (auto symtab = first_value(dynamic, dt::kSymTab)) {
        // When DT_SYMENT is present only 24-byte entries are accepted; without it 24 is assumed.
        if (auto syment = first_value(dynamic, dt::kSymEnt); syment && *syment != kSymbolSize)
            return fail(fmt::format("unexpected DT_SYMENT {}", *syment));
        TRY(count, symbol_count(image, dynamic));
        // The reservation is capped by how many entries the image could hold, so a damaged count
        // cannot allocate far beyond the file; the reads still fail once a symbol runs off the
        // image.
        symbols.reserve(std::min<std::uint64_t>(count, image.size() / kSymbolSize + 1));
        for (std::uint64_t i = 0; i < count; ++i) {
            TRY(symbol, read_symbol(image, *symtab + kSymbolSize * i, strings));
            symbols.push_back(std::move(symbol));
        }
    }

    std::vector<Relocation> relocations;
    // DT_RELA entries are read before DT_JMPREL ones; a table missing its start or its size is
    // skipped.
    const std::pair<std::uint64_t, std::uint64_t> tables[] = {{dt::kRela, dt::kRelaSz},
                                                              {dt::kJmpRel, dt::kPltRelSz}};
    for (auto [start_tag, size_tag] : tables) {
        auto start = first_value(dynamic, start_tag);
        auto size = first_value(dynamic, size_tag);
        if (!start || !size) continue;
        TRY_VOID(read_rela_table(image, *start, *size, relocations));
    }

    module.dynamic = std::move(dynamic);
    module.needed = std::move(needed);
    module.soname = std::move(soname);
    module.symbols = std::move(symbols);
    module.relocations = std::move(relocations);
    // DT_RELRSZ is in bytes; shifting by 3 gives the number of 64-bit RELR words, so 40 bytes are
    // 5 words.
    module.relr_words = first_value(module.dynamic, dt::kRelrSz).value_or(0) >> 3;
    return {};
}

std::uint64_t image_size(const NsoModule& module) {
    // A MOD0 bss end beyond the header's .bss lengthens the memory size; the image vector itself
    // is not extended here.
    return std::max(module.data.offset + module.data.size + module.bss_size, module.mod0.bss_end);
}

}  // namespace vantorel::loader
