/*
 * Builds function records from a module's unwind tables by walking the `.eh_frame_hdr` search
 * table, following each entry to its FDE and that FDE's CIE, and collects landing pads from an
 * LSDA's call-site table. Every read goes through a Cursor, and bounds are checked before any byte
 * is loaded. Errors come back as `Result` values. `read_encoded` is the shared pointer decoder:
 * every table reader passes it an encoding byte found earlier, so a CIE must be parsed before the
 * FDE fields that depend on its encodings can be read.
 */
#include "analysis/unwind.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vantorel::analysis {
namespace {

// The DWARF "omit" encoding byte: the field it governs is absent from the data.
constexpr std::uint8_t kOmit = 0xff;
// Caps the vector reservation in parse_eh_frame whatever count the image claims.
constexpr std::uint64_t kMaxReservedEntries = 0x1000000;

tl::unexpected<Error> out_of_bounds(std::uint64_t position) {
    return fail(fmt::format("unwind table read at {:#x} is out of bounds", position));
}

tl::unexpected<Error> unsupported_encoding(std::uint8_t encoding, std::uint64_t position) {
    return fail(fmt::format("pointer encoding {:#04x} at {:#x} is not supported", encoding, position));
}

// Comparing position to size first keeps `size - position` from wrapping: with size 10 and
// position 8, a count of 4 fails because 4 > 2.
bool has_bytes(const Cursor& cursor, std::uint64_t count) {
    const std::uint64_t size = cursor.image.size();
    return cursor.position <= size && count <= size - cursor.position;
}

// A little-endian unsigned value of `Bytes` bytes.
template <unsigned Bytes>
Result<std::uint64_t> read_unsigned(Cursor& cursor) {
    // On failure the cursor is not moved.
    if (!has_bytes(cursor, Bytes)) return out_of_bounds(cursor.position);
    std::uint64_t value = 0;
    for (unsigned i = 0; i < Bytes; ++i) {
        value |= std::uint64_t(cursor.image[cursor.position + i]) << (8 * i);
    }
    cursor.position += Bytes;
    return value;
}

// A little-endian value of `Bytes` bytes, sign-extended to 64 bits.
template <unsigned Bytes>
Result<std::uint64_t> read_signed(Cursor& cursor) {
    auto value = read_unsigned<Bytes>(cursor);
    if (!value) return value;
    // XOR then subtract of the sign bit sign-extends: with Bytes 2, 0xfffe gives (0x7ffe -
    // 0x8000), which wraps to -2, while 0x0005 stays 5.
    const std::uint64_t sign = std::uint64_t(1) << (8 * Bytes - 1);
    return (*value ^ sign) - sign;
}

Result<std::uint8_t> read_u8(Cursor& cursor) {
    auto value = read_unsigned<1>(cursor);
    if (!value) return tl::unexpected(value.error());
    return static_cast<std::uint8_t>(*value);
}

// A LEB128 value: its low 64 bits, the number of bits its groups filled (at most
// 64) and its last byte.
struct Leb128 {
    std::uint64_t value = 0;
    unsigned filled = 0;
    std::uint8_t last = 0;
};

// Each byte adds its low 7 bits at the next shift. Once shift passes 63, later bytes are still
// consumed up to one without the continuation bit but add nothing, so the cursor always ends past
// the whole value. For example, 0xe5 0x8e 0x26 gives 0x65 + (0x0e << 7) + (0x26 << 14) = 624485.
Result<Leb128> read_leb128(Cursor& cursor) {
    Leb128 leb;
    unsigned shift = 0;
    for (;;) {
        auto byte = read_u8(cursor);
        if (!byte) return tl::unexpected(byte.error());
        if (shift < 64) {
            leb.value |= std::uint64_t(*byte & 0x7f) << shift;
            shift += 7;
        }
        leb.last = *byte;
        if ((*byte & 0x80) == 0) break;
    }
    // For the three-byte example above, shift is 21, so filled is 21.
    leb.filled = std::min(shift, 64u);
    return leb;
}

Result<std::uint64_t> read_uleb128(Cursor& cursor) {
    auto leb = read_leb128(cursor);
    if (!leb) return tl::unexpected(leb.error());
    return leb->value;
}

Result<std::uint64_t> read_sleb128(Cursor& cursor) {
    auto leb = read_leb128(cursor);
    if (!leb) return tl::unexpected(leb.error());
    // Bit 6 of the last byte is the sign. For a negative value, every bit from `filled` upward is
    // set: the single byte 0x7f has filled 7 and becomes all ones, or -1. When filled is 64 there
    // is nothing to extend, and a shift by 64 is avoided.
    if ((leb->last & 0x40) != 0 && leb->filled < 64) {
        leb->value |= ~std::uint64_t(0) << leb->filled;
    }
    return leb->value;
}

// The value of an encoding's format (its low four bits); nullptr for a format the
// reader does not support.
using FormatReader = Result<std::uint64_t> (*)(Cursor&);

// Unsigned and signed 8-byte formats share one reader because the result is already 64 bits wide
// and needs no extension.
FormatReader format_reader(std::uint8_t encoding) {
    switch (encoding & 0x0f) {
        case 0x0: case 0x4: case 0xc: return read_unsigned<8>;  // absptr, udata8, sdata8
        case 0x1: return read_uleb128;
        case 0x2: return read_unsigned<2>;
        case 0x3: return read_unsigned<4>;
        case 0x9: return read_sleb128;
        case 0xa: return read_signed<2>;
        case 0xb: return read_signed<4>;
        default: return nullptr;
    }
}

// What a CIE says about the FDEs that point at it.
struct Cie {
    bool augmented = false;  // the augmentation string begins with 'z'
    // Stays 0 (an absolute 8-byte pointer) when the augmentation has no 'R'.
    std::uint8_t fde_encoding = 0;
    // Empty when there is no 'L' or when 'L' gives the omit encoding.
    std::optional<std::uint8_t> lsda_encoding;
};

// The NUL terminator is consumed but not stored; a leading 0 byte yields an empty string.
Result<std::string> read_augmentation(Cursor& cursor) {
    std::string text;
    for (;;) {
        auto byte = read_u8(cursor);
        if (!byte) return tl::unexpected(byte.error());
        if (*byte == 0) return text;
        text.push_back(static_cast<char>(*byte));
    }
}

// Only the 32-bit length form is read; the length is skipped and the following fields are read in
// order.
Result<Cie> parse_cie(std::span<const std::uint8_t> image, std::uint64_t position) {
    Cursor cursor{image, position};
    if (auto length = read_unsigned<4>(cursor); !length) return tl::unexpected(length.error());
    auto id = read_unsigned<4>(cursor);
    if (!id) return tl::unexpected(id.error());
    // An id of 0 marks a CIE within `.eh_frame`.
    if (*id != 0) return fail(fmt::format("no CIE at {:#x}", position));
    auto version = read_u8(cursor);
    if (!version) return tl::unexpected(version.error());
    auto augmentation = read_augmentation(cursor);
    if (!augmentation) return tl::unexpected(augmentation.error());
    // Code and data alignment factors and the return-address register: not used.
    if (auto v = read_uleb128(cursor); !v) return tl::unexpected(v.error());
    if (auto v = read_sleb128(cursor); !v) return tl::unexpected(v.error());
    // Version 1 stores the return-address register in one byte; other versions use ULEB128.
    auto return_register = *version == 1 ? read_unsigned<1>(cursor) : read_uleb128(cursor);
    if (!return_register) return tl::unexpected(return_register.error());

    Cie cie;
    // Without a leading 'z', the augmentation data cannot be sized, so the default encodings are
    // returned.
    if (augmentation->empty() || augmentation->front() != 'z') return cie;
    cie.augmented = true;
    // The data length is skipped; each letter's data follows in the same order as the letters, so
    // they are read one after another.
    if (auto length = read_uleb128(cursor); !length) return tl::unexpected(length.error());
    for (char letter : std::string_view(*augmentation).substr(1)) {
        switch (letter) {
            case 'L': {
                auto encoding = read_u8(cursor);
                if (!encoding) return tl::unexpected(encoding.error());
                if (*encoding != kOmit) cie.lsda_encoding = *encoding;
                break;
            }
            case 'P': {
                auto encoding = read_u8(cursor);
                if (!encoding) return tl::unexpected(encoding.error());
                // The personality pointer is read only to move past it.
                if (auto v = read_encoded(cursor, *encoding, 0); !v) return tl::unexpected(v.error());
                break;
            }
            case 'R': {
                auto encoding = read_u8(cursor);
                if (!encoding) return tl::unexpected(encoding.error());
                cie.fde_encoding = *encoding;
                break;
            }
            // These letters carry no data bytes.
            case 'S': case 'B': break;
            default:
                return fail(fmt::format("CIE at {:#x}: unknown augmentation {}", position,
                                        lossy_utf8(*augmentation)));
        }
    }
    return cie;
}

// Decodes the FDE at `position` with its CIE's encodings and checks that its start matches the
// search table's start `table_start`.
Result<FdeEntry> parse_fde(std::span<const std::uint8_t> image, std::uint64_t position,
                           std::uint64_t table_start) {
    Cursor cursor{image, position};
    auto length = read_unsigned<4>(cursor);
    if (!length) return tl::unexpected(length.error());
    // A length of 0 ends a section, and 0xffffffff introduces the 64-bit form; neither can be a
    // table entry here.
    if (*length == 0 || *length == 0xffffffff) {
        return fail(fmt::format("FDE at {:#x} has length {:#x}", position, *length));
    }
    const std::uint64_t pointer_position = cursor.position;
    auto cie_pointer = read_unsigned<4>(cursor);
    if (!cie_pointer) return tl::unexpected(cie_pointer.error());
    if (*cie_pointer == 0) return fail(fmt::format("{:#x} is a CIE, not an FDE", position));
    // The CIE pointer counts back from the pointer field itself: a field at 0x120 holding 0x20
    // names a CIE at 0x100.
    auto cie = parse_cie(image, pointer_position - *cie_pointer);
    if (!cie) return tl::unexpected(cie.error());

    FdeEntry entry;
    auto start = read_encoded(cursor, cie->fde_encoding, 0);
    if (!start) return tl::unexpected(start.error());
    // A size is never position-relative: only the format of the encoding applies.
    auto range = read_encoded(cursor, cie->fde_encoding & 0x0f, 0);
    if (!range) return tl::unexpected(range.error());
    if (cie->augmented) {
        if (auto v = read_uleb128(cursor); !v) return tl::unexpected(v.error());
        if (cie->lsda_encoding) {
            auto lsda = read_encoded(cursor, *cie->lsda_encoding, 0);
            if (!lsda) return tl::unexpected(lsda.error());
            // A zero LSDA pointer means the function has none; read_encoded returns 0 unadjusted,
            // so even a pc-relative zero stays 0.
            if (*lsda != 0) entry.lsda = *lsda;
        }
    }
    if (*start != table_start) {
        return fail(fmt::format("FDE at {:#x} starts at {:#x}, the table says {:#x}", position,
                                *start, table_start));
    }
    entry.start = *start;
    entry.length = *range;
    return entry;
}

}  // namespace

