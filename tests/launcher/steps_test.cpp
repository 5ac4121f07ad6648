/*
 * Tests the launcher's setup steps: setup_step_plan turns Settings and a step kind into a program,
 * its arguments and a working folder, or into an error message, and start_step launches that plan
 * as a child process while guarding a shared busy flag. The StepTree fixture builds a scratch
 * repository and a scratch HOME whose cargo is a shell script. That script prints its arguments,
 * working folder and CARGO_HOME, then loops while a hold file exists. Tests can therefore read
 * what the child saw, or keep it running. EnvironmentValue members set or unset variables for the
 * fixture's lifetime, and the tests lean on that.
 */
#include "launcher/steps.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "disk_fixture.hpp"
#include "fake_program.hpp"
#include "launcher/settings.hpp"
#include "scratch_dir.hpp"

namespace vantorel::launcher {
namespace {
namespace fs = std::filesystem;
using testing::EnvironmentValue;
using testing::write_script;
using vantorel::testing::ScratchDir;

// The argument list every cargo-run step (tools and build) is expected to carry in the cases
// below.
const std::vector<std::string> kCargo = {"build", "--release", "-j", "4"};

std::string read_all(int fd) {
    std::string out;
    char chunk[4096];
    // The loop ends when read returns 0 at end of stream or a negative value. The result is
    // whatever arrived before that.
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, std::size_t(n));
    return out;
}

// Everything a step's child says on standard output, and how it ended.
std::string run_to_end(StartedStep& step) {
    // Standard output is drained before waiting. A child that writes more than the pipe buffer
    // holds would otherwise block, and the wait would never return.
    std::string out = read_all(step.child.output_pipe());
    auto status = step.child.wait();
    // A missing status or a non-zero exit fails the test, but the output read so far is still
    // returned so the caller's comparison shows it.
    EXPECT_TRUE(status && status->success());
    return out;
}

// A scratch tree with a repository, a data folder and a home whose cargo and
// rustup are fakes; the launcher's CARGO_HOME is unset.
struct StepTree {
    ScratchDir dir;
    fs::path repo = dir / "repo";
    fs::path data = dir / "data";
    fs::path home = dir / "home";
    // HOME points at the scratch home, so the launcher finds the fake cargo under home/.cargo/bin.
    EnvironmentValue home_variable{"HOME", home.string()};
    // std::nullopt unsets CARGO_HOME for the fixture's lifetime, so the child's CARGO_HOME comes
    // only from the launcher's own rule.
    EnvironmentValue cargo_home{"CARGO_HOME", std::nullopt};
    // The fake cargo keeps running while the file named by HOLD exists;
    // SecondStartIsRefusedWhileTheFirstRuns creates it.
    EnvironmentValue hold{"HOLD", (dir / "hold").string()};

