// The command line of vantorel-tools: what the real program prints and how it
// ends, and the argument records the parser produces.
#include <gtest/gtest.h>

#include "run_program.hpp"
#include "tools/cli.hpp"

namespace vantorel::tools {
namespace {

using testing::run_program;
using testing::tools_binary;

// Which output of the run should carry the text.
enum Stream { none, out, err };

struct ExitCase {
    std::vector<std::string> args;
    int exit_code;
    Stream text_on;             // where the text goes; the other stream stays empty
    // An empty piece is found in any text, so such cases only check that the text is not empty.
    std::string contains = "";  // a piece of that text
};

// Usage errors exit 2 with text on stderr, and help or version exit 0 with text on stdout. A
// subcommand has no --version. Numbers reject hex, negatives, the empty string and out-of-range
// values with their own messages, and enum values keep their case. Once the arguments parse, a
// missing practice file is reported as a handler error.
TEST(CommandLine, ExitCodesAndStreams) {
    const ExitCase cases[] = {
        {{}, 2, err, "Usage"},
        {{"--help"}, 0, out, "nso2elf"},
        {{"-h"}, 0, out, "Vantorel developer tools"},
        {{"--version"}, 0, out, "vantorel-tools 0.1.0"},
        {{"-V"}, 0, out, "vantorel-tools 0.1.0"},
        {{"help"}, 0, out, "Usage"},
        {{"help", "recompile"}, 0, out, "--threads"},
        {{"recompile", "--help"}, 0, out, "Compiler threads, one object file each"},
        {{"experiment", "--help"}, 0, out, "256"},
        {{"boost-check", "--help"}, 0, out, "infinite"},
        {{"capture", "--help"}, 0, out, "(X11 core protocol; works without focus)"},
        {{"nso"}, 2, err, "info"},
        {{"nso", "info"}, 2, err, "nso"},
        {{"nso", "info", "--help"}, 0, out, "Also print every symbol"},
        {{"nso", "help"}, 0, out, "info"},
        {{"recompile", "--version"}, 2, err, ""},
        {{"frobnicate"}, 2, err, "frobnicate"},
        {{"link", "e", "--bogus"}, 2, err, "--bogus"},
        {{"recompile", "e"}, 2, err, "--out"},
        {{"recompile", "e", "-o", "x", "--threads", "0x10"}, 2, err,
         "invalid digit found in string"},
        {{"recompile", "e", "-o", "x", "--threads", "-1"}, 2, err, "--threads"},
        {{"recompile", "e", "-o", "x", "--threads", ""}, 2, err,
         "cannot parse integer from empty string"},
        {{"recompile", "e", "-o", "x", "--threads", "18446744073709551616"}, 2, err,
         "number too large"},
        {{"experiment", "e", "-o", "x", "--opt-level", "256"}, 2, err, "0..=255"},
        {{"gpfifo", "d", "--last"}, 2, err, "--last"},
        {{"gpfifo", "d", "--first", "4294967296"}, 2, err, "0..=4294967295"},
        {{"boost-check", "t", "--apply", "Perfect"}, 2, err, "[possible values: infinite, perfect]"},
        {{"capture", "--title", "a", "--title", "b", "-o", "x"}, 2, err,
         "cannot be used multiple times"},
        {{"link", "e", "--verbose", "--verbose"}, 2, err, "cannot be used multiple times"},
        {{"datazip-find", "p"}, 2, err, "--zip"},
        {{"datazip-find", "--zip", "a.zip"}, 2, err, "patterns"},
        {{"measure"}, 2, err, "program"},
        {{"nso", "info", ""}, 2, err, "a value is required"},
        {{"translate", "--out"}, 2, err, ""},
        // -o is the short form of a required --out only.
        {{"datazip-find", "--zip", "z", "p", "-o", "x"}, 2, err, "-o"},
        {{"translate", "f", "-o", "x"}, 2, err, "-o"},
        {{"functions", "m", "-o", "x"}, 2, err, "-o"},
        {{"text-sheet", "--zip", "z", "--practice", "p", "-o", "x.png"}, 2, err,
         "error: p: No such file or directory (os error 2)"},
    };
    for (const ExitCase& c : cases) {
        // The built binary is argv[0], followed by the case's arguments.
        std::vector<std::string> argv{tools_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto run = run_program(argv);
        // The printed arguments name the failing case, since this loop has no SCOPED_TRACE.
        std::string shown = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << shown << "\n" << run.err;
        const std::string& text = c.text_on == out ? run.out : run.err;
        const std::string& silent = c.text_on == out ? run.err : run.out;
        EXPECT_NE(text.find(c.contains), std::string::npos) << shown << "\n" << text;
        EXPECT_FALSE(text.empty()) << shown;
        // The stream that is not expected to carry text must stay empty.
        EXPECT_TRUE(silent.empty()) << shown << "\n" << silent;
    }
}

// An error while running a command becomes one "error: " line on stderr with exit code 2, the same
// code usage errors use.
TEST(CommandLine, HandlerErrorIsOneLineOnStandardError) {
    auto run = run_program({tools_binary(), "sass", "no-such-program.bin"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: No such file or directory (os error 2)\n");
}

TEST(CommandLine, FailedWriteToStandardOutputEndsWith101) {
    // The help text goes to /dev/full, so writing it fails.
    auto run = run_program({tools_binary(), "--help"}, "/dev/full");
    // The run must end normally with code 101, not by a signal, and name stdout in its message.
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_NE(run.err.find("stdout"), std::string::npos) << run.err;
}

// ---------------------------------------------------------------------------
// Records, parsed in process.

ToolCommand parse(std::vector<std::string> args) {
    // The program name is prepended so the vector looks like a real argv.
    args.insert(args.begin(), "vantorel-tools");
    std::vector<char*> argv;
    // The char pointers point into args, which lives until the parse returns.
    for (std::string& a : args) argv.push_back(a.data());
    // Only the command record is kept from the parse result.
    return parse_command_line(int(argv.size()), argv.data()).command;
}

// "+5" and 0 are accepted for --threads, unlike -1 on the real command line. Repeated --functions
// values are appended and split at commas, so "1,2" and "3" give three entries, while --part
// values stay whole, as "link,x" shows.
TEST(CommandLineRecords, DefaultsAndValues) {
    auto recompile = std::get<Recompile>(parse({"recompile", "exefs", "-o", "gen"}));
    EXPECT_EQ(recompile.exefs, "exefs");
    EXPECT_EQ(recompile.out, "gen");
    EXPECT_EQ(recompile.threads, 6u);
    EXPECT_FALSE(recompile.verify);
    EXPECT_FALSE(recompile.probes);

    recompile = std::get<Recompile>(
        parse({"recompile", "exefs", "--out", "gen", "--threads", "+5", "--verify",
               "--probes", "p.txt"}));
    EXPECT_EQ(recompile.threads, 5u);
    EXPECT_TRUE(recompile.verify);
    EXPECT_EQ(recompile.probes, Path("p.txt"));
    EXPECT_EQ(std::get<Recompile>(parse({"recompile", "e", "-o", "g", "--threads", "0"})).threads,
              0u);

    auto gpfifo = std::get<Gpfifo>(parse({"gpfifo", "d"}));
    EXPECT_EQ(gpfifo.first, 0u);
    // The default for last is 4294967295, the top of the range --first accepts.
    EXPECT_EQ(gpfifo.last, 4294967295u);
    EXPECT_EQ(gpfifo.repeat, 1u);
    EXPECT_FALSE(gpfifo.listing);
    // listing is unset by default and holds the --macro number when given.
    EXPECT_EQ(std::get<Gpfifo>(parse({"gpfifo", "d", "--macro", "7"})).listing, 7u);

    auto experiment = std::get<ExperimentArgs>(
        parse({"experiment", "e", "-o", "g", "--functions", "1,2", "--functions", "3"}));
    EXPECT_EQ(experiment.functions, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(experiment.every, 124u);
    EXPECT_EQ(experiment.per_file, 256u);
    EXPECT_EQ(experiment.files_per_crate, 4u);
    EXPECT_EQ(experiment.opt_level, 1);
    EXPECT_EQ(experiment.backend, "rust");
    EXPECT_EQ(std::get<ExperimentArgs>(parse({"experiment", "e", "-o", "g", "--opt-level", "255"}))
                  .opt_level,
              255);

    auto vk = std::get<VkProbe>(parse({"vk-probe", "z", "--part", "link,x", "--part", "pixels"}));
    EXPECT_EQ(vk.parts, (std::vector<std::string>{"link,x", "pixels"}));
    EXPECT_EQ(vk.threads, 3u);
    EXPECT_EQ(vk.limit, 0u);
}

TEST(CommandLineRecords, ListsAndTrailingArguments) {
    // After the program word, every remaining word goes into args, including ones that look like
    // options such as --help.
    auto measure = std::get<Measure>(parse({"measure", "cmd", "/c", "echo", "-x", "--y"}));
    EXPECT_EQ(measure.program, "cmd");
    EXPECT_EQ(measure.args, (std::vector<std::string>{"/c", "echo", "-x", "--y"}));
    measure = std::get<Measure>(parse({"measure", "prog", "a", "--help"}));
    EXPECT_EQ(measure.args, (std::vector<std::string>{"a", "--help"}));
    EXPECT_TRUE(std::get<Measure>(parse({"measure", "prog"})).args.empty());

    // --zip options and patterns may interleave; a hex-looking pattern stays text.
    auto find = std::get<DatazipFind>(
        parse({"datazip-find", "--zip", "a.zip", "pat1", "--zip", "b.zip", "0xff00"}));
    EXPECT_EQ(find.zips, (std::vector<Path>{"a.zip", "b.zip"}));
    EXPECT_EQ(find.patterns, (std::vector<std::string>{"pat1", "0xff00"}));
    EXPECT_EQ(find.context, 48u);
    EXPECT_FALSE(find.out);

    auto nso2elf = std::get<Nso2elf>(parse({"nso2elf", "main", "sdk", "-o", "elf"}));
    EXPECT_EQ(nso2elf.inputs, (std::vector<Path>{"main", "sdk"}));

    EXPECT_EQ(std::get<BoostCheck>(parse({"boost-check", "t", "--apply", "perfect"})).apply,
              BoostAction::perfect);
    EXPECT_EQ(std::get<BoostCheck>(parse({"boost-check", "t", "--apply", "infinite"})).apply,
              BoostAction::infinite);
    // apply is unset when --apply is absent.
    EXPECT_FALSE(std::get<BoostCheck>(parse({"boost-check", "t"})).apply);

    // capture accepts an empty title, while nso info refuses an empty value.
    EXPECT_EQ(std::get<Capture>(parse({"capture", "--title", "", "-o", "x.png"})).title, "");
    auto info = std::get<NsoCommand>(parse({"nso", "info", "main", "--symbols"}));
    EXPECT_TRUE(std::get<Info>(info.command).symbols);
    EXPECT_EQ(std::get<Info>(info.command).nso, "main");
}

// index() is the alternative's position in ToolCommand, so reordering the alternatives changes
// these numbers.
TEST(CommandLineRecords, AlternativesFollowTheDefinitionOrder) {
    EXPECT_EQ(parse({"nso", "info", "m"}).index(), 0u);
    EXPECT_EQ(parse({"capture", "--title", "t", "-o", "o"}).index(), 1u);
    EXPECT_EQ(parse({"measure", "p"}).index(), 7u);
    EXPECT_EQ(parse({"nso2elf", "i", "-o", "o"}).index(), 18u);
}

}  // namespace
}  // namespace vantorel::tools
