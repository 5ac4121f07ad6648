// Starting a game: the folders the page asks for, the session's name, the save
// folder handed to the game, its command line and the start itself.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "launcher/platform/process.hpp"

namespace vantorel::launcher {

struct Settings;

// The SDL library the launcher may carry beside itself.
inline constexpr std::string_view kSdlLibrary = "libSDL3.so.0";

// make_folders: the data, save and shader cache folders that are set, all checked
// to be full paths before any is made, then made with their parents.
Result<void> make_folders(const Settings& settings);

// "play-{N}", N one more than the largest number of the logs folder's session
// files (play-{N} or play-{N}.{anything}); play-1 when there is none.
std::string next_session_name(const std::filesystem::path& logs);

// Copies a folder's tree into `target` (made when missing), entries in name
// order; a link to a file is copied as the file. The first failure ends it.
Result<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// The save folder the game gets for the save mode: `save` itself, or save-new or
// save-copy of the data folder, emptied (and filled with a copy of `save`).
Result<std::string> prepare_save(const Settings& settings);

// The `sdl` setting, or the library beside the launcher when that is unset and there.
std::string find_sdl3(const Settings& settings, const std::filesystem::path& launcher_folder);

// The game's arguments after its program: "boot", the exefs folder, "--play",
// "--explore", then the options and flags the settings ask for.
std::vector<std::string> game_command_line(const Settings& settings, const std::filesystem::path& logs,
                                           std::string_view session);

// A game that runs, with what the game watcher needs to record its end.
struct StartedGame {
    platform::Child child;
    std::string session;
    std::filesystem::path logs;
};

// Checks the settings, takes `busy`, names the session, prepares the save and
// starts the `build` program, then writes the start record of last.json. Every
// failure after `busy` was taken gives it back.
Result<StartedGame> start_game(const Settings& settings, std::atomic<bool>& busy,
                               const std::filesystem::path& launcher_folder);

}  // namespace vantorel::launcher
