/*
 * Tests for starting the game. game_command_line turns Settings into the argument list, and
 * next_session_name picks the next play-N from the logs folder. prepare_save readies the save
 * folder for each mode, and make_folders creates the configured folders. start_game ties these
 * together under a shared busy flag. SaveTree and GameTree build scratch trees, GameTree with a
 * shell script as the game. The start_game tests fix the order: settings are checked and folders
 * made before the busy flag is taken, and later failures hand the flag back.
 */
#include "launcher/play.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "disk_fixture.hpp"
#include "fake_program.hpp"
#include "launcher/settings.hpp"
#include "scratch_dir.hpp"

namespace vantorel::launcher {
namespace {
namespace fs = std::filesystem;
using testing::write_script;
using testing::write_text;
using vantorel::testing::ScratchDir;

// Reads a file's bytes whole so that contents can be compared as text.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every command starts with boot, the exefs folder and the two mode flags, and carries the log
// path built from the logs folder and the session. Options with values come before the log, while
// plain flags and the record path come after it.
TEST(GameCommandLine, OptionsAndFlagsInOrder) {
    using Args = std::vector<std::string>;
    const Args head = {"boot", "/d/exefs", "--play", "--explore"};
    const Args log = {"--log", "/l/play-3.log"};
    struct Case {
        const char* name;
        std::function<void(Settings&)> change;
        Args middle;  // between the head and the log
        Args tail;    // after the log
    };
    // Boost and the HUD flags pass only with a practice file. Hooks default to the repository's
    // templates/hooks.txt only with the debug menu on and a repository set. A cache is passed even
    // without vulkan, and recording writes a .txt named like the log.
    const Case cases[] = {
        {"nothing set", [](Settings&) {}, {}, {}},
        {"practice empty hides boost and the HUD",
         [](Settings& s) { s.boost = "perfect", s.hud_speed = s.hud_fps = s.hud_markers = true; }, {}, {}},
        {"practice with boost and the HUD",
         [](Settings& s) { s.practice = "/p.txt", s.boost = "infinite", s.hud_fps = s.hud_markers = true; },
         {"--practice", "/p.txt", "--boost", "infinite"},
         {"--hud-fps", "--hud-markers"}},
        {"debug menu with a repository", [](Settings& s) { s.debug_menu = true, s.repo = "/r/"; },
         {"--hooks", "/r/templates/hooks.txt"}, {}},
        {"debug menu without a repository", [](Settings& s) { s.debug_menu = true; }, {}, {}},
        {"own hooks file", [](Settings& s) { s.debug_menu = true, s.repo = "/r", s.hooks = "/h.txt"; },
         {"--hooks", "/h.txt"}, {}},
        {"cache without vulkan", [](Settings& s) { s.cache = "/c"; }, {"--pipeline-cache", "/c"}, {}},
        {"vulkan", [](Settings& s) { s.vulkan = true; }, {"--renderer", "vulkan"}, {}},
        {"record", [](Settings& s) { s.record = true; }, {}, {"--record", "/l/play-3.txt"}},
        {"everything",
         [](Settings& s) {
             // This case fixes the full order: save, cache, language, sdl, hooks, layer, practice,
             // boost and renderer before the log, then record, fullscreen, joycon, joycon-mouse
             // and the three HUD flags after it.
             s.save = "/s", s.cache = "/c", s.language = "ja", s.sdl = "/sdl.so", s.hooks = "/h", s.layer = "/m",
             s.practice = "/p", s.boost = "perfect", s.vulkan = true, s.record = true, s.fullscreen = true,
             s.joycon = true, s.joycon_mouse = true, s.hud_speed = s.hud_fps = s.hud_markers = true;
         },
         {"--save", "/s", "--pipeline-cache", "/c", "--language", "ja", "--sdl", "/sdl.so", "--hooks", "/h",
          "--romfs-layer", "/m", "--practice", "/p", "--boost", "perfect", "--renderer", "vulkan"},
         {"--record", "/l/play-3.txt", "--fullscreen", "--joycon", "--joycon-mouse", "--hud-speed", "--hud-fps",
          "--hud-markers"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.exefs = "/d/exefs";
        // Each case starts from a fresh Settings with only exefs set.
        c.change(settings);
        Args expected = head;
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.insert(expected.end(), log.begin(), log.end());
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(game_command_line(settings, "/l", "play-3"), expected);
    }
}

TEST(NextSessionName, CountsTheLogsFolder) {
    ScratchDir dir;
    // A missing or empty logs folder starts at play-1.
    EXPECT_EQ(next_session_name(dir / "missing"), "play-1");
    EXPECT_EQ(next_session_name(dir.path()), "play-1");
    // None of these count: the prefix must be the exact lower-case play- followed by digits.
    // Letters, an empty number, a second dash, a number past 4294967295 and trailing letters are
    // all ignored.
    for (const char* name : {"play-x.log", "play-.log", "Play-3.log", "play--4", "play-4294967296.log", "play-5x"})
        write_text(dir / name, "");
    EXPECT_EQ(next_session_name(dir.path()), "play-1");
    write_text(dir / "play-007.log", "");
    // Leading zeros still read as a number, so play-007 gives play-8.
    EXPECT_EQ(next_session_name(dir.path()), "play-8");
    write_text(dir / "play-9.log", "");
    fs::create_directories(dir / "play-10.err.txt");
    // Folders count as well as files, and the text after a dot does not matter. The next name is
    // one past the highest number, here 10.
    EXPECT_EQ(next_session_name(dir.path()), "play-11");
    write_text(dir / "play-+12", "");
    // A bare number with a leading plus and no suffix counts, so play-+12 gives play-13.
    EXPECT_EQ(next_session_name(dir.path()), "play-13");
    write_text(dir / "play-4294967295.txt", "");
    // 4294967295 is the highest accepted number, yet the next name goes past it without wrapping.
    EXPECT_EQ(next_session_name(dir.path()), "play-4294967296");
}

// A data folder with a save folder beside it.
struct SaveTree {
    ScratchDir dir;
    fs::path data = dir / "data";
    fs::path save = dir / "save";
    // Builds Settings with only data, save and save_mode set, as prepare_save reads them.
    Settings settings(const std::string& mode, const fs::path& save_folder) const {
        Settings s;
        s.data = data.string();
        s.save = save_folder.string();
        s.save_mode = mode;
        return s;
    }
};

TEST(PrepareSave, ModesAndTheirErrors) {
    SaveTree tree;
    fs::create_directories(tree.data);
    write_text(tree.dir / "file", "");
    // With no mode, the save setting comes back unchanged and unchecked, even when empty.
    EXPECT_EQ(*prepare_save(tree.settings("", tree.save)), tree.save.string());
    EXPECT_EQ(*prepare_save(tree.settings("", "")), "");
    // Mode names are case sensitive, and copy needs an existing folder, which a regular file is
    // not.
    EXPECT_EQ(prepare_save(tree.settings("New", tree.save)).error().message, "New is no save mode");
    EXPECT_EQ(prepare_save(tree.settings("copy", "")).error().message, "the save folder to copy is not set");
    EXPECT_EQ(prepare_save(tree.settings("copy", tree.dir / "file")).error().message,
              "the save folder to copy does not exist: " + (tree.dir / "file").string());

    // "new" with no save: a new, empty save-new.
    write_text(tree.data / "save-new" / "old", "");
    // The new mode clears save-new of its old content and returns that folder.
    EXPECT_EQ(*prepare_save(tree.settings("new", "")), (tree.data / "save-new").string());
    EXPECT_TRUE(fs::is_empty(tree.data / "save-new"));

    // A save-new under a regular file cannot be made.
    Settings under_file = tree.settings("new", "");
    under_file.data = (tree.dir / "file").string();
    // Errors from making the folder carry its full path and the system's message.
    EXPECT_EQ(prepare_save(under_file).error().message,
              (tree.dir / "file" / "save-new").string() + ": Not a directory (os error 20)");
}

TEST(PrepareSave, OverlapsAreRefusedAndRemoveNothing) {
    SaveTree tree;
    write_text(tree.data / "save-new" / "kept", "");
    write_text(tree.data / "save-copy" / "kept", "");
    fs::create_directories(tree.dir / "elsewhere");
    fs::create_symlink(tree.data, tree.dir / "elsewhere" / "link");
    // Letter case is ignored when checking overlap, so an upper-case DATA spelling of the data
    // folder is refused.
    std::string upper = tree.dir.path().string() + "/DATA";
    struct Case {
        const char* name;
        std::string mode;
        fs::path save;
        const char* folder;
    };
    // A save folder overlaps when it and the target lie one inside the other, including when it is
    // reached through a link or written with dot components.
    const Case cases[] = {
        {"save is the data folder", "new", tree.data, "save-new"},
        {"save inside the target", "copy", tree.data / "save-copy" / "inner", "save-copy"},
        {"letter case only", "new", upper, "save-new"},
        {"save reached through a link", "new", tree.dir / "elsewhere" / "link", "save-new"},
        {"with dot components", "new", tree.data / "x" / ".." / "save-new" / ".", "save-new"},
    };
    fs::create_directories(tree.data / "save-copy" / "inner");
    fs::create_directories(tree.data / "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto prepared = prepare_save(tree.settings(c.mode, c.save));
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().message, "the save folder " + c.save.string() + " overlaps the launcher's " +
                                                c.folder + " folder: choose another save folder");
        // Overlap is checked before anything is removed, so the kept files in both targets survive
        // every refusal.
        EXPECT_TRUE(fs::exists(tree.data / "save-new" / "kept"));
        EXPECT_TRUE(fs::exists(tree.data / "save-copy" / "kept"));
    }

    // A sibling whose name begins like the target's does not overlap it.
    fs::path sibling = tree.data.string() + "/save-newer";
    fs::create_directories(sibling);
    // Even with a save folder given, the new mode returns save-new.
    EXPECT_EQ(*prepare_save(tree.settings("new", sibling)), (tree.data / "save-new").string());
}

TEST(PrepareSave, LinksAreRemovedNeverFollowed) {
    SaveTree tree;
    fs::path outside = tree.dir / "outside";
    write_text(outside / "precious", "keep me");
    write_text(outside / "deeper" / "also", "keep me too");
    fs::create_directories(tree.data);
    // When save-new is itself a link, the link is removed and a real empty folder made, and the
    // linked folder's files stay.
    fs::create_symlink(outside, tree.data / "save-new");
    EXPECT_EQ(*prepare_save(tree.settings("new", "")), (tree.data / "save-new").string());
    EXPECT_FALSE(fs::is_symlink(tree.data / "save-new"));
    EXPECT_TRUE(fs::is_empty(tree.data / "save-new"));

    // A link inside save-new is removed as a link, so the folder it leads to keeps its files.
    fs::create_symlink(outside / "deeper", tree.data / "save-new" / "inner-link");
    EXPECT_TRUE(prepare_save(tree.settings("new", "")));
    EXPECT_EQ(read_whole(outside / "precious"), "keep me");
    EXPECT_EQ(read_whole(outside / "deeper" / "also"), "keep me too");
}

TEST(PrepareSave, CopiesTheTree) {
    SaveTree tree;
    write_text(tree.save / "slot1.bin", "one");
    write_text(tree.save / "sub" / "slot2.bin", "two");
    write_text(tree.save / "sub" / "deeper" / "slot3.bin", "three");
    fs::create_directories(tree.save / "empty");
    write_text(tree.dir / "linked.bin", "linked");
    fs::create_symlink(tree.dir / "linked.bin", tree.save / "link.bin");
    // A stale file in save-copy is cleared before copying.
    write_text(tree.data / "save-copy" / "stale", "");

    EXPECT_EQ(*prepare_save(tree.settings("copy", tree.save)), (tree.data / "save-copy").string());
    fs::path copy = tree.data / "save-copy";
    EXPECT_FALSE(fs::exists(copy / "stale"));
    EXPECT_EQ(read_whole(copy / "slot1.bin"), "one");
    EXPECT_EQ(read_whole(copy / "sub" / "slot2.bin"), "two");
    EXPECT_EQ(read_whole(copy / "sub" / "deeper" / "slot3.bin"), "three");
    EXPECT_TRUE(fs::is_directory(copy / "empty"));
    // A link to a file is copied as a regular file holding the target's content.
    EXPECT_FALSE(fs::is_symlink(copy / "link.bin"));
    EXPECT_EQ(read_whole(copy / "link.bin"), "linked");

    // A link to a folder is not copied: the copy stops there, what came before stays.
    fs::create_symlink(tree.save / "sub", tree.save / "m-folder-link");
    auto failed = prepare_save(tree.settings("copy", tree.save));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "copying " + tree.save.string() + " to " + copy.string() +
                                          ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::exists(copy / "link.bin"));
    // save-copy is emptied again before this copy, so slot1.bin from the first run is gone while
    // link.bin, copied before the failure, remains.
    EXPECT_FALSE(fs::exists(copy / "slot1.bin"));
    EXPECT_FALSE(fs::exists(copy / "m-folder-link"));
}

TEST(MakeFolders, AllCheckedBeforeAnyIsMade) {
    ScratchDir dir;
    write_text(dir / "file", "");
    Settings settings;
    settings.save = (dir / "save").string();
    settings.data = "data";
    // A relative data folder is refused before any folder is made, so save is not created.
    EXPECT_EQ(make_folders(settings).error().message, "the data folder is not a full path: data");
    EXPECT_FALSE(fs::exists(dir / "save"));

    settings.data = (dir / "data").string();
    settings.cache = (dir / "file" / "cache").string();
    // A cache that cannot be made fails after data and save already exist, and the message names
    // the setting and its folder.
    EXPECT_EQ(make_folders(settings).error().message,
              "the shader cache folder (" + settings.cache + ") could not be made: Not a directory (os error 20)");
    EXPECT_TRUE(fs::is_directory(dir / "data"));
    EXPECT_TRUE(fs::is_directory(dir / "save"));

    settings.cache = (dir / "a" / "b" / "cache").string();
    // Running again over existing folders succeeds, and empty settings make nothing and still
    // succeed.
    EXPECT_TRUE(make_folders(settings));
    EXPECT_TRUE(make_folders(settings));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "cache"));
    EXPECT_TRUE(make_folders(Settings{}));
}

