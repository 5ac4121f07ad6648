// `datazip-find` end to end: golden standard output and error over archives from
// the test writer, pattern errors before any archive is opened, and --out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "zip_writer.hpp"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

// Copies each character of `text` into one byte of the result, with no terminator added; the
// archive entries below are built from string literals this way.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The text with every occurrence of `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes just past the inserted `to`, so a `to` that contains `from` is not
    // replaced again. For example, replaced("/t/a /t/b", "/t", "{dir}") gives "{dir}/a {dir}/b".
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Reads a golden file from the source tree's tests/tools/golden folder, so the expected text is
// compared against the file kept with the sources, not against a copy in the build tree.
std::string golden(const std::string& name) {
    return vantorel::testing::file_text(fs::path(VANTOREL_SOURCE_DIR) / "tests/tools/golden" / name);
}

// An entry with only its name and data set; every other layout field keeps its default, unlike
// `chunked`, which also sets the storage.
ZipEntryLayout stored(std::string name, std::string_view data) {
    return {.name = std::move(name), .data = bytes_of(data)};
}

// An entry written with chunked storage, so the tool has to decode chunks rather than read the
// bytes as they are.
ZipEntryLayout chunked(std::string name, Bytes data) {
    return {.name = std::move(name), .data = std::move(data), .storage = ZipStorage::chunked};
}

// Each test gets a fresh ScratchDir holding first.zip, second.zip and third.zip, so a test that
// writes files or archives cannot affect another.
class DatazipFind : public ::testing::Test {
protected:
    void SetUp() override {
        ZipLayout first;
        // The entries here are listed in archive order, and the golden output follows that order.
        // The data of twenty.txt is filled in just below.
        first.entries = {
            stored("aaaa.txt", "aaaa"),
            stored("twenty.txt", ""),
            stored("escapes.bin", "header: line\n\xe9 end, more"),
            stored("text-MZ", "0X4d5a and MZ"),
            stored("empty", ""),
        };
        std::string twenty;
        // "zz." twenty times gives 60 bytes, so the pattern "zz" matches at offsets 0, 3, 6 and
        // onward up to 57.
        for (int i = 0; i < 20; ++i) twenty += "zz.";
        first.entries[1].data = bytes_of(twenty);
        // A chunked entry whose raw bytes are set by hand through raw_given instead of being left
        // to the writer.
        ZipEntryLayout broken = chunked("broken.bin", Bytes(10, 'b'));
        broken.raw_given = true;
        broken.raw = {0x09, 0, 0, 0, 0x10};
        // Inserting at index 3 puts broken.bin between escapes.bin and text-MZ, so the golden
        // output shows how the entries after it are handled.
        first.entries.insert(first.entries.begin() + 3, broken);
        save(dir_ / "first.zip", write_zip(first).bytes);

        ZipLayout second;
        // A 100000-byte chunked entry holding none of the searched patterns.
        second.entries = {stored("nothing.txt", "nothing here"), chunked("chunked.bin", Bytes(100000, 'n'))};
        save(dir_ / "second.zip", write_zip(second).bytes);

        ZipLayout third;
        // Two entries, one of them empty, for the empty-pattern test.
        third.entries = {stored("empty", ""), stored("abc", "abc")};
        save(dir_ / "third.zip", write_zip(third).bytes);
    }

