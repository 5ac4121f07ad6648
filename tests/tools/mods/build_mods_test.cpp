// `mods` end to end: the dump written from the test sources, the command run in
// process and as the built program, and the folders it leaves.
#include <gtest/gtest.h>

#include "dump_writer.hpp"
#include "mods_support.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "tools/mods/build_mods.hpp"

namespace vantorel::testing {
namespace {
namespace fs = std::filesystem;
using tools::mods::build_mods_in;

constexpr std::string_view kReport =
    "mods: layer, 2 entries: Add QUIT GAME and the mission timer (the other mods add them too)\n";

TEST(BuildMods, WritesTheQuitLayerAndReportsIt) {
    ScratchDir dir;
    auto folders = write_dump(dir.path(), read_dump_sources());
    MemoryStream report;
    auto built = build_mods_in(folders.repo, folders.exefs, dir / "out/practice", report.get());
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_EQ(report.text(), kReport);
    auto tree = folder_tree(dir / "out/practice");
    if (std::getenv("VANTOREL_UPDATE_GOLDEN")) {
        fs::remove_all(golden_folder() / "layer");
        fs::copy(dir / "out/practice/layer", golden_folder() / "layer", fs::copy_options::recursive);
    }
    auto golden = folder_tree(golden_folder());
    ASSERT_EQ(tree.size(), golden.size());
    for (const auto& [name, bytes] : golden) EXPECT_EQ(tree[name], bytes) << name;
}

}  // namespace
}  // namespace vantorel::testing
