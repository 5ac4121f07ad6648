// The typed module to SPIR-V 1.6 for Vulkan 1.3: one entry point of one stage
// and everything it reaches, as a list of 32-bit words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wgsl/diagnostic.hpp"
#include "wgsl/typed_module.hpp"

namespace vantorel::wgsl {

// The library's name, as reports that name the SPIR-V writer print it.
inline constexpr std::string_view kLibraryName = "vantorel-wgsl";

struct SpirvOptions {
    std::string entry_point;
    Stage stage = Stage::Compute;
    // The vertex position's y is negated at every return (WGSL's clip space has
    // y up, Vulkan's y down).
    bool adjust_coordinate_space = false;
    // Every input and output variable is named after its WGSL member or parameter.
    bool label_varyings = false;
    // Every store to the fragment depth is clamped to [0, 1].
    bool clamp_frag_depth = false;
};

// The words of the module, or why it cannot be written ("no {stage} entry point
// named {name}"). The same module and options give the same words.
std::variant<std::vector<std::uint32_t>, Diagnostic> write_spirv(const TypedModule& module, const SpirvOptions& options);

}  // namespace vantorel::wgsl
