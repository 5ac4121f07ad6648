/*
 * Turns a setup step's kind into a plan of program, arguments, working folder and added
 * environment, and starts it as a child with both outputs piped. Install kinds are matched first
 * and read no setting; any other kind needs a full-path repository, from which the tools program
 * and the generated game folder are derived before the repository table's planner runs. start_step
 * checks the planned folder and, for the steps that run the tools program, that program, all
 * before taking the shared busy flag, which it gives back only when the child fails to start.
 */
#include "launcher/steps.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/text.hpp"
#include "launcher/disk.hpp"
#include "launcher/paths.hpp"
#include "launcher/settings.hpp"

namespace vantorel::launcher {
namespace fs = std::filesystem;

// Emptiness is checked first, so "" reports "is not set" rather than "is not a full path".
Result<std::string> require_full_path(std::string_view what, std::string_view value) {
    if (value.empty()) return fail(fmt::format("{} is not set", what));
    if (!is_full_path(value)) return fail(fmt::format("{} is not a full path: {}", what, value));
    return std::string(value);
}

namespace {

// ---------------------------------------------------------------------------
// Install steps: the system's package installer behind pkexec, or rustup. They
// read no setting and run in the temporary folder.

fs::path temporary_folder() {
    // The error_code overload keeps a bad temporary folder from throwing.
    std::error_code error;
    fs::path folder = fs::temp_directory_path(error);
    if (!error) return folder;
    // The folder TMPDIR names is not one: the step's folder check reports it.
    const char* named = std::getenv("TMPDIR");
    // P_tmpdir is used only when TMPDIR is unset.
    return fs::path(named ? named : P_tmpdir);
}

SetupStep apt_install(std::string package) {
    // pkexec asks for authorization and runs apt-get as root; no environment is added.
    return {"pkexec", {"apt-get", "install", "-y", std::move(package)}, temporary_folder(), {}};
}

Result<SetupStep> plan_install_rust() {
    auto rustup = rustup_program();
    if (!rustup)
        return fail("rustup is not installed: install it as the Rust project's site explains, then install Rust again");
    // "rustup default stable" installs the stable toolchain when needed and makes it the default.
    return SetupStep{rustup->native(), {"default", "stable"}, temporary_folder(), {}};
}

Result<SetupStep> plan_install_cpp() { return apt_install("build-essential"); }

// The C++ runtime is part of every Linux system; the step stays a valid kind.
Result<SetupStep> plan_install_runtime() { return apt_install("libstdc++6"); }

struct InstallStep {
    std::string_view kind;
    Result<SetupStep> (*plan)();
};

// setup_step_plan searches this table before it asks for the repository, so these kinds plan with
// no repository set.
constexpr InstallStep kInstallSteps[] = {
    {"install-rust", plan_install_rust},
    {"install-cpp", plan_install_cpp},
    {"install-runtime", plan_install_runtime},
};

// ---------------------------------------------------------------------------
// Repository steps: the settings they need are checked in the order they are read.

struct Planning {
    // A reference into the caller's settings: a Planning lives only inside setup_step_plan.
    const Settings& settings;
    std::string repo;
    fs::path tools;
    fs::path game_folder;
};

// Shared by the tools and build steps: a release build with 4 jobs.
const std::vector<std::string> kCargoArgs = {"build", "--release", "-j", "4"};

// CARGO_HOME for the Cargo steps: the data folder's cargo folder, when the
// launcher has no CARGO_HOME at all (an empty one counts) and that folder exists.
// A data setting that is no full path gives none: the folder would be relative to
// wherever the launcher was started.
std::vector<std::pair<std::string, std::string>> cargo_environment(const Settings& settings) {
    if (std::getenv("CARGO_HOME") || !is_full_path(settings.data)) return {};
    fs::path cargo = join_path(text_path(settings.data), "cargo");
    // A missing cargo folder adds nothing, leaving Cargo to its own default.
    if (!is_folder(cargo)) return {};
    return {{"CARGO_HOME", cargo.native()}};
}

Result<SetupStep> plan_tools(const Planning& p) {
    // The tools are built in the repository's root, the game in generated/game.
    return SetupStep{cargo_program().native(), kCargoArgs, text_path(p.repo), cargo_environment(p.settings)};
}

Result<SetupStep> plan_build(const Planning& p) {
    return SetupStep{cargo_program().native(), kCargoArgs, p.game_folder, cargo_environment(p.settings)};
}

Result<SetupStep> plan_recompile(const Planning& p) {
    auto exefs = require_full_path("the exefs folder", p.settings.exefs);
    if (!exefs) return tl::unexpected(exefs.error());
    std::vector<std::string> args = {"recompile", *exefs, "--out", path_text(p.game_folder)};
    // The probes value is passed as it is, with no full-path check.
    if (!p.settings.probes.empty()) {
        args.push_back("--probes");
        args.push_back(p.settings.probes);
    }
    return SetupStep{p.tools.native(), std::move(args), text_path(p.repo), {}};
}

Result<SetupStep> plan_mods(const Planning& p) {
    auto data = require_full_path("the data folder", p.settings.data);
    if (!data) return tl::unexpected(data.error());
    auto exefs = require_full_path("the exefs folder", p.settings.exefs);
    if (!exefs) return tl::unexpected(exefs.error());
    // The output goes below the data folder: data "/home/u/data" gives "/home/u/data/practice".
    std::vector<std::string> args = {"mods", *exefs, "--out", path_text(join_path(text_path(*data), "practice"))};
    return SetupStep{p.tools.native(), std::move(args), text_path(p.repo), {}};
}

Result<SetupStep> plan_shaders(const Planning& p) {
    auto exefs = require_full_path("the exefs folder", p.settings.exefs);
    if (!exefs) return tl::unexpected(exefs.error());
    auto cache = require_full_path("the shader cache folder", p.settings.cache);
    if (!cache) return tl::unexpected(cache.error());
    // The game program is not checked before the start, since this entry's runs_tools is false.
    fs::path game = game_program(p.settings, text_path(p.repo));
    return SetupStep{game.native(), {"precompile", *exefs, "--pipeline-cache", *cache}, text_path(p.repo), {}};
}

struct RepositoryStep {
    std::string_view kind;
    Result<SetupStep> (*plan)(const Planning&);
    // The step runs the tools program, which must exist before it starts.
    bool runs_tools;
};

// runs_tools is true for recompile and mods only, the two steps whose program is the tools
// program.
constexpr RepositoryStep kRepositorySteps[] = {
    {"tools", plan_tools, false},
    {"build", plan_build, false},
    {"recompile", plan_recompile, true},
    {"mods", plan_mods, true},
    {"shaders", plan_shaders, false},
};

// Unknown kinds, install kinds included, give nullptr.
const RepositoryStep* repository_step(std::string_view kind) {
    for (const RepositoryStep& step : kRepositorySteps) {
        if (step.kind == kind) return &step;
    }
    return nullptr;
}

}  // namespace

Result<SetupStep> setup_step_plan(const Settings& settings, std::string_view kind,
                                  const std::optional<fs::path>& program) {
    for (const InstallStep& install : kInstallSteps) {
        if (install.kind == kind) return install.plan();
    }
    // Every non-install kind, an unknown one too, needs the repository first: an unknown kind with
    // no repository reports the repository's error, not "is no setup step".
    auto repo = require_full_path("the repository", settings.repo);
    if (!repo) return tl::unexpected(repo.error());
    // The game folder is {repo}/generated/game, e.g. "/src/v" gives "/src/v/generated/game".
    Planning planning{settings, *repo, tools_program(text_path(*repo), program),
                      join_path(join_path(text_path(*repo), "generated"), "game")};
    const RepositoryStep* step = repository_step(kind);
    if (!step) return fail(fmt::format("{} is no setup step", kind));
    return step->plan(planning);
}

Result<StartedStep> start_step(const Settings& settings, std::string_view kind, std::atomic<bool>& busy,
                               const std::optional<fs::path>& program) {
    auto step = setup_step_plan(settings, kind, program);
    if (!step) return tl::unexpected(step.error());
    // Checked before busy is taken, so this refusal leaves busy alone; install steps check the
    // temporary folder here.
    if (!is_folder(step->folder)) {
        std::string text = fmt::format("{} does not exist", path_text(step->folder));
        // The build step's folder is the one recompile writes.
        if (kind == "build") text += ": recompile the game first";
        return fail(std::move(text));
    }
    const RepositoryStep* repository = repository_step(kind);
    // repository is null for install kinds, which skip the tools check.
    if (repository && repository->runs_tools && !is_file(text_path(step->program))) {
        return fail(fmt::format(
            "{} does not exist: build the tools first (Build the tools, above), or put vantorel-tools next to the launcher",
            lossy_utf8(step->program)));
    }
    // When busy is already true, the step is refused and the flag untouched; otherwise it stays
    // taken after a successful start, and nothing here gives it back.
    if (busy.exchange(true)) return fail("a game or a setup step is already running");

    platform::StartOptions options;
    options.program = step->program;
    options.args = step->args;
    options.folder = step->folder;
    options.environment = step->environment;
    // No input, so the child cannot wait on the launcher's stdin; both outputs are piped for
    // pumping.
    options.input = platform::Stream::null();
    options.output = platform::Stream::pipe();
    options.error = platform::Stream::pipe();
    auto child = platform::start(options);
    if (!child) {
        // No child will run to its end, so busy is given back here.
        busy = false;
        return fail(fmt::format("{}: {}", lossy_utf8(step->program), child.error().message));
    }
    // The echo is built only once the child runs.
    std::string echo = "> " + lossy_utf8(step->program);
    for (const std::string& arg : step->args) {
        echo += ' ';
        echo += lossy_utf8(arg);
    }
    return StartedStep{std::move(*child), std::move(echo)};
}

}  // namespace vantorel::launcher
