/*
 * Tests the WGSL front end from text to result: `parse` yields a SyntaxTree or a Diagnostic,
 * `check` turns the tree into a TypedModule or a Diagnostic, and `one_line` or `render` formats
 * the first fault. Valid texts cover the translator's module files, subgroup and atomic-texture
 * builtins in every stage, and a wide spread of syntax. Invalid texts come from two included
 * tables: one edits a module file in one place, the other holds whole handwritten texts. Each text
 * is also passed to testing::expect_valid_wgsl, or to expect_invalid_wgsl with the expected line
 * and column. Further tests pin gpu::validate_wgsl's rendered output, the concrete type of every
 * expression and the probe's fixed shaders.
 */
#include <cstdio>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "wgsl/check.hpp"
#include "wgsl/parser.hpp"
#include "gpu/shader/validate.hpp"
#include "wgsl_hook.hpp"
#include "wgsl_test_support.hpp"

namespace vantorel::wgsl {
namespace {

// "" when the module is valid, else the one-line diagnostic.
std::string verdict(const std::string& text) {
    // A parse fault returns before check runs; otherwise check consumes the tree, and a Diagnostic
    // from either stage is formatted as one wgsl:line:column: message line against the same text.
    auto tree = parse(text);
    if (auto* fault = std::get_if<Diagnostic>(&tree)) return one_line(*fault, text);
    auto module = check(std::move(std::get<SyntaxTree>(tree)));
    if (auto* fault = std::get_if<Diagnostic>(&module)) return one_line(*fault, text);
    return "";
}

// The fragment module also samples inside a branch on a varying value: there is
// no uniformity analysis.
TEST(WgslCheck, TranslatorShapedModulesAreValid) {
    for (const char* name : {"modules/compute_helpers.wgsl", "modules/compute_standard.wgsl", "modules/vertex.wgsl", "modules/fragment.wgsl"})
        testing::expect_valid_wgsl(wgsl_test_file(name));
}

// Subgroup and quad operations and the lane builtin need no `enable` and work in
// every stage; so does the atomic access of r32 storage textures.
TEST(WgslCheck, ExtensionsInEveryStage) {
    // Prepended to each stage below, so the subgroup and quad builtins are checked inside an
    // ordinary function that is called from a vertex, a fragment and a compute entry point.
    const std::string helpers =
        "fn lanes(x: u32, p: bool) -> u32 {\n"
        "  let b = subgroupBallot(p).x;\n"
        "  if subgroupAll(p) || subgroupAny(!p) { return subgroupShuffle(x, 3u) + subgroupShuffleXor(b, 1u); }\n"
        "  return quadSwapX(x) + quadSwapY(x) + quadSwapDiagonal(x);\n"
        "}\n";
    // The compute stage also covers both atomic r32 storage-texture shapes: a 2D texture addressed
    // with i32 or u32 coordinates, and a 2D array whose calls take an extra layer index before the
    // value.
    const std::string stages[] = {
        "@vertex fn main(@builtin(subgroup_invocation_id) lane: u32) -> @builtin(position) vec4<f32> {\n"
        "  return vec4<f32>(f32(lanes(lane, lane > 3u)));\n}\n",
        "@fragment fn main(@builtin(subgroup_invocation_id) lane: u32) -> @location(0) vec4<f32> {\n"
        "  return vec4<f32>(f32(lanes(lane, lane > 3u)));\n}\n",
        "@group(0) @binding(0) var img: texture_storage_2d<r32sint, atomic>;\n"
        "@group(0) @binding(1) var arr: texture_storage_2d_array<r32uint, atomic>;\n"
        "@compute @workgroup_size(64) fn main(@builtin(subgroup_invocation_id) lane: u32) {\n"
        "  _ = lanes(lane, lane > 3u);\n"
        "  textureAtomicAdd(img, vec2<i32>(1, 2), 3i); textureAtomicMin(img, vec2<u32>(1u, 2u), -3);\n"
        "  textureAtomicMax(arr, vec2<i32>(1, 2), 0, 3u); textureAtomicAnd(arr, vec2<i32>(1, 2), 1u, 3u);\n"
        "  textureAtomicOr(arr, vec2<i32>(1, 2), 0, 3u); textureAtomicXor(arr, vec2<i32>(1, 2), 0, 3u);\n"
        "}\n",
    };
    for (const std::string& stage : stages) testing::expect_valid_wgsl(helpers + stage);
}

TEST(WgslCheck, AcceptedForms) {
    // Among other forms, smp is declared after main uses it, S ends in a runtime-sized array read
    // through arrayLength, a struct member list has a trailing comma, and -2147483648 is accepted
    // as a var initializer.
    const std::string text =
        "diagnostic(warning, derivative_uniformity);\n"
        "diagnostic(info, chromium.unreachable_code);\n"
        "const N = 4;\n"
        "struct Late { m: array<vec4<f32>, N>, n: u32 }\n"
        "struct S { a: u32, rest: array<u32>, };\n"
        "@group(0) @binding(0) var<storage, read_write> s: S;\n"
        "@group(0) @binding(1) var<uniform> late: Late;\n"
        "@group(0) @binding(2) var<storage> ro: array<vec4<i32>>;\n"
        "@group(0) @binding(3) var sm: texture_multisampled_2d<f32>;\n"
        "@group(0) @binding(4) var t1: texture_1d<u32>;\n"
        "@group(0) @binding(5) var st: texture_storage_3d<rgba32float, read_write>;\n"
        "@group(0) @binding(6) var dc: texture_depth_cube_array;\n"
        "alias V = vec3<f32>;\n"
        "fn g(v: V, p: ptr<function, array<f32, 4>>) -> f32 { return v.x + (*p)[1]; }\n"
        "@compute @workgroup_size(8, 8)\n"
        "fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(local_invocation_index) li: u32) {\n"
        "  var m = mat3x3<f32>(vec3<f32>(1.0), vec3<f32>(2.0), vec3<f32>(3.0));\n"
        "  m[1] += vec3<f32>(1.0, 2.0, 3.0);\n"
        "  m[2][0] *= 2.0;\n"
        "  let v = m * vec3f(1.0) + vec3(1, 2, 3);\n"
        "  var a = array<f32, 4>(1.0, 2.0, 3.0, 4.0);\n"
        "  let b = array(1.0, 2.0);\n"
        "  let i = gid.x % 2u;\n"
        "  let c = b[i] + a[i] + v[i] + vec4<f32>(v, 1.0)[i] + g(v, &a);\n"
        "  var k = -2147483648;\n"
        "  k++; k -= 1; k <<= 2u; k = k >> 1u;\n"
        "  let q = vec4<i32>(vec2<i32>(1, 2), vec2<i32>(k)) + vec4<i32>(vec4<u32>(1u));\n"
        "  let bits = bitcast<vec2<f32>>(vec2<u32>(1u, 2u)).x + bitcast<f32>(1065353216);\n"
        "  s.rest[li] = arrayLength(&s.rest) + u32(textureLoad(sm, vec2<i32>(0), 1).x) + textureLoad(t1, 0, 0).x;\n"
        "  textureStore(st, vec3<u32>(1u), textureLoad(st, vec3<i32>(1)) + vec4<f32>(f32(textureDimensions(dc).x)));\n"
        "  let lod = textureSampleLevel(dc, smp, vec3<f32>(1.0), 2, 0);\n"
        "  for (var j = 0; j < 3; j++) { if j == 1 { continue; } }\n"
        "  while k > 0 { k--; }\n"
        "  loop { k++; if k > 9 { break; } continuing { break if k > 5; } }\n"
        "  switch k { case 1, 2, 3: { } case default, 7: { } }\n"
        "  _ = c + bits + f32(q.x) + lod + 0x1p4f + 1e-3 + .5f + late.m[3].w + f32(ro[0].x);\n"
        "}\n"
        "@group(0) @binding(7) var smp: sampler;\n";
    testing::expect_valid_wgsl(text);
}

}  // namespace
}  // namespace vantorel::wgsl

