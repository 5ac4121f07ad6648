// `measure`: runs a program to its end and reports its wall time, the peak memory
// of its whole process tree and that of its largest single process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vantorel::tools {

struct Measurement {
    double seconds = 0;              // wall time from start to end of the program
    std::uint64_t peak_job = 0;      // bytes, all processes of the tree together
    std::uint64_t peak_process = 0;  // bytes, the largest single process
    bool succeeded = false;          // the program's exit code was 0
};

// Runs `program` with `args` (passed unchanged) and waits for it. The tool's own
// memory counts as part of the tree. Fails only when the program cannot be started.
Result<Measurement> run_measure(const std::string& program, const std::vector<std::string>& args);

// "measure     {seconds} s, peak {tree} GiB for the process tree, {one} GiB for one
// process" and a line feed.
std::string measure_line(const Measurement& measurement);

}  // namespace vantorel::tools
