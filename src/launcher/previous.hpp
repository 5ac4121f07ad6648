// The delete_previous command: removes the sources an update left beside the
// repository, once nothing the settings name lies inside them and the game is
// built from the new sources.
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"
#include "launcher/host.hpp"
#include "launcher/settings.hpp"

namespace vantorel::launcher {

// The two forms of a path the checks compare: the absolute form with "." and
// ".." resolved by their text, and the final form with every link followed
// (none when the path does not exist). An empty path has neither.
struct PathForms {
    std::optional<std::string> absolute;
    std::optional<std::string> final;
};

PathForms path_forms(const std::string& path);

// Removes the previous sources P when they are a release's sources beside the
// repository R (not R itself, no Git clone), no setting names a place inside
// them, and the game is built in R. The removal never follows a link.
Result<void> check_previous_sources(const Settings& settings, const std::string& previous, const std::string& repo);

// The command: "--updated-from" must have been given; holds Busy while it runs
// and reads the settings anew from launcher.json.
Result<void> delete_previous(Host& host);

}  // namespace vantorel::launcher