namespace vantorel::wgsl {
namespace {

// A valid module changed in one place, and where and why it then fails.
struct Broken {
    const char* module;
    const char* find;
    const char* replace;
    const char* expected;  // "wgsl:{line}:{column}: {message}"
};

// Replaces only the first occurrence of `find`. An empty result marks a `find` that the module
// lacks, and the test reports that instead of checking an unedited module.
std::string apply(const Broken& row) {
    std::string text = wgsl_test_file(std::string("modules/") + row.module + ".wgsl");
    const std::size_t at = text.find(row.find);
    if (at == std::string::npos) return "";
    return text.replace(at, std::string(row.find).size(), row.replace);
}

const Broken kBroken[] = {
#include "broken_modules.inc"
};

TEST(WgslCheck, BrokenModulesFailAtTheFault) {
    for (const Broken& row : kBroken) {
        const std::string text = apply(row);
        if (text.empty()) {
            ADD_FAILURE() << row.module << " has no " << row.find;
            continue;
        }
        // The checker's own one-line verdict must match the table exactly. The line and column are
        // then read from the expected text, so that the same edited text can also go to
        // expect_invalid_wgsl.
        EXPECT_EQ(verdict(text), row.expected) << row.module << ": " << row.find << " -> " << row.replace;
        unsigned line = 0, column = 0;
        if (std::sscanf(row.expected, "wgsl:%u:%u:", &line, &column) == 2) testing::expect_invalid_wgsl(text, line, column);
    }
}

}  // namespace
}  // namespace vantorel::wgsl

