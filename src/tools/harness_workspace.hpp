// The Cargo workspace that `recompile` leaves around its object files: a package
// `harness` whose program links the objects and the icon resource with the
// repository's runtime and game crates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vantorel::tools {

// The package name (and folder under vendor/) of the shader-language library the
// runtime crate depends on; generated workspaces patch it to the repository's copy.
inline constexpr std::string_view kShaderLibraryPackage = "vantorel-wgsl";

struct HarnessInputs {
    std::vector<std::string> objects;  // path text of guest{k}.obj, in batch order
    std::string resource;              // path text of vantorel.res
    std::string runtime_crate;         // path text of crates/runtime
    std::string game_crate;            // path text of crates/vantorel
    std::string shader_library;        // path text of vendor/<library>
    std::string probe_table;           // the probe entries, concatenated
};

std::string workspace_manifest(const HarnessInputs& inputs);
std::string harness_manifest(const HarnessInputs& inputs);
std::string harness_build_script(const HarnessInputs& inputs);
std::string harness_main(const HarnessInputs& inputs);

}  // namespace vantorel::tools
