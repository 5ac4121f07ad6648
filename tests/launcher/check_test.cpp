/*
 * Exercises the launcher's setup check, which takes Settings and an optional launcher path and
 * returns a SetupCheck. The answer holds setup messages, a folders flag, an exefs problem, the
 * dump's build ID with whether it is known, and five step flags. Each test lays out a scratch
 * folder, changes one thing per case and compares the answer. The step cases judge progress by the
 * modification times of the files each step leaves behind. The dump cases read the game's main
 * module and a practice file in the repository.
 */
#include "launcher/check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "disk_fixture.hpp"
#include "launcher/settings.hpp"
#include "scratch_dir.hpp"

namespace vantorel::launcher {
namespace {
namespace fs = std::filesystem;
using testing::set_time;
using testing::write_text;
using vantorel::testing::ScratchDir;

TEST(SetupCheck, NothingSet) {
    // Empty settings serialize every problem as a message, the dump fields as null, and every flag
    // as false.
    EXPECT_EQ(serialize_check(check(Settings{}, std::nullopt)),
              R"({"setup":["Repository: not set","Data folder: not set",)"
              R"("No game build yet: recompile the game, then build it"],"folders":false,)"
              R"("exefs":"Your game's exefs folder: not set","dump":null,"dump_known":null,"tools":false,)"
              R"("recompiled":false,"built":false,"shaders":false,"mods":false})");
}

TEST(SetupCheck, FolderProblems) {
    ScratchDir dir;
    write_text(dir / "file", "");
    fs::create_directories(dir / "repo");
    struct Case {
        std::string repo;
        std::string data;
        std::string build;
        std::vector<std::string> setup;
        bool folders;
    };
    const std::string no_build = "No game build yet: recompile the game, then build it";
    const std::string repo = (dir / "repo").string();
    // A file given as the repository is not a folder, and relative paths are refused. A data
    // folder that does not exist yet still passes. A full build path, here an existing file,
    // removes the no-build line, but a relative build path keeps it.
    const Case cases[] = {
        {(dir / "file").string(), (dir / "data").string(), "", {"Repository: folder not found", no_build}, false},
        {"repo", "data", "", {"Repository: not a full path", "Data folder: not a full path", no_build}, false},
        {repo, (dir / "missing-data").string(), "", {no_build}, true},
        {repo, "", (dir / "file").string(), {"Data folder: not set"}, false},
        {repo, "/d", "file", {no_build}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repo + " " + c.data + " " + c.build);
        Settings settings;
        settings.repo = c.repo;
        settings.data = c.data;
        settings.build = c.build;
        SetupCheck answer = check(settings, std::nullopt);
        EXPECT_EQ(answer.setup, c.setup);
        EXPECT_EQ(answer.folders, c.folders);
        EXPECT_FALSE(answer.built);
    }
}

// Every file the check looks at, each with a time of its own.
struct StepFiles {
    ScratchDir dir;
    fs::path repo = dir / "repo";
    fs::path tools = repo / "target" / "release" / "vantorel-tools";
    fs::path workspace = repo / "generated" / "game" / "Cargo.toml";
    fs::path main_rs = repo / "generated" / "game" / "harness" / "src" / "main.rs";
    fs::path build = repo / "generated" / "game" / "target" / "release" / "vantorel";
    fs::path vulkan = dir / "cache" / "vulkan";
    fs::path layer_about = dir / "data" / "practice" / "layer" / "about.txt";
    fs::path probes = dir / "probes.txt";
    fs::path kept = dir / "data" / "bin" / "old" / "vantorel";

