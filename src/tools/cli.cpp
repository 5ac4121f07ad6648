// The command-line definition of vantorel-tools and its reading into `ToolCommand`.
// This is the only translation unit that sees CLI11: the definition is a table of
// subcommands and arguments, built into a parser, and the parser's matches are read
// back into the argument records field by field.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/output.hpp"
#include "common/text.hpp"
#include "tools/cli.hpp"

namespace vantorel::tools {
namespace {

// ---------------------------------------------------------------------------
// The definition as data.

enum class ValueType { path, text, size, u32, u8, boost_action, flag };

// Decides how add_argument sets each option's value count and multi-option policy, and which
// Matches accessor reads it back.
enum class Arity {
    one,           // a single value, given at most once
    repeatable,    // one value per occurrence, appended
    comma_split,   // one value per occurrence, split at ","
    one_or_more,   // a positional list of at least one value
    trailing,      // every remaining argument, also those beginning with "-"
};

// A row of the definition. For a positional, id is also the parser's option name. For a named
// argument, the parser key is the part of form after its last comma, so "-o,--out" gives "--out".
// When the argument is absent, Matches::single falls back to default_text. An optional row with an
// empty default must therefore be read through a flag, texts or an optional_ accessor.
struct ArgDef {
    std::string_view id;        // the record field's name; also a positional's name
    std::string_view form;      // "" for a positional, else "--long" or "-s,--long"
    std::string_view value_name;
    bool required;
    std::string_view default_text;  // "" when there is none
    Arity arity;
    ValueType type;
    std::string_view help;
};

// name is at once the parser's subcommand name and the key that definition_of and read_record
// match on. A row added here with no branch in read_record is refused at run time as an
// unrecognized subcommand.
struct CommandDef {
    std::string_view name;
    std::string_view about;
    std::vector<ArgDef> args;
};

using enum ValueType;
using enum Arity;

// Built on first call and kept for the whole run. Matches keeps references into it, which this
// function-local static keeps valid. The nso row has no arguments; its one child is added by
// add_subcommands.
const std::vector<CommandDef>& subcommand_table() {
    static const std::vector<CommandDef> table = {
        {"nso", "Inspect NSO executables (segments, MOD0, symbols, relocations)", {}},
        {"capture",
         "Capture one frame of the first window whose title contains the given text "
         "(X11 core protocol; works without focus) and save it as PNG",
         {
             {"title", "--title", "TITLE", true, "", one, text,
              "Part of the window title, for example \"Vantorel\""},
             {"out", "-o,--out", "OUT", true, "", one, path, "Output PNG file"},
         }},
        {"link",
         "Load every module of an exefs folder at its guest base, apply the relocations, "
         "resolve imports, and report (exit code 1 if any import stays unresolved)",
         {
             {"exefs", "", "EXEFS", true, "", one, path,
              "exefs folder (main, rtld, sdk, subsdk0...)"},
             {"verbose", "--verbose", "", false, "", one, flag,
              "Also print every unresolved import"},
         }},
        {"discover",
         "Discover every function of a linked exefs and build their control-flow graphs, "
         "with jump tables; prints per-module counts",
         {
             {"exefs", "", "EXEFS", true, "", one, path,
              "exefs folder (main, rtld, sdk, subsdk0...)"},
             {"examples", "--examples", "EXAMPLES", false, "0", one, size,
              "Print up to this many examples of each unusual case"},
         }},
        {"recompile",
         "Recompile every function of an exefs with the native code generator: one object "
         "file per thread, plus a harness crate that links them with the runtime",
         {
             {"exefs", "", "EXEFS", true, "", one, path, "exefs folder"},
             {"out", "-o,--out", "OUT", true, "", one, path,
              "Output folder (under generated/, which Git ignores)"},
             {"threads", "--threads", "THREADS", false, "6", one, size,
              "Compiler threads, one object file each"},
             {"verify", "--verify", "", false, "", one, flag,
              "Run the code generator's verifier on every compiled function"},
             {"probes", "--probes", "PROBES", false, "", one, path,
              "Probe list: one `<hex address> <name>` per line ('#' starts a comment)"},
         }},
        {"mods",
         "Build the mods' layers from your own dump, one folder each, as the launcher lists "
         "them (its data folder's practice folder): no file of the game is distributed",
         {
             {"exefs", "", "EXEFS", true, "", one, path,
              "exefs folder of the dump (its romfs folder next to it)"},
             {"out", "-o,--out", "OUT", true, "", one, path, "Folder the layers go into"},
         }},
        {"experiment",
         "Backend experiment: generate every N-th function of main (or chosen functions) as "
         "a project ready to build and measure",
         {
             {"exefs", "", "EXEFS", true, "", one, path, "exefs folder"},
             {"out", "-o,--out", "OUT", true, "", one, path,
              "Output folder (under generated/, which Git ignores)"},
             {"every", "--every", "EVERY", false, "124", one, size,
              "Take every N-th FDE function of main"},
             {"functions", "--functions", "FUNCTIONS", false, "", comma_split, text,
              "Generate the functions at these guest addresses instead (hex, comma-separated)"},
             {"callees", "--callees", "", false, "", one, flag,
              "With --functions, also every function they call or jump to, transitively"},
             {"per_file", "--per-file", "PER_FILE", false, "256", one, size,
              "Functions per generated file"},
             {"files_per_crate", "--files-per-crate", "FILES_PER_CRATE", false, "4", one, size,
              "Files per generated crate"},
             {"opt_level", "--opt-level", "OPT_LEVEL", false, "1", one, u8,
              "Release opt-level of the generated project"},
             {"backend", "--backend", "BACKEND", false, "rust", one, text,
              "Back end: rust (Rust source crates) or native (one object file of the native "
              "code generator)"},
         }},
        {"measure",
         "Run a command; report its wall time and the peak memory of its whole process tree",
         {
             {"program", "", "PROGRAM", true, "", one, text, ""},
             {"args", "", "ARGS", false, "", trailing, text, ""},
         }},
        {"functions",
         "Function ranges from a module's unwind tables (.eh_frame_hdr), optionally compared "
         "with a function list exported from Ghidra",
         {
             {"nso", "", "NSO", true, "", one, path,
              "NSO module; its file name (main, sdk...) gives its guest base"},
             {"compare", "--compare", "COMPARE", false, "", one, path,
              "Ghidra list to compare with: tab-separated address, size, name"},
         }},
        {"gpfifo",
         "Replay a --dump-gpfifo folder through the GPU command processor (macros included) "
         "and report each submit",
         {
             {"dir", "", "DIR", true, "", one, path, "Folder of submit-SSSS-RRRR-GPU.bin files"},
             {"first", "--first", "FIRST", false, "0", one, u32,
              "First submit reported (earlier ones still run, silently)"},
             {"last", "--last", "LAST", false, "4294967295", one, u32, "Last submit run"},
             {"methods", "--methods", "", false, "", one, flag, "Print every executed method"},
             {"listing", "--macro", "LISTING", false, "", one, size,
              "After the replay, list this macro's code, decoded"},
             {"bench", "--bench", "", false, "", one, flag,
              "Time the reported submits without tracing them, and give the macros' figures"},
             {"profile", "--profile", "PROFILE", false, "", one, path,
              "With --bench: sample the reported submits, report to this file"},
             {"repeat", "--repeat", "REPEAT", false, "1", one, u32,
              "With --bench: run the reported submits this many times"},
         }},
        {"shaders",
         "Inventory of the game's shaders: every nvn_gen2.raw blob of data.zip, its program "
         "and its instructions by opcode and stage (exit code 1 if a program has no closing "
         "self-branch)",
         {
             {"zip", "", "ZIP", true, "", one, path, "The romfs data.zip"},
             {"samples", "--samples", "SAMPLES", false, "", one, path,
              "Write real instruction words, one file per opcode, into this folder"},
         }},
        {"shader-coverage",
         "How much of the game's shaders can be made before play: data.zip's programs, their "
         "jump tables read from the blobs against what play found, the programs data.zip lacks",
         {
             {"zip", "", "ZIP", true, "", one, path, "The romfs data.zip of the targeted update"},
             {"cache", "--cache", "CACHE", true, "", one, path,
              "The shader cache's `shaders` folder (inside a --pipeline-cache folder): every "
              "build's entries are read"},
             {"exefs", "--exefs", "EXEFS", false, "", one, path,
              "The exefs folder: the programs play used that data.zip lacks are looked for in "
              "its modules"},
         }},
        {"vk-probe",
         "What Vulkan pipeline libraries and shader objects cost and give on this GPU, for the "
         "game's programs: compile times, links, pixels compared, the driver's background work",
         {
             {"zip", "", "ZIP", true, "", one, path, "The romfs data.zip of the targeted update"},
             {"cache", "--cache", "CACHE", false, "", one, path,
              "The shader cache's `shaders` folder: the pairs play made, for the link part"},
             {"parts", "--part", "PARTS", false, "", repeatable, text,
              "A part to run (compile, link, pixels, vertex-input); all without one"},
             {"threads", "--threads", "THREADS", false, "3", one, size,
              "Threads for the compile part's second half"},
             {"limit", "--limit", "LIMIT", false, "0", one, size,
              "At most this many programs of each stage (0: all)"},
             {"validate", "--validate", "", false, "", one, flag,
              "Through Khronos' validation layer, with synchronization validation"},
             {"warm", "--warm", "", false, "", one, flag,
              "Keep the entry points' name: the driver's disk cache may then serve the "
              "programs"},
         }},
        {"datazip-find",
         "Search every entry of data.zip archives for byte patterns: text, or hex with a 0x "
         "prefix (bytes in file order); print each match's entry, offset and surrounding "
         "bytes, and copy the matching entries to a folder (game data: keep it out of the "
         "repository)",
         {
             {"zips", "--zip", "ZIPS", true, "", repeatable, path,
              "The romfs data.zip files, searched in order"},
             {"patterns", "", "PATTERNS", true, "", one_or_more, text,
              "Patterns: text, or 0x followed by hex bytes"},
             {"out", "--out", "OUT", false, "", one, path,
              "Copy the entries that match into this folder"},
             {"context", "--context", "CONTEXT", false, "48", one, size,
              "Bytes shown around each match"},
         }},
        {"text-sheet",
         "Draw every text Vantorel adds in game, in the 14 regions, with the fonts "
         "practice.txt's font lines name in data.zip (exit code 1 if a font cannot draw a "
         "character; the sheet is game output: keep it out of the repository)",
         {
             {"zip", "--zip", "ZIP", true, "", one, path, "The romfs data.zip"},
             {"practice", "--practice", "PRACTICE", true, "", one, path,
              "The practice file with the font lines"},
             {"out", "-o,--out", "OUT", true, "", one, path, "The PNG to write"},
         }},
        {"sass",
         "List a dumped graphics program (--dump-shaders): its SPH and each decoded instruction",
         {
             {"file", "", "FILE", true, "", one, path, "A program file: SPH then SASS"},
         }},
        {"translate",
         "Translate dumped graphics programs to WGSL and validate them (exit code 1 if one "
         "fails)",
         {
             {"files", "", "FILES", true, "", one_or_more, path, "Program files: SPH then SASS"},
             {"out", "--out", "OUT", false, "", one, path,
              "Write each module as {key}.wgsl into this folder"},
         }},
        {"boost-check",
         "Check the boost reimplementation (vantorel-research) against --trace files of the "
         "boost probes: every frame of every vehicle, bit for bit (exit code 1 on any "
         "difference)",
         {
             {"traces", "", "TRACES", true, "", one_or_more, path,
              "Trace files written with --trace"},
             {"apply", "--apply", "APPLY", false, "", one, boost_action,
              "The --boost practice action the runs had on: the model applies its writes too"},
         }},
        {"nso2elf", "Convert NSO executables to AArch64 ELF files for disassemblers",
         {
             {"inputs", "", "INPUTS", true, "", one_or_more, path, "NSO files to convert"},
             {"out", "-o,--out", "OUT", true, "", one, path,
              "Output folder; each module becomes <name>.elf"},
         }},
    };
    return table;
}

// Kept out of the table because it hangs under nso rather than the root. read_cli reads it
// directly instead of through definition_of.
const CommandDef& info_definition() {
    static const CommandDef info = {
        "info",
        "Summary of one module: segments, build ID, dynamic table, symbol and relocation counts",
        {
            {"nso", "", "NSO", true, "", one, path, ""},
            {"symbols", "--symbols", "", false, "", one, flag,
             "Also print every symbol (address, size, kind, name)"},
        }};
    return info;
}

// optional_boost_action maps index 0 to BoostAction::infinite and any other accepted name to
// perfect. The help and error texts print exactly indices 0 and 1.
constexpr std::string_view kBoostActionNames[] = {"infinite", "perfect"};

// ---------------------------------------------------------------------------
// Value checks, run by the parser on every given value and on defaults.

std::string shown_name(const ArgDef& def) {
    // A positional shows as its value name in angle brackets, for example "<EXEFS>".
    if (def.form.empty()) return fmt::format("<{}>", def.value_name);
    std::string_view form = def.form;
    // Keeps the long form: "-o,--out" gives "--out", and "--verbose" stays as it is. Every named
    // row of this file contains "--".
    std::string_view long_name = form.substr(form.find("--"));
    if (def.type == flag) return std::string(long_name);
    // For example "--out <OUT>".
    return fmt::format("{} <{}>", long_name, def.value_name);
}

// The value goes through lossy_utf8 before formatting, because the boost_action check reports
// values that failed the UTF-8 test here.
std::string invalid_value(const ArgDef& def, std::string_view value, std::string_view why) {
    return fmt::format("invalid value '{}' for '{}': {}", lossy_utf8(value), shown_name(def),
                       why);
}

// Returns "" when the value fits, which the validator takes as acceptance. For u8, "300" parses as
// 300 and is refused with "300 is not in 0..=255". For size, T's maximum is u64's own, so only the
// parse can fail.
template <class T>
std::string check_integer(const ArgDef& def, const std::string& value) {
    // Decimal digits only; parse as u64 first so that an out-of-range u8/u32 value
    // names its range rather than a parse error.
    auto parsed = parse_integer<std::uint64_t>(value);
    if (!parsed) return invalid_value(def, value, parsed.error().message);
    if (*parsed > std::numeric_limits<T>::max())
        return invalid_value(def, value,
                             fmt::format("{} is not in 0..={}", *parsed,
                                         std::uint64_t(std::numeric_limits<T>::max())));
    return "";
}

// Gives the message for a refused value, or "" to accept it. For example, --last's default
// "4294967295" is exactly u32's maximum and passes.
std::string check_value(const ArgDef& def, const std::string& value) {
    switch (def.type) {
        // A path is refused only when empty, as with `--out ""`, and in the parser's missing-value
        // wording. Existence is not checked here.
        case path:
            return value.empty() ? fmt::format("a value is required for '{}' but none was "
                                               "supplied",
                                               shown_name(def))
                                 : "";
        // Text is checked only for UTF-8 validity; any valid string is accepted.
        case text:
            return is_valid_utf8(value) ? "" : "invalid UTF-8 was detected in one or more "
                                               "arguments";
        case size: return check_integer<std::uint64_t>(def, value);
        case u32: return check_integer<std::uint32_t>(def, value);
        case u8: return check_integer<std::uint8_t>(def, value);
        // The match is exact and case-sensitive against the two names.
        case boost_action:
            if (!is_valid_utf8(value))
                return invalid_value(def, value, "not valid UTF-8");
            if (std::ranges::find(kBoostActionNames, value) != std::end(kBoostActionNames))
                return "";
            return fmt::format("invalid value '{}' for '{}'\n  [possible values: {}, {}]", value,
                               shown_name(def), kBoostActionNames[0], kBoostActionNames[1]);
        case flag: return "";
    }
    return "";
}

// ---------------------------------------------------------------------------
// Building the parser from the table.

void add_argument(CLI::App& app, const ArgDef& def) {
    // A flag takes no value, so it gets no value name, default, arity or check. A repeat is still
    // counted, and refuse_repeats refuses it.
    if (def.type == flag) {
        app.add_flag(std::string(def.form))->description(std::string(def.help));
        return;
    }
    // A positional is registered under its bare id. CLI11 treats a name without a leading dash as
    // positional, and option() and refuse_repeats rebuild this same name to look it up.
    std::string name = def.form.empty() ? std::string(def.id) : std::string(def.form);
    CLI::Option* option = app.add_option(name)->description(std::string(def.help));
    option->type_name(std::string(def.value_name));
    if (def.required) option->required();
    if (!def.default_text.empty()) option->default_str(std::string(def.default_text));
    // Replaces the description set above, so the help lists the accepted names.
    if (def.type == boost_action)
        option->description(fmt::format("{} [possible values: {}, {}]", def.help,
                                        kBoostActionNames[0], kBoostActionNames[1]));
    switch (def.arity) {
        // TakeAll keeps every occurrence, so count() can exceed 1 and refuse_repeats can see the
        // repeat.
        case one:  // a second occurrence is refused after parsing, with its own message
        case repeatable:
            option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            break;
        case comma_split:
            // Each occurrence is split at commas. "--functions 0x10,0x20 --functions 0x30" yields
            // three results, in that order.
            option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->delimiter(
                ',');
            break;
        case one_or_more:
            // At least one value, and one occurrence takes every value that follows. Table order
            // decides which positional comes first.
            option->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args();
            break;
        // Matches::texts answers a trailing row from the list split_trailing took off, not from
        // this option's results.
        case trailing: option->expected(0, CLI::detail::expected_max_vector_size); break;
    }
    // Every value goes through check_value. A non-empty return becomes the parser's
    // ValidationError, whose "name: " prefix parse_command_line strips.
    option->check(CLI::Validator(
        [def](std::string& value) { return check_value(def, value); }, "", ""));
}

// Arguments are added in table order, which is also the order positionals are filled: measure's
// PROGRAM comes before ARGS.
void add_command(CLI::App& parent, const CommandDef& def) {
    CLI::App* app = parent.add_subcommand(std::string(def.name), std::string(def.about));
    for (const ArgDef& arg : def.args) add_argument(*app, arg);
}

// A `help` subcommand for the commands that have subcommands: "help [COMMAND]...".
// It is answered before parsing (`answer_help_request`); here it only shows in the help.
void add_help_subcommand(CLI::App& app) {
    app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
}

// nso's only real child is info. With require_subcommand(1), a bare `nso` raises RequiredError,
// which parse_command_line answers with nso's help on stderr.
void add_subcommands(CLI::App& app) {
    for (const CommandDef& def : subcommand_table()) add_command(app, def);
    CLI::App* nso = app.get_subcommand("nso");
    add_command(*nso, info_definition());
    add_help_subcommand(*nso);
    nso->require_subcommand(1);
    add_help_subcommand(app);
}

// The root needs exactly one subcommand. The version flag's text comes back as CallForVersion and
// is printed by parse_command_line.
std::unique_ptr<CLI::App> cli_command() {
    auto app = std::make_unique<CLI::App>("Vantorel developer tools", "vantorel-tools");
    app->set_version_flag("-V,--version", "vantorel-tools 0.1.0");
    app->require_subcommand(1);
    app->get_formatter()->column_width(36);
    add_subcommands(*app);
    return app;
}

// ---------------------------------------------------------------------------
// Reading the matches into the argument records.

[[noreturn]] void usage_error(const std::string& message) {
    // Every usage error ends the process with code 2 and never returns. This lets definition_of
    // and read_record end on it in place of a return value.
    print_err("error: {}\n\nFor more information, try '--help'.\n", message);
    flush_or_die(stderr);
    std::exit(2);
}

// Called with stdout and 0 when help was asked for. Called with stderr and 2 when help stands in
// for a usage error: no arguments at all, or nso without its subcommand.
[[noreturn]] void show_help(const CLI::App& app, std::FILE* stream, int code) {
    write_or_die(stream, app.help());
    flush_or_die(stream);
    std::exit(code);
}

// An id missing from the row means read_record and the table disagree, not that the user erred.
// That is why it goes to internal_failure rather than usage_error.
const ArgDef& find_def(const CommandDef& def, std::string_view id) {
    for (const ArgDef& arg : def.args)
        if (arg.id == id) return arg;
    internal_failure(fmt::format("argument {} is not defined for {}", id, def.name));
}

// The matches of one subcommand, read by argument id.
class Matches {
  public:
    // Holds references to the parsed subcommand and its row, so it must not outlive either.
    // trailing stays empty for every command but measure.
    Matches(const CLI::App& app, const CommandDef& def, std::vector<std::string> trailing = {})
        : app_(app), def_(def), trailing_(std::move(trailing)) {}

