/*
 * Names regions and picks added texts, reading any region number above 13 as 13.
 */
#include "gamedata/regions.hpp"

#include <algorithm>

namespace vantorel::gamedata {
namespace {

TextRegion clamp_region(TextRegion region) { return std::min(region, kTextRegionCount - 1); }

}  // namespace

std::string region_name(TextRegion region) {
    const TextRegionCodes& codes = kTextRegions[clamp_region(region)];
    std::string name(codes.language);
    name += '-';
    // Only a to z are raised, so "419" stays as it is.
    for (char c : codes.country) name += c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    return name;
}

std::string_view added_text(AddedText text, TextRegion region) {
    const auto& row = kAddedTexts[std::size_t(text)];
    region = clamp_region(region);
    // The region, then its fallback, then en-US: es-419's empty cell yields es-ES's "SALIR DEL
    // JUEGO".
    for (TextRegion choice : {region, TextRegion(kRegionFallback[region]), TextRegion(0)})
        if (!row[choice].empty()) return row[choice];
    return {};
}

}  // namespace vantorel::gamedata
