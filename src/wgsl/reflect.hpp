// The resource bindings of a checked module: every module-scope variable with
// @group and @binding, in declaration order, with what kind of resource it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wgsl/typed_module.hpp"

namespace vantorel::wgsl {

enum class ResourceClass : std::uint8_t { Buffer, Sampler, ComparisonSampler, SampledTexture, DepthTexture, StorageTexture };

struct ResourceBinding {
    std::uint32_t group = 0;
    std::uint32_t binding = 0;
    std::string name;
    AddressSpace space = AddressSpace::Uniform;  // uniform, storage or handle
    Access access = Access::Read;                // storage buffers and storage textures
    ResourceClass kind = ResourceClass::Buffer;
    // Textures.
    TextureDim dim = TextureDim::D2;
    bool arrayed = false;
    bool multisampled = false;
    TypeKind sample_type = TypeKind::F32;  // sampled textures: F32, I32 or U32
    TexelFormat format = TexelFormat::rgba8unorm;  // storage textures
};

std::vector<ResourceBinding> resource_bindings(const TypedModule& module);

}  // namespace vantorel::wgsl
