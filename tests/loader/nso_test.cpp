// The NSO0 reader on writer-built files: every error of the header, segment,
// LZ4, digest and order checks, and the MOD0 and dynamic-table parsing.
#include <gtest/gtest.h>

#include <string>

#include "loader/nso.hpp"
#include "synthetic.hpp"

namespace vantorel::loader {
namespace {

using namespace testing;
using fixtures::Bytes;
using fixtures::put_u32;

// A valid file: text holds the image with MOD0 and an empty dynamic table, ro and
// data are small segments after it (ro compressed, data hashed).
fixtures::NsoLayout valid_spec() {
    // Each segment is {bytes, memory offset, compressed, hashed}; text is a 0x1000-byte image at
    // 0, ro 0x80 bytes at 0x1000, data 0x40 bytes at 0x2000.
    fixtures::NsoLayout layout;
    SyntheticImage image;
    image.size = 0x1000;
    layout.segments[0] = {build_image(image), 0, true, true};
    layout.segments[1] = {Bytes(0x80, 0xAB), 0x1000, true, false};
    layout.segments[2] = {Bytes(0x40, 0xCD), 0x2000, false, true};
    layout.bss_size = 0x100;
    layout.version = 7;
    for (int i = 0; i < 32; ++i) layout.build_id[i] = std::uint8_t(i + 1);
    return layout;
}

std::string error_of(const Bytes& file) {
    auto module = parse_nso(file);
    return module ? std::string("<parsed>") : module.error().message;
}

TEST(ParseNso, ValidFileFillsTheHeaderFields) {
    auto module = parse_nso(fixtures::write_nso(valid_spec()));
    ASSERT_TRUE(module) << module.error().message;
    // Compression takes bits 0 and 1 (text, ro) and hashing bits 3 and 5 (text, data): 0x1 + 0x2 +
    // 0x8 + 0x20 = 0x2B.
    EXPECT_EQ(module->flags, 0x2Bu);  // text and ro compressed, text and data hashed
    EXPECT_EQ(module->version, 7u);
    EXPECT_EQ(module->build_id[0], 1);
    EXPECT_EQ(module->build_id[31], 32);
    EXPECT_EQ(module->bss_size, 0x100u);
    EXPECT_EQ(module->ro.offset, 0x1000u);
    EXPECT_EQ(module->ro.size, 0x80u);
    EXPECT_EQ(module->data.offset, 0x2000u);
    // The image ends with data at 0x2040, and image_size adds the 0x100 .bss, giving 0x2140.
    ASSERT_EQ(module->image.size(), 0x2040u);
    EXPECT_EQ(module->image[0x1000], 0xAB);
    EXPECT_EQ(module->image[0x1080], 0);  // the gap between ro and data reads as zero
    EXPECT_EQ(module->image[0x2000], 0xCD);
    EXPECT_EQ(image_size(*module), 0x2140u);
    EXPECT_TRUE(module->dynamic.empty());
    EXPECT_FALSE(module->soname);
}

// A header-only file passes the size check and then fails reading MOD0 at offset 4 of an empty
// text; one byte shorter, it gets the same message as a bad magic.
TEST(ParseNso, FileOf256BytesPassesTheSizeCheckAnd255DoesNot) {
    fixtures::NsoLayout empty;  // three empty segments: the file is the header alone
    Bytes file = fixtures::write_nso(empty);
    ASSERT_EQ(file.size(), 256u);
    EXPECT_EQ(error_of(file), "read of 4 bytes at 0x4 is out of bounds");
    file.pop_back();
    EXPECT_EQ(error_of(file), "not an NSO0 file");
    Bytes bad_magic = fixtures::write_nso(valid_spec());
    bad_magic[3] = '1';
    EXPECT_EQ(error_of(bad_magic), "not an NSO0 file");
}

TEST(ParseNso, HeaderAndSegmentErrors) {
    struct Case {
        const char* what;
        void (*edit)(Bytes&);
        const char* error;
    };
    const Case cases[] = {
        {"segment too large", [](Bytes& f) { put_u32(f, fixtures::nso_size(0), 0x40000001); },
         "segment 0 is too large (1073741825 bytes)"},
        {"largest segment passes the size check",
         [](Bytes& f) {
             // Exactly 1 GiB passes the size check; the uncompressed data then fails because its
             // stored size stays 0x40.
             put_u32(f, fixtures::nso_size(2), 0x40000000);
         },
         "segment 2: stored size differs from its size"},
        {"stored bytes past the end",
         [](Bytes& f) { put_u32(f, fixtures::nso_stored_size(1), 0x100000); },
         "segment 1 lies outside the file"},
        {"file offset past the end",
         [](Bytes& f) { put_u32(f, fixtures::nso_file_offset(2), 0xFFFFFFF0); },
         "segment 2 lies outside the file"},
        {"uncompressed stored size", [](Bytes& f) { put_u32(f, fixtures::nso_stored_size(2), 0x3F); },
         "segment 2: stored size differs from its size"},
        {"digest", [](Bytes& f) { f[fixtures::nso_digest(0) + 5] ^= 1; },
         "segment 0: SHA-256 mismatch"},
        {"decompressed short", [](Bytes& f) { put_u32(f, fixtures::nso_size(1), 0x81); },
         "segment 1: decompressed to 128 bytes, expected 129"},
        {"decompressed long", [](Bytes& f) { put_u32(f, fixtures::nso_size(1), 0x7F); },
         "segment 1: LZ4: provided output is too small for the decompressed data, actual 127, "
         "expected 128"},
        {"text not at zero", [](Bytes& f) { put_u32(f, fixtures::nso_memory_offset(0), 0x10); },
         "segments are not ordered text < ro < data from address 0"},
        {"ro before text end", [](Bytes& f) { put_u32(f, fixtures::nso_memory_offset(1), 0xFFF); },
         "segments are not ordered text < ro < data from address 0"},
        {"data before ro end", [](Bytes& f) { put_u32(f, fixtures::nso_memory_offset(2), 0x1000); },
         "segments are not ordered text < ro < data from address 0"},
    };
    // Each case edits a fresh valid file, so exactly one check fails at a time.
    for (const Case& c : cases) {
        Bytes file = fixtures::write_nso(valid_spec());
        c.edit(file);
        EXPECT_EQ(error_of(file), c.error) << c.what;
    }
}

TEST(ParseNso, NoMod0WhereTheModuleStartPoints) {
    fixtures::NsoLayout layout = valid_spec();
    // Changing one byte of the record's magic at the place the image's start points leaves no MOD0
    // there.
    layout.segments[0].bytes[kMod0 + 3] = '1';
    EXPECT_EQ(error_of(fixtures::write_nso(layout)), "no MOD0 header where the module start points");
}

// Data's digest is broken and text is moved off 0; the digest error wins, so every segment is
// decoded before the order is checked.
TEST(ParseNso, DecodeErrorOfALaterSegmentComesBeforeTheOrderError) {
    Bytes file = fixtures::write_nso(valid_spec());
    put_u32(file, fixtures::nso_memory_offset(0), 0x10);
    file[fixtures::nso_digest(2)] ^= 1;
    EXPECT_EQ(error_of(file), "segment 2: SHA-256 mismatch");
}

// Files whose text segment is one compressed LZ4 block of the given bytes.
TEST(ParseNso, Lz4DecoderErrors) {
    struct Case {
        Bytes block;
        std::uint32_t size;
        const char* error;
    };
    // Each block starts with a token whose high nibble counts literals: 5 declared but 2 present;
    // nothing at all; a match offset cut to one byte; literal length 15 with no extension byte;
    // offset 0; offset 2 with only one byte decoded; two literals into a one-byte output; one
    // literal where four bytes were expected.
    const Case cases[] = {
        {{0x50, 'a', 'b'}, 5, "segment 0: LZ4: literal is out of bounds of the input"},
        {{}, 1, "segment 0: LZ4: expected another byte, found none"},
        {{0x10, 'a', 0x01}, 8, "segment 0: LZ4: expected another byte, found none"},
        {{0xF0}, 20, "segment 0: LZ4: expected another byte, found none"},
        {{0x10, 'a', 0x00, 0x00}, 8, "segment 0: LZ4: 0 is not a valid match offset"},
        {{0x10, 'a', 0x02, 0x00}, 8,
         "segment 0: LZ4: the offset to copy is not contained in the decompressed buffer"},
        {{0x20, 'a', 'b'}, 1,
         "segment 0: LZ4: provided output is too small for the decompressed data, actual 1, "
         "expected 2"},
        {{0x10, 'a'}, 4, "segment 0: decompressed to 1 bytes, expected 4"},
    };
    for (const Case& c : cases) {
        fixtures::NsoLayout layout;
        Bytes file = fixtures::write_nso(layout);
        // The block goes right after the 256-byte header, hence file offset 0x100.
        file.insert(file.end(), c.block.begin(), c.block.end());
        // Flag 1 marks only text as compressed and not hashed, so no digest is checked and the LZ4
        // decoder is reached.
        put_u32(file, fixtures::kNsoFlags, 1);
        put_u32(file, fixtures::nso_file_offset(0), 0x100);
        put_u32(file, fixtures::nso_size(0), c.size);
        put_u32(file, fixtures::nso_stored_size(0), std::uint32_t(c.block.size()));
        EXPECT_EQ(error_of(file), c.error);
    }
}

TEST(ParseNso, ImageOverFourGibibytesIsRefused) {
    fixtures::NsoLayout layout = valid_spec();
    // 0xFFFFF000 + 0x2000 = 0x100001000 = 4294971392 bytes, past 4 GiB.
    layout.segments[2].memory_offset = 0xFFFFF000;
    layout.segments[2].hashed = false;
    layout.segments[2].bytes.assign(0x2000, 0);
    EXPECT_EQ(error_of(fixtures::write_nso(layout)),
              "module image is too large (4294971392 bytes, at most 4 GiB)");
    layout = valid_spec();
    // 0x2040 image bytes + 0xFFFFFFFF .bss = 4294975551, past 4 GiB although every field fits in
    // 32 bits.
    layout.bss_size = 0xFFFFFFFF;
    EXPECT_EQ(error_of(fixtures::write_nso(layout)),
              "module image is too large (4294975551 bytes, at most 4 GiB)");
}

// Wraps a built image as the text segment of an NSO file and parses it.
Result<NsoModule> parse_image(const SyntheticImage& layout) {
    return parse_nso(nso_of_image(build_image(layout)));
}

TEST(ParseMod0, FieldsAreOffsetsFromTheRecordAndMayBeNegative) {
    SyntheticImage layout;
    Bytes image = build_image(layout);
    // -0x10 from the record lands on 0, the start of the image, as the eh_frame_hdr_end check
    // expects.
    put_u32(image, kMod0 + 20, std::uint32_t(-0x10));  // eh_frame_hdr end, before the record
    put_u32(image, kMod0 + 24, 0x7FFFFFFF);            // module object
    auto mod0 = parse_mod0(image);
    ASSERT_TRUE(mod0);
    EXPECT_EQ(mod0->header, kMod0);
    EXPECT_EQ(mod0->dynamic, kDynamic);
    EXPECT_EQ(mod0->bss_end, 0x1000u);
    EXPECT_EQ(mod0->eh_frame_hdr_start, kMod0 + 0x20);
    EXPECT_EQ(mod0->eh_frame_hdr_end, 0u);
    EXPECT_EQ(mod0->module_object, kMod0 + 0x7FFFFFFF);
    // Offset 4 of the image locates the record; pointing it at 0xFFE makes the 4-byte magic read
    // run past the 0x1000-byte image.
    put_u32(image, 4, 0xFFE);
    EXPECT_EQ(parse_mod0(image).error().message, "read of 4 bytes at 0xffe is out of bounds");
}

TEST(ParseDynamic, NamesSymbolsAndRelocations) {
    SyntheticImage layout;
    // Each name sits at the offset given after it, one past the NUL of the name before; offset 100
    // of the second DT_NEEDED lies past DT_STRSZ and reads as "".
    Bytes names = strings({"libfoo", "self", "alpha", "beta"});  // offsets 1, 8, 13, 19
    layout.dynamic = {{dt::kNeeded, 1}, {dt::kStrTab, kStrtab}, {dt::kStrSz, names.size()},
                    {dt::kSymTab, kSymtab}, {dt::kSymEnt, 24}, {dt::kHash, kHash},
                    {dt::kSoname, 8}, {dt::kNeeded, 100}, {dt::kRela, kRela},
                    {dt::kRelaSz, 48}, {dt::kJmpRel, kRela + 48}, {dt::kPltRelSz, 25},
                    {dt::kRelrSz, 0x17}, {0x6FFFFEF5, 0}};
    // A SysV hash table of {1, 3} gives three symbols, the null one included.
    layout.blobs = {{kStrtab, names},
                  {kSymtab, concat({symbol_entry(0, 0, 0, 0, 0, 0),
                                    symbol_entry(13, 0x12, 0, 1, 0x40, 8),
                                    symbol_entry(19, 0x20, 2, 0, 0, 0)})},
                  {kHash, words32({1, 3})},
                  {kRela, concat({rela_entry(0x800, 1027, 0, 0x40), rela_entry(0x808, 257, 2, -8),
                                  rela_entry(0x810, 1026, 1, 0), rela_entry(0x818, 1026, 2, 0)})}};
    auto module = parse_image(layout);
    ASSERT_TRUE(module) << module.error().message;
    EXPECT_EQ(module->dynamic.size(), 14u);
    EXPECT_EQ(module->needed, (std::vector<std::string>{"libfoo", ""}));
    EXPECT_EQ(module->soname, "self");
    ASSERT_EQ(module->symbols.size(), 3u);
    EXPECT_EQ(module->symbols[1].name, "alpha");
    EXPECT_EQ(module->symbols[1].info, 0x12);
    EXPECT_EQ(module->symbols[1].section, 1);
    EXPECT_EQ(module->symbols[1].value, 0x40u);
    EXPECT_EQ(module->symbols[1].size, 8u);
    EXPECT_EQ(module->symbols[2].name, "beta");
    EXPECT_EQ(module->symbols[2].other, 2);
    // 48 bytes of RELA, then a JMPREL size of 25 reads two entries.
    ASSERT_EQ(module->relocations.size(), 4u);
    EXPECT_EQ(module->relocations[1].addend, -8);
    EXPECT_EQ(relocation_symbol(module->relocations[1]), 2u);
    EXPECT_EQ(relocation_type(module->relocations[3]), 1026u);
    // A DT_RELRSZ of 0x17 bytes gives 2 whole words; the last dynamic entry's tag is still kept
    // among the 14 entries.
    EXPECT_EQ(module->relr_words, 2u);
}

// With DT_STRSZ 4, offsets 4 and 1000 give "", and offset 1 stops at the table end as "bcd"
// although the NUL is at 5.
TEST(ParseDynamic, StringsAtOrPastTheTableEndAreEmptyAndUnterminatedNamesRunToIt) {
    SyntheticImage layout;
    layout.dynamic = {{dt::kStrTab, kStrtab}, {dt::kStrSz, 4}, {dt::kNeeded, 4},
                    {dt::kNeeded, 1000}, {dt::kNeeded, 1}, {dt::kSoname, 0}};
    layout.blobs = {{kStrtab, Bytes{'a', 'b', 'c', 'd', 'e', 0}}};
    auto module = parse_image(layout);
    ASSERT_TRUE(module) << module.error().message;
    EXPECT_EQ(module->needed, (std::vector<std::string>{"", "", "bcd"}));
    EXPECT_EQ(module->soname, "abcd");
}

TEST(ParseDynamic, InvalidUtf8InANameIsReplaced) {
    SyntheticImage layout;
    layout.dynamic = {{dt::kStrTab, kStrtab}, {dt::kStrSz, 8}, {dt::kSoname, 0}};
    layout.blobs = {{kStrtab, Bytes{'a', 0xFF, 'b', 0}}};
    auto module = parse_image(layout);
    ASSERT_TRUE(module);
    // The byte 0xFF is replaced by U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(module->soname, "a\xEF\xBF\xBD" "b");
}

TEST(ParseDynamic, SymbolCountFromTheHashTables) {
    Bytes symbols;
    for (int i = 0; i < 6; ++i) symbols = concat({symbols, symbol_entry(0, 0x12, 0, 1, i, 0)});
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> tables;
        Bytes hash;
        std::size_t count;
    };
    // GNU table: nbuckets, symoff, nbloom = 1, shift, one bloom word, buckets, chains.
    auto gnu = [](std::uint32_t symoff, std::initializer_list<std::uint32_t> buckets_and_chains,
                  std::uint32_t buckets) {
        return concat({words32({buckets, symoff, 1, 6}), words64({0}), words32(buckets_and_chains)});
    };
    // SysV: the chain count (the second word) is the symbol count. GNU: all-empty buckets leave
    // symoff; with symoff 2 and one bucket at 2, chain 4 (low bit clear) goes on and chain 5 (low
    // bit set) ends at symbol 3, giving 4 symbols.
    const Case cases[] = {
        {"SysV chain count", {{dt::kHash, kHash}}, words32({1, 4}), 4},
        {"SysV wins over GNU", {{dt::kGnuHash, kHash + 0x40}, {dt::kHash, kHash}}, words32({1, 2}), 2},
        {"GNU, all buckets empty", {{dt::kGnuHash, kHash}}, gnu(3, {0, 0}, 2), 3},
        {"GNU, chain ends at the second word", {{dt::kGnuHash, kHash}}, gnu(2, {2, 4, 5}, 1), 4},
        {"GNU, no buckets", {{dt::kGnuHash, kHash}}, gnu(5, {}, 0), 5},
    };
    for (const Case& c : cases) {
        SyntheticImage layout;
        layout.dynamic = {{dt::kSymTab, kSymtab}};
        layout.dynamic.insert(layout.dynamic.end(), c.tables.begin(), c.tables.end());
        // The second table at kHash + 0x40 only matters when DT_GNU_HASH points there, and then
        // SysV still wins.
        layout.blobs = {{kSymtab, symbols}, {kHash, c.hash}, {kHash + 0x40, words32({1, 5})}};
        auto module = parse_image(layout);
        ASSERT_TRUE(module) << c.what << ": " << module.error().message;
        EXPECT_EQ(module->symbols.size(), c.count) << c.what;
    }
}

TEST(ParseDynamic, Errors) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> dynamic;
        const char* error;
    };
    const Case cases[] = {
        {"string table past the image", {{dt::kStrTab, 0xF00}, {dt::kStrSz, 0x101}},
         "DT_STRTAB lies outside the image"},
        {"string table size overflows", {{dt::kStrTab, 0x10}, {dt::kStrSz, ~0ull}},
         "DT_STRTAB lies outside the image"},
        {"symbol entry size", {{dt::kSymTab, kSymtab}, {dt::kSymEnt, 16}, {dt::kHash, kHash}},
         "unexpected DT_SYMENT 16"},
        {"no hash table", {{dt::kSymTab, kSymtab}},
         "DT_SYMTAB without DT_HASH or DT_GNU_HASH: symbol count unknown"},
        {"symbols past the image", {{dt::kSymTab, 0xFF0}, {dt::kHash, kHash}},
         "read of 8 bytes at 0x1000 is out of bounds"},
        {"symbol whose name fits but not its info byte", {{dt::kSymTab, 0xFFC}, {dt::kHash, kHash}},
         "read of 2 bytes at 0x1000 is out of bounds"},
        {"relocations past the image", {{dt::kRela, 0xFF0}, {dt::kRelaSz, 24}},
         "read of 8 bytes at 0x1000 is out of bounds"},
    };
    for (const Case& c : cases) {
        SyntheticImage layout;
        layout.dynamic = c.dynamic;
        // Every case gets a SysV table of one symbol, so a symbol table is counted whenever
        // DT_HASH points here.
        layout.blobs = {{kHash, words32({1, 1})}};
        auto module = parse_image(layout);
        ASSERT_FALSE(module) << c.what;
        EXPECT_EQ(module.error().message, c.error) << c.what;
    }
}

