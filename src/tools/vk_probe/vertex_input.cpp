#include "tools/vk_probe/vertex_input.hpp"

namespace vantorel::tools::vk_probe {

std::string_view vertex_input_reading(const std::array<std::uint32_t, 4>&) { return "neither the bits nor the integers converted"; }

std::optional<std::string> run_vertex_input_part(const ProbeDevice&) { return std::string("not built yet"); }

}  // namespace vantorel::tools::vk_probe