namespace vantorel::wgsl {
namespace {

TEST(ValidateWgsl, NothingWhenValidElseTheRenderedDiagnostic) {
    EXPECT_EQ(gpu::validate_wgsl(wgsl_test_file("modules/fragment.wgsl")), std::nullopt);
    // The rendered form has a header line, an arrow line with wgsl:line:column, a gutter, the
    // source line, and carets under the span followed by the label. In "  return 1.5;" the value
    // starts at column 10 (two spaces, six letters, one space) and gets three carets.
    EXPECT_EQ(gpu::validate_wgsl("fn f() -> u32 {\n  return 1.5;\n}\n"),
              "error: return value has type abstract-float, expected u32\n"
              "  --> wgsl:2:10\n"
              "  |\n"
              "2 |   return 1.5;\n"
              "  |          ^^^ expected u32");
    // A parse fault renders the same way: '{' is the seventh character of "fn f( {}", so one caret
    // sits under column 7.
    EXPECT_EQ(gpu::validate_wgsl("fn f( {}"), "error: expected identifier, found '{'\n  --> wgsl:1:7\n  |\n1 | fn f( {}\n  |       ^ expected identifier");
}

}  // namespace
}  // namespace vantorel::wgsl

namespace vantorel::wgsl {
namespace {

// On a check fault the rendered diagnostic becomes a test failure and an empty TypedModule is
// returned, which the caller's ASSERT on m.exprs then stops.
TypedModule checked(const std::string& text) {
    auto tree = parse(text);
    if (auto* fault = std::get_if<Diagnostic>(&tree)) ADD_FAILURE() << render(*fault, text, "wgsl");
    auto module = check(std::move(std::get<SyntaxTree>(tree)));
    if (auto* fault = std::get_if<Diagnostic>(&module)) {
        ADD_FAILURE() << render(*fault, text, "wgsl");
        return {};
    }
    return std::move(std::get<TypedModule>(module));
}

// Every expression of a body gets a concrete type; abstract ones take the type
// their use converts them to, and WGSL's default where nothing constrains them.
TEST(WgslCheck, EveryExpressionHasItsConcreteTypeAtItsUse) {
    const std::string text =
        "@group(0) @binding(0) var t: texture_2d<f32>;\n"
        "@group(0) @binding(1) var s: sampler;\n"
        "fn h(x: u32) -> f32 { return f32(x); }\n"
        "@fragment fn main(@location(0) uv: vec2<f32>) -> @location(0) vec4<f32> {\n"
        "  let a: f32 = 1 + 2;\n"                                 // a binary of abstract-ints as f32
        "  var k = 3u << 1;\n"                                    // a shift amount is u32
        "  let v = vec3<f32>(1) + vec3(1, 2, 3);\n"               // constructors take the other side's scalar
        "  let w = textureSampleLevel(t, s, uv, 0);\n"            // a texture level is f32
        "  let c = f32(array(1, 2)[k]) + h(7);\n"                 // a value array indexed at run time, a parameter
        "  let d = select(0, 9, k > 2);\n"                        // nothing constrains: WGSL's default
        "  let e = 1 < 2;\n"
        "  return w + vec4<f32>(v, a) * c + f32(d) * 0.5;\n"
        "}\n";
    const TypedModule m = checked(text);
    ASSERT_FALSE(m.exprs.empty());
    // m.tree.exprs and m.exprs share indices, so syntax expression i has its type in
    // m.exprs[i].concrete. Spans before "let a" (h and the declarations) are skipped, and matches
    // count in index order. For example at("1") first meets the left operand of 1 + 2 (f32), and
    // at("1", 1) meets the shift amount in 3u << 1 (u32).
    const auto at = [&](std::string_view piece, std::size_t nth = 0) -> std::string {
        // The nth expression of main's body whose text is exactly `piece`.
        const std::size_t body = text.find("let a");
        std::size_t seen = 0;
        for (std::uint32_t i = 0; i < m.tree.exprs.size(); ++i) {
            if (m.tree.exprs[i].span.begin < body || m.tree.slice(m.tree.exprs[i].span) != piece) continue;
            if (seen++ == nth) return m.types.name(m.exprs[i].concrete);
        }
        return "not found";
    };
    EXPECT_EQ(at("1 + 2"), "f32");
    EXPECT_EQ(at("1"), "f32");
    EXPECT_EQ(at("2"), "f32");
    EXPECT_EQ(at("3u << 1"), "u32");
    EXPECT_EQ(at("1", 1), "u32");  // the shift amount
    EXPECT_EQ(at("vec3(1, 2, 3)"), "vec3<f32>");
    EXPECT_EQ(at("0", 0), "f32");  // the texture level
    EXPECT_EQ(at("array(1, 2)"), "array<i32, 2>");
    EXPECT_EQ(at("7"), "u32");
    EXPECT_EQ(at("9"), "i32");
    EXPECT_EQ(at("2", 3), "u32");  // k > 2
    EXPECT_EQ(at("1 < 2"), "bool");
    EXPECT_EQ(at("0.5"), "f32");
    // Beyond the sampled pieces, no expression anywhere in the module, h's body included, may keep
    // an abstract type.
    for (std::uint32_t i = 0; i < m.exprs.size(); ++i)
        EXPECT_FALSE(m.types.is_abstract(m.exprs[i].concrete)) << m.tree.slice(m.tree.exprs[i].span);
}

}  // namespace
}  // namespace vantorel::wgsl

