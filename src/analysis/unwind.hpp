// Function ranges and landing pads from a module's unwind tables: the FDEs that the
// `.eh_frame_hdr` search table lists, and the call-site tables of their LSDAs.
// Every position is an offset into the module's memory image (byte 0 is the module
// start); callers add the guest base where they need addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace vantorel::analysis {

// One function described by an FDE.
struct FdeEntry {
    std::optional<std::uint64_t> lsda;  // image offset of the function's LSDA
    std::uint64_t start = 0;            // image offset of the first instruction
    std::uint64_t length = 0;           // size in bytes

    friend bool operator==(const FdeEntry&, const FdeEntry&) = default;
};

// A read position in an image. Reads advance `position`.
struct Cursor {
    std::span<const std::uint8_t> image;
    std::uint64_t position = 0;
};

// Reads one pointer in a DWARF exception-header encoding. `data_base` is what a
// data-relative (0x30) value is measured from.
Result<std::uint64_t> read_encoded(Cursor& cursor, std::uint8_t encoding, std::uint64_t data_base);

// The FDEs of the search table at `eh_frame_hdr`, in table order (sorted by start).
Result<std::vector<FdeEntry>> parse_eh_frame(std::span<const std::uint8_t> image,
                                             std::uint64_t eh_frame_hdr);

// The landing pads of the LSDA at `lsda` for the function starting at `function_start`:
// sorted, without duplicates.
Result<std::vector<std::uint64_t>> parse_lsda(std::span<const std::uint8_t> image,
                                              std::uint64_t function_start, std::uint64_t lsda);

}  // namespace vantorel::analysis
