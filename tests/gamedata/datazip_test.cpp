// The data.zip reader on archives from our writer and from Python's zipfile:
// every entry whole and by prefix, every message from a crafted archive, and the
// readings that follow the archive's fields literally.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "common/lz4.hpp"
#include "datazip_support.hpp"

namespace vantorel::gamedata {
namespace {

using namespace testing;

struct Expected {
    std::string name;
    Bytes data;
    bool stored = true;
    std::uint64_t first_chunk = 65536;  // what a chunked entry's first chunk decodes to
};

// Every entry reads back whole and by prefix, in directory order.
void expect_entries(const std::filesystem::path& path, const std::vector<Expected>& expected) {
    auto zip = read_central_directory(path);
    ASSERT_TRUE(zip) << zip.error().message;
    ASSERT_EQ(zip->entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ZipEntry entry = zip->entries[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(entry.name, e.name);
        EXPECT_EQ(entry.uncompressed_size, e.data.size());
        EXPECT_EQ(is_stored(entry), e.stored);
        auto whole = read_zip_entry(*zip, entry);
        ASSERT_TRUE(whole) << whole.error().message;
        EXPECT_TRUE(*whole == e.data);
        for (std::uint64_t n : {0ull, 1ull, 4ull, 65536ull, 200000ull}) {
            auto prefix = read_entry_prefix(*zip, entry, n);
            ASSERT_TRUE(prefix) << prefix.error().message;
            const std::uint64_t length = std::min<std::uint64_t>({n, e.data.size(), e.stored ? n : e.first_chunk});
            EXPECT_TRUE(*prefix == Bytes(e.data.begin(), e.data.begin() + std::ptrdiff_t(length))) << n;
        }
    }
}

std::vector<Expected> expected_of(const ZipLayout& layout) {
    std::vector<Expected> out;
    for (const ZipEntryLayout& e : layout.entries)
        out.push_back({e.name, e.data, e.storage == ZipStorage::stored || e.data.empty()});
    return out;
}

ZipLayout mixed_layout() {
    ZipLayout layout;
    layout.entries.push_back({.name = "empty.bin"});
    layout.entries.push_back({.name = "menu/title.txt", .data = bytes_of("Press start\n")});
    layout.entries.push_back({.name = "big.bin", .data = sample_bytes(150000, 1), .storage = ZipStorage::chunked});
    layout.entries.push_back({.name = "stored-big.bin", .data = sample_bytes(100000, 2)});
    layout.entries.push_back({.name = "wide.bin", .data = sample_bytes(3000, 3), .storage = ZipStorage::chunked,
                            .zip64 = true});
    layout.entries.push_back({.name = "menu/title.txt", .data = bytes_of("twice"), .zip64 = true,
                            .local_extra = bytes_of("local extra")});
    return layout;
}

TEST(ZipWriter, PythonReadsTheStoredEntriesBack) {
    ScratchDir dir;
    for (bool zip64_end : {false, true}) {
        ZipLayout layout;
        layout.zip64_end = zip64_end;
        layout.entries.push_back({.name = "a.txt", .data = bytes_of("alpha")});
        layout.entries.push_back({.name = "folder/b.bin", .data = sample_bytes(5000, 9), .zip64 = true});
        layout.entries.push_back({.name = "empty"});
        save(dir / "w.zip", write_zip(layout).bytes);
        std::ostringstream expected;
        for (const ZipEntryLayout& e : layout.entries) {
            std::string name_hex, data_hex;
            for (unsigned char c : e.name) name_hex += fmt::format("{:02x}", c);
            for (std::uint8_t b : e.data) data_hex += fmt::format("{:02x}", b);
            expected << name_hex << ' ' << e.data.size() << ' '
                     << fmt::format("{:08x}", vantorel::testing::crc32_of(e.data)) << ' ' << data_hex << '\n';
        }
        EXPECT_EQ(zip_tool({"read", (dir / "w.zip").string()}), expected.str()) << zip64_end;
    }
}

TEST(DataZip, ReadsEveryEntryWholeAndByPrefix) {
    ScratchDir dir;
    for (bool zip64_end : {false, true}) {
        ZipLayout layout = mixed_layout();
        layout.zip64_end = zip64_end;
        save(dir / "m.zip", write_zip(layout).bytes);
        expect_entries(dir / "m.zip", expected_of(layout));
    }
}

// The 150000-byte entry in three chunks whose later blocks reach back into the
// chunks before them.
TEST(DataZip, ChunksDecodeAgainstTheChunksBeforeThem) {
    const Bytes data = sample_bytes(150000, 1);
    const auto blocks = vantorel::testing::lz4_chunk_blocks(data);
    ASSERT_EQ(blocks.size(), 3u);
    // Alone, a later block does not decode: it refers back.
    auto alone = lz4_decode_block(blocks[1], 65536);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message, "the offset to copy is not contained in the decompressed buffer");
    auto decoded = decode_lz4_chunks(vantorel::testing::lz4_chunks(data), data.size());
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_TRUE(*decoded == data);
}

// The second chunk's first match starts in the first chunk and runs on into its
// own output.
TEST(DataZip, MatchCrossesAChunkBoundary) {
    Bytes raw{4, 0, 0, 0, 0x30, 'a', 'b', 'c', 6, 0, 0, 0, 0x15, 'X', 0x03, 0x00, 0x10, 'Z'};
    ScratchDir dir;
    ZipLayout layout;
    layout.entries.push_back({.name = "cross", .data = bytes_of("abcXbcXbcXbcXZ"), .storage = ZipStorage::chunked,
                            .raw_given = true, .raw = raw});
    save(dir / "c.zip", write_zip(layout).bytes);
    expect_entries(dir / "c.zip", {{"cross", bytes_of("abcXbcXbcXbcXZ"), false, 3}});
}

// Archives nobody here wrote: Python's zipfile with more than 65535 entries (a
// ZIP64 end record), with its ZIP64 threshold lowered (ZIP64 blocks holding some
// of the fields), and with a chunked entry whose directory size is the decoded one.
TEST(DataZip, ReadsArchivesPythonWrote) {
    ScratchDir dir;
    auto many = [](int count) {
        std::vector<Expected> out;
        for (int i = 0; i < count; ++i) {
            std::string text;
            for (int k = 0; k < i % 7 + 1; ++k) text += fmt::format("{}:", i);
            out.push_back({fmt::format("many/{:05d}.bin", i), bytes_of(text), true});
        }
        return out;
    };
    zip_tool({"write", (dir / "many.zip").string(), "--many", "70000"});
    {
        std::ifstream file(dir / "many.zip", std::ios::binary);
        Bytes tail(22);
        file.seekg(-22, std::ios::end);
        file.read(reinterpret_cast<char*>(tail.data()), 22);
        EXPECT_EQ(tail[10] | tail[11] << 8, 0xffff);  // the count is in the ZIP64 record only
    }
    expect_entries(dir / "many.zip", many(70000));

    const Bytes first = sample_bytes(300, 4), second = sample_bytes(40, 5);
    save(dir / "first", first);
    save(dir / "second", second);
    zip_tool({"write", (dir / "small64.zip").string(), "--zip64-limit", "100", "--stored",
              "first=" + (dir / "first").string(), "--stored", "second=" + (dir / "second").string(),
              "--many", "3"});
    std::vector<Expected> expected{{"first", first, true}, {"second", second, true}};
    for (Expected& e : many(3)) expected.push_back(e);
    expect_entries(dir / "small64.zip", expected);

    const Bytes data = sample_bytes(150000, 6);
    save(dir / "chunks", vantorel::testing::lz4_chunks(data));
    for (const char* limit : {"100", "2147483647"}) {
        zip_tool({"write", (dir / "chunked.zip").string(), "--zip64-limit", limit, "--stored",
                  "first=" + (dir / "first").string(), "--chunked",
                  "blob.bin=" + (dir / "chunks").string() + ":150000"});
        expect_entries(dir / "chunked.zip", {{"first", first, true}, {"blob.bin", data, false}});
    }
}

}  // namespace
}  // namespace vantorel::gamedata

