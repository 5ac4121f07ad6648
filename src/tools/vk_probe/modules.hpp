// Shader modules of the probe: a translated program (or one of the probe's own
// WGSL texts) with the run's entry name, parsed and checked by the WGSL library,
// written as SPIR-V for one stage and entry point, with its resource bindings
// classified and whether the pixels part can draw it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "gpu/shader/module.hpp"
#include "tools/vk_probe/program_set.hpp"
#include "wgsl/reflect.hpp"

namespace vantorel::tools::vk_probe {

enum class BindingKind : std::uint8_t { Uniform, Storage, Texture2D, Texture, Depth, Image, Sampler, CompareSampler };

// "Uniform", "Storage", "Texture2D", ...
std::string_view binding_kind_name(BindingKind kind);

struct ModuleBinding {
    std::uint32_t binding = 0;
    BindingKind kind = BindingKind::Uniform;
    bool operator==(const ModuleBinding&) const = default;
};

inline constexpr std::uint32_t kVertexStageFlags = 0x1;     // VK_SHADER_STAGE_VERTEX_BIT
inline constexpr std::uint32_t kFragmentStageFlags = 0x10;  // VK_SHADER_STAGE_FRAGMENT_BIT

// One built module; read by several threads at once, never changed.
struct SpirvModule {
    std::vector<std::uint32_t> words;
    std::vector<ModuleBinding> bindings;
    // The translated module's interface tables, copied; empty for the probe's own texts.
    gpu::ModuleInterface interface;
    // Why the pixels part cannot draw the program; none when it can.
    std::optional<std::string> not_drawable;
    gpu::ProgramKey key = 0;
    std::uint32_t stage_flags = kFragmentStageFlags;
};

// The kind of a reflected binding; none for one the probe does not bind (an
// address space other than uniform, storage or handle).
std::optional<BindingKind> binding_kind_of(const wgsl::ResourceBinding& binding);

// The module's bindings in declaration order; "{key:016x}: binding {n} declared
// twice" when a binding number comes twice, in any groups (a set layout cannot
// hold it twice).
Result<std::vector<ModuleBinding>> collect_bindings(std::span<const wgsl::ResourceBinding> bindings, gpu::ProgramKey key);

// The SPIR-V module of a translated program. `entry_name` replaces the first
// "fn main(" unless it is "main". Errors: "{key:016x}: wgsl:{line}:{column}:
// {message}" from the parser and checker, "{key:016x}: {message}" from the writer.
Result<SpirvModule> build_shader_module(const gpu::TranslatedModule& module, std::string_view entry_name, bool straight_line);

// A fixed WGSL text of the probe as a module of key 0 and the given stage
// (Vertex or Pixel), straight-line.
Result<SpirvModule> build_fixed_module(std::string_view wgsl, gpu::Stage stage, std::string_view entry_name);

// `build_shader_module` of a program with its own straight-line flag; a failure is
// printed as one line on standard error and gives none.
std::optional<SpirvModule> build_or_report(const ProbeProgram& program, std::string_view entry_name);

}  // namespace vantorel::tools::vk_probe
