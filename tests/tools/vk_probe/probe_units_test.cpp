// The probe's pieces that need no Vulkan device: result and severity texts, the
// device choice and its texts, the validation message counting, part names and
// caps, entry names, shader modules (checked with SPIRV-Tools) and the program set.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <spirv-tools/libspirv.hpp>

#include "gpu/sass.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "tools/vk_probe/device.hpp"
#include "tools/vk_probe/modules.hpp"
#include "tools/vk_probe/parts.hpp"
#include "tools/vk_probe/program_set.hpp"
#include "tools/vk_probe/results.hpp"

namespace {

using namespace vantorel::tools::vk_probe;
namespace gpu = vantorel::gpu;
using vantorel::testing::run_program;
using vantorel::testing::ScratchDir;

// The Python script builds the test archive, or, with `--words`, prints named instruction words
// for the decode check.
const std::string kArchiveScript = VANTOREL_SOURCE_DIR "/tests/tools/vk_probe/probe_archive.py";

TEST(ProbeTexts, Results) {
    const struct {
        std::int32_t result;
        const char* text;
        const char* name;
    } cases[] = {
        {-9, "Unable to find a Vulkan driver", "ERROR_INCOMPATIBLE_DRIVER"},
        {0, "Command completed successfully", "SUCCESS"},
        {5, "A return array was too small for the result", "INCOMPLETE"},
        {1000297000, "PIPELINE_COMPILE_REQUIRED", "PIPELINE_COMPILE_REQUIRED"},
        {-1000069000, "ERROR_OUT_OF_POOL_MEMORY", "ERROR_OUT_OF_POOL_MEMORY"},
        {1000482000, "INCOMPATIBLE_SHADER_BINARY_EXT", "INCOMPATIBLE_SHADER_BINARY_EXT"},
        {12345, "12345", "12345"},
        {-7, "Extension specified does not exist", "ERROR_EXTENSION_NOT_PRESENT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vk_result_text(VkResult(c.result)), c.text) << c.result;
        EXPECT_EQ(vk_result_name(VkResult(c.result)), c.name) << c.result;
    }
    EXPECT_TRUE(vk_result_text(VK_ERROR_DEVICE_LOST).starts_with("The logical device has been lost. See <https://"));
    EXPECT_TRUE(vk_result_text(VK_ERROR_DEVICE_LOST).ends_with(">"));
    EXPECT_EQ(vk_error_text("instance", VK_ERROR_INCOMPATIBLE_DRIVER), "instance: Unable to find a Vulkan driver");
    // These are the standard debug-utils severity bits, 0x100 for warning and 0x1000 for error.
    // Several set bits are joined with " | ".
    EXPECT_EQ(severity_text(0x1100), "WARNING | ERROR");
    EXPECT_EQ(severity_text(0x1), "VERBOSE");
    // 0x6 combines the standard memory property bits 0x2 and 0x4.
    EXPECT_EQ(memory_property_text(0x6), "HOST_VISIBLE | HOST_COHERENT");
    EXPECT_EQ(memory_property_text(0x1), "DEVICE_LOCAL");
}

TEST(ProbeDeviceChoice, VendorNameAndDriver) {
    const std::uint32_t integrated_then_preferred[] = {0x8086, 0x10DE, 0x10DE};
    // In these cases the first entry with vendor 0x10DE is chosen, here index 1. The second case
    // has no such entry, and index 0 is returned.
    EXPECT_EQ(choose_device(integrated_then_preferred), 1u);
    const std::uint32_t others[] = {0x1002, 0x8086};
    EXPECT_EQ(choose_device(others), 0u);
    // The field from bit 22 up and the 8 bits from bit 14 print as "major.minor". The low 14 bits,
    // all set here, do not show.
    EXPECT_EQ(driver_text(560u << 22 | 57u << 14 | 0x3FFF), "560.57");

    char name[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE];
    std::fill(std::begin(name), std::end(name), 'x');
    // A name with no terminating zero in the whole buffer gives "?" rather than reading past the
    // end.
    EXPECT_EQ(device_name_text(name), "?");
    std::strcpy(name, "GPU \xff one");
    // The invalid byte 0xff becomes the UTF-8 replacement character, EF BF BD.
    EXPECT_EQ(device_name_text(name), "GPU \xEF\xBF\xBD one");
}

std::string read_all(std::FILE* file) {
    // Rewinding lets the same temporary file be read again after further writes.
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(char(c));
    return text;
}

TEST(ProbeValidation, CountsPrintsAtMostFortyAndKeepsLayoutReportsApart) {
    ValidationCounters counters;
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    // Severity 0x100 is a warning: the message is printed but not counted as an error.
    for (int i = 0; i < 45; ++i) count_validation_message(counters, 0x100, "warning " + std::to_string(i), sink);
    EXPECT_EQ(counters.errors.load(), 0u);
    std::string printed = read_all(sink);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 40);
    EXPECT_TRUE(printed.starts_with("validation WARNING: warning 0\n"));
    EXPECT_NE(printed.find("warning 39\n"), std::string::npos);
    EXPECT_EQ(printed.find("warning 40\n"), std::string::npos);

    // An error that carries the function-variable layout VUID is counted as a layout report, not
    // as an error.
    count_validation_message(counters, 0x1000, "Validation Error: [ VUID-StandaloneSpirv-None-10684 ] layout", sink);
    EXPECT_EQ(counters.errors.load(), 0u);
    EXPECT_EQ(counters.layout_reports.load(), 1u);
    // The counter stands at 45 after the 45 warnings, although only 40 of them reached the sink.
    EXPECT_EQ(counters.printed.load(), 45u);
    count_validation_message(counters, 0x1000, "a real error", sink);
    EXPECT_EQ(counters.errors.load(), 1u);
    EXPECT_EQ(read_all(sink), printed);  // past the limit: counted, not printed
    std::fclose(sink);

    ValidationCounters fresh;
    sink = std::tmpfile();
    // A message with both the warning and the error bit counts as an error. It is printed with the
    // joined severity text.
    count_validation_message(fresh, 0x1100, "both", sink);
    EXPECT_EQ(read_all(sink), "validation WARNING | ERROR: both\n");
    EXPECT_EQ(fresh.errors.load(), 1u);
    std::fclose(sink);
}

TEST(ProbeParts, NamesCapsAndEntryNames) {
    // With no names given, all parts are returned, in the order compile, link, pixels,
    // vertex-input.
    auto all = resolve_parts({});
    ASSERT_TRUE(all);
    std::vector<std::string_view> names;
    for (const PartRow* row : *all) names.push_back(row->name);
    EXPECT_EQ(names, (std::vector<std::string_view>{"compile", "link", "pixels", "vertex-input"}));
    const std::vector<std::string> twice = {"link", "link"};
    // Duplicate names are kept, so a part can run twice, as the command test's `--warm` run does.
    EXPECT_EQ(resolve_parts(twice)->size(), 2u);
    const std::vector<std::string> wrong_case = {"link", "Compile"};
    EXPECT_EQ(resolve_parts(wrong_case).error().message, "Compile: no such part (compile, link, pixels, vertex-input)");

    // 0 asks for the default of 200, and larger requests are capped at 200.
    EXPECT_EQ(link_pair_cap(0), 200u);
    EXPECT_EQ(link_pair_cap(50), 50u);
    EXPECT_EQ(link_pair_cap(500), 200u);
    // 0 means no limit on the number of programs.
    EXPECT_EQ(program_limit(0), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(program_limit(3), 3u);

    EXPECT_EQ(run_entry_name(true), "main");
    // This entry name is "p" followed by 1 to 16 lowercase hex digits.
    EXPECT_TRUE(std::regex_match(run_entry_name(false), std::regex("^p[0-9a-f]{1,16}$"))) << run_entry_name(false);
}

// ---- shader modules ----

std::string spirv_messages(const std::vector<std::uint32_t>& words) {
    // The module is checked against the Vulkan 1.3 target environment.
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    std::string messages;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t& at, const char* message) {
        messages += "word " + std::to_string(at.index) + ": " + message + "\n";
    });
    // The result is "" when the module is valid, the collected messages with their word indexes
    // when it is not, and "invalid" when validation failed without a message.
    return tools.Validate(words) ? "" : messages.empty() ? "invalid" : messages;
}

