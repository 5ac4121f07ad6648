// The shared check of every WGSL module a test produces: valid (or invalid at a
// given line and column) for the shader-language library. Every accepted module
// is also written to SPIR-V for each of its entry points and validated for
// Vulkan 1.3 with SPIRV-Tools. Modules are filed into the oracle corpus of the
// build folder (wgsl-corpus/valid for accepted ones, wgsl-corpus/invalid), which
// the differential tests compare with other WGSL compilers.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantorel::testing {

// Records a test failure with the rendered diagnostic when the module is not
// valid, or with the validator's messages when its SPIR-V is not.
bool expect_valid_wgsl(std::string_view text);

// Records a test failure unless the module is refused at exactly this line and
// column (both from 1).
bool expect_invalid_wgsl(std::string_view text, std::uint32_t line, std::uint32_t column);

}  // namespace vantorel::testing