TEST(ParseDynamic, WithoutTerminatorTheWalkFailsAtTheImageEnd) {
    SyntheticImage layout;
    // With no terminator, the walk keeps reading entries until the next one would start at the
    // image end.
    layout.terminate_dynamic = false;
    auto module = parse_image(layout);
    ASSERT_FALSE(module);
    EXPECT_EQ(module.error().message, "read of 8 bytes at 0x1000 is out of bounds");
}

TEST(ParseDynamic, WithoutSymbolTableRelocationsAreStillRead) {
    SyntheticImage layout;
    layout.dynamic = {{dt::kJmpRel, kRela}, {dt::kPltRelSz, 24}};
    // The symbol index 1 is not checked against the missing table while parsing.
    layout.blobs = {{kRela, rela_entry(0x800, 1026, 1, 0)}};
    auto module = parse_image(layout);
    ASSERT_TRUE(module);
    EXPECT_TRUE(module->symbols.empty());
    EXPECT_EQ(module->relocations.size(), 1u);
    EXPECT_EQ(module->relr_words, 0u);
}

TEST(ImageSize, ReachesTheMod0BssEndWhenThatLiesFurther) {
    SyntheticImage layout;
    // bss_end is relative to the record, so this lands at 0x3000, past image plus .bss, and
    // image_size takes the larger end.
    layout.bss_end = 0x3000 - std::int32_t(kMod0);
    auto module = parse_image(layout);
    ASSERT_TRUE(module);
    EXPECT_EQ(image_size(*module), 0x3000u);
}

}  // namespace
}  // namespace vantorel::loader
