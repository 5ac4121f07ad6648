// The probe list: guest instructions at which the recompiled game calls into the
// runtime first, each with a name ("<hex address> <name>" per line, '#' comments).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantorel::tools {

struct Probe {
    std::uint64_t address = 0;
    std::string name;

    friend bool operator==(const Probe&, const Probe&) = default;
};

// Parses the whole list (UTF-8 text). The first bad line ends the parse.
Result<std::vector<Probe>> parse_probes(std::string_view text);

// The probe's entry in the harness's probe table: "({:#x}, {:?}.to_string()), ".
std::string write_probe_entry(const Probe& probe);

}  // namespace vantorel::tools