    StepTree() {
        fs::create_directories(repo);
        // `${CARGO_HOME-unset}` prints "unset" only when the variable is absent. An empty value
        // prints nothing, which lets CargoHomeRule tell the two cases apart.
        write_script(home / ".cargo" / "bin" / "cargo",
                     "echo \"cargo $*\"; echo \"folder $(pwd)\"; echo \"home ${CARGO_HOME-unset}\"\n"
                     "while [ -e \"$HOLD\" ]; do sleep 0.05; done");
    }
    fs::path cargo() const { return home / ".cargo" / "bin" / "cargo"; }
    fs::path tools() const { return repo / "target" / "release" / "vantorel-tools"; }
    // Both exefs and cache are full paths, and probes and build stay unset. Cases that need other
    // values change a copy.
    Settings settings() const {
        Settings s;
        s.repo = repo.string();
        s.data = data.string();
        s.exefs = "/dumps/game/exefs";
        s.cache = "/caches/game";
        return s;
    }
};

TEST(SetupStepPlan, KindsAndSettings) {
    StepTree tree;
    // The install steps need no repository, so their expected working folder is the system
    // temporary folder.
    fs::path temporary = fs::temp_directory_path();
    std::string repo = tree.repo.string();
    // The folder the build step runs in and the folder recompile writes to with --out.
    std::string game = repo + "/generated/game";
    struct Case {
        const char* name;
        std::string kind;
        std::function<void(Settings&)> change;
        std::optional<SetupStep> step;
        std::string error;
    };
    // Leaves the fixture's settings unchanged.
    auto none = [](Settings&) {};
    const Case cases[] = {
        {"install with nothing set", "install-cpp", [](Settings& s) { s = Settings{}; },
         SetupStep{"pkexec", {"apt-get", "install", "-y", "build-essential"}, temporary, {}}, ""},
        {"runtime", "install-runtime", [](Settings& s) { s = Settings{}; },
         SetupStep{"pkexec", {"apt-get", "install", "-y", "libstdc++6"}, temporary, {}}, ""},
        {"no rustup", "install-rust", none, std::nullopt,
         "rustup is not installed: install it as the Rust project's site explains, then install Rust again"},
        {"foo without a repository", "foo", [](Settings& s) { s.repo.clear(); }, std::nullopt,
         "the repository is not set"},
        {"foo", "foo", none, std::nullopt, "foo is no setup step"},
        {"kinds match case", "Tools", none, std::nullopt, "Tools is no setup step"},
        {"relative repository", "tools", [](Settings& s) { s.repo = "repo"; }, std::nullopt,
         "the repository is not a full path: repo"},
        {"tools", "tools", none, SetupStep{tree.cargo().string(), kCargo, tree.repo, {}}, ""},
        {"build", "build", none, SetupStep{tree.cargo().string(), kCargo, game, {}}, ""},
        {"repository with a trailing slash", "build", [&](Settings& s) { s.repo = repo + "/"; },
         SetupStep{tree.cargo().string(), kCargo, game, {}}, ""},
        {"recompile", "recompile", none,
         SetupStep{tree.tools().string(), {"recompile", "/dumps/game/exefs", "--out", game}, tree.repo, {}}, ""},
        {"recompile with a relative probe list", "recompile", [](Settings& s) { s.probes = "probes.txt"; },
         SetupStep{tree.tools().string(),
                   {"recompile", "/dumps/game/exefs", "--out", game, "--probes", "probes.txt"},
                   tree.repo,
                   {}},
         ""},
        {"recompile without exefs", "recompile", [](Settings& s) { s.exefs.clear(); }, std::nullopt,
         "the exefs folder is not set"},
        {"mods with data and exefs empty", "mods", [](Settings& s) { s.data.clear(), s.exefs.clear(); },
         std::nullopt, "the data folder is not set"},
        {"mods", "mods", none,
         SetupStep{tree.tools().string(),
                   {"mods", "/dumps/game/exefs", "--out", tree.data.string() + "/practice"},
                   tree.repo,
                   {}},
         ""},
        {"shaders with a relative cache", "shaders", [](Settings& s) { s.cache = "cache"; }, std::nullopt,
         "the shader cache folder is not a full path: cache"},
        {"shaders", "shaders", none,
         SetupStep{game + "/target/release/vantorel",
                   {"precompile", "/dumps/game/exefs", "--pipeline-cache", "/caches/game"},
                   tree.repo,
                   {}},
         ""},
        {"shaders with a build set", "shaders", [](Settings& s) { s.build = "/kept/game"; },
         SetupStep{"/kept/game", {"precompile", "/dumps/game/exefs", "--pipeline-cache", "/caches/game"}, tree.repo, {}},
         ""},
    };
    // No rustup along PATH either.
    EnvironmentValue path("PATH", (tree.dir / "empty").string());
    // Each case starts from fresh fixture settings, so one case's change cannot leak into the
    // next. The table shows these points. Kinds are compared case-sensitively ("Tools" is
    // refused). For mods, the data folder is checked before exefs. A trailing slash on the
    // repository still gives repo/generated/game. A relative probe list is passed through
    // unchanged. A build setting replaces game/target/release/vantorel as the shaders program.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = tree.settings();
        c.change(settings);
        auto step = setup_step_plan(settings, c.kind, std::nullopt);
        if (c.step) {
            // On an unexpected refusal, the planner's message is printed with the failure.
            ASSERT_TRUE(step) << step.error().message;
            EXPECT_EQ(*step, *c.step);
        } else {
            ASSERT_FALSE(step);
            // Refusals are compared word for word, because these texts are what the user reads.
            EXPECT_EQ(step.error().message, c.error);
        }
    }

    // rustup is looked for where cargo is, then along PATH.
    write_script(tree.dir / "bin" / "rustup", "exit 0");
    {
        // The first PATH entry is a folder that does not exist, followed by an empty entry.
        // Neither stops the search, and rustup is found in tree.dir/bin.
        EnvironmentValue search("PATH", (tree.dir / "empty").string() + "::" + (tree.dir / "bin").string());
        // install-rust needs no settings at all. It runs `rustup default stable` from the
        // temporary folder.
        auto step = setup_step_plan(Settings{}, "install-rust", std::nullopt);
        ASSERT_TRUE(step);
        EXPECT_EQ(*step, (SetupStep{(tree.dir / "bin" / "rustup").string(), {"default", "stable"}, temporary, {}}));
    }
    // Once this scope ends, PATH is back to the folder that does not exist. The rustup found next
    // can only be the one beside cargo in the home's .cargo/bin.
    write_script(tree.home / ".cargo" / "bin" / "rustup", "exit 0");
    auto step = setup_step_plan(Settings{}, "install-rust", std::nullopt);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->program, (tree.home / ".cargo" / "bin" / "rustup").string());
}

