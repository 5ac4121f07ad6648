// `mods` end to end: the dump written from the test sources, the command run in
// process and as the built program, and the folders it leaves.
#include <cerrno>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "dump_writer.hpp"
#include "mods_support.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "tools/mods/build_mods.hpp"

namespace vantorel::testing {
namespace {
namespace fs = std::filesystem;
using tools::mods::ArchiveReads;
using tools::mods::build_mods_in;

// The full report of a run on the test dump: the three menu layers, then the home-mission
// description and one line per vehicle mission, then the two vehicle layers; the failure tests
// compare their partial reports against its first lines.
constexpr std::string_view kReport =
    "mods: layer, 3 entries: Add QUIT GAME and the mission timer (the other mods add them too)\n"
    "mods: layer-demo, 3 entries: Add the eShop demo's lines to the main menu (fresh copy: RARUR saves a new "
    "game)\n"
    "mods: layer-mouse, 5 entries: Reach the tutorial's mouse question quickly (new save, Joy-Con with mouse "
    "mode)\n"
    "  described 10 files of the home missions: 4 JSON, 1 that start as JSON but do not read as such\n"
    "  arwing, katina: level d8d6779776cf52ab, package list 1d3a255cb06433d2; closure 3 files: soft flag cleared on "
    "0; inserted 2 before the root level (#3) and 1 in the tail (1.0 MiB by their sizes); 0 held with other mask "
    "bits than in the source mission; order checked on 1 imports of the inserted files (1 import no file of the "
    "list)\n"
    "  arwing, sector_y: level a1741d0ac75209a6, package list 6d79f725dda28c61; closure 3 files: soft flag cleared "
    "on 1; inserted 1 before the root level (#2) and 1 in the tail (1.0 MiB by their sizes); 0 held with other "
    "mask bits than in the source mission; order checked on 1 imports of the inserted files (1 import no file of "
    "the list)\n"
    "  landmaster, corneria: level 5799f33a5a2d3ad1, package list e3bdf1e31de55e70; closure 3 files: soft flag "
    "cleared on 0; inserted 2 before the root level (#4) and 1 in the tail (0.5 MiB by their sizes); 0 held with "
    "other mask bits than in the source mission; order checked on 1 imports of the inserted files (0 import no "
    "file of the list)\n"
    "mods: layer-arwing, 7 entries: Force the Arwing as the vehicle\n"
    "mods: layer-landmaster, 5 entries: Force the Landmaster as the vehicle\n";

// The three menu layers' lines alone.
constexpr std::size_t kMenuLines = 3;
// Returns text up to and including its count-th newline, found by stepping past each newline in
// turn; for "a\nb\nc\n" and count 2, end goes 2 then 4, giving "a\nb\n", and count 0 gives "".
std::string first_lines(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < count && end != std::string::npos; ++i) end = text.find('\n', end) + 1;
    return text.substr(0, end);
}

// The message io_error builds for errnum, so expected messages use the same wording as the tool.
std::string io_text(int errnum) { return io_error(errnum).message; }

// What one in-process run leaves: its result and everything written to the report stream.
struct Run {
    Result<void> result;
    std::string report;
};

// Runs the command in this process, writing its report into memory; reads may be null, and then
// reads are not counted.
Run run_mods(const DumpFolders& folders, const fs::path& out, ArchiveReads* reads = nullptr) {
    MemoryStream report;
    auto result = build_mods_in(folders.repo, folders.exefs, out, report.get(), reads);
    return {std::move(result), report.text()};
}

TEST(BuildMods, WritesTheQuitLayerAndReportsIt) {
    ScratchDir dir;
    auto folders = write_dump(dir.path(), read_dump_sources());
    ArchiveReads reads;
    auto run = run_mods(folders, dir / "out/practice", &reads);
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_EQ(run.report, kReport);
    // The menus' five edited entries, two home package lists, the five files that
    // start with "{" and the three missions' two entries each are read whole; the
    // two meshes that start with "[" by their prefix only (every described file
    // in the archive has its prefix read first); ".raw" files and the absent
    // texture not at all.
    EXPECT_EQ(reads.whole, 5u + 2u + 5u + 6u);
    // The seven prefix reads are the two "[" meshes plus the five "{" files, which also have their
    // prefixes read before their whole reads.
    EXPECT_EQ(reads.prefixes, 7u);
    auto tree = folder_tree(dir / "out/practice");
    // With VANTOREL_UPDATE_GOLDEN set, the golden folder is replaced by this run's output before
    // the comparison, so the comparison then passes by construction.
    if (std::getenv("VANTOREL_UPDATE_GOLDEN")) {
        fs::remove_all(golden_folder());
        fs::copy(dir / "out/practice", golden_folder(), fs::copy_options::recursive);
    }
    EXPECT_EQ(tree, folder_tree(golden_folder()));

    // A second run gives the same tree.
    auto again = run_mods(folders, dir / "out/practice");
    // The second run goes into the same out folder that the first one filled, so it must also work
    // over existing layers.
    ASSERT_TRUE(again.result);
    EXPECT_EQ(again.report, kReport);
    EXPECT_EQ(folder_tree(dir / "out/practice"), tree);
}

// Each case first builds a good tree, then breaks one builder's keys in mods.txt; the failed run
// must report nothing and leave the earlier tree byte for byte.
TEST(BuildMods, AFailingBuilderLeavesTheLayersAsTheyWere) {
    const struct {
        const char* from;
        const char* to;
        const char* message;
    } failures[] = {
        {"quit.instances Inst1 Inst2", "quit.instances Inst1 Inst3",
         "the pause menu: 0 entities named Inst3 that instance the confirmation level"},
        {"mouse.gates 2", "mouse.gates 3", "the tutorial's sequence 1: 2 lessons require their objectives, 3 expected"},
    };
    for (const auto& f : failures) {
        ScratchDir dir;
        auto sources = read_dump_sources();
        auto folders = write_dump(dir.path(), sources);
        // This first run fills out, so "as they were" is checked against a tree that is not empty.
        ASSERT_TRUE(run_mods(folders, dir / "out").result);
        auto before = folder_tree(dir / "out");
        sources.mods_txt = replace_once(sources.mods_txt, f.from, f.to);
        // The dump is written again into the same scratch folder, and the run below reuses the
        // folders returned by the first write.
        write_dump(dir.path(), sources);
        auto run = run_mods(folders, dir / "out");
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().message, f.message);
        EXPECT_EQ(run.report, "");
        EXPECT_EQ(folder_tree(dir / "out"), before);
    }
}