    // path, text and the integer accessors go through single, so an absent argument reads as its
    // row's default_text.
    Path path(std::string_view id) const { return Path(single(id)); }
    std::string text(std::string_view id) const { return single(id); }
    std::uint64_t size(std::string_view id) const { return integer<std::uint64_t>(id); }
    std::uint32_t u32(std::string_view id) const { return integer<std::uint32_t>(id); }
    std::uint8_t u8(std::string_view id) const { return integer<std::uint8_t>(id); }
    // True when the flag occurs at least once. A second occurrence never gets here, because
    // refuse_repeats runs first.
    bool flag(std::string_view id) const { return option(id)->count() > 0; }

    // The optional_ accessors check presence first. An absent argument with no default therefore
    // reads as nullopt instead of reaching single's missing-argument error.
    std::optional<Path> optional_path(std::string_view id) const {
        if (!given(id)) return std::nullopt;
        return Path(single(id));
    }
    std::optional<std::uint64_t> optional_size(std::string_view id) const {
        if (!given(id)) return std::nullopt;
        return integer<std::uint64_t>(id);
    }
    std::optional<BoostAction> optional_boost_action(std::string_view id) const {
        if (!given(id)) return std::nullopt;
        // check_value already narrowed the value to the two names, so anything other than the
        // first is perfect.
        return single(id) == kBoostActionNames[0] ? BoostAction::infinite : BoostAction::perfect;
    }
    // Every other arity returns all results in order. An absent argument with no default, such as
    // vk-probe without --part, gives an empty list.
    std::vector<std::string> texts(std::string_view id) const {
        if (find_def(def_, id).arity == trailing) return trailing_;
        return option(id)->results();
    }
    std::vector<Path> paths(std::string_view id) const {
        std::vector<Path> out;
        for (const std::string& value : texts(id)) out.emplace_back(value);
        return out;
    }