SpirvModule built(std::string_view wgsl, gpu::Stage stage, std::string_view entry = "main") {
    // The module is built from WGSL without a translated program behind it. BindingKinds below
    // expects its key to be 0.
    auto module = build_fixed_module(wgsl, stage, entry);
    if (!module) {
        ADD_FAILURE() << module.error().message;
        // Returns an empty module so the calling test can go on, with the failure already
        // recorded.
        return {};
    }
    EXPECT_EQ(spirv_messages(module->words), "");
    return std::move(*module);
}

constexpr std::string_view kEmptyFragment = "@fragment fn main() -> @location(0) vec4<f32> { return vec4<f32>(1.0); }\n";

TEST(ProbeModules, BindingKinds) {
    const std::string text =
        "struct B { x: vec4<f32> }\n"
        "@group(0) @binding(1) var<uniform> u: B;\n"
        "@group(0) @binding(2) var<storage, read> s: B;\n"
        "@group(0) @binding(3) var t2: texture_2d<f32>;\n"
        "@group(0) @binding(4) var tc: texture_cube<f32>;\n"
        "@group(0) @binding(5) var ta: texture_2d_array<f32>;\n"
        "@group(0) @binding(6) var tu: texture_2d<u32>;\n"
        "@group(0) @binding(7) var tm: texture_multisampled_2d<f32>;\n"
        "@group(0) @binding(8) var td: texture_depth_2d;\n"
        "@group(0) @binding(9) var ts: texture_storage_2d<rgba8unorm, write>;\n"
        "@group(0) @binding(10) var sm: sampler;\n"
        "@group(0) @binding(11) var sc: sampler_comparison;\n"
        "var<private> p: f32;\n"
        "@fragment fn main() -> @location(0) vec4<f32> {\n"
        "  let a = u.x + s.x + textureLoad(t2, vec2<i32>(0), 0) + textureSample(tc, sm, vec3<f32>(1.0))\n"
        "    + textureLoad(ta, vec2<i32>(0), 0, 0) + vec4<f32>(textureLoad(tu, vec2<i32>(0), 0))\n"
        "    + textureLoad(tm, vec2<i32>(0), 0) + vec4<f32>(textureSampleCompare(td, sc, vec2<f32>(0.5), 0.5));\n"
        "  textureStore(ts, vec2<i32>(0), a);\n"
        "  return a + vec4<f32>(p);\n"
        "}\n";
    const SpirvModule module = built(text, gpu::Stage::Pixel);
    using K = BindingKind;
    // In this order, only the f32 2D texture gets a kind of its own. Cube, array, u32 and
    // multisampled textures all map to the general Texture kind, and the storage texture maps to
    // Image.
    EXPECT_EQ(module.bindings, (std::vector<ModuleBinding>{{1, K::Uniform},
                                                           {2, K::Storage},
                                                           {3, K::Texture2D},
                                                           {4, K::Texture},
                                                           {5, K::Texture},
                                                           {6, K::Texture},
                                                           {7, K::Texture},
                                                           {8, K::Depth},
                                                           {9, K::Image},
                                                           {10, K::Sampler},
                                                           {11, K::CompareSampler}}));
    // A storage buffer binding is enough to mark the module not drawable.
    EXPECT_EQ(module.not_drawable, "Storage bindings");
    EXPECT_EQ(module.stage_flags, kFragmentStageFlags);
    EXPECT_EQ(module.key, 0u);
}

