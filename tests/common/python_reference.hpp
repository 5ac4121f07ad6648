// Python 3 as the reference for text forms and JSON: runs a script with arguments
// (no shell) and gives its standard output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.hpp"

namespace vantorel::testing {

inline std::string run_python(std::string_view script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"python3", "-c", std::string(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramRun run = run_program(argv);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

// The output cut at LF, without a last empty piece.
inline std::vector<std::string> output_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace vantorel::testing
