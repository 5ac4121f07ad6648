// `boost-check`: replays the boost model over a trace file and compares every
// frame of every traced vehicle with the game's values, bit for bit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "tools/cli.hpp"

namespace vantorel::tools {

struct BoostReport {
    std::string text;      // the file's report lines, each ending in LF
    bool matched = false;  // no difference
};

// Checks one trace file's text. `apply` is the practice action the run had on,
// whose writes the model applies to each carried state. The first value that a
// taken line lacks or cannot read ends the check with its message.
Result<BoostReport> check_boost_traces(std::string_view text, std::optional<BoostAction> apply);

}  // namespace vantorel::tools
