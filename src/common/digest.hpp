// SHA-256 and SHA-1 digests of bytes, and the SHA-256 of a file read in pieces.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "common/error.hpp"

namespace vantorel {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha1Digest sha1(std::span<const std::uint8_t> bytes);

// The SHA-256 of the whole file, read a piece at a time; the file's I/O error
// otherwise (ENOMEM when no digest context can be made).
Result<Sha256Digest> file_sha256(const std::filesystem::path& path);

}  // namespace vantorel
