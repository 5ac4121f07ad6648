// The setup check behind the page command check: what stops the setup and which
// steps are done, decided from the files alone. A step is done when what it
// leaves exists and is at least as new as what it was made from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "launcher/disk.hpp"

namespace vantorel::launcher {

struct Settings;

struct SetupCheck {
    // The problems in the order repository, data folder, no game build.
    std::vector<std::string> setup;
    // The repository and the data folder are both usable.
    bool folders = false;
    // The exefs folder's problem, none when it is usable.
    std::optional<std::string> exefs;
    // The main module's build ID (its first 20 bytes) as 40 lower-case hex digits.
    std::optional<std::string> dump;
    // Whether that build is the one the repository's practice file names.
    std::optional<bool> dump_known;
    bool tools = false;
    bool recompiled = false;
    bool built = false;
    bool shaders = false;
    bool mods = false;

    friend bool operator==(const SetupCheck&, const SetupCheck&) = default;
};

// The build ID in the NSO0 header of {exefs}/main: bytes 64 to 83 as hex digits.
std::optional<std::string> read_dump_build_id(const std::filesystem::path& exefs);

// The first run of exactly 40 hex digits in {repo}/templates/practice.txt, lower case.
std::optional<std::string> read_practice_build(const std::filesystem::path& repo);

// The time of {folder}/precompiled.txt.
std::optional<FileTime> precompiled_time(const std::filesystem::path& folder);

// `program` is the running launcher, whose folder is the tools program's last place.
SetupCheck check(const Settings& settings, const std::optional<std::filesystem::path>& program);

// The ten keys in declaration order.
JsonValue check_json(const SetupCheck& check);
// The answer as one compact JSON object.
std::string serialize_check(const SetupCheck& check);

}  // namespace vantorel::launcher
