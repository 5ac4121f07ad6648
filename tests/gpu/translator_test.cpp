// The translator core: module assembly, framing errors, the body forms, jump
// tables, dispatch and the epilogue, on programs built from encoded words. Every
// module produced goes through the WGSL checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>

#include "gpu/sass_text.hpp"
#include "gpu/shader/body.hpp"
#include "gpu/shader/dispatch.hpp"
#include "gpu/shader/module.hpp"
#include "gpu/shader/untranslatable.hpp"
#include "shader_program.hpp"
#include "wgsl_hook.hpp"

namespace vantorel::gpu {
namespace {

using namespace vantorel::test;

// Preamble that every expected module begins with: a diagnostic turned off and the f and u
// helpers, which reinterpret a u32 register word as f32 and back. The vertex case with clip
// distances puts its enable line before it.
const std::string kHeader =
    "diagnostic(off, derivative_uniformity);\n\n"
    "fn f(x: u32) -> f32 { return bitcast<f32>(x); }\n"
    "fn u(x: f32) -> u32 { return bitcast<u32>(x); }\n";

// Gives "none" when decode_sass returns nothing, so a word that fails to decode shows up as a
// mismatched string instead of a dereference of an empty result.
std::string decoded_text(const SassWord& w) {
    auto op = decode_sass(w);
    return op ? debug_text(*op) : "none";
}

// Reports a translation error as a test failure and returns an empty module, so the caller's
// comparisons fail rather than crash. A successful module goes through the WGSL checker before it
// is returned.
TranslatedModule translated(const std::vector<std::uint8_t>& bytes, const TranslateOptions& options = {}) {
    auto result = emit_wgsl_module(bytes, options);
    if (!result) ADD_FAILURE() << display_translate_error(result.error());
    if (!result) return {};
    testing::expect_valid_wgsl(result->text);
    return *result;
}

// Yields the displayed error, or "translated" when translate_program succeeds, so each framing
// test compares one string.
std::string failure(const std::vector<std::uint8_t>& bytes) {
    auto result = translate_program(bytes);
    return result ? "translated" : display_translate_error(result.error());
}

// Pins what each word builder encodes before later tests rely on it. Each builder's default guard
// shows as predicate 7 unnegated, which the dispatch cases print as true.
TEST(TranslatorWords, BuildersDecodeAsIntended) {
    EXPECT_EQ(decoded_text(bra(0x20)), "Control(Bra { offset: 32, cond: Pred { reg: 7, not: false }, uniform: false })");
    EXPECT_EQ(decoded_text(bra(-0x40)), "Control(Bra { offset: -64, cond: Pred { reg: 7, not: false }, uniform: false })");
    EXPECT_EQ(decoded_text(brx(4, 0x40)), "Control(Brx { target: 4, offset: 64, cond: Pred { reg: 7, not: false } })");
    // Matched with find because the decoded text goes on past the type field.
    EXPECT_NE(decoded_text(ldc_word(4, 5, 2, 0x10)).find("Ldc { dst: 4, index: 5, bank: 2, offset: 16, mode: Indexed, ty: B32 }"),
              std::string::npos)
        << decoded_text(ldc_word(4, 5, 2, 0x10));
    // Register 255 as the high operand is the one the brx rz case reads as 0u.
    EXPECT_NE(decoded_text(shf_word(5, 6)).find("Shf { dst: 5, lo: Operand { src: Reg(6)"), std::string::npos)
        << decoded_text(shf_word(5, 6));
    EXPECT_NE(decoded_text(shf_word(5, 6)).find("shift: Operand { src: Imm(2)"), std::string::npos);
    EXPECT_NE(decoded_text(shf_word(5, 6)).find("hi: Operand { src: Reg(255)"), std::string::npos);
    EXPECT_NE(decoded_text(shf_word(5, 6)).find("right: false, dst_hi: false"), std::string::npos);
    EXPECT_NE(decoded_text(imnmx_word(6, 6, 9)).find("IMnMx { dst: 6, a: Operand { src: Reg(6)"), std::string::npos)
        << decoded_text(imnmx_word(6, 6, 9));
    EXPECT_NE(decoded_text(imnmx_word(6, 6, 9)).find("b: Operand { src: Imm(9)"), std::string::npos);
    EXPECT_NE(decoded_text(imnmx_word(6, 6, 9)).find("signed: false, min: Pred { reg: 7, not: false }"),
              std::string::npos);
    // rfind from position 0 returning 0 is a starts-with check.
    EXPECT_EQ(decoded_text(iadd3_word()).rfind("Int(IAdd3 {", 0), 0u) << decoded_text(iadd3_word());
}

// ---- module assembly ----

TEST(TranslatorModule, VertexWithAttributesAndClipDistances) {
    SphWords sph = sph_of(kVertexSph);
    sph[6] = 0xff;       // input masks of attributes 0 and 1
    sph[13] = 0xfu << 16;  // output location 0
    TranslateOptions options;
    // Attribute 1 is declared as integer, so a1 comes out as vec4<i32> while a0 stays f32.
    options.int_attributes = {{1, true}};
    // Bits 0 and 2 are set, and the expected output has a three-element clip_distances array
    // reaching index 2, with every entry written as 1.0.
    options.clip_mask = 0b101;
    const TranslatedModule m = translated(program_bytes(&sph, {}), options);
    EXPECT_EQ(m.text, "enable clip_distances;\n" + kHeader +
                          "struct VsIn {\n@builtin(vertex_index) vid: u32,\n@builtin(instance_index) iid: u32,\n"
                          "@location(0) a0: vec4<f32>,\n@location(1) a1: vec4<i32>,\n};\n"
                          "struct VsOut {\n@builtin(position) pos: vec4<f32>,\n"
                          "@location(0) @interpolate(perspective) v0: vec4<f32>,\n"
                          "@builtin(clip_distances) clip: array<f32, 3>,\n};\n"
                          "\n@vertex\nfn main(i: VsIn) -> VsOut {\nvar o: VsOut;\n"
                          "o.pos = vec4<f32>(0.0, 0.0, 0.0, 1.0);\no.v0 = vec4<f32>(0.0, 0.0, 0.0, 1.0);\n"
                          "o.clip = array<f32, 3>(1.0, 1.0, 1.0);\nreturn o;\n}\n");
    // Both attributes report mask 15, all four components, and location 0 is the only varying.
    EXPECT_EQ(debug_text(m.attributes), "{0: 15, 1: 15}");
    EXPECT_EQ(debug_text(m.varyings), "{0: Perspective}");
    EXPECT_EQ(m.stage, Stage::Vertex);
}

TEST(TranslatorModule, PixelWithTargetsDepthAndInputs) {
    SphWords sph = sph_of(kPixelSph);
    sph[6] = 2u | 1u << 10;  // attribute 0 x perspective, attribute 1 y constant
    // Four bits per colour target: 0xf at bits 0 to 3 enables target 0, and 0xf at bits 8 to 11
    // enables target 2. Outputs take consecutive registers in target order, so c0 reads r0 to r3
    // and c2 reads r4 to r7, not r8 to r11.
    sph[18] = 0xfu | 0xfu << 8;
    // Turns on the depth output. With colour in r0 to r7, depth reads r9, and r8 is neither read
    // nor declared.
    sph[19] = 2;
    const TranslatedModule m = translated(program_bytes(&sph, {}));
    EXPECT_EQ(m.text, kHeader +
                          "struct PsIn {\n@builtin(position) frag: vec4<f32>,\n@builtin(front_facing) front: bool,\n"
                          "@location(0) @interpolate(perspective) v0: vec4<f32>,\n"
                          "@location(1) @interpolate(flat) v1: vec4<f32>,\n};\n"
                          "struct PsOut {\n@location(0) c0: vec4<f32>,\n@location(2) c2: vec4<f32>,\n"
                          "@builtin(frag_depth) depth: f32,\n};\n"
                          "\n@fragment\nfn main(i: PsIn) -> PsOut {\nvar o: PsOut;\n"
                          "var r0: u32;\nvar r1: u32;\nvar r2: u32;\nvar r3: u32;\nvar r4: u32;\nvar r5: u32;\n"
                          "var r6: u32;\nvar r7: u32;\nvar r9: u32;\n"
                          "o.c0 = vec4<f32>(f(r0), f(r1), f(r2), f(r3));\n"
                          "o.c2 = vec4<f32>(f(r4), f(r5), f(r6), f(r7));\n"
                          "o.depth = f(r9);\nreturn o;\n}\n");
    EXPECT_EQ(debug_text(m.targets), "{0: 15, 2: 15}");
    EXPECT_EQ(debug_text(m.varyings), "{0: Perspective, 1: Constant}");
    EXPECT_TRUE(m.writes_depth);
}

// With no targets and no depth, PsOut is not declared and the fragment entry point returns
// nothing.
TEST(TranslatorModule, PixelWithoutOutputs) {
    const SphWords sph = sph_of(kPixelSph);
    const TranslatedModule m = translated(program_bytes(&sph, {}));
    EXPECT_EQ(m.text, kHeader +
                          "struct PsIn {\n@builtin(position) frag: vec4<f32>,\n@builtin(front_facing) front: bool,\n"
                          "};\n\n@fragment\nfn main(i: PsIn) {\nreturn;\n}\n");
}

TEST(TranslatorModule, Compute) {
    TranslateOptions options;
    options.workgroup_size = {32, 1, 1};
    const TranslatedModule m = translated(compute_program({nop_word()}), options);
    EXPECT_EQ(m.text, kHeader +
                          "\n@compute @workgroup_size(32, 1, 1)\nfn main(@builtin(local_invocation_id) lid: vec3<u32>, "
                          "@builtin(workgroup_id) wid: vec3<u32>) {\nreturn;\n}\n");
    EXPECT_EQ(m.stage, Stage::Compute);
    // A program with no indirect jump leaves jump_tables empty.
    EXPECT_FALSE(m.jump_tables.has_value());
}

// Calls assemble_module on a hand-filled state, skipping decoding, to check the resource
// declarations and the shared memory size.
TEST(TranslatorModule, AssemblyFromPreparedState) {
    struct Case {
        std::uint32_t shared_bytes;
        std::string words;
    };
    // Shared bytes round up to 4-byte words, with at least one: 6 bytes gives 2 words, 0 gives 1,
    // and 0xffffffff gives 1073741824.
    for (const Case& c : std::vector<Case>{{6, "2"}, {0, "1"}, {0xffffffff, "1073741824"}}) {
        TranslationState state;
        state.stage = Stage::Compute;
        state.uses_shared = true;
        // Listed as 3 then 0, the uniform buffers are still declared cb0 before cb3.
        state.cbufs = {3, 0};
        state.textures.resize(5);
        state.uses_swizzles = true;
        // The helper text is emitted verbatim, right after the header.
        state.helpers.insert("fn swz_stand_in() {}\n");
        TranslateOptions options;
        options.shared_bytes = c.shared_bytes;
        const std::string text = assemble_module(state, options, "return;\n");
        EXPECT_EQ(text, kHeader + "fn swz_stand_in() {}\n" +
                            "@group(0) @binding(0) var<uniform> cb0: array<vec4<u32>, 4096>;\n"
                            "@group(0) @binding(3) var<uniform> cb3: array<vec4<u32>, 4096>;\n"
                            "@group(0) @binding(999) var<uniform> swizzles: array<vec4<u32>, 2>;\n"
                            "var<workgroup> shm: array<atomic<u32>, " +
                            c.words +
                            ">;\n\n@compute @workgroup_size(1, 1, 1)\nfn main(@builtin(local_invocation_id) lid: "
                            "vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>) {\nreturn;\n}\n");
        // Only the largest size is expected to fail the checker.
        if (c.shared_bytes != 0xffffffff) {
            testing::expect_valid_wgsl(text);
            continue;
        }
        // 4 GiB of shared words is one byte more than WGSL lets an array take.
        const std::size_t shm = text.find("var<workgroup>");
        // One-based line of the workgroup declaration, counted as the newlines before it plus one.
        // Column 21 is the first character after "var<workgroup> shm: ".
        const auto line = std::uint32_t(std::count(text.begin(), text.begin() + std::ptrdiff_t(shm), '\n') + 1);
        testing::expect_invalid_wgsl(text, line, 21);
    }
}

TEST(TranslatorModule, BytesAfterTheProgramChangeNothing) {
    SphWords sph = sph_of(kVertexSph);
    sph[6] = 0xf;
    auto bytes = program_bytes(&sph, {nop_word()});
    const TranslatedModule a = translated(bytes);
    bytes.insert(bytes.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17});
    const TranslatedModule b = translated(bytes);
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.text, b.text);
    // The key of the untouched program equals the key of its first 160 bytes, 128 plus two 16-byte
    // words, so the seventeen appended bytes play no part in it.
    std::vector<std::uint8_t> through_end(bytes.begin(), bytes.begin() + 128 + 32);
    EXPECT_EQ(a.key, program_key(through_end));
}

