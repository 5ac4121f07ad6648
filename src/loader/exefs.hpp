// Loading an exefs folder: every module file present, parsed and linked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/error.hpp"
#include "loader/link.hpp"

namespace vantorel::loader {

// Reads a whole file; a failure is the I/O error itself, without the path.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

Result<LinkedImage> load_exefs(const std::filesystem::path& folder);

}  // namespace vantorel::loader
