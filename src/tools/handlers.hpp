// The command handlers that `main` dispatches to. Each runs once on the main thread,
// prints its own report to standard output and returns its outcome: `true` when its
// check passed (plain success counts as passed), `false` when the check failed, or
// an error that `main` prints as "error: {message}".
#pragma once

#include "common/error.hpp"
#include "tools/cli.hpp"

namespace vantorel::tools {

using ToolError = Error;
using Outcome = Result<bool>;

Outcome run_nso_info(const Info& args);
Outcome run_capture(const Capture& args);
Outcome run_link(const Link& args);
Outcome run_discover(const Discover& args);
Outcome run_recompile(const Recompile& args);
Outcome build_mods(const Mods& args);
Outcome run_experiment(const ExperimentArgs& args);
Outcome run_measure_command(const Measure& args);
Outcome run_functions(const Functions& args);
Outcome run_gpfifo(const Gpfifo& args);
Outcome run_shaders(const Shaders& args);
Outcome run_shader_coverage(const ShaderCoverage& args);
Outcome run_vk_probe(const VkProbe& args);
Outcome run_datazip_find(const DatazipFind& args);
Outcome draw_text_sheet(const TextSheet& args);
Outcome run_sass(const Sass& args);
Outcome run_translate(const Translate& args);
Outcome run_boost_check(const BoostCheck& args);
Outcome run_nso2elf(const Nso2elf& args);

}  // namespace vantorel::tools