TEST(TranslatorModule, FramingErrors) {
    // Three bytes hold neither a header nor a closing self-branch.
    EXPECT_EQ(failure({1, 2, 3}), "no program (closing self-branch)");
    std::vector<std::uint8_t> short_vertex(100, 0);
    // A 100-byte buffer whose first two bytes carry the vertex header value.
    short_vertex[0] = kVertexSph & 0xff;
    short_vertex[1] = kVertexSph >> 8;
    EXPECT_EQ(failure(short_vertex), "no program (SPH and closing self-branch)");
    const SphWords geometry = sph_of(kGeometrySph);
    // The geometry stage itself is refused, before any instruction is looked at.
    EXPECT_EQ(failure(program_bytes(&geometry, {}, false)), "Geometry programs are not supported");
    // Addresses count 16 bytes per word, so the second word is reported at 0x0010.
    EXPECT_EQ(failure(compute_program({sass_word({{0, 0}})})), "0x0000: undecoded opcode 0x000");
    EXPECT_EQ(failure(compute_program({nop_word(), sass_word({{0, 0x1ab}})})), "0x0010: undecoded opcode 0x1ab");
}

TEST(TranslatorModule, OptionsCompareAndHash) {
    TranslateOptions a, b;
    // An engaged but empty target set must differ from no set at all, both under == and in the
    // hash.
    b.jump_targets = std::set<std::uint64_t>{};
    EXPECT_NE(a, b);
    EXPECT_NE(TranslateOptionsHash{}(a), TranslateOptionsHash{}(b));
    b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(TranslateOptionsHash{}(a), TranslateOptionsHash{}(b));
}

