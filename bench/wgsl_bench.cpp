// Parse plus check speed of the WGSL library on translator-shaped modules of
// 300 to 600 lines: the fixed header, every helper, constant buffers, textures,
// an image, many guarded blocks with temporaries, in all three stages. Prints
// modules/s and lines/s on one thread, the time of one 500-line module, the
// speed of writing the checked modules' SPIR-V (modules/s, words/s), and the
// peak resident memory.
//
//   wgsl_bench [SECONDS]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/heap.hpp"
#include "gpu/shader/emitters.hpp"
#include "gpu/shader/text_forms.hpp"
#include "wgsl/check.hpp"
#include "wgsl/parser.hpp"
#include "wgsl/spirv.hpp"

namespace {

namespace gpu = vantorel::gpu;

constexpr const char* kHeader =
    "diagnostic(off, derivative_uniformity);\n\n"
    "fn f(x: u32) -> f32 { return bitcast<f32>(x); }\n"
    "fn u(x: f32) -> u32 { return bitcast<u32>(x); }\n";

enum class Stage { Vertex, Pixel, Compute };

// One block body of the program: a few of the translator's statement shapes.
void block(std::string& out, Stage stage, unsigned index, unsigned& temp) {
    // Each register pick falls in 0 to 23, the range of the r0 to r23 variables the module
    // declares. For example, index 5 gives a = 5, b = (35 + 3) % 24 = 14 and c = (25 + 1) % 24 =
    // 2.
    const unsigned a = index % 24, b = (index * 7 + 3) % 24, c = (index * 5 + 1) % 24;
    // The counter is shared by every block of one module and is increased before use. Temporary
    // names therefore start at t1 and never repeat across the module's cases.
    const auto t = [&] { return fmt::format("t{}", ++temp); };
    const std::string t1 = t();
    // Masking to 0xffff keeps the row of the next line within cb0's 4096 rows. For example, 0xffff
    // >> 4 = 4095, and (t >> 2) & 3 picks one of the row's four components.
    fmt::format_to(std::back_inserter(out), "let {} = (r{} + {}u) & 0xffffu;\n", t1, a, index * 4);
    fmt::format_to(std::back_inserter(out), "r{} = cb0[{} >> 4u][({} >> 2u) & 3u];\n", b, t1, t1);
    // Taking index modulo 4096 and modulo 4 keeps the constant indices inside cb1's
    // array<vec4<u32>, 4096>. WGSL rejects a constant index that is out of bounds, so larger block
    // counts would fail the check without this.
    fmt::format_to(std::back_inserter(out), "r{} = u(fma(f(r{}), f(r{}), -f(cb1[{}u][{}u])));\n", c, a, b, index % 4096, index % 4);
    // Predicates p0 to p6 match the seven bool variables declared in make_module.
    fmt::format_to(std::back_inserter(out), "p{} = (f(r{}) < f(r{})) || (f(r{}) != f(r{}));\n", index % 7, a, b, c, c);
    // Doubled braces are fmt's escape for literal braces in the WGSL text.
    fmt::format_to(std::back_inserter(out), "if (p{}) {{\nr{} = mul_hi(r{}, r{}, true) + r{} + select(0u, 1u, r{} + r{} < r{});\n}}\n",
                   index % 7, a, b, c, a, b, c, a);
    const std::string t2 = t();
    fmt::format_to(std::back_inserter(out), "let {} = shf_r(r{}, r{}, {}u, false);\nr{} = {}.x;\nr{} = {}.y;\n", t2, a, b, index % 64, c, t2,
                   a, t2);
    // The modulo keeps the selector within 16 bits, so the {:04x} format always writes four hex
    // digits.
    fmt::format_to(std::back_inserter(out), "r{} = prmt(r{}, 0x{:04x}u, r{});\n", b, a, index * 97 % 0x10000, c);
    fmt::format_to(std::back_inserter(out), "r{} = extractBits(r{}, {}u, 8u) | firstLeadingBit(r{}) | reverseBits(r{});\n", a, b, index % 24,
                   c, a);
    // Vertex and pixel blocks sample tex0. Only the pixel stage can use textureSample, because
    // implicit derivatives exist only in fragment shaders. The vertex stage needs
    // textureSampleLevel with an explicit level.
    if (stage != Stage::Compute) {
        const std::string t3 = t();
        const char* sample = stage == Stage::Pixel ? "textureSample(tex0, smp0, vec2<f32>(f(r{}), f(r{})))"
                                                   : "textureSampleLevel(tex0, smp0, vec2<f32>(f(r{}), f(r{})), 0.0)";
        fmt::format_to(std::back_inserter(out), "let {} = swz(bitcast<vec4<u32>>({}), swizzles[0][0]);\nr{} = {}[{}];\n", t3,
                       fmt::format(fmt::runtime(sample), a, b), c, t3, index % 4);
    } else {
        const std::string t3 = t();
        // Compute blocks touch the workgroup array through shm_cas instead of sampling. Their
        // image store runs only when both coordinates are below textureDimensions(img0).
        fmt::format_to(std::back_inserter(out), "let {} = shm_cas(r{} >> 2u, {}u, r{});\nr{} = {};\n", t3, a, index % 4, b, c, t3);
        fmt::format_to(std::back_inserter(out),
                       "if (all(vec2<u32>(vec2<i32>(i32(r{0}), i32(r{1}))) < textureDimensions(img0))) {{ textureStore(img0, "
                       "vec2<i32>(i32(r{0}), i32(r{1})), vec4<f32>(f(r{2}), f(r{2}), f(r{2}), 0.0)); }}\n",
                       a, b, c);
    }
    // Setting pc to the next case number makes the next loop pass run the following block. With 9
    // blocks, the last case, 8u, sets pc to 9, which no case matches, so default runs.
    fmt::format_to(std::back_inserter(out), "pc = {}u;\n", index + 1);
}

std::string make_module(Stage stage, unsigned blocks) {
    // The text is built in a fixed order: header, helpers, bindings, entry point, register and
    // predicate variables, the loop around the switch, then the stage's output.
    std::string out = kHeader;
    // The translator's own helper functions, as a module that asks for all of them holds them.
    for (std::string_view helper : {gpu::kMulHiHelper, gpu::kPrmtHelper, gpu::kShfHelper, gpu::kSwzHelper})
        out += helper;
    // Only compute modules declare shm and call shm_cas, so this helper is added for that stage
    // alone.
    if (stage == Stage::Compute) out += gpu::kShmCasHelper;
    // Pixel modules put all their resources in group 1, and the other stages use group 0.
    const unsigned group = stage == Stage::Pixel ? 1 : 0;
    for (unsigned cb : {0u, 1u}) fmt::format_to(std::back_inserter(out), "@group({0}) @binding({1}) var<uniform> cb{1}: array<vec4<u32>, 4096>;\n", group, cb);
    if (stage == Stage::Compute) {
        out += "@group(0) @binding(512) var img0: texture_storage_2d<rgba16float, write>;\n";
        out += "var<workgroup> shm: array<atomic<u32>, 1024>;\n";
    } else {
        fmt::format_to(std::back_inserter(out), "@group({0}) @binding(32) var tex0: texture_2d<f32>;\n@group({0}) @binding(33) var smp0: sampler;\n"
                       "@group({0}) @binding(999) var<uniform> swizzles: array<vec4<u32>, 1>;\n", group);
    }
    switch (stage) {
    case Stage::Vertex:
        out += "struct VsIn {\n@builtin(vertex_index) vid: u32,\n@builtin(instance_index) iid: u32,\n@location(0) a0: vec4<f32>,\n};\n"
               "struct VsOut {\n@builtin(position) pos: vec4<f32>,\n@location(0) @interpolate(perspective) v0: vec4<f32>,\n};\n"
               "\n@vertex\nfn main(i: VsIn) -> VsOut {\nvar o: VsOut;\no.pos = vec4<f32>(0.0, 0.0, 0.0, 1.0);\n";
        break;
    case Stage::Pixel:
        out += "struct PsIn {\n@builtin(position) frag: vec4<f32>,\n@builtin(front_facing) front: bool,\n"
               "@location(0) @interpolate(perspective) v0: vec4<f32>,\n};\n"
               "struct PsOut {\n@location(0) c0: vec4<f32>,\n};\n\n@fragment\nfn main(i: PsIn) -> PsOut {\nvar o: PsOut;\n";
        break;
    case Stage::Compute:
        out += "\n@compute @workgroup_size(32, 1, 1)\nfn main(@builtin(local_invocation_id) lid: vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>) {\n";
        break;
    }
    // The counts 24 and 7 must match the modulo ranges used in block, or names such as r24 would
    // be undeclared.
    for (unsigned r = 0; r < 24; ++r) fmt::format_to(std::back_inserter(out), "var r{}: u32;\n", r);
    for (unsigned p = 0; p < 7; ++p) fmt::format_to(std::back_inserter(out), "var p{}: bool;\n", p);
    // pc starts at 0, so case 0u runs first.
    out += "var pc: u32 = 0u;\nloop {\nswitch pc {\n";
    unsigned temp = 0;
    for (unsigned i = 0; i < blocks; ++i) {
        fmt::format_to(std::back_inserter(out), "case {}u: {{\n", i);
        block(out, stage, i, temp);
        out += "}\n";
    }
    out += "default: {\nbreak;\n}\n}\n}\n";
    if (stage == Stage::Vertex) out += "o.v0 = vec4<f32>(f(r0), f(r1), f(r2), f(r3));\nreturn o;\n";
    if (stage == Stage::Pixel) out += "o.c0 = vec4<f32>(f(r0), f(r1), f(r2), f(r3));\nreturn o;\n";
    out += "}\n";
    return out;
}

// The result equals the line count because every generated line ends in a newline, including the
// closing brace.
unsigned lines_of(const std::string& text) { return unsigned(std::count(text.begin(), text.end(), '\n')); }

// Stops at the first diagnostic, either from parsing or from checking, and prints it with the
// source text. The syntax tree is moved into check.
bool parse_and_check(const std::string& text) {
    auto tree = vantorel::wgsl::parse(text);
    if (auto* fault = std::get_if<vantorel::wgsl::Diagnostic>(&tree)) {
        fmt::print(stderr, "{}\n", vantorel::wgsl::render(*fault, text, "wgsl"));
        return false;
    }
    auto module = vantorel::wgsl::check(std::move(std::get<vantorel::wgsl::SyntaxTree>(tree)));
    if (auto* fault = std::get_if<vantorel::wgsl::Diagnostic>(&module)) {
        fmt::print(stderr, "{}\n", vantorel::wgsl::render(*fault, text, "wgsl"));
        return false;
    }
    return true;
}


// Thread CPU time: the machine may be shared, and this is the time the work itself took.
double cpu_seconds() {
    // Counts only this thread's CPU time, so time taken by other processes does not enter the
    // figures.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void measure(const std::vector<std::string>& modules, const std::string& five_hundred, double seconds) {
    std::uint64_t done = 0, lines = 0;
    const double start = cpu_seconds();
    // The elapsed time is tested only between full passes over all modules, so a run can go past
    // the limit by up to one pass. done and lines count whole passes.
    while (cpu_seconds() - start < seconds) {
        for (const std::string& text : modules) {
            // Any failure ends the process, so a reported rate never includes a module that
            // failed.
            if (!parse_and_check(text)) std::exit(1);
            lines += lines_of(text);
        }
        done += modules.size();
    }
    const double elapsed = cpu_seconds() - start;
    fmt::print("  parse + check: {:.0f} modules/s, {:.0f} lines/s (one thread, CPU time)\n", double(done) / elapsed,
               double(lines) / elapsed);
    // Times 1000 single runs in microseconds. After sorting, elements 500 and 900 give the median
    // and the 90th percentile.
    std::vector<double> times;
    for (int i = 0; i < 1000; ++i) {
        const double t0 = cpu_seconds();
        if (!parse_and_check(five_hundred)) std::exit(1);
        times.push_back((cpu_seconds() - t0) * 1e6);
    }
    std::sort(times.begin(), times.end());
    fmt::print("  {}-line compute module: median {:.0f} us, 90th percentile {:.0f} us\n", lines_of(five_hundred), times[times.size() / 2],
               times[times.size() * 9 / 10]);
}

vantorel::wgsl::Stage stage_of(const std::string& text) {
    using vantorel::wgsl::Stage;
    // The stage is found by searching the text for an entry attribute. @vertex is tested first,
    // and anything without @vertex or @fragment is treated as compute.
    return text.find("@vertex") != std::string::npos ? Stage::Vertex : text.find("@fragment") != std::string::npos ? Stage::Fragment : Stage::Compute;
}

// SPIR-V writing of the checked modules, with the probe's three flags.
void measure_writing(const std::vector<std::string>& texts, double seconds) {
    using namespace vantorel::wgsl;
    // Parsing and checking happen once, before the clock starts, so only SPIR-V writing is timed.
    // main has already checked every text, so each std::get finds the expected alternative.
    std::vector<TypedModule> modules;
    for (const std::string& text : texts) modules.push_back(std::get<TypedModule>(check(std::get<SyntaxTree>(parse(text)))));
    std::uint64_t done = 0, words = 0;
    const double start = cpu_seconds();
    while (cpu_seconds() - start < seconds) {
        for (std::size_t i = 0; i < modules.size(); ++i) {
            auto written = write_spirv(modules[i], {"main", stage_of(texts[i]), true, true, true});
            if (auto* fault = std::get_if<Diagnostic>(&written)) {
                fmt::print(stderr, "{}\n", fault->message);
                std::exit(1);
            }
            // words sums the SPIR-V words over all passes, and the words-per-module figure divides
            // it by done.
            words += std::get<std::vector<std::uint32_t>>(written).size();
        }
        done += modules.size();
    }
    const double elapsed = cpu_seconds() - start;
    fmt::print("  SPIR-V writing: {:.0f} modules/s, {:.0f} words/s ({:.0f} words a module)\n", double(done) / elapsed,
               double(words) / elapsed, double(words) / double(done));
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;

    // A spread of sizes from 300 to 600 lines in every stage.
    std::vector<std::string> modules;
    std::uint64_t total_lines = 0;
    for (Stage stage : {Stage::Vertex, Stage::Pixel, Stage::Compute}) {
        // Block counts from 9 to 24 are tried in each stage, and only modules of 300 to 600 lines
        // are kept. Each kept module is checked once here, before any timing.
        for (unsigned blocks = 9; blocks <= 24; ++blocks) {
            std::string text = make_module(stage, blocks);
            const unsigned lines = lines_of(text);
            if (lines < 300 || lines > 600) continue;
            if (!parse_and_check(text)) return 1;
            total_lines += lines;
            modules.push_back(std::move(text));
        }
    }
    std::string five_hundred;
    // Keeps the first compute module that reaches 500 lines. If none does by 40 blocks, the
    // 40-block module stays.
    for (unsigned blocks = 9; blocks <= 40; ++blocks) {
        five_hundred = make_module(Stage::Compute, blocks);
        if (lines_of(five_hundred) >= 500) break;
    }
    // The shortest and longest modules are chosen by byte size, and their line counts are printed.
    fmt::print("{} modules of {} to {} lines, {} lines in all\n", modules.size(),
               lines_of(*std::min_element(modules.begin(), modules.end(), [](auto& a, auto& b) { return a.size() < b.size(); })),
               lines_of(*std::max_element(modules.begin(), modules.end(), [](auto& a, auto& b) { return a.size() < b.size(); })),
               total_lines);

    // The C library returns a freed heap top and large blocks to the system; on a
    // machine where page faults are dear, each module then pays for its memory
    // afresh. The second run keeps freed memory, as a long-running tool can.
    fmt::print("default allocator settings:\n");
    measure(modules, five_hundred, seconds);
    measure_writing(modules, seconds);
    // The setting stays in force for the rest of the process. This is why the default-settings
    // figures must be measured first.
    vantorel::keep_freed_memory();
    fmt::print("freed memory kept, as `translate` runs (M_MMAP_THRESHOLD 64 MiB, M_TRIM_THRESHOLD 128 MiB):\n");
    measure(modules, five_hundred, seconds);
    measure_writing(modules, seconds);

    rusage usage{};
    // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MiB. The peak covers both
    // allocator settings.
    getrusage(RUSAGE_SELF, &usage);
    fmt::print("peak resident memory: {:.1f} MiB\n", double(usage.ru_maxrss) / 1024.0);
    return 0;
}
