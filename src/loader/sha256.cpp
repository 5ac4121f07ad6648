/*
 * Hashes bytes with OpenSSL's one-shot EVP_Digest and SHA-256, passing a failed call or a digest
 * that is not 32 bytes to internal_failure.
 */
#include "loader/sha256.hpp"

#include <openssl/evp.h>

#include "common/error.hpp"

namespace vantorel::loader {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size())
        internal_failure("SHA-256 digest failed");
    return digest;
}

}  // namespace vantorel::loader
