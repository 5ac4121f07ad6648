#include "tools/mods/guid.hpp"

#include <openssl/evp.h>

#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"

namespace vantorel::tools::mods {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::array<std::uint8_t, 20> sha1(const std::vector<std::uint8_t>& message) {
    std::array<std::uint8_t, 20> digest{};
    unsigned length = 0;
    if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
        length != digest.size())
        internal_failure("SHA-1 of a GUID's name failed");
    return digest;
}

}  // namespace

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
    digest[6] = std::uint8_t((digest[6] & 0x0F) | 0x50);
    digest[8] = std::uint8_t((digest[8] & 0x3F) | 0x80);
    std::string hex;
    hex_text(std::span(digest.data(), 16), hex);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
           hex.substr(20);
}

}  // namespace vantorel::tools::mods
