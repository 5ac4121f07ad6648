// Sizes, alignments, strides and member offsets, against the worked numbers of
// WGSL's memory layout rules.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "wgsl/check.hpp"
#include "wgsl/layout.hpp"
#include "wgsl/parser.hpp"

namespace vantorel::wgsl {
namespace {

// The module declares `var<private> v: T;` for each type under test.
TypedModule module_of(const std::string& declarations) {
    // A failed parse is only an EXPECT, so the std::get below then throws.
    auto tree = parse(declarations);
    EXPECT_TRUE(std::holds_alternative<SyntaxTree>(tree));
    auto module = check(std::move(std::get<SyntaxTree>(tree)));
    // A checker diagnostic is rendered against the text and reported, after which std::get on the
    // module throws as well.
    if (auto* fault = std::get_if<Diagnostic>(&module)) ADD_FAILURE() << render(*fault, declarations, "wgsl");
    return std::move(std::get<TypedModule>(module));
}

TEST(WgslLayout, SizesAlignmentsAndStrides) {
    // stride is 0 for types that are neither arrays nor matrices.
    struct Case {
        const char* type;
        std::uint64_t size;
        std::uint32_t align;
        std::uint64_t stride;
    };
    // Matrices are laid out as columns: mat3x3 has three vec3 columns at stride 16, making 48
    // bytes, and mat3x2 has three vec2 columns at stride 8, making 24 bytes.
    const Case cases[] = {
        {"u32", 4, 4, 0},
        {"vec2<f32>", 8, 8, 0},
        {"vec3<f32>", 12, 16, 0},
        {"vec4<i32>", 16, 16, 0},
        {"mat2x2<f32>", 16, 8, 8},
        {"mat3x3<f32>", 48, 16, 16},
        {"mat4x3<f32>", 64, 16, 16},
        {"mat3x2<f32>", 24, 8, 8},
        {"array<vec3<f32>, 3>", 48, 16, 16},
        {"array<f32, 5>", 20, 4, 4},
        {"array<mat2x2<f32>, 2>", 32, 8, 16},
        {"A", 32, 16, 0},        // f32 at 0, vec3 at 16 (size 28, rounded to 32)
        {"B", 16, 16, 0},        // vec3 at 0, f32 packed at 12
        {"array<A, 2>", 64, 16, 32},
    };
    // The structs come first, then one global per case named v0, v1, ..., so globals[i] has the
    // type of cases[i].
    std::string text = "struct A { a: f32, b: vec3<f32> }\nstruct B { a: vec3<f32>, b: f32 }\n";
    for (std::size_t i = 0; i < std::size(cases); ++i) text += "var<private> v" + std::to_string(i) + ": " + cases[i].type + ";\n";
    const TypedModule m = module_of(text);
    ASSERT_EQ(m.globals.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const TypeLayout layout = layout_of(m.types, m.globals[i].type);
        EXPECT_EQ(layout.size, cases[i].size) << cases[i].type;
        EXPECT_EQ(layout.align, cases[i].align) << cases[i].type;
        EXPECT_EQ(layout.stride, cases[i].stride) << cases[i].type;
    }
    // globals[11] and globals[12] are the cases for A and B.
    EXPECT_EQ(member_offsets(m.types, m.globals[11].type), (std::vector<std::uint64_t>{0, 16}));
    EXPECT_EQ(member_offsets(m.types, m.globals[12].type), (std::vector<std::uint64_t>{0, 12}));
}

// The uniform address space's rules: the layouts above that it refuses and the
// ones it takes.
TEST(WgslLayout, UniformRules) {
    const TypedModule m = module_of(
        "struct I { x: f32 }\n"
        "struct Ok { a: vec3<f32>, b: f32, c: mat2x2<f32>, d: array<vec4<u32>, 2>, e: I, f: vec4<f32> }\n"
        "struct Packed { a: I, b: f32 }\n"
        "var<private> ok: Ok;\n"
        "var<private> packed: Packed;\n"
        "var<private> floats: array<f32, 4>;\n");
    // a, a vec3, sits at 0 and b fills its last 4 bytes at 12. c, a mat2x2 with align 8, goes at
    // 16; d takes 32 bytes from 32; e goes at 64; and f rounds 68 up to 80.
    EXPECT_EQ(member_offsets(m.types, m.globals[0].type), (std::vector<std::uint64_t>{0, 12, 16, 32, 64, 80}));
    EXPECT_FALSE(uniform_layout_fault(m.types, m.globals[0].type).has_value());
    // Packed places b 4 bytes after the 4-byte struct a, short of the 16 the message asks for.
    const auto packed = uniform_layout_fault(m.types, m.globals[1].type);
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(packed->message, "in the uniform address space the member after 'a' must start at least 16 bytes after it, but starts 4 bytes after it");
    // array<f32, 4> has stride 4, as in the case above, and is refused here.
    EXPECT_TRUE(uniform_layout_fault(m.types, m.globals[2].type).has_value());
}

}  // namespace
}  // namespace vantorel::wgsl
