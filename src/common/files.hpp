// Whole-file reads and writes with errors as values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantorel {

// The whole file, read to its end.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

// The whole file as UTF-8 text; "stream did not contain valid UTF-8" when it is not.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Writes the bytes under a temporary name beside `path`, then renames it over
// `path`, so that a failed write never leaves a partial file in place of the output.
Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Result<void> write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace vantorel
