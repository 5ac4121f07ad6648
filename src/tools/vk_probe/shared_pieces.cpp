/*
 * Builds the pipeline library pieces that several programs reuse. library_request fills the fields
 * common to every piece request, and create_vertex_input_piece makes the vertex-input piece from
 * it. OutputPieces makes fragment-output pieces on first request and keeps them keyed by colour
 * target count until clear or destruction.
 */
#include "tools/vk_probe/shared_pieces.hpp"

#include "tools/vk_probe/results.hpp"

namespace vantorel::tools::vk_probe {

std::uint32_t target_count(const SpirvModule& pixel) {
    // Target locations are the keys in ascending order, so rbegin() is the greatest; locations 0
    // and 2 give 3, and none gives 0.
    return pixel.interface.targets.empty() ? 0 : std::uint32_t(pixel.interface.targets.rbegin()->first) + 1;
}

PieceRequest library_request(VkGraphicsPipelineLibraryFlagsEXT parts, const std::string& entry_name,
                             VkPipelineCache cache) {
    PieceRequest request;
    request.library = true;
    request.parts = parts;
    // Points into the caller's string, which must stay alive while the request is used.
    request.entry_name = entry_name.c_str();
    request.targets = 0;
    request.flags = kLibraryFlags;
    request.cache = cache;
    return request;
}

Result<Owned<VkPipeline>> create_vertex_input_piece(const ProbeDevice& device, const std::string& entry_name,
                                                    VkPipelineCache cache) {
    auto piece = create_pipeline_piece(
        device, library_request(VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT, entry_name, cache));
    if (!piece) return fail(vk_error_text("vertex input library", piece.error()));
    return std::move(*piece);
}

Result<VkPipeline> OutputPieces::get(const ProbeDevice& device, std::uint32_t targets, const std::string& entry_name,
                                     VkPipelineCache cache) {
    // A hit returns the cached handle, which stays valid until clear() or the OutputPieces is
    // destroyed.
    if (auto known = pieces_.find(targets); known != pieces_.end()) return known->second.get();
    PieceRequest request = library_request(VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT, entry_name,
                                           cache);
    request.targets = targets;
    auto piece = create_pipeline_piece(device, request);
    if (!piece) return fail(vk_error_text("output library", piece.error()));
    // The map takes ownership of the new piece, and the returned raw handle is borrowed from it.
    return pieces_.emplace(targets, std::move(*piece)).first->second.get();
}

}  // namespace vantorel::tools::vk_probe
