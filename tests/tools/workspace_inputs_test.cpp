// What `recompile` reads besides the exefs: the repository root, the probe list
// and the launcher's icon turned into a resource file.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tools/icon_resource.hpp"
#include "tools/probes.hpp"
#include "tools/repository.hpp"

namespace vantorel::tools {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder under the system temporary folder, named from the process id and
// the test name so that no two tests share one. Any leftover is removed before the folder is
// created, and TearDown removes it again.
class TempTree : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("vantorel-tree-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Makes `at` look like a repository root: the marker is the file crates/runtime/Cargo.toml,
    // written with a one-line package table.
    fs::path make_repository(const fs::path& at) {
        fs::create_directories(at / "crates" / "runtime");
        std::ofstream(at / "crates" / "runtime" / "Cargo.toml") << "[package]\n";
        return at;
    }

    fs::path root_;
};

TEST_F(TempTree, RepositoryRootSearch) {
    fs::path repo = make_repository(root_ / "repo");
    fs::path other = make_repository(root_ / "other");
    // The program path lies under repo/target/release and the current folder under other/a/b/c, so
    // both starting points have a repository several levels above them; outside has none.
    fs::create_directories(repo / "target" / "release");
    fs::create_directories(other / "a" / "b" / "c");
    fs::path outside = root_ / "outside";
    fs::create_directories(outside / "bin");

    // Through the program's own path, from anywhere.
    EXPECT_EQ(*find_repository_root_from(repo / "target/release/vantorel-tools", outside), repo);
    // Through the current folder, several levels deep.
    EXPECT_EQ(*find_repository_root_from(outside / "bin/vantorel-tools", other / "a/b/c"), other);
    // Both inside repositories: the program's wins.
    EXPECT_EQ(*find_repository_root_from(repo / "target/release/vantorel-tools", other / "a"),
              repo);

    // A folder named Cargo.toml is no marker: the search goes on upward.
    fs::path nested = root_ / "repo" / "inner";
    // create_directories makes Cargo.toml itself a folder, so inner has crates/runtime but no
    // manifest file, and the lookup from inner/x is expected to end at repo.
    fs::create_directories(nested / "crates" / "runtime" / "Cargo.toml");
    EXPECT_EQ(has_runtime_manifest(nested / "x"), repo);

    // Neither outside/bin nor outside lies in any repository, so the result is an error whose
    // message names the program path and the current folder.
    auto missing = find_repository_root_from(outside / "bin/vantorel-tools", outside);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              (outside / "bin/vantorel-tools").string() + ": neither it nor the folder it runs in (" +
                  outside.string() +
                  ") is inside Vantorel's repository (no crates/runtime above them): run it "
                  "from the repository");
}

// Backslashes become forward slashes and the leading verbatim prefix is dropped, even when it
// appears twice. A verbatim UNC path keeps UNC as its first component, and a path that already
// uses forward slashes is left unchanged.
TEST(CargoPathText, ForwardSlashesWithoutVerbatimPrefix) {
    EXPECT_EQ(cargo_path_text("\\\\?\\C:\\src\\repo\\crates\\runtime"), "C:/src/repo/crates/runtime");
    EXPECT_EQ(cargo_path_text("D:\\repo\\crates\\vantorel"), "D:/repo/crates/vantorel");
    EXPECT_EQ(cargo_path_text("\\\\?\\\\\\?\\C:\\x"), "C:/x");
    EXPECT_EQ(cargo_path_text("\\\\?\\UNC\\server\\share\\repo"), "UNC/server/share/repo");
    EXPECT_EQ(cargo_path_text("/home/me/repo/crates/runtime"), "/home/me/repo/crates/runtime");
}