    // Times run tools 100, layer 150, workspace 200, build 300, newest precompiled.txt 400, so
    // every step starts out done. The kept build at 500 is newer than any precompiled.txt. The
    // demo layer at 50, a plain file and an empty folder in the vulkan cache sit alongside.
    StepFiles() {
        write_text(tools, "");
        write_text(workspace, "");
        // main.rs holds the lowercase "trace:" that the probe cases look for.
        write_text(main_rs, "fn main() { trace: () }");
        write_text(build, "");
        write_text(vulkan / "a" / "precompiled.txt", "");
        write_text(vulkan / "b" / "precompiled.txt", "");
        write_text(vulkan / "file", "");
        fs::create_directories(vulkan / "empty");
        write_text(layer_about, "quit\n");
        write_text(dir / "data" / "practice" / "layer-demo" / "about.txt", "demo\n");
        write_text(probes, "0x7100000000 start\n");
        write_text(kept, "");
        set_time(tools, 100);
        set_time(workspace, 200);
        set_time(build, 300);
        set_time(vulkan / "a" / "precompiled.txt", 400);
        set_time(vulkan / "b" / "precompiled.txt", 350);
        set_time(layer_about, 150);
        set_time(dir / "data" / "practice" / "layer-demo" / "about.txt", 50);
        set_time(probes, 150);
        set_time(kept, 500);
    }
    Settings settings() const {
        // Only the repository, data and cache are set; cases add build, probes or exefs
        // themselves.
        Settings s;
        s.repo = repo.string();
        s.data = (dir / "data").string();
        s.cache = (dir / "cache").string();
        return s;
    }
};

// tools, recompiled, built, shaders, mods as five digits.
std::string steps_done(const SetupCheck& c) {
    std::string out;
    for (bool done : {c.tools, c.recompiled, c.built, c.shaders, c.mods}) out += done ? '1' : '0';
    return out;
}

TEST(SetupCheck, StepsDoneByTheirFilesTimes) {
    struct Case {
        const char* name;
        std::function<void(StepFiles&, Settings&)> change;
        const char* done;
    };
    // Recompiled needs the workspace no older than tools. With a probe list set, it also needs the
    // workspace no older than that list, and a UTF-8 main.rs holding lowercase "trace:". Built
    // needs the build no older than the workspace. Shaders need the build no older than the newest
    // precompiled.txt in the cache's vulkan folders. Mods need the quit layer's about.txt no older
    // than tools. Equal times count as new enough.
    const Case cases[] = {
        {"all up to date", [](StepFiles&, Settings&) {}, "11111"},
        {"equal times are new enough",
         [](StepFiles& f, Settings&) {
             // The comma operator chains the calls; the third argument sets nanoseconds, equal on
             // every file here.
             set_time(f.tools, 200, 7), set_time(f.workspace, 200, 7), set_time(f.build, 200, 7);
             set_time(f.vulkan / "a" / "precompiled.txt", 200, 7), set_time(f.layer_about, 200, 7);
         },
         "11111"},
        {"tools built again", [](StepFiles& f, Settings&) { set_time(f.tools, 250); }, "10110"},
        {"tools a nanosecond newer", [](StepFiles& f, Settings&) { set_time(f.tools, 200, 1); }, "10110"},
        {"probe list older", [](StepFiles& f, Settings& s) { s.probes = f.probes.string(); }, "11111"},
        {"probe list edited later",
         [](StepFiles& f, Settings& s) { s.probes = f.probes.string(), set_time(f.probes, 201); }, "10111"},
        {"recompiled without the probe list",
         [](StepFiles& f, Settings& s) { s.probes = f.probes.string(), write_text(f.main_rs, "fn main() {}"); },
         "10111"},
        {"probe tracing in another case",
         [](StepFiles& f, Settings& s) { s.probes = f.probes.string(), write_text(f.main_rs, "Trace: x"); },
         "10111"},
        {"missing probe list", [](StepFiles& f, Settings& s) { s.probes = (f.dir / "none").string(); }, "11111"},
        {"main.rs not UTF-8",
         [](StepFiles& f, Settings& s) { s.probes = f.probes.string(), write_text(f.main_rs, "trace:\xff"); },
         "10111"},
        {"workspace newer than the build", [](StepFiles& f, Settings&) { set_time(f.workspace, 301); }, "11011"},
        {"no workspace", [](StepFiles& f, Settings&) { fs::remove(f.workspace); }, "10111"},
        {"game newer than the latest precompiled.txt",
         [](StepFiles& f, Settings&) { set_time(f.build, 401); }, "11101"},
        {"the latest precompiled.txt counts",
         [](StepFiles& f, Settings&) { set_time(f.build, 401), set_time(f.vulkan / "b" / "precompiled.txt", 402); },
         "11111"},
        {"kept build newer than the shaders", [](StepFiles& f, Settings& s) { s.build = f.kept.string(); }, "11101"},
        {"no cache", [](StepFiles&, Settings& s) { s.cache.clear(); }, "11101"},
        {"empty vulkan folder",
         [](StepFiles& f, Settings&) { fs::remove_all(f.vulkan), fs::create_directories(f.vulkan / "x"); }, "11101"},
        {"no tools anywhere: the layers alone decide",
         [](StepFiles& f, Settings&) { fs::remove(f.tools), set_time(f.layer_about, 1); }, "01111"},
        {"no quit layer", [](StepFiles& f, Settings&) { fs::remove_all(f.layer_about.parent_path()); }, "11110"},
        {"relative data folder", [](StepFiles&, Settings& s) { s.data = "data"; }, "11110"},
        {"unusable repository",
         [](StepFiles& f, Settings& s) { s.repo = (f.dir / "nothing").string(), set_time(f.layer_about, 1); },
         "00001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from fresh files and settings, so no change carries over to the next.
        StepFiles files;
        Settings settings = files.settings();
        c.change(files, settings);
        EXPECT_EQ(steps_done(check(settings, std::nullopt)), c.done);
    }

    // The tools program beside the launcher is the last place looked at.
    StepFiles files;
    fs::remove(files.tools);
    write_text(files.dir / "launcher" / "vantorel-tools", "");
    set_time(files.dir / "launcher" / "vantorel-tools", 201);
    // The launcher's own path is passed, and the tools file in its folder, at 201, is newer than
    // the workspace at 200, giving 10110.
    EXPECT_EQ(steps_done(check(files.settings(), files.dir / "launcher" / "vantorel-launcher")), "10110");
}

// The NSO0 header of a main module: magic, then zeros, the build ID at 64.
std::string nso_header(std::size_t size, const char* magic = "NSO0") {
    // Bytes 64 to 95, as far as size allows, get 0xA0 + i, so bytes 64 to 83 run 0xE0 to 0xF3,
    // which is kDumpBuild in hex. An 84-byte header is the shortest that holds all 20 bytes.
    std::string header(size, '\0');
    header.replace(0, 4, magic);
    for (std::size_t i = 64; i < std::min<std::size_t>(size, 96); ++i) header[i] = char(0xA0 + i);
    return header;
}

// Forty hex digits: the 20 bytes that nso_header places at offset 64.
const std::string kDumpBuild = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3";

TEST(SetupCheck, DumpAndPracticeBuild) {
    ScratchDir dir;
    fs::path exefs = dir / "game" / "exefs";
    fs::path practice = dir / "repo" / "templates" / "practice.txt";
    fs::create_directories(dir / "game" / "romfs");
    fs::create_directories(dir / "repo");
    const std::string run64(64, 'a');
    struct Case {
        const char* name;
        std::string main;
        std::optional<std::string> practice;
        std::optional<std::string> exefs;
        std::optional<std::string> dump;
        std::optional<bool> known;
    };
    const std::string no_main = "Your game's exefs folder: no main module in it (is it the exefs folder?)";
    // The practice file is searched for a run of exactly 40 hex digits, in either case. A longer
    // run is skipped, a 41-digit run yields nothing, and a different build gives known false.
    // Without the file, known stays unset. A main module of 83 bytes, or with other magic, gives
    // no dump.
    const Case cases[] = {
        {"known build after a longer run", nso_header(4096), "font x\n" + run64 + " build " + kDumpBuild + "\n",
         std::nullopt, kDumpBuild, true},
        {"practice build in upper case", nso_header(84), "build=E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3;",
         std::nullopt, kDumpBuild, true},
        {"another build", nso_header(84), std::string(40, '0'), std::nullopt, kDumpBuild, false},
        {"a 41-digit run is no build", nso_header(84), "0" + kDumpBuild, std::nullopt, kDumpBuild, std::nullopt},
        {"no practice file", nso_header(84), std::nullopt, std::nullopt, kDumpBuild, std::nullopt},
        {"83-byte main", nso_header(83), kDumpBuild, no_main, std::nullopt, std::nullopt},
        {"wrong magic", nso_header(84, "NRO0"), kDumpBuild, no_main, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(exefs / "main", c.main);
        // The practice file is removed before each case, so one case's file does not carry over.
        fs::remove(practice);
        if (c.practice) write_text(practice, *c.practice);
        Settings settings;
        settings.repo = (dir / "repo").string();
        settings.exefs = exefs.string();
        SetupCheck answer = check(settings, std::nullopt);
        EXPECT_EQ(answer.exefs, c.exefs);
        EXPECT_EQ(answer.dump, c.dump);
        EXPECT_EQ(answer.dump_known, c.known);
    }

    write_text(exefs / "main", nso_header(84));
    write_text(practice, kDumpBuild);
    Settings settings;
    settings.exefs = exefs.string();
    settings.repo = "repo";
    // A relative repository still lets the dump be read, but leaves known unset.
    SetupCheck unusable = check(settings, std::nullopt);
    EXPECT_EQ(unusable.dump, kDumpBuild);
    EXPECT_EQ(unusable.dump_known, std::nullopt);

    // A trailing slash on the exefs path is accepted.
    settings.exefs = exefs.string() + "/";
    EXPECT_EQ(check(settings, std::nullopt).dump, kDumpBuild);

    // Replacing romfs with a plain file removes the dump as well as raising a problem.
    fs::remove_all(dir / "game" / "romfs");
    write_text(dir / "game" / "romfs", "");
    SetupCheck no_romfs = check(settings, std::nullopt);
    EXPECT_EQ(no_romfs.exefs, "Your game's exefs folder: no romfs folder next to it");
    EXPECT_EQ(no_romfs.dump, std::nullopt);

    // A path to the main file counts as folder not found, and the root folder gives the romfs
    // problem.
    for (const auto& [value, problem] : std::initializer_list<std::pair<std::string, const char*>>{
             {"exefs", "Your game's exefs folder: not a full path"},
             {(dir / "nowhere").string(), "Your game's exefs folder: folder not found"},
             {(exefs / "main").string(), "Your game's exefs folder: folder not found"},
             {"/", "Your game's exefs folder: no romfs folder next to it"},
         }) {
        settings.exefs = value;
        EXPECT_EQ(check(settings, std::nullopt).exefs, problem) << value;
    }
}

}  // namespace
}  // namespace vantorel::launcher
