// Function discovery over crafted one-module images and over the fixture exefs.
#include <cstring>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "analysis/discovery.hpp"
#include "analysis/unwind.hpp"
#include "assemble.hpp"
#include "loader/exefs.hpp"
#include "run_program.hpp"

namespace vantorel::analysis {
namespace {

constexpr std::uint64_t kBase = 0x7100000000;

// An .eh_frame_hdr with an empty search table: a module without unwind records.
const std::uint8_t kEmptyEhFrameHdr[] = {1, 0x1b, 0x03, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0};

struct Crafted {
    std::string text;                          // assembly of the text segment
    std::vector<std::uint64_t> symbol_offsets;  // defined symbols, as text offsets
    std::vector<std::uint64_t> patched_offsets;  // words the linker wrote, as offsets
};

// One module "main" at kBase whose text is the assembled source, followed by an
// empty unwind table.
loader::LinkedImage crafted_image(const Crafted& c) {
    loader::LinkedModule module;
    module.name = "main";
    module.base = kBase;
    std::vector<std::uint8_t> text = testing::assemble_aarch64(c.text, kBase);
    module.module.text = {0, text.size()};
    module.module.image = text;
    module.module.mod0.eh_frame_hdr_start = module.module.image.size();
    module.module.image.insert(module.module.image.end(), std::begin(kEmptyEhFrameHdr),
                               std::end(kEmptyEhFrameHdr));
    module.module.symbols.push_back({});  // the null symbol
    for (std::uint64_t offset : c.symbol_offsets)
        module.module.symbols.push_back({"sym", offset, 0, 1, 0x12, 0});
    loader::LinkedImage image;
    image.modules.push_back(std::move(module));
    image.counts.resize(1);
    for (std::uint64_t offset : c.patched_offsets) image.patched.push_back(kBase + offset);
    return image;
}

DiscoveryResult discover(const Crafted& c) {
    auto result = discover_functions(crafted_image(c));
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : DiscoveryResult{};
}

std::vector<std::uint64_t> at(std::initializer_list<std::uint64_t> offsets) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t o : offsets) out.push_back(kBase + o);
    return out;
}

TEST(Discovery, AssemblyFromSymbolsCallsAndBranches) {
    // 0: low (reached only by the branch at 12), 8: the symbol's entry, 20: a call target,
    // 28: falls through from the seed at 24 (two seeds, one function).
    DiscoveryResult r = discover({"low: mov x0, #1\nret\n"
                                  "entry: cbz x0, low\nbl callee\nret\n"
                                  "callee: udf #1\n"
                                  "first: mov x1, #0\nsecond: ret\n",
                                  {8, 24, 28}, {}});
    ASSERT_EQ(r.functions.size(), 3u);
    EXPECT_EQ(r.functions[0], (FunctionRange{at({8}), kBase, 20, false}));
    EXPECT_EQ(r.functions[1], (FunctionRange{at({20}), kBase + 20, 4, false}));
    EXPECT_EQ(r.functions[2], (FunctionRange{at({24, 28}), kBase + 24, 8, false}));
    EXPECT_EQ(r.non_code_refs, 0u);
}

TEST(Discovery, SeedsOnNopOrZeroAreNotCode) {
    DiscoveryResult r = discover({"ret\nnop\n.word 0\nret\n", {4, 8, 12}, {}});
    EXPECT_EQ(r.non_code_refs, 2u);
    ASSERT_EQ(r.functions.size(), 1u);
    EXPECT_EQ(r.functions[0].start, kBase + 12);
}

TEST(Discovery, RelocatedPointersSeedGaps) {
    // The word at 16 holds a pointer to 8; it is listed as written by the linker.
    Crafted c{"ret\nret\nhidden: mov x0, #2\nret\n.quad 0\n", {}, {16}};
    loader::LinkedImage image = crafted_image(c);
    std::uint64_t pointer = kBase + 8;
    std::memcpy(image.modules[0].module.image.data() + 16, &pointer, 8);
    auto r = discover_functions(image);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->functions.size(), 1u);
    EXPECT_EQ(r->functions[0], (FunctionRange{at({8}), kBase + 8, 8, false}));
}

