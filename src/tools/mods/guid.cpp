/*
 * Reads a GUID text as 16 bytes and derives a name-based GUID from it. The namespace's bytes are
 * followed by the name's bytes and hashed with SHA-1. The version and variant bits are then
 * stamped on the hash, and the first 16 bytes are formatted as 8-4-4-4-12 groups.
 */
#include "tools/mods/guid.hpp"

#include <vector>

#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/text.hpp"

namespace vantorel::tools::mods {

// Dashes are dropped wherever they stand, and digits after the 32nd are ignored. Fewer than 32
// digits, or a non-hex character, ends in internal_failure rather than a Result error.
std::array<std::uint8_t, 16> parse_guid(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != '-') digits += c;
    if (digits.size() < 32) internal_failure("a GUID with fewer than 32 digits");
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        int high = hex_digit(digits[2 * i]);
        int low = hex_digit(digits[2 * i + 1]);
        if (high < 0 || low < 0) internal_failure("a GUID with a character that is not a hexadecimal digit");
        bytes[i] = std::uint8_t(high << 4 | low);
    }
    return bytes;
}

std::string name_guid(std::string_view namespace_guid, std::string_view name) {
    auto space = parse_guid(namespace_guid);
    std::vector<std::uint8_t> message(space.begin(), space.end());
    message.insert(message.end(), name.begin(), name.end());
    auto digest = sha1(message);
    // Byte 6 keeps its low nibble and gets a high nibble of 5, the version. Byte 8 keeps its low
    // six bits and gets 10 as its top two bits, the variant. Every other bit comes from the hash.
    digest[6] = std::uint8_t((digest[6] & 0x0F) | 0x50);
    digest[8] = std::uint8_t((digest[8] & 0x3F) | 0x80);
    std::string hex;
    // Only the digest's first 16 bytes are used, giving the 32 hex digits that are cut into groups
    // below.
    hex_text(std::span(digest.data(), 16), hex);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
           hex.substr(20);
}

}  // namespace vantorel::tools::mods
