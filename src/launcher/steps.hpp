// The setup steps the page starts with run_step: their plans (program, arguments,
// working folder) and their start as a child with both outputs piped.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "launcher/platform/process.hpp"

namespace vantorel::launcher {

struct Settings;

// One planned step: a path or a bare name found along PATH, its arguments, its
// working folder, and what it adds to the launcher's environment.
struct SetupStep {
    std::string program;
    std::vector<std::string> args;
    std::filesystem::path folder;
    std::vector<std::pair<std::string, std::string>> environment;

    friend bool operator==(const SetupStep&, const SetupStep&) = default;
};

// The setting's value when it is set and a full path: "{what} is not set",
// "{what} is not a full path: {value}".
Result<std::string> require_full_path(std::string_view what, std::string_view value);

// The plan of a kind for these settings. `program` is the running launcher, whose
// folder is the last place the tools program is looked for. Starts nothing.
Result<SetupStep> setup_step_plan(const Settings& settings, std::string_view kind,
                                  const std::optional<std::filesystem::path>& program);

// A running step: the child (its outputs piped, to be pumped) and the line the
// page shows first, "> {program} {args joined by spaces}".
struct StartedStep {
    platform::Child child;
    std::string echo;
};

// Plans the step, checks its folder (and the tools program for the steps that
// run it), takes `busy` and starts the child; `busy` is given back when the start
// fails, and left alone by every refusal before it.
Result<StartedStep> start_step(const Settings& settings, std::string_view kind, std::atomic<bool>& busy,
                               const std::optional<std::filesystem::path>& program);

}  // namespace vantorel::launcher