// A vehicle that fails leaves the menu layers written and the vehicle layers of
// the run before as they were.
TEST(BuildMods, AFailingVehicleLeavesTheEarlierVehicleLayers) {
    ScratchDir dir;
    auto sources = read_dump_sources();
    auto folders = write_dump(dir.path(), sources);
    ASSERT_TRUE(run_mods(folders, dir / "out").result);
    const auto before = folder_tree(dir / "out");
    // Adding a space before the colon of the corneria spawner line makes only the landmaster
    // vehicle fail; the arwing missions read as before.
    auto& level = dump_entry(sources, entry_name_of_path("levels/m01/corneria.level")).data;
    level = replace_once(level, "\"player_vehicle\": ", "\"player_vehicle\" : ");
    write_dump(dir.path(), sources);
    auto run = run_mods(folders, dir / "out");
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message,
              "landmaster, corneria's level: the spawner line is not one this tool knows: \"player_vehicle\" : "
              "\"a0000000-0000-1000-8000-00000000000a\",");
    // The menu lines, the description line and the two arwing mission lines come out; the corneria
    // line does not, since that mission fails.
    EXPECT_EQ(run.report, first_lines(std::string(kReport), kMenuLines + 3));
    EXPECT_EQ(folder_tree(dir / "out"), before);
}