TEST(Probes, ParsesLines) {
    // The lines before the last are the valid ones of the second parse, so the failure comes from
    // 0X7 alone, and its message begins with that line as written.
    auto probes = parse_probes(
        "# a comment line\n"
        "\n"
        "   \t\n"
        "7100001234 boost_start\n"
        "0x0x10\ttwo  words # comment\r\n"
        "0X7 odd\n"  // "0X" is not a prefix: X is an invalid digit
    );
    ASSERT_FALSE(probes);
    EXPECT_EQ(probes.error().message, "0X7 odd: invalid digit found in string");

    // Numbers are hexadecimal with or without a lowercase 0x, which may repeat as in 0x0x10, and
    // may have a leading plus or leading zeros. The name runs to the first '#', is trimmed at both
    // ends including a CRLF's carriage return, and keeps its inner spaces.
    probes = parse_probes("7100001234 boost_start\n0x0x10\ttwo  words # comment\r\n"
                          "0000000000000000007 leading#zeros\n+ff plus");
    ASSERT_TRUE(probes) << probes.error().message;
    EXPECT_EQ(*probes, (std::vector<Probe>{{0x7100001234, "boost_start"},
                                           {0x10, "two  words"},
                                           {7, "leading"},
                                           {0xff, "plus"}}));
    EXPECT_TRUE(parse_probes("")->empty());
    EXPECT_TRUE(parse_probes("# only\n#comments")->empty());
}

TEST(Probes, ErrorTexts) {
    struct Case { const char* text; const char* error; };
    // A number alone, even before a comment, is a probe without a name, and only that error quotes
    // just the number. A bare 0x or plus leaves no digits, a minus sign is an invalid digit, and
    // 17 hexadecimal digits exceed 64 bits.
    const Case cases[] = {
        {"7100001234\n", "probe without a name: 7100001234"},
        {"  0x10   # no name\n", "probe without a name: 0x10"},
        {"0x name", "0x name: cannot parse integer from empty string"},
        {"-5 name", "-5 name: invalid digit found in string"},
        {"+ name", "+ name: invalid digit found in string"},
        {"10000000000000000 name", "10000000000000000 name: number too large to fit in target type"},
    };
    for (const Case& c : cases) {
        auto probes = parse_probes(c.text);
        ASSERT_FALSE(probes) << c.text;
        EXPECT_EQ(probes.error().message, c.error);
    }
}

TEST(Probes, EntryText) {
    // Each entry is a tuple of the address in 0x-prefixed hexadecimal without padding (0 gives
    // 0x0) and the name quoted with its quotes and backslashes escaped, followed by a comma and a
    // space.
    EXPECT_EQ(write_probe_entry({0x7100001234, "boost"}),
              "(0x7100001234, \"boost\".to_string()), ");
    EXPECT_EQ(write_probe_entry({0, "say \"hi\" \\ now"}),
              "(0x0, \"say \\\"hi\\\" \\\\ now\".to_string()), ");
}

// Builds an icon file: a 6-byte header (reserved 0, type 1, image count), one 16-byte entry per
// image (width and height 16, 32, ..., 32 bits per pixel, size, offset), then the images back to
// back. Two images of 3 and 5 bytes get offsets 6 + 2 * 16 = 38 and 41.
std::vector<std::uint8_t> icon_file(std::vector<std::vector<std::uint8_t>> images) {
    std::vector<std::uint8_t> file{0, 0, 1, 0, std::uint8_t(images.size()), 0};
    std::uint32_t offset = std::uint32_t(6 + 16 * images.size());
    for (std::size_t k = 0; k < images.size(); ++k) {
        std::uint32_t size = std::uint32_t(images[k].size());
        std::uint8_t entry[16] = {std::uint8_t(16 * (k + 1)), std::uint8_t(16 * (k + 1)), 0, 0, 1, 0, 32, 0,
                                  std::uint8_t(size), std::uint8_t(size >> 8), 0, 0,
                                  std::uint8_t(offset), std::uint8_t(offset >> 8), 0, 0};
        file.insert(file.end(), entry, entry + 16);
        offset += size;
    }
    for (const auto& image : images) file.insert(file.end(), image.begin(), image.end());
    return file;
}

