/*
 * Lists the module's bindable resources by collecting pointers to its globals and ordering them by
 * their decl value. Each global that has both a group and a binding becomes a ResourceBinding,
 * classified from its type in module.types.
 */
#include "wgsl/reflect.hpp"

#include <algorithm>

namespace vantorel::wgsl {

std::vector<ResourceBinding> resource_bindings(const TypedModule& module) {
    std::vector<const GlobalVar*> declared;
    for (const GlobalVar& global : module.globals) declared.push_back(&global);
    // Sorting pointers leaves module.globals untouched, and the output follows decl order rather
    // than storage order.
    std::sort(declared.begin(), declared.end(), [](const GlobalVar* a, const GlobalVar* b) { return a->decl < b->decl; });
    std::vector<ResourceBinding> out;
    for (const GlobalVar* g : declared) {
        const GlobalVar& global = *g;
        // A global missing either attribute is left out, even if the other one is present.
        if (!global.group || !global.binding) continue;
        ResourceBinding r;
        r.group = *global.group;
        r.binding = *global.binding;
        r.name = global.name;
        r.space = global.space;
        r.access = global.access;
        const Type& t = module.types[global.type];
        // Every type that is not a sampler or texture is reported as a buffer, and space carries
        // the uniform or storage distinction.
        switch (t.kind) {
        case TypeKind::Sampler: r.kind = ResourceClass::Sampler; break;
        case TypeKind::SamplerComparison: r.kind = ResourceClass::ComparisonSampler; break;
        case TypeKind::Texture:
            r.dim = t.dim;
            // Only 2D-array and cube-array textures count as arrayed, and depth-multisampled
            // textures also count as multisampled.
            r.arrayed = t.dim == TextureDim::D2Array || t.dim == TextureDim::CubeArray;
            r.multisampled = t.texture == TextureKind::Multisampled || t.texture == TextureKind::DepthMultisampled;
            switch (t.texture) {
            case TextureKind::Sampled: case TextureKind::Multisampled:
                r.kind = ResourceClass::SampledTexture;
                r.sample_type = module.types[t.element].kind;
                break;
            case TextureKind::Depth: case TextureKind::DepthMultisampled: r.kind = ResourceClass::DepthTexture; break;
            case TextureKind::Storage:
                r.kind = ResourceClass::StorageTexture;
                r.format = t.format;
                // The texture type's access replaces the variable's access copied above.
                r.access = t.access;
                break;
            }
            break;
        default: r.kind = ResourceClass::Buffer; break;
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace vantorel::wgsl
