// The SPIR-V writer's options and messages, and the reflection of resource
// bindings. Every module the tests check is also written and validated by the
// shared hook; these tests look at what the options change.
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.hpp>

#include "wgsl/check.hpp"
#include "wgsl/parser.hpp"
#include "wgsl/reflect.hpp"
#include "wgsl/spirv.hpp"
#include "wgsl_hook.hpp"

namespace vantorel::wgsl {
namespace {

// Parses and type-checks a WGSL text for a test. A parse that yields no syntax tree, or a check
// that yields a Diagnostic, is recorded as a test failure, and the Diagnostic is rendered against
// the source text so the message shows where it points.
TypedModule checked(const std::string& text) {
    auto tree = parse(text);
    EXPECT_TRUE(std::holds_alternative<SyntaxTree>(tree));
    auto module = check(std::move(std::get<SyntaxTree>(tree)));
    if (auto* fault = std::get_if<Diagnostic>(&module)) ADD_FAILURE() << render(*fault, text, "wgsl");
    return std::move(std::get<TypedModule>(module));
}

// Disassembles for the Vulkan 1.3 environment with no options, so ids print as plain numbers such
// as %2 rather than friendly names; the entry point checks below rely on that form.
std::string disassembly(const std::vector<std::uint32_t>& words) {
    std::string text;
    spvtools::SpirvTools(SPV_ENV_VULKAN_1_3).Disassemble(words, &text, SPV_BINARY_TO_TEXT_OPTION_NONE);
    return text;
}

// Three entry points, one per stage. The vertex output uses flat and linear interpolation, and the
// fragment output writes frag_depth. The compute shader gives only two workgroup sizes, so the z
// size falls to 1 and the expected mode reads LocalSize 4 2 1.
constexpr const char* kStages =
    "struct Out { @builtin(position) pos: vec4<f32>, @location(0) @interpolate(flat) v: vec4<f32>, @location(1) @interpolate(linear) w: f32 }\n"
    "@vertex fn vs(@builtin(vertex_index) i: u32) -> Out {\n"
    "  return Out(vec4<f32>(f32(i), 0.5, 0.0, 1.0), vec4<f32>(1.0), 2.0);\n"
    "}\n"
    "struct FragOut { @location(0) c: vec4<f32>, @builtin(frag_depth) depth: f32 }\n"
    "@fragment fn fs(@location(0) @interpolate(flat) v: vec4<f32>) -> FragOut { return FragOut(v, v.x); }\n"
    "@compute @workgroup_size(4, 2) fn cs() {}\n";

// Folds both outcomes into one string so a test can compare an error with EXPECT_EQ or search a
// disassembly with find. A Diagnostic becomes "error: " plus its message.
std::string written(const TypedModule& m, SpirvOptions options) {
    auto out = write_spirv(m, options);
    if (auto* fault = std::get_if<Diagnostic>(&out)) return "error: " + fault->message;
    return disassembly(std::get<std::vector<std::uint32_t>>(out));
}

// An entry point is found only when both its name and its stage match. "fs" exists as a fragment
// function, so asking for it as a vertex entry still fails.
TEST(WgslSpirv, EntryPointByNameAndStage) {
    const TypedModule m = checked(kStages);
    EXPECT_EQ(written(m, {"fs", Stage::Vertex}), "error: no vertex entry point named fs");
    EXPECT_EQ(written(m, {"main", Stage::Compute}), "error: no compute entry point named main");
    const std::string compute = written(m, {"cs", Stage::Compute});
    EXPECT_NE(compute.find("OpEntryPoint GLCompute %2 \"cs\""), std::string::npos) << compute;
    EXPECT_NE(compute.find("OpExecutionMode %2 LocalSize 4 2 1"), std::string::npos) << compute;
    // The compute output holds only what cs reaches, so the vertex entry's name must not appear
    // anywhere in it.
    EXPECT_EQ(compute.find("\"vs\""), std::string::npos);  // only what the entry point reaches
    const std::string fragment = written(m, {"fs", Stage::Fragment});
    // A fragment entry gets the OriginUpperLeft mode. It gets DepthReplacing because FragOut
    // writes frag_depth.
    EXPECT_NE(fragment.find("OriginUpperLeft"), std::string::npos);
    EXPECT_NE(fragment.find("DepthReplacing"), std::string::npos);
}

// SpirvOptions takes the entry name and stage, then three bools. With all three set, the output
// gains a negated position y, OpName debug names, and a clamp on the fragment depth. Without them,
// none of these appear.
TEST(WgslSpirv, TheThreeFlags) {
    const TypedModule m = checked(kStages);
    const std::string plain = written(m, {"vs", Stage::Vertex});
    SpirvOptions all{"vs", Stage::Vertex, true, true, true};
    const std::string flagged = written(m, all);
    EXPECT_EQ(plain.find("OpFNegate"), std::string::npos);
    EXPECT_NE(flagged.find("OpFNegate"), std::string::npos);  // the position's y
    EXPECT_EQ(plain.find("OpName"), std::string::npos);
    for (const char* name : {"OpName %", "\"pos\"", "\"v\"", "\"w\"", "\"i\""}) EXPECT_NE(flagged.find(name), std::string::npos) << name;
    // The flat and linear interpolation decorations are looked for in the flagged vertex output,
    // where linear shows as NoPerspective.
    EXPECT_NE(flagged.find("Flat"), std::string::npos);
    EXPECT_NE(flagged.find("NoPerspective"), std::string::npos);
    // The same three flags are reused for the fragment entry, because the depth clamp can only
    // show where frag_depth is written.
    all.entry_point = "fs";
    all.stage = Stage::Fragment;
    EXPECT_EQ(written(m, {"fs", Stage::Fragment}).find("NClamp"), std::string::npos);
    EXPECT_NE(written(m, all).find("NClamp"), std::string::npos);  // the depth
}

// The probe renames "fn main(" to its run's entry name before it checks a text.
TEST(WgslSpirv, RenamedEntryPoints) {
    const std::string text =
        "@fragment fn main(@location(0) @interpolate(flat) v: vec4<f32>) -> @location(0) vec4<f32> {\n"
        "return v;\n"
        "}\n";
    std::string renamed = text;
    // The 8 replaced characters are exactly "fn main(". The opening parenthesis is put back so the
    // parameter list stays intact.
    renamed.replace(renamed.find("fn main("), 8, "fn p18f3c2a9b0d7e6c5(");
    // The shared hook writes and validates the renamed module the same way as every other module
    // the tests check.
    testing::expect_valid_wgsl(renamed);
    const TypedModule m = checked(renamed);
    // The renamed identifier must survive unchanged into the entry point's name string.
    EXPECT_NE(written(m, {"p18f3c2a9b0d7e6c5", Stage::Fragment}).find("\"p18f3c2a9b0d7e6c5\""), std::string::npos);
}

// Covers every resource kind in one module, using scattered groups and bindings. The private
// variable is not a resource, so 23 declarations should give 22 bindings.
TEST(WgslReflect, EveryResourceKindTheTranslatorBinds) {
    const TypedModule m = checked(
        "@group(0) @binding(0) var<uniform> cb0: array<vec4<u32>, 4096>;\n"
        "@group(0) @binding(999) var<uniform> swizzles: array<vec4<u32>, 2>;\n"
        "@group(0) @binding(600) var<storage, read> gm0: array<u32>;\n"
        "@group(0) @binding(601) var<storage, read_write> gm1: array<u32>;\n"
        "struct ImageBuffer { size: vec4<u32>, texels: array<u32> }\n"
        "@group(0) @binding(513) var<storage, read_write> imb1: ImageBuffer;\n"
        "@group(1) @binding(16) var tex0: texture_2d<f32>;\n"
        "@group(1) @binding(18) var tex1: texture_depth_2d;\n"
        "@group(1) @binding(20) var tex2: texture_1d<f32>;\n"
        "@group(1) @binding(22) var tex3: texture_3d<f32>;\n"
        "@group(1) @binding(24) var tex4: texture_depth_cube_array;\n"
        "@group(1) @binding(26) var tex5: texture_2d<i32>;\n"
        "@group(1) @binding(28) var tex6: texture_2d_array<f32>;\n"
        "@group(1) @binding(30) var tex7: texture_cube<f32>;\n"
        "@group(1) @binding(32) var tex8: texture_depth_2d_array;\n"
        "@group(1) @binding(34) var tex9: texture_depth_cube;\n"
        "@group(1) @binding(36) var tex10: texture_cube_array<f32>;\n"
        "@group(1) @binding(17) var smp0: sampler;\n"
        "@group(1) @binding(19) var smp1: sampler_comparison;\n"
        "@group(0) @binding(512) var img0: texture_storage_2d<rgba16float, write>;\n"
        "@group(0) @binding(514) var img1: texture_storage_2d_array<r32uint, read>;\n"
        "@group(0) @binding(515) var img2: texture_storage_2d<r32float, read_write>;\n"
        "@group(0) @binding(516) var img3: texture_storage_2d<r32sint, atomic>;\n"
        "var<private> not_a_resource: u32;\n");
    // One expected binding. For buffers and samplers, dim, arrayed and sample_type are filler
    // values (D2, false, F32) that the loop never compares.
    struct Row {
        const char* name;
        std::uint32_t group, binding;
        ResourceClass kind;
        AddressSpace space;
        Access access;
        TextureDim dim;
        bool arrayed;
        TypeKind sample_type;
    };
    using RC = ResourceClass;
    using AS = AddressSpace;
    using D = TextureDim;
    // Rows follow the declaration order in the source. Because the loop compares by index,
    // resource_bindings must return bindings in that order and not sorted by group or binding.
    const Row rows[] = {
        {"cb0", 0, 0, RC::Buffer, AS::Uniform, Access::Read, D::D2, false, TypeKind::F32},
        {"swizzles", 0, 999, RC::Buffer, AS::Uniform, Access::Read, D::D2, false, TypeKind::F32},
        {"gm0", 0, 600, RC::Buffer, AS::Storage, Access::Read, D::D2, false, TypeKind::F32},
        {"gm1", 0, 601, RC::Buffer, AS::Storage, Access::ReadWrite, D::D2, false, TypeKind::F32},
        {"imb1", 0, 513, RC::Buffer, AS::Storage, Access::ReadWrite, D::D2, false, TypeKind::F32},
        {"tex0", 1, 16, RC::SampledTexture, AS::Handle, Access::Read, D::D2, false, TypeKind::F32},
        {"tex1", 1, 18, RC::DepthTexture, AS::Handle, Access::Read, D::D2, false, TypeKind::F32},
        {"tex2", 1, 20, RC::SampledTexture, AS::Handle, Access::Read, D::D1, false, TypeKind::F32},
        {"tex3", 1, 22, RC::SampledTexture, AS::Handle, Access::Read, D::D3, false, TypeKind::F32},
        {"tex4", 1, 24, RC::DepthTexture, AS::Handle, Access::Read, D::CubeArray, true, TypeKind::F32},
        {"tex5", 1, 26, RC::SampledTexture, AS::Handle, Access::Read, D::D2, false, TypeKind::I32},
        {"tex6", 1, 28, RC::SampledTexture, AS::Handle, Access::Read, D::D2Array, true, TypeKind::F32},
        {"tex7", 1, 30, RC::SampledTexture, AS::Handle, Access::Read, D::Cube, false, TypeKind::F32},
        {"tex8", 1, 32, RC::DepthTexture, AS::Handle, Access::Read, D::D2Array, true, TypeKind::F32},
        {"tex9", 1, 34, RC::DepthTexture, AS::Handle, Access::Read, D::Cube, false, TypeKind::F32},
        {"tex10", 1, 36, RC::SampledTexture, AS::Handle, Access::Read, D::CubeArray, true, TypeKind::F32},
        {"smp0", 1, 17, RC::Sampler, AS::Handle, Access::Read, D::D2, false, TypeKind::F32},
        {"smp1", 1, 19, RC::ComparisonSampler, AS::Handle, Access::Read, D::D2, false, TypeKind::F32},
        {"img0", 0, 512, RC::StorageTexture, AS::Handle, Access::Write, D::D2, false, TypeKind::F32},
        {"img1", 0, 514, RC::StorageTexture, AS::Handle, Access::Read, D::D2Array, true, TypeKind::F32},
        {"img2", 0, 515, RC::StorageTexture, AS::Handle, Access::ReadWrite, D::D2, false, TypeKind::F32},
        {"img3", 0, 516, RC::StorageTexture, AS::Handle, Access::Atomic, D::D2, false, TypeKind::F32},
    };
    const std::vector<ResourceBinding> bindings = resource_bindings(m);
    // ASSERT rather than EXPECT, so that a short result stops the test before the loop and the
    // fixed indices below read past its end.
    ASSERT_EQ(bindings.size(), std::size(rows));
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const ResourceBinding& b = bindings[i];
        const Row& r = rows[i];
        EXPECT_EQ(b.name, r.name);
        EXPECT_EQ(b.group, r.group) << r.name;
        EXPECT_EQ(b.binding, r.binding) << r.name;
        EXPECT_EQ(b.kind, r.kind) << r.name;
        EXPECT_EQ(b.space, r.space) << r.name;
        EXPECT_EQ(b.access, r.access) << r.name;
        // Buffers and both sampler kinds carry no texture shape, so only name, location, kind,
        // space and access are compared for them.
        if (r.kind == RC::Buffer || r.kind == RC::Sampler || r.kind == RC::ComparisonSampler) continue;
        EXPECT_EQ(b.dim, r.dim) << r.name;
        EXPECT_EQ(b.arrayed, r.arrayed) << r.name;
        // Only sampled textures have their sample type compared. Depth and storage textures keep
        // the filler F32 in their rows.
        if (r.kind == RC::SampledTexture) {
            EXPECT_EQ(b.sample_type, r.sample_type) << r.name;
        }
    }
    // Index 18 is img0 and index 21 is img3: 5 buffers, 11 textures and 2 samplers come before the
    // storage textures. This checks that formats are kept for the first and the last of them.
    EXPECT_EQ(bindings[18].format, TexelFormat::rgba16float);
    EXPECT_EQ(bindings[21].format, TexelFormat::r32sint);
}

}  // namespace
}  // namespace vantorel::wgsl