TEST(ProbeModules, NotDrawable) {
    EXPECT_EQ(built(kEmptyFragment, gpu::Stage::Pixel).not_drawable, std::nullopt);
    gpu::TranslatedModule looping;
    looping.stage = gpu::Stage::Pixel;
    looping.text = std::string(kEmptyFragment);
    // A third argument of false, meaning not straight-line, marks the module as "a backward jump"
    // however simple its text.
    EXPECT_EQ(build_shader_module(looping, "main", false)->not_drawable, "a backward jump");
    const SpirvModule depth_first = built(
        "@group(0) @binding(0) var<uniform> u: vec4<f32>;\n"
        "@group(0) @binding(1) var td: texture_depth_2d;\n"
        "@group(0) @binding(2) var<storage, read> s: vec4<f32>;\n"
        "@fragment fn main() -> @location(0) vec4<f32> { return u + s + vec4<f32>(textureLoad(td, vec2<i32>(0), 0)); }\n",
        gpu::Stage::Pixel);
    // This module has both a depth texture and a storage buffer, and depth is the one reported.
    EXPECT_EQ(depth_first.not_drawable, "Depth bindings");
}

TEST(ProbeModules, BindingDeclaredTwiceInAnyGroups) {
    gpu::TranslatedModule module;
    module.key = 0xab;
    module.stage = gpu::Stage::Pixel;
    module.text =
        "@group(0) @binding(3) var<uniform> a: vec4<f32>;\n"
        "@group(1) @binding(3) var<uniform> b: vec4<f32>;\n"
        "@fragment fn main() -> @location(0) vec4<f32> { return a + b; }\n";
    // A binding number is refused when reused even in another group. The message starts with the
    // key as 16 hex digits.
    EXPECT_EQ(build_shader_module(module, "main", true).error().message, "00000000000000ab: binding 3 declared twice");
}