TEST(IconResource, Layout) {
    // An empty directory: the opening entry and a group of 6 bytes padded to 8.
    std::vector<std::uint8_t> empty{0, 0, 1, 0, 0, 0};
    auto res = build_icon_resource("icon.ico", empty);
    ASSERT_TRUE(res);
    // 72 = 32 for the empty opening entry + 32 for the group entry's header + 8 for its padded
    // data.
    EXPECT_EQ(res->size(), 72u);

    auto two = icon_file({{1, 2, 3}, {4, 5, 6, 7, 8}});
    res = build_icon_resource("icon.ico", two);
    ASSERT_TRUE(res);
    std::vector<std::uint8_t> expected = write_res_entry(0, 0, 0, {});
    for (std::uint16_t k = 0; k < 2; ++k) {
        std::vector<std::uint8_t> image = k == 0 ? std::vector<std::uint8_t>{1, 2, 3}
                                                 : std::vector<std::uint8_t>{4, 5, 6, 7, 8};
        // Each image becomes an entry of type 3, named 1, 2, ... in file order, with memory flags
        // 0x1010.
        auto entry = write_res_entry(3, std::uint16_t(k + 1), 0x1010, image);
        expected.insert(expected.end(), entry.begin(), entry.end());
    }
    std::vector<std::uint8_t> group{0, 0, 1, 0, 2, 0};
    for (std::uint16_t k = 0; k < 2; ++k) {
        // A group entry copies the first 12 bytes of the image's directory entry and replaces the
        // 4-byte offset with the 2-byte name of that image's entry.
        group.insert(group.end(), two.begin() + 6 + 16 * k, two.begin() + 6 + 16 * k + 12);
        group.push_back(std::uint8_t(k + 1));
        group.push_back(0);
    }
    auto group_entry = write_res_entry(14, 1, 0x1030, group);
    expected.insert(expected.end(), group_entry.begin(), group_entry.end());
    EXPECT_EQ(*res, expected);

    // Odd image size: the data size keeps it, padding follows.
    auto entry = write_res_entry(3, 1, 0x1010, std::vector<std::uint8_t>{9, 9, 9});
    // Three data bytes after a 32-byte header, padded to 4, give 36 bytes. Byte 0 is the data size
    // (3, not 4), byte 4 is the header size, and bytes 8 to 11 give type 3 after a 0xffff mark.
    ASSERT_EQ(entry.size(), 36u);
    EXPECT_EQ(entry[0], 3);
    EXPECT_EQ(entry[4], 32);
    EXPECT_EQ((std::vector<std::uint8_t>(entry.begin() + 8, entry.begin() + 12)),
              (std::vector<std::uint8_t>{0xff, 0xff, 3, 0}));
    EXPECT_EQ(entry[35], 0);
}

TEST(IconResource, ErrorTexts) {
    auto error_of = [](std::vector<std::uint8_t> bytes) {
        auto res = build_icon_resource("icons/icon.ico", bytes);
        return res ? std::string("no error") : res.error().message;
    };
    // Fewer than 6 bytes, or a type other than 1, is not an icon file; a count of 2 with no
    // entries after it is a cut directory, and dropping the last byte makes the second image end
    // past the file.
    EXPECT_EQ(error_of({0, 0, 1, 0}), "icons/icon.ico: not an icon file");
    EXPECT_EQ(error_of({0, 0, 1, 0, 0}), "icons/icon.ico: not an icon file");
    EXPECT_EQ(error_of({0, 0, 2, 0, 0, 0}), "icons/icon.ico: not an icon file");
    EXPECT_EQ(error_of({0, 0, 1, 0, 2, 0}), "icons/icon.ico: icon directory cut short");
    auto cut = icon_file({{1, 2, 3}, {4, 5, 6, 7, 8}});
    cut.pop_back();
    EXPECT_EQ(error_of(cut), "icons/icon.ico: icon image cut short");
}

}  // namespace
}  // namespace vantorel::tools
