// The launcher's icon as a compiled 32-bit resource file (.res): the icon images
// and their group directory, images copied byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace vantorel::tools {

// The resource file of an .ico file's bytes; `path` only names the icon in errors.
Result<std::vector<std::uint8_t>> build_icon_resource(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> icon);

// One resource entry: its 32-byte header, the data and zero padding to a multiple of 4.
std::vector<std::uint8_t> write_res_entry(std::uint16_t type, std::uint16_t name,
                                          std::uint16_t memory_flags,
                                          std::span<const std::uint8_t> data);

}  // namespace vantorel::tools
