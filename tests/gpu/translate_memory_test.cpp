// The memory instructions' WGSL from encoded words: constant loads and their
// known values, vertex attributes, pixel inputs, global loads through
// constant-bank pointers, shared memory and its atomics; refusals; whole programs.
#include <algorithm>

#include <fmt/format.h>

#include "instruction_test.hpp"
#include "memory_words.hpp"

namespace vantorel::gpu {
namespace {

// Starts from the shared vertex SPH and overrides only the attribute and output words. Declaring
// only output location 0 is what makes the refusal of an AST to 0x90 hold.
SphWords vertex_sph() {
    SphWords sph = test::sph_of(test::kVertexSph);
    sph[6] = 0xff;         // attributes 0 and 1
    sph[13] = 0xfu << 16;  // output location 0
    return sph;
}

// Pixel inputs: attribute 0 Perspective, attribute 1 Constant, attribute 2
// ScreenLinear, attribute 3 unused.
SphWords pixel_sph() {
    SphWords sph = test::sph_of(test::kPixelSph);
    // The Refusals cases that reject IPA Constant of a Perspective input, IPA State of a
    // ScreenLinear input and IPA Pass of an Unused input all depend on these input modes.
    sph[6] = 0xaa | 0x55 << 8 | 0xff << 16;
    sph[18] = 0xf;
    return sph;
}

// One attribute or pixel-input case. The defaults let most rows give only a name, words and
// expected text, and run them as a compute program with no clip planes and no integer attributes.
struct StateCase {
    const char* name;
    std::vector<SassWord> words;
    std::string text;
    Stage stage = Stage::Compute;
    std::uint8_t clip_mask = 0;
    std::map<std::uint8_t, bool> int_attributes = {};
};

// Runs each case on a state with the stage's SPH.
TranslationState run_state_cases(const std::vector<StateCase>& cases) {
    // Holds the state of the final case so that callers can inspect its bindings and global
    // buffers after the run.
    TranslationState last;
    for (const StateCase& c : cases) {
        // A fresh state for each case restarts temporary numbering, which is why every expected
        // text begins at t1.
        TranslationState state;
        state.stage = c.stage;
        // Compute cases get an all-default SPH. Vertex and pixel cases get the SPHs built above,
        // so attribute lookups see the declared inputs.
        state.sph = c.stage == Stage::Vertex ? vertex_sph() : c.stage == Stage::Pixel ? pixel_sph() : SphWords{};
        state.clip_mask = c.clip_mask;
        state.int_attributes = c.int_attributes;
        EXPECT_EQ(emit_words(state, c.words, c.name), c.text) << c.name;
        // Moving rather than copying is enough, since the state is not used again in this
        // iteration.
        last = std::move(state);
    }
    return last;
}

// Direct offsets map to a 16-byte row and a word within it, and sub-word loads use extractBits.
// For example, 0xfffc gives row 0xfffc >> 4 = 4095 and word (0xfffc >> 2) & 3 = 3, and 0x13 gives
// bit offset 3 * 8 = 24. Only whole-word direct loads record known CBuf values, and indexed loads
// mask the address to 16 bits in a temporary.
TEST(TranslateMemory, ConstantLoads) {
    run_cases({
        {"ldc b64 direct", {ldc(4, kRz, 1, 0x10, 5)}, "r4 = cb1[1u][0u];\nr5 = cb1[1u][1u];\n",
         "values {4: CBuf(1, 16), 5: CBuf(1, 20)} uniform {} pointers {} lane false temps 0 helpers 0"},
        {"ldc b32 last word", {ldc(4, kRz, 1, 0xfffc, 4)}, "r4 = cb1[4095u][3u];\n",
         "values {4: CBuf(1, 65532)} uniform {} pointers {} lane false temps 0 helpers 0"},
        {"ldc b64 into r254", {ldc(254, kRz, 1, 0x10, 5)}, "r254 = cb1[1u][0u];\n",
         "values {254: CBuf(1, 16)} uniform {} pointers {} lane false temps 0 helpers 0"},
        {"ldc u16", {ldc(4, kRz, 1, 0x12, 2)}, "r4 = extractBits(cb1[1u][0u], 16u, 16u);\n",
         "values {} uniform {} pointers {} lane false temps 0 helpers 0"},
        {"ldc s8", {ldc(4, kRz, 1, 0x13, 1)}, "r4 = bitcast<u32>(extractBits(bitcast<i32>(cb1[1u][0u]), 24u, 8u));\n"},
        {"ldc indexed b32", {ldc(4, 2, 3, 0x20, 4)},
         "let t1 = (r2 + 32u) & 0xffffu;\nr4 = cb3[t1 >> 4u][(t1 >> 2u) & 3u];\n",
         "values {} uniform {} pointers {} lane false temps 1 helpers 0"},
        // Both indices are read before the first word replaces the index register.
        {"ldc indexed b64 over its index", {ldc(2, 2, 3, 0x20, 5)},
         "let t1 = (r2 + 32u) & 0xffffu;\nlet t2 = (r2 + 36u) & 0xffffu;\nr2 = cb3[t1 >> 4u][(t1 >> 2u) & 3u];\n"
         "r3 = cb3[t2 >> 4u][(t2 >> 2u) & 3u];\n"},
        {"ldc indexed s16", {ldc(4, 2, 3, 0x6, 3)},
         "let t1 = (r2 + 6u) & 0xffffu;\nr4 = bitcast<u32>(extractBits(bitcast<i32>(cb3[t1 >> 4u][(t1 >> 2u) & 3u]), "
         "(t1 & 3u) * 8u, 16u));\n"},
        {"ldc indexed u8", {ldc(4, 2, 3, 0x1, 0)},
         "let t1 = (r2 + 1u) & 0xffffu;\nr4 = extractBits(cb3[t1 >> 4u][(t1 >> 2u) & 3u], (t1 & 3u) * 8u, 8u);\n"},
    });
    // An indexed load makes the whole buffer readable.
    TranslationState state;
    // A direct load at 0x10 sits in row 1, so the recorded size is two 16-byte rows, 0x20.
    emit_word(state, ldc(4, kRz, 3, 0x10, 4));
    EXPECT_EQ(state.cbuf_sizes[3], 0x20u);
    // Because the index register's value is unknown, the indexed load widens buffer 3 to the full
    // 0x10000 bytes a 16-bit masked address can reach.
    emit_word(state, ldc(4, 2, 3, 0x10, 4));
    EXPECT_EQ(debug_text(state.cbufs), "{3}");
    EXPECT_EQ(state.cbuf_sizes[3], 0x10000u);
}

TEST(TranslateMemory, Attributes) {
    // Attribute 0x80 is generic attribute 0, and each of the four components is one 4-byte slot
    // converted with u().
    const std::string generic = "r0 = u(i.a0[0]);\nr1 = u(i.a0[1]);\nr2 = u(i.a0[2]);\nr3 = u(i.a0[3]);\n";
    // The offsets select interface fields. 0x90 is attribute 1, and marking it integer swaps u()
    // for a bitcast. 0x2f8 and 0x2fc are the instance and vertex ids. 0x84 is component 1 of
    // output v0. Bit 1 of the clip mask is needed before 0x2c4 emits clip[1]. In pixel programs,
    // Perspective Pass multiplies by frag.w, and the front flag becomes all ones or zero.
    run_state_cases({
        {"ald generic", {ald(0, 0x80, 4)}, generic, Stage::Vertex},
        {"ald integer", {ald(0, 0x90, 2)}, "r0 = bitcast<u32>(i.a1[0]);\nr1 = bitcast<u32>(i.a1[1]);\n", Stage::Vertex,
         0, {{1, true}}},
        {"ald iid vid", {ald(6, 0x2f8, 2)}, "r6 = i.iid;\nr7 = i.vid;\n", Stage::Vertex},
        {"ast position", {ast(4, 0x70, 4)},
         "o.pos[0] = f(r4);\no.pos[1] = f(r5);\no.pos[2] = f(r6);\no.pos[3] = f(r7);\n", Stage::Vertex},
        {"ast generic from rz", {ast(kRz, 0x84, 2)}, "o.v0[1] = f(0u);\no.v0[2] = f(0u);\n", Stage::Vertex},
        {"ast 0x6c", {ast(4, 0x6c, 1)}, "", Stage::Vertex},
        {"ast clip enabled", {ast(2, 0x2c4, 1)}, "o.clip[1] = f(r2);\n", Stage::Vertex, 0b10},
        {"ast clip disabled", {ast(2, 0x2c4, 1)}, "", Stage::Vertex, 0},
        {"ipa position w", {ipa(1, 0x7c, 0)}, "r1 = u(i.frag.w);\n", Stage::Pixel},
        {"ipa front", {ipa(1, 0x3fc, 0)}, "r1 = select(0u, 0xffffffffu, i.front);\n", Stage::Pixel},
        {"ipa perspective pass", {ipa(1, 0x84, 0)}, "r1 = u(i.v0[1] * i.frag.w);\n", Stage::Pixel},
        {"ipa constant state", {ipa(1, 0x90, 2)}, "r1 = u(i.v1[0]);\n", Stage::Pixel},
        {"ipa constant pass", {ipa(1, 0x9c, 0)}, "r1 = u(i.v1[3]);\n", Stage::Pixel},
        {"ipa screen-linear pass", {ipa(1, 0xa8, 0)}, "r1 = u(i.v2[2]);\n", Stage::Pixel},
        // No stage test: the interface names exist only in pixel programs.
        {"ipa in a compute program", {ipa(1, 0x70, 0)}, "r1 = u(i.frag.x);\n"},
    });
}

// mov_cbuf reads cb0 at 0x160 (row 22, word 0) into r2, which marks r2 as a pointer. Each LDG then
// subtracts that same constant to get a byte offset into the bound buffer. The -4 offset wraps to
// 0xfffffffc, and the extra argument on the first load yields the p1 = true line.
TEST(TranslateMemory, GlobalLoads) {
    TranslationState state = run_state_cases({{
        "ldg through a pointer register, twice",
        {mov_cbuf(2, 0, 0x160), ldg(4, 2, 0x10, 4, 1), ldg(6, 2, -4, 5)},
        "r2 = cb0[22u][0u];\n"
        "let t1 = r2 + 0x10u - cb0[22u][0u];\nlet t2 = array<u32, 1>(gm0[(t1 >> 2u) + 0u]);\nr4 = t2[0];\np1 = true;\n"
        "let t3 = r2 + 0xfffffffcu - cb0[22u][0u];\nlet t4 = array<u32, 2>(gm0[(t3 >> 2u) + 0u], gm0[(t3 >> 2u) + "
        "1u]);\nr6 = t4[0];\nr7 = t4[1];\n",
    }});
    // The first pointer gets binding 600, and it is recorded as bank 0, byte 352 (0x160).
    EXPECT_EQ(state.bindings, "@group(0) @binding(600) var<storage, read> gm0: array<u32>;\n");
    EXPECT_EQ(debug_text(state.global_buffers), "[(0, 352)]");

    // Only the last case's state is returned, so the checks below concern the uniform-pair case.
    state = run_state_cases({
        {"ldg b128", {mov_cbuf(2, 0, 0x160), ldg(4, 2, 0, 6)},
         "r2 = cb0[22u][0u];\nlet t1 = r2 + 0x0u - cb0[22u][0u];\nlet t2 = array<u32, 4>(gm0[(t1 >> 2u) + 0u], "
         "gm0[(t1 >> 2u) + 1u], gm0[(t1 >> 2u) + 2u], gm0[(t1 >> 2u) + 3u]);\nr4 = t2[0];\nr5 = t2[1];\nr6 = t2[2];\n"
         "r7 = t2[3];\n"},
        {"ldg s16", {mov_cbuf(2, 0, 0x160), ldg(4, 2, 2, 3)},
         "r2 = cb0[22u][0u];\nlet t1 = r2 + 0x2u - cb0[22u][0u];\n"
         "r4 = bitcast<u32>(extractBits(bitcast<i32>(gm0[t1 >> 2u]), (t1 & 3u) * 8u, 16u));\n"},
        {"ldg through a uniform pair, two pointers",
         {mov_cbuf(2, 0, 0x160), uldc64(4, 1, 0x8), ldg_uniform(6, 3, 4, 0), ldg(8, 2, 0, 4)},
         "r2 = cb0[22u][0u];\nur4 = cb1[0u][2u];\nur5 = cb1[0u][3u];\n"
         "let t1 = (ur4 + r3) + 0x0u - cb1[0u][2u];\nr6 = extractBits(gm0[t1 >> 2u], (t1 & 3u) * 8u, 8u);\n"
         "let t2 = r2 + 0x0u - cb0[22u][0u];\nlet t3 = array<u32, 1>(gm1[(t2 >> 2u) + 0u]);\nr8 = t3[0];\n"},
    });
    // Buffers are numbered in first-use order. The uniform pair loaded from cb1 at 0x8 is used
    // first and becomes gm0 at binding 600, and r2's pointer becomes gm1 at binding 601.
    EXPECT_EQ(state.bindings,
              "@group(0) @binding(600) var<storage, read> gm0: array<u32>;\n"
              "@group(0) @binding(601) var<storage, read> gm1: array<u32>;\n");
    EXPECT_EQ(debug_text(state.global_buffers), "[(1, 8), (0, 352)]");
}

TEST(TranslateMemory, SharedMemory) {
    // Shared addresses take the form index register times stride, plus a uniform base (0u when
    // absent), plus the immediate. The stride argument selects 1, 4, 8 or 16 in the cases below.
    const std::string addr = "let t1 = r2 * 1u + 0u + 0x10u;\n";
    // All shared accesses go through atomicLoad and atomicStore on shm. Sub-word stores clear the
    // byte lane with atomicAnd and then insert with atomicOr. A B128 store from r253 runs past
    // r254 into 0u, and a B128 load into RZ emits loads but no register writes. LDSM uses
    // subgroupShuffle on the lane index, which sets the lane flag.
    run_cases({
        {"lds b32", {lds(4, 2, 0x10, 4)}, addr + "let t2 = array<u32, 1>(atomicLoad(&shm[(t1 >> 2u) + 0u]));\nr4 = t2[0];\n"},
        {"lds b64 stride 4", {lds(4, 2, 0x10, 5, 1)},
         "let t1 = r2 * 4u + 0u + 0x10u;\nlet t2 = array<u32, 2>(atomicLoad(&shm[(t1 >> 2u) + 0u]), "
         "atomicLoad(&shm[(t1 >> 2u) + 1u]));\nr4 = t2[0];\nr5 = t2[1];\n"},
        {"lds b128 into rz", {lds(kRz, 2, 0x10, 6, 3)},
         "let t1 = r2 * 16u + 0u + 0x10u;\nlet t2 = array<u32, 4>(atomicLoad(&shm[(t1 >> 2u) + 0u]), "
         "atomicLoad(&shm[(t1 >> 2u) + 1u]), atomicLoad(&shm[(t1 >> 2u) + 2u]), atomicLoad(&shm[(t1 >> 2u) + 3u]));\n"},
        {"lds u8 stride 8, negative offset", {lds(4, 2, -4, 0, 2)},
         "let t1 = r2 * 8u + 0u + 0xfffffffcu;\nr4 = extractBits(atomicLoad(&shm[(t1 >> 2u) + 0u]), (t1 & 3u) * 8u, 8u);\n"},
        {"lds s16 uniform", {w(0x984, {{16, 4}, {24, kRz}, {32, 5}, {40, 6}, {73, 3}, {91, 1}})},
         "let t1 = 0u * 1u + ur5 + 0x6u;\nr4 = bitcast<u32>(extractBits(bitcast<i32>(atomicLoad(&shm[(t1 >> 2u) + 0u])), "
         "(t1 & 3u) * 8u, 16u));\n"},
        {"sts b64", {sts(4, 2, 0x10, 5)},
         addr + "atomicStore(&shm[(t1 >> 2u) + 0u], r4);\natomicStore(&shm[(t1 >> 2u) + 1u], r5);\n"},
        {"sts b128 from r253", {sts(253, 2, 0x10, 6)},
         addr + "atomicStore(&shm[(t1 >> 2u) + 0u], r253);\natomicStore(&shm[(t1 >> 2u) + 1u], r254);\n"
                "atomicStore(&shm[(t1 >> 2u) + 2u], 0u);\natomicStore(&shm[(t1 >> 2u) + 3u], 0u);\n"},
        {"sts u8 from rz", {sts(kRz, 2, 0x10, 0)},
         addr + "atomicAnd(&shm[t1 >> 2u], ~(0xffu << ((t1 & 3u) * 8u)));\n"
                "atomicOr(&shm[t1 >> 2u], (0u & 0xffu) << ((t1 & 3u) * 8u));\n"},
        {"sts s16", {sts(4, 2, 0x10, 3)},
         addr + "atomicAnd(&shm[t1 >> 2u], ~(0xffffu << ((t1 & 3u) * 8u)));\n"
                "atomicOr(&shm[t1 >> 2u], (r4 & 0xffffu) << ((t1 & 3u) * 8u));\n"},
        {"ldsm shape 0", {ldsm(1, 0)},
         "let t1 = r2 * 1u + 0u + 0x0u;\nlet t2 = subgroupShuffle(t1, 0u + lane / 4u);\n"
         "let t4 = atomicLoad(&shm[(t2 + (lane % 4u) * 4u) >> 2u]);\nlet t5 = subgroupShuffle(t1, 8u + lane / 4u);\n"
         "let t7 = atomicLoad(&shm[(t5 + (lane % 4u) * 4u) >> 2u]);\nr4 = t4;\nr5 = t7;\n",
         "values {} uniform {} pointers {} lane true temps 7 helpers 0"},
        {"ldsm shape 1", {ldsm(0, 1)},
         "let t1 = r2 * 1u + 0u + 0x0u;\nlet t2 = subgroupShuffle(t1, 0u + 2u * (lane % 4u));\n"
         "let t3 = subgroupShuffle(t1, 0u + 2u * (lane % 4u) + 1u);\n"
         "let t4 = (extractBits(atomicLoad(&shm[(t2 + (lane / 4u) * 2u) >> 2u]), ((t2 + (lane / 4u) * 2u) & 2u) * 8u, "
         "16u) | (extractBits(atomicLoad(&shm[(t3 + (lane / 4u) * 2u) >> 2u]), ((t3 + (lane / 4u) * 2u) & 2u) * 8u, "
         "16u) << 16u));\nr4 = t4;\n"},
    });
}

TEST(TranslateMemory, SharedAtomics) {
    // op and ty are the operation and type fields passed to atoms(). helpers is how many helper
    // functions the row should register.
    struct Row {
        std::uint64_t op, ty;
        std::string expr;
        std::size_t helpers;
    };
    // Combinations with a native WGSL atomic map directly. The others go through shm_cas, with the
    // operation code 0 to 3 as its second argument, and each of those adds exactly one helper.
    const std::vector<Row> rows = {
        {0, 0, "atomicAdd(&shm[t1 >> 2u], r3)", 0},       {1, 0, "atomicMin(&shm[t1 >> 2u], r3)", 0},
        {2, 0, "atomicMax(&shm[t1 >> 2u], r3)", 0},       {5, 1, "atomicAnd(&shm[t1 >> 2u], r3)", 0},
        {6, 0, "atomicOr(&shm[t1 >> 2u], r3)", 0},        {7, 0, "atomicXor(&shm[t1 >> 2u], r3)", 0},
        {8, 1, "atomicExchange(&shm[t1 >> 2u], r3)", 0},  {1, 1, "shm_cas(t1 >> 2u, 0u, r3)", 1},
        {2, 1, "shm_cas(t1 >> 2u, 1u, r3)", 1},           {3, 0, "shm_cas(t1 >> 2u, 2u, r3)", 1},
        {4, 1, "shm_cas(t1 >> 2u, 3u, r3)", 1},
    };
    for (const Row& row : rows) {
        // A fresh state per row keeps temporaries at t1 and t2 and lets the helper count be
        // checked in isolation.
        TranslationState state;
        const Emitted e = emit_word(state, atoms(row.op, row.ty));
        EXPECT_EQ(e.error, "");
        // Every row shares the same address temporary and the same write of the result to r4.
        EXPECT_EQ(e.text, "let t1 = r2 * 1u + 0u + 0x0u;\nlet t2 = " + row.expr + ";\nr4 = t2;\n") << row.expr;
        EXPECT_EQ(state.helpers.size(), row.helpers) << row.expr;
        EXPECT_TRUE(state.uses_shared);
    }
    // The helper is added once however often it is used; a result into RZ is dropped.
    TranslationState state;
    emit_word(state, atoms(1, 1));
    // This load reuses the state, so its temporaries continue at t3 and t4, and because the
    // destination is RZ no register assignment follows.
    const Emitted again = emit_word(state, atoms(3, 0, kRz));
    EXPECT_EQ(again.text, "let t3 = r2 * 1u + 0u + 0x0u;\nlet t4 = shm_cas(t3 >> 2u, 2u, r3);\n");
    ASSERT_EQ(state.helpers.size(), 1u);
    EXPECT_EQ(*state.helpers.begin(), kShmCasHelper);
    // Pinning the helper text's length makes any change to its text show up here.
    EXPECT_EQ(kShmCasHelper.size(), 578u);
}

// Every stage other than Vertex gets the pixel SPH, including Compute. The WholePrograms helper
// avoids this by passing no SPH for compute programs.
SphWords stage_sph(Stage stage) { return stage == Stage::Vertex ? vertex_sph() : pixel_sph(); }

TEST(TranslateMemory, Refusals) {
    const SassWord pointer = mov_cbuf(2, 0, 0x160);
    // Each of these words is refused on decoding whatever the stage, so the expected message is
    // simply refused() of the word.
    const std::vector<SassWord> refused_words = {
        ldc(4, kRz, 1, 0x10, 4, 1),                      // LDC.IL
        w(0x983, {{16, 4}, {24, 2}, {73, 4}}),           // LDL
        w(0x386, {{32, 4}, {24, 2}, {72, 1}, {73, 4}}),  // STG
        w(0x387, {{32, 4}, {24, 2}, {73, 4}}),           // STL
        w(0x3a8, {{16, 4}, {24, 2}, {32, 3}, {73, 0}}),  // ATOMG
        w(0x98e, {{32, 4}, {24, 2}, {73, 0}}),           // RED
        w(0x3a1, {{16, 4}, {24, 2}}),                    // MATCH
        w(0x925, {{16, 4}}),                             // PIXLD
        atoms(0, 2),                                     // ATOMS.64
        ldsm(0, 2),                                      // LDSM shape 2
    };
    std::vector<ProgramRefusal> rows;
    // Each refused word runs alone, with the row's stage left at its default.
    for (std::size_t k = 0; k < refused_words.size(); ++k)
        rows.push_back({"refused", {refused_words[k]}, refused(refused_words[k])});
    const SassWord ald_pixel = ald(0, 0x80, 1);
    const SassWord ald_patch = ald(0, 0x80, 1, {{76, 1}});
    const SassWord ast_vtx = w(0x322, {{32, 4}, {24, kRz}, {64, 3}, {40, 0x80}});
    const SassWord ipa_centroid = ipa(1, 0x80, 0, 1);
    const SassWord ipa_pred = ipa(1, 0x80, 0, 0, 1);
    const SassWord ldg_vertex = ldg(4, 2, 0, 4);
    const SassWord ldg_guarded = w(0x981, {{16, 4}, {24, 2}, {64, 7}, {72, 1}, {73, 4}});  // P0
    const SassWord lds_pixel = lds(4, 2, 0, 4);
    const SassWord sts_vertex = sts(4, 2, 0, 4);
    const SassWord atoms_f32 = atoms(0, 3);
    // These rows are refused only in context. An LDG row carries the pointer move first, so the
    // refusal comes from the load itself rather than from a missing pointer. For B64 at 0xfffc,
    // the second word would be at 0x10000, past the buffer. ALD at 0x27c with two components
    // reaches 0x280, and that later address is what the message names. flipped() toggles one
    // encoding bit to change the LDG address form.
    rows.insert(rows.end(), {
        {"ald in a pixel program", {ald_pixel}, refused(ald_pixel), Stage::Pixel},
        {"ald of a patch", {ald_patch}, refused(ald_patch), Stage::Vertex},
        {"ast with a vertex register", {ast_vtx}, refused(ast_vtx), Stage::Vertex},
        {"ipa centroid", {ipa_centroid}, refused(ipa_centroid), Stage::Pixel},
        {"ipa with a predicate", {ipa_pred}, refused(ipa_pred), Stage::Pixel},
        {"ldg in a vertex program", {pointer, ldg_vertex}, refused(ldg_vertex), Stage::Vertex},
        {"ldg guarded by p0", {pointer, ldg_guarded}, refused(ldg_guarded)},
        {"lds in a pixel program", {lds_pixel}, refused(lds_pixel), Stage::Pixel},
        {"sts in a vertex program", {sts_vertex}, refused(sts_vertex), Stage::Vertex},
        {"atoms f32", {atoms_f32}, refused(atoms_f32)},
        {"ldc b128", {ldc(4, kRz, 1, 0x10, 6)}, "LDC of B128"},
        {"ldc other", {ldc(4, kRz, 1, 0x10, 7)}, "LDC of Other(7)"},
        {"ldc b64 past the buffer", {ldc(4, kRz, 1, 0xfffc, 5)}, "LDC of B64 past the constant buffer"},
        {"ldc unaligned", {ldc(4, kRz, 1, 0x6, 4)}, "unaligned constant c[1][0x6]"},
        {"ldc unaligned 16", {ldc(4, kRz, 1, 0x11, 2)}, "unaligned 16-bit constant c[1][0x11]"},
        {"ald of 0x2f0", {ald(0, 0x2f0, 1)}, "ALD of attribute 0x2f0", Stage::Vertex},
        {"ald past the generic attributes", {ald(0, 0x27c, 2)}, "ALD of attribute 0x280", Stage::Vertex},
        {"ast to 0x2e0", {ast(4, 0x2e0, 1)}, "AST to attribute 0x2e0", Stage::Vertex},
        {"ast to an undeclared output", {ast(4, 0x8c, 2)}, "AST to 0x90, an output the SPH does not declare",
         Stage::Vertex},
        {"ipa constant of a perspective input", {ipa(1, 0x80, 1)}, "IPA Constant of a Perspective input", Stage::Pixel},
        {"ipa state of a screen-linear input", {ipa(1, 0xa0, 2)}, "IPA State of a ScreenLinear input", Stage::Pixel},
        {"ipa pass of an unused input", {ipa(1, 0xb0, 0)}, "IPA Pass of a Unused input", Stage::Pixel},
        {"ipa of 0x3f8", {ipa(1, 0x3f8, 0)}, "IPA of attribute 0x3f8", Stage::Pixel},
        {"ldg without a pointer", {ldg(4, 2, 0, 4)}, "LDG from an address not derived from a constant-bank pointer"},
        {"ldg from a uniform pair not a pointer", {uldc64(4, 1, 0x4), ldg_uniform(6, 3, 4, 4)},
         "LDG from a uniform base not loaded from a constant-bank pointer"},
        {"ldg from an unknown uniform", {ldg_uniform(6, 3, 4, 4)},
         "LDG from a uniform base not loaded from a constant-bank pointer"},
        {"ldg 32-bit address", {pointer, ldg(4, 2, 0, 4).flipped(72)}, "LDG address form (false, None, false)"},
        {"ldg 64-bit register and uniform", {pointer, ldg_uniform(6, 2, 4, 4).flipped(90)},
         "LDG address form (true, Some(4), true)"},
        {"ldg other size", {pointer, ldg(4, 2, 0, 7)}, "a Other(7) access"},
        {"lds other size", {lds(4, 2, 0, 7)}, "a Other(7) access"},
        {"atoms operation 12", {atoms(12, 0)}, "ATOMS operation 12"},
    });
    // stage_sph supplies the SPH for each row's stage.
    run_program_refusals(rows, stage_sph);
    // rows[1] is the LDL word, and its message must begin with the decoded instruction's debug
    // form.
    EXPECT_EQ(rows[1].message.substr(0, 20), "unsupported: Ldl { d");

    // The stride of a hand-built record cannot come from a decoded word.
    TranslationState state;
    std::string text;
    // Building the LDS record directly allows LdsStride::Other with 9, which no encoded word can
    // produce.
    MemoryOp::Lds other_stride{4, Addr{2, false, std::nullopt, false, 0}, {MemType::B32, 4}, {LdsStride::Other, 9}};
    const auto done = emit_memory(state, text, MemoryOp{other_stride});
    // On failure the result holds an error rather than a value, and nothing has been appended to
    // the output text.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "shared memory stride 9");
    EXPECT_EQ(text, "");
}

TEST(TranslateMemory, WholePrograms) {
    // Each program is compiled to a full module with a 32-wide workgroup. Compute programs get no
    // SPH. A translation error is reported as a test failure and yields an empty string, and
    // successful text must pass WGSL validation.
    auto module = [](Stage stage, std::vector<SassWord> words, TranslateOptions options = {}) {
        const SphWords sph = stage_sph(stage);
        options.workgroup_size = {32, 1, 1};
        auto translated = emit_wgsl_module(program_of(stage == Stage::Compute ? nullptr : &sph, words), options);
        if (!translated) {
            ADD_FAILURE() << display_translate_error(translated.error());
            return std::string();
        }
        testing::expect_valid_wgsl(translated->text);
        return translated->text;
    };
    // Constant loads.
    module(Stage::Compute, {ldc(4, kRz, 1, 0x10, 5), ldc(6, kRz, 1, 0x12, 3), ldc(7, 2, 3, 0x20, 5), ldc(9, 2, 3, 0x1, 1)});
    // Vertex attributes.
    TranslateOptions clip;
    // Enabling clip planes 0 and 1 lets the two-component store at 0x2c0 write both clip outputs.
    clip.clip_mask = 0b11;
    // Attribute 1 is listed as not integer, so the ALD at 0x90 keeps the u() conversion.
    clip.int_attributes = {{1, false}};
    module(Stage::Vertex, {ald(0, 0x80, 4), ald(4, 0x90, 2), ald(6, 0x2f8, 2), ast(0, 0x70, 4), ast(4, 0x80, 4),
                           ast(kRz, 0x6c, 1), ast(2, 0x2c0, 2)},
           clip);
    // Pixel inputs.
    module(Stage::Pixel, {ipa(0, 0x70, 0), ipa(1, 0x3fc, 0), ipa(2, 0x80, 0), ipa(3, 0x94, 2), ipa(4, 0xa0, 0)});
    // Global loads.
    module(Stage::Compute, {mov_cbuf(2, 0, 0x160), ldg(4, 2, 0x10, 4, 1), ldg(6, 2, -4, 6), uldc64(4, 1, 0x8),
                            ldg_uniform(8, 3, 4, 1)});
    // Shared memory and atomics.
    TranslateOptions shared;
    // These programs use shm, so the module is given a shared-memory size.
    shared.shared_bytes = 256;
    module(Stage::Compute, {lds(4, 2, 0x10, 5, 1), lds(6, 2, 3, 0), sts(4, 2, 0x20, 6), sts(4, 2, 0x21, 2), ldsm(1, 0),
                            ldsm(0, 1), atoms(0, 0), atoms(1, 1), atoms(4, 0), atoms(8, 0)},
           shared);
}

// A pixel input read in a compute program names an input the module lacks.
TEST(TranslateMemory, PixelInputOutsidePixelPrograms) {
    // Translation itself succeeds. The missing interface name only shows up when the WGSL text is
    // validated.
    auto module = emit_wgsl_module(program_of(nullptr, {ipa(1, 0x70, 0)}), {});
    ASSERT_TRUE(module) << display_translate_error(module.error());
    expect_invalid_at(module->text, "i.frag.x");
}

}  // namespace
}  // namespace vantorel::gpu
