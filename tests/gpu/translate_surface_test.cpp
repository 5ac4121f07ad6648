// The surface instructions' WGSL from encoded words: loads through a sampled
// texture or a storage image, stores by format, image buffer atomics and
// reductions, the image bindings; refusals; whole programs.
#include <fmt/format.h>

#include "instruction_test.hpp"
#include "memory_words.hpp"

namespace vantorel::gpu {
namespace {

// One translation's outcome: the state the words left behind, the WGSL text joined in order, and
// the first error, which stays empty when every word emitted.
struct Emission {
    TranslationState state;
    std::string text;
    std::string error;
};

// The words as a program: the image-handle sets from all of them, then each
// emitted in order until the first error.
Emission run(const std::vector<SassWord>& words, std::vector<std::string> formats = {}) {
    Emission r;
    // The formats go in before any handle is collected or emitted, since the image bindings read
    // them; an empty list leaves the default formats seen below, such as rgba16float for a plain
    // storage image.
    r.state.image_formats = std::move(formats);
    std::vector<DecodedInstruction> decoded;
    // Each decoded result is dereferenced as it stands, so every word handed to run must decode.
    for (const SassWord& word : words) decoded.push_back({{word.lo, word.hi}, *decode_sass(word)});
    // Collection sees the whole list before the first emission, so each image's kind comes from
    // all its uses, not only from the words emitted so far.
    collect_image_handles(r.state, decoded);
    for (const SassWord& word : words) {
        const Emitted e = emit_word(r.state, word);
        r.text += e.text;
        // The failing word's partial text has already been appended, so text can end
        // mid-instruction when error is set.
        if (!e.error.empty()) {
            r.error = e.error;
            break;
        }
    }
    return r;
}

// Keeps the newline: for "a\nb" find gives 1, so substr(0, 2) is "a\n"; with no newline, npos + 1
// wraps to 0 and the result is empty.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// The coordinate text the default encodings produce: r4 and r5 read as signed integers.
const std::string kXy = "vec2<i32>(i32(r4), i32(r5))";

TEST(TranslateSurface, Loads) {
    // A lone SULD goes through a sampled texture at level 0, with no bounds check and the swizzle
    // word applied; its record is marked as having no sampler.
    Emission texture = run({suld(kD2)});
    EXPECT_EQ(texture.text, "let t1 = swz(bitcast<vec4<u32>>(textureLoad(tex0, " + kXy +
                                ", 0)), swizzles[0][0]);\nr8 = t1[0];\nr9 = t1[1];\nr10 = t1[2];\nr11 = t1[3];\np1 = "
                                "false;\n");
    EXPECT_EQ(texture.state.bindings, "@group(0) @binding(32) var tex0: texture_2d<f32>;\n");
    EXPECT_EQ(debug_text(texture.state.textures),
              "[TextureRef { handle: CBuf { bank: 2, offset: 64 }, dim: D2, depth_compare: false, no_sampler: true, "
              "queried: false }]");

    // Once the same image is also stored to, it becomes a read_write storage image; the load is
    // then guarded and reads zeros out of bounds, and mask 0b1010 puts components 1 and 3 into
    // consecutive registers r8 and r9.
    Emission image = run({suld(kD2, 0b1010), sust(kD2)});
    const std::string bounds = "all(vec2<u32>(" + kXy + ") < textureDimensions(img0))";
    EXPECT_EQ(image.text, "let t1 = select(vec4<u32>(0u), bitcast<vec4<u32>>(textureLoad(img0, " + kXy + ")), " + bounds +
                              ");\nr8 = t1[1];\nr9 = t1[3];\np1 = false;\nif (" + bounds + ") { textureStore(img0, " +
                              kXy + ", vec4<f32>(f(r8), f(r9), f(r10), f(r11))); }\n");
    EXPECT_EQ(image.state.bindings,
              "@group(0) @binding(512) var img0: texture_storage_2d<rgba16float, read_write>;\n");

    // The layer comes from r6, and the guard adds a layer check against textureNumLayers.
    Emission layered = run({suld(kD2Array, 1), sust(kD2Array)});
    EXPECT_EQ(layered.text.substr(0, layered.text.find('\n') + 1),
              "let t1 = select(vec4<u32>(0u), bitcast<vec4<u32>>(textureLoad(img0, " + kXy +
                  ", i32(r6))), (all(vec2<u32>(" + kXy +
                  ") < textureDimensions(img0)) && u32(i32(r6)) < textureNumLayers(img0)));\n");

    // Each of the three loads gets its own texture, with bindings 32, 34 and 36, two apart, and
    // its own swizzle slot [0][n]; the load into RZ writes no register and leaves only p1.
    Emission texture_layers = run({suld(kD2Array, 1), suld(kD1, 1, kRz), suld(kD3, 1, 8, 0x50)});
    EXPECT_EQ(texture_layers.text,
              "let t1 = swz(bitcast<vec4<u32>>(textureLoad(tex0, " + kXy + ", i32(r6), 0)), swizzles[0][0]);\n"
              "r8 = t1[0];\np1 = false;\n"
              "let t2 = swz(bitcast<vec4<u32>>(textureLoad(tex1, i32(r4), 0)), swizzles[0][1]);\np1 = false;\n"
              "let t3 = swz(bitcast<vec4<u32>>(textureLoad(tex2, vec3<i32>(i32(r4), i32(r5), i32(r6)), 0)), "
              "swizzles[0][2]);\nr8 = t3[0];\np1 = false;\n");
    EXPECT_EQ(texture_layers.state.bindings,
              "@group(0) @binding(32) var tex0: texture_2d_array<f32>;\n@group(0) @binding(34) var tex1: "
              "texture_1d<f32>;\n@group(0) @binding(36) var tex2: texture_3d<f32>;\n");
}

TEST(TranslateSurface, Stores) {
    struct Row {
        const char* format;
        std::string value;
    };
    // An empty format means no format option, which falls back to rgba16float and float values;
    // unsigned formats store the registers unchanged, and signed ones bitcast each to i32.
    const std::vector<Row> rows = {
        {"", "vec4<f32>(f(r8), f(r9), f(r10), f(r11))"},
        {"rgba8uint", "vec4<u32>((r8), (r9), (r10), (r11))"},
        {"rgba32sint", "vec4<i32>(bitcast<i32>(r8), bitcast<i32>(r9), bitcast<i32>(r10), bitcast<i32>(r11))"},
        {"rgba8unorm", "vec4<f32>(f(r8), f(r9), f(r10), f(r11))"},
    };
    for (const Row& row : rows) {
        // *row.format is false only for the empty string, which passes an empty format list.
        Emission r = run({sust(kD2)}, *row.format ? std::vector<std::string>{row.format} : std::vector<std::string>{});
        EXPECT_EQ(r.text, "if (all(vec2<u32>(" + kXy + ") < textureDimensions(img0))) { textureStore(img0, " + kXy +
                              ", " + row.value + "); }\n")
            << row.format;
        // An image that is only stored to is declared with write access.
        EXPECT_EQ(r.state.bindings, fmt::format("@group(0) @binding(512) var img0: texture_storage_2d<{}, write>;\n",
                                                *row.format ? row.format : "rgba16float"));
    }
    // An RZ value source stores zeros typed to the format: 0.0 floats here, and 0i for r32sint
    // below, where a 1D coordinate gets a scalar bounds check.
    EXPECT_EQ(run({sust(kD3, kRz)}).text,
              "if (all(vec3<u32>(vec3<i32>(i32(r4), i32(r5), i32(r6))) < textureDimensions(img0))) { textureStore(img0, "
              "vec3<i32>(i32(r4), i32(r5), i32(r6)), vec4<f32>(0.0, 0.0, 0.0, 0.0)); }\n");
    EXPECT_EQ(run({sust(kD1, kRz)}, {"r32sint"}).text,
              "if ((u32(i32(r4)) < textureDimensions(img0))) { textureStore(img0, i32(r4), vec4<i32>(0i, 0i, 0i, 0i)); }\n");
}

TEST(TranslateSurface, Atomics) {
    // The buffer-image index widens the coordinates to vec3 with zero padding, then takes texel (z
    // * size.y + y) * size.w + x; for example, x=1, y=2, z=0 with size.w=64 gives 129. The result
    // variable starts at 0u, so an out-of-bounds atomic returns zero.
    const std::string update = "let t1 = vec3<u32>(vec2<u32>(" + kXy +
                               "), 0u);\nvar t2 = 0u;\nif (all(t1 < imb0.size.xyz)) { t2 = atomicAdd(&imb0.texels[(t1.z * "
                               "imb0.size.y + t1.y) * imb0.size.w + t1.x], r8); }\n";
    Emission add = run({suatom(kAdd), suatom(kAdd, kD2, kRz)});
    // 9 is the length of "r9 = t2;\n", the destination write that follows the update.
    EXPECT_EQ(add.text.substr(0, update.size() + 9), update + "r9 = t2;\n");
    // The second atomic, whose destination is RZ, still performs its atomicAdd through the next
    // temporaries.
    EXPECT_NE(add.text.find("var t4 = 0u;\nif (all(t3 < imb0.size.xyz)) { t4 = atomicAdd("), std::string::npos);
    EXPECT_EQ(add.state.bindings, "@group(0) @binding(512) var<storage, read_write> imb0: ImageBuffer;\n");
    // Several buffer atomics add the image buffer helper only once.
    ASSERT_EQ(add.state.helpers.size(), 1u);
    EXPECT_EQ(*add.state.helpers.begin(), kImageBufferHelper);
    EXPECT_EQ(kImageBufferHelper.size(), 94u);
    EXPECT_EQ(debug_text(add.state.images),
              "[ImageRef { handle: CBuf { bank: 2, offset: 64 }, dim: D2, read_write: false, atomic: true, buffer: true "
              "}]");

    // Widening by dimension: 1D pads two zeros, arrays take the layer from r6 as z, and 3D
    // converts the vector as it is.
    EXPECT_EQ(first_line(run({suatom(kExch, kD1)}).text), "let t1 = vec3<u32>(u32(i32(r4)), 0u, 0u);\n");
    EXPECT_EQ(first_line(run({suatom(kMin, kD2Array)}).text),
              "let t1 = vec3<u32>(vec2<u32>(" + kXy + "), u32(i32(r6)));\n");
    EXPECT_EQ(first_line(run({suatom(kMin, kD3)}).text), "let t1 = vec3<u32>(vec3<i32>(i32(r4), i32(r5), i32(r6)));\n");
    // r32sint is accepted for buffer-image atomics.
    EXPECT_EQ(run({suatom(kAdd)}, {"r32sint"}).error, "");

    // A reduction on an atomic buffer image goes the same way, its result unused.
    Emission both = run({suatom(kAdd), sured(kAdd)});
    EXPECT_EQ(both.text.substr(both.text.find("var t4")),
              "var t4 = 0u;\nif (all(t3 < imb0.size.xyz)) { t4 = atomicAdd(&imb0.texels[(t3.z * imb0.size.y + t3.y) * "
              "imb0.size.w + t3.x], r8); }\n");

    // A reduction on a storage image.
    Emission reduced = run({sured(kMin)});
    // On a storage image the reduction is a guarded textureAtomicMin with no result. With no
    // format given, the image is declared r32uint with atomic access.
    EXPECT_EQ(reduced.text, "if (all(vec2<u32>(" + kXy + ") < textureDimensions(img0))) { textureAtomicMin(img0, " +
                                kXy + ", r8); }\n");
    EXPECT_EQ(reduced.state.bindings, "@group(0) @binding(512) var img0: texture_storage_2d<r32uint, atomic>;\n");
}

TEST(TranslateSurface, Refusals) {
    const std::vector<SassWord> refused_words = {
        sust(kD2, 8, 7),                                                          // SUST of three components
        w(0x593, {{16, 9}, {24, 4}, {32, 8}, {54, 2}, {61, kD2}, {73, 1}}),       // SUATOM.S32
        w(0x593, {{16, 9}, {24, 4}, {32, 8}, {54, 2}, {61, kD2}, {72, 1}}),       // SUATOM.BA
        w(0x59f, {{24, 4}, {32, 8}, {54, 2}, {61, kD2}, {73, 3}}),                // SURED.F32
    };
    std::vector<ProgramRefusal> rows;
    // refused(word) gives the expected message for a word that is refused on its own.
    for (const SassWord& word : refused_words) rows.push_back({"refused", {word}, refused(word)});
    TranslateOptions rgba8;
    rgba8.image_formats = {"rgba8unorm"};
    // Rows without a stage or options take ProgramRefusal's defaults. An image used through both
    // SUATOM and SULD or SUST is refused in either order, and the message names the binding that
    // the earlier word gave the image.
    rows.insert(rows.end(), {
        {"sust in a pixel program", {sust(kD2)}, refused(sust(kD2)), Stage::Pixel},
        {"suld from a buffer image", {suld(kD1Buffer)}, "SULD from a D1Buffer image"},
        {"sust to a buffer image", {sust(kD1Buffer)}, "a D1Buffer image"},
        {"suatom on an array image", {suatom(kAdd, 2)}, "a D1Array image"},
        {"atomic image of rgba8unorm", {sured(kMin)}, "image atomics on a rgba8unorm image", Stage::Compute, rgba8},
        {"buffer image of rgba8unorm", {suatom(kAdd)}, "image atomics on a rgba8unorm image", Stage::Compute, rgba8},
        {"sured inc", {sured(kInc)}, "SURED Inc"},
        {"sured inc on a buffer image", {suatom(kAdd), sured(kInc)}, "image atomic Inc"},
        {"suatom inc", {suatom(kInc)}, "image atomic Inc"},
        {"sust after suatom", {suatom(kAdd), sust(kD2)}, "SULD or SUST on an image bound as a buffer (SUATOM)"},
        {"suatom after sust", {sust(kD2), suatom(kAdd)}, "SUATOM on an image bound as a storage image"},
    });
    // Every stage is given the pixel program header.
    run_program_refusals(rows, [](Stage) { return test::sph_of(test::kPixelSph); });
}

TEST(TranslateSurface, WholePrograms) {
    // Builds a full module for a 32x1x1 workgroup and checks that its WGSL validates; a
    // translation error is reported as a failure and skips the validation.
    auto module = [](std::vector<SassWord> words, std::vector<std::string> formats = {}) {
        TranslateOptions options;
        options.workgroup_size = {32, 1, 1};
        options.image_formats = std::move(formats);
        auto translated = emit_wgsl_module(program_of(nullptr, words), options);
        if (!translated) {
            ADD_FAILURE() << display_translate_error(translated.error());
            return;
        }
        testing::expect_valid_wgsl(translated->text);
    };
    module({suld(kD2), suld(kD2Array, 3, 12, 0x50), suld(kD3, 1, 16, 0x60)});
    module({suld(kD2), sust(kD2), sust(kD3, kRz, 15, 0x50)}, {"rgba32uint", "rgba16float"});
    module({suatom(kAdd), suatom(kExch, kD2, kRz), sured(kAdd), suatom(kMin, kD1, 9, 0x50)});
    module({sured(kMin), sured(kAdd, kD2Array, 0x50)}, {"r32uint"});
}

}  // namespace
}  // namespace vantorel::gpu
