/*
 * Tests for the launcher's path helpers. They cover text checks for full paths, equal paths and
 * joins; where the launcher folder, logs and game program lie; how the repository is found from
 * the running program; and which tools and cargo programs are chosen. Lookups run against folders
 * made in a ScratchDir. The cargo test swaps CARGO_HOME and HOME through EnvironmentValue for the
 * length of the test.
 */
#include "launcher/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "launcher/settings.hpp"
#include "fake_program.hpp"
#include "scratch_dir.hpp"

namespace vantorel::launcher {
namespace {
namespace fs = std::filesystem;
using vantorel::testing::ScratchDir;
using testing::EnvironmentValue;

// Makes a one-byte regular file along with its parents, so lookups that need a file rather than a
// folder succeed.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

TEST(PathTexts, FullPathsSamePathsAndJoins) {
    struct FullCase {
        const char* text;
        bool full;
    };
    // Only a leading slash makes a path full. A tilde is not expanded, and empty text is not full.
    for (const FullCase& c : std::initializer_list<FullCase>{
             {"/", true}, {"/R/x", true}, {"//srv/x", true}, {"R/x", false}, {"./x", false}, {"", false}, {"~/x", false}}) {
        EXPECT_EQ(is_full_path(c.text), c.full) << c.text;
    }

    struct SameCase {
        const char* a;
        const char* b;
        bool same;
    };
    // Inner dot components and extra or trailing slashes are ignored, but a leading ./, .. and
    // letter case are kept, so the comparison is on text and never on the disk. Each pair is also
    // checked swapped, since the relation must be symmetric.
    for (const SameCase& c : std::initializer_list<SameCase>{
             {"/R/x", "/R//x/", true},
             {"/R/./x", "/R/x", true},
             {"/R/X", "/R/x", false},
             {"./a", "a", false},
             {"./a", "./a/.", true},
             {"a/../b", "b", false},
             {"/R/..", "/R/../", true},
             {"/x", "x", false},
             {"/", "//", true},
             {"", "", true},
             {"", ".", false},
             {"", "/", false},
             {"/R/x\xff", "/R/x\xff", true},
         }) {
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " | " << c.b;
        EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " | " << c.a;
    }

    struct JoinCase {
        const char* base;
        const char* name;
        const char* joined;
    };
    // Exactly one slash joins base and name, and an empty base leaves the name alone.
    for (const JoinCase& c : std::initializer_list<JoinCase>{
             {"/R", "x", "/R/x"}, {"/R/", "x", "/R/x"}, {"/", "x", "/x"}, {"", "x", "x"}, {"R", "x", "R/x"}}) {
        EXPECT_EQ(join_path(c.base, c.name).native(), c.joined) << c.base;
    }

    EXPECT_EQ(default_game_build("/R/").native(), "/R/generated/game/target/release/vantorel");
    // Bytes that are not UTF-8 become the replacement character in the text form.
    EXPECT_EQ(path_text(fs::path("/a\xff" "b")), "/a\xEF\xBF\xBD" "b");
    // Spaces and a trailing slash survive the trip from text to path.
    EXPECT_EQ(text_path("/a b/").native(), "/a b/");
}

TEST(LauncherPlaces, FolderLogsAndGameProgram) {
    // The launcher folder is the program's parent. It is empty when there is no program or only a
    // bare name.
    EXPECT_EQ(launcher_folder(fs::path("/a/b/vantorel-launcher")).native(), "/a/b");
    EXPECT_EQ(launcher_folder(fs::path("/vantorel-launcher")).native(), "/");
    EXPECT_EQ(launcher_folder(std::nullopt).native(), "");
    EXPECT_EQ(launcher_folder(fs::path("vantorel-launcher")).native(), "");

    Settings settings;
    settings.data = "/d/";
    // The trailing slash on data is dropped before logs is added.
    EXPECT_EQ(logs_folder(settings).native(), "/d/logs");
    EXPECT_EQ(game_program(settings, "/R").native(), "/R/generated/game/target/release/vantorel");
    // A set build is used exactly as given, trailing space included, in place of the repository
    // default.
    settings.build = "/nowhere/game ";
    EXPECT_EQ(game_program(settings, "/R").native(), "/nowhere/game ");

    auto program = running_program();
    ASSERT_TRUE(program);
    // running_program must resolve to the same file as /proc/self/exe.
    EXPECT_TRUE(fs::equivalent(*program, "/proc/self/exe"));
}

TEST(FindRepository, NearestFolderWithTheRuntimeManifest) {
    ScratchDir dir;
    fs::path a = dir / "a";
    fs::path program = a / "b" / "vantorel-launcher";
    // The search starts in the program's own folder and walks up, looking for
    // crates/runtime/Cargo.toml as a file.
    fs::create_directories(a / "b");

    EXPECT_FALSE(find_repository(program)) << "nothing marks a repository yet";

    fs::create_directories(a / "crates" / "runtime" / "Cargo.toml");
    EXPECT_FALSE(find_repository(program)) << "a folder named Cargo.toml does not count";

    fs::remove(a / "crates" / "runtime" / "Cargo.toml");
    touch(dir / "manifest");
    fs::create_symlink(dir / "manifest", a / "crates" / "runtime" / "Cargo.toml");
    EXPECT_EQ(find_repository(program), a) << "a link to a file counts";

    touch(a / "b" / "crates" / "runtime" / "Cargo.toml");
    EXPECT_EQ(find_repository(program), a / "b") << "the program's own folder comes first";

    // The root is the last candidate: with no repository on the way, the search
    // ends there (the test machine's root is no repository).
    EXPECT_FALSE(find_repository("/vantorel-launcher"));
    EXPECT_FALSE(find_repository("/"));
}

TEST(ToolsProgram, FirstExistingCandidateElseTheReleaseBuild) {
    ScratchDir dir;
    fs::path repo = dir / "repo";
    fs::path beside = dir / "bin" / "vantorel-launcher";
    fs::create_directories(repo);
    fs::path release = repo / "target" / "release" / "vantorel-tools";

    // Candidates are tried in order: the release build, the repository root, then beside the
    // launcher, each only when it is a file. With none found, the release path is still returned.
    // Without a launcher path, the beside candidate is skipped.
    EXPECT_EQ(tools_program(repo, beside), release);
    EXPECT_EQ(tools_program(repo, std::nullopt), release);

    touch(dir / "bin" / "vantorel-tools");
    EXPECT_EQ(tools_program(repo, beside), dir / "bin" / "vantorel-tools");
    EXPECT_EQ(tools_program(repo, std::nullopt), release);

    touch(repo / "vantorel-tools");
    EXPECT_EQ(tools_program(repo, beside), repo / "vantorel-tools");

    fs::create_directories(release);
    EXPECT_EQ(tools_program(repo, beside), repo / "vantorel-tools") << "a folder is not a program";
    fs::remove(release);
    touch(release);
    EXPECT_EQ(tools_program(repo, beside), release);
}

TEST(CargoProgram, CargoHomeThenHomeThenTheBareName) {
    ScratchDir dir;
    EnvironmentValue cargo_home("CARGO_HOME", (dir / "cargo-home").string());
    EnvironmentValue home("HOME", (dir / "home").string());
    fs::create_directories(dir / "cargo-home" / "bin");
    // An empty CARGO_HOME/bin with no HOME candidate leaves the bare name cargo.
    EXPECT_EQ(cargo_program(), "cargo");

    touch(dir / "home" / ".cargo" / "bin" / "cargo");
    EXPECT_EQ(cargo_program(), dir / "home" / ".cargo" / "bin" / "cargo");

    touch(dir / "cargo-home" / "bin" / "cargo");
    // CARGO_HOME/bin/cargo wins over HOME/.cargo/bin/cargo once both exist.
    EXPECT_EQ(cargo_program(), dir / "cargo-home" / "bin" / "cargo");

    EnvironmentValue no_cargo_home("CARGO_HOME", std::nullopt);
    EnvironmentValue no_home("HOME", std::nullopt);
    // With both variables unset, the files made above are no longer reachable, so the bare name
    // comes back.
    EXPECT_EQ(cargo_program(), "cargo");
}

}  // namespace
}  // namespace vantorel::launcher