// ---- body forms ----

std::string compute_body(const std::vector<SassWord>& words) {
    // Translates the bare words plus the closing branch. It returns only the body of main: the
    // text after the 18-character "wid: vec3<u32>) {\n" that ends the signature, minus the closing
    // "}\n". On failure it returns the error text.
    std::vector<std::uint8_t> bytes;
    for (const SassWord& w : words) append_word(bytes, w);
    append_word(bytes, kClosingBranch);
    auto result = translate_program(bytes);
    if (!result) return display_translate_error(result.error());
    testing::expect_valid_wgsl(result->text);
    const std::string& text = result->text;
    const auto begin = text.find("wid: vec3<u32>) {\n") + 18;
    return text.substr(begin, text.size() - begin - 2);
}

TEST(TranslatorBody, Forms) {
    struct Case {
        const char* name;
        std::vector<SassWord> words;
        std::string body;
    };
    // Branches resolve relative to the next instruction at 16 bytes a word. bra(0) at index 0 goes
    // to 1; bra(0x10) at 0 reaches 2, the closing branch and last of three; bra(0x20) reaches 3,
    // past the end; bra(-0x30) at index 1 lands on -1. Forward-only branches become a chain of if
    // (pc == n) blocks, while a backward branch wraps them in loop and switch. A guard of 7 | 8
    // prints as !true and declares no predicate.
    const std::vector<Case> cases = {
        {"straight code", {nop_word(), nop_word()}, "return;\n"},
        {"branch to the next instruction",
         {bra(0), nop_word()},
         "var pc: u32 = 0u;\nif (pc == 0u) {\npc = 1u;\n}\nif (pc == 1u) {\nreturn;\n}\nreturn;\n"},
        {"backward branch",
         {nop_word(), bra(-32)},
         "var pc: u32 = 0u;\nloop {\nswitch pc {\ncase 0u: {\npc = 0u;\n}\ncase 2u: {\nreturn;\n}\n"
         "default: {\nreturn;\n}\n}\n}\nreturn;\n"},
        {"branch to itself", {bra(-16), nop_word()}, "return;\n"},
        {"unconditional exit", {exit_word(), nop_word()}, "return;\n"},
        {"conditional exit",
         {exit_word(2), nop_word()},
         "var p2: bool;\nvar pc: u32 = 0u;\nif (pc == 0u) {\nif (p2) {\nreturn;\n}\npc = 1u;\n}\nif (pc == 1u) {\nreturn;\n}\n"
         "return;\n"},
        {"negated guard exit",
         {exit_word(7 | 8), nop_word()},
         "var pc: u32 = 0u;\nif (pc == 0u) {\nif (!true) {\nreturn;\n}\npc = 1u;\n}\nif (pc == 1u) {\nreturn;\n}\n"
         "return;\n"},
        {"target n - 1", {bra(0x10), nop_word()},
         "var pc: u32 = 0u;\nif (pc == 0u) {\npc = 2u;\n}\nif (pc == 1u) {\npc = 2u;\n}\nif (pc == 2u) {\nreturn;\n}\nreturn;\n"},
        {"target n", {bra(0x20), nop_word()}, "0x0000: branch outside the program"},
        {"target before the first", {nop_word(), bra(-0x30)}, "0x0010: branch outside the program"},
    };
    for (const Case& c : cases) EXPECT_EQ(compute_body(c.words), c.body) << c.name;
}

