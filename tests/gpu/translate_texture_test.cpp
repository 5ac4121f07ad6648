// The texture instructions' WGSL from encoded words: sampling by LOD mode and
// dimension, depth compare, offsets, the split source form, destinations and
// half packing, fetches, gathers, gradients and size queries, the handles the
// texture records keep; refusals; whole programs.
#include <algorithm>

#include <fmt/format.h>

#include "instruction_test.hpp"
#include "memory_words.hpp"

namespace vantorel::gpu {
namespace {

// The sample line of texture `n` around `sample`, through the swizzle word.
std::string swizzled(unsigned temp, const std::string& sample, unsigned n = 0) {
    // The swizzle word for texture n is element n % 4 of vec4 n / 4, so texture 5 reads
    // swizzles[1][1].
    return fmt::format("let t{} = swz(bitcast<vec4<u32>>({}), swizzles[{}][{}]);\n", temp, sample, n / 4, n % 4);
}
// Writes all four components to r0 through r3, the default destination.
std::string four(unsigned temp) {
    return fmt::format("r0 = t{0}[0];\nr1 = t{0}[1];\nr2 = t{0}[2];\nr3 = t{0}[3];\n", temp);
}

// Going by the case names, the first tex argument picks the dimension and the second the LOD mode:
// auto gives textureSample, zero gives textureSampleLevel at 0.0, and bias and lod take their
// value from r8.
TEST(TranslateTexture, Sampling) {
    // Sample coordinates come from r4 and r5 read as floats.
    const std::string xy = "vec2<f32>(f(r4), f(r5))";
    // Two identical samples are not merged: each gets its own texture, sampler and swizzle slot.
    // Arrays take the layer from the low 16 bits of r4, which shifts the coordinates to r5. With
    // offsets, signed 4-bit fields from the register after the others are divided by the texture
    // size to move the normalized coordinates. A depth compare broadcasts one scalar. Masks pack
    // the chosen components into consecutive registers, and f16 packing pairs them, padding an odd
    // one with 0.0.
    run_cases({
        {"tex 2d auto", {tex(1, 0)}, swizzled(1, "textureSample(tex0, smp0, " + xy + ")") + four(1)},
        {"the same twice", {tex(1, 0), tex(1, 0)},
         swizzled(1, "textureSample(tex0, smp0, " + xy + ")") + four(1) +
             swizzled(2, "textureSample(tex1, smp1, " + xy + ")", 1) + four(2)},
        {"tex 1d zero", {tex(0, 1)}, swizzled(1, "textureSampleLevel(tex0, smp0, f(r4), 0.0)") + four(1)},
        {"tex 3d lod", {tex(2, 3)},
         swizzled(1, "textureSampleLevel(tex0, smp0, vec3<f32>(f(r4), f(r5), f(r6)), f(r8))") + four(1)},
        {"tex cube bias", {tex(3, 2)},
         swizzled(1, "textureSampleBias(tex0, smp0, vec3<f32>(f(r4), f(r5), f(r6)), f(r8))") + four(1)},
        {"tex array2d lod", {tex(5, 3)},
         swizzled(1, "textureSampleLevel(tex0, smp0, vec2<f32>(f(r5), f(r6)), i32(r4 & 0xffffu), f(r8))") + four(1)},
        {"tex cube array auto", {tex(7, 0)},
         swizzled(1, "textureSample(tex0, smp0, vec3<f32>(f(r5), f(r6), f(r7)), i32(r4 & 0xffffu))") + four(1)},
        {"tex 2d bias with offsets", {tex(1, 2, {{76, 1}})},
         swizzled(1, "textureSampleBias(tex0, smp0, (" + xy +
                         " + vec2<f32>(f32(extractBits(bitcast<i32>(r9), 0u, 4u)), f32(extractBits(bitcast<i32>(r9), "
                         "4u, 4u))) / vec2<f32>(textureDimensions(tex0, 0))), f(r8))") +
             four(1)},
        {"tex 1d offset", {tex(0, 0, {{76, 1}})},
         swizzled(1, "textureSample(tex0, smp0, (f(r4) + f32(extractBits(bitcast<i32>(r8), 0u, 4u)) / "
                     "f32(textureDimensions(tex0, 0))))") +
             four(1)},
        {"tex 2d depth compare", {tex(1, 0, {{78, 1}})},
         "let t1 = bitcast<u32>(textureSampleCompare(tex0, smp0, " + xy + ", f(r8)));\nr0 = t1;\nr1 = t1;\nr2 = t1;\n"
         "r3 = t1;\n"},
        {"tex cube depth zero", {tex(3, 1, {{78, 1}, {72, 15 ^ 3}})},
         "let t1 = bitcast<u32>(textureSampleCompareLevel(tex0, smp0, vec3<f32>(f(r4), f(r5), f(r6)), f(r8)));\n"
         "r0 = t1;\nr1 = t1;\n"},
        // The split form: n values over a and b.
        {"scr 1 source", {tex(0, 0, {{60, 1}})}, swizzled(1, "textureSample(tex0, smp0, f(r4))") + four(1)},
        {"scr 2 sources", {tex(1, 0, {{60, 1}})},
         swizzled(1, "textureSample(tex0, smp0, vec2<f32>(f(r4), f(r8)))") + four(1)},
        {"scr 3 sources", {tex(1, 3, {{60, 1}})},
         swizzled(1, "textureSampleLevel(tex0, smp0, " + xy + ", f(r8))") + four(1)},
        {"scr 4 sources", {tex(5, 3, {{60, 1}})},
         swizzled(1, "textureSampleLevel(tex0, smp0, vec2<f32>(f(r5), f(r8)), i32(r4 & 0xffffu), f(r9))") + four(1)},
        {"mask 0b0101", {tex(1, 0, {{72, 0b0101}})},
         swizzled(1, "textureSample(tex0, smp0, " + xy + ")") + "r0 = t1[0];\nr1 = t1[2];\n"},
        {"mask 0b0111 with dst2 rz", {tex(1, 0, {{72, 0b0111}, {64, kRz}})},
         swizzled(1, "textureSample(tex0, smp0, " + xy + ")") + "r0 = t1[0];\nr1 = t1[1];\n"},
        {"f16 packing", {tex(1, 0, {{79, 1}, {72, 0b0111}})},
         swizzled(1, "textureSample(tex0, smp0, " + xy + ")") +
             "r0 = pack2x16float(vec2<f32>(f(t1[0]), f(t1[1])));\nr2 = pack2x16float(vec2<f32>(f(t1[2]), 0.0));\n"},
        {"f16 with dst2 rz", {tex(1, 0, {{79, 1}, {64, kRz}})},
         swizzled(1, "textureSample(tex0, smp0, " + xy + ")") +
             "r0 = pack2x16float(vec2<f32>(f(t1[0]), f(t1[1])));\nr1 = pack2x16float(vec2<f32>(f(t1[2]), f(t1[3])));\n"},
        {"coordinates from rz", {tex(1, 0, {{24, kRz}})},
         swizzled(1, "textureSample(tex0, smp0, vec2<f32>(f(0u), f(0u)))") + four(1)},
    });
    // The bindings of a pixel program: group 1.
    TranslationState state;
    // A pixel program binds in group 1, with each sampler one above its texture; the compare
    // sample gets a depth texture and a comparison sampler.
    state.stage = Stage::Pixel;
    emit_word(state, tex(1, 0));
    emit_word(state, tex(1, 0, {{78, 1}}));
    EXPECT_EQ(state.bindings,
              "@group(1) @binding(32) var tex0: texture_2d<f32>;\n@group(1) @binding(33) var smp0: sampler;\n"
              "@group(1) @binding(34) var tex1: texture_depth_2d;\n"
              "@group(1) @binding(35) var smp1: sampler_comparison;\n");
    EXPECT_EQ(debug_text(state.textures),
              "[TextureRef { handle: CBuf { bank: 0, offset: 48 }, dim: D2, depth_compare: false, no_sampler: false, "
              "queried: false }, TextureRef { handle: CBuf { bank: 0, offset: 48 }, dim: D2, depth_compare: true, "
              "no_sampler: false, queried: false }]");
    // Reading through swizzle words marks them as used.
    EXPECT_TRUE(state.uses_swizzles);
}

TEST(TranslateTexture, FetchGatherGradientQuery) {
    const std::string ij = "vec2<i32>(bitcast<i32>(r4), bitcast<i32>(r5))";
    // The gather picks its channel at run time from bits 6–8 of the swizzle word, after gathering
    // all four channels. Codes 2 to 5 select gather (t2 + 2) & 3, so code 2 reads channel 0 and
    // code 5 reads channel 3; code 7 gives 0x3f800000u, the bits of 1.0, code 6 gives 1u, and the
    // rest give 0u.
    const std::string gathers =
        "let t3 = array<vec4<u32>, 4>(bitcast<vec4<u32>>(textureGather(0, tex0, smp0, vec2<f32>(f(r4), f(r5)))), "
        "bitcast<vec4<u32>>(textureGather(1, tex0, smp0, vec2<f32>(f(r4), f(r5)))), "
        "bitcast<vec4<u32>>(textureGather(2, tex0, smp0, vec2<f32>(f(r4), f(r5)))), "
        "bitcast<vec4<u32>>(textureGather(3, tex0, smp0, vec2<f32>(f(r4), f(r5)))));\n"
        "let t1 = select(vec4<u32>(select(select(0u, 1u, t2 == 6u), 0x3f800000u, t2 == 7u)), t3[(t2 + 2u) & 3u], "
        "t2 >= 2u && t2 <= 5u);\n";
    // Fetches are guarded and read zeros out of bounds, checked against the size at the fetched
    // level; array offsets are added before the check, which also tests the layer. Gather-compare
    // offsets are 6-bit fields at bits 0 and 8, unlike the 4-bit sample offsets. TXD interleaves
    // its gradients: r8 and r10 for x, r9 and r11 for y. TXQ on a 2D texture fills the third slot
    // with 1u before the level count.
    run_cases({
        {"tld 2d lod", {tld(1, 3)},
         swizzled(1, "select(vec4<f32>(0.0), textureLoad(tex0, " + ij + ", bitcast<i32>(r8)), all(vec2<u32>(" + ij +
                         ") < textureDimensions(tex0, bitcast<i32>(r8))))") +
             four(1)},
        {"tld 1d zero", {tld(0, 1)},
         swizzled(1, "select(vec4<f32>(0.0), textureLoad(tex0, bitcast<i32>(r4), 0), (u32(bitcast<i32>(r4)) < "
                     "textureDimensions(tex0, 0)))") +
             four(1)},
        {"tld array2d with offsets", {tld(5, 1, {{76, 1}})},
         swizzled(1, "select(vec4<f32>(0.0), textureLoad(tex0, (vec2<i32>(bitcast<i32>(r5), bitcast<i32>(r6)) + "
                     "vec2<i32>(extractBits(bitcast<i32>(r8), 0u, 4u), extractBits(bitcast<i32>(r8), 4u, 4u))), "
                     "i32(r4 & 0xffffu), 0), (all(vec2<u32>((vec2<i32>(bitcast<i32>(r5), bitcast<i32>(r6)) + "
                     "vec2<i32>(extractBits(bitcast<i32>(r8), 0u, 4u), extractBits(bitcast<i32>(r8), 4u, 4u)))) < "
                     "textureDimensions(tex0, 0)) && (r4 & 0xffffu) < textureNumLayers(tex0)))") +
             four(1)},
        {"tld4 comp 2", {tld4(1, 2)}, "let t2 = (swizzles[0][0] >> 6u) & 7u;\n" + gathers + four(1)},
        {"tld4 depth compare with offsets", {tld4(1, 0, {{78, 1}, {76, 1}})},
         "let t1 = bitcast<vec4<u32>>(textureGatherCompare(tex0, smp0, (vec2<f32>(f(r4), f(r5)) + "
         "vec2<f32>(f32(extractBits(bitcast<i32>(r8), 0u, 6u)), f32(extractBits(bitcast<i32>(r8), 8u, 6u))) / "
         "vec2<f32>(textureDimensions(tex0, 0))), f(r9)));\n" +
             four(1)},
        {"txd array2d", {txd(5)},
         swizzled(1, "textureSampleGrad(tex0, smp0, vec2<f32>(f(r4), f(r5)), i32(r6 & 0xffffu), vec2<f32>(f(r8), "
                     "f(r10)), vec2<f32>(f(r9), f(r11)))") +
             four(1)},
        {"txd 3d", {txd(2)},
         swizzled(1, "textureSampleGrad(tex0, smp0, vec3<f32>(f(r4), f(r5), f(r6)), vec3<f32>(f(r8), f(r10), f(r12)), "
                     "vec3<f32>(f(r9), f(r11), f(r13)))") +
             four(1)},
        {"txq 2d", {txq()},
         "let t1 = vec4<u32>(textureDimensions(tex0, r4), 1u, textureNumLevels(tex0));\n" + four(1)},
    });
    // A known 3D texture, and the records' flags.
    TranslationState state;
    // With texture_types giving a D3 type, the query returns three dimensions and the level count
    // with no filler, and the record is marked queried.
    state.texture_types = {{1, {TexDim::D3, 2}}};
    emit_word(state, tld(1, 1));
    EXPECT_EQ(emit_word(state, txq()).text,
              "let t2 = vec4<u32>(textureDimensions(tex1, r4), textureNumLevels(tex1));\n" + four(2));
    EXPECT_EQ(state.bindings,
              "@group(0) @binding(32) var tex0: texture_2d<f32>;\n@group(0) @binding(34) var tex1: texture_3d<f32>;\n");
    EXPECT_EQ(debug_text(state.textures[1]),
              "TextureRef { handle: CBuf { bank: 0, offset: 48 }, dim: D3, depth_compare: false, no_sampler: true, "
              "queried: true }");
}

TEST(TranslateTexture, Handles) {
    const SassWord ureg_tex = texture_word(0xf60, 1, {{40, 3}});
    const SassWord bindless = texture_word(0x361, 1, {{59, 1}});
    // umov supplies the known value 0x1234, shown as 4660, that the uniform-register handle
    // resolves to; mov_cbuf supplies c[2][0x40], shown as CBuf(2, 64), to the bindless handle.
    const SassWord umov = w(0x882, {{16, 3}, {32, 0x1234}});
    const SassWord mov_cbuf = w(0xa02, {{16, 8}, {38, 0x40}, {54, 2}, {72, 15}});
    struct Row {
        const char* name;
        std::vector<SassWord> words;
        std::string handle;
    };
    const std::vector<Row> rows = {
        {"cbuf", {tex(1, 0)}, "CBuf { bank: 0, offset: 48 }"},
        {"uniform register", {ureg_tex}, "UReg(3)"},
        {"uniform register with a known value", {umov, ureg_tex}, "Uniform(Imm(4660))"},
        {"bindless", {bindless}, "Bindless"},
        {"bindless with a known value", {mov_cbuf, bindless}, "Uniform(CBuf(2, 64))"},
    };
    for (const Row& row : rows) {
        TranslationState state;
        // Each word must emit without error, and each row must leave exactly one texture record.
        for (const SassWord& word : row.words) EXPECT_EQ(emit_word(state, word).error, "") << row.name;
        ASSERT_EQ(state.textures.size(), 1u) << row.name;
        EXPECT_EQ(debug_text(state.textures[0].handle), row.handle) << row.name;
    }
    // The bindless handle takes the first register of b; the level follows it.
    TranslationState state;
    // Here b starts at r8, so the level is read from r9.
    EXPECT_EQ(emit_word(state, texture_word(0x361, 1, {{59, 1}, {87, 3}})).text,
              swizzled(1, "textureSampleLevel(tex0, smp0, vec2<f32>(f(r4), f(r5)), f(r9))") + four(1));
}

// Gives an empty program header whatever the stage.
SphWords no_sph(Stage) { return SphWords{}; }

TEST(TranslateTexture, Refusals) {
    const std::vector<SassWord> refused_words = {
        txq(1),                     // TXQ of the texture type
        tld(1, 0, {{78, 1}}),       // TLD.MS
        tld4(0, 0),                 // TLD4 of a 1D texture
        tld4(1, 0, {{76, 2}}),      // TLD4 with per-pixel offsets
    };
    std::vector<ProgramRefusal> rows;
    for (const SassWord& word : refused_words) rows.push_back({"refused", {word}, refused(word)});
    rows.insert(rows.end(), {
        {"fault predicate", {tex(1, 0, {{81, 1}})}, "sparse texture access (fault predicate)"},
        {"txd of d1", {txd(0)}, "TXD of D1"},
        {"txd with an offset", {txd(1, {{76, 1}})}, "TXD with an offset or a bindless handle"},
        {"array1d sample", {tex(4, 0)}, "texture Array1D (compare false, fetch false)"},
        {"unknown sample", {tex(6, 0)}, "texture Unknown(6) (compare false, fetch false)"},
        {"3d depth compare", {tex(2, 0, {{78, 1}})}, "texture D3 (compare true, fetch false)"},
        {"cube fetch", {tld(3, 1)}, "texture Cube (compare false, fetch true)"},
        {"lod clamp", {tex(1, 4)}, "texture LOD mode Clamp"},
        {"lod bias clamp fetch", {tld(1, 5)}, "texture LOD mode BiasClamp"},
        {"lod unknown", {tex(1, 7)}, "texture LOD mode Unknown(7)"},
        {"compare with bias", {tex(1, 2, {{78, 1}})}, "texture sample (compare true) with LOD mode Bias"},
        {"compare with lod", {tex(1, 3, {{78, 1}})}, "texture sample (compare true) with LOD mode Lod"},
        {"cube sample with an offset", {tex(3, 0, {{76, 1}})}, "cube texture sample with an offset"},
        {"cube gather with an offset", {tld4(3, 0, {{76, 1}})}, "cube texture sample with an offset"},
        {".scr with 5 sources", {tex(7, 3, {{60, 1}, {78, 0}, {76, 0}})}, ".SCR texture with 5 sources"},
        {"destination past r255", {tex(1, 0, {{64, kRz}})}, "texture destination"},
    });
    run_program_refusals(rows, no_sph);

    // With mask 15 and dst2 RZ the fourth component fails after r0 and r1.
    TranslationState state;
    // The text produced before the failure is returned along with the error instead of being
    // dropped.
    const Emitted e = emit_direct(state, tex(1, 0, {{64, kRz}}));
    EXPECT_EQ(e.error, "texture destination");
    EXPECT_EQ(e.text, swizzled(1, "textureSample(tex0, smp0, vec2<f32>(f(r4), f(r5)))") + "r0 = t1[0];\nr1 = t1[1];\n");

    // A vector that is not a register cannot come from a decoded word.
    auto op = decode_sass(tex(1, 0));
    auto& sample = std::get<TextureOp::Tex>(std::get<TextureOp>(op->value).value);
    // An immediate is put by hand where a register vector belongs.
    sample.io.b = Operand{Source{Source::Imm{5}}};
    TranslationState hand;
    std::string text;
    // The refusal comes before any output, so text stays empty.
    const auto done = emit_texture(hand, text, std::get<TextureOp>(op->value));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "texture vector Imm(5)");
    EXPECT_EQ(text, "");
}

// Modules with implicit-LOD samples (mode 0) are built as pixel programs; the test that follows
// shows why.
TEST(TranslateTexture, WholePrograms) {
    whole_module({tex(1, 0), tex(1, 1, {{16, 8}}), tex(5, 3, {{16, 12}}), tex(1, 0, {{78, 1}, {16, 16}}),
                  tex(1, 2, {{76, 1}, {79, 1}, {16, 20}})},
                 Stage::Pixel);
    whole_module({tex(7, 1, {{16, 8}}), tex(3, 1, {{78, 1}, {16, 12}}), tex(1, 1, {{60, 1}, {16, 16}})});
    whole_module({tld(1, 3), tld(0, 1, {{16, 8}}), tld(5, 1, {{76, 1}, {16, 12}}), tld(2, 1, {{16, 16}})});
    whole_module({tld4(1, 2), tld4(5, 0, {{78, 1}, {76, 1}, {16, 8}}), tld4(3, 1, {{16, 12}})}, Stage::Pixel);
    whole_module({txd(5), txd(2, {{16, 12}}), txd(3, {{16, 16}})}, Stage::Pixel);
    whole_module({txq(), tld(1, 1, {{16, 8}})});
}

TEST(TranslateTexture, ImplicitDerivativesOutsidePixelPrograms) {
    SphWords sph = test::sph_of(test::kVertexSph);
    auto module = emit_wgsl_module(program_of(&sph, {tex(1, 0)}), {});
    ASSERT_TRUE(module) << display_translate_error(module.error());
    // Outside a pixel program the implicit-LOD sample is still emitted, and the module then fails
    // WGSL validation at textureSample.
    expect_invalid_at(module->text, "textureSample(");
}

}  // namespace
}  // namespace vantorel::gpu
