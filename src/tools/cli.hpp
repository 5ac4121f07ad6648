// The parsed command line of vantorel-tools: one argument record per subcommand,
// gathered in `ToolCommand`, whose alternative index is what `main` dispatches on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace vantorel::tools {

using Path = std::filesystem::path;

struct Info {
    Path nso;
    bool symbols = false;
};
struct NsoCommand {
    std::variant<Info> command;
};
struct Capture {
    std::string title;
    Path out;
};
struct Link {
    Path exefs;
    bool verbose = false;
};
struct Discover {
    Path exefs;
    std::uint64_t examples = 0;
};
struct Recompile {
    Path exefs;
    Path out;
    std::uint64_t threads = 6;
    bool verify = false;
    std::optional<Path> probes;
};
struct Mods {
    Path exefs;
    Path out;
};
struct ExperimentArgs {
    Path exefs;
    Path out;
    std::uint64_t every = 124;
    std::vector<std::string> functions;
    bool callees = false;
    std::uint64_t per_file = 256;
    std::uint64_t files_per_crate = 4;
    std::uint8_t opt_level = 1;
    std::string backend = "rust";
};
struct Measure {
    std::string program;
    std::vector<std::string> args;
};
struct Functions {
    Path nso;
    std::optional<Path> compare;
};
struct Gpfifo {
    Path dir;
    std::uint32_t first = 0;
    std::uint32_t last = 4294967295u;
    bool methods = false;
    std::optional<std::uint64_t> listing;
    bool bench = false;
    std::optional<Path> profile;
    std::uint32_t repeat = 1;
};
struct Shaders {
    Path zip;
    std::optional<Path> samples;
};
struct ShaderCoverage {
    Path zip;
    Path cache;
    std::optional<Path> exefs;
};
struct VkProbe {
    Path zip;
    std::optional<Path> cache;
    std::vector<std::string> parts;
    std::uint64_t threads = 3;
    std::uint64_t limit = 0;
    bool validate = false;
    bool warm = false;
};
struct DatazipFind {
    std::vector<Path> zips;
    std::vector<std::string> patterns;
    std::optional<Path> out;
    std::uint64_t context = 48;
};
struct TextSheet {
    Path zip;
    Path practice;
    Path out;
};
struct Sass {
    Path file;
};
struct Translate {
    std::vector<Path> files;
    std::optional<Path> out;
};
enum class BoostAction : std::uint8_t { infinite = 0, perfect = 1 };
struct BoostCheck {
    std::vector<Path> traces;
    std::optional<BoostAction> apply;
};
struct Nso2elf {
    std::vector<Path> inputs;
    Path out;
};

// Alternatives in the order the subcommands are defined.
using ToolCommand =
    std::variant<NsoCommand, Capture, Link, Discover, Recompile, Mods, ExperimentArgs, Measure,
                 Functions, Gpfifo, Shaders, ShaderCoverage, VkProbe, DatazipFind, TextSheet, Sass,
                 Translate, BoostCheck, Nso2elf>;

struct Cli {
    ToolCommand command;
};

// Parses the process arguments (program path first). On a usage error, a help or
// a version request the parser's text is printed and the process ends: 0 for help
// and version, 2 otherwise.
Cli parse_command_line(int argc, char** argv);

}  // namespace vantorel::tools
