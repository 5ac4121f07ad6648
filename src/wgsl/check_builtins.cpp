// Calls: user functions, value constructors and conversions, bitcast, and the
// builtin functions by signature family; texture builtins by a table of
// argument patterns.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "wgsl/checker.hpp"

namespace vantorel::wgsl {
namespace {

// Signature families for builtin calls. Each kBuiltins row names one, and check_signature switches
// on it. A trailing digit is the exact argument count that check_signature demands, for example
// FloatSame2 takes two arguments that unify to one float scalar or vector.
enum class Sig : std::uint8_t {
    FloatSame1, NumericSame1, SignedSame1, FloatSame2, NumericSame2, NumericSame3, FloatSame3, IntegerSame1,
    FloatVector1, FloatToScalar1, FloatToScalar2, Dot, Cross, Select, AllAny, ExtractBits, InsertBits,
    Pack2x16float, Unpack2x16float, Pack4x8, Unpack4x8, ArrayLength,
    AtomicLoad, AtomicStore, AtomicRmw, AtomicCompareExchange, Barrier,
    SubgroupBool, SubgroupBallot, SubgroupShuffle, QuadSwap, Texture,
};

// Any builtin whose row is not Any is recorded in uses_[current_function_].stage_builtins, with
// its Builtin id and the callee span. A call to one of them outside any function is refused
// outright.
enum class StageRule : std::uint8_t { Any, Fragment, Compute };

// One builtin: the source name that check_builtin_call compares exactly, the Builtin id stored on
// the call, its signature family, and a stage rule that defaults to Any.
struct BuiltinRow {
    std::string_view name;
    Builtin id;
    Sig sig;
    StageRule stage = StageRule::Any;
};

// Searched linearly by exact name, and the first match is used. Rows with Sig::Texture give only
// the family here; their argument rules come from kTextureRows, found by the same Builtin id.
constexpr BuiltinRow kBuiltins[] = {
    {"abs", Builtin::Abs, Sig::NumericSame1}, {"acos", Builtin::Acos, Sig::FloatSame1}, {"all", Builtin::All, Sig::AllAny},
    {"any", Builtin::Any, Sig::AllAny}, {"arrayLength", Builtin::ArrayLength, Sig::ArrayLength},
    {"asin", Builtin::Asin, Sig::FloatSame1}, {"atan", Builtin::Atan, Sig::FloatSame1},
    {"atan2", Builtin::Atan2, Sig::FloatSame2}, {"ceil", Builtin::Ceil, Sig::FloatSame1},
    {"clamp", Builtin::Clamp, Sig::NumericSame3}, {"cos", Builtin::Cos, Sig::FloatSame1},
    {"countOneBits", Builtin::CountOneBits, Sig::IntegerSame1}, {"cross", Builtin::Cross, Sig::Cross},
    {"degrees", Builtin::Degrees, Sig::FloatSame1}, {"distance", Builtin::Distance, Sig::FloatToScalar2},
    {"dot", Builtin::Dot, Sig::Dot}, {"exp", Builtin::Exp, Sig::FloatSame1}, {"exp2", Builtin::Exp2, Sig::FloatSame1},
    {"extractBits", Builtin::ExtractBits, Sig::ExtractBits},
    {"firstLeadingBit", Builtin::FirstLeadingBit, Sig::IntegerSame1},
    {"firstTrailingBit", Builtin::FirstTrailingBit, Sig::IntegerSame1}, {"floor", Builtin::Floor, Sig::FloatSame1},
    {"fma", Builtin::Fma, Sig::FloatSame3}, {"fract", Builtin::Fract, Sig::FloatSame1},
    {"insertBits", Builtin::InsertBits, Sig::InsertBits}, {"inverseSqrt", Builtin::InverseSqrt, Sig::FloatSame1},
    {"length", Builtin::Length, Sig::FloatToScalar1}, {"log", Builtin::Log, Sig::FloatSame1},
    {"log2", Builtin::Log2, Sig::FloatSame1}, {"max", Builtin::Max, Sig::NumericSame2},
    {"min", Builtin::Min, Sig::NumericSame2}, {"mix", Builtin::Mix, Sig::FloatSame3},
    {"normalize", Builtin::Normalize, Sig::FloatVector1}, {"pow", Builtin::Pow, Sig::FloatSame2},
    {"radians", Builtin::Radians, Sig::FloatSame1}, {"reverseBits", Builtin::ReverseBits, Sig::IntegerSame1},
    {"round", Builtin::Round, Sig::FloatSame1}, {"saturate", Builtin::Saturate, Sig::FloatSame1},
    {"select", Builtin::Select, Sig::Select}, {"sign", Builtin::Sign, Sig::SignedSame1},
    {"sin", Builtin::Sin, Sig::FloatSame1}, {"sqrt", Builtin::Sqrt, Sig::FloatSame1},
    {"step", Builtin::Step, Sig::FloatSame2}, {"tan", Builtin::Tan, Sig::FloatSame1},
    {"tanh", Builtin::Tanh, Sig::FloatSame1}, {"trunc", Builtin::Trunc, Sig::FloatSame1},
    {"pack2x16float", Builtin::Pack2x16float, Sig::Pack2x16float},
    {"unpack2x16float", Builtin::Unpack2x16float, Sig::Unpack2x16float},
    {"pack4x8unorm", Builtin::Pack4x8unorm, Sig::Pack4x8}, {"unpack4x8unorm", Builtin::Unpack4x8unorm, Sig::Unpack4x8},
    {"dpdx", Builtin::Dpdx, Sig::FloatSame1, StageRule::Fragment},
    {"dpdy", Builtin::Dpdy, Sig::FloatSame1, StageRule::Fragment},
    {"fwidth", Builtin::Fwidth, Sig::FloatSame1, StageRule::Fragment},
    {"atomicLoad", Builtin::AtomicLoad, Sig::AtomicLoad}, {"atomicStore", Builtin::AtomicStore, Sig::AtomicStore},
    {"atomicAdd", Builtin::AtomicAdd, Sig::AtomicRmw}, {"atomicSub", Builtin::AtomicSub, Sig::AtomicRmw},
    {"atomicMax", Builtin::AtomicMax, Sig::AtomicRmw}, {"atomicMin", Builtin::AtomicMin, Sig::AtomicRmw},
    {"atomicAnd", Builtin::AtomicAnd, Sig::AtomicRmw}, {"atomicOr", Builtin::AtomicOr, Sig::AtomicRmw},
    {"atomicXor", Builtin::AtomicXor, Sig::AtomicRmw}, {"atomicExchange", Builtin::AtomicExchange, Sig::AtomicRmw},
    {"atomicCompareExchangeWeak", Builtin::AtomicCompareExchangeWeak, Sig::AtomicCompareExchange},
    {"workgroupBarrier", Builtin::WorkgroupBarrier, Sig::Barrier, StageRule::Compute},
    {"storageBarrier", Builtin::StorageBarrier, Sig::Barrier, StageRule::Compute},
    {"textureBarrier", Builtin::TextureBarrier, Sig::Barrier, StageRule::Compute},
    {"subgroupAll", Builtin::SubgroupAll, Sig::SubgroupBool}, {"subgroupAny", Builtin::SubgroupAny, Sig::SubgroupBool},
    {"subgroupBallot", Builtin::SubgroupBallot, Sig::SubgroupBallot},
    {"subgroupShuffle", Builtin::SubgroupShuffle, Sig::SubgroupShuffle},
    {"subgroupShuffleXor", Builtin::SubgroupShuffleXor, Sig::SubgroupShuffle},
    {"quadSwapX", Builtin::QuadSwapX, Sig::QuadSwap}, {"quadSwapY", Builtin::QuadSwapY, Sig::QuadSwap},
    {"quadSwapDiagonal", Builtin::QuadSwapDiagonal, Sig::QuadSwap},
    {"textureSample", Builtin::TextureSample, Sig::Texture, StageRule::Fragment},
    {"textureSampleBias", Builtin::TextureSampleBias, Sig::Texture, StageRule::Fragment},
    {"textureSampleCompare", Builtin::TextureSampleCompare, Sig::Texture, StageRule::Fragment},
    {"textureSampleCompareLevel", Builtin::TextureSampleCompareLevel, Sig::Texture},
    {"textureSampleGrad", Builtin::TextureSampleGrad, Sig::Texture},
    {"textureSampleLevel", Builtin::TextureSampleLevel, Sig::Texture},
    {"textureGather", Builtin::TextureGather, Sig::Texture}, {"textureGatherCompare", Builtin::TextureGatherCompare, Sig::Texture},
    {"textureLoad", Builtin::TextureLoad, Sig::Texture}, {"textureStore", Builtin::TextureStore, Sig::Texture},
    {"textureDimensions", Builtin::TextureDimensions, Sig::Texture},
    {"textureNumLayers", Builtin::TextureNumLayers, Sig::Texture}, {"textureNumLevels", Builtin::TextureNumLevels, Sig::Texture},
    {"textureAtomicAdd", Builtin::TextureAtomicAdd, Sig::Texture}, {"textureAtomicMin", Builtin::TextureAtomicMin, Sig::Texture},
    {"textureAtomicMax", Builtin::TextureAtomicMax, Sig::Texture}, {"textureAtomicAnd", Builtin::TextureAtomicAnd, Sig::Texture},
    {"textureAtomicOr", Builtin::TextureAtomicOr, Sig::Texture}, {"textureAtomicXor", Builtin::TextureAtomicXor, Sig::Texture},
};

// Texture builtins. Pattern letters, in argument order:
//   K gather component (not for depth textures)   t the texture     s sampler   z comparison sampler
//   c float coordinates   i integer coordinates   l array index (arrayed textures only)
//   f f32   L level (f32, or i32/u32 for depth)   g float gradient   o optional constant offset
//   x level or sample index (not for storage)     m optional level (not for storage)
//   v texel (vec4 of the format's channel type)   a channel scalar
enum class TexResult : std::uint8_t { Sample, F32, Gather, Load, Dimensions, U32, Void };
// Only consulted for storage textures. Readable accepts read or read_write, Writable accepts write
// or read_write, Atomic accepts atomic only, and Any accepts every access mode.
enum class TexAccess : std::uint8_t { Any, Readable, Writable, Atomic };

// One bit per enumerator value, so a uint8_t mask can hold at most eight kinds or dims. For
// example, bit(k) for a kind whose value is 2 gives 0x04.
constexpr std::uint8_t bit(TextureKind k) { return std::uint8_t(1u << unsigned(k)); }
constexpr std::uint8_t dbit(TextureDim d) { return std::uint8_t(1u << unsigned(d)); }
// The five low bits set, covering the kinds whose values are 0 to 4. A row with this mask accepts
// exactly those kinds.
constexpr std::uint8_t kAllKinds = 0x1f;
// The six low bits set, covering dims 0 to 5. The masks below are built from it by setting or
// clearing single dbit values.
constexpr std::uint8_t kAllDims = 0x3f;
// Every dim except 1D. Bias and gradient sampling use it, so textureSampleBias on a 1D texture
// fails the dims test.
constexpr std::uint8_t kNot1d = kAllDims & ~dbit(TextureDim::D1);
constexpr std::uint8_t kGatherDims = dbit(TextureDim::D2) | dbit(TextureDim::D2Array) | dbit(TextureDim::Cube) | dbit(TextureDim::CubeArray);
// The same two dims for which arrayed() is true. textureNumLayers takes only these.
constexpr std::uint8_t kArrayedDims = dbit(TextureDim::D2Array) | dbit(TextureDim::CubeArray);

// One texture builtin. Pattern letters are matched left to right against the arguments, kinds and
// dims are bit masks tested against the texture argument, result picks the return type, and access
// applies to storage textures.
struct TextureRow {
    Builtin id;
    std::string_view pattern;
    std::uint8_t kinds;
    std::uint8_t dims;
    TexResult result;
    TexAccess access = TexAccess::Any;
};

// check_texture_call finds a row here by Builtin id and dereferences the result without comparing
// it to end. Each Sig::Texture entry in kBuiltins therefore needs a matching row in this table.
constexpr TextureRow kTextureRows[] = {
    {Builtin::TextureSample, "tsclo", bit(TextureKind::Sampled) | bit(TextureKind::Depth), kAllDims, TexResult::Sample},
    {Builtin::TextureSampleBias, "tsclfo", bit(TextureKind::Sampled), kNot1d, TexResult::Sample},
    {Builtin::TextureSampleCompare, "tzclfo", bit(TextureKind::Depth), kAllDims, TexResult::F32},
    {Builtin::TextureSampleCompareLevel, "tzclfo", bit(TextureKind::Depth), kAllDims, TexResult::F32},
    {Builtin::TextureSampleGrad, "tsclggo", bit(TextureKind::Sampled), kNot1d, TexResult::Sample},
    {Builtin::TextureSampleLevel, "tsclLo", bit(TextureKind::Sampled) | bit(TextureKind::Depth), kAllDims, TexResult::Sample},
    {Builtin::TextureGather, "Ktsclo", bit(TextureKind::Sampled) | bit(TextureKind::Depth), kGatherDims, TexResult::Gather},
    {Builtin::TextureGatherCompare, "tzclfo", bit(TextureKind::Depth), kGatherDims, TexResult::Gather},
    {Builtin::TextureLoad, "tilx", kAllKinds, kAllDims & ~dbit(TextureDim::Cube) & ~dbit(TextureDim::CubeArray), TexResult::Load, TexAccess::Readable},
    {Builtin::TextureStore, "tilv", bit(TextureKind::Storage), kAllDims, TexResult::Void, TexAccess::Writable},
    {Builtin::TextureDimensions, "tm", kAllKinds, kAllDims, TexResult::Dimensions},
    {Builtin::TextureNumLayers, "t", kAllKinds, kArrayedDims, TexResult::U32},
    {Builtin::TextureNumLevels, "t", bit(TextureKind::Sampled) | bit(TextureKind::Depth), kAllDims, TexResult::U32},
    {Builtin::TextureAtomicAdd, "tila", bit(TextureKind::Storage), kAllDims, TexResult::Void, TexAccess::Atomic},
    {Builtin::TextureAtomicMin, "tila", bit(TextureKind::Storage), kAllDims, TexResult::Void, TexAccess::Atomic},
    {Builtin::TextureAtomicMax, "tila", bit(TextureKind::Storage), kAllDims, TexResult::Void, TexAccess::Atomic},
    {Builtin::TextureAtomicAnd, "tila", bit(TextureKind::Storage), kAllDims, TexResult::Void, TexAccess::Atomic},
    {Builtin::TextureAtomicOr, "tila", bit(TextureKind::Storage), kAllDims, TexResult::Void, TexAccess::Atomic},
    {Builtin::TextureAtomicXor, "tila", bit(TextureKind::Storage), kAllDims, TexResult::Void, TexAccess::Atomic},
};

// The width of the coordinate argument. A 1D texture takes a scalar, 2D and 2D-array take two
// components, and 3D, cube and cube-array take three. The array index is never part of this count;
// the 'l' letter takes it separately.
std::uint8_t coordinate_count(TextureDim dim) {
    switch (dim) {
    case TextureDim::D1: return 1;
    case TextureDim::D2: case TextureDim::D2Array: return 2;
    default: return 3;
    }
}

// True only for the dims whose pattern letter 'l' consumes an array-index argument.
bool arrayed(TextureDim dim) { return dim == TextureDim::D2Array || dim == TextureDim::CubeArray; }

// The X-macro expands to one case per texel format, mapping it to the scalar kind of its channels.
// For storage textures this gives the texel and channel types that 'v' and 'a' check against.
TypeKind channel_type(TexelFormat format) {
    switch (format) {
#define VANTOREL_WGSL_CHANNEL(name, channel) \
    case TexelFormat::name: return TypeKind::channel;
        VANTOREL_WGSL_TEXEL_FORMATS(VANTOREL_WGSL_CHANNEL)
#undef VANTOREL_WGSL_CHANNEL
    }
    // Reached only for a format value that has no case in the expanded list.
    return TypeKind::F32;
}

// Decides whether a call name with no declaration is handed to resolve_type as a type constructor
// or reported as an unknown function.
bool is_type_name(std::string_view name) {
    static constexpr std::string_view kNames[] = {"bool", "i32", "u32", "f32", "f16", "array", "atomic", "ptr",
                                                  "sampler", "sampler_comparison"};
    if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
    // "vec" plus a digit from 2 to 4, four or five characters long. So "vec3" and "vec3f" pass,
    // while "vec5" and "vec" do not.
    if (name.size() >= 4 && name.substr(0, 3) == "vec" && name[3] >= '2' && name[3] <= '4' && name.size() <= 5) return true;
    // Any name of six or more characters starting with "mat" passes, for example "mat2x3".
    if (name.size() >= 6 && name.substr(0, 3) == "mat") return true;
    // substr on a shorter name returns the whole string, so short names simply fail this
    // comparison rather than throwing.
    return name.substr(0, 8) == "texture_";
}

}  // namespace

// The callee name is looked up as a local first, then as a module name, and only then as a
// builtin. This is why a local or a module var with a builtin's name turns the call into an error.
// Any other non-function module name is resolved as a type and checked as a constructor.
bool Checker::check_call(std::uint32_t id) {
    const Expr& e = expr(id);
    const Expr& callee = expr(e.a);
    const std::string_view name = text(callee.name);
    if (find_local(name)) return fail(callee.name, fmt::format("'{}' is not a function", name), "not a function");
    const ModuleName* declared = module_name(name);
    if (!declared) return check_builtin_call(id, name);
    if (declared->kind == NameKind::Var) return fail(callee.name, fmt::format("'{}' is not a function", name), "not a function");
    if (declared->kind != NameKind::Function) {
        const auto type = resolve_type(e.a);
        return type && check_constructor(id, *type, false, name);
    }
    // User functions take no template list; a call such as f<i32>() is refused here.
    if (callee.list.count) return fail(callee.name, fmt::format("'{}' takes no template arguments", name), "no template arguments");
    // A null signature ends the check with false, and no message is added at this point.
    const FunctionInfo* signature = function_signature(declared->index);
    if (!signature) return false;
    const Function& function = tree().functions[declared->index];
    if (is_entry_point(function)) return fail(callee.name, fmt::format("entry point '{}' cannot be called", name), "entry point");
    const auto args = tree().items(e.list);
    // The message pluralises from the parameter count, for example "'f' takes 1 argument, found
    // 2".
    if (args.size() != signature->params.size())
        return fail(callee.name, fmt::format("'{}' takes {} argument{}, found {}", name, signature->params.size(),
                                             signature->params.size() == 1 ? "" : "s", args.size()),
                    "wrong number of arguments");
    // Arguments are checked in order and the first failure stops the call. A constant argument
    // must also fit the parameter type, so a literal too large for an i32 parameter is refused
    // even though its type converts.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!check_value(args[i])) return false;
        if (!convertible(info(args[i]).type, signature->params[i]))
            return fail(callee.name, fmt::format("argument {} of '{}' has type {}, expected {}", i + 1, name,
                                                 types().name(info(args[i]).type), types().name(signature->params[i])),
                        "wrong argument type");
        if (info(args[i]).value && !value_fits(*info(args[i]).value, signature->params[i], expr(args[i]).span)) return false;
    }
    // The call takes the callee's return type, and target keeps the function index for later
    // passes.
    ExprInfo& out = info(id);
    out.type = signature->result;
    out.builtin = Builtin::UserFunction;
    out.target = declared->index;
    // The call edge is recorded only inside a function body. At module scope current_function_ is
    // kNone and no Use is stored.
    if (current_function_ != kNone) uses_[current_function_].calls.push_back(Use{declared->index, callee.name});
    return true;
}

