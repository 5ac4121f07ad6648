// SHA-256 digests of segment bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vantorel::loader {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

}  // namespace vantorel::loader