TEST(TranslatorBody, BlocksFallingThroughNameTheNextLeader) {
    // Declarations come first: a predicated exit marks p2.
    auto result = translate_program(compute_program({exit_word(2)}));
    ASSERT_TRUE(result);
    EXPECT_NE(result->text.find("var p2: bool;\nvar pc: u32 = 0u;\n"), std::string::npos);
}

// ---- jump tables ----

std::vector<DecodedInstruction> decoded(const std::vector<SassWord>& words) {
    // Decodes each word, flagging any that fail. It always appends the closing branch, so indices
    // match a translated program.
    std::vector<DecodedInstruction> program;
    for (const SassWord& w : words) {
        auto op = decode_sass(w);
        EXPECT_TRUE(op.has_value());
        if (op) program.push_back({{w.lo, w.hi}, *op});
    }
    program.push_back({{kClosingBranch.lo, kClosingBranch.hi}, *decode_sass(kClosingBranch)});
    return program;
}

std::string tables_text(const std::vector<DecodedInstruction>& program) {
    // Shows None when nothing resolves, otherwise each table's bank, base, constant buffer offset
    // and entry count.
    return debug_text(resolve_jump_tables(program));
}

TEST(TranslatorJumpTables, LoadSearch) {
    const SassWord load = ldc_word(4, 5, 2, 0x40);
    const SassWord n = iadd3_word(20);  // neither control nor a write of r4
    // index 8: Brx at 8 with the load 8 back (index 0): base 16 * 8 + 16 + 0x20.
    EXPECT_EQ(tables_text(decoded({load, n, n, n, n, n, n, n, brx(4, 0x20)})),
              "Some([ShaderJumpTable { bank: 2, base: 176, cbuf_offset: 64, entries: None }])");
    // With nine fillers the load sits nine back and no table is found, so the search stops after
    // eight.
    EXPECT_EQ(tables_text(decoded({load, n, n, n, n, n, n, n, n, brx(4, 0x20)})), "None");
    // A branch target between the load and the jump.
    EXPECT_EQ(tables_text(decoded({load, n, brx(4, 0x20), bra(-0x30)})), "None");
    // bra(0x10) at index 0 lands on index 2, the filler right after the load.
    EXPECT_EQ(tables_text(decoded({bra(0x10), load, n, brx(4, 0x20)})), "None");
    // The jump register rewritten after the load.
    EXPECT_EQ(tables_text(decoded({load, iadd3_word(3), brx(4, 0x20)})), "None");
    EXPECT_EQ(tables_text(decoded({load, iadd3_word(5), brx(4, 0x20)})),
              "Some([ShaderJumpTable { bank: 2, base: 80, cbuf_offset: 64, entries: None }])");
    EXPECT_EQ(tables_text(decoded({load, iadd3_word(1), brx(4, 0x20)})), "None");  // writes r1 to r4
    // A control instruction in between.
    EXPECT_EQ(tables_text(decoded({load, bar_word(), brx(4, 0x20)})), "None");
    // A base below zero.
    EXPECT_EQ(tables_text(decoded({load, brx(4, -0x100)})), "None");
    EXPECT_EQ(tables_text(decoded({n, n})), "None");
}