// Picks the reader from the low four bits, then adjusts by the application bits. A pc-relative
// value is measured from where the field starts: a field at 0x2000 holding -0x10 wraps to 0x1ff0.
Result<std::uint64_t> read_encoded(Cursor& cursor, std::uint8_t encoding, std::uint64_t data_base) {
    const std::uint64_t start = cursor.position;
    const FormatReader reader = format_reader(encoding);
    if (reader == nullptr) return unsupported_encoding(encoding, start);
    auto value = reader(cursor);
    // Failures and zero values are returned before any adjustment.
    if (!value || *value == 0) return value;
    switch (encoding & 0x70) {  // bit 7 (indirect) is ignored
        case 0x00: return *value;
        case 0x10: return *value + start;      // pcrel
        case 0x30: return *value + data_base;  // datarel
        default: return unsupported_encoding(encoding, start);
    }
}

Result<std::vector<FdeEntry>> parse_eh_frame(std::span<const std::uint8_t> image,
                                             std::uint64_t eh_frame_hdr) {
    Cursor cursor{image, eh_frame_hdr};
    auto header = read_unsigned<4>(cursor);
    if (!header) return tl::unexpected(header.error());
    // The four header bytes are read as one little-endian word, so the low byte is the version,
    // followed by the encodings of the frame pointer, the count and the table.
    const auto version = static_cast<std::uint8_t>(*header);
    const auto pointer_encoding = static_cast<std::uint8_t>(*header >> 8);
    const auto count_encoding = static_cast<std::uint8_t>(*header >> 16);
    const auto table_encoding = static_cast<std::uint8_t>(*header >> 24);
    if (version != 1) return fail(fmt::format("eh_frame_hdr version {}", version));
    if (table_encoding == kOmit || pointer_encoding == kOmit || count_encoding == kOmit) {
        return fail("eh_frame_hdr has no search table");
    }
    // The `.eh_frame` pointer is read only to move past it; table entries give FDE positions
    // directly.
    if (auto v = read_encoded(cursor, pointer_encoding, eh_frame_hdr); !v) {
        return tl::unexpected(v.error());
    }
    auto count = read_encoded(cursor, count_encoding, eh_frame_hdr);
    if (!count) return tl::unexpected(count.error());

    // Every table entry takes at least two bytes, so a damaged count cannot make
    // this reservation larger than the image could hold.
    std::vector<FdeEntry> entries;
    // Clamped to 0 when the cursor is past the end. With a 100-byte image, the cursor at 12 and a
    // count of 1000, the reservation is min(1000, 0x1000000, 44) = 44.
    const std::uint64_t remaining = image.size() - std::min<std::uint64_t>(image.size(), cursor.position);
    entries.reserve(std::min({*count, kMaxReservedEntries, remaining / 2}));
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto start = read_encoded(cursor, table_encoding, eh_frame_hdr);
        if (!start) return tl::unexpected(start.error());
        auto fde = read_encoded(cursor, table_encoding, eh_frame_hdr);
        if (!fde) return tl::unexpected(fde.error());
        // Equal starts pass; only a decrease fails.
        if (!entries.empty() && *start < entries.back().start) {
            return fail(fmt::format("eh_frame_hdr table is not sorted at {:#x}", *start));
        }
        auto entry = parse_fde(image, *fde, *start);
        if (!entry) return tl::unexpected(entry.error());
        entries.push_back(*entry);
    }
    return entries;
}

