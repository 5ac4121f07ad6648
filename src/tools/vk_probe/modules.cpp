/*
 * Turns a translated program or a fixed WGSL text into a SPIR-V module for one stage. It renames
 * the entry function, then parses, checks and writes through the WGSL library, reflects the
 * resource bindings into this probe's binding kinds, and records why the pixels part could not
 * draw the result. Any failure comes back as a message prefixed with the module's key in
 * hexadecimal. `build_fixed_module` and `build_or_report` are thin wrappers over
 * `build_shader_module`.
 */
#include "tools/vk_probe/modules.hpp"

#include <array>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "common/output.hpp"
#include "common/text.hpp"
#include "wgsl/check.hpp"
#include "wgsl/parser.hpp"
#include "wgsl/spirv.hpp"

namespace vantorel::tools::vk_probe {
namespace {

// Indexed by the enum's value, so the order must match `BindingKind`'s declaration.
constexpr std::array<std::string_view, 8> kBindingKindNames = {"Uniform", "Storage", "Texture2D", "Texture",
                                                                "Depth",   "Image",   "Sampler",   "CompareSampler"};

// The kinds the pixels part can feed.
bool drawable(BindingKind kind) {
    // Any other kind makes `not_drawable_text` give a reason.
    return kind == BindingKind::Uniform || kind == BindingKind::Texture2D || kind == BindingKind::Sampler;
}

// Classifies a handle-space binding by its resource class. A sampled texture counts as Texture2D
// only when it is 2D, not arrayed, not multisampled and samples f32, so a 2D array texture becomes
// Texture. A buffer gives none and is skipped.
std::optional<BindingKind> texture_kind(const wgsl::ResourceBinding& b) {
    switch (b.kind) {
    case wgsl::ResourceClass::SampledTexture: {
        const bool plain_2d = b.dim == wgsl::TextureDim::D2 && !b.arrayed && !b.multisampled && b.sample_type == wgsl::TypeKind::F32;
        return plain_2d ? BindingKind::Texture2D : BindingKind::Texture;
    }
    case wgsl::ResourceClass::DepthTexture: return BindingKind::Depth;
    case wgsl::ResourceClass::StorageTexture: return BindingKind::Image;
    case wgsl::ResourceClass::Sampler: return BindingKind::Sampler;
    case wgsl::ResourceClass::ComparisonSampler: return BindingKind::CompareSampler;
    case wgsl::ResourceClass::Buffer: return std::nullopt;
    }
    // Reached only for a class value outside the cases above.
    return std::nullopt;
}

// The backward jump is checked first, so a program with both reports the jump. Otherwise the first
// undrawable binding in order names the reason, e.g. "Storage bindings".
std::optional<std::string> not_drawable_text(std::span<const ModuleBinding> bindings, bool straight_line) {
    if (!straight_line) return std::string("a backward jump");
    for (const ModuleBinding& b : bindings)
        if (!drawable(b.kind)) return fmt::format("{} bindings", binding_kind_name(b.kind));
    return std::nullopt;
}

// Only the first "fn main(" is replaced, e.g. entry "p1a" turns it into "fn p1a("; a text without
// it comes back unchanged.
std::string renamed_entry(std::string_view text, std::string_view entry_name) {
    std::string out(text);
    if (entry_name == "main") return out;
    constexpr std::string_view kMain = "fn main(";
    if (const std::size_t at = out.find(kMain); at != std::string::npos)
        out.replace(at, kMain.size(), fmt::format("fn {}(", entry_name));
    return out;
}

}  // namespace

std::string_view binding_kind_name(BindingKind kind) { return kBindingKindNames[std::size_t(kind)]; }

std::optional<BindingKind> binding_kind_of(const wgsl::ResourceBinding& binding) {
    switch (binding.space) {
    case wgsl::AddressSpace::Uniform: return BindingKind::Uniform;
    case wgsl::AddressSpace::Storage: return BindingKind::Storage;
    case wgsl::AddressSpace::Handle: return texture_kind(binding);
    default: return std::nullopt;
    }
}

Result<std::vector<ModuleBinding>> collect_bindings(std::span<const wgsl::ResourceBinding> bindings, gpu::ProgramKey key) {
    std::vector<ModuleBinding> out;
    std::set<std::uint32_t> seen;
    for (const wgsl::ResourceBinding& binding : bindings) {
        const auto kind = binding_kind_of(binding);
        // A binding with no kind is skipped before it reaches `seen`, so it never counts as a
        // repeat. The repeat check compares binding numbers alone, whatever the group.
        if (!kind) continue;
        if (!seen.insert(binding.binding).second)
            return fail(fmt::format("{:016x}: binding {} declared twice", key, binding.binding));
        out.push_back(ModuleBinding{binding.binding, *kind});
    }
    return out;
}

Result<SpirvModule> build_shader_module(const gpu::TranslatedModule& module, std::string_view entry_name, bool straight_line) {
    // The entry name is checked as UTF-8 before it is spliced into the text and the writer
    // options.
    if (auto utf8 = check_utf8(entry_name); !utf8) return tl::unexpected(utf8.error());
    const std::string text = renamed_entry(module.text, entry_name);
    // Diagnostics are rendered against the renamed text, so their positions match what was parsed.
    const auto located = [&](const wgsl::Diagnostic& d) { return fail(fmt::format("{:016x}: {}", module.key, wgsl::one_line(d, text))); };
    auto tree = wgsl::parse(text);
    if (auto* fault = std::get_if<wgsl::Diagnostic>(&tree)) return located(*fault);
    auto typed = wgsl::check(std::move(std::get<wgsl::SyntaxTree>(tree)));
    if (auto* fault = std::get_if<wgsl::Diagnostic>(&typed)) return located(*fault);
    const wgsl::TypedModule& checked = std::get<wgsl::TypedModule>(typed);

    // Any stage other than Vertex is written as a fragment shader.
    const bool vertex = module.stage == gpu::Stage::Vertex;
    wgsl::SpirvOptions options;
    options.entry_point = std::string(entry_name);
    options.stage = vertex ? wgsl::Stage::Vertex : wgsl::Stage::Fragment;
    // These writer options are the same for every module.
    options.adjust_coordinate_space = true;
    options.label_varyings = true;
    options.clamp_frag_depth = true;
    auto words = wgsl::write_spirv(checked, options);
    if (auto* fault = std::get_if<wgsl::Diagnostic>(&words)) return fail(fmt::format("{:016x}: {}", module.key, fault->message));

    // The bindings are reflected from the checked module, not read back from the SPIR-V.
    const std::vector<wgsl::ResourceBinding> reflected = wgsl::resource_bindings(checked);
    auto bindings = collect_bindings(reflected, module.key);
    if (!bindings) return tl::unexpected(bindings.error());
    SpirvModule built;
    built.words = std::move(std::get<std::vector<std::uint32_t>>(words));
    built.not_drawable = not_drawable_text(*bindings, straight_line);
    built.bindings = std::move(*bindings);
    // Copies only the interface part of the translated module.
    built.interface = static_cast<const gpu::ModuleInterface&>(module);
    built.key = module.key;
    built.stage_flags = vertex ? kVertexStageFlags : kFragmentStageFlags;
    return built;
}

Result<SpirvModule> build_fixed_module(std::string_view wgsl, gpu::Stage stage, std::string_view entry_name) {
    // Only the stage and text are set; every other field keeps its default.
    gpu::TranslatedModule module;
    module.stage = stage;
    module.text = std::string(wgsl);
    return build_shader_module(module, entry_name, true);
}

std::optional<SpirvModule> build_or_report(const ProbeProgram& program, std::string_view entry_name) {
    auto built = build_shader_module(program.module, entry_name, program.straight_line);
    if (!built) {
        print_err("{}\n", built.error().message);
        return std::nullopt;
    }
    return std::move(*built);
}

}  // namespace vantorel::tools::vk_probe
