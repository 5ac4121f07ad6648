/*
 * Handles the translate command. For each dumped program it reads the file, translates it to a
 * WGSL module, validates the text and prints one summary line, and with --out it also writes the
 * module. A program that fails to translate gets its error and then the grouped list of everything
 * untranslatable in it. A read or write error ends the command at once. An untranslatable program
 * or an invalid module only turns the outcome false and moves on to the next file. Output goes
 * through a TextSink, so the validator and the output can be supplied by the caller.
 */
#include "tools/translate.hpp"

#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "common/files.hpp"
#include "common/heap.hpp"
#include "common/output.hpp"
#include "gpu/shader/module.hpp"
#include "gpu/shader/untranslatable.hpp"
#include "gpu/shader/validate.hpp"

namespace vantorel::tools {
namespace {

constexpr std::size_t kMessageCharacters = 400;

// The text up to its first `count` characters, never splitting a UTF-8 sequence.
std::string_view first_characters(std::string_view text, std::size_t count) {
    // Counts bytes that start a character, meaning any byte not of the form 10xxxxxx. With count
    // 2, "aéb" (bytes a, C3, A9, b) is cut at byte 3, giving "aé".
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xc0) != 0x80;
        if (starts_character && seen++ == count) return text.substr(0, i);
    }
    return text;
}

std::size_t line_count(std::string_view text) {
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    // A last line without a trailing newline still counts: "a\nb" gives 2 and "a\n" gives 1. Empty
    // text gives 0.
    return lines + (!text.empty() && text.back() != '\n');
}

// The textures as the list of their handles: [CBuf { bank: 0, offset: 48 }, Bindless].
std::string handles_text(const std::vector<gpu::TextureRef>& textures) {
    DebugText text;
    debug_detail::sequence(text, textures, '[', ']', [&](const gpu::TextureRef& t) { debug(text, t.handle); });
    return text.text;
}

std::string summary_line(const std::string& path, const gpu::TranslatedModule& module, bool valid) {
    return fmt::format("{}: {} {:016x}: {} lines of WGSL, {}; cbufs {}, textures {}, attributes {}, varyings {}, "
                       "targets {}\n",
                       path, gpu::stage_name(module.stage), module.key, line_count(module.text),
                       valid ? "valid" : "INVALID", debug_text(module.cbufs), handles_text(module.textures),
                       debug_text(module.attributes), debug_text(module.varyings), debug_text(module.targets));
}

Result<void> write_module(const std::filesystem::path& folder, const gpu::TranslatedModule& module) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return tl::unexpected(io_error(ec.value()));
    return write_file(folder / fmt::format("{:016x}.wgsl", module.key), module.text);
}

}  // namespace

std::string untranslatable_groups(std::span<const gpu::TranslateError> errors) {
    // Keys are views into the errors' messages and members point into `errors`, so the result must
    // be built before the span goes away. The map orders groups by key bytes.
    std::map<std::string_view, std::vector<const gpu::TranslateError*>> groups;
    for (const gpu::TranslateError& error : errors) {
        const std::string_view message = error.message;
        // A message without " {" becomes its own whole key, since find gives npos and substr takes
        // everything.
        groups[message.substr(0, message.find(" {"))].push_back(&error);
    }
    std::string text;
    for (const auto& [key, members] : groups) {
        // Errors keep their input order inside a group, so `first` is the earliest one; a missing
        // offset prints as 0.
        const gpu::TranslateError& first = *members.front();
        fmt::format_to(std::back_inserter(text), "  {} x {}, first at {:#x}: {}\n", members.size(), key,
                       first.offset.value_or(0), first_characters(first.message, kMessageCharacters));
    }
    return text;
}

Outcome run_translate_with(const Translate& args, const WgslValidator& validate, const TextSink& out) {
    bool all_ok = true;
    for (const Path& path : args.files) {
        auto bytes = read_file(path);
        if (!bytes) return tl::unexpected(bytes.error());
        const std::string name = path.string();
        auto module = gpu::translate_program(*bytes);
        if (!module) {
            out(fmt::format("{}: not translated: {}\n", name, gpu::display_translate_error(module.error())));
            out(untranslatable_groups(gpu::list_untranslatable(*bytes, {})));
            all_ok = false;
            continue;
        }
        // Nothing means the module is valid; any text is its diagnostic, printed after the summary
        // line.
        const auto diagnostic = validate(module->text);
        out(summary_line(name, *module, !diagnostic));
        if (diagnostic) {
            out(*diagnostic + "\n");
            all_ok = false;
        }
        // The module is written even when validation failed, so invalid WGSL can still be
        // inspected.
        if (args.out)
            if (auto written = write_module(*args.out, *module); !written) return tl::unexpected(written.error());
    }
    return all_ok;
}

Outcome run_translate(const Translate& args) {
    // Every program's module is parsed and checked, then dropped.
    keep_freed_memory();
    // Every piece goes to stdout as soon as it is produced.
    const TextSink to_stdout = [](std::string_view text) { write_or_die(stdout, text); };
    auto outcome = run_translate_with(args, gpu::validate_wgsl, to_stdout);
    // The lines printed so far show before the error that ends the command.
    flush_or_die(stdout);
    return outcome;
}

}  // namespace vantorel::tools