// bitcast is handled before the table lookup because it is the only builtin checked here with a
// template argument.
bool Checker::check_builtin_call(std::uint32_t id, std::string_view name) {
    const Expr& e = expr(id);
    const Expr& callee = expr(e.a);
    if (name == "bitcast") return check_bitcast(id);
    const auto row = std::find_if(std::begin(kBuiltins), std::end(kBuiltins), [&](const BuiltinRow& r) { return r.name == name; });
    if (row != std::end(kBuiltins)) {
        if (callee.list.count) return fail(callee.name, fmt::format("'{}' takes no template arguments", name), "no template arguments");
        // Every argument is typed before the signature check, which reads their types and constant
        // values through info().
        for (std::uint32_t arg : tree().items(e.list))
            if (!check_value(arg)) return false;
        // Set before check_signature. The mix special case there and check_texture_call both read
        // info(id).builtin.
        info(id).builtin = row->id;
        if (row->stage != StageRule::Any) {
            if (current_function_ == kNone) return fail(callee.name, fmt::format("'{}' cannot be called here", name), "not here");
            uses_[current_function_].stage_builtins.push_back(Use{std::uint32_t(row->id), callee.name});
        }
        return check_signature(id, std::uint8_t(row->sig), name);
    }
    // Constructors whose element type is inferred from the arguments.
    if (callee.list.count == 0) {
        if (name == "vec2" || name == "vec3" || name == "vec4")
            return check_constructor(id, types().vector(std::uint8_t(name[3] - '0'), types().abstract_int()), true, name);
        if (name == "array") return check_constructor(id, types().array(types().abstract_int(), 0), true, name);
    }
    // Anything left is either a type spelled with templates or aliases (such as vec3<f32> or
    // mat2x2f) or an unknown name.
    if (!is_type_name(name)) return fail(callee.name, fmt::format("unknown function '{}'", name), "not declared");
    const auto type = resolve_type(e.a);
    return type && check_constructor(id, *type, false, name);
}