// Vehicle names become folder names: one that leaves --out is refused, and the
// folder it names survives.
TEST(BuildMods, AVehicleNameThatIsNoPlainName) {
    ScratchDir dir;
    auto sources = read_dump_sources();
    // The run builds layer-<name> under out, so for this name out/layer-x/../../home resolves to
    // dir/home, outside out.
    sources.mods_txt = replace_once(sources.mods_txt, "vehicle.list arwing landmaster", "vehicle.list arwing x/../../home");
    auto folders = write_dump(dir.path(), sources);
    // A file in the folder the bad name points at shows whether the run touched it.
    fs::create_directories(dir / "home");
    save(dir / "home/keep.txt", Bytes{'k'});
    auto run = run_mods(folders, dir / "out");
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message,
              "mods.txt: vehicle.list: x/../../home is not a plain name (letters, digits, \"_\" and \"-\" only)");
    // Only the menu lines are reported: the name check fails before any vehicle is built.
    EXPECT_EQ(run.report, first_lines(std::string(kReport), kMenuLines));
    EXPECT_EQ(file_text(dir / "home/keep.txt"), "k");
    // Even arwing, listed before the bad name, gets no layer, so every name is checked before any
    // vehicle layer is written.
    EXPECT_FALSE(fs::exists(dir / "out/layer-arwing"));
}

