/*
 * Routes the page's calls to command bodies and sends back one reply per call. `dispatch_message`
 * parses `{"cmd", "args"}`, and `dispatch` finds the command in kCommands by exact name. Window
 * commands run inline; Task commands run on a detached thread. Either way `run` wraps the
 * arguments in Arguments, calls the body, and turns its Result<JsonValue> into compact JSON text
 * or the error for `reply`. Arguments reads settings and strings by key and prefixes errors with
 * the command name and key. `play_command` and `run_step_command` start a game or step and hand it
 * to its watchers.
 */
#include "launcher/dispatch.hpp"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "launcher/check.hpp"
#include "launcher/last_session.hpp"
#include "launcher/library.hpp"
#include "launcher/needs.hpp"
#include "launcher/paths.hpp"
#include "launcher/play.hpp"
#include "launcher/previous.hpp"
#include "launcher/release.hpp"
#include "launcher/steps.hpp"
#include "launcher/update.hpp"
#include "launcher/workers.hpp"

namespace vantorel::launcher {
namespace {

using Answer = Result<JsonValue>;

// The call's arguments, read by key for one command.
class Arguments {
public:
    // Holds a reference to `args`, so an Arguments must not outlive the JSON it reads; `run` keeps
    // it only for the body call.
    Arguments(std::string_view command, const JsonValue& args) : command_(command), args_(args) {}

    Result<Settings> settings() const {
        auto value = get("settings");
        if (!value) return tl::unexpected(value.error());
        // `value` is a Result holding a pointer, so two dereferences reach the JsonValue.
        auto settings = read_settings_value(**value);
        // Example message: "check: argument settings: " followed by the reader's message.
        if (!settings) return tl::unexpected(bad("settings", settings.error().message));
        return settings;
    }

    Result<std::string> text(std::string_view key) const {
        auto value = get(key);
        if (!value) return tl::unexpected(value.error());
        // Only a JSON string is accepted; a number or null is not converted but reported with the
        // type found.
        if (auto text = std::get_if<std::string>(&(*value)->data)) return *text;
        return tl::unexpected(bad(key, fmt::format("invalid type: {}, expected a string", json_found_text(**value))));
    }

private:
    Result<const JsonValue*> get(std::string_view key) const {
        if (const JsonValue* value = args_.find(key)) return value;
        // Example: "run_step: argument kind is missing".
        return fail(fmt::format("{}: argument {} is missing", command_, key));
    }
    Error bad(std::string_view key, std::string_view message) const {
        return Error{fmt::format("{}: argument {}: {}", command_, key, message)};
    }

