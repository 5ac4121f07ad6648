// The library pieces the link and pixels parts share between their programs: the
// requests for library pieces, one vertex input interface piece per part, and the
// fragment output pieces kept by number of colour targets.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/error.hpp"
#include "tools/vk_probe/toolkit.hpp"

namespace vantorel::tools::vk_probe {

// Colour targets of a pixel module: its greatest render-target location plus 1.
std::uint32_t target_count(const SpirvModule& pixel);

// A library piece of `parts` with the run's entry name, no modules, no layout and
// no targets yet, made with kLibraryFlags in `cache`.
PieceRequest library_request(VkGraphicsPipelineLibraryFlagsEXT parts, const std::string& entry_name,
                             VkPipelineCache cache);

// The vertex input interface piece; "vertex input library: {}".
Result<Owned<VkPipeline>> create_vertex_input_piece(const ProbeDevice& device, const std::string& entry_name,
                                                    VkPipelineCache cache);

// Fragment output interface pieces, one per number of colour targets, made when
// first asked for.
class OutputPieces {
public:
    // The piece for `targets`; "output library: {}".
    Result<VkPipeline> get(const ProbeDevice& device, std::uint32_t targets, const std::string& entry_name,
                           VkPipelineCache cache);
    void clear() { pieces_.clear(); }

private:
    std::map<std::uint32_t, Owned<VkPipeline>> pieces_;
};

}  // namespace vantorel::tools::vk_probe