// Each case spoils one source in a fresh dump; the run must fail with that case's message and
// leave out with no files.
TEST(BuildMods, EntryRefusals) {
    struct Case {
        const char* what;
        std::function<void(DumpSources&)> change;
        std::string message;
    } cases[] = {
        {"a string table that is not UTF-8",
         [](DumpSources& s) { dump_entry(s, entry_name_of_path("ui/menus/strings.json")).data[3] = '\xff'; },
         "the menus' string table is not UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
        {"a pause menu with CR LF",
         [](DumpSources& s) {
             auto& data = dump_entry(s, "+7DA9A36AFB04240E").data;
             // One carriage return placed inside the pause menu entry is enough for the LF-only
             // check to refuse it.
             data.insert(1, "\r");
         },
         "the pause menu has CR line ends; the dump's entry has LF only"},
        {"an absent entry", [](DumpSources& s) { s.entries.pop_back(); s.entries.erase(s.entries.begin() + 2); },
         "data.zip has no entry 7DA9A36AFB04240E"},
        {"a table template", [](DumpSources& s) { s.mods_txt = replace_once(s.mods_txt, "MENU_RESUME", "RESUME"); },
         "the menus' string table: the template RESUME is not in the table exactly once"},
        {"a settings file that sets the timer",
         [](DumpSources& s) { s.build_cvar = "{\"mission_timer\": false}"; },
         "vereviva_build.cvar already sets mission_timer: not the dump this tool knows"},
        {"a missing key", [](DumpSources& s) { s.mods_txt = replace_once(s.mods_txt, "timer.cvar", "#timer.cvar"); },
         "mods.txt has no timer.cvar"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        auto sources = read_dump_sources();
        c.change(sources);
        auto run = run_mods(write_dump(dir.path(), sources), dir / "out");
        ASSERT_FALSE(run.result) << c.what;
        EXPECT_EQ(run.result.error().message, c.message) << c.what;
        // An empty map means out holds no file at all after the refusal.
        EXPECT_EQ(folder_tree(dir / "out"), (std::map<std::string, std::string>{})) << c.what;
    }
}

// Each failure here comes before any layer is built: missing romfs files, a bad or missing
// mods.txt, an exefs folder with no parent, and none of them creates out.
TEST(BuildMods, FrameFailuresWriteNothing) {
    ScratchDir dir;
    auto folders = write_dump(dir.path(), read_dump_sources());
    const fs::path out = dir / "out/practice";
    // The settings file is moved aside and put back after the check, so each later step fails on
    // one thing only.
    fs::rename(folders.romfs / "vereviva_build.cvar", dir / "cvar");
    auto run = run_mods(folders, out);
    EXPECT_EQ(run.result.error().message,
              (folders.romfs / "vereviva_build.cvar").string() + ": " + io_text(ENOENT));
    fs::rename(dir / "cvar", folders.romfs / "vereviva_build.cvar");
    fs::rename(folders.romfs / "data.zip", dir / "data.zip");
    run = run_mods(folders, out);
    EXPECT_EQ(run.result.error().message, (folders.romfs / "data.zip").string() + ": " + io_text(ENOENT));
    EXPECT_FALSE(fs::exists(dir / "out"));
    fs::rename(dir / "data.zip", folders.romfs / "data.zip");

    // A byte that is not UTF-8 in mods.txt fails while the file is read, before any line is
    // parsed.
    save(folders.repo / "templates/mods.txt", Bytes{'k', ' ', 0xff});
    run = run_mods(folders, out);
    EXPECT_EQ(run.result.error().message,
              (folders.repo / "templates/mods.txt").string() + ": stream did not contain valid UTF-8");
    save(folders.repo / "templates/mods.txt", Bytes{'k', '\n'});
    // A key with no value is refused with the file name and the line number.
    EXPECT_EQ(run_mods(folders, out).result.error().message, "mods.txt, line 1: k has no value");
    fs::remove(folders.repo / "templates/mods.txt");
    run = run_mods(folders, out);
    EXPECT_EQ(run.result.error().message,
              (folders.repo / "templates/mods.txt").string() + ": " + io_text(ENOENT));

    // A mods.txt that parses lets the run reach the exefs check; "/" has no folder above it to
    // hold the romfs folder, so it fails there, with stdout as the report stream.
    save(folders.repo / "templates/mods.txt", Bytes{'k', ' ', 'v'});
    EXPECT_EQ(build_mods_in(folders.repo, "/", out, stdout).error().message, "/: no folder above it");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(BuildMods, AnOutFolderThatCannotBeMade) {
    ScratchDir dir;
    auto folders = write_dump(dir.path(), read_dump_sources());
    save(dir / "file", Bytes{'x'});
    auto run = run_mods(folders, dir / "file/out");
    // A path that goes through a plain file cannot be made into a folder, and the OS error names
    // the whole out path.
    EXPECT_EQ(run.result.error().message, (dir / "file/out").string() + ": " + io_text(ENOTDIR));
}

// The built program in a repository of its own: it finds that repository from
// its own folder, and a relative exefs folder of one component finds the romfs
// folder of the current one.
TEST(BuildMods, TheBuiltProgram) {
    ScratchDir dir;
    auto folders = write_dump(dir.path(), read_dump_sources());
    // The copy sits two folders under the repository, where the program looks for the repository
    // it belongs to.
    const fs::path program = folders.repo / "target/release/vantorel-tools";
    fs::create_directories(program.parent_path());
    fs::copy_file(tools_binary(), program);
    // env -C starts the program in the dump folder, so the relative exefs argument "exefs"
    // resolves there.
    auto run = run_program({"env", "-C", folders.dump.string(), program.string(), "mods", "exefs", "--out",
                            (dir / "out").string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, kReport);
    EXPECT_EQ(run.err, "");
    // The built program must write the same tree as the in-process run checked against the golden
    // folder.
    EXPECT_EQ(folder_tree(dir / "out"), folder_tree(golden_folder()));

    // The shipped mods.txt names the keys and gives no values.
    fs::copy_file(fs::path(VANTOREL_SOURCE_DIR) / "templates/mods.txt", folders.repo / "templates/mods.txt",
                  fs::copy_options::overwrite_existing);
    run = run_program({program.string(), "mods", folders.exefs.string(), "--out", (dir / "out").string()});
    // A run that fails before writing anything exits with 2 and prints only the error line on
    // stderr.
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: mods.txt has no quit.strings\n");
}

}  // namespace
}  // namespace vantorel::testing
