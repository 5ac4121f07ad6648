/*
 * Keeps the type table: intern stores each distinct non-struct Type once, keyed on all of its
 * fields through Hash, and gives equal types the same TypeId. add_struct instead appends a new
 * struct and returns a new id on every call. The builders for scalars, vectors, arrays and
 * pointers fill a Type and pass it through intern, so callers can compare types by id. The queries
 * read types_ and structs_ by id and recurse through element types, while with_scalar and
 * concretize may intern new types as they recurse. The name helpers map enum values to WGSL
 * spelling by indexing tables laid out in enum order.
 */
#include "wgsl/types.hpp"

#include <fmt/format.h>

namespace vantorel::wgsl {
namespace {

struct FormatRow {
    std::string_view name;
    TexelFormat format;
};

// One row per texel format, in the macro's order, so a TexelFormat's value is also its row index;
// texel_format_name depends on that.
constexpr FormatRow kFormats[] = {
#define VANTOREL_WGSL_FORMAT(name, channel) {#name, TexelFormat::name},
    VANTOREL_WGSL_TEXEL_FORMATS(VANTOREL_WGSL_FORMAT)
#undef VANTOREL_WGSL_FORMAT
};

std::string_view texture_prefix(TextureKind kind) {
    switch (kind) {
    case TextureKind::Sampled: return "texture_";
    case TextureKind::Depth: return "texture_depth_";
    case TextureKind::Storage: return "texture_storage_";
    case TextureKind::Multisampled: return "texture_multisampled_";
    case TextureKind::DepthMultisampled: return "texture_depth_multisampled_";
    }
    // Reached only for a value outside the enum; the plain sampled prefix is the fallback.
    return "texture_";
}

std::string_view dim_name(TextureDim dim) {
    switch (dim) {
    case TextureDim::D1: return "1d";
    case TextureDim::D2: return "2d";
    case TextureDim::D2Array: return "2d_array";
    case TextureDim::D3: return "3d";
    case TextureDim::Cube: return "cube";
    case TextureDim::CubeArray: return "cube_array";
    }
    return "2d";
}

}  // namespace

std::optional<TexelFormat> texel_format(std::string_view name) {
    // A linear search over the rows; a name not in the table gives nullopt.
    for (const FormatRow& row : kFormats)
        if (row.name == name) return row.format;
    return std::nullopt;
}

std::string_view texel_format_name(TexelFormat format) { return kFormats[std::size_t(format)].name; }

std::string_view address_space_name(AddressSpace space) {
    // Indexed by the enum's value, so this order must match AddressSpace: Function, Private,
    // Workgroup, Uniform, Storage, Handle.
    constexpr std::string_view names[] = {"function", "private", "workgroup", "uniform", "storage", "handle"};
    return names[std::size_t(space)];
}

std::string_view access_name(Access access) {
    constexpr std::string_view names[] = {"read", "write", "read_write", "atomic"};
    return names[std::size_t(access)];
}

std::size_t TypeTable::Hash::operator()(const Type& t) const {
    // Starts from the kind and folds in every other field, each step multiplying by 1000003 and
    // XORing the next, so Types equal under the defaulted operator== always hash alike.
    std::size_t h = std::size_t(t.kind);
    for (std::size_t part : {std::size_t(t.size), std::size_t(t.rows), std::size_t(t.element), std::size_t(t.count),
                             std::size_t(t.index), std::size_t(t.space), std::size_t(t.access), std::size_t(t.texture),
                             std::size_t(t.dim), std::size_t(t.format)})
        h = h * 1000003u ^ part;
    return h;
}

// Interns the seven scalars in this order so they get ids 0 to 6, the fixed ids that void_type()
// through f32() return.
TypeTable::TypeTable() {
    for (TypeKind kind : {TypeKind::Void, TypeKind::Bool, TypeKind::AbstractInt, TypeKind::AbstractFloat, TypeKind::I32,
                          TypeKind::U32, TypeKind::F32}) {
        Type type;
        type.kind = kind;
        intern(type);
    }
}

TypeId TypeTable::intern(const Type& type) {
    // Structs are neither looked up nor recorded in ids_; their ids stay distinct because
    // add_struct gives each one a new index.
    if (type.kind != TypeKind::Struct) {
        const auto it = ids_.find(type);
        if (it != ids_.end()) return it->second;
    }
    types_.push_back(type);
    // The new id is the slot just appended; existing ids keep their values because types_ only
    // grows.
    const TypeId id = TypeId(types_.size() - 1);
    if (type.kind != TypeKind::Struct) ids_.emplace(type, id);
    return id;
}

TypeId TypeTable::add_struct(StructType type) {
    // The struct is stored first so that t.index names its slot. Its TypeId and its index in
    // structs_ are separate numbers.
    structs_.push_back(std::move(type));
    Type t;
    t.kind = TypeKind::Struct;
    t.index = std::uint32_t(structs_.size() - 1);
    return intern(t);
}

TypeId TypeTable::scalar(TypeKind kind) {
    Type t;
    t.kind = kind;
    return intern(t);
}

TypeId TypeTable::vector(std::uint8_t size, TypeId element) {
    Type t;
    t.kind = TypeKind::Vector;
    t.size = size;
    t.element = element;
    return intern(t);
}

TypeId TypeTable::array(TypeId element, std::uint32_t count) {
    Type t;
    t.kind = TypeKind::Array;
    t.element = element;
    t.count = count;
    return intern(t);
}

TypeId TypeTable::pointer(AddressSpace space, TypeId element, Access access) {
    Type t;
    t.kind = TypeKind::Pointer;
    t.space = space;
    t.element = element;
    t.access = access;
    return intern(t);
}

std::string TypeTable::name(TypeId id) const {
    const Type& t = types_[id];
    switch (t.kind) {
    case TypeKind::Void: return "void";
    case TypeKind::Bool: return "bool";
    case TypeKind::AbstractInt: return "abstract-int";
    case TypeKind::AbstractFloat: return "abstract-float";
    case TypeKind::I32: return "i32";
    case TypeKind::U32: return "u32";
    case TypeKind::F32: return "f32";
    case TypeKind::Vector: return fmt::format("vec{}<{}>", t.size, name(t.element));
    case TypeKind::Matrix: return fmt::format("mat{}x{}<{}>", t.size, t.rows, name(t.element));
    case TypeKind::Array:
        // A count of 0 marks a runtime-sized array, which prints without a length, as in
        // array<u32>.
        return t.count ? fmt::format("array<{}, {}>", name(t.element), t.count) : fmt::format("array<{}>", name(t.element));
    case TypeKind::Atomic: return fmt::format("atomic<{}>", name(t.element));
    case TypeKind::Struct: return structs_[t.index].name;
    case TypeKind::Pointer:
        return fmt::format("ptr<{}, {}, {}>", address_space_name(t.space), name(t.element), access_name(t.access));
    case TypeKind::Sampler: return "sampler";
    case TypeKind::SamplerComparison: return "sampler_comparison";
    case TypeKind::Texture:
        // Storage textures print their format and access instead of a sampled type, and depth
        // textures print neither, as in texture_depth_2d.
        if (t.texture == TextureKind::Storage)
            return fmt::format("texture_storage_{}<{}, {}>", dim_name(t.dim), texel_format_name(t.format), access_name(t.access));
        if (t.texture == TextureKind::Depth || t.texture == TextureKind::DepthMultisampled)
            return fmt::format("{}{}", texture_prefix(t.texture), dim_name(t.dim));
        return fmt::format("{}{}<{}>", texture_prefix(t.texture), dim_name(t.dim), name(t.element));
    }
    return "?";
}

bool TypeTable::is_scalar(TypeId id) const {
    const TypeKind k = types_[id].kind;
    return k == TypeKind::Bool || k == TypeKind::AbstractInt || k == TypeKind::AbstractFloat || k == TypeKind::I32 ||
           k == TypeKind::U32 || k == TypeKind::F32;
}

bool TypeTable::is_integer_scalar(TypeId id) const {
    const TypeKind k = types_[id].kind;
    return k == TypeKind::I32 || k == TypeKind::U32 || k == TypeKind::AbstractInt;
}

bool TypeTable::is_float_scalar(TypeId id) const {
    const TypeKind k = types_[id].kind;
    return k == TypeKind::F32 || k == TypeKind::AbstractFloat;
}

bool TypeTable::is_numeric_scalar(TypeId id) const { return is_integer_scalar(id) || is_float_scalar(id); }

bool TypeTable::is_abstract(TypeId id) const {
    const Type& t = types_[id];
    switch (t.kind) {
    case TypeKind::AbstractInt: case TypeKind::AbstractFloat: return true;
    // Vectors, matrices and arrays take their abstractness from the element; atomics, pointers and
    // structs are never abstract here.
    case TypeKind::Vector: case TypeKind::Matrix: case TypeKind::Array: return is_abstract(t.element);
    default: return false;
    }
}

TypeId TypeTable::element_scalar(TypeId id) const {
    const Type& t = types_[id];
    // Arrays and every other kind return their own id, not their element.
    if (t.kind == TypeKind::Vector || t.kind == TypeKind::Matrix) return t.element;
    return id;
}

bool TypeTable::contains_atomic(TypeId id) const {
    const Type& t = types_[id];
    if (t.kind == TypeKind::Atomic) return true;
    if (t.kind == TypeKind::Array) return contains_atomic(t.element);
    if (t.kind == TypeKind::Struct) {
        for (const StructMember& m : structs_[t.index].members)
            if (contains_atomic(m.type)) return true;
    }
    return false;
}

bool TypeTable::contains_runtime_array(TypeId id) const {
    const Type& t = types_[id];
    // Found at any depth: array<array<u32>, 4> and a struct with a member that holds a runtime
    // array both count.
    if (t.kind == TypeKind::Array) return t.count == 0 || contains_runtime_array(t.element);
    if (t.kind == TypeKind::Struct) {
        for (const StructMember& m : structs_[t.index].members)
            if (contains_runtime_array(m.type)) return true;
    }
    return false;
}

bool TypeTable::is_constructible(TypeId id) const {
    const Type& t = types_[id];
    switch (t.kind) {
    case TypeKind::Bool: case TypeKind::AbstractInt: case TypeKind::AbstractFloat: case TypeKind::I32: case TypeKind::U32:
    case TypeKind::F32: case TypeKind::Vector: case TypeKind::Matrix:
        return true;
    // Runtime-sized arrays are never constructible. A struct needs every member to be
    // constructible, so a struct with no members is.
    case TypeKind::Array: return t.count != 0 && is_constructible(t.element);
    case TypeKind::Struct:
        for (const StructMember& m : structs_[t.index].members)
            if (!is_constructible(m.type)) return false;
        return true;
    default: return false;
    }
}

TypeId TypeTable::with_scalar(TypeId shape, TypeId scalar_type) {
    // Copied rather than referenced, because vector() and intern() may append to types_ and move
    // its storage, which would leave a reference dangling.
    const Type t = types_[shape];
    if (t.kind == TypeKind::Vector) return vector(t.size, scalar_type);
    // A matrix keeps its columns and rows and changes only the element: mat2x3<abstract-float>
    // with f32 gives mat2x3<f32>.
    if (t.kind == TypeKind::Matrix) {
        Type m = t;
        m.element = scalar_type;
        return intern(m);
    }
    // Any other shape, arrays included, gives the scalar itself.
    return scalar_type;
}

TypeId TypeTable::concretize(TypeId id) {
    // Copied for the same reason as in with_scalar: the recursive calls intern new types.
    const Type t = types_[id];
    switch (t.kind) {
    case TypeKind::AbstractInt: return i32();
    case TypeKind::AbstractFloat: return f32();
    // vec3<abstract-int> concretizes its element to i32, and with_scalar then builds vec3<i32>;
    // array<abstract-float, 4> becomes array<f32, 4> with its count kept.
    case TypeKind::Vector: case TypeKind::Matrix: return with_scalar(id, concretize(t.element));
    case TypeKind::Array: return array(concretize(t.element), t.count);
    default: return id;
    }
}

}  // namespace vantorel::wgsl
