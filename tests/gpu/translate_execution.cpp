/*
 * Runs translator execution cases on the GPU and checks each lane's registers against a CPU
 * reference. run_case closes a case's words with EXIT and the self-branch, translates them to WGSL
 * and finds the register variables main declares. It then rewrites main to load those registers
 * from the storage buffer at binding 16 and store them to binding 17 before each return. The
 * module is compiled to SPIR-V and dispatched as one workgroup of kLanes lanes through a harness
 * opened once per process. Outputs are read back, with undeclared registers keeping their inputs,
 * and compared with the reference results.
 */
#include "translate_execution.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "wgsl/check.hpp"
#include "wgsl/parser.hpp"
#include "wgsl/spirv.hpp"

namespace vantorel::gpu::execution {
namespace {

// Words of one lane in the input and output buffers: r0-r31, then p0-p6 at
// 32, ur0-ur23 at 40 and up0-up6 at 72.
constexpr std::uint32_t kSlots = 80;
constexpr std::uint32_t kPredSlot = 32;
constexpr std::uint32_t kUregSlot = 40;
constexpr std::uint32_t kUpredSlot = 72;

struct Declared {
    std::set<unsigned> r, p, ur, up;
};

// Only declarations that start a line count; a line starting var ur3: adds 3 to ur.
Declared declared(const std::string& text) {
    Declared d;
    static const std::regex var(R"(\nvar (r|p|ur|up)(\d+): )");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), var); it != std::sregex_iterator(); ++it) {
        const unsigned n = static_cast<unsigned>(std::stoul((*it)[2]));
        const std::string kind = (*it)[1];
        (kind == "r" ? d.r : kind == "p" ? d.p : kind == "ur" ? d.ur : d.up).insert(n);
    }
    return d;
}

// The module with the two buffers, the loads after the declarations and the
// stores before each return of `main`.
std::string instrumented(const std::string& module, const Declared& d) {
    // Each declared register gets one load and one store at lane offset lid.x * 80, so r5 of lane
    // 2 is word 165. Predicates load as nonzero and store as 0 or 1.
    std::string loads, stores;
    for (unsigned r : d.r) {
        loads += fmt::format("r{} = vin[lid.x * {}u + {}u];\n", r, kSlots, r);
        stores += fmt::format("vout[lid.x * {}u + {}u] = r{};\n", kSlots, r, r);
    }
    for (unsigned p : d.p) {
        loads += fmt::format("p{} = vin[lid.x * {}u + {}u] != 0u;\n", p, kSlots, kPredSlot + p);
        stores += fmt::format("vout[lid.x * {}u + {}u] = select(0u, 1u, p{});\n", kSlots, kPredSlot + p, p);
    }
    for (unsigned u : d.ur) {
        loads += fmt::format("ur{} = vin[lid.x * {}u + {}u];\n", u, kSlots, kUregSlot + u);
        stores += fmt::format("vout[lid.x * {}u + {}u] = ur{};\n", kSlots, kUregSlot + u, u);
    }
    for (unsigned p : d.up) {
        loads += fmt::format("up{} = vin[lid.x * {}u + {}u] != 0u;\n", p, kSlots, kUpredSlot + p);
        stores += fmt::format("vout[lid.x * {}u + {}u] = select(0u, 1u, up{});\n", kSlots, kUpredSlot + p, p);
    }
    std::string text = module;
    const std::size_t main = text.find("\nfn main(");
    // Loads go after the run of var lines that opens main, so each variable is declared before it
    // is assigned.
    std::size_t at = text.find('\n', main + 1) + 1;
    while (text.compare(at, 4, "var ") == 0) at = text.find('\n', at) + 1;
    text.insert(at, loads);
    // Each search resumes at the newline ending the return just patched, 1 + stores.size() + 8
    // characters past ret. A return directly after it is still found, and none is patched twice.
    for (std::size_t ret = text.find("\nreturn;\n", at); ret != std::string::npos; ret = text.find("\nreturn;\n", ret + stores.size() + 9))
        text.insert(ret + 1, stores);
    // The buffer declarations go in last, before main's @compute line, because inserting them
    // earlier would shift the offsets used above.
    text.insert(text.rfind("\n@compute", main) + 1,
                "@group(0) @binding(16) var<storage, read> vin: array<u32>;\n"
                "@group(0) @binding(17) var<storage, read_write> vout: array<u32>;\n");
    return text;
}

