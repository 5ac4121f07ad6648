// Builtin function calls: numeric builtins (core instructions or
// GLSL.std.450), atomics, barriers, subgroup and quad operations, and textures.
#include <algorithm>

#include <fmt/format.h>

#include "wgsl/spirv_writer.hpp"

namespace vantorel::wgsl {
namespace {

// Lowers each WGSL builtin call to SPIR-V instructions appended to fn_.body. emit_builtin first
// searches two tables: one of GLSL.std.450 extended instructions, chosen by the scalar kind of the
// first argument (or of the result when there are no arguments), and one of single core opcodes.
// Anything not found there goes to a switch of hand-written sequences, with atomics passed on to
// emit_atomic and all remaining builtins passed on to emit_texture. Every path uses the writer's
// shared helpers (emit, op, ext, constant_*, capability), so it can only run while a function body
// is being written. Subgroup, quad and image-query instructions request their capabilities at the
// point where they are emitted.
constexpr std::uint32_t kScopeDevice = 1, kScopeWorkgroup = 2, kScopeSubgroup = 3;

// Builtins that are one GLSL.std.450 instruction, by scalar kind: float, signed, unsigned
// (0 where that kind has none or the value passes unchanged).
struct ExtRow {
    Builtin id;
    // One instruction per scalar kind. kNoExt marks a kind that has no instruction, and for that
    // kind emit_builtin returns the first argument unchanged.
    GLSLstd450 f, s, u;
};
// GLSLstd450Bad serves only as the "none" marker. emit_builtin compares against it and returns
// before it could ever be written.
constexpr GLSLstd450 kNoExt = GLSLstd450Bad;
// Rows are found by a linear search on id. The kind comes from the first argument, which is why
// the unpack rows fill only the unsigned column (their argument is a u32) and the pack rows fill
// only the float column. FirstTrailingBit uses FindILsb for both signed and unsigned, because the
// lowest set bit does not depend on sign. Round uses RoundEven.
constexpr ExtRow kExtRows[] = {
    {Builtin::Abs, GLSLstd450FAbs, GLSLstd450SAbs, kNoExt},       {Builtin::Acos, GLSLstd450Acos, kNoExt, kNoExt},
    {Builtin::Asin, GLSLstd450Asin, kNoExt, kNoExt},              {Builtin::Atan, GLSLstd450Atan, kNoExt, kNoExt},
    {Builtin::Atan2, GLSLstd450Atan2, kNoExt, kNoExt},            {Builtin::Ceil, GLSLstd450Ceil, kNoExt, kNoExt},
    {Builtin::Clamp, GLSLstd450FClamp, GLSLstd450SClamp, GLSLstd450UClamp},
    {Builtin::Cos, GLSLstd450Cos, kNoExt, kNoExt},                {Builtin::Cross, GLSLstd450Cross, kNoExt, kNoExt},
    {Builtin::Degrees, GLSLstd450Degrees, kNoExt, kNoExt},        {Builtin::Distance, GLSLstd450Distance, kNoExt, kNoExt},
    {Builtin::Exp, GLSLstd450Exp, kNoExt, kNoExt},                {Builtin::Exp2, GLSLstd450Exp2, kNoExt, kNoExt},
    {Builtin::FirstLeadingBit, kNoExt, GLSLstd450FindSMsb, GLSLstd450FindUMsb},
    {Builtin::FirstTrailingBit, kNoExt, GLSLstd450FindILsb, GLSLstd450FindILsb},
    {Builtin::Floor, GLSLstd450Floor, kNoExt, kNoExt},            {Builtin::Fma, GLSLstd450Fma, kNoExt, kNoExt},
    {Builtin::Fract, GLSLstd450Fract, kNoExt, kNoExt},            {Builtin::InverseSqrt, GLSLstd450InverseSqrt, kNoExt, kNoExt},
    {Builtin::Length, GLSLstd450Length, kNoExt, kNoExt},          {Builtin::Log, GLSLstd450Log, kNoExt, kNoExt},
    {Builtin::Log2, GLSLstd450Log2, kNoExt, kNoExt},              {Builtin::Max, GLSLstd450FMax, GLSLstd450SMax, GLSLstd450UMax},
    {Builtin::Min, GLSLstd450FMin, GLSLstd450SMin, GLSLstd450UMin}, {Builtin::Mix, GLSLstd450FMix, kNoExt, kNoExt},
    {Builtin::Normalize, GLSLstd450Normalize, kNoExt, kNoExt},    {Builtin::Pow, GLSLstd450Pow, kNoExt, kNoExt},
    {Builtin::Radians, GLSLstd450Radians, kNoExt, kNoExt},        {Builtin::Round, GLSLstd450RoundEven, kNoExt, kNoExt},
    {Builtin::Sign, GLSLstd450FSign, GLSLstd450SSign, kNoExt},    {Builtin::Sin, GLSLstd450Sin, kNoExt, kNoExt},
    {Builtin::Sqrt, GLSLstd450Sqrt, kNoExt, kNoExt},              {Builtin::Step, GLSLstd450Step, kNoExt, kNoExt},
    {Builtin::Tan, GLSLstd450Tan, kNoExt, kNoExt},                {Builtin::Tanh, GLSLstd450Tanh, kNoExt, kNoExt},
    {Builtin::Trunc, GLSLstd450Trunc, kNoExt, kNoExt},
    {Builtin::Pack2x16float, GLSLstd450PackHalf2x16, kNoExt, kNoExt},
    {Builtin::Unpack2x16float, kNoExt, kNoExt, GLSLstd450UnpackHalf2x16},
    {Builtin::Pack4x8unorm, GLSLstd450PackUnorm4x8, kNoExt, kNoExt},
    {Builtin::Unpack4x8unorm, kNoExt, kNoExt, GLSLstd450UnpackUnorm4x8},
};

struct CoreRow {
    Builtin id;
    spv::Op opcode;
};
// Builtins that are a single core instruction taking only the first argument, with the call's
// result type.
constexpr CoreRow kCoreRows[] = {
    {Builtin::CountOneBits, spv::OpBitCount}, {Builtin::ReverseBits, spv::OpBitReverse}, {Builtin::Dpdx, spv::OpDPdx},
    {Builtin::Dpdy, spv::OpDPdy},             {Builtin::Fwidth, spv::OpFwidth},
};

struct AtomicRow {
    Builtin id;
    // signed_op is used when the atomic's element, or the texel channel, is i32, and unsigned_op
    // otherwise. Operations where sign makes no difference repeat the same opcode in both columns.
    spv::Op signed_op, unsigned_op;
};
// Shared by emit_atomic and the texture-atomic path of emit_texture. Both look up their builtin
// here without a fallback, so every read-modify-write atomic that reaches them must have a row.
constexpr AtomicRow kAtomicRows[] = {
    {Builtin::AtomicAdd, spv::OpAtomicIAdd, spv::OpAtomicIAdd},       {Builtin::AtomicSub, spv::OpAtomicISub, spv::OpAtomicISub},
    {Builtin::AtomicMax, spv::OpAtomicSMax, spv::OpAtomicUMax},       {Builtin::AtomicMin, spv::OpAtomicSMin, spv::OpAtomicUMin},
    {Builtin::AtomicAnd, spv::OpAtomicAnd, spv::OpAtomicAnd},         {Builtin::AtomicOr, spv::OpAtomicOr, spv::OpAtomicOr},
    {Builtin::AtomicXor, spv::OpAtomicXor, spv::OpAtomicXor},         {Builtin::AtomicExchange, spv::OpAtomicExchange, spv::OpAtomicExchange},
    {Builtin::TextureAtomicAdd, spv::OpAtomicIAdd, spv::OpAtomicIAdd}, {Builtin::TextureAtomicMin, spv::OpAtomicSMin, spv::OpAtomicUMin},
    {Builtin::TextureAtomicMax, spv::OpAtomicSMax, spv::OpAtomicUMax}, {Builtin::TextureAtomicAnd, spv::OpAtomicAnd, spv::OpAtomicAnd},
    {Builtin::TextureAtomicOr, spv::OpAtomicOr, spv::OpAtomicOr},     {Builtin::TextureAtomicXor, spv::OpAtomicXor, spv::OpAtomicXor},
};

}  // namespace

// Writes one builtin call and returns its result id, or 0 for calls that have no value (barriers,
// stores). The lookup kind comes from the first argument's element scalar. For example,
// max(vec3<u32>, vec3<u32>) gives U32 and picks UMax.
Id SpirvWriter::emit_builtin(std::uint32_t id) {
    const Expr& e = m_.tree.exprs[id];
    const ExprInfo& x = m_.exprs[id];
    const auto args = m_.tree.items(e.list);
    const TypeId type = x.concrete;
    const auto arg_type = [&](std::size_t i) { return value_type(args[i]); };
    const TypeKind kind = types_[types_.element_scalar(args.empty() ? type : arg_type(0))].kind;
    const Builtin b = x.builtin;

    if (const auto row = std::find_if(std::begin(kExtRows), std::end(kExtRows), [&](const ExtRow& r) { return r.id == b; });
        row != std::end(kExtRows)) {
        Words values;
        // All arguments are emitted left to right before the instruction, so their side effects
        // happen in source order.
        for (std::uint32_t arg : args) values.push_back(emit(arg));
        // Any kind other than F32 or I32 takes the unsigned column.
        const GLSLstd450 inst = kind == TypeKind::F32 ? row->f : kind == TypeKind::I32 ? row->s : row->u;
        if (inst == kNoExt) return values[0];  // abs of an unsigned value
        // WGSL allows mix to take a scalar blend factor with vector operands, but FMix needs every
        // operand to have the same type, so the factor is splatted. For example, mix(vec3, vec3,
        // 0.5) passes a vec3 made of three 0.5 values.
        if (b == Builtin::Mix && types_.is_scalar(arg_type(2)) && !types_.is_scalar(type)) values[2] = splat(values[2], type);
        // OpExtInst layout: result type, result id, the GLSL.std.450 import, the instruction
        // number, then the operands. words[1] is the result id that is returned.
        Words words = {type_id(type), fresh(), glsl(), std::uint32_t(inst)};
        words.insert(words.end(), values.begin(), values.end());
        put(fn_.body, spv::OpExtInst, words);
        return words[1];
    }
    if (const auto row = std::find_if(std::begin(kCoreRows), std::end(kCoreRows), [&](const CoreRow& r) { return r.id == b; });
        row != std::end(kCoreRows))
        return op(row->opcode, type, {emit(args[0])});

    switch (b) {
    // saturate is FClamp to [0, 1]. The bounds are splatted to the result type so that vectors are
    // clamped component-wise.
    case Builtin::Saturate: {
        const Id zero = constant_splat(type, constant_f32(0.0f)), one = constant_splat(type, constant_f32(1.0f));
        return ext(GLSLstd450FClamp, type, {emit(args[0]), zero, one});
    }
    // Floats have OpDot. Integer dot products multiply component-wise, then extract and sum the
    // components. For example, dot((1,2,3), (4,5,6)) gives products (4,10,18), then 4+10=14, then
    // 14+18=32.
    case Builtin::Dot: {
        const Id a = emit(args[0]), c = emit(args[1]);
        if (kind == TypeKind::F32) return op(spv::OpDot, type, {a, c});
        const TypeId vector = arg_type(0);
        const Id products = op(spv::OpIMul, vector, {a, c});
        Id sum = 0;
        for (std::uint32_t i = 0; i < types_[vector].size; ++i) {
            const Id part = fresh();
            put(fn_.body, spv::OpCompositeExtract, {type_id(type), part, products, i});
            // The first component seeds the sum, so a vector of n components takes n-1 additions.
            sum = sum ? op(spv::OpIAdd, type, {sum, part}) : part;
        }
        return sum;
    }
    // WGSL's select(f, t, cond) lists the false value first. OpSelect wants the condition, then
    // the true value, then the false value, so the order is rearranged after all three are emitted
    // in source order.
    case Builtin::Select: {
        const Id f = emit(args[0]), t = emit(args[1]), cond = emit(args[2]);
        return op(spv::OpSelect, type, {cond, t, f});
    }
    case Builtin::All: case Builtin::Any: {
        const Id value = emit(args[0]);
        // all and any of a scalar bool are the bool itself. OpAll and OpAny accept only vectors.
        if (types_.is_scalar(arg_type(0))) return value;
        return op(b == Builtin::All ? spv::OpAll : spv::OpAny, types_.bool_type(), {value});
    }
    case Builtin::ExtractBits: case Builtin::InsertBits: {
        // Offset and count are clamped so that the field lies within the 32 bits.
        Words values;
        for (std::uint32_t arg : args) values.push_back(emit(arg));
        // extractBits(e, offset, count) has its offset at argument 1. insertBits(e, newbits,
        // offset, count) has it at argument 2.
        const std::size_t at = b == Builtin::ExtractBits ? 1 : 2;
        const Id offset = ext(GLSLstd450UMin, types_.u32(), {values[at], constant_u32(32)});
        const Id room = op(spv::OpISub, types_.u32(), {constant_u32(32), offset});
        // offset = min(offset, 32) and count = min(count, 32 - offset). For example, offset 30
        // with count 5 gives count 2, and offset 40 gives offset 32 with count 0.
        const Id count = ext(GLSLstd450UMin, types_.u32(), {values[at + 1], room});
        if (b == Builtin::InsertBits) return op(spv::OpBitFieldInsert, type, {values[0], values[1], offset, count});
        // Signed values sign-extend the extracted field, and unsigned values zero-extend it.
        return op(kind == TypeKind::I32 ? spv::OpBitFieldSExtract : spv::OpBitFieldUExtract, type, {values[0], offset, count});
    }
    case Builtin::ArrayLength:
        return emit_array_length(id);
    case Builtin::WorkgroupBarrier: case Builtin::StorageBarrier: case Builtin::TextureBarrier: {
        // Each barrier synchronises execution and memory at workgroup scope, with acquire-release
        // semantics on one memory class: workgroup memory, uniform memory (for storage buffers),
        // or image memory.
        const std::uint32_t memory = b == Builtin::WorkgroupBarrier ? spv::MemorySemanticsWorkgroupMemoryMask
                                     : b == Builtin::StorageBarrier ? spv::MemorySemanticsUniformMemoryMask
                                                                    : spv::MemorySemanticsImageMemoryMask;
        put(fn_.body, spv::OpControlBarrier,
            {constant_u32(kScopeWorkgroup), constant_u32(kScopeWorkgroup), constant_u32(spv::MemorySemanticsAcquireReleaseMask | memory)});
        return 0;
    }
    case Builtin::SubgroupAll: case Builtin::SubgroupAny:
        // Vote instructions need the base GroupNonUniform capability plus the vote capability.
        // Their scope is always the subgroup.
        capability(spv::CapabilityGroupNonUniform);
        capability(spv::CapabilityGroupNonUniformVote);
        return op(b == Builtin::SubgroupAll ? spv::OpGroupNonUniformAll : spv::OpGroupNonUniformAny, type,
                  {constant_u32(kScopeSubgroup), emit(args[0])});
    case Builtin::SubgroupBallot:
        capability(spv::CapabilityGroupNonUniform);
        capability(spv::CapabilityGroupNonUniformBallot);
        return op(spv::OpGroupNonUniformBallot, type, {constant_u32(kScopeSubgroup), emit(args[0])});
    case Builtin::SubgroupShuffle: case Builtin::SubgroupShuffleXor: {
        capability(spv::CapabilityGroupNonUniform);
        capability(spv::CapabilityGroupNonUniformShuffle);
        const Id value = emit(args[0]);
        Id lane = emit(args[1]);
        // The SPIR-V shuffles take the lane id as an unsigned integer, so an i32 lane is bitcast,
        // keeping its bits.
        if (types_[arg_type(1)].kind != TypeKind::U32) lane = op(spv::OpBitcast, types_.u32(), {lane});
        return op(b == Builtin::SubgroupShuffle ? spv::OpGroupNonUniformShuffle : spv::OpGroupNonUniformShuffleXor, type,
                  {constant_u32(kScopeSubgroup), value, lane});
    }
    case Builtin::QuadSwapX: case Builtin::QuadSwapY: case Builtin::QuadSwapDiagonal:
        capability(spv::CapabilityGroupNonUniform);
        capability(spv::CapabilityGroupNonUniformQuad);
        return op(spv::OpGroupNonUniformQuadSwap, type,
                  {constant_u32(kScopeSubgroup), emit(args[0]), constant_u32(b == Builtin::QuadSwapX ? 0 : b == Builtin::QuadSwapY ? 1 : 2)});
    case Builtin::AtomicLoad: case Builtin::AtomicStore: case Builtin::AtomicAdd: case Builtin::AtomicSub: case Builtin::AtomicMax:
    case Builtin::AtomicMin: case Builtin::AtomicAnd: case Builtin::AtomicOr: case Builtin::AtomicXor: case Builtin::AtomicExchange:
    case Builtin::AtomicCompareExchangeWeak:
        return emit_atomic(id);
    // Every builtin not handled above is treated as a texture builtin, including the texture
    // atomics.
    default:
        return emit_texture(id);
    }
}

// Emits OpArrayLength on the global buffer variable and the index of the member that holds the
// runtime-sized array. The argument is unwrapped through parentheses and unary operators (such as
// the & of arrayLength(&v)) before the member and root are found.
Id SpirvWriter::emit_array_length(std::uint32_t id) {
    // arrayLength(&v) or arrayLength(&v.member): the buffer variable and the
    // member that holds the runtime-sized array.
    std::uint32_t arg = m_.tree.items(m_.tree.exprs[id].list)[0];
    while (m_.tree.exprs[arg].kind == ExprKind::Paren || m_.tree.exprs[arg].kind == ExprKind::Unary) arg = m_.tree.exprs[arg].a;
    // member stays 0 for arrayLength(&v). That matches a wrapped global, whose WGSL value emit_ref
    // reaches through member 0.
    std::uint32_t member = 0;
    std::uint32_t root = arg;
    // For &v.name, member is the position found by name. For example, with struct {count: u32,
    // data: array<f32>}, v.data gives 1.
    if (m_.tree.exprs[arg].kind == ExprKind::Member) {
        root = m_.tree.exprs[arg].a;
        const TypeId s = m_.exprs[root].type;
        const auto& members = types_.structure(s).members;
        const std::string_view name = m_.tree.slice(m_.tree.exprs[arg].name);
        member = std::uint32_t(std::find_if(members.begin(), members.end(), [&](const StructMember& m) { return m.name == name; }) - members.begin());
    }
    while (m_.tree.exprs[root].kind == ExprKind::Paren) root = m_.tree.exprs[root].a;
    // Only a direct name of a module-scope variable can be written. Any other pointer fails with a
    // diagnostic, and the result is 0.
    if (m_.tree.exprs[root].kind != ExprKind::Ident || m_.exprs[root].resolved != Resolved::Global) {
        fail(m_.tree.exprs[id].span, "arrayLength of this pointer is not written");
        return 0;
    }
    const Id variable = global(global_of_decl(m_.exprs[root].target)).variable;
    return op(spv::OpArrayLength, types_.u32(), {variable, member});
}

Id SpirvWriter::emit_atomic(std::uint32_t id) {
    const Expr& e = m_.tree.exprs[id];
    const ExprInfo& x = m_.exprs[id];
    const auto args = m_.tree.items(e.list);
    const Type pointer = types_[m_.exprs[args[0]].type];
    // The pointer's pointee is atomic<T>, and element is T. T is both the result type and the
    // value that selects signed or unsigned opcodes.
    const TypeId element = types_[pointer.element].element;
    const Id target = emit(args[0]);
    // Workgroup variables use workgroup scope and everything else uses device scope. Every access
    // uses relaxed semantics (0).
    const Id scope = constant_u32(pointer.space == AddressSpace::Workgroup ? kScopeWorkgroup : kScopeDevice);
    const Id relaxed = constant_u32(0);
    const bool is_signed = types_[element].kind == TypeKind::I32;
    switch (x.builtin) {
    case Builtin::AtomicLoad: return op(spv::OpAtomicLoad, element, {target, scope, relaxed});
    case Builtin::AtomicStore: put(fn_.body, spv::OpAtomicStore, {target, scope, relaxed, emit(args[1])}); return 0;
    case Builtin::AtomicCompareExchangeWeak: {
        const Id compare = emit(args[1]), value = emit(args[2]);
        // SPIR-V's compare-exchange takes the new value before the comparator, the reverse of
        // WGSL's argument order. Both memory-semantics operands are relaxed.
        const Id old = op(spv::OpAtomicCompareExchange, element, {target, scope, relaxed, relaxed, value, compare});
        const Id exchanged = op(spv::OpIEqual, types_.bool_type(), {old, compare});
        // The result struct pairs the old value with whether it equalled the comparator. For
        // example, old 5 and compare 5 give (5, true).
        return op(spv::OpCompositeConstruct, x.concrete, {old, exchanged});
    }
    default: {
        const AtomicRow& row = *std::find_if(std::begin(kAtomicRows), std::end(kAtomicRows), [&](const AtomicRow& r) { return r.id == x.builtin; });
        return op(is_signed ? row.signed_op : row.unsigned_op, element, {target, scope, relaxed, emit(args[1])});
    }
    }
}

// Reads the arguments in order with the cursor `next`: an optional gather component, the texture,
// a sampler for sampling forms, the coordinates, an array layer, the builtin's own operands, and
// an optional offset last. Each emit happens in that argument order.
Id SpirvWriter::emit_texture(std::uint32_t id) {
    const Expr& e = m_.tree.exprs[id];
    const ExprInfo& x = m_.exprs[id];
    const auto args = m_.tree.items(e.list);
    const Builtin b = x.builtin;
    const auto arg_type = [&](std::size_t i) { return value_type(args[i]); };
    std::size_t next = 0;
    Id component = 0;
    // textureGather on a non-depth texture takes a leading component argument, which is passed as
    // a constant id from constant_expr.
    if (b == Builtin::TextureGather && types_[arg_type(0)].kind != TypeKind::Texture) {
        component = constant_expr(args[0]);
        next = 1;
    }
    const std::size_t texture_at = next++;
    const TypeId texture = arg_type(texture_at);
    const Type t = types_[texture];
    const bool depth = t.texture == TextureKind::Depth || t.texture == TextureKind::DepthMultisampled;
    const bool storage = t.texture == TextureKind::Storage;
    const bool multisampled = t.texture == TextureKind::Multisampled || t.texture == TextureKind::DepthMultisampled;
    const bool arrayed = t.dim == TextureDim::D2Array || t.dim == TextureDim::CubeArray;
    const bool atomic = b >= Builtin::TextureAtomicAdd && b <= Builtin::TextureAtomicXor;
    // Depth gathers have no component argument, so component 0 is supplied.
    if (depth && b == Builtin::TextureGather) component = constant_u32(0);

    // Queries.
    if (b == Builtin::TextureDimensions || b == Builtin::TextureNumLayers || b == Builtin::TextureNumLevels) {
        // Size queries: for 1D one component, for 2D and cube two, otherwise three. The third is
        // the layer count for 2D arrays and cube arrays, and the depth for 3D.
        capability(spv::CapabilityImageQuery);
        const Id image = emit(args[texture_at]);
        if (b == Builtin::TextureNumLevels) return op(spv::OpImageQueryLevels, types_.u32(), {image});
        const std::uint32_t dims = t.dim == TextureDim::D1 ? 1 : t.dim == TextureDim::D2 || t.dim == TextureDim::Cube ? 2 : 3;
        const TypeId size_type = dims == 1 ? types_.u32() : types_.vector(std::uint8_t(dims), types_.u32());
        Id size = 0;
        // Storage and multisampled images use OpImageQuerySize, which takes no level. Other images
        // use OpImageQuerySizeLod with the level argument, or level 0 when it is omitted.
        if (storage || multisampled) {
            size = op(spv::OpImageQuerySize, size_type, {image});
        } else {
            const Id level = next < args.size() ? emit(args[next]) : constant_u32(0);
            size = op(spv::OpImageQuerySizeLod, size_type, {image, level});
        }
        // textureNumLayers is the last size component. For example, a 2D array's (w, h, layers)
        // gives index 2.
        if (b == Builtin::TextureNumLayers) {
            const Id out = fresh();
            put(fn_.body, spv::OpCompositeExtract, {u32_id(), out, size, dims - 1});
            return out;
        }
        // When WGSL's result is smaller than the query, as for the dimensions of an arrayed
        // texture, the shuffle keeps components 0 and 1 and drops the layer count.
        if (x.concrete == size_type) return size;
        return op_id(spv::OpVectorShuffle, type_id(x.concrete), {size, size, 0, 1});
    }

    Id image = 0;
    // A texture atomic needs the image variable itself for OpImageTexelPointer, not a loaded image
    // value, so only a direct module-scope texture name is accepted.
    if (atomic) {
        std::uint32_t root = args[texture_at];
        while (m_.tree.exprs[root].kind == ExprKind::Paren) root = m_.tree.exprs[root].a;
        if (m_.tree.exprs[root].kind != ExprKind::Ident || m_.exprs[root].resolved != Resolved::Global) {
            fail(m_.tree.exprs[args[texture_at]].span, "a texture atomic needs the texture variable itself");
            return 0;
        }
        image = global(global_of_decl(m_.exprs[root].target)).variable;
    } else {
        image = emit(args[texture_at]);
    }
    Id sampler = 0;
    // Every form other than load, store and the atomics takes a sampler right after the texture.
    const bool sampling = b != Builtin::TextureLoad && b != Builtin::TextureStore && !atomic;
    if (sampling) sampler = emit(args[next++]);
    Id coords = emit(args[next]);
    TypeId coords_type = arg_type(next++);
    if (arrayed) {
        // The layer joins the coordinates as their last component.
        const TypeId layer_type = arg_type(next);
        Id layer = emit(args[next++]);
        const TypeId scalar = types_.element_scalar(coords_type);
        // The layer is converted to the coordinates' scalar type. For example, vec2<f32>
        // coordinates with layer 3u become vec3<f32>(x, y, 3.0).
        layer = convert(layer, layer_type, scalar);
        const std::uint8_t n = std::uint8_t(types_[coords_type].kind == TypeKind::Vector ? types_[coords_type].size : 1);
        coords_type = types_.vector(std::uint8_t(n + 1), scalar);
        coords = op(spv::OpCompositeConstruct, coords_type, {coords, layer});
    }
    // Optional image operands are collected in mask-bit order (bias, lod or grad, then offset),
    // and each operand is pushed as its bit is set.
    Words operands;
    std::uint32_t mask = 0;
    // The offset is the optional last argument. A constant offset uses ConstOffset. A non-constant
    // offset (constant_expr returned 0) uses Offset and requires ImageGatherExtended.
    const auto add_offset = [&] {
        if (next >= args.size()) return;
        if (const Id constant = constant_expr(args[next])) {
            mask |= spv::ImageOperandsConstOffsetMask;
            operands.push_back(constant);
        } else {
            capability(spv::CapabilityImageGatherExtended);
            mask |= spv::ImageOperandsOffsetMask;
            operands.push_back(emit(args[next]));
        }
        ++next;
    };
    // The mask word and its operands are appended only when some operand was set, so an
    // instruction without optional operands has no mask word.
    const auto with_operands = [&](Words words) {
        if (mask) {
            words.push_back(mask);
            words.insert(words.end(), operands.begin(), operands.end());
        }
        return words;
    };
    const TypeId vec4f = types_.vector(4, types_.f32());
    const auto sampled_image = [&] { return op_id(spv::OpSampledImage, sampled_image_type(texture), {image, sampler}); };
    // Depth sampling and depth loads produce a vec4<f32> in SPIR-V, but WGSL gives an f32, so
    // component 0 is extracted.
    const auto first_component = [&](Id v) {
        const Id out = fresh();
        put(fn_.body, spv::OpCompositeExtract, {f32_id(), out, v, 0});
        return out;
    };
    // Reads mask and operands at the moment it is called, so every optional operand (including the
    // offset) must already be added.
    const auto emit_op = [&](spv::Op opcode, TypeId result, Words head) {
        const Id out = fresh();
        head.insert(head.begin(), {type_id(result), out});
        put(fn_.body, opcode, with_operands(head));
        return out;
    };

    switch (b) {
    // textureSample and textureSampleBias use implicit LOD, while Level and Grad use explicit LOD.
    // The level is converted to f32 because depth textures pass an integer level and the Lod
    // operand of a sample is a float.
    case Builtin::TextureSample: case Builtin::TextureSampleBias: case Builtin::TextureSampleLevel: case Builtin::TextureSampleGrad: {
        const Id si = sampled_image();
        spv::Op opcode = spv::OpImageSampleImplicitLod;
        if (b == Builtin::TextureSampleBias) {
            mask |= spv::ImageOperandsBiasMask;
            operands.push_back(emit(args[next++]));
        } else if (b == Builtin::TextureSampleLevel) {
            opcode = spv::OpImageSampleExplicitLod;
            mask |= spv::ImageOperandsLodMask;
            const TypeId level_type = arg_type(next);
            operands.push_back(convert(emit(args[next++]), level_type, types_.f32()));
        } else if (b == Builtin::TextureSampleGrad) {
            opcode = spv::OpImageSampleExplicitLod;
            mask |= spv::ImageOperandsGradMask;
            operands.push_back(emit(args[next++]));
            operands.push_back(emit(args[next++]));
        }
        add_offset();
        const Id value = emit_op(opcode, vec4f, {si, coords});
        return depth ? first_component(value) : value;
    }
    case Builtin::TextureSampleCompare: case Builtin::TextureSampleCompareLevel: {
        const Id si = sampled_image();
        const Id reference = emit(args[next++]);
        spv::Op opcode = spv::OpImageSampleDrefImplicitLod;
        if (b == Builtin::TextureSampleCompareLevel) {
            opcode = spv::OpImageSampleDrefExplicitLod;
            mask |= spv::ImageOperandsLodMask;
            // textureSampleCompareLevel always samples level 0, written as the constant 0.0 Lod.
            operands.push_back(constant_f32(0.0f));
        }
        add_offset();
        return emit_op(opcode, types_.f32(), {si, coords, reference});
    }
    case Builtin::TextureGather: {
        const Id si = sampled_image();
        add_offset();
        return emit_op(spv::OpImageGather, x.concrete, {si, coords, component});
    }
    case Builtin::TextureGatherCompare: {
        const Id si = sampled_image();
        const Id reference = emit(args[next++]);
        add_offset();
        return emit_op(spv::OpImageDrefGather, x.concrete, {si, coords, reference});
    }
    case Builtin::TextureLoad: {
        // Storage textures use OpImageRead with no level. Other textures use OpImageFetch, where
        // the next argument is the Sample operand for multisampled textures and the Lod operand
        // otherwise.
        if (storage) return emit_op(spv::OpImageRead, x.concrete, {image, coords});
        mask |= multisampled ? spv::ImageOperandsSampleMask : spv::ImageOperandsLodMask;
        operands.push_back(emit(args[next++]));
        const Id value = emit_op(spv::OpImageFetch, depth ? vec4f : x.concrete, {image, coords});
        return depth ? first_component(value) : value;
    }
    case Builtin::TextureStore:
        // OpImageWrite has no result, so 0 is returned. The value written is the argument after
        // the coordinates (and after the layer for arrayed textures).
        put(fn_.body, spv::OpImageWrite, {image, coords, emit(args[next])});
        return 0;
    default: {
        // Texture atomics: a texel pointer, then the atomic.
        const TypeId channel = arg_type(next);
        const Id value = emit(args[next]);
        const Id texel = op_id(spv::OpImageTexelPointer, pointer_type(spv::StorageClassImage, type_id(channel)), {image, coords, constant_u32(0)});
        const AtomicRow& row = *std::find_if(std::begin(kAtomicRows), std::end(kAtomicRows), [&](const AtomicRow& r) { return r.id == b; });
        // Texture atomics always use device scope and relaxed semantics. The result of the atomic
        // is dropped and 0 is returned.
        op(types_[channel].kind == TypeKind::I32 ? row.signed_op : row.unsigned_op, channel, {texel, constant_u32(kScopeDevice), constant_u32(0), value});
        return 0;
    }
    }
}

}  // namespace vantorel::wgsl