// bitcast<T>(e) reinterprets 32-bit scalars or vectors of equal width. The template count is
// checked before resolving T, and the argument count after.
bool Checker::check_bitcast(std::uint32_t id) {
    const Expr& e = expr(id);
    const Expr& callee = expr(e.a);
    const auto targs = tree().items(callee.list);
    const auto args = tree().items(e.list);
    if (targs.size() != 1) return fail(callee.name, "bitcast takes one template argument", "bitcast<T>");
    const auto target = resolve_type(targs[0]);
    if (!target) return false;
    if (args.size() != 1) return fail(callee.name, "bitcast takes one argument", "wrong number of arguments");
    if (!check_value(args[0])) return false;
    const TypeId from = info(args[0]).type;
    // The argument is concretised first, so an abstract literal is judged by its concrete type,
    // and its constant value must fit that type.
    const TypeId source = types().concretize(from);
    if (info(args[0]).value && !value_fits(*info(args[0]).value, source, expr(args[0]).span)) return false;
    // Only i32, u32 and f32 elements qualify, as a scalar or a vector. f16, bool and matrices are
    // refused.
    const auto is_32bit = [&](TypeId t) {
        const TypeKind k = types()[types().element_scalar(t)].kind;
        const TypeKind shape = types()[t].kind;
        return (k == TypeKind::I32 || k == TypeKind::U32 || k == TypeKind::F32) && (shape == TypeKind::Vector || types().is_scalar(t));
    };
    const auto width = [&](TypeId t) { return types()[t].kind == TypeKind::Vector ? types()[t].size : 1; };
    // Widths must match. For example bitcast<vec2<f32>>(vec2<u32>) passes, but
    // bitcast<f32>(vec2<u32>) fails because the widths are 1 and 2.
    if (!is_32bit(*target) || !is_32bit(source) || width(*target) != width(source))
        return fail(callee.name, fmt::format("cannot bitcast {} to {}", types().name(from), types().name(*target)), "invalid bitcast");
    ExprInfo& out = info(id);
    out.type = *target;
    out.builtin = Builtin::Bitcast;
    // The result is constant exactly when the argument is; no folded value is produced.
    out.is_const = info(args[0]).is_const;
    return true;
}