TEST(TranslatorJumpTables, Bounds) {
    const SassWord load = ldc_word(4, 5, 2, 0x40);
    // imnmx_word(6, 6, 9) bounds r6 at 9, and shf_word(5, 6) shifts it into r5, the load's index.
    // That chain gives 10 entries, the bound plus one. The brx at index 3 has base 16 * 3 + 16 =
    // 64.
    EXPECT_EQ(tables_text(decoded({imnmx_word(6, 6, 9), shf_word(5, 6), load, brx(4, 0)})),
              "Some([ShaderJumpTable { bank: 2, base: 64, cbuf_offset: 64, entries: Some(10) }])");
    // A bound of 0xffffffff leaves the count unset, while the table itself still resolves.
    EXPECT_EQ(tables_text(decoded({imnmx_word(6, 6, 0xffffffff), shf_word(5, 6), load, brx(4, 0)})),
              "Some([ShaderJumpTable { bank: 2, base: 64, cbuf_offset: 64, entries: None }])");
    // A filler writing r20 to r23 before the shift keeps the bound. The jump moves to index 4, so
    // the base becomes 80.
    EXPECT_EQ(tables_text(decoded({imnmx_word(6, 6, 9), iadd3_word(20), shf_word(5, 6), load, brx(4, 0)})),
              "Some([ShaderJumpTable { bank: 2, base: 80, cbuf_offset: 64, entries: Some(10) }])");
    // Writing r5 between the shift and the load drops the count but not the table, since r4 is
    // untouched.
    EXPECT_EQ(tables_text(decoded({imnmx_word(6, 6, 9), shf_word(5, 6), iadd3_word(5), load, brx(4, 0)})),
              "Some([ShaderJumpTable { bank: 2, base: 80, cbuf_offset: 64, entries: None }])");
    // Writing r6 between the min and the shift drops the count too.
    EXPECT_EQ(tables_text(decoded({imnmx_word(6, 6, 9), iadd3_word(6), shf_word(5, 6), load, brx(4, 0)})),
              "Some([ShaderJumpTable { bank: 2, base: 80, cbuf_offset: 64, entries: None }])");
}

