/*
 * Computes SHA-256 and SHA-1 digests with OpenSSL's EVP interface. Byte spans go through one
 * EVP_Digest call in a shared template, and a failure there ends the process through
 * internal_failure. Files are streamed through a digest context in 64 KiB pieces, and their I/O
 * errors come back as values.
 */
#include "common/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/files.hpp"

namespace vantorel {
namespace {

constexpr std::size_t kFilePiece = 65536;

template <class Digest>
Digest digest_of(std::span<const std::uint8_t> bytes, const EVP_MD* kind, const char* failure) {
    Digest digest{};
    unsigned int length = 0;
    // The length check ties the digest kind to the array size: SHA-1 written into a 32-byte array
    // would report 20 and fail.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, kind, nullptr) != 1 ||
        length != digest.size())
        internal_failure(failure);
    return digest;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    return digest_of<Sha256Digest>(bytes, EVP_sha256(), "SHA-256 digest failed");
}

Sha1Digest sha1(std::span<const std::uint8_t> bytes) {
    return digest_of<Sha1Digest>(bytes, EVP_sha1(), "SHA-1 digest failed");
}

Result<Sha256Digest> file_sha256(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) return tl::unexpected(last_io_error());
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return tl::unexpected(io_error(ENOMEM));
    std::vector<std::uint8_t> buffer(kFilePiece);
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        // An interrupted read is retried; any other failure returns the current errno.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected(last_io_error());
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), std::size_t(n));
    }
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    return digest;
}

}  // namespace vantorel