// Every refusal is detected before anything starts, and none of them touches busy. When busy is
// already set, the start is refused and busy stays set.
TEST(StartStep, RefusalsLeaveBusyAlone) {
    StepTree tree;
    std::atomic<bool> busy = false;
    auto build = start_step(tree.settings(), "build", busy, std::nullopt);
    ASSERT_FALSE(build);
    // The build step checks that generated/game exists, and the message tells the user which step
    // comes first.
    EXPECT_EQ(build.error().message, tree.repo.string() + "/generated/game does not exist: recompile the game first");
    auto recompile = start_step(tree.settings(), "recompile", busy, std::nullopt);
    ASSERT_FALSE(recompile);
    EXPECT_EQ(recompile.error().message,
              tree.tools().string() +
                  " does not exist: build the tools first (Build the tools, above), or put vantorel-tools next to "
                  "the launcher");
    Settings no_repo_folder = tree.settings();
    no_repo_folder.repo = (tree.dir / "nowhere").string();
    // The tools step is refused when its working folder, the repository, does not exist.
    EXPECT_EQ(start_step(no_repo_folder, "tools", busy, std::nullopt).error().message,
              (tree.dir / "nowhere").string() + " does not exist");
    EXPECT_FALSE(busy);

    busy = true;
    // Refused only because of busy: these settings would otherwise plan a valid tools step.
    EXPECT_EQ(start_step(tree.settings(), "tools", busy, std::nullopt).error().message,
              "a game or a setup step is already running");
    EXPECT_TRUE(busy);
}

// The recompile step runs the tools program. The fake tools program echoes each argument on its
// own line, prints its working folder, reads one line from standard input, and writes "oops" to
// standard error.
TEST(StartStep, ToolsChildSeesItsFolderArgumentsAndEcho) {
    StepTree tree;
    write_script(tree.tools(), "for a in \"$@\"; do echo \"arg $a\"; done; echo \"folder $(pwd)\"; "
                               "read line; echo \"input ${line-}\"; echo oops >&2");
    // The tools program beside the launcher is the last place looked at.
    std::atomic<bool> busy = false;
    Settings settings = tree.settings();
    // A space inside the exefs path must reach the child as part of one argument, not split it.
    settings.exefs = "/dumps/my game/exefs";
    auto step = start_step(settings, "recompile", busy, std::nullopt);
    ASSERT_TRUE(step) << step.error().message;
    EXPECT_TRUE(busy);
    std::string game = tree.repo.string() + "/generated/game";
    // The echo is "> ", then the program and the arguments joined by single spaces with no
    // quoting. So "/dumps/my game/exefs" appears as is, even though it is one argument.
    EXPECT_EQ(step->echo, "> " + tree.tools().string() + " recompile /dumps/my game/exefs --out " + game);
    // Seeing "input " with nothing after it shows that standard input gives the child no line:
    // read fails and `${line-}` expands to nothing. The folder line shows that recompile runs in
    // the repository.
    EXPECT_EQ(run_to_end(*step), "arg recompile\narg /dumps/my game/exefs\narg --out\narg " + game + "\nfolder " +
                                     tree.repo.string() + "\ninput \n");
    // Standard error comes on its own pipe, so "oops" never mixes into the output compared above.
    EXPECT_EQ(read_all(step->child.error_pipe()), "oops\n");
}