TEST(TranslatorJumpTables, LeadersWithAndWithoutJumpTargets) {
    // The load is at 0, the jump at 1, two fillers at 2 and 3, and the closing branch at 4.
    const auto program = decoded({ldc_word(4, 5, 2, 0x40), brx(4, 0), iadd3_word(20), iadd3_word(20)});
    const auto leaders = [&](std::optional<std::set<std::uint64_t>> targets) {
        TranslationState state;
        state.jump_targets = std::move(targets);
        state.jump_tables = resolve_jump_tables(program);
        auto set = block_leaders(state, program);
        return set ? debug_text(*set) : display_translate_error(set.error());
    };
    ASSERT_TRUE(resolve_jump_tables(program).has_value());
    // Without known targets every instruction leads a block.
    EXPECT_EQ(leaders(std::nullopt), "{0, 1, 2, 3, 4}");
    // With targets, the leaders are the entry, the instruction after the jump, and each given
    // target inside the program. 99 is past the end and is ignored.
    EXPECT_EQ(leaders(std::set<std::uint64_t>{3, 99}), "{0, 2, 3}");
    // An unresolved jump: every instruction is a block even with targets.
    const auto unresolved = decoded({brx(4, 0), iadd3_word(20)});
    TranslationState state;
    state.jump_targets = std::set<std::uint64_t>{1};
    EXPECT_EQ(debug_text(*block_leaders(state, unresolved)), "{0, 1, 2}");
    // Without indirect jumps the targets are not used.
    EXPECT_EQ(debug_text(*block_leaders(state, decoded({iadd3_word(20)}))), "{0}");
}

// Writing a register, against the rule on the text form: every `dst: d` field.
TEST(TranslatorJumpTables, WritesRegisterMatchesTheTextRule) {
    // Fixed seed, so every run checks the same words.
    std::mt19937_64 random(20);
    // The field must follow the start, a space, a brace or a parenthesis, so a longer name that
    // merely ends in dst does not match.
    const std::regex dst_field(R"((?:^|[ {(])dst: (\d+))");
    unsigned checked = 0;
    for (std::uint16_t opcode = 0; opcode < 0x1000; ++opcode) {
        if (!sass_opcode_category(opcode)) continue;
        for (int n = 0; n < 24; ++n) {
            // Random bits with the low 12 replaced by the opcode, 24 tries per opcode that has a
            // category. Words that fail to decode are skipped.
            const std::uint64_t lo = (random() & ~std::uint64_t{0xfff}) | opcode;
            const std::uint64_t hi = random();
            auto op = decode_sass({lo, hi});
            if (!op) continue;
            const std::string text = debug_text(*op);
            const std::uint8_t r = static_cast<std::uint8_t>(random());
            bool expected = false;
            for (std::sregex_iterator it(text.begin(), text.end(), dst_field), end; it != end; ++it) {
                const unsigned d = std::stoul((*it)[1]);
                // A register counts as written when it lies in d to d + 3 for any destination
                // field. d + 3 is computed unsigned, so d near 255 does not wrap.
                expected = expected || (d <= r && r <= d + 3);
            }
            ASSERT_EQ(writes_register(*op, r), expected) << text << " r" << unsigned(r);
            ++checked;
        }
    }
    // Catches a loop that skips nearly every word.
    EXPECT_GT(checked, 1000u);
}

// ---- dispatch and the epilogue ----