// Reads the LSDA header (landing-pad base, type table, call-site encoding and table length), then
// walks the call-site records.
Result<std::vector<std::uint64_t>> parse_lsda(std::span<const std::uint8_t> image,
                                              std::uint64_t function_start, std::uint64_t lsda) {
    Cursor cursor{image, lsda};
    auto lp_start_encoding = read_u8(cursor);
    if (!lp_start_encoding) return tl::unexpected(lp_start_encoding.error());
    // When the base is omitted, pads are measured from the function start.
    std::uint64_t lp_start = function_start;
    if (*lp_start_encoding != kOmit) {
        auto value = read_encoded(cursor, *lp_start_encoding, 0);
        if (!value) return tl::unexpected(value.error());
        lp_start = *value;
    }
    auto type_table_encoding = read_u8(cursor);
    if (!type_table_encoding) return tl::unexpected(type_table_encoding.error());
    if (*type_table_encoding != kOmit) {
        // Only the type-table offset is read here, and it is skipped.
        if (auto v = read_uleb128(cursor); !v) return tl::unexpected(v.error());
    }
    auto call_site_encoding = read_u8(cursor);
    if (!call_site_encoding) return tl::unexpected(call_site_encoding.error());
    // Only absolute call-site values are accepted, so each read below yields the raw field.
    if ((*call_site_encoding & 0x70) != 0) {
        return fail(fmt::format("LSDA at {:#x}: call-site encoding {:#04x} is not supported", lsda,
                                *call_site_encoding));
    }
    auto table_length = read_uleb128(cursor);
    if (!table_length) return tl::unexpected(table_length.error());
    std::uint64_t end;
    // An end past 2^64 would wrap and make the loop stop early, so it is reported instead.
    if (__builtin_add_overflow(cursor.position, *table_length, &end)) {
        return out_of_bounds(cursor.position);
    }

    std::vector<std::uint64_t> pads;
    // The test runs only before each record, so the last record can read past `end`; the check
    // after the loop reports that.
    while (cursor.position < end) {
        auto start = read_encoded(cursor, *call_site_encoding, 0);
        if (!start) return tl::unexpected(start.error());
        auto length = read_encoded(cursor, *call_site_encoding, 0);
        if (!length) return tl::unexpected(length.error());
        auto pad = read_encoded(cursor, *call_site_encoding, 0);
        if (!pad) return tl::unexpected(pad.error());
        if (auto action = read_uleb128(cursor); !action) return tl::unexpected(action.error());
        // A pad of 0 means no landing pad. Otherwise the pad is an offset from the base: a base of
        // 0x4000 and a pad of 0x30 give 0x4030.
        if (*pad != 0) pads.push_back(lp_start + *pad);
    }
    if (cursor.position != end) {
        return fail(fmt::format("LSDA at {:#x}: call-site table overruns its length", lsda));
    }
    // Several call sites can share one pad, so sorting and then unique leaves each pad once.
    std::sort(pads.begin(), pads.end());
    pads.erase(std::unique(pads.begin(), pads.end()), pads.end());
    return pads;
}

}  // namespace vantorel::analysis