// The entry point names of a module, read back from its OpEntryPoint words.
std::vector<std::string> entry_points(const std::vector<std::uint32_t>& words) {
    std::vector<std::string> names;
    // Word 5 is the first after the standard 5-word SPIR-V header. Each instruction's first word
    // holds its word count in the high 16 bits and its opcode in the low 16.
    for (std::size_t i = 5; i < words.size();) {
        const std::uint32_t count = words[i] >> 16, opcode = words[i] & 0xFFFF;
        // Opcode 15 is OpEntryPoint. After the execution model and the function id, its name
        // literal begins at word i+3 as a NUL-terminated string.
        if (opcode == 15) names.emplace_back(reinterpret_cast<const char*>(&words[i + 3]));
        // A word count of 0 would stall the loop, so it advances by one word instead.
        i += count ? count : 1;
    }
    return names;
}

TEST(ProbeModules, EntryRenamingAndStages) {
    const std::string two_mains =
        "fn helper() -> f32 { return 1.0; }\n"
        "@fragment fn main() -> @location(0) vec4<f32> { return vec4<f32>(helper()); }\n"
        "// fn main( in a comment stays\n";
    const SpirvModule renamed = built(two_mains, gpu::Stage::Pixel, "p1f2e3");
    // Only the entry point is renamed. The helper and the commented-out "fn main(" do not produce
    // a second entry point.
    EXPECT_EQ(entry_points(renamed.words), std::vector<std::string>{"p1f2e3"});
    EXPECT_EQ(entry_points(built(two_mains, gpu::Stage::Pixel).words), std::vector<std::string>{"main"});

    gpu::TranslatedModule module;
    module.key = 0x1234;
    module.stage = gpu::Stage::Pixel;
    module.text = "@fragment fn main() -> @location(0) vec4<f32> { return 1; }\n@fragment fn main( ) {}\n";
    // Only the first is renamed: the second "fn main( )" is not the searched text.
    auto failed = build_shader_module(module, "pabc", true);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("0000000000001234: wgsl:1:")) << failed.error().message;
    module.text = "@fragment fn main() -> @location(0) vec4<f32> { return vec4<f32>(1.0); }\nfn main(x: f32) {}\n";
    // The second function is no entry point and keeps the name main. Renaming the entry to "pabc"
    // leaves no clash.
    EXPECT_TRUE(build_shader_module(module, "pabc", true)) << "the second fn main( keeps its name";
    // Without the rename, both functions are named main and the build fails.
    EXPECT_FALSE(build_shader_module(module, "main", true));

    module.text = std::string(kEmptyFragment);
    module.stage = gpu::Stage::Geometry;
    // A Geometry program is given fragment stage flags.
    EXPECT_EQ(build_shader_module(module, "main", true)->stage_flags, kFragmentStageFlags);
    module.text = "@vertex fn main() -> @builtin(position) vec4<f32> { return vec4<f32>(0.0); }\n";
    module.stage = gpu::Stage::Vertex;
    EXPECT_EQ(build_shader_module(module, "main", true)->stage_flags, kVertexStageFlags);
    // Entry names must be valid UTF-8, and a lone 0xff is refused with its byte count and index.
    EXPECT_EQ(build_shader_module(module, "\xff", true).error().message, "invalid utf-8 sequence of 1 bytes from index 0");
}