struct Emitted {
    // One instruction's output: its text, whether it ended its block, and the error message, which
    // is empty on success.
    std::string text;
    bool ended = false;
    std::string error;
};

Emitted emit_one(TranslationState& state, const SassWord& w, std::uint64_t index, bool with_resolver = true) {
    // Maps instruction i and byte offset to index (16 * i + 16 + offset) / 16, always marked
    // resolved. Without a resolver a null pointer is passed, which the straight cases show is
    // refused for both branch kinds.
    const TargetResolver resolver = [](std::uint64_t i, std::int64_t offset) {
        return BranchTarget{true, static_cast<std::uint64_t>(static_cast<std::int64_t>(16 * i + 16) + offset) / 16};
    };
    Emitted e;
    auto op = decode_sass(w);
    if (!op) {
        e.error = "undecoded";
        return e;
    }
    auto r = emit_instruction(state, e.text, index, w, *op, with_resolver ? &resolver : nullptr);
    if (r)
        e.ended = *r;
    else
        e.error = r.error().message;
    return e;
}

TEST(TranslatorDispatch, ControlInstructions) {
    struct Case {
        const char* name;
        Stage stage;
        SassWord word;
        std::uint64_t index;
        std::string text;
        bool ended;
        std::string error;
        bool resolver = true;
    };
    // bra(0x20) at 5 gives (96 + 32) / 16 = 8, and a guarded one falls through to 6. brx(4, 0x40)
    // at 10 adds base 16 * 10 + 16 + 64 = 240 to r4 and shifts right by 4; at 0 with -0x40 the
    // base is -48, written as the u32 4294967248. A guarded exit or kill does not end the block,
    // while an unguarded exit and each branch do. Clearing bit 12 turns the default guard into p6.
    const std::vector<Case> cases = {
        {"bra", Stage::Compute, bra(0x20), 5, "pc = 8u;\n", true, ""},
        {"bra never", Stage::Compute, bra(0x20, 7 | 8), 5, "if (!true) { pc = 8u; } else { pc = 6u; }\n", true, ""},
        {"bra guarded", Stage::Compute, bra(0x20, 3), 5, "if (p3) { pc = 8u; } else { pc = 6u; }\n", true, ""},
        {"bra straight", Stage::Compute, bra(0x20), 5, "", false, "branch in straight-line code", false},
        {"brx", Stage::Compute, brx(4, 0x40), 10, "pc = ((r4 + 240u) >> 4u);\n", true, ""},
        {"brx rz", Stage::Compute, brx(255, 0x40), 10, "pc = ((0u + 240u) >> 4u);\n", true, ""},
        {"brx negative base", Stage::Compute, brx(4, -0x40), 0, "pc = ((r4 + 4294967248u) >> 4u);\n", true, ""},
        {"brx straight", Stage::Compute, brx(4, 0), 0, "", false, "indirect jump in straight-line code", false},
        {"exit vertex", Stage::Vertex, exit_word(0), 0, "if (p0) {\nreturn o;\n}\n", false, ""},
        {"exit", Stage::Vertex, exit_word(), 0, "return o;\n", true, ""},
        {"self branch", Stage::Compute, bra(-16, 3), 0, "return;\n", true, ""},
        {"kill pixel", Stage::Pixel, kill_word(), 0, "discard;\n", false, ""},
        {"kill guarded", Stage::Pixel, sass_word({{0, 0x95b}, {12, 1}, {87, 2 | 8}}), 0,
         "if (p1) {\nif (!p2) { discard; }\n}\n", false, ""},
        {"kill vertex", Stage::Vertex, kill_word(), 0, "", false,
         "unsupported: Kill { cond: Pred { reg: 7, not: false } }"},
        {"bar compute", Stage::Compute, bar_word(), 0, "workgroupBarrier();\n", false, ""},
        {"bar pixel", Stage::Pixel, bar_word(), 0, "", false, "unsupported: Bar { mode: Sync, red_op: 0 }"},
        {"nop", Stage::Compute, nop_word(), 0, "", false, ""},
        {"nop never", Stage::Compute, nop_word(7 | 8), 0, "", false, ""},
        {"int never", Stage::Compute, sass_word({{0, 0x210}, {12, 7 | 8}}), 0, "", false, ""},
        {"int", Stage::Compute, iadd3_word(), 0, "r0 = r1 + r2 + 0u;\n", false, ""},
        {"int guarded", Stage::Compute, iadd3_word().with_bit(12, false), 0, "if (p6) {\nr0 = r1 + r2 + 0u;\n}\n",
         false, ""},
        {"int refused", Stage::Compute, popc_word(1, 2), 0, "", false, "unsupported: PopC {"},
    };
    for (const Case& c : cases) {
        TranslationState state;
        state.stage = c.stage;
        const Emitted e = emit_one(state, c.word, c.index, c.resolver);
        EXPECT_EQ(e.text, c.text) << c.name;
        EXPECT_EQ(e.ended, c.ended) << c.name;
        // Errors are compared by prefix, so a case can give only the start of a long message. The
        // emptiness check below stops an empty expected prefix from matching any error.
        EXPECT_EQ(e.error.substr(0, c.error.size()), c.error) << c.name;
        EXPECT_EQ(e.error.empty(), c.error.empty()) << c.name;
    }
}

