// The launcher's icon file: an ICO directory whose images are PNG files.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace vantorel::launcher {

// The icon built into the program (crates/launcher/icons/icon.ico).
std::span<const std::uint8_t> embedded_icon();

struct IconImage {
    // As the directory declares them; 0 there stands for 256.
    unsigned width = 0;
    unsigned height = 0;
    std::span<const std::uint8_t> png;
};

// The images of an ICO file in directory order; each must be a PNG image.
Result<std::vector<IconImage>> icon_images(std::span<const std::uint8_t> ico);

}  // namespace vantorel::launcher
