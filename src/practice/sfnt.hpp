// Finds an OpenType or TrueType font embedded in a data.zip entry: by its table
// directory, with a path-like name containing "/fonts/" somewhere before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vantorel::practice {

struct SfntLocation {
    std::string name;          // the text around the first "/fonts/" before the font
    std::size_t offset = 0;    // where the table directory starts
    std::uint64_t length = 0;  // the largest table end, from `offset`
};

// The first table directory (version "OTTO" or 00 01 00 00, 4 to 64 table
// records with printable tags, one of them "cmap", every table inside the bytes)
// that has a "/fonts/" before it. The name runs from just after the last quotation
// mark or NUL before that "/fonts/" to just before the first one at or after it,
// within the bytes before the font, as UTF-8 with ill-formed sequences replaced.
std::optional<SfntLocation> find_sfnt(std::span<const std::uint8_t> bytes);

}  // namespace vantorel::practice
