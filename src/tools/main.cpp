// vantorel-tools: parse the command line, run one handler, map its outcome to the
// exit code (0 passed, 1 check failed, 2 error; 101 on an internal failure).
#include <csignal>
#include <exception>
#include <type_traits>

#include "common/output.hpp"
#include "tools/cli.hpp"
#include "tools/handlers.hpp"

namespace vantorel::tools {
namespace {

Outcome dispatch(const NsoCommand& nso) {
    return std::visit([](const Info& info) { return run_nso_info(info); }, nso.command);
}

// One row per subcommand record: the handler that runs it.
Outcome dispatch(const Capture& a) { return run_capture(a); }
Outcome dispatch(const Link& a) { return run_link(a); }
Outcome dispatch(const Discover& a) { return run_discover(a); }
Outcome dispatch(const Recompile& a) { return run_recompile(a); }
Outcome dispatch(const Mods& a) { return build_mods(a); }
Outcome dispatch(const ExperimentArgs& a) { return run_experiment(a); }
Outcome dispatch(const Measure& a) { return run_measure_command(a); }
Outcome dispatch(const Functions& a) { return run_functions(a); }
Outcome dispatch(const Gpfifo& a) { return run_gpfifo(a); }
Outcome dispatch(const Shaders& a) { return run_shaders(a); }
Outcome dispatch(const ShaderCoverage& a) { return run_shader_coverage(a); }
Outcome dispatch(const VkProbe& a) { return run_vk_probe(a); }
Outcome dispatch(const DatazipFind& a) { return run_datazip_find(a); }
Outcome dispatch(const TextSheet& a) { return draw_text_sheet(a); }
Outcome dispatch(const Sass& a) { return run_sass(a); }
Outcome dispatch(const Translate& a) { return run_translate(a); }
Outcome dispatch(const BoostCheck& a) { return run_boost_check(a); }
Outcome dispatch(const Nso2elf& a) { return run_nso2elf(a); }

int exit_code(const Outcome& outcome) {
    if (!outcome) {
        print_err("error: {}\n", outcome.error().message);
        return 2;
    }
    return *outcome ? 0 : 1;
}

[[noreturn]] void on_terminate() {
    std::string what = "terminated";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    internal_failure(what);
}

}  // namespace
}  // namespace vantorel::tools

int main(int argc, char** argv) {
    using namespace vantorel;
    // A closed pipe must show as a failed write (exit 101), not as death by signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::set_terminate(tools::on_terminate);

    int code;
    {
        tools::Cli cli = tools::parse_command_line(argc, argv);
        auto outcome = std::visit([](const auto& args) { return tools::dispatch(args); },
                                  cli.command);
        flush_or_die(stdout);
        code = tools::exit_code(outcome);
    }
    flush_or_die(stdout);
    flush_or_die(stderr);
    return code;
}