// A dump, a data folder, the launcher's folder and a fake game that writes its
// arguments to a file and a line to each output.
struct GameTree {
    ScratchDir dir;
    fs::path data = dir / "data";
    fs::path logs = data / "logs";
    fs::path launcher = dir / "launcher";
    fs::path game = dir / "game";
    fs::path seen = dir / "args.txt";

    GameTree() {
        fs::create_directories(dir / "dump" / "exefs");
        fs::create_directories(launcher);
        // Printing one argument per line lets the test compare the exact argument list by text.
        write_script(game, "printf '%s\\n' \"$@\" > " + seen.string() + "; echo out; echo err >&2; exit 0");
    }
    // Gives the least start_game needs: a build, an exefs folder and a data folder.
    Settings settings() const {
        Settings s;
        s.build = game.string();
        s.exefs = (dir / "dump" / "exefs").string();
        s.data = data.string();
        return s;
    }
};

TEST(StartGame, StartsTheGameAndRecordsTheStart) {
    GameTree tree;
    // A leftover play-10.err.txt pushes the session to play-11.
    write_text(tree.logs / "play-10.err.txt", "");
    // An SDL library in the launcher folder is passed with --sdl without being set.
    write_text(tree.launcher / "libSDL3.so.0", "");
    Settings settings = tree.settings();
    settings.save_mode = "new";
    settings.record = true;
    std::atomic<bool> busy = false;
    auto started = start_game(settings, busy, tree.launcher);
    ASSERT_TRUE(started) << started.error().message;
    // start_game takes the busy flag. The test only checks that it is set after a start.
    EXPECT_TRUE(busy);
    EXPECT_EQ(started->session, "play-11");
    EXPECT_EQ(started->logs, tree.logs);
    // Waits on the child so that args.txt and the error file are complete before they are read.
    auto status = started->child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    std::string logs = tree.logs.string();
    EXPECT_EQ(read_whole(tree.seen), "boot\n" + settings.exefs + "\n--play\n--explore\n--save\n" + tree.data.string() +
                                         "/save-new\n--sdl\n" + (tree.launcher / "libSDL3.so.0").string() +
                                         "\n--log\n" + logs + "/play-11.log\n--record\n" + logs + "/play-11.txt\n");
    // last.json is written at start, naming the session with zero seconds.
    EXPECT_EQ(read_whole(tree.logs / "last.json"), R"({"session":"play-11","code":-2147483648,"seconds":0})");
    // The game's stderr lands in the session's err.txt, and its stdout does not.
    EXPECT_EQ(read_whole(tree.logs / "play-11.err.txt"), "err\n");
}

