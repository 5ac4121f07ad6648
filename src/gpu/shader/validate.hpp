// Validation of a produced WGSL module with the shader-language library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::gpu {

// Nothing when the module is valid; else the library's diagnostic rendered for
// a file named "wgsl".
std::optional<std::string> validate_wgsl(std::string_view text);

}  // namespace vantorel::gpu