TEST(TranslatorDispatch, EpiloguePerStage) {
    TranslationState state;
    state.stage = Stage::Vertex;
    // The epilogue follows the stage: vertex returns o, while compute, and pixel without outputs,
    // return bare.
    EXPECT_EQ(emit_exit(state), "return o;\n");
    state.stage = Stage::Compute;
    EXPECT_EQ(emit_exit(state), "return;\n");
    state.stage = Stage::Pixel;
    EXPECT_EQ(emit_exit(state), "return;\n");
    // Depth alone reads r1, one past the first free register, since there are no colour registers.
    state.sph[19] = 2;
    EXPECT_EQ(emit_exit(state), "o.depth = f(r1);\nreturn o;\n");
    // One enabled component still writes all four, r0 to r3, so depth moves to r5 and r4 is
    // skipped.
    state.sph[18] = 0x1u << 28;  // target 7, one component
    EXPECT_EQ(emit_exit(state), "o.c7 = vec4<f32>(f(r0), f(r1), f(r2), f(r3));\no.depth = f(r5);\nreturn o;\n");
    // The epilogue records each register it reads in the state, which is what gets them declared.
    EXPECT_EQ(debug_text(state.regs), "{0, 1, 2, 3, 5}");
    // With depth off, the geometry stage still writes the colour targets taken from sph[18].
    state.stage = Stage::Geometry;
    state.sph[19] = 0;
    EXPECT_EQ(emit_exit(state), "o.c7 = vec4<f32>(f(r0), f(r1), f(r2), f(r3));\nreturn o;\n");
}

// ---- the untranslatable listing ----

std::string listing(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    // Joins every entry from list_untranslatable, one per line, using empty options.
    for (const TranslateError& e : list_untranslatable(bytes, {})) text += display_translate_error(e) + "\n";
    return text;
}

TEST(TranslatorListing, EntriesInProgramOrder) {
    const SphWords geometry = sph_of(kGeometrySph);
    // Unlike translation, the listing does not refuse the geometry stage. It reports only the kill
    // at the second word.
    EXPECT_EQ(listing(program_bytes(&geometry, {nop_word(), kill_word()})),
              "0x0010: unsupported: Kill { cond: Pred { reg: 7, not: false } }\n");
    // The first 58 characters cover the first two entries; the third is only counted below.
    EXPECT_EQ(listing(compute_program({sass_word({{0, 0}}), popc_word(1, 2), sass_word({{0, 0x1ab}})})).substr(0, 58),
              "0x0000: undecoded opcode 0x000\n0x0010: unsupported: PopC {");
    EXPECT_EQ(list_untranslatable(compute_program({sass_word({{0, 0}}), popc_word(1, 2), sass_word({{0, 0x1ab}})}), {})
                  .size(),
              3u);
    // Branches far outside the program are not listed, though translation refuses one below.
    EXPECT_EQ(listing(compute_program({bra(0x1000), brx(3, -0x1000)})), "");
    EXPECT_EQ(listing(compute_program({nop_word()})), "");
    // Here the framing entry is plain "no program", without the detail translation gives.
    EXPECT_EQ(listing({1, 2, 3}), "no program\n");
    EXPECT_EQ(failure(compute_program({bra(0x1000)})), "0x0000: branch outside the program");
}

TEST(TranslatorListing, DisplayForm) {
    // Addresses print in hex padded to four digits and widen when larger. An entry with no address
    // shows only its message.
    EXPECT_EQ(display_translate_error({0x120, "x"}), "0x0120: x");
    EXPECT_EQ(display_translate_error({0x12340, "x"}), "0x12340: x");
    EXPECT_EQ(display_translate_error({std::nullopt, "no program"}), "no program");
}

}  // namespace
}  // namespace vantorel::gpu
