// Loading an exefs folder: every module file present, parsed and linked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/error.hpp"
#include "loader/link.hpp"

namespace vantorel::loader {


Result<LinkedImage> load_exefs(const std::filesystem::path& folder);

}  // namespace vantorel::loader