// Checks a value constructor or conversion. When inferred is true, the element type comes from the
// arguments rather than from type. All arguments are typed first, and the result is constant only
// if every argument is.
bool Checker::check_constructor(std::uint32_t id, TypeId type, bool inferred, std::string_view name) {
    const Expr& e = expr(id);
    const Span at = expr(e.a).name;
    const auto args = tree().items(e.list);
    bool all_const = true;
    for (std::uint32_t arg : args) {
        if (!check_value(arg)) return false;
        all_const = all_const && info(arg).is_const;
    }
    ExprInfo& out = info(id);
    out.builtin = Builtin::Construct;
    out.is_const = all_const;
    const Type t = types()[type];
    // Lists the argument types in the message, for example "no constructor of 'vec3' takes (f32,
    // bool)".
    const auto refuse = [&] {
        std::string found;
        for (std::uint32_t arg : args) found += (found.empty() ? "" : ", ") + types().name(info(arg).type);
        return fail(at, fmt::format("no constructor of '{}' takes ({})", name, found), "wrong arguments");
    };
    // Only arguments with a known constant value are range-checked; runtime values always pass.
    const auto fits = [&](std::uint32_t arg, TypeId to) {
        return !info(arg).value || value_fits(*info(arg).value, to, expr(arg).span);
    };

    // A scalar takes zero arguments, giving its zero value, or one scalar argument, which makes
    // the call a Convert.
    if (types().is_scalar(type)) {
        if (args.size() > 1) return refuse();
        out.type = type;
        if (args.empty()) return true;
        if (!types().is_scalar(info(args[0]).type)) return refuse();
        out.builtin = Builtin::Convert;
        // Constant conversions fold for the forms array sizes and indices use.
        if (const auto& v = info(args[0]).value) {
            ConstValue r = *v;
            const TypeKind k = t.kind;
            // Float to integer truncates toward zero: i32(2.7) folds to 2 and i32(-2.7) folds to
            // -2. The result is then range-checked below.
            if ((k == TypeKind::I32 || k == TypeKind::U32) && v->kind == ConstValue::Kind::Float) {
                r = ConstValue{ConstValue::Kind::Int, std::int64_t(std::trunc(v->f)), 0, false};
            } else if (k == TypeKind::F32 && v->kind == ConstValue::Kind::Int) {
                r = ConstValue{ConstValue::Kind::Float, 0, double(v->i), false};
            } else if (k == TypeKind::Bool || v->kind == ConstValue::Kind::Bool) {
                return true;
            } else if (v->kind == ConstValue::Kind::Int && !types().is_abstract(info(args[0]).type) && k != types()[info(args[0]).type].kind) {
                r.i = k == TypeKind::U32 ? std::int64_t(std::uint32_t(v->i)) : std::int64_t(std::int32_t(std::uint32_t(v->i)));
            }
            // The folded value must still fit the target, so an abstract 3000000000 given to i32
            // is refused here.
            if (!value_fits(r, type, expr(args[0]).span)) return false;
            out.value = r;
        }
        return true;
    }

    switch (t.kind) {
    case TypeKind::Vector: {
        TypeId element = t.element;
        // With no arguments the result is the zero vector. An inferred one such as vec3() gets
        // abstract-int elements.
        if (args.empty()) {
            out.type = inferred ? types().vector(t.size, types().abstract_int()) : type;
            return true;
        }
        // Components are counted across arguments, with a vector adding its width and a scalar
        // adding 1. The element scalars of all arguments must unify into one common scalar.
        std::uint32_t components = 0;
        std::optional<TypeId> common;
        for (std::uint32_t arg : args) {
            const TypeId at_type = info(arg).type;
            const Type a = types()[at_type];
            if (a.kind == TypeKind::Vector) components += a.size;
            else if (types().is_scalar(at_type)) components += 1;
            else return refuse();
            const TypeId scalar = types().element_scalar(at_type);
            common = common ? unify(*common, scalar) : scalar;
            if (!common) return refuse();
        }
        // One vector of the same width converts; one scalar splats; otherwise the widths add up.
        const bool conversion = args.size() == 1 && types()[info(args[0]).type].kind == TypeKind::Vector;
        // Example: vec4(v2, 1.0, 2.0) counts 2+1+1 = 4 and passes. vec3(x) is a splat with one
        // component. vec4(v3) counts 3 and is refused.
        if (!(components == t.size || (args.size() == 1 && components == 1))) return refuse();
        if (inferred) element = *common;
        for (std::uint32_t arg : args) {
            const TypeId scalar = types().element_scalar(info(arg).type);
            // Mixed arguments must each convert to the element. A single-vector conversion such as
            // vec3<f32>(vec3<i32>) only needs a scalar element, and it becomes a Convert when the
            // element kinds differ.
            if (!conversion && !convertible(scalar, element)) return refuse();
            if (conversion && !types().is_scalar(element)) return refuse();
            if (!fits(arg, element)) return false;
        }
        if (conversion && types()[element].kind != types()[types().element_scalar(info(args[0]).type)].kind)
            out.builtin = Builtin::Convert;
        out.type = types().vector(t.size, element);
        return true;
    }
    case TypeKind::Matrix: {
        out.type = type;
        if (args.empty()) return true;
        // Columns have the matrix's row count. For example mat2x3 takes two vec3 columns or six
        // scalars.
        const TypeId column = types().vector(t.rows, t.element);
        // A single matrix argument is accepted when its column and row counts both match the
        // target's.
        if (args.size() == 1 && types()[info(args[0]).type].kind == TypeKind::Matrix) {
            const Type a = types()[info(args[0]).type];
            return a.size == t.size && a.rows == t.rows ? true : refuse();
        }
        if (args.size() == t.size) {
            for (std::uint32_t arg : args)
                if (!convertible(info(arg).type, column)) return refuse();
            return true;
        }
        if (args.size() == std::size_t(t.size) * t.rows) {
            for (std::uint32_t arg : args)
                if (!convertible(info(arg).type, t.element)) return refuse();
            return true;
        }
        return refuse();
    }
    case TypeKind::Array: {
        // Inferred arrays need at least one argument. The length is the argument count, so
        // array(a, b, c) has three elements of the unified type.
        if (inferred) {
            if (args.empty()) return refuse();
            std::optional<TypeId> common = info(args[0]).type;
            for (std::uint32_t arg : args) {
                common = unify(*common, info(arg).type);
                if (!common) return refuse();
            }
            for (std::uint32_t arg : args)
                if (!fits(arg, *common)) return false;
            out.type = types().array(*common, std::uint32_t(args.size()));
            return true;
        }
        // An explicit array must have a fixed count and a constructible element type. It takes no
        // arguments, giving the zero value, or exactly count arguments.
        if (t.count == 0 || !types().is_constructible(t.element)) return refuse();
        if (!args.empty() && args.size() != t.count) return refuse();
        for (std::uint32_t arg : args) {
            if (!convertible(info(arg).type, t.element)) return refuse();
            if (!fits(arg, t.element)) return false;
        }
        out.type = type;
        return true;
    }
    case TypeKind::Struct: {
        const StructType& s = types().structure(type);
        // A struct takes no arguments or exactly one per member, in member order, each converting
        // to that member's type.
        if (!types().is_constructible(type)) return refuse();
        if (!args.empty() && args.size() != s.members.size()) return refuse();
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (!convertible(info(args[i]).type, s.members[i].type)) return refuse();
            if (!fits(args[i], s.members[i].type)) return false;
        }
        out.type = type;
        return true;
    }
    default:
        // Every other kind, such as pointers, atomics, textures and samplers, has no constructor.
        return fail(at, fmt::format("{} cannot be constructed", types().name(type)), "not constructible");
    }
}

