// WGSL types, interned: every distinct type has one `TypeId` in a module's
// `TypeTable`, so that types compare by their id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wgsl/source.hpp"

namespace vantorel::wgsl {

using TypeId = std::uint32_t;

enum class TypeKind : std::uint8_t {
    Void, Bool, AbstractInt, AbstractFloat, I32, U32, F32,
    Vector, Matrix, Array, Atomic, Struct, Pointer, Sampler, SamplerComparison, Texture,
};

enum class AddressSpace : std::uint8_t { Function, Private, Workgroup, Uniform, Storage, Handle };
enum class Access : std::uint8_t { Read, Write, ReadWrite, Atomic };
enum class TextureKind : std::uint8_t { Sampled, Depth, Storage, Multisampled, DepthMultisampled };
enum class TextureDim : std::uint8_t { D1, D2, D2Array, D3, Cube, CubeArray };

// X(name, channel type): the texel formats of storage textures.
#define VANTOREL_WGSL_TEXEL_FORMATS(X)                                                                         \
    X(rgba8unorm, F32) X(rgba8snorm, F32) X(rgba8uint, U32) X(rgba8sint, I32) X(rgba16uint, U32)                \
    X(rgba16sint, I32) X(rgba16float, F32) X(r32uint, U32) X(r32sint, I32) X(r32float, F32) X(rg32uint, U32)    \
    X(rg32sint, I32) X(rg32float, F32) X(rgba32uint, U32) X(rgba32sint, I32) X(rgba32float, F32)                \
    X(bgra8unorm, F32)

enum class TexelFormat : std::uint8_t {
#define VANTOREL_WGSL_FORMAT(name, channel) name,
    VANTOREL_WGSL_TEXEL_FORMATS(VANTOREL_WGSL_FORMAT)
#undef VANTOREL_WGSL_FORMAT
};

std::optional<TexelFormat> texel_format(std::string_view name);
std::string_view texel_format_name(TexelFormat format);

struct Type {
    TypeKind kind = TypeKind::Void;
    std::uint8_t size = 0;     // vector width, matrix columns
    std::uint8_t rows = 0;     // matrix rows
    TypeId element = 0;        // vector, matrix, array, atomic and pointer element; sampled type of textures
    std::uint32_t count = 0;   // array length; 0 for a runtime-sized array
    std::uint32_t index = 0;   // struct number
    AddressSpace space = AddressSpace::Function;  // pointers
    Access access = Access::Read;                 // pointers, storage textures
    TextureKind texture = TextureKind::Sampled;
    TextureDim dim = TextureDim::D1;
    TexelFormat format = TexelFormat::rgba8unorm;

    bool operator==(const Type&) const = default;
};

struct StructMember {
    std::string name;
    TypeId type = 0;
    Span span;                   // the member's name
    std::uint32_t member = 0;    // index into the syntax tree's members
};

struct StructType {
    std::string name;
    std::vector<StructMember> members;
};

class TypeTable {
public:
    TypeTable();

    TypeId intern(const Type& type);
    const Type& operator[](TypeId id) const { return types_[id]; }
    std::size_t size() const { return types_.size(); }

    TypeId add_struct(StructType type);
    const StructType& structure(TypeId id) const { return structs_[types_[id].index]; }

    TypeId void_type() const { return 0; }
    TypeId bool_type() const { return 1; }
    TypeId abstract_int() const { return 2; }
    TypeId abstract_float() const { return 3; }
    TypeId i32() const { return 4; }
    TypeId u32() const { return 5; }
    TypeId f32() const { return 6; }
    TypeId scalar(TypeKind kind);
    TypeId vector(std::uint8_t size, TypeId element);
    TypeId array(TypeId element, std::uint32_t count);
    TypeId pointer(AddressSpace space, TypeId element, Access access);

    // The name as WGSL writes it: "vec4<f32>", "abstract-int", "ptr<storage, u32, read_write>".
    std::string name(TypeId id) const;

    // Queries on one type.
    bool is_scalar(TypeId id) const;
    bool is_integer_scalar(TypeId id) const;   // i32, u32, abstract-int
    bool is_float_scalar(TypeId id) const;     // f32, abstract-float
    bool is_numeric_scalar(TypeId id) const;
    bool is_abstract(TypeId id) const;         // abstract scalars and vectors or arrays of them
    TypeId element_scalar(TypeId id) const;    // the scalar of a scalar, vector or matrix
    bool contains_atomic(TypeId id) const;
    bool contains_runtime_array(TypeId id) const;
    bool is_constructible(TypeId id) const;
    // The same shape with another scalar (vector of the new scalar, or the scalar).
    TypeId with_scalar(TypeId shape, TypeId scalar);
    // The concrete type an abstract type becomes by default.
    TypeId concretize(TypeId id);

private:
    struct Hash {
        std::size_t operator()(const Type& t) const;
    };
    std::vector<Type> types_;
    std::vector<StructType> structs_;
    std::unordered_map<Type, TypeId, Hash> ids_;
};

std::string_view address_space_name(AddressSpace space);
std::string_view access_name(Access access);

}  // namespace vantorel::wgsl