// ---- program set ----

std::vector<std::uint8_t> program_bytes(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> words) {
    // The 128 leading bytes stand before the code. The words that follow are 16 bytes each, low
    // half first, little-endian.
    std::vector<std::uint8_t> bytes(128, 0);
    // SPH bytes that would decode as a backward branch are not instructions.
    const std::uint64_t bra_back = 0xffffffe000007947;
    std::memcpy(bytes.data() + 16, &bra_back, 8);
    for (const auto& [lo, hi] : words) {
        for (int i = 0; i < 8; ++i) bytes.push_back(std::uint8_t(lo >> 8 * i));
        for (int i = 0; i < 8; ++i) bytes.push_back(std::uint8_t(hi >> 8 * i));
    }
    return bytes;
}

std::pair<std::uint64_t, std::uint64_t> bra(std::int64_t offset) {
    // The offset is kept to its low 50 bits. The field's low 32 bits go to the top of the first
    // word and its high 18 bits to the bottom of the second. For bra(-16), the first word gets
    // 0xFFFFFFF0 at bit 32 and the second gets 0x3FFFF.
    const std::uint64_t field = std::uint64_t(offset) & ((1ull << 50) - 1);
    return {0x947 | 7 << 12 | field << 32, field >> 32 | 7ull << 23};
}
const std::pair<std::uint64_t, std::uint64_t> kNop{0x7918, 0};
const std::pair<std::uint64_t, std::uint64_t> kBrx{0x7949, 7ull << 23};
const std::pair<std::uint64_t, std::uint64_t> kUndecodable{0, 0};

