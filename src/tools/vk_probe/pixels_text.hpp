// The text forms of the pixels and background parts that depend on no Vulkan
// object: the tally of why programs are drawn or not, byte comparisons of drawn
// targets, and the background part's closing lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/program_framing.hpp"

namespace vantorel::tools::vk_probe {

// Reason to count, in byte order of the reason.
using Tally = std::map<std::string, std::size_t>;

// The reason a pixel module is or is not drawn: its `not_drawable` text when it
// has one, else "drawable" with render targets and "no target" without.
std::string tally_reason(const std::optional<std::string>& not_drawable, bool has_targets);

// "pixels       {drawn} pixel programs drawn, of {modules}: {reason count, ...}"
// (the separator stays when the tally is empty).
std::string pixels_line(std::size_t drawn, std::size_t modules, const Tally& tally);

// The byte positions, within the shorter length, at which two drawings differ.
std::size_t differing_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// "  {draws} draws in 30 s: {n} of {pipelines} pipelines gave other pixels than
// when just linked{ (key xN ...)}{, first after {:.1} s}".
std::string background_draws_line(std::uint64_t draws, const std::map<gpu::ProgramKey, std::uint64_t>& differing,
                                  std::size_t pipelines, std::optional<double> first_seconds);

// "  just linked again, against the first link: {n} give other pixels{ (key ...)}".
std::string relinked_line(std::span<const gpu::ProgramKey> differing);

}  // namespace vantorel::tools::vk_probe