namespace vantorel::gamedata {
namespace {

enum class Operation { open, whole, prefix };

// The outcome of one operation on the archive as text: "ok" or the error.
std::string outcome(const std::filesystem::path& path, Operation operation, std::size_t entry) {
    auto zip = read_central_directory(path);
    if (!zip) return zip.error().message;
    if (operation == Operation::open) return "ok";
    if (entry >= zip->entries.size()) return "no such entry";
    const ZipEntry e = zip->entries[entry];
    auto read = operation == Operation::whole ? read_zip_entry(*zip, e) : read_entry_prefix(*zip, e, 4);
    return read ? "ok" : read.error().message;
}

using Edit = std::function<void(ZipImage&)>;

// Two entries: a stored text and a chunked one whose raw data the case gives.
ZipImage two_entries(Bytes raw, std::uint64_t size) {
    ZipLayout layout;
    layout.entries.push_back({.name = "a.txt", .data = bytes_of("alpha")});
    ZipEntryLayout chunked{.name = "c.bin", .data = Bytes(size, 'c'), .storage = ZipStorage::chunked};
    chunked.raw_given = true;
    chunked.raw = std::move(raw);
    layout.entries.push_back(chunked);
    return write_zip(layout);
}

// A chunk: its length, then the block.
Bytes chunk(const Bytes& block) {
    Bytes out{std::uint8_t(block.size()), std::uint8_t(block.size() >> 8), 0, 0};
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A block of an optional literal 'x' and a match of `length` bytes at offset 1
// (at least 19), then the closing sequence.
Bytes run_block(bool literal, std::size_t length) {
    Bytes block{std::uint8_t(literal ? 0x1F : 0x0F)};
    if (literal) block.push_back('x');
    block.insert(block.end(), {0x01, 0x00});
    std::size_t rest = length - 19;
    for (; rest >= 255; rest -= 255) block.push_back(255);
    block.push_back(std::uint8_t(rest));
    block.push_back(0x00);
    return block;
}

TEST(DataZip, EveryMessageFromACraftedArchive) {
    struct Case {
        const char* what;
        std::function<Bytes()> archive;
        Operation operation;
        std::size_t entry;
        std::string expected;
    };
    auto edited = [](ZipImage image, Edit edit) {
        edit(image);
        return image.bytes;
    };
    auto plain = [] { return two_entries(chunk({0x50, 'c', 'c', 'c', 'c', 'c'}), 5); };
    // 65536 bytes, 65536 more, then a chunk one byte longer than the 18928 missing.
    const Bytes three_chunks = join({chunk(run_block(true, 65535)), chunk(run_block(false, 65536)),
                                     chunk(run_block(false, 18929))});
    const Case cases[] = {
        {"short file", [] { return Bytes(21, 0); }, Operation::open, 0, "no end of central directory"},
        {"no end record", [] { return Bytes(4000, 0x50); }, Operation::open, 0, "no end of central directory"},
        {"locator to no record",
         [&] {
             ZipLayout layout;
             layout.zip64_end = true;
             ZipImage image = write_zip(layout);
             put_le(image.bytes, image.zip64_end_record, 0x06064b51, 4);
             return image.bytes;
         },
         Operation::open, 0, "bad zip64 end of central directory"},
        {"locator past the end",
         [&] {
             ZipLayout layout;
             layout.zip64_end = true;
             ZipImage image = write_zip(layout);
             put_le(image.bytes, image.zip64_locator + 8, image.bytes.size() - 55, 8);
             return image.bytes;
         },
         Operation::open, 0, "failed to fill whole buffer"},
        {"second record's signature",
         [&] { return edited(plain(), [](ZipImage& z) { z.bytes[z.central_records[1]] = 'Q'; }); },
         Operation::open, 0, "bad central directory entry at 0x33"},
        {"count past the records",
         [&] { return edited(plain(), [](ZipImage& z) { put_le(z.bytes, z.end_record + 10, 3, 2); }); },
         Operation::open, 0, "bad central directory entry at 0x66"},
        {"name past the directory",
         [&] {
             return edited(plain(), [](ZipImage& z) { put_le(z.bytes, z.central_records[1] + 28, 12, 2); });
         },
         Operation::open, 0, "bad central directory entry at 0x33"},
        {"extra past the directory",
         [&] { return edited(plain(), [](ZipImage& z) { put_le(z.bytes, z.central_records[0] + 30, 0x80, 2); }); },
         Operation::open, 0, "bad central directory entry at 0x0"},
        {"directory past the end",
         [&] { return edited(plain(), [](ZipImage& z) { put_le(z.bytes, z.end_record + 12, 0x10000, 4); }); },
         Operation::open, 0, "failed to fill whole buffer"},
        {"local header",
         [&] { return edited(plain(), [](ZipImage& z) { z.bytes[z.local_headers[1] + 1] = 0; }); },
         Operation::whole, 1, "c.bin: bad local header"},
        {"local header past the end",
         [&] {
             return edited(plain(), [](ZipImage& z) { put_le(z.bytes, z.central_records[0] + 42, z.bytes.size() - 10, 4); });
         },
         Operation::prefix, 0, "failed to fill whole buffer"},
        {"stored data past the end",
         [&] {
             return edited(plain(), [](ZipImage& z) {
                 put_le(z.bytes, z.central_records[0] + 20, 0x100000, 4);
                 put_le(z.bytes, z.central_records[0] + 24, 0x100000, 4);
             });
         },
         Operation::whole, 0, "failed to fill whole buffer"},
        {"chunk length", [] { return two_entries({3, 0}, 5).bytes; }, Operation::whole, 1,
         "c.bin: chunk length past the entry"},
        {"chunk past the entry", [] { return two_entries({0x00, 0x01, 0, 0, 0x50, 'c'}, 5).bytes; },
         Operation::whole, 1, "c.bin: chunk of 0x100 bytes past the entry"},
        {"second chunk length",
         [] { return two_entries(join({chunk({0x10, 'c'}), Bytes{1, 0}}), 5).bytes; }, Operation::whole, 1,
         "c.bin: chunk length past the entry"},
        {"empty chunk", [] { return two_entries(join({chunk({0x10, 'c'}), chunk({0x00})}), 5).bytes; },
         Operation::whole, 1, "c.bin: empty chunk at 0x6"},
        {"zero-length chunk", [] { return two_entries(join({chunk({})}), 5).bytes; }, Operation::whole, 1,
         "c.bin: LZ4 at 0x0: expected another byte, found none"},
        {"chunk beyond the size", [] { return two_entries(chunk({0x60, 'c', 'c', 'c', 'c', 'c', 'c'}), 5).bytes; },
         Operation::whole, 1,
         "c.bin: LZ4 at 0x0: provided output is too small for the decompressed data, actual 5, expected 6"},
        {"third chunk's limit", [&] { return two_entries(three_chunks, 150000).bytes; }, Operation::whole, 1,
         "c.bin: LZ4 at 0x213: provided output is too small for the decompressed data, actual 18928, "
         "expected 18929"},
        {"bad block", [] { return two_entries(join({chunk({0x10, 'c'}), chunk({0x10, 'c', 0, 0})}), 5).bytes; },
         Operation::whole, 1, "c.bin: LZ4 at 0x6: 0 is not a valid match offset"},
        {"prefix: no chunk length", [] { return two_entries({3, 0}, 5).bytes; }, Operation::prefix, 1,
         "c.bin: first chunk past the entry"},
        {"prefix: chunk past the entry", [] { return two_entries({0x07, 0, 0, 0, 0x50, 'c', 'c'}, 5).bytes; },
         Operation::prefix, 1, "c.bin: first chunk past the entry"},
        {"prefix: bad block", [] { return two_entries(chunk({0x50, 'c'}), 5).bytes; }, Operation::prefix, 1,
         "c.bin: literal is out of bounds of the input"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        save(dir / "case.zip", c.archive());
        EXPECT_EQ(outcome(dir / "case.zip", c.operation, c.entry), c.expected) << c.what;
    }
    EXPECT_EQ(outcome(dir / "missing.zip", Operation::open, 0), "No such file or directory (os error 2)");
    EXPECT_EQ(outcome(dir.path(), Operation::open, 0), "Is a directory (os error 21)");
}

// The fields are taken literally: the end record nearest the end wins, the
// ZIP64 record replaces the end record, the sizes alone say stored or chunked, and
// ZIP64 blocks give what their record's 32-bit fields ask for, as far as they hold.
TEST(DataZip, ReadingsThatFollowTheFieldsLiterally) {
    ScratchDir dir;
    // The opened archive; a failure to open shows as an empty one.
    auto open = [&](const Bytes& bytes) {
        save(dir / "p.zip", bytes);
        auto zip = read_central_directory(dir / "p.zip");
        EXPECT_TRUE(zip) << zip.error().message;
        return zip ? std::move(*zip) : DataZip{};
    };
    ZipLayout one;
    one.entries.push_back({.name = "a.txt", .data = bytes_of("alpha")});

    // A 65535-byte comment opens; an end record inside it, nearer the end, wins.
    ZipLayout commented = one;
    commented.comment = Bytes(65535, '#');
    EXPECT_EQ(open(write_zip(commented).bytes).entries.size(), 1u);
    ZipImage fake = write_zip(commented);
    std::fill(fake.bytes.end() - 100, fake.bytes.end() - 78, 0);
    put_le(fake.bytes, fake.bytes.size() - 100, 0x06054b50, 4);
    EXPECT_EQ(open(fake.bytes).entries.size(), 0u);

    // The ZIP64 record's values stand, whatever the end record holds.
    ZipLayout wide = one;
    wide.zip64_end = true;
    ZipImage lying = write_zip(wide);
    put_le(lying.bytes, lying.end_record + 10, 7, 2);
    put_le(lying.bytes, lying.end_record + 12, 3, 4);
    EXPECT_EQ(open(lying.bytes).entries.size(), 1u);

    // Equal sizes under the deflate method are stored; different ones under the
    // stored method are chunked.
    ZipLayout methods;
    methods.entries.push_back({.name = "deflated", .data = bytes_of("plain"), .method = 8});
    methods.entries.push_back({.name = "stored", .data = bytes_of("chunked chunked chunked"),
                               .storage = ZipStorage::chunked, .method = 0});
    DataZip zip = open(write_zip(methods).bytes);
    ASSERT_EQ(zip.entries.size(), 2u);
    EXPECT_EQ(read_zip_entry(zip, zip.entries[0]), bytes_of("plain"));
    EXPECT_EQ(read_zip_entry(zip, zip.entries[1]), bytes_of("chunked chunked chunked"));

    // Invalid UTF-8 in a name becomes U+FFFD.
    ZipLayout odd;
    odd.entries.push_back({.name = "bad\xff\xc3name", .data = bytes_of("x")});
    EXPECT_EQ(open(write_zip(odd).bytes).entries[0].name, "bad\uFFFD\uFFFDname");

    // ZIP64 blocks: sizes and offset all ones. A block with the uncompressed size
    // alone; a second block replacing the first; a block whose stated size runs past
    // the extra field (read as far as the field goes); an unknown block skipped.
    auto block = [](std::initializer_list<std::uint64_t> values, std::uint16_t stated) {
        Bytes b{0x01, 0x00, std::uint8_t(stated), std::uint8_t(stated >> 8)};
        for (std::uint64_t v : values)
            for (int i = 0; i < 8; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
        return b;
    };
    struct Zip64Case {
        const char* what;
        Bytes extra;
        ZipEntry expected;
    };
    const std::uint64_t ones = 0xffffffff;
    const Zip64Case cases[] = {
        {"uncompressed only", block({5}, 8), {"a.txt", ones, ones, 5}},
        {"all three", block({5, 5, 0}, 24), {"a.txt", 0, 5, 5}},
        {"later block wins", join({block({9, 9, 9}, 24), block({5, 5, 0}, 24)}), {"a.txt", 0, 5, 5}},
        {"overrunning block", block({5, 6}, 40), {"a.txt", ones, 6, 5}},
        {"other tags skipped", join({Bytes{0x99, 0x99, 2, 0, 'z', 'z'}, block({5, 7}, 16)}), {"a.txt", ones, 7, 5}},
        {"header alone", Bytes{0x01, 0x00, 8, 0}, {"a.txt", ones, ones, ones}},
    };
    for (const Zip64Case& c : cases) {
        ZipLayout layout = one;
        layout.entries[0].extra = c.extra;
        ZipImage image = write_zip(layout);
        for (std::size_t field : {20, 24, 42}) put_le(image.bytes, image.central_records[0] + field, ones, 4);
        auto entries = open(image.bytes).entries;
        ASSERT_EQ(entries.size(), 1u) << c.what;
        EXPECT_EQ(entries[0].uncompressed_size, c.expected.uncompressed_size) << c.what;
        EXPECT_EQ(entries[0].compressed_size, c.expected.compressed_size) << c.what;
        EXPECT_EQ(entries[0].offset, c.expected.offset) << c.what;
    }

    // The last record's comment may run past the directory; a record after it may not.
    ZipLayout pair = one;
    pair.entries.push_back({.name = "b.txt", .data = bytes_of("beta")});
    ZipImage long_comment = write_zip(pair);
    put_le(long_comment.bytes, long_comment.central_records[1] + 32, 500, 2);
    EXPECT_EQ(open(long_comment.bytes).entries.size(), 2u);
    put_le(long_comment.bytes, long_comment.central_records[1] + 32, 0, 2);
    put_le(long_comment.bytes, long_comment.central_records[0] + 32, 52, 2);
    save(dir / "p.zip", long_comment.bytes);
    EXPECT_EQ(read_central_directory(dir / "p.zip").error().message, "bad central directory entry at 0x67");

    // The prefix of a chunked entry is at most its first chunk; of a stored entry,
    // at most the entry.
    ZipLayout short_ones;
    short_ones.entries.push_back({.name = "two", .data = bytes_of("xyz!"), .storage = ZipStorage::chunked,
                                  .raw_given = true, .raw = join({chunk({0x20, 'x', 'y'}), chunk({0x20, 'z', '!'})})});
    short_ones.entries.push_back({.name = "three", .data = bytes_of("abc")});
    zip = open(write_zip(short_ones).bytes);
    ASSERT_EQ(zip.entries.size(), 2u);
    EXPECT_EQ(read_entry_prefix(zip, zip.entries[0], 4), bytes_of("xy"));
    EXPECT_EQ(read_entry_prefix(zip, zip.entries[1], 4), bytes_of("abc"));
}

}  // namespace
}  // namespace vantorel::gamedata