// std::get throws if parsing, checking or SPIR-V writing produced its other alternative, which
// fails the test.
std::vector<std::uint32_t> spirv(const std::string& text) {
    testing::expect_valid_wgsl(text);
    auto tree = wgsl::parse(text);
    auto module = wgsl::check(std::move(std::get<wgsl::SyntaxTree>(tree)));
    auto words = wgsl::write_spirv(std::get<wgsl::TypedModule>(module), {"main", wgsl::Stage::Compute, true, true, true});
    return std::get<std::vector<std::uint32_t>>(words);
}

// p[7] is not stored; it is the always-true predicate that run_case sets.
void store_lane(std::uint32_t* words, const Lane& l) {
    for (unsigned k = 0; k < 32; ++k) words[k] = l.r[k];
    for (unsigned k = 0; k < 7; ++k) words[kPredSlot + k] = l.p[k];
    for (unsigned k = 0; k < 24; ++k) words[kUregSlot + k] = l.ur[k];
    for (unsigned k = 0; k < 7; ++k) words[kUpredSlot + k] = l.up[k];
}

// The lane's declared registers from the output words; the others keep their inputs.
Lane load_lane(const std::uint32_t* words, const Declared& d, Lane l) {
    for (unsigned r : d.r) l.r[r] = words[r];
    for (unsigned p : d.p) l.p[p] = words[kPredSlot + p] != 0;
    for (unsigned u : d.ur) l.ur[u] = words[kUregSlot + u];
    for (unsigned p : d.up) l.up[p] = words[kUpredSlot + p] != 0;
    return l;
}

// Compares the declared registers of every lane; stops after 8 faulty lanes' worth.
void compare(const ExecCase& c, const Declared& d, const std::vector<Lane>& inputs, const std::vector<Lane>& got,
             const std::vector<Lane>& expected) {
    int failures = 0;
    for (std::uint32_t lane = 0; lane < kLanes && failures < 8; ++lane) {
        const Lane& in = inputs[lane];
        const Lane& want = expected[lane];
        const auto where = [&](const std::string& reg) {
            return fmt::format("lane {} {} (r1 {:#x} r2 {:#x} r3 {:#x})", lane, reg, in.r[1], in.r[2], in.r[3]);
        };
        for (unsigned r : d.r) {
            if (c.unordered.count(r)) continue;
            const std::uint32_t value = got[lane].r[r];
            if (c.floats && std::isnan(std::bit_cast<float>(value)) && std::isnan(std::bit_cast<float>(want.r[r]))) continue;
            if (c.ulp_registers.count(r)) {
                // Widened to 64 bits so the difference of two int32 values cannot overflow.
                const auto distance = std::abs(std::int64_t{std::bit_cast<std::int32_t>(value)} - std::bit_cast<std::int32_t>(want.r[r]));
                EXPECT_LE(distance, c.ulps) << where(fmt::format("r{}", r)) << fmt::format(" got {:#x} want {:#x}", value, want.r[r]);
                failures += distance > c.ulps;
                continue;
            }
            EXPECT_EQ(value, want.r[r]) << where(fmt::format("r{}", r)) << fmt::format(" got {:#x} want {:#x}", value, want.r[r]);
            failures += value != want.r[r];
        }
        for (unsigned p : d.p) {
            EXPECT_EQ(got[lane].p[p], want.p[p]) << where(fmt::format("p{}", p));
            failures += got[lane].p[p] != want.p[p];
        }
        for (unsigned u : d.ur) {
            EXPECT_EQ(got[lane].ur[u], want.ur[u]) << where(fmt::format("ur{}", u));
            failures += got[lane].ur[u] != want.ur[u];
        }
        for (unsigned p : d.up) {
            EXPECT_EQ(got[lane].up[p], want.up[p]) << where(fmt::format("up{}", p));
            failures += got[lane].up[p] != want.up[p];
        }
    }
}

}  // namespace

