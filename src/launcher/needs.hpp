// Running a program to its end with its output captured, and the prerequisite
// checks behind list_needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vantorel::launcher {

// Runs the program (a path, or a bare name found along PATH) with the arguments,
// standard input from the null device and RUSTUP_AUTO_INSTALL=0 in its
// environment, in a process group of its own, and reads both its outputs whole.
// Gives standard output as UTF-8 (invalid sequences as U+FFFD). Errors: "{program}:
// {io error}" when it cannot start; its trimmed standard error when it failed and
// wrote one; else "{program} ended with {status}". Past `limit` its whole group is
// killed: "{program} gave no answer within {N} s".
Result<std::string> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::chrono::seconds> limit = std::nullopt);

struct CargoVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
};

// The version in "cargo 1.97.0 (...)": the second word, cut at "." and "-", whose
// first three parts are unsigned 32-bit decimals.
std::optional<CargoVersion> parse_cargo_version(std::string_view text);

// At least 1.97.
bool rust_version_ok(const CargoVersion& version);

// What the page's setup step 2 shows. The keys keep their order: the page reads them.
struct Needs {
    // The system installer can run (pkexec and apt-get both answer --version).
    bool winget = false;
    // "{major}.{minor}.{patch}" from cargo --version.
    std::optional<std::string> rust;
    bool rust_ok = false;
    // A C++ compiler answers --version with some text.
    bool cpp = false;
    // No runtime package of its own is needed here.
    bool runtime = true;
};

// Each probe has this long to answer.
inline constexpr std::chrono::seconds kProbeLimit{60};

// Runs the probes one after another: cargo, c++, then pkexec and apt-get.
Needs find_needs();

JsonValue needs_json(const Needs& needs);

// The list_needs command: the needs as an object of five keys.
JsonValue list_needs();

}  // namespace vantorel::launcher
