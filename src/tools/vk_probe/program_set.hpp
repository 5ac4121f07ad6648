// The program set of the compile and pixels parts: the vertex and pixel programs
// of a data.zip in key order, each translated to WGSL (a second time with its
// jump-table targets when the first translation found tables) and marked
// straight-line when its code has no backward jump.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "gpu/precompile.hpp"
#include "gpu/shader/module.hpp"

namespace vantorel::tools::vk_probe {

struct ProbeProgram {
    gpu::TranslatedModule module;
    bool straight_line = true;
};

// The translation step, `gpu::emit_wgsl_module` outside tests.
using Translator = std::function<gpu::TranslateResult(gpu::ByteView, const gpu::TranslateOptions&)>;

// The programs of the inventory, at most `limit` translated ones per stage
// (Vertex and Pixel only), in ascending key order. A program whose translation
// fails is left out and not counted.
std::vector<ProbeProgram> choose_programs(const std::map<gpu::ProgramKey, gpu::ShaderProgram>& inventory,
                                          std::uint64_t limit, const Translator& translate);

// `choose_programs` over the archive's inventory with the translator; the
// inventory's error text when the archive cannot be read.
Result<std::vector<ProbeProgram>> load_program_set(const std::filesystem::path& zip, std::uint64_t limit);

// True when the code after the 128-byte header has no backward jump: a BRA other
// than the closing self-branch whose target index is not after it, or a BRX that
// may jump back (any BRX without known targets; with targets, when the smallest
// one is not after it).
bool straight_line(gpu::ByteView program, const std::optional<std::set<std::uint64_t>>& targets);

}  // namespace vantorel::tools::vk_probe