TEST(StartStep, InstallStepsNeedNoSetting) {
    StepTree tree;
    // The fake pkexec prints its arguments, then its working folder. It sits first on PATH, and
    // /usr/bin and /bin stay on PATH for the shell's tools.
    write_script(tree.dir / "bin" / "pkexec", "echo \"pkexec $*\"; pwd");
    write_script(tree.home / ".cargo" / "bin" / "rustup", "echo \"rustup $*\"");
    EnvironmentValue path("PATH", (tree.dir / "bin").string() + ":/usr/bin:/bin");
    std::string temporary = fs::temp_directory_path().string();
    std::atomic<bool> busy = false;
    auto cpp = start_step(Settings{}, "install-cpp", busy, std::nullopt);
    ASSERT_TRUE(cpp) << cpp.error().message;
    EXPECT_EQ(cpp->echo, "> pkexec apt-get install -y build-essential");
    // The second line, from pwd, proves that install steps run in the temporary folder.
    EXPECT_EQ(run_to_end(*cpp), "pkexec apt-get install -y build-essential\n" + temporary + "\n");

    // start_step left busy set after the first start. It is cleared here so that the second start
    // is not refused.
    busy = false;
    auto rust = start_step(Settings{}, "install-rust", busy, std::nullopt);
    ASSERT_TRUE(rust) << rust.error().message;
    EXPECT_EQ(rust->echo, "> " + (tree.home / ".cargo" / "bin" / "rustup").string() + " default stable");
    EXPECT_EQ(run_to_end(*rust), "rustup default stable\n");
}

TEST(StartStep, SecondStartIsRefusedWhileTheFirstRuns) {
    StepTree tree;
    // With the hold file present, the fake cargo loops and the first step stays alive during the
    // second start.
    testing::write_text(tree.dir / "hold", "");
    std::atomic<bool> busy = false;
    auto first = start_step(tree.settings(), "tools", busy, std::nullopt);
    ASSERT_TRUE(first);
    auto second = start_step(tree.settings(), "tools", busy, std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "a game or a setup step is already running");
    EXPECT_TRUE(busy);
    // try_wait succeeds, and its empty inner optional means the child has not ended yet.
    auto running = first->child.try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    // Removing the hold file ends the fake cargo's loop, so run_to_end can finish.
    fs::remove(tree.dir / "hold");
    // The child ran in the repository. CARGO_HOME stays unset there because this tree has no
    // data/cargo folder.
    EXPECT_EQ(run_to_end(*first), "cargo build --release -j 4\nfolder " + tree.repo.string() + "\nhome unset\n");
}

// When the launcher has no CARGO_HOME of its own and data/cargo exists, tools and build children
// get data/cargo. A relative data folder gives nothing. Any CARGO_HOME the launcher has, even an
// empty one, is passed on unchanged.
TEST(StartStep, CargoHomeRule) {
    StepTree tree;
    fs::create_directories(tree.data / "cargo");
    // generated/game is created so that the build step is not refused before it starts.
    fs::create_directories(tree.repo / "generated" / "game");
    auto home_seen = [&](const Settings& settings, const char* kind) {
        std::atomic<bool> busy = false;
        auto step = start_step(settings, kind, busy, std::nullopt);
        EXPECT_TRUE(step) << step.error().message;
        if (!step) return std::string();
        std::string out = run_to_end(*step);
        // Skips the five characters of "home "; the rest keeps the newline that echo adds.
        return out.substr(out.find("home ") + 5);
    };
    EXPECT_EQ(home_seen(tree.settings(), "tools"), (tree.data / "cargo").string() + "\n");
    EXPECT_EQ(home_seen(tree.settings(), "build"), (tree.data / "cargo").string() + "\n");

    // A relative data folder is not looked up from wherever the launcher runs.
    fs::path here = fs::current_path();
    // The working folder is moved to the scratch folder, where "data/cargo" really exists. An
    // "unset" result therefore proves the relative data folder was not resolved against it.
    fs::current_path(tree.dir.path());
    Settings relative = tree.settings();
    relative.data = "data";
    EXPECT_EQ(home_seen(relative, "tools"), "unset\n");
    // Reached even when the expectation above fails, because EXPECT_EQ does not return early.
    fs::current_path(here);

    {
        EnvironmentValue own("CARGO_HOME", (tree.home / ".cargo").string());
        EXPECT_EQ(home_seen(tree.settings(), "tools"), (tree.home / ".cargo").string() + "\n");
    }
    {
        EnvironmentValue empty("CARGO_HOME", "");
        // An empty CARGO_HOME is passed on as empty, so the script prints just the newline.
        EXPECT_EQ(home_seen(tree.settings(), "tools"), "\n");
    }
}

// Here the planned step is accepted, but its program cannot be spawned. The failure is reported as
// "path: strerror (os error N)", and busy is given back.
TEST(StartStep, ProgramThatCannotStartGivesBusyBack) {
    StepTree tree;
    Settings settings = tree.settings();
    settings.build = (tree.dir / "missing-game").string();
    std::atomic<bool> busy = false;
    auto step = start_step(settings, "shaders", busy, std::nullopt);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().message, settings.build + ": No such file or directory (os error 2)");
    EXPECT_FALSE(busy);
}

}  // namespace
}  // namespace vantorel::launcher
