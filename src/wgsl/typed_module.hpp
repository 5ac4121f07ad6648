// The checked module: what the SPIR-V writer reads. The syntax tree stays the
// shape of the code; beside it every expression has its type, whether it is a
// reference or a value, and the builtin it calls; globals, functions and entry
// points are listed with what their declarations resolved to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wgsl/syntax.hpp"
#include "wgsl/types.hpp"

namespace vantorel::wgsl {

enum class Stage : std::uint8_t { Vertex, Fragment, Compute };

// X(name, text): the builtin functions the checker knows.
#define VANTOREL_WGSL_BUILTIN_FUNCTIONS(X)                                                                        \
    X(Abs, "abs") X(Acos, "acos") X(All, "all") X(Any, "any") X(ArrayLength, "arrayLength") X(Asin, "asin")       \
    X(Atan, "atan") X(Atan2, "atan2") X(Ceil, "ceil") X(Clamp, "clamp") X(Cos, "cos") X(CountOneBits, "countOneBits") \
    X(Cross, "cross") X(Degrees, "degrees") X(Distance, "distance") X(Dot, "dot") X(Exp, "exp") X(Exp2, "exp2")       \
    X(ExtractBits, "extractBits") X(FirstLeadingBit, "firstLeadingBit") X(FirstTrailingBit, "firstTrailingBit")        \
    X(Floor, "floor") X(Fma, "fma") X(Fract, "fract") X(InsertBits, "insertBits") X(InverseSqrt, "inverseSqrt")       \
    X(Length, "length") X(Log, "log") X(Log2, "log2") X(Max, "max") X(Min, "min") X(Mix, "mix")                       \
    X(Normalize, "normalize") X(Pow, "pow") X(Radians, "radians") X(ReverseBits, "reverseBits") X(Round, "round")     \
    X(Saturate, "saturate") X(Select, "select") X(Sign, "sign") X(Sin, "sin") X(Sqrt, "sqrt") X(Step, "step")        \
    X(Tan, "tan") X(Tanh, "tanh") X(Trunc, "trunc")                                                                 \
    X(Pack2x16float, "pack2x16float") X(Unpack2x16float, "unpack2x16float") X(Pack4x8unorm, "pack4x8unorm")          \
    X(Unpack4x8unorm, "unpack4x8unorm")                                                                             \
    X(Dpdx, "dpdx") X(Dpdy, "dpdy") X(Fwidth, "fwidth")                                                             \
    X(AtomicLoad, "atomicLoad") X(AtomicStore, "atomicStore") X(AtomicAdd, "atomicAdd") X(AtomicSub, "atomicSub")     \
    X(AtomicMax, "atomicMax") X(AtomicMin, "atomicMin") X(AtomicAnd, "atomicAnd") X(AtomicOr, "atomicOr")             \
    X(AtomicXor, "atomicXor") X(AtomicExchange, "atomicExchange") X(AtomicCompareExchangeWeak, "atomicCompareExchangeWeak") \
    X(WorkgroupBarrier, "workgroupBarrier") X(StorageBarrier, "storageBarrier") X(TextureBarrier, "textureBarrier")   \
    X(SubgroupAll, "subgroupAll") X(SubgroupAny, "subgroupAny") X(SubgroupBallot, "subgroupBallot")                   \
    X(SubgroupShuffle, "subgroupShuffle") X(SubgroupShuffleXor, "subgroupShuffleXor") X(QuadSwapX, "quadSwapX")       \
    X(QuadSwapY, "quadSwapY") X(QuadSwapDiagonal, "quadSwapDiagonal")                                               \
    X(TextureSample, "textureSample") X(TextureSampleBias, "textureSampleBias")                                     \
    X(TextureSampleCompare, "textureSampleCompare") X(TextureSampleCompareLevel, "textureSampleCompareLevel")         \
    X(TextureSampleGrad, "textureSampleGrad") X(TextureSampleLevel, "textureSampleLevel")                           \
    X(TextureGather, "textureGather") X(TextureGatherCompare, "textureGatherCompare") X(TextureLoad, "textureLoad")   \
    X(TextureStore, "textureStore") X(TextureDimensions, "textureDimensions") X(TextureNumLayers, "textureNumLayers") \
    X(TextureNumLevels, "textureNumLevels") X(TextureAtomicAdd, "textureAtomicAdd") X(TextureAtomicMin, "textureAtomicMin") \
    X(TextureAtomicMax, "textureAtomicMax") X(TextureAtomicAnd, "textureAtomicAnd") X(TextureAtomicOr, "textureAtomicOr") \
    X(TextureAtomicXor, "textureAtomicXor")

enum class Builtin : std::uint8_t {
    None,
    // Calls that are not functions: value constructors, conversions, bitcasts.
    Construct,
    Convert,
    Bitcast,
    UserFunction,
#define VANTOREL_WGSL_BUILTIN(name, text) name,
    VANTOREL_WGSL_BUILTIN_FUNCTIONS(VANTOREL_WGSL_BUILTIN)
#undef VANTOREL_WGSL_BUILTIN
};

// A constant scalar, when the expression has one.
struct ConstValue {
    enum class Kind : std::uint8_t { Int, Float, Bool } kind = Kind::Int;
    std::int64_t i = 0;
    double f = 0;
    bool b = false;
};

enum class Resolved : std::uint8_t { None, Global, Local, Param, Function, Type };

struct ExprInfo {
    TypeId type = 0;                // the store type of a reference, else the value's type
    // The concrete type of the value where it is used: an abstract type becomes
    // the type it converts to there (f32 for `1` in `vec3<f32>(1)`), a concrete
    // one stays itself. Set for every expression of a function body and of a
    // module-scope initializer.
    TypeId concrete = 0;
    bool reference = false;
    AddressSpace space = AddressSpace::Function;  // of a reference
    Access access = Access::ReadWrite;            // of a reference
    Builtin builtin = Builtin::None;              // calls
    Resolved resolved = Resolved::None;           // identifiers
    std::uint32_t target = kNone;                 // the global, local, parameter or function an identifier or call names
    bool is_const = false;
    std::optional<ConstValue> value;
};

struct GlobalVar {
    std::string name;
    std::uint32_t decl = kNone;  // into the tree's decls
    DeclKind kind = DeclKind::Var;
    AddressSpace space = AddressSpace::Private;
    Access access = Access::ReadWrite;
    TypeId type = 0;
    std::optional<std::uint32_t> group;
    std::optional<std::uint32_t> binding;
};

struct FunctionInfo {
    std::string name;
    std::uint32_t function = kNone;  // into the tree's functions
    std::vector<TypeId> params;
    TypeId result = 0;
};

enum class Interpolation : std::uint8_t { Perspective, Linear, Flat };

// One flattened input or output of an entry point.
struct IoVar {
    std::string name;       // the parameter or member name
    Span span;
    TypeId type = 0;
    std::optional<std::string> builtin;
    std::optional<std::uint32_t> location;
    Interpolation interpolation = Interpolation::Perspective;
    std::uint32_t param = kNone;   // the parameter it comes from; kNone for the result
    std::uint32_t member = kNone;  // the struct member within it, or kNone
};

struct EntryPoint {
    std::string name;
    std::uint32_t function = kNone;  // into `functions`
    Stage stage = Stage::Compute;
    std::vector<IoVar> inputs;
    std::vector<IoVar> outputs;
    std::array<std::uint32_t, 3> workgroup_size{1, 1, 1};
    std::vector<std::uint32_t> globals;  // the globals it uses, through calls too
};

struct TypedModule {
    SyntaxTree tree;
    TypeTable types;
    std::vector<ExprInfo> exprs;        // by expression index
    std::vector<TypeId> decl_types;     // by VarDecl index
    std::vector<GlobalVar> globals;
    std::vector<FunctionInfo> functions;  // by the tree's function index
    std::vector<EntryPoint> entry_points;
    std::vector<std::string> enables;
};

std::string_view stage_name(Stage stage);

}  // namespace vantorel::wgsl