// Opened on the first call and shared by every case; why_not receives whatever open reports.
VulkanHarness* harness() {
    static std::string why_not;
    static std::unique_ptr<VulkanHarness> h = VulkanHarness::open(why_not);
    return h.get();
}

// r values depend on the lane, and registers above r3 are also XORed with k in every byte (r4 with
// 0x04040404). p[k] mixes lane bit k % 5 with k's low bit. ur and up are the same for every lane,
// with up being false, true, true, false, false, true, true.
void int_inputs(Lane& l, std::uint32_t lane) {
    for (unsigned k = 0; k < 32; ++k) l.r[k] = kIntPool[(lane + 7 * k) % kPoolSize] ^ (k > 3 ? k * 0x01010101u : 0);
    for (unsigned k = 0; k < 7; ++k) l.p[k] = ((lane >> (k % 5)) ^ k) & 1;
    for (unsigned k = 0; k < 24; ++k) l.ur[k] = kIntPool[(11 * k + 3) % kPoolSize];
    for (unsigned k = 0; k < 7; ++k) l.up[k] = (k * 5 + 1) & 2;
}

void run_case(const ExecCase& c) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes;
    for (const SassWord& word : c.words) test::append_word(bytes, word);
    // EXIT and then the closing self-branch end the program after the case's words.
    test::append_word(bytes, test::exit_word());
    test::append_word(bytes, test::kClosingBranch);
    TranslateOptions options = c.options;
    // The workgroup must equal kLanes so each lane owns one 80-word slice of the buffers.
    options.workgroup_size = {kLanes, 1, 1};
    auto module = emit_wgsl_module(bytes, options);
    ASSERT_TRUE(module) << display_translate_error(module.error());
    // Declarations are read from the untouched module, before instrumentation adds lines.
    const Declared d = declared(module->text);
    const std::string text = instrumented(module->text, d);
    const auto words = spirv(text);
    ASSERT_FALSE(words.empty()) << text;

    std::vector<Lane> lanes(kLanes);
    GpuBuffer& in = harness()->buffer(kLanes * kSlots * 4);
    GpuBuffer& out = harness()->buffer(kLanes * kSlots * 4);
    for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
        c.inputs(lanes[lane], lane);
        // p7 is forced true in the inputs, so the expected results and load_lane's defaults carry
        // it too.
        lanes[lane].p[7] = true;
        store_lane(static_cast<std::uint32_t*>(in.data) + lane * kSlots, lanes[lane]);
    }
    std::vector<GpuBinding> bindings = {{16, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &in}, {17, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &out}};
    const bool binds_cb0 = std::any_of(c.bindings.begin(), c.bindings.end(), [](const GpuBinding& b) { return b.binding == 0; });
    // Unless the case binds 0 itself, a module using cb0 gets a 64 KiB uniform buffer holding
    // 16384 cb0_word values.
    if (!binds_cb0 && text.find("var<uniform> cb0") != std::string::npos) {
        GpuBuffer& cb0 = harness()->buffer(65536, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
        for (std::uint32_t k = 0; k < 16384; ++k) static_cast<std::uint32_t*>(cb0.data)[k] = cb0_word(k);
        bindings.push_back({0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, &cb0});
    }
    bindings.insert(bindings.end(), c.bindings.begin(), c.bindings.end());
    // The empty string is the success result of dispatch.
    ASSERT_EQ(harness()->dispatch(words, "main", bindings, 1), "");

    std::vector<Lane> got;
    for (std::uint32_t lane = 0; lane < kLanes; ++lane)
        got.push_back(load_lane(static_cast<const std::uint32_t*>(out.data) + lane * kSlots, d, lanes[lane]));
    std::vector<Lane> expected = lanes;
    // A warp reference sees all lanes and the subgroup size; otherwise each lane is transformed
    // alone. With neither, the expected values are the inputs.
    if (c.warp)
        c.warp(expected, harness()->subgroup().subgroupSize);
    else if (c.reference)
        for (Lane& l : expected) c.reference(l);
    compare(c, d, lanes, got, expected);
    if (c.check) c.check(lanes, got);
}

// An ASSERT failure returns only from run_case, so later cases still run.
void run_cases(const std::vector<ExecCase>& cases) {
    for (const ExecCase& c : cases) run_case(c);
}

}  // namespace vantorel::gpu::execution