// The family arrives as its underlying byte and is cast back to Sig. Each case sets out.type or
// reports why no overload matches.
bool Checker::check_signature(std::uint32_t id, std::uint8_t sig_value, std::string_view name) {
    const Sig sig = Sig(sig_value);
    const Expr& e = expr(id);
    const Span at = expr(e.a).name;
    const auto args = tree().items(e.list);
    ExprInfo& out = info(id);
    const auto arg_type = [&](std::size_t i) { return info(args[i]).type; };
    const auto refuse = [&] {
        std::string found;
        for (std::uint32_t arg : args) found += (found.empty() ? "" : ", ") + types().name(info(arg).type);
        return fail(at, fmt::format("no overload of '{}' takes ({})", name, found), "wrong arguments");
    };
    const auto is_vector_or_scalar = [&](TypeId type) { return types().is_scalar(type) || types()[type].kind == TypeKind::Vector; };
    const auto scalar_kind = [&](TypeId type) { return types()[types().element_scalar(type)].kind; };
    // Every argument converts to one common scalar or vector type.
    const auto same = [&](std::size_t count) -> std::optional<TypeId> {
        if (args.size() != count) return std::nullopt;
        std::optional<TypeId> common = arg_type(0);
        for (std::size_t i = 0; i < count && common; ++i) common = unify(*common, arg_type(i));
        if (!common || !is_vector_or_scalar(*common)) return std::nullopt;
        for (std::uint32_t arg : args)
            if (info(arg).value && !value_fits(*info(arg).value, *common, expr(arg).span)) return std::nullopt;
        return common;
    };
    // Abstract-int elements count as float, so sqrt(4) is accepted. float_of then turns such a
    // type into its abstract-float form, for example a vec3 of abstract int becomes a vec3 of
    // abstract float.
    const auto is_float = [&](TypeId type) { return types().is_float_scalar(types().element_scalar(type)) || scalar_kind(type) == TypeKind::AbstractInt; };
    const auto is_numeric = [&](TypeId type) { return types().is_numeric_scalar(types().element_scalar(type)); };
    const auto is_integer = [&](TypeId type) { return types().is_integer_scalar(types().element_scalar(type)); };
    const auto float_of = [&](TypeId type) {
        return scalar_kind(type) == TypeKind::AbstractInt ? types().with_scalar(type, types().abstract_float()) : type;
    };
    // The first argument must be a pointer to an atomic in workgroup memory, or in storage memory
    // with read_write access. The result is the atomic's element type.
    const auto pointer_to_atomic = [&]() -> std::optional<TypeId> {
        if (args.empty()) return std::nullopt;
        const Type p = types()[arg_type(0)];
        if (p.kind != TypeKind::Pointer || types()[p.element].kind != TypeKind::Atomic) return std::nullopt;
        if (p.space != AddressSpace::Workgroup && !(p.space == AddressSpace::Storage && p.access == Access::ReadWrite)) return std::nullopt;
        return types()[p.element].element;
    };
    // Converts to u32 and, when constant, is not negative. Bit offsets and counts, packed words
    // and shuffle lanes use it.
    const auto u32_like = [&](std::size_t i) { return convertible(arg_type(i), types().u32()) && (!info(args[i]).value || info(args[i]).value->i >= 0); };
    switch (sig) {
    case Sig::FloatSame1: case Sig::FloatSame2: case Sig::FloatSame3: {
        // mix also blends two vectors by one scalar.
        if (out.builtin == Builtin::Mix && args.size() == 3 && types()[arg_type(0)].kind == TypeKind::Vector &&
            types().is_scalar(arg_type(2))) {
            const auto vectors = unify(arg_type(0), arg_type(1));
            if (!vectors || !is_float(*vectors) || !convertible(arg_type(2), types().element_scalar(float_of(*vectors)))) return refuse();
            out.type = float_of(*vectors);
            return true;
        }
        const std::size_t n = sig == Sig::FloatSame1 ? 1 : sig == Sig::FloatSame2 ? 2 : 3;
        const auto common = same(n);
        if (!common || !is_float(*common)) return refuse();
        out.type = float_of(*common);
        return true;
    }
    // Unlike IntegerSame1, the common type is kept as is, so max(1, 2) stays abstract.
    case Sig::NumericSame1: case Sig::NumericSame2: case Sig::NumericSame3: {
        const std::size_t n = sig == Sig::NumericSame1 ? 1 : sig == Sig::NumericSame2 ? 2 : 3;
        const auto common = same(n);
        if (!common || !is_numeric(*common)) return refuse();
        out.type = *common;
        return true;
    }
    // Numeric but not u32. Abstract ints, i32 and floats pass, for example sign(-3).
    case Sig::SignedSame1: {
        const auto common = same(1);
        if (!common || !is_numeric(*common) || scalar_kind(*common) == TypeKind::U32) return refuse();
        out.type = *common;
        return true;
    }
    // The result is concretised, so countOneBits(5) yields a concrete integer type rather than an
    // abstract one.
    case Sig::IntegerSame1: {
        const auto common = same(1);
        if (!common || !is_integer(*common)) return refuse();
        out.type = types().concretize(*common);
        return true;
    }
    case Sig::FloatVector1: {
        const auto common = same(1);
        if (!common || !is_float(*common) || types()[*common].kind != TypeKind::Vector) return refuse();
        out.type = float_of(*common);
        return true;
    }
    // length and distance reduce to the element scalar, so length(vec3<f32>) gives f32.
    case Sig::FloatToScalar1: case Sig::FloatToScalar2: {
        const auto common = same(sig == Sig::FloatToScalar1 ? 1 : 2);
        if (!common || !is_float(*common)) return refuse();
        out.type = types().element_scalar(float_of(*common));
        return true;
    }
    // Any numeric vector pair is allowed. The scalar result is not turned into a float, so
    // abstract-int vectors give abstract int.
    case Sig::Dot: {
        const auto common = same(2);
        if (!common || !is_numeric(*common) || types()[*common].kind != TypeKind::Vector) return refuse();
        out.type = types().element_scalar(*common);
        return true;
    }
    case Sig::Cross: {
        const auto common = same(2);
        if (!common || !is_float(*common) || types()[*common].kind != TypeKind::Vector || types()[*common].size != 3) return refuse();
        out.type = float_of(*common);
        return true;
    }
    // select(f, t, cond) unifies the two values. cond may be a scalar bool, or a bool vector of
    // the same width as vector values, so select(vec2<f32>, vec2<f32>, vec2<bool>) passes.
    case Sig::Select: {
        if (args.size() != 3) return refuse();
        const auto common = unify(arg_type(0), arg_type(1));
        if (!common || !is_vector_or_scalar(*common)) return refuse();
        const TypeId cond = arg_type(2);
        const bool scalar_cond = cond == types().bool_type();
        const bool vector_cond = types()[*common].kind == TypeKind::Vector && cond == types().with_scalar(*common, types().bool_type());
        if (!scalar_cond && !vector_cond) return refuse();
        for (std::size_t i = 0; i < 2; ++i)
            if (info(args[i]).value && !value_fits(*info(args[i]).value, *common, expr(args[i]).span)) return false;
        out.type = *common;
        return true;
    }
    case Sig::AllAny:
        if (args.size() != 1 || scalar_kind(arg_type(0)) != TypeKind::Bool || !is_vector_or_scalar(arg_type(0))) return refuse();
        out.type = types().bool_type();
        return true;
    // extractBits(e, offset, count) and insertBits(e, newbits, offset, count) both end with two
    // u32-like operands at indices values and values+1. The result is the concretised integer
    // type, and constant value operands must fit it.
    case Sig::ExtractBits: case Sig::InsertBits: {
        const std::size_t values = sig == Sig::ExtractBits ? 1 : 2;
        if (args.size() != values + 2) return refuse();
        auto common = std::optional<TypeId>(arg_type(0));
        if (values == 2) common = unify(arg_type(0), arg_type(1));
        if (!common || !is_integer(*common) || !is_vector_or_scalar(*common)) return refuse();
        if (!u32_like(values) || !u32_like(values + 1)) return refuse();
        out.type = types().concretize(*common);
        for (std::size_t i = 0; i < values; ++i)
            if (info(args[i]).value && !value_fits(*info(args[i]).value, out.type, expr(args[i]).span)) return false;
        return true;
    }
    // The argument must convert to vec2<f32> or vec4<f32>; the packed result is one u32.
    case Sig::Pack2x16float: case Sig::Pack4x8: {
        const TypeId want = types().vector(sig == Sig::Pack2x16float ? 2 : 4, types().f32());
        if (args.size() != 1 || !convertible(arg_type(0), want)) return refuse();
        out.type = types().u32();
        return true;
    }
    case Sig::Unpack2x16float: case Sig::Unpack4x8:
        if (args.size() != 1 || !u32_like(0)) return refuse();
        out.type = types().vector(sig == Sig::Unpack2x16float ? 2 : 4, types().f32());
        return true;
    // Only a pointer in storage memory to a runtime-sized array, whose count is 0, has a length to
    // query.
    case Sig::ArrayLength: {
        if (args.size() != 1) return refuse();
        const Type p = types()[arg_type(0)];
        if (p.kind != TypeKind::Pointer || p.space != AddressSpace::Storage || types()[p.element].kind != TypeKind::Array ||
            types()[p.element].count != 0)
            return refuse();
        out.type = types().u32();
        return true;
    }
    case Sig::AtomicLoad: case Sig::AtomicStore: case Sig::AtomicRmw: case Sig::AtomicCompareExchange: {
        // atomicLoad takes the pointer alone, compare-exchange takes pointer, compare and value,
        // and every other atomic takes pointer and value.
        const std::size_t count = sig == Sig::AtomicLoad ? 1 : sig == Sig::AtomicCompareExchange ? 3 : 2;
        const auto element = pointer_to_atomic();
        // A pointer mistake gets a specific message naming the found type. With no arguments at
        // all, the generic overload message is used instead.
        if (!element) {
            if (args.empty()) return refuse();
            return fail(at, fmt::format("'{}' needs a pointer to an atomic in storage (read_write) or workgroup memory, found {}", name,
                                        types().name(arg_type(0))),
                        "not an atomic");
        }
        if (args.size() != count) return refuse();
        for (std::size_t i = 1; i < count; ++i) {
            if (!convertible(arg_type(i), *element)) return refuse();
            if (info(args[i]).value && !value_fits(*info(args[i]).value, *element, expr(args[i]).span)) return false;
        }
        // atomicStore returns nothing, and compare-exchange returns the shared result struct.
        // Every other atomic returns the old value as the element type.
        out.type = sig == Sig::AtomicStore ? types().void_type() : *element;
        if (sig == Sig::AtomicCompareExchange) out.type = compare_exchange_result(*element);
        return true;
    }
    case Sig::Barrier:
        if (!args.empty()) return refuse();
        out.type = types().void_type();
        return true;
    case Sig::SubgroupBool: case Sig::SubgroupBallot:
        // The argument must be exactly bool. subgroupBallot returns a vec4<u32> mask and the
        // others return bool.
        if (args.size() != 1 || arg_type(0) != types().bool_type()) return refuse();
        out.type = sig == Sig::SubgroupBool ? types().bool_type() : types().vector(4, types().u32());
        return true;
    // The value is concretised and must be a numeric scalar or vector, which is also the result
    // type. subgroupShuffle's lane is either u32-like or concretises to i32.
    case Sig::SubgroupShuffle: case Sig::QuadSwap: {
        const std::size_t count = sig == Sig::SubgroupShuffle ? 2 : 1;
        if (args.size() != count) return refuse();
        const TypeId value = types().concretize(arg_type(0));
        if (!is_vector_or_scalar(value) || !is_numeric(value)) return refuse();
        if (info(args[0]).value && !value_fits(*info(args[0]).value, value, expr(args[0]).span)) return false;
        if (count == 2 && !u32_like(1) && types().concretize(arg_type(1)) != types().i32()) return refuse();
        out.type = value;
        return true;
    }
    case Sig::Texture:
        return check_texture_call(id, name);
    }
    // Reached only if sig matches no case above.
    return refuse();
}