TEST(Discovery, PltStubs) {
    // A stub at 8 whose slot (at 48) was written by the linker; a second stub shape at
    // 24 whose slot was never written is no stub. A pointer to the stub is ignored.
    std::string text =
        "ret\nret\n"
        "adrp x16, slot\nldr x17, [x16, :lo12:slot]\nadd x16, x16, :lo12:slot\nbr x17\n"
        "adrp x16, other\nldr x17, [x16, :lo12:other]\nadd x16, x16, :lo12:other\nbr x17\n"
        ".balign 8\nslot: .quad 0x7240001000\nother: .quad 0\nptr: .quad 0\n";
    Crafted c{text, {}, {40, 56}};
    loader::LinkedImage image = crafted_image(c);
    std::uint64_t to_stub = kBase + 8;
    std::memcpy(image.modules[0].module.image.data() + 56, &to_stub, 8);
    auto r = discover_functions(image);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->plt_stubs.size(), 1u);
    EXPECT_EQ(r->plt_stubs[0], (PltStub{kBase + 8, kBase + 40, 0x7240001000}));
    EXPECT_TRUE(r->functions.empty());
}

TEST(Discovery, ErrorTexts) {
    auto error_of = [](const Crafted& c) {
        auto r = discover_functions(crafted_image(c));
        return r ? std::string("no error") : r.error().message;
    };
    EXPECT_EQ(error_of({"mov x0, #1\n.inst 0xffffffff\n", {0}, {}}),
              "assembly reached from 0x7100000000 runs into undecodable word at 0x7100000004");
    // A branch over a PLT stub makes one piece of code that spans the stub.
    EXPECT_EQ(error_of({"cbz x0, after\nret\n"
                        "adrp x16, slot\nldr x17, [x16, :lo12:slot]\n"
                        "add x16, x16, :lo12:slot\nbr x17\n"
                        "after: ret\n.balign 8\nslot: .quad 0\n",
                        {0},
                        {32}}),
              "assembly at 0x7100000000..0x710000001c spans covered code at 0x7100000008");
}

// Replaces the module's empty unwind table with one FDE per (text offset, length),
// listed in the given order: a search table, one CIE ("zR", FDE pointers as plain
// 4-byte image offsets) and the FDEs.
void set_unwind_records(loader::LinkedImage& image,
                        std::vector<std::pair<std::uint32_t, std::uint32_t>> fdes) {
    std::vector<std::uint8_t>& bytes = image.modules[0].module.image;
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(std::uint8_t(v >> (8 * i)));
    };
    bytes.resize((bytes.size() + 3) & ~std::size_t(3));
    const auto cie = std::uint32_t(bytes.size());
    put32(12);  // length
    put32(0);   // CIE id
    bytes.insert(bytes.end(), {1, 'z', 'R', 0, 1, 0x7c, 30, 1, 0x03, 0, 0, 0});
    std::vector<std::uint32_t> positions;
    for (auto [start, length] : fdes) {
        positions.push_back(std::uint32_t(bytes.size()));
        put32(16);  // length
        put32(std::uint32_t(bytes.size()) - cie);
        put32(start);
        put32(length);
        bytes.insert(bytes.end(), {0, 0, 0, 0});  // augmentation length, padding
    }
    const auto hdr = std::uint32_t(bytes.size());
    bytes.insert(bytes.end(), {1, 0x1b, 0x03, 0x3b});
    put32(cie - hdr - 4);
    put32(std::uint32_t(fdes.size()));
    for (std::size_t i = 0; i < fdes.size(); ++i) {
        put32(fdes[i].first - hdr);
        put32(positions[i] - hdr);
    }
    image.modules[0].module.mod0.eh_frame_hdr_start = hdr;
}

TEST(Discovery, UnwindRecordErrors) {
    auto error_of = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> fdes) {
        loader::LinkedImage image = crafted_image({"nop\nnop\nnop\nnop\nret\n", {}, {}});
        set_unwind_records(image, std::move(fdes));
        auto r = discover_functions(image);
        return r ? std::string("no error") : r.error().message;
    };
    // Touching records do not overlap; one byte of overlap does.
    EXPECT_EQ(error_of({{0, 8}, {8, 12}}), "no error");
    EXPECT_EQ(error_of({{0, 9}, {8, 12}}), "FDEs at 0x7100000000 and 0x7100000008 overlap");
    EXPECT_EQ(error_of({{0, 8}, {8, 16}}), "FDE at 0x7100000008 lies outside the text of main");

    loader::LinkedImage image = crafted_image({"nop\nnop\nnop\nnop\nret\n", {}, {}});
    set_unwind_records(image, {{0, 8}, {8, 12}});
    auto r = discover_functions(image);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->functions, (std::vector<FunctionRange>{{at({0}), kBase, 8, true},
                                                        {at({8}), kBase + 8, 12, true}}));
}