namespace vantorel::wgsl {
namespace {

struct Handwritten {
    const char* name;
    const char* text;
    const char* expected;  // "" when valid
};
const Handwritten kHandwritten[] = {
#include "handwritten_modules.inc"
};

TEST(WgslCheck, HandwrittenModules) {
    for (const Handwritten& row : kHandwritten) {
        EXPECT_EQ(verdict(row.text), row.expected) << row.name;
        unsigned line = 0, column = 0;
        // An empty expected text means the module must pass both the checker and
        // expect_valid_wgsl; otherwise the line and column in the expected text go to
        // expect_invalid_wgsl.
        if (!*row.expected) testing::expect_valid_wgsl(row.text);
        else if (std::sscanf(row.expected, "wgsl:%u:%u:", &line, &column) == 2) testing::expect_invalid_wgsl(row.text, line, column);
    }
}

// The Vulkan probe's fixed shaders: the vertex-input pair, and the vertex shader
// that feeds a pixel program, without varyings and with two.
constexpr const char* kVertexInputVertex =
    "struct Out {\n"
    "@builtin(position) pos: vec4<f32>,\n"
    "@location(0) @interpolate(flat) v: vec4<f32>,\n"
    "}\n"
    "@vertex fn main(@builtin(vertex_index) i: u32, @location(0) a: vec4<f32>) -> Out {\n"
    "var o: Out;\n"
    "let uv = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));\n"
    "o.pos = vec4<f32>(uv * 2.0 - 1.0, 0.5, 1.0);\n"
    "o.v = a;\n"
    "return o;\n"
    "}\n";
constexpr const char* kVertexInputFragment =
    "@fragment fn main(@location(0) @interpolate(flat) v: vec4<f32>) -> @location(0) vec4<f32> {\n"
    "return v;\n"
    "}\n";
// Vertex index i gives uv = ((i << 1) & 2, i & 2), so i = 0, 1, 2 give (0,0), (2,0) and (0,2).
// Then uv * 2 - 1 places the corners at (-1,-1), (3,-1) and (-1,3), a triangle that covers the
// whole clip square.
constexpr const char* kPixelVertexNoVaryings =
    "struct Out {\n"
    "@builtin(position) pos: vec4<f32>,\n"
    "}\n"
    "@vertex fn main(@builtin(vertex_index) i: u32) -> Out {\n"
    "var o: Out;\n"
    "let uv = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));\n"
    "o.pos = vec4<f32>(uv * 2.0 - 1.0, 0.5, 1.0);\n"
    "return o;\n"
    "}\n";
// The two varyings sit at locations 0 and 3, leaving a gap between them, and use perspective and
// flat interpolation.
constexpr const char* kPixelVertexTwoVaryings =
    "struct Out {\n"
    "@builtin(position) pos: vec4<f32>,\n"
    "@location(0) @interpolate(perspective) v0: vec4<f32>,\n"
    "@location(3) @interpolate(flat) v3: vec4<f32>,\n"
    "}\n"
    "@vertex fn main(@builtin(vertex_index) i: u32) -> Out {\n"
    "var o: Out;\n"
    "let uv = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));\n"
    "o.pos = vec4<f32>(uv * 2.0 - 1.0, 0.5, 1.0);\n"
    "o.v0 = vec4<f32>(uv.x * 0.500, uv.y * 1.000 - 0.5, (uv.x + uv.y) * 0.250, 0.100);\n"
    "o.v3 = vec4<f32>(uv.x * 2.000, uv.y * 0.250 - 0.5, (uv.x + uv.y) * 1.000, 0.400);\n"
    "return o;\n"
    "}\n";

TEST(WgslCheck, ProbeFixedShaders) {
    // Pins the byte lengths of the two vertex-input texts, so any edit to them fails here.
    EXPECT_EQ(std::string(kVertexInputVertex).size(), 311u);
    EXPECT_EQ(std::string(kVertexInputFragment).size(), 104u);
    for (const char* text : {kVertexInputVertex, kVertexInputFragment, kPixelVertexNoVaryings, kPixelVertexTwoVaryings}) {
        testing::expect_valid_wgsl(text);
        // As the probe builds them without --warm: the entry takes the run's name.
        std::string renamed = text;
        // Replaces only the first "fn main(" (8 characters) with another identifier of the same
        // form, keeping the opening parenthesis.
        renamed.replace(renamed.find("fn main("), 8, "fn p1812d4c0a96b3f27(");
        testing::expect_valid_wgsl(renamed);
    }
}

}  // namespace
}  // namespace vantorel::wgsl