// Result struct of atomicCompareExchangeWeak for one element type, with members old_value and
// exchanged. The whole type table is scanned for a struct of the same name, so repeated calls on
// i32 atomics share one TypeId instead of adding duplicates.
TypeId Checker::compare_exchange_result(TypeId element) {
    StructType s;
    s.name = fmt::format("__atomic_compare_exchange_result_{}", types().name(element));
    s.members.push_back(StructMember{"old_value", element, Span{}, kNone});
    s.members.push_back(StructMember{"exchanged", types().bool_type(), Span{}, kNone});
    for (std::size_t i = 0; i < types().size(); ++i) {
        const Type& t = types()[TypeId(i)];
        if (t.kind == TypeKind::Struct && types().structure(TypeId(i)).name == s.name) return TypeId(i);
    }
    return types().add_struct(std::move(s));
}

// The row is found by the Builtin id that check_builtin_call stored. A non-empty reason is
// appended after a colon, for example ": cube textures take no offset".
bool Checker::check_texture_call(std::uint32_t id, std::string_view name) {
    const Expr& e = expr(id);
    const Span at = expr(e.a).name;
    const auto args = tree().items(e.list);
    ExprInfo& out = info(id);
    const auto row = std::find_if(std::begin(kTextureRows), std::end(kTextureRows), [&](const TextureRow& r) { return r.id == out.builtin; });
    const auto refuse = [&](std::string why) {
        std::string found;
        for (std::uint32_t arg : args) found += (found.empty() ? "" : ", ") + types().name(info(arg).type);
        return fail(at, fmt::format("no overload of '{}' takes ({}){}", name, found, why.empty() ? "" : ": " + why), "wrong arguments");
    };
    // Find the texture first: it decides the other arguments.
    std::size_t texture_at = 0;
    // A non-depth gather puts the component first. When argument 0 is not a texture, the texture
    // is looked for at index 1: textureGather(1, t, s, uv) finds it at 1, and textureGather(d, s,
    // uv) finds it at 0.
    if (row->pattern[0] == 'K' && !args.empty() && types()[info(args[0]).type].kind != TypeKind::Texture) texture_at = 1;
    if (texture_at >= args.size() || types()[info(args[texture_at]).type].kind != TypeKind::Texture) return refuse("");
    const Type texture = types()[info(args[texture_at]).type];
    // The texture's kind and dim must both be in the row's masks.
    if (!(row->kinds & bit(texture.texture)) || !(row->dims & dbit(texture.dim)))
        return fail(at, fmt::format("'{}' does not take a {}", name, types().name(info(args[texture_at]).type)), "wrong texture type");
    // Sampled textures of i32 or u32 are accepted only by load, dimensions, layer and level
    // counts, and gather. Filtering sampling calls need an f32 texture.
    if ((texture.texture == TextureKind::Sampled) && texture.element != types().f32() &&
        (row->id != Builtin::TextureLoad && row->id != Builtin::TextureDimensions && row->id != Builtin::TextureNumLayers &&
         row->id != Builtin::TextureNumLevels && row->id != Builtin::TextureGather))
        return fail(at, fmt::format("'{}' needs a texture of f32, not {}", name, types().name(info(args[texture_at]).type)), "wrong texture type");
    // Storage access must suit the call: for example textureStore on a read-only storage texture
    // is refused, while textureDimensions, whose row is Any, accepts every mode.
    if (texture.texture == TextureKind::Storage) {
        const Access a = texture.access;
        const bool ok = row->access == TexAccess::Any ||
                        (row->access == TexAccess::Readable && (a == Access::Read || a == Access::ReadWrite)) ||
                        (row->access == TexAccess::Writable && (a == Access::Write || a == Access::ReadWrite)) ||
                        (row->access == TexAccess::Atomic && a == Access::Atomic);
        if (!ok)
            return fail(at, fmt::format("'{}' cannot be used on a storage texture with {} access", name, access_name(a)), "wrong access mode");
    }
    const std::uint8_t n = coordinate_count(texture.dim);
    // Depth includes multisampled depth. This changes the level letter, the gather component and
    // the result types below.
    const bool depth = texture.texture == TextureKind::Depth || texture.texture == TextureKind::DepthMultisampled;
    const bool storage = texture.texture == TextureKind::Storage;
    // Storage textures use the channel type of their texel format. Every other kind uses its
    // declared element type.
    const TypeId channel = storage ? types().scalar(channel_type(texture.format)) : texture.element;
    const TypeId fcoords = n == 1 ? types().f32() : types().vector(n, types().f32());
    // next is the cursor into args and each letter advances it. take consumes one argument and
    // records, in concrete, the type it converts to.
    std::size_t next = 0;
    const auto take = [&](TypeId want, bool integer) -> bool {
        if (next >= args.size()) return false;
        const std::uint32_t arg = args[next++];
        const TypeId type = info(arg).type;
        // The type the argument converts to is kept for the concrete-type pass.
        if (integer) {
            const TypeId shape = types().with_scalar(want, types().i32());
            const TypeId ushape = types().with_scalar(want, types().u32());
            if (!convertible(type, shape) && !convertible(type, ushape)) return false;
            info(arg).concrete = convertible(type, shape) ? shape : ushape;
            return !info(arg).value || value_fits(*info(arg).value, info(arg).concrete, expr(arg).span);
        }
        info(arg).concrete = want;
        return convertible(type, want) && (!info(arg).value || value_fits(*info(arg).value, want, expr(arg).span));
    };
    for (char letter : row->pattern) {
        bool ok = true;
        switch (letter) {
        // Depth textures have no component argument, so the letter is skipped. Otherwise the
        // component must be a constant 0, 1, 2 or 3, checked before take consumes it.
        case 'K':
            if (depth) break;
            if (next >= args.size()) return refuse("");
            if (!info(args[next]).value || info(args[next]).value->i < 0 || info(args[next]).value->i > 3)
                return fail(expr(args[next]).span, "the gather component must be a constant from 0 to 3", "not 0 to 3");
            ok = take(types().i32(), true);
            break;
        // The texture was already validated at texture_at, so 't' only advances the cursor.
        case 't': ++next; break;
        case 's': ok = next < args.size() && types()[info(args[next++]).type].kind == TypeKind::Sampler; break;
        case 'z': ok = next < args.size() && types()[info(args[next++]).type].kind == TypeKind::SamplerComparison; break;
        case 'c': ok = take(fcoords, false); break;
        // Integer coordinates of width n, for example vec2<i32> or vec2<u32> for a 2D texture.
        case 'i': ok = take(n == 1 ? types().i32() : types().vector(n, types().i32()), true); break;
        // Only arrayed dims consume an array index; for other dims the letter takes nothing.
        case 'l': if (arrayed(texture.dim)) ok = take(types().i32(), true); break;
        case 'f': ok = take(types().f32(), false); break;
        // Depth textures take an integer level, while sampled textures take an f32 level.
        case 'L': ok = depth ? take(types().i32(), true) : take(types().f32(), false); break;
        // Appears twice in "tsclggo", once for each of the two gradients.
        case 'g': ok = take(fcoords, false); break;
        // The offset is optional and only read when arguments remain. It must be constant, and it
        // is checked against an i32 shape only, without the u32 alternative that integer mode
        // tries.
        case 'o':
            if (next < args.size()) {
                if (texture.dim == TextureDim::Cube || texture.dim == TextureDim::CubeArray) return refuse("cube textures take no offset");
                if (!info(args[next]).is_const) return fail(expr(args[next]).span, "a texture offset must be a constant expression", "not constant");
                ok = take(n == 1 ? types().i32() : types().vector(n, types().i32()), false);
            }
            break;
        // Non-storage textures require a level or sample index. Storage textures take none, so
        // their textureLoad has only coordinates and an optional array index.
        case 'x': if (!storage) ok = take(types().i32(), true); break;
        // textureDimensions takes an optional level for every kind except storage.
        case 'm': if (!storage && next < args.size()) ok = take(types().i32(), true); break;
        // A texel for textureStore is a vec4 of the channel type, and the atomics take one channel
        // scalar.
        case 'v': ok = take(types().vector(4, channel), false); break;
        case 'a': ok = take(channel, false); break;
        default: break;
        }
        if (!ok) return refuse("");
    }
    // Leftover arguments are refused. For example an extra argument after an offset fails here,
    // even though every letter matched.
    if (next != args.size()) return refuse("");
    switch (row->result) {
    // Depth textures sample and load one f32, while the other kinds yield a vec4.
    case TexResult::Sample: out.type = depth ? types().f32() : types().vector(4, types().f32()); break;
    case TexResult::F32: out.type = types().f32(); break;
    // A depth gather gives vec4<f32>; other textures give a vec4 of their element type.
    case TexResult::Gather: out.type = types().vector(4, depth ? types().f32() : texture.element); break;
    case TexResult::Load: out.type = depth ? types().f32() : types().vector(4, channel); break;
    // 1D gives u32 and 3D gives vec3<u32>. Every other dim, including cube and cube-array whose
    // coordinates have three components, gives vec2<u32>.
    case TexResult::Dimensions: out.type = n == 1 ? types().u32() : types().vector(texture.dim == TextureDim::D3 ? 3 : 2, types().u32()); break;
    case TexResult::U32: out.type = types().u32(); break;
    case TexResult::Void: out.type = types().void_type(); break;
    }
    return true;
}

}  // namespace vantorel::wgsl