    // Runs the tools binary's datazip-find subcommand, then rewrites the scratch folder's path as
    // {dir} in both streams. Without that, the golden text would depend on where the scratch
    // folder was made.
    ProgramRun find(std::vector<std::string> args) {
        std::vector<std::string> argv{tools_binary(), "datazip-find"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProgramRun run = run_program(argv);
        run.out = replaced(run.out, dir_.path().string(), "{dir}");
        run.err = replaced(run.err, dir_.path().string(), "{dir}");
        return run;
    }

    // Only builds the path inside the scratch folder. The file need not exist, which is how
    // missing.zip and the never-made output folder are named.
    std::string zip(const std::string& name) const { return (dir_ / name).string(); }

    ScratchDir dir_;
};

TEST_F(DatazipFind, ReportsMatchesAndSummariesOverArchivesInOrder) {
    // "aa" and "zz" are searched as text. The last three patterns differ only in the case of the
    // prefix or of a hex digit, and text-MZ holds the characters "0X4d5a", so the golden output
    // shows which spellings are read as hex.
    ProgramRun run = find({"--zip", zip("first.zip"), "--zip", zip("second.zip"), "--context", "4", "aa", "zz",
                           "0x0ae9", "0x4d5A", "0X4d5a"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, golden("datazip_find.out"));
    EXPECT_EQ(run.err, golden("datazip_find.err"));
}

TEST_F(DatazipFind, EmptyPatternMatchesEveryOffsetOfEveryEntry) {
    // "0x" with no digits is an empty pattern. The context of 18446744073709551615, the largest
    // 64-bit unsigned value, must be accepted without overflowing.
    ProgramRun run = find({"--zip", zip("third.zip"), "--context", "18446744073709551615", "0x"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, golden("datazip_find_empty.out"));
    // Both entries count as matched, including the empty one, so an empty pattern matches at
    // offset 0 even of an entry with no bytes.
    EXPECT_EQ(run.err, "{dir}/third.zip: 2 entries (0.0 GiB) searched, 2 with a match\n");
}

TEST_F(DatazipFind, BadHexPatternsFailBeforeAnyArchiveIsOpened) {
    struct Case {
        std::string pattern;
        std::string error;
    };
    // One pattern per failure: an odd digit count, a non-hex character, a sign character, and
    // non-ASCII bytes after the prefix.
    const Case cases[] = {
        {"0x123", "error: 0x123: an odd number of hex digits\n"},
        {"0x1g", "error: 0x1g: invalid digit found in string\n"},
        {"0x+a", "error: 0x+a: invalid digit found in string\n"},
        {"0x\xc3\xa9", "error: 0x\xc3\xa9: invalid digit found in string\n"},
    };
    for (const Case& c : cases) {
        // "aa" comes first and is valid, and missing.zip does not exist, so the expected error
        // shows that every pattern is checked before any archive is opened.
        ProgramRun run = find({"--zip", zip("missing.zip"), "--out", zip("never"), "aa", c.pattern});
        EXPECT_EQ(run.exit_code, 2) << c.pattern;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.error);
        // The pattern check also runs before --out would make its folder.
        EXPECT_FALSE(fs::exists(dir_ / "never"));
    }
    // An archive that cannot be opened fails the command after the ones before it.
    ProgramRun run = find({"--zip", zip("third.zip"), "--zip", zip("missing.zip"), "abc"});
    EXPECT_EQ(run.exit_code, 2);
    // third.zip is searched and its summary printed before missing.zip fails, and the failure
    // still sets exit code 2. Only the entry "abc" matches, at offset 0.
    EXPECT_EQ(run.out, "{dir}/third.zip abc +0x0 abc: abc\n");
    EXPECT_EQ(run.err,
              "{dir}/third.zip: 2 entries (0.0 GiB) searched, 1 with a match\n"
              "error: No such file or directory (os error 2)\n");
}

TEST_F(DatazipFind, OutCopiesMatchingEntriesInsideTheFolderOnly) {
    Bytes blob;
    // 150000 bytes: where i % 251 < 120 the byte is one of 'a' to 'g', and elsewhere it is the low
    // byte of i * 31. This gives the chunked entry text that compresses well and bytes that do
    // not.
    for (int i = 0; i < 150000; ++i) blob.push_back(std::uint8_t(i % 251 < 120 ? 'a' + i % 7 : i * 31));
    ZipLayout layout;
    // Besides the chunked blob, the archive has names that climb out with "..", an absolute name,
    // a folder name, a name with an embedded NUL, and a second entry named blob.bin.
    layout.entries = {chunked("blob.bin", blob), stored("../x", "x"), stored("/abs", "x"),
                    stored("dir/", ""), stored(std::string("nul\0name", 8), "x"),
                    stored("a/../../y", "x"), stored("blob.bin", "second copy wins")};
    save(dir_ / "out.zip", write_zip(layout).bytes);
    // Neither copies nor copies/deeper exists yet, so --out has to create both levels.
    const fs::path out = dir_ / "copies/deeper";
    // The empty pattern "0x" matches every entry, so every entry is a candidate for copying.
    ProgramRun run = find({"--zip", zip("out.zip"), "--out", out.string(), "0x"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> names;
    // The whole scratch folder is listed recursively, so a copy that escaped the output folder
    // would show up in the names.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
        names.push_back(fs::relative(entry.path(), dir_.path()).string());
    std::sort(names.begin(), names.end());
    // Only blob.bin was written. No escaping or absolute name landed anywhere, and "dir/" made no
    // folder.
    EXPECT_EQ(names, (std::vector<std::string>{"copies", "copies/deeper", "copies/deeper/blob.bin", "first.zip",
                                               "out.zip", "second.zip", "third.zip"}));
    // The later entry named blob.bin overwrote the earlier one's copy.
    EXPECT_EQ(vantorel::testing::file_text(out / "blob.bin"), "second copy wins");

    // The chunked entry alone, byte-exactly.
    layout.entries.resize(1);
    save(dir_ / "out.zip", write_zip(layout).bytes);
    run = find({"--zip", zip("out.zip"), "--out", out.string(), "0x"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The copy is compared byte for byte with the data given to the writer, so the chunked storage
    // must have been decoded exactly.
    EXPECT_EQ(vantorel::testing::file_text(out / "blob.bin"), std::string(blob.begin(), blob.end()));

    // Folders of a name are not made: the copy fails the command.
    layout.entries = {stored("missing/inner.bin", "x")};
    save(dir_ / "out.zip", write_zip(layout).bytes);
    // The entry's data "x" matches, so the tool tries to write copies/deeper/missing/inner.bin
    // inside a subfolder that does not exist.
    run = find({"--zip", zip("out.zip"), "--out", out.string(), "x"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "error: No such file or directory (os error 2)\n");

    // An output folder that cannot be made fails before any archive is read.
    run = find({"--zip", zip("out.zip"), "--out", zip("out.zip") + "/sub", "x"});
    EXPECT_EQ(run.exit_code, 2);
    // Nothing is printed because the output folder fails before out.zip is searched.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: Not a directory (os error 20)\n");
}

}  // namespace
}  // namespace vantorel::testing
