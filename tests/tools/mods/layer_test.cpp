// Layer folders: what a written layer holds, the staging folder, the swap into
// place, and a failure injected into each step.
#include <cerrno>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "mods_support.hpp"
#include "scratch_dir.hpp"
#include "tools/mods/build_mods.hpp"
#include "tools/mods/layer.hpp"

namespace vantorel::tools::mods {
namespace {
namespace fs = std::filesystem;
using testing::file_text;
using testing::folder_tree;
using testing::ScratchDir;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The layer holds an about text, a build cvar text and two entries. b1 is listed first but sorts
// after a2.
Layer sample_layer(std::string about = "A layer") {
    return Layer{std::move(about), "{\n}\n", {{"b1", bytes("one")}, {"a2", bytes("two")}}};
}

// The message that io_error gives for an errno value. The tests expect it after a path and a
// colon.
std::string io_text(int errnum) { return io_error(errnum).message; }

// about.txt gets a newline after the about text. The build cvar file and the entries folder are
// written even when they are empty, and no staging folder is left behind.
TEST(WriteLayer, AnEmptyLayer) {
    ScratchDir dir;
    ASSERT_TRUE(write_layer(Layer{"Nothing", "", {}}, dir / "layer"));
    EXPECT_EQ(folder_tree(dir / "layer"), (std::map<std::string, std::string>{
                                              {"about.txt", "Nothing\n"},
                                              {"data.zip.entries/", ""},
                                              {"vereviva_build.cvar", ""},
                                          }));
    EXPECT_FALSE(fs::exists(dir / "layer.part"));
}

// A staging folder with junk in it is cleared before writing. The old layer's b1 does not survive,
// so the new layer replaces the old one rather than merging with it.
TEST(WriteLayer, ReplacesTheOldLayerWhole) {
    ScratchDir dir;
    ASSERT_TRUE(write_layer(sample_layer("old"), dir / "layer"));
    Layer next = copy_layer(sample_layer("new"));
    next.entries.erase("b1");
    fs::create_directories(dir / "layer.part" / "junk");
    testing::save(dir / "layer.part" / "junk" / "left", bytes("over"));
    ASSERT_TRUE(write_layer(next, dir / "layer"));
    EXPECT_EQ(folder_tree(dir / "layer"), (std::map<std::string, std::string>{
                                              {"about.txt", "new\n"},
                                              {"data.zip.entries/", ""},
                                              {"data.zip.entries/a2", "two"},
                                              {"vereviva_build.cvar", "{\n}\n"},
                                          }));
    EXPECT_FALSE(fs::exists(dir / "layer.part"));
}

// copy_layer copies the entry bytes too, so changing the copy leaves the original as it was.
TEST(WriteLayer, CopiesAreIndependent) {
    Layer original = sample_layer();
    Layer copy = copy_layer(original);
    copy.entries["a2"][0] = 'T';
    copy.about = "other";
    EXPECT_EQ(original.entries["a2"], bytes("two"));
    EXPECT_EQ(original.about, "A layer");
}

// A trailing slash, a trailing dot and a doubled slash are ignored. "..", "/", "." and the empty
// path have no file name. The parent of "." is the empty path, while "/" and the empty path have
// none.
TEST(WriteLayer, FolderNames) {
    struct Case {
        const char* path;
        std::optional<std::string> name;
        std::optional<std::string> parent;
    } cases[] = {
        {"out/layer", "layer", "out"},
        {"out/layer/", "layer", "out"},
        {"out/layer/.", "layer", "out"},
        {"out//layer", "layer", "out"},
        {"layer", "layer", ""},
        {"/layer", "layer", "/"},
        {"./layer", "layer", "."},
        {"out/..", std::nullopt, "out"},
        {"/", std::nullopt, std::nullopt},
        {".", std::nullopt, ""},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
        auto parent = path_parent(c.path);
        EXPECT_EQ(parent ? std::optional(parent->string()) : std::nullopt, c.parent) << c.path;
    }
}

TEST(WriteLayer, AFolderWithoutNameWritesNothing) {
    ScratchDir dir;
    fs::create_directories(dir / "out");
    // Both paths end in "..", so the layer would have no name. The scratch folder must still hold
    // only out/ afterwards.
    for (const char* tail : {"out/..", "out/../.."}) {
        auto written = write_layer(sample_layer(), dir.path() / tail);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, "a layer's folder has no name");
    }
    EXPECT_EQ(folder_tree(dir.path()), (std::map<std::string, std::string>{{"out/", ""}}));
}

// A regular file stands where a folder must be. The first step to fail is creating the entries
// folder under the staging folder, and the error names that folder with ENOTDIR.
TEST(WriteLayer, UnderARegularFileNamesTheEntriesFolder) {
    ScratchDir dir;
    testing::save(dir / "file", bytes("x"));
    auto written = write_layer(sample_layer(), dir / "file" / "layer");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message,
              (dir / "file" / "layer.part" / "data.zip.entries").string() + ": " + io_text(ENOTDIR));
}