  private:
    // Rebuilds the parser's key from the row. With no comma, rfind's npos plus one wraps to 0 and
    // the whole form is kept; "-o,--out" keeps "--out".
    const CLI::Option* option(std::string_view id) const {
        const ArgDef& def = find_def(def_, id);
        std::string name = def.form.empty() ? std::string(id) : std::string(def.form);
        std::string key = name.substr(name.rfind(',') + 1);
        return app_.get_option(key);
    }
    bool given(std::string_view id) const { return option(id)->count() > 0; }

    // Takes the first result. For arity one there is only one, since refuse_repeats has already
    // refused repeats.
    std::string single(std::string_view id) const {
        const CLI::Option* opt = option(id);
        if (opt->count() > 0) return opt->results().front();
        std::string_view fallback = find_def(def_, id).default_text;
        // No value and no default ends as a usage error naming the id, for example "exefs".
        if (fallback.empty())
            usage_error(
                fmt::format("the following required argument was not provided: {}", id));
        return std::string(fallback);
    }

    // The text has already passed check_integer for its row's type. A parse failure here therefore
    // means the accessor's type and the row's type disagree, such as u8 used on a size row holding
    // 1000.
    template <class T>
    T integer(std::string_view id) const {
        auto value = parse_integer<T>(single(id));
        if (!value) internal_failure(fmt::format("{}: {}", id, value.error().message));
        return *value;
    }

