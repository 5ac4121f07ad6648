// Linking modules built as records: placement and its errors, the symbol map's
// rules, every relocation type, RELR tables, and the two lookups.
#include <gtest/gtest.h>

#include "common/bytes.hpp"
#include "loader/guest_layout.hpp"
#include "loader/link.hpp"

namespace vantorel::loader {
namespace {

// Guest bases of main and rtld, as guest_base gives them; expected words are built from these.
constexpr std::uint64_t kMain = 0x7100000000;
constexpr std::uint64_t kRtld = 0x7000000000;

// A module of `size` image bytes, all of them data, with the given symbols
// (index 0, the null symbol, is added first) and relocations.
ModuleFile module(std::string name, std::vector<Symbol> symbols = {},
                  std::vector<Relocation> relocations = {}, std::uint64_t size = 0x100) {
    NsoModule m;
    m.image.assign(size, 0);
    m.data = {0, size};
    // The null symbol is added only when symbols are given, so a module built with none has an
    // empty table, and even symbol 0 is then out of range.
    if (!symbols.empty()) symbols.insert(symbols.begin(), Symbol{});
    m.symbols = std::move(symbols);
    m.relocations = std::move(relocations);
    return {std::move(name), std::move(m)};
}

// The binding goes into the high nibble of info; section 1 marks the symbol as defined, with size
// 8.
Symbol defined(std::string name, std::uint64_t value, std::uint8_t binding = 1, std::uint8_t other = 0) {
    return {std::move(name), value, 8, 1, std::uint8_t(binding << 4 | 2), other};
}
// Section 0 and value 0 make the symbol an import that the linker must resolve from another
// module.
Symbol import(std::string name, std::uint8_t binding = 1) {
    return {std::move(name), 0, 0, 0, std::uint8_t(binding << 4), 0};
}
// The symbol index goes into the high 32 bits of info and the type into the low 32; rela(0x80,
// 257, 1, 4) gives info 0x100000101.
Relocation rela(std::uint64_t offset, std::uint32_t type, std::uint32_t symbol, std::int64_t addend = 0) {
    return {offset, addend, std::uint64_t(symbol) << 32 | type};
}

std::uint64_t word(const LinkedImage& image, std::uint64_t address) {
    auto bytes = guest_bytes(image, address, 8);
    EXPECT_TRUE(bytes);
    return bytes ? load_le64(bytes->data()) : 0;
}

// Gives "<linked>" on success, so an unexpected success shows up in the failed comparison.
std::string link_error(std::vector<ModuleFile> files) {
    auto image = link_modules(std::move(files));
    return image ? std::string("<linked>") : image.error().message;
}

// Names are matched exactly ("Main" has no base), and a name with no slot in the load order gives
// nullopt.
TEST(GuestLayout, BasesAndLoadOrder) {
    EXPECT_EQ(guest_base("rtld"), 0x7000000000u);
    EXPECT_EQ(guest_base("subsdk3"), 0x7230000000u);
    EXPECT_EQ(guest_base("sdk"), 0x7240000000u);
    EXPECT_EQ(guest_base("Main"), std::nullopt);
    EXPECT_EQ(load_order("main"), 1u);
    EXPECT_EQ(load_order("sdk"), 6u);
    EXPECT_EQ(load_order("subsdk4"), std::nullopt);
}

// The input order sdk, main, rtld comes out as rtld, main, sdk; main's image grows by its .bss,
// 0x100 + 0x80 = 0x180 bytes.
TEST(LinkModules, PlacesInLoadOrderAndExtendsOverBss) {
    ModuleFile main = module("main");
    main.module.bss_size = 0x80;
    std::vector<ModuleFile> files;
    files.push_back(module("sdk"));
    files.push_back(std::move(main));
    files.push_back(module("rtld"));
    auto image = link_modules(std::move(files));
    ASSERT_TRUE(image) << image.error().message;
    ASSERT_EQ(image->modules.size(), 3u);
    EXPECT_EQ(image->modules[0].name, "rtld");
    EXPECT_EQ(image->modules[1].name, "main");
    EXPECT_EQ(image->modules[1].base, kMain);
    EXPECT_EQ(image->modules[1].module.image.size(), 0x180u);
    EXPECT_EQ(image->modules[2].name, "sdk");
    EXPECT_EQ(image->counts.size(), 3u);
}

TEST(LinkModules, PlacementErrors) {
    std::vector<ModuleFile> unknown;
    unknown.push_back(module("main"));
    unknown.push_back(module("extra"));
    EXPECT_EQ(link_error(std::move(unknown)), "no guest base for module extra");

    std::vector<ModuleFile> twice;
    twice.push_back(module("main"));
    twice.push_back(module("main"));
    EXPECT_EQ(link_error(std::move(twice)), "module main given twice");

    // The subsdk slots are 0x10000000 apart; .bss alone makes subsdk0 reach subsdk1.
    std::vector<ModuleFile> overlap;
    ModuleFile first = module("subsdk0");
    // 0x100 image bytes plus this .bss make 0x10000001 bytes, one byte past subsdk1's base.
    first.module.bss_size = 0x10000000 - 0x100 + 1;
    overlap.push_back(module("subsdk1"));
    overlap.push_back(std::move(first));
    EXPECT_EQ(link_error(std::move(overlap)), "module subsdk0 overlaps subsdk1");
}

TEST(LinkModules, FirstDefinitionInLoadOrderWinsUnlessHiddenOrLocal) {
    std::vector<ModuleFile> files;
    // rtld defines `hook` weakly; main defines it globally, and also `own` (default
    // visibility, also defined by rtld) and `mine` (protected, also defined by rtld).
    files.push_back(module("rtld", {defined("hook", 0x10, 2), defined("own", 0x20),
                                    defined("mine", 0x30)}));
    // The four relocations bind hook, own, mine and local in that order, with addends 4, 0, 0 and
    // 1.
    files.push_back(module("main",
                           {defined("hook", 0x40), defined("own", 0x48), defined("mine", 0x50, 1, 3),
                            defined("local", 0x58, 0)},
                           {rela(0x80, 257, 1, 4), rela(0x88, 1025, 2), rela(0x90, 1026, 3),
                            rela(0x98, 257, 4, 1)}));
    auto image = link_modules(std::move(files));
    ASSERT_TRUE(image) << image.error().message;
    // rtld comes first in load order, so its weak hook wins over main's global one: kRtld + 0x10 +
    // addend 4.
    EXPECT_EQ(word(*image, kMain + 0x80), kRtld + 0x10 + 4);
    EXPECT_EQ(word(*image, kMain + 0x88), kRtld + 0x20);
    // mine carries other = 3 in main, and main's own definition is used instead of rtld's earlier
    // one.
    EXPECT_EQ(word(*image, kMain + 0x90), kMain + 0x50);
    // local has binding 0, and main's own definition is used, plus addend 1.
    EXPECT_EQ(word(*image, kMain + 0x98), kMain + 0x58 + 1);
    // One binding per symbolic relocation; module 1 is main, since rtld is placed before it.
    ASSERT_EQ(image->bindings.size(), 4u);
    EXPECT_EQ(image->bindings[0].name, "hook");
    EXPECT_EQ(image->bindings[0].module, 1u);
    EXPECT_EQ(image->bindings[0].site, kMain + 0x80);
    EXPECT_EQ(image->bindings[0].kind, 257u);
    EXPECT_EQ(image->bindings[0].target, kRtld + 0x10);
    EXPECT_EQ(image->counts[1].symbolic, 4u);
}

// Covers a weak import, a missing import, a TLS import, and two relocations naming symbol 0, one
// of each of two types.
TEST(LinkModules, WeakUnresolvedTlsAndSymbolZero) {
    std::vector<ModuleFile> files;
    ModuleFile main = module("main", {import("weak", 2), import("missing"), import("tls")},
                             {rela(0x10, 257, 1, 0x30), rela(0x18, 1026, 2, 0x30),
                              rela(0x20, 1031, 3, 0), rela(0x28, 257, 0, 0x77),
                              rela(0x30, 1027, 0, 0x40)});
    main.module.image[0x20] = 0xEE;  // the TLS descriptor word keeps its file value
    files.push_back(std::move(main));
    auto image = link_modules(std::move(files));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(word(*image, kMain + 0x10), 0x30u);  // weak: 0 + addend
    EXPECT_EQ(word(*image, kMain + 0x18), 0u);     // unresolved: the addend is dropped
    EXPECT_EQ(word(*image, kMain + 0x20), 0xEEu);
    EXPECT_EQ(word(*image, kMain + 0x28), 0x77u);  // symbol 0: the addend alone
    EXPECT_EQ(word(*image, kMain + 0x30), kMain + 0x40);
    // The two symbol-0 relocations produce no binding, so only three bindings remain.
    ASSERT_EQ(image->bindings.size(), 3u);
    EXPECT_EQ(image->bindings[0].target, 0u);
    EXPECT_EQ(image->bindings[1].target, std::nullopt);
    EXPECT_EQ(image->bindings[2].target, std::nullopt);
    EXPECT_EQ(image->bindings[2].kind, 1031u);
    // symbolic counts the symbol-0 relocation of type 257 too; the TLS word is left out of
    // patched.
    EXPECT_EQ(image->counts[0].symbolic, 4u);
    EXPECT_EQ(image->counts[0].relative, 1u);
    EXPECT_EQ(image->patched,
              (std::vector<std::uint64_t>{kMain + 0x10, kMain + 0x18, kMain + 0x28, kMain + 0x30}));
}

TEST(LinkModules, RelocationErrors) {
    auto one = [](std::vector<Symbol> symbols, Relocation r) {
        std::vector<ModuleFile> files;
        files.push_back(module("main", std::move(symbols), {r}));
        return link_error(std::move(files));
    };
    // With no symbols the table is empty, so even index 0 is refused.
    EXPECT_EQ(one({}, rela(0x10, 257, 0)), "relocation at 0x10 names symbol 0 of 0");
    // One import makes a table of two (null plus "a"), so index 2 is one past its end.
    EXPECT_EQ(one({import("a")}, rela(0x10, 1026, 2)), "relocation at 0x10 names symbol 2 of 2");
    EXPECT_EQ(one({}, rela(0x18, 1028, 0)), "unsupported relocation type 1028 at 0x18");
    // 0xF9 + 8 = 0x101 runs past the 0x100-byte module.
    EXPECT_EQ(one({}, rela(0xF9, 1027, 0)), "relocation at 0xf9 is outside the module");
    // The offset plus 8 wraps past 2^64; it is still reported as outside the module.
    EXPECT_EQ(one({import("a", 2)}, rela(~0ull - 3, 257, 1)),
              "relocation at 0xfffffffffffffffc is outside the module");
}

// The table sits at 0x600 and every word below it holds its own offset, so a relocated word must
// read kMain + offset. The size has 7 extra bytes, and the checks still expect exactly the words
// the table lists.
ModuleFile relr_module(std::vector<std::uint64_t> table, std::uint64_t size = 0x800) {
    ModuleFile m = module("main", {}, {}, size);
    const std::uint64_t at = 0x600;
    for (std::size_t k = 0; k < table.size(); ++k) store_le64(m.module.image.data() + at + 8 * k, table[k]);
    m.module.dynamic = {{dt::kRelr, at}, {dt::kRelrSz, 8 * table.size() + 7}};
    for (std::uint64_t offset = 0; offset < at; offset += 8)
        store_le64(m.module.image.data() + offset, offset);
    return m;
}

// After an address, a bitmap's bit k covers the word 8*(k-1) past the next start: 0x18 + 8 = 0x20
// for bit 2 (clear), 0x18 and 0x28 for bits 1 and 3. Each bitmap moves the start by 63 words, 504
// bytes, so bit 63 of the second lands on 0x210 + 8*62 = 0x400.
TEST(LinkModules, RelrAddressesAndBitmaps) {
    // An address word, then a bitmap over the 63 words after it (bits 1 and 3:
    // words 0x18 and 0x28), then a bitmap over the next 63 words (bit 63: word 0x1f8 + 8*62).
    std::vector<ModuleFile> files;
    files.push_back(relr_module({0x10, 0b1011, 1ull << 63 | 1}));
    auto image = link_modules(std::move(files));
    ASSERT_TRUE(image) << image.error().message;
    const std::vector<std::uint64_t> expected = {0x10, 0x18, 0x28, 0x18 + 504 + 8 * 62};
    std::vector<std::uint64_t> patched;
    for (std::uint64_t offset : expected) {
        EXPECT_EQ(word(*image, kMain + offset), kMain + offset) << offset;
        patched.push_back(kMain + offset);
    }
    // Bit 2 of the first bitmap is clear, so 0x20 keeps its own value.
    EXPECT_EQ(word(*image, kMain + 0x20), 0x20u);
    EXPECT_EQ(image->patched, patched);
    EXPECT_EQ(image->counts[0].relr, 4u);
}

TEST(LinkModules, RelrBitmapFirstStartsAtZeroAndReadsAreChecked) {
    std::vector<ModuleFile> files;
    files.push_back(relr_module({0b1011}));  // bits 1 and 3: words 0x0 and 0x10
    auto image = link_modules(std::move(files));
    ASSERT_TRUE(image);
    EXPECT_EQ(word(*image, kMain + 0x0), kMain);
    EXPECT_EQ(word(*image, kMain + 0x8), 0x8u);
    EXPECT_EQ(word(*image, kMain + 0x10), kMain + 0x10);
    EXPECT_EQ(image->counts[0].relr, 2u);

    std::vector<ModuleFile> outside;
    // A bitmap-free address of 0x7FC asks for 8 bytes up to 0x804, past the 0x800-byte image.
    outside.push_back(relr_module({0x7FC}));
    EXPECT_EQ(link_error(std::move(outside)), "read of 8 bytes at 0x7fc is out of bounds");
}

// subsdk0's 0x10000000 bytes fill its slot exactly, so its image ends where subsdk1's begins;
// main, loaded first, is modules[0].
TEST(Lookups, GuestBytesAndModuleAt) {
    std::vector<ModuleFile> files;
    ModuleFile sub0 = module("subsdk0", {}, {}, 0x10000000);
    sub0.module.image[0x10] = 0x5A;
    files.push_back(std::move(sub0));
    files.push_back(module("subsdk1", {}, {}, 0x100));
    ModuleFile main = module("main");
    main.module.bss_size = 0x100;
    files.push_back(std::move(main));
    auto image = link_modules(std::move(files));
    ASSERT_TRUE(image) << image.error().message;
    const std::uint64_t sub0_base = 0x7200000000, sub1_base = 0x7210000000;

    auto bytes = guest_bytes(*image, sub0_base + 0x10, 4);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[0], 0x5A);
    EXPECT_EQ(bytes->data(), image->modules[1].module.image.data() + 0x10);  // borrowed, not copied
    EXPECT_TRUE(guest_bytes(*image, sub1_base - 4, 4));
    // A read that spans two touching images is refused rather than stitched together.
    EXPECT_FALSE(guest_bytes(*image, sub1_base - 4, 8));  // the two images touch, still none
    EXPECT_FALSE(guest_bytes(*image, sub1_base + 0x100, 1));
    // A length of ~0 wraps the end address, and the read is refused.
    EXPECT_FALSE(guest_bytes(*image, sub1_base, ~0ull));

    // main spans 0x100 image + 0x100 .bss = 0x200 bytes, so 0x180 is inside it and 0x200 is one
    // past.
    EXPECT_EQ(module_at(*image, kMain + 0x180), &image->modules[0]);  // inside .bss
    EXPECT_EQ(module_at(*image, kMain + 0x200), nullptr);
    EXPECT_EQ(module_at(*image, sub1_base), &image->modules[2]);
}

}  // namespace
}  // namespace vantorel::loader