// The real file system, with one operation failing on demand and the order of
// the files written kept.
class FailingFiles final : public LayerFiles {
public:
    // Each operation of LayerFiles can be the one that fails. none means no call fails.
    enum class Op { none, remove_all, create_directories, write_file, exchange, rename };

    Op failing = Op::none;
    int nth = 0;  // which call of that operation fails (0 = the first)
    // Returned in place of the real call when the chosen call fails.
    int errnum = EIO;
    bool can_swap = true;  // false: a file system that refuses the swap with EINVAL
    // File names of the writes that got past the failure check, in call order.
    std::vector<std::string> written;

    bool exists(const fs::path& path) override { return real().exists(path); }
    int remove_all(const fs::path& path) override {
        return fails(Op::remove_all) ? errnum : real().remove_all(path);
    }
    int create_directories(const fs::path& path) override {
        return fails(Op::create_directories) ? errnum : real().create_directories(path);
    }
    int write_file(const fs::path& path, std::span<const std::uint8_t> data) override {
        if (fails(Op::write_file)) return errnum;
        written.push_back(path.filename().string());
        return real().write_file(path, data);
    }
    // can_swap is tested before the injected failure, so a file system without a swap returns
    // EINVAL whatever operation is set to fail.
    int exchange(const fs::path& a, const fs::path& b) override {
        if (!can_swap) return EINVAL;
        return fails(Op::exchange) ? errnum : real().exchange(a, b);
    }
    int rename(const fs::path& from, const fs::path& to) override {
        return fails(Op::rename) ? errnum : real().rename(from, to);
    }

private:
    static LayerFiles& real() { return system_layer_files(); }
    // Only calls of the chosen operation advance the counter, so with nth 3 the fourth such call
    // fails and all later ones go through.
    bool fails(Op op) {
        if (op != failing) return false;
        return calls_++ == nth;
    }
    int calls_ = 0;
};

// The two fixed files come first. Entries follow in byte order: '+' 0x2b, 'Z' 0x5a, '_' 0x5f, then
// a, b, and the UTF-8 é from 0xc3.
TEST(WriteLayer, EntriesAreWrittenInByteOrder) {
    ScratchDir dir;
    Layer layer{"x", "", {{"b", {}}, {"_", {}}, {"Z", {}}, {"a", {}}, {"\xc3\xa9", {}}, {"+0", {}}}};
    FailingFiles files;
    ASSERT_TRUE(write_layer(layer, dir / "layer", files));
    EXPECT_EQ(files.written, (std::vector<std::string>{"about.txt", "vereviva_build.cvar", "+0", "Z", "_", "a",
                                                       "b", "\xc3\xa9"}));
}

// named is the path the error must name. new_layer_stands tells whether the new layer is expected
// in place after the failure.
struct InjectedCase {
    const char* step;
    FailingFiles::Op op;
    int nth;
    int errnum;
    const char* named;  // relative to the scratch folder
    bool new_layer_stands;
    bool can_swap = true;
};

