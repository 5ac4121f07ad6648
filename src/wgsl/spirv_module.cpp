// The SPIR-V module around the functions: types with and without explicit
// layout, constants, global variables with their decorations, the entry point
// with its execution modes, and the sections in the order SPIR-V lays them out.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "wgsl/layout.hpp"
#include "wgsl/spirv_writer.hpp"

namespace vantorel::wgsl {

void put(Words& words, spv::Op op, std::initializer_list<std::uint32_t> operands) {
    words.push_back(std::uint32_t(operands.size() + 1) << 16 | std::uint32_t(op));
    words.insert(words.end(), operands.begin(), operands.end());
}

void put(Words& words, spv::Op op, const Words& operands) {
    words.push_back(std::uint32_t(operands.size() + 1) << 16 | std::uint32_t(op));
    words.insert(words.end(), operands.begin(), operands.end());
}

void put_string(Words& words, std::string_view text) {
    const std::size_t count = text.size() / 4 + 1;
    const std::size_t at = words.size();
    words.resize(at + count, 0);
    // Packs the bytes little-endian inside each word: byte i lands in word i / 4 at bit 8 * (i %
    // 4). The cast through uint8_t stops a char above 0x7f from sign-extending into the word's
    // other bytes.
    for (std::size_t i = 0; i < text.size(); ++i) words[at + i / 4] |= std::uint32_t(std::uint8_t(text[i])) << (8 * (i % 4));
}

namespace {

// Appends an instruction whose operands end with a literal string and more ids.
void put_named(Words& words, spv::Op op, const Words& before, std::string_view text, const Words& after) {
    // The operand order is the ids in `before`, then the padded string, then the ids in `after`.
    // OpEntryPoint and OpExtInstImport need exactly this shape.
    Words operands = before;
    put_string(operands, text);
    operands.insert(operands.end(), after.begin(), after.end());
    put(words, op, operands);
}

// Arrayed dimensions map to their base dimension. image_type sets the arrayed flag separately. The
// return after the switch covers values outside the enumerators.
spv::Dim dim_of(TextureDim dim) {
    switch (dim) {
    case TextureDim::D1: return spv::Dim1D;
    case TextureDim::D2: case TextureDim::D2Array: return spv::Dim2D;
    case TextureDim::D3: return spv::Dim3D;
    case TextureDim::Cube: case TextureDim::CubeArray: return spv::DimCube;
    }
    return spv::Dim2D;
}

// Storage texel formats paired with their SPIR-V image formats. image_type searches this table
// linearly and turns `extended` into a capability.
struct FormatRow {
    TexelFormat format;
    spv::ImageFormat spirv;
    bool extended;  // needs StorageImageExtendedFormats
};
constexpr FormatRow kFormats[] = {
    {TexelFormat::rgba8unorm, spv::ImageFormatRgba8, false},     {TexelFormat::rgba8snorm, spv::ImageFormatRgba8Snorm, false},
    {TexelFormat::rgba8uint, spv::ImageFormatRgba8ui, false},    {TexelFormat::rgba8sint, spv::ImageFormatRgba8i, false},
    {TexelFormat::rgba16uint, spv::ImageFormatRgba16ui, false},  {TexelFormat::rgba16sint, spv::ImageFormatRgba16i, false},
    {TexelFormat::rgba16float, spv::ImageFormatRgba16f, false},  {TexelFormat::r32uint, spv::ImageFormatR32ui, false},
    {TexelFormat::r32sint, spv::ImageFormatR32i, false},         {TexelFormat::r32float, spv::ImageFormatR32f, false},
    {TexelFormat::rg32uint, spv::ImageFormatRg32ui, true},       {TexelFormat::rg32sint, spv::ImageFormatRg32i, true},
    {TexelFormat::rg32float, spv::ImageFormatRg32f, true},       {TexelFormat::rgba32uint, spv::ImageFormatRgba32ui, false},
    {TexelFormat::rgba32sint, spv::ImageFormatRgba32i, false},   {TexelFormat::rgba32float, spv::ImageFormatRgba32f, false},
    // bgra8unorm has no SPIR-V format: the image is read and written without one.
    {TexelFormat::bgra8unorm, spv::ImageFormatUnknown, false},
};

}  // namespace

// global_of_decl_ maps each declaration index to the position of its module-scope global in
// m_.globals. Declarations that are not globals stay kNone.
SpirvWriter::SpirvWriter(const TypedModule& module, const SpirvOptions& options)
    : m_(module), options_(options), types_(module.types) {
    global_of_decl_.assign(m_.tree.decls.size(), kNone);
    for (std::uint32_t g = 0; g < m_.globals.size(); ++g) global_of_decl_[m_.globals[g].decl] = g;
}

// Only the first failure is kept and later calls do nothing, so the diagnostic reports the
// earliest problem. Callers keep running and check failed() to stop.
void SpirvWriter::fail(Span span, std::string message) {
    if (!error_) error_ = Diagnostic{std::move(message), span, "not written", {}};
}

std::uint32_t SpirvWriter::global_of_decl(std::uint32_t decl) const { return global_of_decl_[decl]; }

// Storage buffers use the StorageBuffer class. Handle variables (textures and samplers) use
// UniformConstant.
spv::StorageClass SpirvWriter::storage_class(AddressSpace space) {
    switch (space) {
    case AddressSpace::Function: return spv::StorageClassFunction;
    case AddressSpace::Private: return spv::StorageClassPrivate;
    case AddressSpace::Workgroup: return spv::StorageClassWorkgroup;
    case AddressSpace::Uniform: return spv::StorageClassUniform;
    case AddressSpace::Storage: return spv::StorageClassStorageBuffer;
    case AddressSpace::Handle: return spv::StorageClassUniformConstant;
    }
    return spv::StorageClassFunction;
}

// Explicit layout means Offset, ArrayStride and MatrixStride decorations. It is used only for
// uniform and storage buffers.
SpirvWriter::Layout SpirvWriter::layout_of_space(AddressSpace space) {
    return space == AddressSpace::Uniform || space == AddressSpace::Storage ? Layout::Explicit : Layout::Plain;
}

// Ids start at 1 from fresh(), so 0 marks "not emitted yet". The void type is created at most
// once.
Id SpirvWriter::void_id() {
    if (!void_) {
        void_ = fresh();
        put(globals_, spv::OpTypeVoid, {void_});
    }
    return void_;
}

Id SpirvWriter::sampler_type() {
    if (!sampler_) {
        sampler_ = fresh();
        put(globals_, spv::OpTypeSampler, {sampler_});
    }
    return sampler_;
}

// Results are cached by (type, layout). Element and member types are resolved before the fresh id
// is drawn, so their instructions come earlier in globals_ than the type that names them.
Id SpirvWriter::type_id(TypeId type, Layout layout) {
    const Type t = types_[type];
    // Only arrays and structs differ by layout.
    if (t.kind != TypeKind::Array && t.kind != TypeKind::Struct) layout = Layout::Plain;
    // An atomic is emitted as its element type and adds no cache entry of its own.
    if (t.kind == TypeKind::Atomic) return type_id(t.element);
    const auto key = std::make_pair(type, layout);
    if (const auto it = type_ids_.find(key); it != type_ids_.end()) return it->second;
    Id id = 0;
    switch (t.kind) {
    case TypeKind::Void: id = void_id(); break;
    case TypeKind::Bool: put(globals_, spv::OpTypeBool, {id = fresh()}); break;
    // Abstract numeric types become concrete 32-bit types: AbstractInt becomes signed i32 and
    // AbstractFloat becomes f32.
    case TypeKind::I32: case TypeKind::AbstractInt: put(globals_, spv::OpTypeInt, {id = fresh(), 32, 1}); break;
    case TypeKind::U32: put(globals_, spv::OpTypeInt, {id = fresh(), 32, 0}); break;
    case TypeKind::F32: case TypeKind::AbstractFloat: put(globals_, spv::OpTypeFloat, {id = fresh(), 32}); break;
    case TypeKind::Vector: {
        const Id element = type_id(t.element);
        put(globals_, spv::OpTypeVector, {id = fresh(), element, t.size});
        break;
    }
    case TypeKind::Matrix: {
        // The column type is a vector of `rows` elements, and `size` is the column count. For
        // example, a 4-column, 3-row matrix gives a vec3 column type and 4 columns.
        const Id column = type_id(types_.vector(t.rows, t.element));
        put(globals_, spv::OpTypeMatrix, {id = fresh(), column, t.size});
        break;
    }
    case TypeKind::Array: {
        // The element keeps the array's layout, so an array of structs inside a buffer refers to
        // the struct's explicit twin.
        const Id element = type_id(t.element, layout);
        // A count of 0 means a runtime-sized array. Its length comes from the buffer at run time.
        if (t.count) {
            const Id length = constant_u32(t.count);
            put(globals_, spv::OpTypeArray, {id = fresh(), element, length});
        } else {
            put(globals_, spv::OpTypeRuntimeArray, {id = fresh(), element});
        }
        if (layout == Layout::Explicit) decorate(id, spv::DecorationArrayStride, {std::uint32_t(layout_of(types_, type).stride)});
        break;
    }
    case TypeKind::Struct: id = emit_struct(type, layout); break;
    case TypeKind::Sampler: case TypeKind::SamplerComparison: id = sampler_type(); break;
    case TypeKind::Texture: id = image_type(type); break;
    // The failure result 0 is not cached.
    default:
        fail(Span{}, fmt::format("{} has no SPIR-V type", types_.name(type)));
        return 0;
    }
    type_ids_[key] = id;
    return id;
}

// Each call emits a new struct. type_id caches the Plain and Explicit variants, and block_type
// caches its own separate explicit copy. Member types are resolved first, so the struct's id is
// higher than theirs.
Id SpirvWriter::emit_struct(TypeId type, Layout layout) {
    Words operands;
    const auto& members = types_.structure(type).members;
    for (const StructMember& member : members) operands.push_back(type_id(member.type, layout));
    const Id id = fresh();
    operands.insert(operands.begin(), id);
    put(globals_, spv::OpTypeStruct, operands);
    if (layout == Layout::Explicit) {
        const std::vector<std::uint64_t> offsets = member_offsets(types_, type);
        // Each explicit member gets an Offset from member_offsets. A matrix member, or an array of
        // matrices after peeling the array levels, also gets ColMajor and its column stride.
        for (std::uint32_t i = 0; i < members.size(); ++i) {
            decorate_member(id, i, spv::DecorationOffset, {std::uint32_t(offsets[i])});
            TypeId inner = members[i].type;
            while (types_[inner].kind == TypeKind::Array) inner = types_[inner].element;
            if (types_[inner].kind == TypeKind::Matrix) {
                decorate_member(id, i, spv::DecorationColMajor);
                decorate_member(id, i, spv::DecorationMatrixStride, {std::uint32_t(layout_of(types_, inner).stride)});
            }
        }
    }
    return id;
}

// `wrapped` is set on every call, cache hits included, because it depends only on whether the
// store type is a struct.
Id SpirvWriter::block_type(TypeId type, bool& wrapped) {
    wrapped = types_[type].kind != TypeKind::Struct;
    if (const auto it = block_types_.find(type); it != block_types_.end()) return it->second;
    Id id = 0;
    // A non-struct store type, such as array<u32> or a single f32, goes into a one-member struct
    // at offset 0. Accesses then go through member 0, which is what GlobalInfo::wrapped records.
    if (wrapped) {
        id = fresh();
        const Id inner = type_id(type, Layout::Explicit);
        put(globals_, spv::OpTypeStruct, {id, inner});
        decorate_member(id, 0, spv::DecorationOffset, {0});
        TypeId element = type;
        while (types_[element].kind == TypeKind::Array) element = types_[element].element;
        if (types_[element].kind == TypeKind::Matrix) {
            decorate_member(id, 0, spv::DecorationColMajor);
            decorate_member(id, 0, spv::DecorationMatrixStride, {std::uint32_t(layout_of(types_, element).stride)});
        }
    } else {
        // A twin of the struct's explicit type of its own, so that the Block
        // decoration never lands on a struct that another buffer struct holds.
        id = emit_struct(type, Layout::Explicit);
    }
    // Block marks the type as the interface type of a uniform or storage buffer.
    decorate(id, spv::DecorationBlock);
    block_types_[type] = id;
    return id;
}

// Pointer types are cached by storage class and pointee id, so each pair is declared once.
Id SpirvWriter::pointer_type(spv::StorageClass storage, Id pointee) {
    const auto key = std::make_pair(std::uint32_t(storage), pointee);
    if (const auto it = pointer_types_.find(key); it != pointer_types_.end()) return it->second;
    const Id id = fresh();
    put(globals_, spv::OpTypePointer, {id, std::uint32_t(storage), pointee});
    pointer_types_[key] = id;
    return id;
}

// The key is the result type followed by the parameter types. The instruction's operands are the
// new id followed by the same key.
Id SpirvWriter::function_type(Id result, const Words& params) {
    Words key = params;
    key.insert(key.begin(), result);
    if (const auto it = function_types_.find(key); it != function_types_.end()) return it->second;
    const Id id = fresh();
    Words operands = key;
    operands.insert(operands.begin(), id);
    put(globals_, spv::OpTypeFunction, operands);
    function_types_[key] = id;
    return id;
}

Id SpirvWriter::image_type(TypeId texture) {
    if (const auto it = image_types_.find(texture); it != image_types_.end()) return it->second;
    const Type t = types_[texture];
    const bool storage = t.texture == TextureKind::Storage;
    const bool depth = t.texture == TextureKind::Depth || t.texture == TextureKind::DepthMultisampled;
    const bool multisampled = t.texture == TextureKind::Multisampled || t.texture == TextureKind::DepthMultisampled;
    const bool arrayed = t.dim == TextureDim::D2Array || t.dim == TextureDim::CubeArray;
    // Depth textures always sample f32. Other sampled textures use their declared element type.
    TypeId sampled = depth ? types_.f32() : t.element;
    spv::ImageFormat format = spv::ImageFormatUnknown;
    if (storage) {
        // Looks up the storage format's row. Its SPIR-V format may be Unknown, as it is for
        // bgra8unorm.
        const FormatRow& row = *std::find_if(std::begin(kFormats), std::end(kFormats), [&](const FormatRow& r) { return r.format == t.format; });
        format = row.spirv;
        if (row.extended) capability(spv::CapabilityStorageImageExtendedFormats);
        // A formatless storage image needs a read capability unless it is write-only, and a write
        // capability unless it is read-only. read_write access therefore needs both.
        if (format == spv::ImageFormatUnknown) {
            if (t.access != Access::Write) capability(spv::CapabilityStorageImageReadWithoutFormat);
            if (t.access != Access::Read) capability(spv::CapabilityStorageImageWriteWithoutFormat);
        }
        const std::string_view name = texel_format_name(t.format);
        // The sampled type comes from the format name. For example, rgba16sint gives i32, r32uint
        // gives u32, and rgba8unorm or bgra8unorm gives f32.
        sampled = name.find("uint") != std::string_view::npos ? types_.u32()
                  : name.find("sint") != std::string_view::npos ? types_.i32()
                                                                 : types_.f32();
    }
    // 1D textures need Image1D when used as storage and Sampled1D otherwise.
    if (t.dim == TextureDim::D1) capability(storage ? spv::CapabilityImage1D : spv::CapabilitySampled1D);
    if (t.dim == TextureDim::CubeArray) capability(spv::CapabilitySampledCubeArray);
    const Id sampled_id = type_id(sampled);
    const Id id = fresh();
    // The operands are: sampled type, dimension, depth, arrayed, multisampled, sampled (2 for
    // storage images, which are used without a sampler, and 1 otherwise), and image format.
    put(globals_, spv::OpTypeImage,
        {id, sampled_id, std::uint32_t(dim_of(t.dim)), depth ? 1u : 0u, arrayed ? 1u : 0u, multisampled ? 1u : 0u, storage ? 2u : 1u,
         std::uint32_t(format)});
    image_types_[texture] = id;
    return id;
}

// Cached per texture type. The underlying image type is shared with image_type's cache.
Id SpirvWriter::sampled_image_type(TypeId texture) {
    if (const auto it = sampled_image_types_.find(texture); it != sampled_image_types_.end()) return it->second;
    const Id image = image_type(texture);
    const Id id = fresh();
    put(globals_, spv::OpTypeSampledImage, {id, image});
    sampled_image_types_[texture] = id;
    return id;
}

// The key is the SPIR-V type id plus the raw bits, so u32 5 and i32 5 are separate constants. A
// bool is emitted as OpConstantTrue or OpConstantFalse with no literal.
Id SpirvWriter::constant_bits(TypeId scalar, std::uint32_t bits) {
    const Id type = type_id(scalar);
    const auto key = std::make_pair(type, bits);
    if (const auto it = scalar_constants_.find(key); it != scalar_constants_.end()) return it->second;
    const Id id = fresh();
    if (types_[scalar].kind == TypeKind::Bool) put(globals_, bits ? spv::OpConstantTrue : spv::OpConstantFalse, {type, id});
    else put(globals_, spv::OpConstant, {type, id, bits});
    scalar_constants_[key] = id;
    return id;
}

// Reinterprets the float's IEEE bits, for example 1.0f becomes 0x3f800000. Because the cache key
// is the bits, 0.0f and -0.0f become separate constants.
Id SpirvWriter::constant_f32(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    return constant_bits(types_.f32(), bits);
}

Id SpirvWriter::constant_bool(bool value) { return constant_bits(types_.bool_type(), value ? 1 : 0); }

// Cached by type id and the exact list of part ids.
Id SpirvWriter::constant_composite(TypeId type, const Words& parts) {
    const Id type_ident = type_id(type);
    const auto key = std::make_pair(type_ident, parts);
    if (const auto it = composite_constants_.find(key); it != composite_constants_.end()) return it->second;
    const Id id = fresh();
    Words operands = parts;
    operands.insert(operands.begin(), {type_ident, id});
    put(globals_, spv::OpConstantComposite, operands);
    composite_constants_[key] = id;
    return id;
}

// A non-vector type returns the scalar unchanged. A vec3 gives a composite of three copies of the
// scalar.
Id SpirvWriter::constant_splat(TypeId type, Id scalar) {
    const Type& t = types_[type];
    if (t.kind != TypeKind::Vector) return scalar;
    return constant_composite(type, Words(t.size, scalar));
}

// Takes an already-emitted SPIR-V type id, not a TypeId. One OpConstantNull is made per type.
Id SpirvWriter::constant_null(Id type) {
    if (const auto it = null_constants_.find(type); it != null_constants_.end()) return it->second;
    const Id id = fresh();
    put(globals_, spv::OpConstantNull, {type, id});
    null_constants_[type] = id;
    return id;
}

// A float stored into an integer type is truncated toward zero through int64 and then wrapped to
// 32 bits. For example, -2.7 becomes -2, which is 0xfffffffe. Kinds other than the listed scalars
// fall back to an i32 constant.
Id SpirvWriter::constant_of(const ConstValue& value, TypeId scalar) {
    switch (types_[scalar].kind) {
    case TypeKind::Bool: return constant_bool(value.b);
    case TypeKind::F32: return constant_f32(value.kind == ConstValue::Kind::Float ? float(value.f) : float(value.i));
    case TypeKind::I32: case TypeKind::U32:
        return constant_bits(scalar, value.kind == ConstValue::Kind::Float ? std::uint32_t(std::int64_t(value.f)) : std::uint32_t(value.i));
    default: return constant_bits(types_.i32(), std::uint32_t(value.i));
    }
}

// Only reserves the id. run emits the OpExtInstImport only when this was called at least once.
Id SpirvWriter::glsl() {
    if (!glsl_) glsl_ = fresh();
    return glsl_;
}

// All decorations go to annotations_. run places that section after the debug names and before
// every type, constant and variable.
void SpirvWriter::decorate(Id target, spv::Decoration decoration, std::initializer_list<std::uint32_t> values) {
    Words operands = {target, std::uint32_t(decoration)};
    operands.insert(operands.end(), values.begin(), values.end());
    put(annotations_, spv::OpDecorate, operands);
}

void SpirvWriter::decorate_member(Id target, std::uint32_t member, spv::Decoration decoration, std::initializer_list<std::uint32_t> values) {
    Words operands = {target, member, std::uint32_t(decoration)};
    operands.insert(operands.end(), values.begin(), values.end());
    put(annotations_, spv::OpMemberDecorate, operands);
}

// Each global becomes one OpVariable on first use and is cached by index. Uniform and storage
// buffers point at their Block type, while every other address space uses the plain type.
const SpirvWriter::GlobalInfo& SpirvWriter::global(std::uint32_t index) {
    if (const auto it = globals_by_index_.find(index); it != globals_by_index_.end()) return it->second;
    const GlobalVar& g = m_.globals[index];
    GlobalInfo info;
    const spv::StorageClass storage = storage_class(g.space);
    Id pointee = 0;
    if (g.space == AddressSpace::Uniform || g.space == AddressSpace::Storage) pointee = block_type(g.type, info.wrapped);
    else pointee = type_id(g.type);
    info.variable = fresh();
    const Id pointer = pointer_type(storage, pointee);
    // Private and Workgroup variables get an OpConstantNull initializer of their pointee type. The
    // other address spaces get no initializer.
    if (g.space == AddressSpace::Private || g.space == AddressSpace::Workgroup)
        put(globals_, spv::OpVariable, {pointer, info.variable, std::uint32_t(storage), constant_null(pointee)});
    else
        put(globals_, spv::OpVariable, {pointer, info.variable, std::uint32_t(storage)});
    // The descriptor set and binding are emitted only when the declaration gives them.
    if (g.group) decorate(info.variable, spv::DecorationDescriptorSet, {*g.group});
    if (g.binding) decorate(info.variable, spv::DecorationBinding, {*g.binding});
    // A read-only storage buffer is marked NonWritable. Storage textures are marked NonWritable
    // for read access and NonReadable for write access.
    if (g.space == AddressSpace::Storage && g.access == Access::Read) decorate(info.variable, spv::DecorationNonWritable);
    const Type& t = types_[g.type];
    if (t.kind == TypeKind::Texture && t.texture == TextureKind::Storage) {
        if (t.access == Access::Read) decorate(info.variable, spv::DecorationNonWritable);
        if (t.access == Access::Write) decorate(info.variable, spv::DecorationNonReadable);
    }
    // Each variable is added to the interface once, when created. The entry point therefore lists
    // them in first-use order.
    interface_.push_back(info.variable);
    // Returns a reference into a std::map. It stays valid when later globals are inserted.
    return globals_by_index_[index] = info;
}

// The entry point is chosen by both name and stage. A same-named function for another stage does
// not match.
std::variant<Words, Diagnostic> SpirvWriter::run() {
    const auto entry = std::find_if(m_.entry_points.begin(), m_.entry_points.end(), [&](const EntryPoint& e) {
        return e.name == options_.entry_point && e.stage == options_.stage;
    });
    if (entry == m_.entry_points.end())
        return Diagnostic{fmt::format("no {} entry point named {}", stage_name(options_.stage), options_.entry_point), Span{}, "", {}};
    capability(spv::CapabilityShader);
    write_entry_wrapper(*entry);
    // A worklist of functions queued while writing. written_functions_ makes a function queued
    // twice get written only once, and the loop stops as soon as a failure is recorded.
    while (!pending_functions_.empty() && !failed()) {
        const std::uint32_t f = pending_functions_.back();
        pending_functions_.pop_back();
        if (written_functions_.insert(f).second) write_function(f);
    }
    if (error_) return *error_;

    // Header words: magic number, version (1.6 in major.minor byte form), generator 0, id bound
    // filled in at the end, and schema 0.
    Words out = {spv::MagicNumber, 0x00010600, 0, 0, 0};
    // Capabilities come from a std::set, so each appears once, in enum order.
    for (spv::Capability cap : capabilities_) put(out, spv::OpCapability, {std::uint32_t(cap)});
    if (glsl_) put_named(out, spv::OpExtInstImport, {glsl_}, "GLSL.std.450", {});
    put(out, spv::OpMemoryModel, {spv::AddressingModelLogical, spv::MemoryModelGLSL450});
    // Any stage other than vertex or fragment is emitted as GLCompute.
    const spv::ExecutionModel model = entry->stage == Stage::Vertex     ? spv::ExecutionModelVertex
                                      : entry->stage == Stage::Fragment ? spv::ExecutionModelFragment
                                                                        : spv::ExecutionModelGLCompute;
    // The entry wrapper is stored under kNone in function_ids_. at() throws if no wrapper id was
    // recorded.
    const Id entry_id = function_ids_.at(kNone);
    put_named(out, spv::OpEntryPoint, {std::uint32_t(model), entry_id}, entry->name, Words(interface_.begin(), interface_.end()));
    // Fragment shaders need an origin execution mode. DepthReplacing is added when an output
    // writes the frag_depth builtin.
    if (entry->stage == Stage::Fragment) {
        put(out, spv::OpExecutionMode, {entry_id, spv::ExecutionModeOriginUpperLeft});
        if (std::any_of(entry->outputs.begin(), entry->outputs.end(), [](const IoVar& v) { return v.builtin == "frag_depth"; }))
            put(out, spv::OpExecutionMode, {entry_id, spv::ExecutionModeDepthReplacing});
    }
    if (entry->stage == Stage::Compute)
        put(out, spv::OpExecutionMode,
            {entry_id, spv::ExecutionModeLocalSize, entry->workgroup_size[0], entry->workgroup_size[1], entry->workgroup_size[2]});
    // Sections follow SPIR-V's required order: debug names, annotations, then types, constants and
    // global variables together, then function bodies.
    for (const Words* section : {&debug_names_, &annotations_, &globals_, &functions_}) out.insert(out.end(), section->begin(), section->end());
    // The bound must exceed every id used. next_id_ is one past the last id fresh() returned.
    out[3] = next_id_;
    return out;
}

// Uses a fresh writer for each call, so no cached ids carry over between modules.
std::variant<std::vector<std::uint32_t>, Diagnostic> write_spirv(const TypedModule& module, const SpirvOptions& options) {
    return SpirvWriter(module, options).run();
}

}  // namespace vantorel::wgsl