TEST(StartGame, ConsoleGameWritesNoErrorFile) {
    GameTree tree;
    Settings settings = tree.settings();
    // With console set, stderr is not captured, so no error file appears, yet last.json is still
    // written.
    settings.console = true;
    std::atomic<bool> busy = false;
    auto started = start_game(settings, busy, tree.launcher);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_TRUE(started->child.wait());
    EXPECT_EQ(started->session, "play-1");
    EXPECT_FALSE(fs::exists(tree.logs / "play-1.err.txt"));
    EXPECT_TRUE(fs::exists(tree.logs / "last.json"));
}

TEST(StartGame, RefusalsBeforeBusyAndFailuresAfterIt) {
    GameTree tree;
    std::atomic<bool> busy = false;
    struct Case {
        const char* name;
        std::function<void(Settings&)> change;
        std::string error;
    };
    std::string dir = tree.dir.path().string();
    // The first case also clears the build, which shows that make_folders' data check comes before
    // the required-settings checks.
    const Case before[] = {
        {"relative data before the required settings",
         [](Settings& s) { s.data = "data", s.build.clear(); }, "the data folder is not a full path: data"},
        {"no build", [](Settings& s) { s.build.clear(); }, "the game build is not set"},
        {"missing build", [&](Settings& s) { s.build = dir + "/nothing"; },
         "the game build does not exist, or is not a full path: " + dir + "/nothing"},
        {"relative exefs", [](Settings& s) { s.exefs = "dump/exefs"; },
         "the game's exefs folder does not exist, or is not a full path: dump/exefs"},
        {"no data", [](Settings& s) { s.data.clear(); }, "the data folder (Setup tab) is not set"},
        {"relative mod", [](Settings& s) { s.layer = "layer"; }, "the mod is not a full path: layer"},
        {"relative practice file", [](Settings& s) { s.practice = "p.txt"; },
         "the practice file is not a full path: p.txt"},
    };
    for (const Case& c : before) {
        SCOPED_TRACE(c.name);
        Settings settings = tree.settings();
        c.change(settings);
        auto started = start_game(settings, busy, tree.launcher);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, c.error);
        // A refusal never leaves busy set.
        EXPECT_FALSE(busy);
    }
    // No refusal writes anything to the logs folder.
    EXPECT_FALSE(fs::exists(tree.logs));

    // A game or a step already runs: make_folders has run, nothing else.
    busy = true;
    Settings settings = tree.settings();
    settings.cache = dir + "/cache";
    EXPECT_EQ(start_game(settings, busy, tree.launcher).error().message, "a game or a setup step is already running");
    EXPECT_TRUE(busy);
    EXPECT_TRUE(fs::is_directory(dir + "/cache"));
    EXPECT_FALSE(fs::exists(tree.logs));

    busy = false;
    // These failures happen after busy is taken, and each must put it back to false. A folder as
    // the build fails only when it is executed.
    const Case after[] = {
        {"save mode", [](Settings& s) { s.save_mode = "other"; }, "other is no save mode"},
        {"a build that cannot start", [&](Settings& s) { s.build = dir + "/dump"; },
         dir + "/dump: Permission denied (os error 13)"},
    };
    for (const Case& c : after) {
        SCOPED_TRACE(c.name);
        Settings changed = tree.settings();
        c.change(changed);
        auto started = start_game(changed, busy, tree.launcher);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, c.error);
        EXPECT_FALSE(busy);
    }
    // Neither failure records a start in last.json, though play-1.err.txt was made along the way.
    EXPECT_FALSE(fs::exists(tree.logs / "last.json"));
    EXPECT_TRUE(fs::exists(tree.logs / "play-1.err.txt"));
}

}  // namespace
}  // namespace vantorel::launcher
