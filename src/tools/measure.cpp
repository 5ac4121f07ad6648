/*
 * Times a program through the platform's accounted run and turns the result into a Measurement and
 * a one-line report. run_measure_command prints that line and passes when the program exited with
 * 0.
 */
#include "tools/measure.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/output.hpp"
#include "common/text.hpp"
#include "tools/handlers.hpp"
#include "tools/platform/process_tree.hpp"

namespace vantorel::tools {
namespace {

// 2^30 bytes, so 1610612736 bytes shows as 1.50 GiB.
constexpr double kBytesPerGibibyte = 1073741824.0;

double gibibytes(std::uint64_t bytes) { return double(bytes) / kBytesPerGibibyte; }

}  // namespace

Result<Measurement> run_measure(const std::string& program, const std::vector<std::string>& args) {
    // The clock starts before the process is launched, so the seconds include its start-up.
    auto start = std::chrono::steady_clock::now();
    auto run = platform::run_accounted(program, args);
    if (!run) return tl::unexpected(run.error());
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return Measurement{
        .seconds = elapsed.count(),
        .peak_job = run->peak_tree,
        .peak_process = run->peak_process,
        .succeeded = run->exit_code == 0,
    };
}

std::string measure_line(const Measurement& m) {
    return fmt::format("{:<12}{} s, peak {} GiB for the process tree, {} GiB for one process\n",
                       "measure", float_text(m.seconds, 1), float_text(gibibytes(m.peak_job), 2),
                       float_text(gibibytes(m.peak_process), 2));
}

Outcome run_measure_command(const Measure& args) {
    auto measurement = run_measure(args.program, args.args);
    if (!measurement) return tl::unexpected(measurement.error());
    print_out("{}", measure_line(*measurement));
    // A program that ran but exited non-zero is a failed check, not an error.
    return measurement->succeeded;
}

}  // namespace vantorel::tools