TEST(Discovery, FunctionAt) {
    std::vector<FunctionRange> functions{{{}, 0x100, 0x10, true}, {{}, 0x110, 0x8, true},
                                         {{}, 0x200, 0x4, false}};
    EXPECT_EQ(function_at(functions, 0x100), &functions[0]);
    EXPECT_EQ(function_at(functions, 0x10f), &functions[0]);
    EXPECT_EQ(function_at(functions, 0x110), &functions[1]);
    EXPECT_EQ(function_at(functions, 0x118), nullptr);
    EXPECT_EQ(function_at(functions, 0xff), nullptr);
    EXPECT_EQ(function_at(functions, 0x204), nullptr);
}

// ---------------------------------------------------------------------------
// The fixture exefs, compared with what lld and llvm-objdump say of the shared objects.

const std::string kFixtures = VANTOREL_FIXTURES_DIR;

// "<address> <name>:" labels of llvm-objdump's disassembly of one section.
std::vector<std::pair<std::uint64_t, std::string>> section_labels(const std::string& elf,
                                                                  const std::string& section) {
    auto run = testing::run_program({"llvm-objdump-19", "-d", "--section=" + section, elf});
    std::vector<std::pair<std::uint64_t, std::string>> labels;
    std::regex label(R"(^([0-9a-f]+) <([^>]+)>:)");
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, label))
            labels.emplace_back(std::stoull(m[1], nullptr, 16), m[2]);
    }
    return labels;
}

TEST(DiscoveryFixtures, ExampleExefs) {
    auto image = loader::load_exefs(kFixtures + "/example");
    ASSERT_TRUE(image) << image.error().message;
    auto r = discover_functions(*image);
    ASSERT_TRUE(r) << r.error().message;

    // Every FDE of every module is one function with its exact range.
    std::uint64_t fde_count = 0;
    for (const loader::LinkedModule& m : image->modules) {
        auto fdes = parse_eh_frame(m.module.image, m.module.mod0.eh_frame_hdr_start);
        ASSERT_TRUE(fdes);
        for (const FdeEntry& fde : *fdes) {
            const FunctionRange* f = function_at(r->functions, m.base + fde.start);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->start, m.base + fde.start);
            EXPECT_EQ(f->len, fde.length);
            EXPECT_TRUE(f->from_fde);
        }
        fde_count += fdes->size();
    }
    EXPECT_EQ(fde_count, std::size_t(std::count_if(r->functions.begin(), r->functions.end(),
                                                   [](const FunctionRange& f) { return f.from_fde; })));

    // PLT stubs of main are lld's PLT entries (the header is not one).
    std::set<std::uint64_t> lld_entries;
    for (auto [address, name] : section_labels(kFixtures + "/elf/main.so", ".plt"))
        if (name.ends_with("@plt")) lld_entries.insert(kBase + address);
    std::set<std::uint64_t> found;
    for (const PltStub& stub : r->plt_stubs)
        if (stub.stub >= kBase && stub.stub < kBase + 0x10000000) found.insert(stub.stub);
    EXPECT_FALSE(lld_entries.empty());
    EXPECT_EQ(found, lld_entries);
    for (const PltStub& stub : r->plt_stubs) EXPECT_NE(stub.target, 0u) << std::hex << stub.stub;

    // The hand-written functions of main have no unwind records: found as assembly.
    std::vector<FunctionRange> assembly;
    for (const FunctionRange& f : r->functions)
        if (!f.from_fde && f.start >= kBase && f.start < kBase + 0x10000000) assembly.push_back(f);
    EXPECT_GE(assembly.size(), 4u);
    // Landing pads: a catch-all pad in guarded_sum, a catch and a cleanup in guarded_scale.
    EXPECT_GE(r->landing_pads, 3u);
}

}  // namespace
}  // namespace vantorel::analysis