TEST(ProbeProgramSet, StraightLine) {
    using Targets = std::optional<std::set<std::uint64_t>>;
    const struct {
        const char* name;
        std::vector<std::uint8_t> program;
        Targets targets;
        bool straight;
    } cases[] = {
        {"closing branch only", program_bytes({bra(-16)}), {}, true},
        {"bra -32 at 1", program_bytes({kNop, bra(-32), bra(-16)}), {}, false},
        {"bra 0", program_bytes({bra(0), kNop, bra(-16)}), {}, true},
        {"bra -20 at 1 goes to 0", program_bytes({kNop, bra(-20), bra(-16)}), {}, false},
        {"bra -20 at 0 goes to 0", program_bytes({bra(-20), bra(-16)}), {}, false},
        {"brx without targets", program_bytes({kNop, kNop, kNop, kBrx, bra(-16)}), {}, false},
        {"brx at 3, targets {5}", program_bytes({kNop, kNop, kNop, kBrx, kNop, kNop, bra(-16)}), Targets{{5}}, true},
        {"brx at 3, targets {2, 5}", program_bytes({kNop, kNop, kNop, kBrx, kNop, kNop, bra(-16)}), Targets{{2, 5}}, false},
        {"brx at 3, targets {}", program_bytes({kNop, kNop, kNop, kBrx, bra(-16)}), Targets{std::set<std::uint64_t>{}}, true},
        {"undecodable words", program_bytes({kUndecodable, kUndecodable, bra(-16)}), {}, true},
        {"header only", std::vector<std::uint8_t>(100, 0), {}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(straight_line(c.program, c.targets), c.straight) << c.name;
}

TEST(ProbeProgramSet, ArchiveWordsDecodeAsNamed) {
    const auto run = run_program({"python3", kArchiveScript, "--words"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::istringstream lines(run.out);
    std::map<std::string, std::optional<gpu::SassInstruction>> decoded;
    // Each line of the script's output is a name followed by the two words in hex.
    for (std::string name, lo, hi; lines >> name >> lo >> hi;)
        decoded[name] = gpu::decode_sass({std::stoull(lo, nullptr, 16), std::stoull(hi, nullptr, 16)});
    ASSERT_EQ(decoded.size(), 5u);
    const auto control = [&](const std::string& name) -> const gpu::ControlOp* {
        const auto& d = decoded.at(name);
        // This yields null both for a word that does not decode and for one that decodes to
        // something other than a control op.
        return d ? std::get_if<gpu::ControlOp>(&d->value) : nullptr;
    };
    ASSERT_NE(control("CLOSING_SELF_BRANCH"), nullptr);
    EXPECT_EQ(std::get<gpu::ControlOp::Bra>(control("CLOSING_SELF_BRANCH")->value).offset, -16);
    EXPECT_EQ(std::get<gpu::ControlOp::Bra>(control("BRA_MINUS_32")->value).offset, -32);
    EXPECT_TRUE(std::holds_alternative<gpu::ControlOp::Nop>(control("NOP")->value));
    EXPECT_TRUE(std::holds_alternative<gpu::ControlOp::Brx>(control("BRX_R0")->value));
    EXPECT_FALSE(decoded.at("UNDECODABLE").has_value());
}

// The archive of probe_archive.py and its inventory.
struct Fixture {
    ScratchDir dir;
    std::filesystem::path zip = dir / "data.zip";
    std::map<gpu::ProgramKey, gpu::ShaderProgram> inventory;
    Fixture() {
        const auto run = run_program({"python3", kArchiveScript, zip.string()});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // Dereferences without a check: the inventory is expected to succeed once the script has
        // run.
        inventory = *gpu::inventory_shader_blobs(zip);
    }
};

TEST(ProbeProgramSet, FromTheArchive) {
    const Fixture fixture;
    ASSERT_EQ(fixture.inventory.size(), 9u);
    // program_limit(0) means no limit, so every translatable vertex and pixel program is loaded.
    auto all = load_program_set(fixture.zip, program_limit(0));
    ASSERT_TRUE(all) << all.error().message;
    std::vector<gpu::ProgramKey> keys;
    for (const ProbeProgram& p : *all) {
        keys.push_back(p.module.key);
        EXPECT_TRUE(p.module.stage == gpu::Stage::Vertex || p.module.stage == gpu::Stage::Pixel);
    }
    // The programs come back sorted by key.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Every translatable vertex and pixel program builds into a valid module.
    for (const ProbeProgram& p : *all) {
        auto module = build_shader_module(p.module, "p123", p.straight_line);
        ASSERT_TRUE(module) << module.error().message;
        EXPECT_EQ(spirv_messages(module->words), "") << std::hex << p.module.key;
    }
    std::map<gpu::Stage, std::vector<gpu::ProgramKey>> translatable;
    std::size_t undecodable = 0;
    for (const auto& [key, program] : fixture.inventory) {
        if (program.stage != gpu::Stage::Vertex && program.stage != gpu::Stage::Pixel) continue;
        // The map iterates in key order, so each stage's vector lists its translatable keys in
        // ascending order.
        if (gpu::emit_wgsl_module(program.code, {})) translatable[program.stage].push_back(key);
        else ++undecodable;
    }
    EXPECT_GE(undecodable, 1u);
    // Only translatable vertex and pixel programs enter the set. Untranslatable ones are left out,
    // not reported.
    EXPECT_EQ(all->size(), translatable[gpu::Stage::Vertex].size() + translatable[gpu::Stage::Pixel].size());

    auto one = load_program_set(fixture.zip, 1);
    ASSERT_TRUE(one);
    // A limit of 1 applies per stage: one vertex and one pixel program, each the lowest-keyed
    // translatable one.
    ASSERT_EQ(one->size(), 2u);
    for (const ProbeProgram& p : *one) EXPECT_EQ(p.module.key, translatable[p.module.stage].front());

    std::map<gpu::ProgramKey, gpu::ShaderProgram> compute_only;
    for (const auto& [key, program] : fixture.inventory)
        if (program.stage == gpu::Stage::Compute || program.stage == gpu::Stage::Geometry) compute_only.emplace(key, program);
    // With no vertex or pixel programs, the set is empty rather than an error.
    EXPECT_TRUE(choose_programs(compute_only, program_limit(0), gpu::emit_wgsl_module).empty());

    std::set<bool> straight;
    for (const ProbeProgram& p : *all) straight.insert(p.straight_line);
    EXPECT_EQ(straight, (std::set<bool>{false, true})) << "the backward BRA and the unresolved BRX are not straight-line";

    auto missing = load_program_set(fixture.dir / "missing.zip", 1);
    ASSERT_FALSE(missing);
    // The error message must not include the folder's path.
    EXPECT_EQ(missing.error().message.find(fixture.dir.path().string()), std::string::npos) << missing.error().message;
}

TEST(ProbeProgramSet, SecondTranslationWithJumpTableTargets) {
    // Programs told apart by their first code byte: 1 translates with a table and
    // again, 2 fails the second time, 3 fails at once, 4 reports an empty list.
    std::map<gpu::ProgramKey, gpu::ShaderProgram> inventory;
    for (std::uint8_t tag = 1; tag <= 4; ++tag) {
        gpu::ShaderProgram program;
        program.stage = gpu::Stage::Pixel;
        program.code = program_bytes({kBrx, bra(-16)});
        program.code[0] = tag;
        program.program = program.code;
        inventory.emplace(tag, program);
    }
    std::vector<std::optional<std::set<std::uint64_t>>> seen_targets;
    // This translator records the jump targets of each call. Only the program's first code byte
    // decides its answer.
    const Translator translate = [&](gpu::ByteView code, const gpu::TranslateOptions& options) -> gpu::TranslateResult {
        seen_targets.push_back(options.jump_targets);
        const std::uint8_t tag = code[0];
        if (tag == 3 || (tag == 2 && options.jump_targets)) return tl::unexpected(gpu::TranslateError{std::nullopt, "no"});
        gpu::TranslatedModule module;
        module.key = tag;
        module.stage = gpu::Stage::Pixel;
        module.text = options.jump_targets ? "second" : "first";
        // Tag 4 reports an empty table list, which leads to no second translation. The other tags
        // report one table.
        if (tag == 4) module.jump_tables = std::vector<gpu::ShaderJumpTable>{};
        else module.jump_tables = std::vector<gpu::ShaderJumpTable>{gpu::ShaderJumpTable{0, 0, 0, 1}};
        return module;
    };
    // Tags 2 and 3 fail and drop out, so a limit of 2 yields tags 1 and 4.
    const auto programs = choose_programs(inventory, 2, translate);
    ASSERT_EQ(programs.size(), 2u);
    EXPECT_EQ(programs[0].module.key, 1u);
    EXPECT_EQ(programs[0].module.text, "second");
    EXPECT_TRUE(programs[0].straight_line) << "the table data past the code is empty: no target, no jump back";
    EXPECT_EQ(programs[1].module.key, 4u);
    EXPECT_EQ(programs[1].module.text, "first");
    EXPECT_FALSE(programs[1].straight_line) << "a BRX without known targets";
    // 1: first, second; 2: first, second; 3: first; 4: first.
    ASSERT_EQ(seen_targets.size(), 6u);
    // The first call carries no targets, and the second carries the targets read from tag 1's
    // table.
    EXPECT_FALSE(seen_targets[0]);
    EXPECT_TRUE(seen_targets[1]);
}

}  // namespace
