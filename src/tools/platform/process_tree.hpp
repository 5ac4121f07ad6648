// Running a program as the root of a process tree whose memory is accounted: the
// tool itself, the program, and everything the program starts, also processes
// that outlive their parents.
//
// Memory here is the resident set of a process: the pages of it that are in RAM,
// that is the memory it has written or read (heap, stacks, copied data) plus the
// file pages it maps. Linux commits memory on first touch, so memory that a
// process reserves but never touches is not counted; pages shared by several
// processes count once in each of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vantorel::tools::platform {

struct TreeRun {
    // The program's exit code; empty when a signal ended it.
    std::optional<int> exit_code;
    // Bytes: the largest sum of the resident sets of the tree's processes seen at
    // one moment (never less than `peak_process`).
    std::uint64_t peak_tree = 0;
    // Bytes: the largest resident set any one process of the tree reached.
    std::uint64_t peak_process = 0;
};

// Starts `program` with `args` (a name without a slash is looked up along PATH),
// with the tool's standard streams, environment and current folder, and waits
// until it ends. Processes the program leaves running are not waited for.
// Fails with the I/O error when the program cannot be started.
Result<TreeRun> run_accounted(const std::string& program, const std::vector<std::string>& args);

}  // namespace vantorel::tools::platform
