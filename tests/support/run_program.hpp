// Runs a program with an argument vector (no shell) and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace vantorel::testing {

struct ProgramRun {
    int exit_code = -1;   // the exit status, or -1 when the program died by a signal
    int signal = 0;       // the signal that ended it, if any
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs `argv[0]` with `argv`, standard input empty. `stdout_path`, when given,
// receives standard output instead of the capture (for example "/dev/full").
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& stdout_path = "");

// The path of the built vantorel-tools program.
std::string tools_binary();

}  // namespace vantorel::testing