    const CLI::App& app_;
    const CommandDef& def_;
    std::vector<std::string> trailing_;
};

// Searches only the top-level table; read_cli handles nso's child before calling this.
const CommandDef& definition_of(std::string_view name) {
    for (const CommandDef& def : subcommand_table())
        if (def.name == name) return def;
    usage_error(fmt::format("the subcommand '{}' wasn't recognized", name));
}

// Each name here must match a table row, and each id a row of that command, or find_def stops the
// program. Integers come from the typed accessor matching the row's ValueType.
ToolCommand read_record(std::string_view name, const Matches& m) {
    if (name == "capture") return Capture{m.text("title"), m.path("out")};
    if (name == "link") return Link{m.path("exefs"), m.flag("verbose")};
    if (name == "discover") return Discover{m.path("exefs"), m.size("examples")};
    if (name == "recompile")
        return Recompile{m.path("exefs"), m.path("out"), m.size("threads"), m.flag("verify"),
                         m.optional_path("probes")};
    if (name == "mods") return Mods{m.path("exefs"), m.path("out")};
    // texts("functions") is empty when --functions is absent, since the row has no default. Values
    // that --functions supplies are split at commas.
    if (name == "experiment")
        return ExperimentArgs{m.path("exefs"),         m.path("out"),
                              m.size("every"),         m.texts("functions"),
                              m.flag("callees"),       m.size("per_file"),
                              m.size("files_per_crate"), m.u8("opt_level"),
                              m.text("backend")};
    // The program comes from the parser; args comes from the list split_trailing removed before
    // parsing.
    if (name == "measure") return Measure{m.text("program"), m.texts("args")};
    if (name == "functions") return Functions{m.path("nso"), m.optional_path("compare")};
    // Without --first and --last, the values read are 0 and 4294967295, the whole u32 range.
    if (name == "gpfifo")
        return Gpfifo{m.path("dir"),           m.u32("first"),     m.u32("last"),
                      m.flag("methods"),       m.optional_size("listing"), m.flag("bench"),
                      m.optional_path("profile"), m.u32("repeat")};
    if (name == "shaders") return Shaders{m.path("zip"), m.optional_path("samples")};
    if (name == "shader-coverage")
        return ShaderCoverage{m.path("zip"), m.path("cache"), m.optional_path("exefs")};
    if (name == "vk-probe")
        return VkProbe{m.path("zip"),   m.optional_path("cache"), m.texts("parts"),
                       m.size("threads"), m.size("limit"),        m.flag("validate"),
                       m.flag("warm")};
    if (name == "datazip-find")
        return DatazipFind{m.paths("zips"), m.texts("patterns"), m.optional_path("out"),
                           m.size("context")};
    if (name == "text-sheet") return TextSheet{m.path("zip"), m.path("practice"), m.path("out")};
    if (name == "sass") return Sass{m.path("file")};
    if (name == "translate") return Translate{m.paths("files"), m.optional_path("out")};
    if (name == "boost-check")
        return BoostCheck{m.paths("traces"), m.optional_boost_action("apply")};
    if (name == "nso2elf") return Nso2elf{m.paths("inputs"), m.path("out")};
    // Reached only for a table row with no branch above, since definition_of has already refused
    // names outside the table.
    usage_error(fmt::format("the subcommand '{}' wasn't recognized", name));
}

// A single-valued argument or a flag given twice is refused.
void refuse_repeats(const CLI::App& app, const CommandDef& def) {
    // Only arity-one rows are checked: repeatable, comma_split and one_or_more rows keep every
    // occurrence. The key is rebuilt the same way as in Matches::option.
    for (const ArgDef& arg : def.args) {
        if (arg.arity != one) continue;
        std::string name = arg.form.empty() ? std::string(arg.id) : std::string(arg.form);
        const CLI::Option* opt = app.get_option(name.substr(name.rfind(',') + 1));
        if (opt->count() > 1)
            usage_error(fmt::format("the argument '{}' cannot be used multiple times",
                                    shown_name(arg)));
    }
}

ToolCommand read_cli(const CLI::App& app, std::vector<std::string> trailing) {
    // Without a filter, get_subcommands lists only the subcommands this parse matched.
    auto chosen = app.get_subcommands();
    if (chosen.empty()) usage_error("a subcommand is required but one was not provided");
    const CLI::App& sub = *chosen.front();
    if (sub.get_name() == "nso") {
        auto nested = sub.get_subcommands();
        if (nested.empty()) usage_error("a subcommand is required but one was not provided");
        // Whatever nested subcommand was matched is read with info's definition. "nso help" never
        // reaches this point, because answer_help_request answered it before parsing.
        refuse_repeats(*nested.front(), info_definition());
        Matches m(*nested.front(), info_definition());
        return NsoCommand{Info{m.path("nso"), m.flag("symbols")}};
    }
    // refuse_repeats runs before read_record, so single and flag may assume one occurrence.
    const CommandDef& def = definition_of(sub.get_name());
    refuse_repeats(sub, def);
    return read_record(def.name, Matches(sub, def, std::move(trailing)));
}

// `measure PROGRAM ARGS...`: everything after PROGRAM belongs to ARGS unchanged, so
// it is taken off before the parser sees it (the parser would read "-x" as an option).
std::vector<std::string> split_trailing(std::vector<std::string>& args) {
    // Requires at least the tool name, measure, PROGRAM and one more word, with measure right
    // after the tool name. For ["t","measure","--","ls","-l"], program is 3, trailing is ["-l"],
    // and args is cut to ["t","measure","--","ls"].
    if (args.size() < 4 || args[1] != "measure") return {};
    std::size_t program = 2;
    // A "--" before PROGRAM stays in args for the parser; PROGRAM is the word after it.
    if (args[program] == "--") ++program;
    // -h or --help in PROGRAM's place is left whole to the parser, so measure's help still shows.
    if (args[program] == "-h" || args[program] == "--help") return {};
    std::vector<std::string> trailing(args.begin() + std::ptrdiff_t(program + 1), args.end());
    args.resize(program + 1);
    return trailing;
}

// The filter that accepts all lists every defined subcommand, not only the parsed ones; nothing
// has been parsed when the help walk runs.
const CLI::App* find_subcommand(const CLI::App& app, const std::string& name) {
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        if (sub->get_name() == name) return sub;
    return nullptr;
}

// Walks the leading subcommand names of the arguments. "help" among them answers
// with the help of the command before it, or of the commands named after it; a
// name that is not a subcommand where one is expected is refused.
void answer_help_request(const CLI::App& app, const std::vector<std::string>& args) {
    const CLI::App* command = &app;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // The walk stops at a command with no subcommands, since its remaining words are its own
        // arguments. In `measure help`, "help" is measure's PROGRAM.
        if (command->get_subcommands([](const CLI::App*) { return true; }).empty()) return;
        const std::string& word = args[i];
        // An option ends the walk, leaving --help and -V to the parser.
        if (word.starts_with("-")) return;
        // `help` alone shows the root's help. `nso help info` and `help nso info` both show info's
        // help, on stdout with exit code 0.
        if (word == "help") {
            for (std::size_t k = i + 1; k < args.size(); ++k) {
                command = find_subcommand(*command, args[k]);
                if (!command) usage_error(fmt::format("unrecognized subcommand '{}'", args[k]));
            }
            show_help(*command, stdout, 0);
        }
        command = find_subcommand(*command, word);
        // An unknown first word is refused here, in this wording, before the parser sees it.
        if (!command) usage_error(fmt::format("unrecognized subcommand '{}'", word));
    }
}

// The parser's "{name} is required" in the form the other usage errors take.
std::string required_message(std::string_view message) {
    // For example, "--out is required" becomes "the following required argument was not provided:
    // --out". A message without the suffix passes unchanged.
    constexpr std::string_view suffix = " is required";
    if (!message.ends_with(suffix)) return std::string(message);
    message.remove_suffix(suffix.size());
    return fmt::format("the following required argument was not provided: {}", message);
}

}  // namespace