    std::string_view command_;
    const JsonValue& args_;
};

// A body with no value answers JSON null, so the page receives the text "null".
Answer done(Result<void> result) {
    if (!result) return tl::unexpected(result.error());
    return JsonValue(nullptr);
}

Answer get_settings_body(Host& host, const Arguments&, std::string_view) { return get_settings(host.program); }

Answer set_settings_body(Host& host, const Arguments& args, std::string_view) {
    auto settings = args.settings();
    if (!settings) return tl::unexpected(settings.error());
    return done(set_settings(host.program, *settings));
}

Answer list_needs_body(Host&, const Arguments&, std::string_view) { return list_needs(); }

// A body that takes the settings alone.
template <Answer (*body)(Host&, const Settings&)>
Answer with_settings(Host& host, const Arguments& args, std::string_view) {
    auto settings = args.settings();
    if (!settings) return tl::unexpected(settings.error());
    return body(host, *settings);
}

Answer list_builds_body(Host&, const Settings& settings) { return builds_json(list_builds(settings)); }
Answer list_layers_body(Host&, const Settings& settings) { return layers_json(list_layers(settings)); }
Answer check_body(Host& host, const Settings& settings) { return check_json(check(settings, host.program)); }
Answer make_folders_body(Host&, const Settings& settings) { return done(make_folders(settings)); }
Answer last_session_body(Host&, const Settings& settings) { return last_session(settings); }
Answer open_logs_body(Host&, const Settings& settings) { return done(open_logs(settings)); }

Answer play_body(Host& host, const Arguments& args, std::string_view) {
    auto settings = args.settings();
    if (!settings) return tl::unexpected(settings.error());
    return done(play_command(host, *settings, false));
}

Answer run_step_body(Host& host, const Arguments& args, std::string_view) {
    auto settings = args.settings();
    if (!settings) return tl::unexpected(settings.error());
    auto kind = args.text("kind");
    if (!kind) return tl::unexpected(kind.error());
    return done(run_step_command(host, *settings, *kind));
}

Answer check_update_body(Host& host, const Settings& settings) {
    // Uses default UpdateOptions and the running program's path.
    return check_update(UpdateOptions{}, settings, host.program);
}
Answer apply_update_body(Host& host, const Settings& settings) {
    return done(apply_update(host, UpdateOptions{}, settings, host.program));
}

Answer delete_previous_body(Host& host, const Arguments&, std::string_view) { return done(delete_previous(host)); }

Answer open_release_body(Host&, const Arguments& args, std::string_view) {
    auto url = args.text("url");
    if (!url) return tl::unexpected(url.error());
    return done(open_release(built_in_release_host(), *url));
}

enum class Runs { Window, Task };

struct Command {
    std::string_view name;
    Runs runs;
    // Bodies receive the command name again; none of the shown bodies use it.
    Answer (*body)(Host&, const Arguments&, std::string_view name);
};

// Lookup takes the first entry whose name matches, so each name must appear once.
constexpr std::array kCommands{
    Command{"get_settings", Runs::Window, get_settings_body},
    Command{"set_settings", Runs::Window, set_settings_body},
    Command{"list_builds", Runs::Window, with_settings<list_builds_body>},
    Command{"list_layers", Runs::Window, with_settings<list_layers_body>},
    Command{"list_needs", Runs::Task, list_needs_body},
    Command{"check", Runs::Window, with_settings<check_body>},
    Command{"make_folders", Runs::Window, with_settings<make_folders_body>},
    Command{"last_session", Runs::Window, with_settings<last_session_body>},
    Command{"open_logs", Runs::Window, with_settings<open_logs_body>},
    Command{"play", Runs::Window, play_body},
    Command{"run_step", Runs::Window, run_step_body},
    Command{"check_update", Runs::Task, with_settings<check_update_body>},
    Command{"apply_update", Runs::Window, with_settings<apply_update_body>},
    Command{"delete_previous", Runs::Task, delete_previous_body},
    Command{"open_release", Runs::Window, open_release_body},
};

Result<std::string> answer_text(const Answer& answer) {
    if (!answer) return tl::unexpected(answer.error());
    std::string text;
    write_json_compact(*answer, false, text);
    return text;
}

void run(const Command& command, Host& host, const JsonValue& args, const Reply& reply) {
    // `command.name` views a literal in the static table, so Arguments' view of it stays valid on
    // a task thread too.
    reply(answer_text(command.body(host, Arguments(command.name, args), command.name)));
}

}  // namespace

void dispatch(Host& host, std::string_view name, const JsonValue& args, Reply reply) {
    for (const Command& command : kCommands) {
        if (command.name != name) continue;
        // Window commands answer before `dispatch` returns.
        if (command.runs == Runs::Window) return run(command, host, args, reply);
        // The task owns copies of what it reads; the host lives as long as the process.
        std::thread([&command, &host, args, reply = std::move(reply)] { run(command, host, args, reply); })
            .detach();
        return;
    }
    // The name is written back as JSON string text.
    reply(fail(fmt::format("unknown command {}", json_string_text(name, false))));
}

void dispatch_message(Host& host, std::string_view message, Reply reply) {
    auto call = parse_json(message);
    // Unparsable text, a missing "cmd" and a non-string "cmd" all answer "not a command".
    const JsonValue* name = call ? call->find("cmd") : nullptr;
    if (!name || name->kind() != JsonKind::String) return reply(fail("not a command"));
    const JsonValue* args = call->find("args");
    // Missing "args" becomes an empty object, so a command needing arguments reports its missing
    // argument by name.
    dispatch(host, std::get<std::string>(name->data), args ? *args : JsonValue(JsonValue::Object{}), std::move(reply));
}

Result<void> play_command(Host& host, const Settings& settings, bool exit_after) {
    auto game = start_game(settings, host.busy, launcher_folder(host.program));
    if (!game) return tl::unexpected(game.error());
    // The window goes only after the game started; a failed start returns the error and leaves the
    // window.
    host.destroy_window();
    follow_game(host, std::move(game->child), std::move(game->session), std::move(game->logs), exit_after);
    return {};
}

Result<void> run_step_command(Host& host, const Settings& settings, const std::string& kind) {
    auto step = start_step(settings, kind, host.busy, host.program);
    if (!step) return tl::unexpected(step.error());
    // The step's echo line is sent before its output is followed, so the page shows the command
    // first.
    host.emit("line", JsonValue(step->echo));
    follow_step(host, std::move(step->child));
    return {};
}

}  // namespace vantorel::launcher
