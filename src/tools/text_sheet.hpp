// `text-sheet`: draws the texts this system adds to the game, in every text
// region, with the practice fonts that the practice file's font lines name, into
// one PNG sheet, and tells which region's font cannot draw a character it needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "gamedata/regions.hpp"

namespace vantorel::tools {

// The data.zip entry name of the region's font: its own "font {region} {entry}"
// line, else the "font latin {entry}" line. Entry words are hexadecimal numbers.
Result<std::uint64_t> parse_font_lines(std::string_view text, gamedata::TextRegion region);

// The practice texts' size in pixels per em on a screen `height` pixels high.
std::uint16_t text_pixel_size(std::uint32_t height);

// Every character the region's texts need: its three added texts run together,
// then a space and the ten digits.
std::string region_characters(gamedata::TextRegion region);

}  // namespace vantorel::tools
