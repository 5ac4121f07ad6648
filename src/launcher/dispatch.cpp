#include "launcher/dispatch.hpp"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "launcher/needs.hpp"

namespace vantorel::launcher {
namespace {

using Answer = Result<JsonValue>;

// The call's arguments, read by key for one command.
class Arguments {
public:
    Arguments(std::string_view command, const JsonValue& args) : command_(command), args_(args) {}

    Result<Settings> settings() const {
        auto value = get("settings");
        if (!value) return tl::unexpected(value.error());
        auto settings = read_settings_value(**value);
        if (!settings) return tl::unexpected(bad("settings", settings.error().message));
        return settings;
    }

    Result<std::string> text(std::string_view key) const {
        auto value = get(key);
        if (!value) return tl::unexpected(value.error());
        if (auto text = std::get_if<std::string>(&(*value)->data)) return *text;
        return tl::unexpected(bad(key, fmt::format("invalid type: {}, expected a string", json_found_text(**value))));
    }

private:
    Result<const JsonValue*> get(std::string_view key) const {
        if (const JsonValue* value = args_.find(key)) return value;
        return fail(fmt::format("{}: argument {} is missing", command_, key));
    }
    Error bad(std::string_view key, std::string_view message) const {
        return Error{fmt::format("{}: argument {}: {}", command_, key, message)};
    }

    std::string_view command_;
    const JsonValue& args_;
};

Answer not_built(std::string_view command) { return fail(fmt::format("{}: not built yet", command)); }

Answer done(Result<void> result) {
    if (!result) return tl::unexpected(result.error());
    return JsonValue(nullptr);
}

// A command that takes `settings` and whose body has not been built yet.
Answer settings_only(Host&, const Arguments& args, std::string_view name) {
    auto settings = args.settings();
    if (!settings) return tl::unexpected(settings.error());
    return not_built(name);
}

Answer get_settings_body(Host& host, const Arguments&, std::string_view) { return get_settings(host.program); }

Answer set_settings_body(Host& host, const Arguments& args, std::string_view) {
    auto settings = args.settings();
    if (!settings) return tl::unexpected(settings.error());
    return done(set_settings(host.program, *settings));
}

Answer list_needs_body(Host&, const Arguments&, std::string_view) { return list_needs(); }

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

Answer delete_previous_body(Host&, const Arguments&, std::string_view name) { return not_built(name); }

Answer open_release_body(Host&, const Arguments& args, std::string_view name) {
    auto url = args.text("url");
    if (!url) return tl::unexpected(url.error());
    return not_built(name);
}

enum class Runs { Window, Task };

struct Command {
    std::string_view name;
    Runs runs;
    Answer (*body)(Host&, const Arguments&, std::string_view name);
};

constexpr std::array kCommands{
    Command{"get_settings", Runs::Window, get_settings_body},
    Command{"set_settings", Runs::Window, set_settings_body},
    Command{"list_builds", Runs::Window, settings_only},
    Command{"list_layers", Runs::Window, settings_only},
    Command{"list_needs", Runs::Task, list_needs_body},
    Command{"check", Runs::Window, settings_only},
    Command{"make_folders", Runs::Window, settings_only},
    Command{"last_session", Runs::Window, settings_only},
    Command{"open_logs", Runs::Window, settings_only},
    Command{"play", Runs::Window, play_body},
    Command{"run_step", Runs::Window, run_step_body},
    Command{"check_update", Runs::Task, settings_only},
    Command{"apply_update", Runs::Window, settings_only},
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
    reply(answer_text(command.body(host, Arguments(command.name, args), command.name)));
}

}  // namespace

void dispatch(Host& host, std::string_view name, const JsonValue& args, Reply reply) {
    for (const Command& command : kCommands) {
        if (command.name != name) continue;
        if (command.runs == Runs::Window) return run(command, host, args, reply);
        // The task owns copies of what it reads; the host lives as long as the process.
        std::thread([&command, &host, args, reply = std::move(reply)] { run(command, host, args, reply); })
            .detach();
        return;
    }
    reply(fail(fmt::format("unknown command {}", json_string_text(name, false))));
}

void dispatch_message(Host& host, std::string_view message, Reply reply) {
    auto call = parse_json(message);
    const JsonValue* name = call ? call->find("cmd") : nullptr;
    if (!name || name->kind() != JsonKind::String) return reply(fail("not a command"));
    const JsonValue* args = call->find("args");
    dispatch(host, std::get<std::string>(name->data), args ? *args : JsonValue(JsonValue::Object{}), std::move(reply));
}

Result<void> play_command(Host&, const Settings&, bool) { return fail("play: not built yet"); }

Result<void> run_step_command(Host&, const Settings&, const std::string&) { return fail("run_step: not built yet"); }

}  // namespace vantorel::launcher