// The order matters. Help words are answered on the full argument list first. Then measure's
// trailing words are taken off, and only the rest is parsed. Every error branch exits, so reaching
// read_cli means the parse succeeded.
Cli parse_command_line(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    std::unique_ptr<CLI::App> app = cli_command();
    // Only the program name was given, so the root's help goes to stderr with exit code 2.
    if (args.size() <= 1) show_help(*app, stderr, 2);
    answer_help_request(*app, args);
    std::vector<std::string> trailing = split_trailing(args);

    // CLI11 takes the arguments in reverse order, program name excluded.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    try {
        app->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // Follows the first matched subcommand at each level, so the help shown is the deepest
        // command the parse reached.
        const CLI::App* target = app.get();
        while (!target->get_subcommands().empty()) target = target->get_subcommands().front();
        show_help(*target, stdout, 0);
    } catch (const CLI::CallForVersion& version) {
        write_or_die(stdout, std::string(version.what()) + "\n");
        flush_or_die(stdout);
        std::exit(0);
    } catch (const CLI::RequiredError& e) {
        // `nso` without its subcommand shows the help of `nso` as a usage error.
        CLI::App* nso = app->get_subcommand("nso");
        if (nso->parsed() && nso->get_subcommands().empty()) show_help(*nso, stderr, 2);
        usage_error(required_message(e.what()));
    } catch (const CLI::ValidationError& e) {
        // The value checks name the argument themselves; drop the parser's "{name}: ".
        std::string_view message = e.what();
        usage_error(std::string(message.substr(message.find(": ") + 2)));
    } catch (const CLI::ParseError& e) {
        // Any other parser error keeps the parser's own text.
        usage_error(e.what());
    }
    // app is still alive here, and it must be: Matches reads through references to its subcommands
    // until read_cli returns the record.
    return Cli{read_cli(*app, std::move(trailing))};
}

}  // namespace vantorel::tools
