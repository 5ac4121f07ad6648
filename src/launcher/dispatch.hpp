// The page's fifteen commands: each name mapped to where it runs, the arguments
// it takes from the call's JSON object and its body.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "launcher/host.hpp"
#include "launcher/settings.hpp"

namespace vantorel::launcher {

// The answer to one call: the answer's JSON text, or the error text that fails it.
using Reply = std::function<void(Result<std::string>)>;

// Runs the named command with the call's arguments and answers through `reply`
// exactly once: before returning for the commands of the window's thread, later
// from a thread of its own for list_needs, check_update and delete_previous.
// Names compare exactly; an unknown one answers `unknown command "{name}"` and
// runs nothing. Called on the window's thread.
void dispatch(Host& host, std::string_view name, const JsonValue& args, Reply reply);

// The bridge's message, `{"cmd": name, "args": {...}}`, dispatched.
void dispatch_message(Host& host, std::string_view message, Reply reply);

// Starts a game with these settings and hands it to its watcher; the window goes.
Result<void> play_command(Host& host, const Settings& settings, bool exit_after);

// Starts a setup step and hands it to its output pumps and watcher.
Result<void> run_step_command(Host& host, const Settings& settings, const std::string& kind);

}  // namespace vantorel::launcher
