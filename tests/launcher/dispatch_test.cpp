/*
 * Tests send command names and JSON arguments through `dispatch` and `dispatch_message` against a
 * FakeHost that records events, exits, window scripts and posted tasks. `call` captures a reply
 * that arrives before `dispatch` returns, together with the thread that gave it. Tests for
 * commands that answer from other threads instead give the callback a shared Answer under a mutex
 * and post an empty task, because `post` notifies the host's condition variable and so wakes
 * `wait_for`. Game tests build a GameSetup folder whose launcher.json names a script ending with a
 * chosen code, then check last.json, the window scripts run by `run_tasks`, and the Busy flag.
 */
#include "launcher/dispatch.hpp"
#include "launcher/release.hpp"

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "fake_program.hpp"
#include "common/files.hpp"
#include "launcher/startup.hpp"
#include "scratch_dir.hpp"

namespace vantorel::launcher {
namespace {

using testing::FakeHost;

// `value` starts as a failure with an empty message, so an Answer the callback never filled reads
// as an error; `thread` records which thread ran the callback.
struct Answer {
    bool answered = false;
    Result<std::string> value = fail("");
    std::thread::id thread;
};

// Only suited to commands that reply before `dispatch` returns: the callback captures the local
// `answer` by reference. A malformed test argument text throws instead of being dispatched.
Answer call(Host& host, std::string_view name, const std::string& args_json) {
    Answer answer;
    auto args = parse_json(args_json);
    if (!args) throw std::runtime_error(args.error().message);
    dispatch(host, name, *args, [&](Result<std::string> value) {
        answer.answered = true;
        answer.value = std::move(value);
        answer.thread = std::this_thread::get_id();
    });
    return answer;
}

// On success this returns "(answered …)" rather than the value, so an EXPECT_EQ against an error
// text shows what was answered instead.
std::string error_of(const Answer& answer) { return answer.value ? "(answered " + *answer.value + ")" : answer.value.error().message; }

// A capital letter, a trailing space and the empty name are each refused, and the error quotes the
// name as a JSON string. No event is emitted and Busy stays unset.
TEST(Dispatch, NamesCompareExactly) {
    FakeHost host;
    for (const char* name : {"Check", "check ", "nope", ""}) {
        Answer answer = call(host, name, "{}");
        ASSERT_TRUE(answer.answered) << name;
        EXPECT_EQ(error_of(answer), std::string("unknown command ") + json_string_text(name, false));
    }
    EXPECT_TRUE(host.events().empty());
    EXPECT_FALSE(host.busy);
}

// Each bad argument is reported as "<command>: argument <key> …", and nothing runs: Busy stays
// unset and neither the data folder nor launcher.json is created.
TEST(Dispatch, ArgumentErrorsNameTheCommandAndKeyAndRunNothing) {
    vantorel::testing::ScratchDir dir;
    FakeHost host;
    host.program = dir / "vantorel-launcher";
    std::string data = (dir / "data").string();
    // The expected play error is built from `read_settings_value`'s own message for the same bad
    // repo, so the test checks that the play command passes that text through without hard-coding
    // it.
    Result<Settings> refused = read_settings_value(*parse_json(R"({"repo": 5})"));
    ASSERT_FALSE(refused);
    struct Case {
        const char* name;
        std::string args;
        std::string error;
    };
    const Case cases[] = {
        {"run_step", R"({"settings": {}})", "run_step: argument kind is missing"},
        {"run_step", R"({"settings": {}, "kind": 5})", "run_step: argument kind: invalid type: integer `5`, expected a string"},
        {"run_step", R"({"kind": "build"})", "run_step: argument settings is missing"},
        {"play", R"({"settings": {"data": ")" + data + R"(", "repo": 5}})",
         "play: argument settings: " + refused.error().message},
        {"set_settings", "[]", "set_settings: argument settings is missing"},
        {"open_release", R"({"url": null})", "open_release: argument url: invalid type: null, expected a string"},
    };
    for (const Case& c : cases) {
        Answer answer = call(host, c.name, c.args);
        ASSERT_TRUE(answer.answered);
        EXPECT_EQ(error_of(answer), c.error) << c.name << " " << c.args;
    }
    EXPECT_FALSE(host.busy);
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
    EXPECT_FALSE(std::filesystem::exists(dir / "launcher.json"));
}

// set_settings answers "null" on the caller's thread. get_settings ignores any arguments, even
// mistyped ones, and answers a two-element array: the settings, then null.
TEST(Dispatch, SettingsRoundTripOnTheCallersThread) {
    vantorel::testing::ScratchDir dir;
    FakeHost host;
    host.program = dir / "vantorel-launcher";
    Answer saved = call(host, "set_settings", R"({"settings": {"data": "/d", "vulkan": true}, "extra": 1})");
    ASSERT_TRUE(saved.answered);
    ASSERT_TRUE(saved.value) << saved.value.error().message;
    EXPECT_EQ(*saved.value, "null");
    EXPECT_EQ(saved.thread, std::this_thread::get_id());

    Answer plain = call(host, "get_settings", "{}");
    Answer extra = call(host, "get_settings", R"({"settings": 5, "kind": []})");
    ASSERT_TRUE(plain.value);
    ASSERT_TRUE(extra.value);
    // Identical answers show that the extra "settings" and "kind" arguments are ignored.
    EXPECT_EQ(*plain.value, *extra.value);
    auto answer = parse_json(*plain.value);
    ASSERT_TRUE(answer);
    const auto& pair = std::get<JsonValue::Array>(answer->data);
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair[1], JsonValue(nullptr));
    const JsonValue& settings = pair[0];
    EXPECT_EQ(*settings.find("data"), JsonValue("/d"));
    EXPECT_EQ(*settings.find("vulkan"), JsonValue(true));
}

// With PATH pointing at an empty folder, curl cannot be found. Each expected error is text that
// only the command's own body produces, which proves the name reached it.
TEST(Dispatch, UpdateCommandsReachTheirBodies) {
    vantorel::testing::ScratchDir empty;
    testing::EnvironmentValue path("PATH", empty.path().string());
    FakeHost host;
    host.program = empty.path() / "vantorel-launcher";
    std::string page = built_in_release_host().page();
    const std::pair<const char*, std::string> expected[] = {
        {"check_update", "curl: No such file or directory (os error 2)"},
        {"apply_update",
         "the repository (Setup, step 1) is not set, or holds no Vantorel sources: the new sources go next to it"},
        {"delete_previous", "this launcher was not started by an update"},
        {"open_release", "not a release page of " + page + ": https://example.invalid/"},
    };
    for (const auto& [name, error] : expected) {
        // The callback may run on another thread, so it keeps its own reference to the Answer
        // through the shared pointer, and the writes are guarded by `mutex`.
        auto answer = std::make_shared<Answer>();
        std::mutex mutex;
        dispatch(host, name, *parse_json(R"({"settings": {}, "url": "https://example.invalid/"})"), [answer, &mutex, &host](Result<std::string> value) {
            {
                std::lock_guard lock(mutex);
                answer->value = std::move(value);
                answer->answered = true;
            }
            // The empty post wakes `host.wait_for`. Its condition then reads `answered` under the
            // test's mutex while the host's lock is held.
            host.post([] {});
        });
        ASSERT_TRUE(host.wait_for([&] { std::lock_guard lock(mutex); return answer->answered; }));
        std::lock_guard lock(mutex);
        EXPECT_EQ(error_of(*answer), error) << name;
    }
    EXPECT_FALSE(host.busy.load());
}

// PATH, CARGO_HOME and HOME all point at an empty folder. Two list_needs calls issued together
// must each answer from a thread other than the test's, from different threads, with the same
// text.
TEST(Dispatch, TwoListNeedsAtOnceBothAnswerFromTheirOwnThreads) {
    vantorel::testing::ScratchDir empty;
    testing::EnvironmentValue path("PATH", empty.path().string());
    testing::EnvironmentValue cargo_home("CARGO_HOME", empty.path().string());
    testing::EnvironmentValue home("HOME", empty.path().string());
    FakeHost host;
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, std::string>> answers;
    for (int i = 0; i < 2; ++i) {
        dispatch(host, "list_needs", *parse_json(R"({"ignored": true})"), [&](Result<std::string> value) {
            std::lock_guard lock(mutex);
            answers.emplace_back(std::this_thread::get_id(), value ? *value : value.error().message);
            host.post([] {});
        });
    }
    // Each callback records its answer before posting, so two posted tasks mean both answers are
    // in `answers`. `tasks_locked` is used because the condition runs under the host's lock.
    ASSERT_TRUE(host.wait_for([&] { return host.tasks_locked() == 2; }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[0].first, answers[1].first);
    EXPECT_NE(answers[0].first, std::this_thread::get_id());
    EXPECT_EQ(answers[0].second, answers[1].second);
    // The first 14 characters of the answer: the winget entry is false with this empty
    // environment.
    EXPECT_EQ(answers[0].second.substr(0, 14), R"({"winget":fals)");
}

// A launcher folder with launcher.json naming a fake game that ends with `code`,
// a dump's exefs folder and a data folder.
struct GameSetup {
    // Cleaned up with the setup; `logs` lies under the same data folder the settings name.
    vantorel::testing::ScratchDir dir;
    std::filesystem::path logs = dir / "data" / "logs";

    // Writes a script that exits with `code` and saves settings naming it, the dump's exefs folder
    // and the data folder. It throws if launcher.json cannot be saved.
    explicit GameSetup(int code) {
        std::filesystem::create_directories(dir / "dump" / "exefs");
        testing::write_script(dir / "game", "exit " + std::to_string(code));
        Settings settings;
        settings.build = (dir / "game").string();
        settings.exefs = (dir / "dump" / "exefs").string();
        settings.data = (dir / "data").string();
        if (!save_settings(dir / "launcher.json", settings)) throw std::runtime_error("cannot save the settings");
    }
    // Reloads launcher.json and writes it compactly, so the command receives the settings exactly
    // as saved.
    std::string settings_json() const {
        std::string text;
        write_json_compact(settings_json_value(), false, text);
        return text;
    }
    JsonValue settings_json_value() const { return launcher::settings_json(load_settings(dir / "launcher.json").settings); }
    // "(none)" stands for a missing last.json, so a comparison failure still prints something
    // readable.
    std::string last() const {
        auto text = read_text_file(logs / "last.json");
        return text ? *text : "(none)";
    }
};

// Started from the page, play answers "null" at once, destroys the window and sets Busy. The
// game's end writes last.json and posts one task; running that task reopens the window with the
// after-game script and clears Busy.
TEST(PlayCommand, FromThePageTheWindowGoesAndComesBackAfterTheGame) {
    GameSetup setup(71);
    FakeHost host;
    host.program = setup.dir / "vantorel-launcher";
    host.first_window_done = true;
    host.set_window(true);
    Answer answer = call(host, "play", R"({"settings": )" + setup.settings_json() + "}");
    ASSERT_TRUE(answer.value) << answer.value.error().message;
    EXPECT_EQ(*answer.value, "null");
    EXPECT_FALSE(host.window_exists());
    EXPECT_TRUE(host.busy);
    ASSERT_TRUE(host.wait_for([&] { return host.tasks_locked() == 1; }));
    EXPECT_EQ(setup.last(), R"({"session":"play-1","code":71,"seconds":0})");
    host.run_tasks();
    EXPECT_EQ(host.scripts(), std::vector<std::string>{window_script(false, kAfterGameScript)});
    EXPECT_FALSE(host.busy);

    // A second game while Busy is refused with the body's own text.
    host.busy = true;
    Answer refused = call(host, "play", R"({"settings": )" + setup.settings_json() + "}");
    EXPECT_EQ(error_of(refused), "a game or a setup step is already running");
    // The refusal leaves alone the window that `run_tasks` recreated.
    EXPECT_TRUE(host.window_exists());
}

// With --play no window script is ever created, and a game ending with code 0 makes the launcher
// exit with 0.
TEST(PlayCommand, PlayOptionStartsWithoutWindowAndEndsAfterACleanGame) {
    GameSetup setup(0);
    FakeHost host;
    host.program = setup.dir / "vantorel-launcher";
    ASSERT_TRUE(setup_launcher(host, scan_arguments({"l", "--play"})));
    ASSERT_TRUE(host.wait_for([&] { return !host.exits_locked().empty(); }));
    EXPECT_EQ(host.exits(), std::vector<int>{0});
    EXPECT_EQ(setup.last(), R"({"session":"play-1","code":0,"seconds":0})");
    EXPECT_TRUE(host.scripts().empty());
}

// With --play, a game ending with code 71 does not exit the launcher; the posted task instead
// creates a window through `window_script(true, …)`.
TEST(PlayCommand, PlayOptionGameEndingBadlyOpensTheFirstWindow) {
    GameSetup setup(71);
    FakeHost host;
    host.program = setup.dir / "vantorel-launcher";
    ASSERT_TRUE(setup_launcher(host, scan_arguments({"l", "--play", "--updated-from", "/old"})));
    ASSERT_TRUE(host.wait_for([&] { return host.tasks_locked() == 1; }));
    host.run_tasks();
    EXPECT_EQ(host.scripts(), std::vector<std::string>{window_script(true, kAfterGameScript)});
    EXPECT_TRUE(host.exits().empty());
}

// Busy is checked before anything runs: it stays set and no event is emitted.
TEST(RunStepCommand, RefusedWhileBusyWithTheBodysText) {
    FakeHost host;
    host.busy = true;
    Answer answer = call(host, "run_step", R"({"settings": {}, "kind": "install-cpp"})");
    EXPECT_EQ(error_of(answer), "a game or a setup step is already running");
    EXPECT_TRUE(host.busy);
    EXPECT_TRUE(host.events().empty());
}

// Both "cmd" and "args" are read from the message. A missing "args" still reaches the command,
// which reports its missing key; a missing "cmd" or text that is not JSON gives "not a command".
TEST(DispatchMessage, ReadsTheBridgesCall) {
    FakeHost host;
    std::vector<std::string> errors;
    auto reply = [&](Result<std::string> value) { errors.push_back(value ? "ok" : value.error().message); };
    dispatch_message(host, R"({"cmd": "nope", "args": {}})", reply);
    dispatch_message(host, R"({"cmd": "run_step"})", reply);
    dispatch_message(host, R"({"args": {}})", reply);
    dispatch_message(host, "not json", reply);
    EXPECT_EQ(errors, (std::vector<std::string>{R"(unknown command "nope")", "run_step: argument settings is missing",
                                                "not a command", "not a command"}));
}

}  // namespace
}  // namespace vantorel::launcher
