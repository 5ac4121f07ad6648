// Planning of `recompile`: PLT ranges, the byte-balanced cut, the report, and the
// workspace texts around the objects.
#include <cstring>

#include <gtest/gtest.h>

#include "tools/harness_workspace.hpp"
#include "tools/recompile_plan.hpp"

namespace vantorel::tools {
namespace {

using analysis::FunctionRange;
using Cut = std::vector<std::pair<std::size_t, std::size_t>>;

// Lays the lengths end to end from 0x7100000000, so each range starts where the previous one ends.
// Every range has true as its last field, while the PLT ranges below have false.
std::vector<FunctionRange> ranges_of(std::initializer_list<std::uint64_t> lengths) {
    std::vector<FunctionRange> ranges;
    std::uint64_t start = 0x7100000000;
    for (std::uint64_t len : lengths) {
        ranges.push_back({{start}, start, len, true});
        start += len;
    }
    return ranges;
}

// Each pair is a half-open index range of functions. A thread count of 0 behaves like 1, and
// threads beyond the functions get empty batches such as {2, 2}. {90, 5, 5} on 2 threads gives 90
// bytes to one batch and 10 to the other, so batches follow bytes, not counts. Six 4-byte ranges
// on 3 threads give 8 bytes each.
TEST(CutBatches, BalancesBytes) {
    struct Case { std::vector<FunctionRange> ranges; std::uint64_t threads; Cut cut; };
    // An empty function list still gets one batch, {0, 0}.
    const Case cases[] = {
        {ranges_of({8, 8}), 0, {{0, 2}}},
        {ranges_of({8, 8}), 1, {{0, 2}}},
        {ranges_of({8, 8}), 3, {{0, 1}, {1, 2}, {2, 2}}},
        {ranges_of({90, 5, 5}), 2, {{0, 1}, {1, 3}}},
        {ranges_of({90, 5, 5}), 3, {{0, 1}, {1, 2}, {2, 3}}},
        {{}, 4, {{0, 0}}},
        {ranges_of({4, 4, 4, 4, 4, 4}), 3, {{0, 2}, {2, 4}, {4, 6}}},
    };
    for (const Case& c : cases) EXPECT_EQ(cut_batches(c.ranges, c.threads), c.cut);
}

// One module named "main" at base, whose image holds the words as their bytes lie in host memory.
loader::LinkedImage image_with_text(std::vector<std::uint32_t> words, std::uint64_t base) {
    loader::LinkedModule module;
    module.name = "main";
    module.base = base;
    module.module.image.resize(words.size() * 4);
    std::memcpy(module.module.image.data(), words.data(), words.size() * 4);
    loader::LinkedImage image;
    image.modules.push_back(std::move(module));
    return image;
}

TEST(PltRanges, StubsThenHeaders) {
    const std::uint64_t base = 0x7100000000;
    // Words: a PLT header at 0 (STP X16, X30 first), stubs at 32 and 48; a lone stub at
    // 96 whose header word is missing.
    std::vector<std::uint32_t> words(32, 0xd503201f);
    // Only word 0 gets the header's value. The rest keep the filler word.
    words[0] = 0xa9bf7bf0;
    loader::LinkedImage image = image_with_text(words, base);
    analysis::DiscoveryResult discovery;
    discovery.plt_stubs = {{base + 32, 0, 0}, {base + 48, 0, 0}, {base + 96, 0, 0}};
    // Each stub becomes a 16-byte range in stub order, followed by the header found at base as a
    // 32-byte range. The stub at 96 gets no header because of the missing word.
    auto ranges = add_plt_ranges(discovery, image);
    ASSERT_EQ(ranges.size(), 4u);
    EXPECT_EQ(ranges[0], (FunctionRange{{base + 32}, base + 32, 16, false}));
    EXPECT_EQ(ranges[2], (FunctionRange{{base + 96}, base + 96, 16, false}));
    EXPECT_EQ(ranges[3], (FunctionRange{{base}, base, 32, false}));

    // A header already inside a discovered function is not added again.
    discovery.functions = {{{base}, base, 32, true}};
    // The function from base covering 32 bytes already holds the header, so only the three stubs
    // are added.
    EXPECT_EQ(add_plt_ranges(discovery, image).size(), 3u);
}

TEST(RecompileReport, Lines) {
    ReportFacts facts;
    // Untranslated is 3 + 3 + 5 = 11 of 400 instructions, which is 2.75%. 3 MiB plus one byte is
    // shown as 3 MiB, and 12 is the resume-point count.
    facts.totals = {10, 400, 12, 3 * 1048576 + 1, {{"LDAXP", 3}, {"FMLAL", 3}, {"(undecodable)", 5}}};
    facts.compile_seconds = 1.25;
    facts.batches = 2;
    facts.plt_ranges = 4;
    facts.probes = 2;
    facts.out = "generated/game";
    // The untranslated list is sorted by count, highest first, with ties by name: FMLAL comes
    // before LDAXP although it was given second. 1.25 s is printed with one decimal as 1.2.
    EXPECT_EQ(recompile_report(facts),
              "recompiled  10 functions, 400 instructions, 11 untranslated (2.75%), in 1.2 s on "
              "2 threads\n"
              "untranslated: (undecodable) 5, FMLAL 3, LDAXP 3\n"
              "            4 of them PLT stubs and PLT0s, 12 resume points, 2 probes\n"
              "objects     3 MiB in 2 files -> generated/game\n");
    // With no instructions the share is 0/0, which prints as NaN%. The empty list still prints its
    // line.
    EXPECT_NE(recompile_report({}).find("0 untranslated (NaN%)"), std::string::npos);
    EXPECT_NE(recompile_report({}).find("untranslated: \n"), std::string::npos);
}

TEST(HarnessWorkspace, Texts) {
    // Positional fields: one object, the resource file, two crate paths, a vendored crate path and
    // an empty probe table.
    HarnessInputs one{{"/o/guest0.obj"}, "/o/vantorel.res", "/r/crates/runtime",
                      "/r/crates/vantorel", "/r/vendor/vantorel-wgsl", ""};
    EXPECT_EQ(workspace_manifest(one),
              "[workspace]\nresolver = \"3\"\nmembers = [\"harness\"]\n\n[profile.release]\n"
              "debug = \"line-tables-only\"\nincremental = false\n\n[patch.crates-io]\n"
              "vantorel-wgsl = { path = \"/r/vendor/vantorel-wgsl\" }\n");
    EXPECT_EQ(harness_manifest(one),
              "[package]\nname = \"harness\"\nversion = \"0.0.0\"\nedition = \"2024\"\n"
              "publish = false\n\n[[bin]]\nname = \"vantorel\"\npath = \"src/main.rs\"\n\n"
              "[dependencies]\nvantorel-runtime = { path = \"/r/crates/runtime\" }\n"
              "vantorel = { path = \"/r/crates/vantorel\" }\n");
    EXPECT_EQ(harness_build_script(one),
              "fn main() {\n"
              "    println!(\"cargo:rustc-link-arg=/o/guest0.obj\");\n"
              "    println!(\"cargo:rerun-if-changed=/o/guest0.obj\");\n"
              "}\n");  // the resource file is a Windows link input only
    // With one object there is one table and no chain, and an empty probe table gives vec![].
    EXPECT_EQ(harness_main(one),
              "use vantorel_runtime as rt;\n\nunsafe extern \"C\" {\n"
              "    static vantorel_table_0: rt::Entry;\n    static vantorel_table_0_len: u64;\n}\n\n"
              "fn main() {\n    vantorel::main({ rt::install_probes(vec![]); unsafe { "
              "rt::entries(&raw const vantorel_table_0, vantorel_table_0_len).collect() } });\n}\n");

    // Four objects give tables 0 to 3, each chained onto the one before. The probe table text is
    // put inside vec![] as it stands.
    HarnessInputs four = one;
    four.objects = {"a", "b", "c", "d"};
    four.probe_table = "(0x10, \"p\".to_string()), ";
    std::string main = harness_main(four);
    EXPECT_NE(main.find("rt::install_probes(vec![(0x10, \"p\".to_string()), ]);"), std::string::npos);
    EXPECT_NE(main.find("rt::entries(&raw const vantorel_table_0, vantorel_table_0_len)"
                        ".chain(rt::entries(&raw const vantorel_table_1, vantorel_table_1_len)"
                        ".chain(rt::entries(&raw const vantorel_table_2, vantorel_table_2_len)"
                        ".chain(rt::entries(&raw const vantorel_table_3, vantorel_table_3_len))))"
                        ".collect()"),
              std::string::npos)
        << main;
}

}  // namespace
}  // namespace vantorel::tools