TEST(WriteLayer, AFailedStepNamesItsPathAndKeepsACompleteLayer) {
    using Op = FailingFiles::Op;
    // Writes of about.txt and the build cvar name the staging folder, not the file. The fourth
    // write is b1, because about.txt, the build cvar and a2 come first. In the last case the swap
    // has already succeeded, so only the removal of the swapped-out old layer fails, and the new
    // layer stands.
    const InjectedCase cases[] = {
        {"3 remove the leftover", Op::remove_all, 0, EIO, "layer.part", false},
        {"4 create the entries folder", Op::create_directories, 0, EIO, "layer.part/data.zip.entries", false},
        {"5 about.txt", Op::write_file, 0, ENOSPC, "layer.part", false},
        {"6 vereviva_build.cvar", Op::write_file, 1, ENOSPC, "layer.part", false},
        {"7 an entry", Op::write_file, 3, ENOSPC, "layer.part/data.zip.entries/b1", false},
        {"8 swap in", Op::exchange, 0, EIO, "layer", false},
        {"8 no swap here, the old layer is not removed", Op::remove_all, 1, EIO, "layer", false, false},
        {"9 the swapped-out layer is not removed", Op::remove_all, 1, EIO, "layer.part", true},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        ASSERT_TRUE(write_layer(sample_layer("previous"), dir / "layer"));
        auto previous = folder_tree(dir / "layer");
        // The staging folder is created beforehand, so the first remove_all always has a leftover
        // to remove.
        fs::create_directories(dir / "layer.part");
        FailingFiles files;
        files.failing = c.op;
        files.nth = c.nth;
        files.errnum = c.errnum;
        files.can_swap = c.can_swap;
        auto written = write_layer(sample_layer("next"), dir / "layer", files);
        ASSERT_FALSE(written) << c.step;
        EXPECT_EQ(written.error().message, (dir / c.named).string() + ": " + io_text(c.errnum)) << c.step;
        auto now = folder_tree(dir / "layer");
        if (c.new_layer_stands) EXPECT_EQ(now["about.txt"], "next\n") << c.step;
        else EXPECT_EQ(now, previous) << c.step;
    }
}

// When the swap is refused, the old layer is removed and the staged layer is renamed into place,
// leaving no staging folder.
TEST(WriteLayer, WithoutSwapTheOldLayerGoesThenTheNewOneIsRenamed) {
    ScratchDir dir;
    ASSERT_TRUE(write_layer(sample_layer("previous"), dir / "layer"));
    FailingFiles files;
    files.can_swap = false;
    ASSERT_TRUE(write_layer(sample_layer("next"), dir / "layer", files));
    EXPECT_EQ(file_text(dir / "layer" / "about.txt"), "next\n");
    EXPECT_FALSE(fs::exists(dir / "layer.part"));
}

// With no layer in place, the staged folder is renamed into place. When that fails, the error
// names the target and the complete staged layer stays in layer.part.
TEST(WriteLayer, AFailedRenameIntoAnAbsentFolderNamesTheFolder) {
    ScratchDir dir;
    FailingFiles files;
    files.failing = FailingFiles::Op::rename;
    auto written = write_layer(sample_layer(), dir / "layer", files);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, (dir / "layer").string() + ": " + io_text(EIO));
    EXPECT_EQ(file_text(dir / "layer.part" / "about.txt"), "A layer\n");
}

// The romfs folder is the sibling of the exefs folder. A trailing slash or dot is ignored, and the
// root has no folder above it.
TEST(RomfsFolder, BesideTheExefsFolder) {
    struct Case {
        const char* exefs;
        const char* romfs;  // or the error
    } cases[] = {
        {"dump/exefs", "dump/romfs"},
        {"dump/exefs/", "dump/romfs"},
        {"dump/exefs/.", "dump/romfs"},
        {"/dump/exefs", "/dump/romfs"},
        {"exefs", "romfs"},
        {"/exefs", "/romfs"},
        {"/", "/: no folder above it"},
    };
    for (const auto& c : cases) {
        auto romfs = romfs_folder(c.exefs);
        EXPECT_EQ(romfs ? romfs->string() : romfs.error().message, c.romfs) << c.exefs;
    }
}

}  // namespace
}  // namespace vantorel::tools::mods
