// Archives whose offsets, sizes and counts lie near 2^32, 2^62 and 2^64 - 1: each
// gives a clear error (or reads what exists) without a large allocation or a hang.
// In the release build each runs in a child process whose address space is capped
// at 1 GiB; under AddressSanitizer (which reserves far more) they run in process.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "datazip_support.hpp"
#include "limited_child.hpp"

namespace vantorel::gamedata {
namespace {

using namespace testing;
using vantorel::testing::in_limited_child;
using vantorel::testing::kLimitedChild;

// Opens the archive and reads every entry by prefix and whole; the outcome of
// each step as one line of text.
std::string read_everything(const std::filesystem::path& path) {
    // When the directory can't be read the result is just the open error, so a case that breaks
    // opening never reaches the per-entry reads.
    auto zip = read_central_directory(path);
    if (!zip) return "open: " + zip.error().message;
    std::string out = fmt::format("open: {} entries", zip->entries.size());
    for (const ZipEntry& entry : zip->entries) {
        auto prefix = read_entry_prefix(*zip, entry, 4);
        // The 4-byte prefix is read before the whole entry, so each entry tests both paths: a bad
        // size can fail one and not the other, as the stored-sizes cases expect.
        out += fmt::format("; prefix: {}", prefix ? fmt::format("{} bytes", prefix->size()) : prefix.error().message);
        auto whole = read_zip_entry(*zip, entry);
        out += fmt::format("; whole: {}", whole ? fmt::format("{} bytes", whole->size()) : whole.error().message);
    }
    return out;
}

// A named edit, applied to a fresh copy of the base archive, and the exact text read_everything
// must then produce.
struct Hostile {
    std::string what;
    std::function<void(ZipImage&)> edit;
    std::string expected;
};

// Two ZIP64 entries behind a ZIP64 end record: a.txt holds 5 bytes and c.bin holds 2000 chunked
// bytes. Both names are 5 characters long, which zip64_value depends on.
ZipImage base_archive() {
    ZipLayout layout;
    layout.zip64_end = true;
    layout.entries.push_back({.name = "a.txt", .data = bytes_of("alpha"), .zip64 = true});
    layout.entries.push_back({.name = "c.bin", .data = sample_bytes(2000, 1), .storage = ZipStorage::chunked,
                            .zip64 = true});
    return write_zip(layout);
}

// Where the three 64-bit values of entry i's ZIP64 block lie.
std::size_t zip64_value(const ZipImage& z, int entry, int value) {
    const std::size_t name_length = 5;
    // The central record's 46-byte fixed part, then the name, then the 4-byte extra-field header,
    // then 8 bytes per value; for entry 1 and kOffset that is record + 46 + 5 + 4 + 16 = record +
    // 71.
    return z.central_records[std::size_t(entry)] + 46 + name_length + 4 + 8 * std::size_t(value);
}
constexpr int kUncompressed = 0, kCompressed = 1, kOffset = 2;

std::vector<Hostile> hostile_cases() {
    const std::string eof(kEndOfFileText);
    const std::string good_a = "prefix: 4 bytes; whole: 5 bytes";
    const std::string good_c = "prefix: 4 bytes; whole: 2000 bytes";
    std::vector<Hostile> cases;
    // Values just below and at 2^32, at 2^62, at 2^64 - 1 and 20 below it, where adding an offset
    // or size can wrap; each value yields eight cases.
    for (std::uint64_t big : {std::uint64_t(0xffffffff), std::uint64_t(1) << 32, std::uint64_t(1) << 62,
                              ~std::uint64_t(0), ~std::uint64_t(0) - 20}) {
        const std::string at = fmt::format(" {:#x}", big);
        // Offsets 40 and 48 in the ZIP64 end record hold the directory's size and offset, offset 8
        // in the locator holds the record's own offset, and offset 32 holds the entry count.
        cases.push_back({"directory size" + at,
                         [big](ZipImage& z) { put_le(z.bytes, z.zip64_end_record + 40, big, 8); }, "open: " + eof});
        cases.push_back({"directory offset" + at,
                         [big](ZipImage& z) { put_le(z.bytes, z.zip64_end_record + 48, big, 8); }, "open: " + eof});
        cases.push_back({"ZIP64 record offset" + at,
                         [big](ZipImage& z) { put_le(z.bytes, z.zip64_locator + 8, big, 8); }, "open: " + eof});
        // Only two records exist, so a huge count makes the reader fail on the bytes after them
        // instead of allocating for the count.
        cases.push_back({"entry count" + at,
                         [big](ZipImage& z) { put_le(z.bytes, z.zip64_end_record + 32, big, 8); },
                         "open: bad central directory entry at 0x9e"});
        cases.push_back({"stored sizes" + at,
                         [big](ZipImage& z) {
                             // a.txt's prefix still reads, because it needs only the first bytes,
                             // while its whole read runs past the file; c.bin is untouched.
                             put_le(z.bytes, zip64_value(z, 0, kUncompressed), big, 8);
                             put_le(z.bytes, zip64_value(z, 0, kCompressed), big, 8);
                         },
                         "open: 2 entries; prefix: 4 bytes; whole: " + eof + "; " + good_c});
        cases.push_back({"chunked size" + at,
                         [big](ZipImage& z) { put_le(z.bytes, zip64_value(z, 1, kUncompressed), big, 8); },
                         "open: 2 entries; " + good_a + "; prefix: 4 bytes; whole: c.bin: chunk length past the entry"});
        cases.push_back({"chunked raw size" + at,
                         [big](ZipImage& z) { put_le(z.bytes, zip64_value(z, 1, kCompressed), big, 8); },
                         "open: 2 entries; " + good_a + "; prefix: " + eof + "; whole: " + eof});
        cases.push_back({"local header offset" + at,
                         [big](ZipImage& z) { put_le(z.bytes, zip64_value(z, 1, kOffset), big, 8); },
                         "open: 2 entries; " + good_a + "; prefix: " + eof + "; whole: " + eof});
    }
    // Zeroing the locator's first 4 bytes hides the ZIP64 records, so the plain end record is
    // used; its offset 12 holds the 32-bit directory size.
    cases.push_back({"32-bit directory size and offset",
                     [](ZipImage& z) {
                         std::fill(z.bytes.begin() + std::ptrdiff_t(z.zip64_locator),
                                   z.bytes.begin() + std::ptrdiff_t(z.zip64_locator + 4), 0);
                         put_le(z.bytes, z.end_record + 12, 0xfffffff0, 4);
                     },
                     "open: " + eof});
    cases.push_back({"local name and extra lengths",
                     [](ZipImage& z) {
                         // Offsets 26 and 28 of a local header hold the name and extra lengths; at
                         // their maximum, c.bin's data starts past the end of the file.
                         put_le(z.bytes, z.local_headers[1] + 26, 0xffff, 2);
                         put_le(z.bytes, z.local_headers[1] + 28, 0xffff, 2);
                     },
                     "open: 2 entries; " + good_a + "; prefix: " + eof + "; whole: " + eof});
    return cases;
}

TEST(HostileZip, ClearErrorsWithoutLargeAllocations) {
    // Confirms the cap is really in force, so the cases below prove they stay under it.
    if (kLimitedChild) {
        // The cap holds: an allocation of 2 GiB fails in the child.
        EXPECT_EQ(in_limited_child([] { return std::to_string(std::vector<char>(std::size_t(2) << 30).size()); }),
                  "exception: std::bad_alloc");
    }
    ScratchDir dir;
    int index = 0;
    for (const Hostile& c : hostile_cases()) {
        // A fresh archive for each case, so one edit never carries into the next.
        ZipImage image = base_archive();
        c.edit(image);
        const auto path = dir / fmt::format("hostile-{}.zip", index++);
        save(path, image.bytes);
        // Run once in process and, where possible, again in the capped child; the output must
        // match exactly and is tagged with the case name.
        EXPECT_EQ(read_everything(path), c.expected) << c.what;
        if (kLimitedChild) {
            EXPECT_EQ(in_limited_child([&] { return read_everything(path); }), c.expected) << c.what;
        }
    }
}

}  // namespace
}  // namespace vantorel::gamedata
