// The unwind-table readers on hand-made tables, and on the fixture modules against
// llvm-dwarfdump-19.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "analysis/unwind.hpp"
#include "loader/nso.hpp"
#include "run_program.hpp"

namespace vantorel::analysis {
namespace {

// A little-endian byte image written front to back.
struct Bytes {
    // Bytes in write order; here() is the offset the next byte will get.
    std::vector<std::uint8_t> data;
    std::uint64_t here() const { return data.size(); }
    void u8(std::uint64_t v) { data.push_back(std::uint8_t(v)); }
    void u16(std::uint64_t v) { for (int i = 0; i < 2; ++i) u8(v >> (8 * i)); }
    void u32(std::uint64_t v) { for (int i = 0; i < 4; ++i) u8(v >> (8 * i)); }
    void u64(std::uint64_t v) { for (int i = 0; i < 8; ++i) u8(v >> (8 * i)); }
    // Seven bits per byte, lowest first, with the high bit set while more follow: 300 gives 0xac
    // 0x02.
    void uleb(std::uint64_t v) {
        do {
            u8((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
            v >>= 7;
        } while (v != 0);
    }
    // Stops once the remaining bits are all copies of bit 6. For example, -8 is the single byte
    // 0x78, while 64 needs 0xc0 0x00.
    void sleb(std::int64_t v) {
        for (;;) {
            const std::uint8_t byte = v & 0x7f;
            v >>= 7;
            const bool done = (v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40));
            u8(byte | (done ? 0 : 0x80));
            if (done) return;
        }
    }
    // Overwrites four already-written bytes, lowest first; at + 4 must not pass the end.
    void patch_u32(std::uint64_t at, std::uint64_t v) {
        for (int i = 0; i < 4; ++i) data[at + i] = std::uint8_t(v >> (8 * i));
    }
    // Grows with zeros, or truncates when given a smaller size.
    void pad_to(std::uint64_t size) { data.resize(size, 0); }
};

struct Function {
    // An lsda of 0 means the function has none.
    std::uint64_t start, length, lsda = 0;
};

// The default encodings are the DWARF pointer encodings pcrel|sdata4 (0x1b) and
// indirect|pcrel|sdata4 (0x9b). An id of 0 marks a CIE, so a non-zero id makes the entry at `cie`
// no CIE.
struct CieShape {
    std::string augmentation = "zR";
    std::uint8_t fde_encoding = 0x1b;
    std::uint8_t lsda_encoding = 0x1b;
    std::uint8_t personality_encoding = 0x9b;
    std::uint32_t id = 0;
};

// An image with an .eh_frame_hdr at 0 whose table lists `table_starts` (one per
// function; FDEs are written with the functions' own starts), one CIE and the
// FDEs after it. Functions lie at 0x1000 and above.
struct Tables {
    Bytes image;
    // The offset of each function's FDE, in the order of the functions.
    std::vector<std::uint64_t> fde_positions;
    std::uint64_t cie = 0;
};

Tables make_tables(const std::vector<Function>& functions, const CieShape& shape = {},
                   std::vector<std::uint64_t> table_starts = {}) {
    // Table starts that differ from the functions' starts make the search table disagree with its
    // FDEs.
    if (table_starts.empty()) {
        for (const Function& f : functions) table_starts.push_back(f.start);
    }
    Tables t;
    Bytes& b = t.image;
    // .eh_frame_hdr: version 1, eh_frame pointer pcrel sdata4, count udata4,
    // table datarel sdata4.
    b.u8(1); b.u8(0x1b); b.u8(0x03); b.u8(0x3b);
    // The header is 12 bytes followed by 8 table bytes per function, so the CIE lands at 12 + 8n.
    const std::uint64_t eh_frame_pointer = b.here();
    b.u32(0);
    b.u32(functions.size());
    const std::uint64_t table = b.here();
    for (std::size_t i = 0; i < functions.size(); ++i) { b.u32(0); b.u32(0); }
    // CIE.
    t.cie = b.here();
    // The pc-relative pointer counts from its own field at offset 4. With one function the CIE is
    // at 20, so 16 is stored.
    b.patch_u32(eh_frame_pointer, t.cie - eh_frame_pointer);
    b.u32(0);  // length, patched below
    b.u32(shape.id);
    // CIE version, then the augmentation string with its terminator, then code alignment 4, data
    // alignment -8 and return register 30.
    b.u8(1);
    for (char c : shape.augmentation) b.u8(std::uint8_t(c));
    b.u8(0);
    b.uleb(4); b.sleb(-8); b.u8(30);
    // The data after 'z' is its ULEB length, then one entry per letter in letter order. 'P' writes
    // its encoding and a 4-byte personality pointer.
    if (!shape.augmentation.empty() && shape.augmentation[0] == 'z') {
        Bytes data;
        for (char c : shape.augmentation.substr(1)) {
            if (c == 'P') { data.u8(shape.personality_encoding); data.u32(0x10); }
            if (c == 'L') data.u8(shape.lsda_encoding);
            if (c == 'R') data.u8(shape.fde_encoding);
        }
        b.uleb(data.data.size());
        b.data.insert(b.data.end(), data.data.begin(), data.data.end());
    }
    // The length excludes its own four bytes.
    b.patch_u32(t.cie, b.here() - t.cie - 4);
    // FDEs: pc-relative sdata4 start, sdata4 range, then the LSDA pointer.
    for (std::size_t i = 0; i < functions.size(); ++i) {
        const Function& f = functions[i];
        const std::uint64_t fde = b.here();
        t.fde_positions.push_back(fde);
        b.u32(0);
        // The CIE pointer is the distance from this field back to the CIE.
        b.u32(b.here() - t.cie);
        const std::uint64_t start_field = b.here();
        // The start is pc-relative from its own field, truncated to 32 bits: a function at 0x1000
        // with the field at 0x30 stores 0xfd0.
        b.u32(std::uint32_t(f.start - start_field));
        b.u32(std::uint32_t(f.length));
        if (shape.augmentation.find('L') != std::string::npos) {
            b.uleb(4);
            const std::uint64_t lsda_field = b.here();
            // The LSDA pointer is pc-relative from its field, and 0 marks a function without one.
            b.u32(f.lsda == 0 ? 0 : std::uint32_t(f.lsda - lsda_field));
        } else {
            b.uleb(0);
        }
        b.patch_u32(fde, b.here() - fde - 4);
        // Each table pair holds the start (datarel from the header at 0, so absolute) and the
        // FDE's offset.
        b.patch_u32(table + 8 * i, table_starts[i]);
        b.patch_u32(table + 8 * i + 4, fde);
    }
    // At least 0x2000 bytes, so addresses from 0x1000 up to 0x2000 are inside the image.
    b.pad_to(std::max<std::uint64_t>(b.here(), 0x2000));
    return t;
}

TEST(ParseEhFrame, ListsFunctionsInTableOrder) {
    // The last two share start 0x1040; both are kept, in table order.
    const Tables t = make_tables({{0x1000, 0x40}, {0x1040, 0x20}, {0x1040, 0x8}});
    auto entries = parse_eh_frame(t.image.data, 0);
    ASSERT_TRUE(entries) << entries.error().message;
    const std::vector<FdeEntry> expected{{std::nullopt, 0x1000, 0x40}, {std::nullopt, 0x1040, 0x20},
                                         {std::nullopt, 0x1040, 0x8}};
    EXPECT_EQ(*entries, expected);
}

TEST(ParseEhFrame, LsdaOnlyWhenDeclaredAndNotZero) {
    // With "zPLR" the first LSDA comes back as the absolute 0x1800, and the second's zero pointer
    // gives none.
    CieShape with_lsda{.augmentation = "zPLR"};
    auto entries = parse_eh_frame(make_tables({{0x1000, 0x40, 0x1800}, {0x1040, 4, 0}}, with_lsda).image.data, 0);
    ASSERT_TRUE(entries) << entries.error().message;
    EXPECT_EQ((*entries)[0].lsda, std::optional<std::uint64_t>(0x1800));
    EXPECT_EQ((*entries)[1].lsda, std::nullopt);

    // With the omit encoding 0xff there is no LSDA, although the FDE's augmentation data still
    // holds four bytes.
    CieShape omitted{.augmentation = "zPLR", .lsda_encoding = 0xff};
    Tables t = make_tables({{0x1000, 0x40}}, omitted);
    entries = parse_eh_frame(t.image.data, 0);
    ASSERT_TRUE(entries) << entries.error().message;
    EXPECT_EQ((*entries)[0].lsda, std::nullopt);
}

TEST(ParseEhFrame, Errors) {
    // Each case builds tables, optionally damages them, and names the exact error expected.
    struct Case {
        const char* what;
        Tables tables;
        std::function<void(Tables&)> damage;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({"version", make_tables({{0x1000, 4}}), [](Tables& t) { t.image.data[0] = 2; },
                     "eh_frame_hdr version 2"});
    // Byte 3 is the table's encoding; 0xff omits the table.
    cases.push_back({"no table", make_tables({{0x1000, 4}}), [](Tables& t) { t.image.data[3] = 0xff; },
                     "eh_frame_hdr has no search table"});
    // The message names the first start that is lower than the one before it.
    cases.push_back({"not sorted", make_tables({{0x1040, 4}, {0x1000, 4}}), nullptr,
                     "eh_frame_hdr table is not sorted at 0x1000"});
    {
        Tables t = make_tables({{0x1000, 4}});
        const auto f = t.fde_positions[0];
        cases.push_back({"fde length 0", t, [f](Tables& t) { t.image.patch_u32(f, 0); },
                         fmt::format("FDE at {:#x} has length 0x0", f)});
        // 0xffffffff is the DWARF marker for a 64-bit length.
        cases.push_back({"fde length 64-bit", t, [f](Tables& t) { t.image.patch_u32(f, 0xffffffff); },
                         fmt::format("FDE at {:#x} has length 0xffffffff", f)});
        // A CIE pointer of 0 marks a CIE.
        cases.push_back({"a cie", t, [f](Tables& t) { t.image.patch_u32(f + 4, 0); },
                         fmt::format("{:#x} is a CIE, not an FDE", f)});
        // Same layout as t, so the FDE is again at f.
        cases.push_back({"start differs", make_tables({{0x1000, 4}}, {}, {0x1004}), nullptr,
                         fmt::format("FDE at {:#x} starts at 0x1000, the table says 0x1004", f)});
        // Cutting the image at f + 6 leaves the CIE pointer at f + 4 only two bytes, so that read
        // fails.
        cases.push_back({"past the end", t, [f](Tables& t) { t.image.data.resize(f + 6); },
                         fmt::format("unwind table read at {:#x} is out of bounds", f + 4)});
    }
    {
        Tables t = make_tables({{0x1000, 4}}, CieShape{.id = 7});
        cases.push_back({"no cie", t, nullptr, fmt::format("no CIE at {:#x}", t.cie)});
        Tables u = make_tables({{0x1000, 4}}, CieShape{.augmentation = "zRX"});
        cases.push_back({"augmentation", u, nullptr, fmt::format("CIE at {:#x}: unknown augmentation zRX", u.cie)});
        Tables v = make_tables({{0x1000, 4}}, CieShape{.augmentation = "zPLR", .personality_encoding = 0xff});
        // CIE layout: length 0-3, id 4-7, version 8, "zPLR" 9-12, terminator 13, alignments and
        // return register 14-16, data length 17, personality encoding 18. The pointer read with
        // 0xff is therefore at cie + 19.
        cases.push_back({"personality omitted", v, nullptr,
                         fmt::format("pointer encoding 0xff at {:#x} is not supported", v.cie + 19)});
    }
    for (Case& c : cases) {
        if (c.damage) c.damage(c.tables);
        auto result = parse_eh_frame(c.tables.image.data, 0);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().message, c.expected) << c.what;
    }
}

// Hand layout: the table entry (0x1000, 0x30), a CIE at 0x20 of length 12, padded to 0x30. Then an
// FDE of length 20 whose CIE pointer is 0x34 - 0x20, followed by an 8-byte start and range.
TEST(ParseEhFrame, NonAugmentedCieKeepsAbsoluteStarts) {
    // Augmentation "" leaves the FDE encoding at 8-byte absolute.
    Bytes b;
    b.u8(1); b.u8(0x1b); b.u8(0x03); b.u8(0x3b);
    b.u32(0); b.u32(1); b.u32(0x1000); b.u32(0x30);
    b.pad_to(0x20);
    b.u32(12); b.u32(0); b.u8(3); b.u8(0); b.uleb(4); b.sleb(-8); b.uleb(30); b.pad_to(0x30);
    b.u32(20); b.u32(0x34 - 0x20); b.u64(0x1000); b.u64(0x44);
    b.pad_to(0x2000);
    auto entries = parse_eh_frame(b.data, 0);
    ASSERT_TRUE(entries) << entries.error().message;
    EXPECT_EQ(*entries, (std::vector<FdeEntry>{{std::nullopt, 0x1000, 0x44}}));
}

TEST(ReadEncoded, FormatsAndApplications) {
    Bytes b;
    b.u32(0xfffffff0);                                                  // 0: sdata4 -16
    for (int i = 0; i < 10; ++i) b.u8(0xff);                            // 4: over-long ULEB
    b.u8(0x01);
    b.u32(0x10);                                                        // 15: textrel value
    b.u32(0);                                                           // 19: textrel zero
    std::span<const std::uint8_t> image(b.data);

    Cursor c{image, 0};
    EXPECT_EQ(read_encoded(c, 0x9b, 0).value(), std::uint64_t(-16));  // indirect ignored, pcrel at 0
    Cursor l{image, 4};
    // Ten 0xff bytes and 0x01 read as all ones and consume 11 bytes, leaving the cursor at 15.
    EXPECT_EQ(read_encoded(l, 0x01, 0).value(), ~std::uint64_t(0));
    EXPECT_EQ(l.position, 15u);
    Cursor t{image, 15};
    // textrel (0x23) is rejected for a non-zero value but reads as 0 for a zero value.
    auto textrel = read_encoded(t, 0x23, 0);
    ASSERT_FALSE(textrel);
    EXPECT_EQ(textrel.error().message, "pointer encoding 0x23 at 0xf is not supported");
    Cursor z{image, 19};
    EXPECT_EQ(read_encoded(z, 0x23, 0).value(), 0u);
    Cursor d{image, 15};
    // datarel (0x33) adds the base: 0x10 + 0x100 = 0x110.
    EXPECT_EQ(read_encoded(d, 0x33, 0x100).value(), 0x110u);
    Cursor unsupported{image, 0};
    EXPECT_EQ(read_encoded(unsupported, 0x05, 0).error().message,
              "pointer encoding 0x05 at 0x0 is not supported");
    Cursor end{image, 21};
    // The image is 23 bytes, so a 4-byte read at 21 runs past the end.
    EXPECT_EQ(read_encoded(end, 0x03, 0).error().message, "unwind table read at 0x15 is out of bounds");
}

// An LSDA at 0x100 of a function at 0x1000 with the given call sites
// (start, length, landing pad) in `encoding`.
std::vector<std::uint8_t> lsda_image(std::uint8_t encoding, const std::vector<std::array<std::uint64_t, 3>>& sites,
                                     std::int64_t length_change = 0) {
    // Each call site is its three values followed by action 0. Values are ULEB for encoding 0x01
    // and four bytes otherwise.
    Bytes sites_bytes;
    for (const auto& s : sites) {
        for (std::uint64_t v : s) {
            if (encoding == 0x01) sites_bytes.uleb(v); else sites_bytes.u32(v);
        }
        sites_bytes.uleb(0);
    }
    Bytes b;
    b.pad_to(0x100);
    b.u8(0xff);                // LPStart omitted
    b.u8(0x9b); b.uleb(0x20);  // type table offset, skipped
    b.u8(encoding);
    // length_change moves the declared table length: -1 makes the last site overrun it, and +4
    // makes it reach past the image.
    b.uleb(sites_bytes.data.size() + length_change);
    b.data.insert(b.data.end(), sites_bytes.data.begin(), sites_bytes.data.end());
    return b.data;
}

TEST(ParseLsda, LandingPadsFromTheFunctionStart) {
    // Pads 0x40, none, 0x40 again and 0x30 come back distinct, ascending and offset by the
    // function start: 0x1030 and 0x1040.
    const std::vector<std::array<std::uint64_t, 3>> sites{{0, 8, 0x40}, {8, 4, 0}, {12, 4, 0x40}, {16, 4, 0x30}};
    for (std::uint8_t encoding : {std::uint8_t(0x01), std::uint8_t(0x03)}) {
        auto pads = parse_lsda(lsda_image(encoding, sites), 0x1000, 0x100);
        ASSERT_TRUE(pads) << pads.error().message;
        EXPECT_EQ(*pads, (std::vector<std::uint64_t>{0x1030, 0x1040}));
    }
}

TEST(ParseLsda, Errors) {
    // The pc-relative call-site encoding 0x1b is rejected.
    auto applied = parse_lsda(lsda_image(0x1b, {{0, 8, 0x40}}), 0x1000, 0x100);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, "LSDA at 0x100: call-site encoding 0x1b is not supported");
    auto overrun = parse_lsda(lsda_image(0x03, {{0, 8, 0x40}}, -1), 0x1000, 0x100);
    ASSERT_FALSE(overrun);
    EXPECT_EQ(overrun.error().message, "LSDA at 0x100: call-site table overruns its length");
    auto short_image = parse_lsda(lsda_image(0x03, {{0, 8, 0x40}}, 4), 0x1000, 0x100);
    ASSERT_FALSE(short_image);
    // Only the message's ending is checked.
    EXPECT_NE(short_image.error().message.find("is out of bounds"), std::string::npos);
}

// --- the fixture modules --------------------------------------------------------

loader::NsoModule fixture(const char* name) {
    // A module that fails to parse records a failed expectation and yields an empty module.
    std::ifstream in(std::string(VANTOREL_FIXTURES_DIR "/example/") + name, std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    auto module = loader::parse_nso(file);
    EXPECT_TRUE(module) << name;
    return module ? *module : loader::NsoModule{};
}

// The FDE ranges that llvm-dwarfdump finds by walking .eh_frame of the shared object.
std::set<std::pair<std::uint64_t, std::uint64_t>> dwarfdump_ranges(const char* name) {
    const auto run = testing::run_program(
        {"llvm-dwarfdump-19", "--eh-frame", std::string(VANTOREL_FIXTURES_DIR "/elf/") + name + ".so"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Takes each "pc=start...end" pair and stores it as (start, end - start).
    static const std::regex fde(R"(FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.\.([0-9a-f]+))");
    std::set<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), fde); it != std::sregex_iterator(); ++it) {
        const std::uint64_t start = std::stoull((*it)[1], nullptr, 16);
        ranges.insert({start, std::stoull((*it)[2], nullptr, 16) - start});
    }
    return ranges;
}

TEST(FixtureUnwindTables, SameRangesAsLlvmDwarfdump) {
    for (const char* name : {"main", "subsdk0", "sdk"}) {
        const loader::NsoModule module = fixture(name);
        auto entries = parse_eh_frame(module.image, module.mod0.eh_frame_hdr_start);
        ASSERT_TRUE(entries) << name << ": " << entries.error().message;
        std::set<std::pair<std::uint64_t, std::uint64_t>> ours;
        for (const FdeEntry& e : *entries) ours.insert({e.start, e.length});
        // An equal size shows that no (start, length) pair repeats in the parsed entries.
        EXPECT_EQ(ours.size(), entries->size()) << name;
        const auto theirs = dwarfdump_ranges(name);
        // An empty set here would mean the regex found no FDE lines.
        EXPECT_FALSE(theirs.empty()) << name;
        EXPECT_EQ(ours, theirs) << name;
    }
}

TEST(FixtureUnwindTables, LandingPadsOfTheGuardedFunctions) {
    const loader::NsoModule module = fixture("subsdk0");
    auto entries = parse_eh_frame(module.image, module.mod0.eh_frame_hdr_start);
    ASSERT_TRUE(entries) << entries.error().message;
    std::vector<std::size_t> pad_counts;
    for (const FdeEntry& e : *entries) {
        if (!e.lsda) continue;
        auto pads = parse_lsda(module.image, e.start, *e.lsda);
        ASSERT_TRUE(pads) << pads.error().message;
        for (std::uint64_t pad : *pads) {
            // Each pad must lie strictly after the start and before the end of its function.
            EXPECT_GT(pad, e.start);
            EXPECT_LT(pad, e.start + e.length);
        }
        pad_counts.push_back(pads->size());
    }
    // guarded_sum: one catch-all landing pad. guarded_scale: clang-14 gives it seven
    // call sites, five with landing pads, one pad named twice: four distinct pads.
    std::sort(pad_counts.begin(), pad_counts.end());
    EXPECT_EQ(pad_counts, (std::vector<std::size_t>{1, 4}));
}

}  // namespace
}  // namespace vantorel::analysis
