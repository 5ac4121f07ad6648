// The vertex-input part: how the driver hands a vec4<f32> shader input an
// attribute fetched as R32G32B32A32_UINT through dynamic vertex input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/vk_probe/device.hpp"

namespace vantorel::tools::vk_probe {

// The attribute's four words: 1.0, the integer 7, the float nearest pi, all ones.
inline constexpr std::array<std::uint32_t, 4> kVertexAttribute = {0x3F800000, 0x00000007, 0x40490FDB, 0xFFFFFFFF};

// What the read words show: "the bits as they are", "the integers converted to
// floats", or "neither the bits nor the integers converted".
std::string_view vertex_input_reading(const std::array<std::uint32_t, 4>& read);

// Draws the attribute and prints the line; nothing or the failure's text.
std::optional<std::string> run_vertex_input_part(const ProbeDevice& device);

}  // namespace vantorel::tools::vk_probe
