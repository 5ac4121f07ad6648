/*
 * Checks WGSL modules produced by tests and records each problem as a gtest failure, with the
 * module text attached. An accepted module is first filed into the corpus. It must then give every
 * expression a concrete type. For each entry point it must also be written to SPIR-V that
 * SPIRV-Tools validates for Vulkan 1.3, that keeps explicit layout out of plain memory, and that
 * comes out word for word the same when written again. A module expected to be refused is filed
 * before it is checked, and it passes only when its diagnostic begins at the given line and
 * column.
 */
#include "wgsl_hook.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <spirv-tools/libspirv.hpp>
#include <spirv/unified1/spirv.hpp>

#include "common/fnv1a.hpp"
#include "wgsl/check.hpp"
#include "wgsl/parser.hpp"
#include "wgsl/spirv.hpp"

namespace vantorel::testing {
namespace {

// Parsing and checking are two stages; a parse diagnostic is returned as it is, so checking never
// runs on a tree that failed to parse.
std::variant<wgsl::TypedModule, wgsl::Diagnostic> check_text(std::string_view text) {
    auto tree = wgsl::parse(text);
    if (auto* fault = std::get_if<wgsl::Diagnostic>(&tree)) return std::move(*fault);
    return wgsl::check(std::move(std::get<wgsl::SyntaxTree>(tree)));
}

// Only the diagnostic matters here; the typed module of an accepted text is dropped.
std::optional<wgsl::Diagnostic> diagnose(std::string_view text) {
    auto module = check_text(text);
    if (auto* fault = std::get_if<wgsl::Diagnostic>(&module)) return *fault;
    return std::nullopt;
}

// What the SPIR-V writer relies on in every accepted module: each expression
// has a concrete type at its use.
bool expect_concrete(const wgsl::TypedModule& module, std::string_view text) {
    // module.exprs and module.tree.exprs are indexed in step, so the same i names an expression's
    // type and its source span; only the first abstract expression is reported.
    for (std::size_t i = 0; i < module.exprs.size(); ++i) {
        if (!module.types.is_abstract(module.exprs[i].concrete)) continue;
        ADD_FAILURE() << "expression '" << module.tree.slice(module.tree.exprs[i].span) << "' keeps the abstract type "
                      << module.types.name(module.exprs[i].concrete) << "\n--- module ---\n" << text;
        return false;
    }
    return true;
}

// Files the module under its FNV-1a key; the same module is filed once.
void file_into_corpus(std::string_view text, std::string_view kind, std::string_view suffix) {
    const std::uint64_t key = fnv1a64(text);
    const std::filesystem::path folder = std::filesystem::path(VANTOREL_BINARY_DIR) / "wgsl-corpus" / std::string(kind);
    // Filesystem errors are collected into this code and never reported, so filing into the corpus
    // does not fail a test.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // The name is the 64-bit key as 16 hex digits followed by the suffix: a key of 0xab with
    // suffix -3-7 gives 00000000000000ab-3-7.wgsl.
    const std::filesystem::path path = folder / fmt::format("{:016x}{}.wgsl", key, suffix);
    if (std::filesystem::exists(path, ignored)) return;
    // The text is written under a hidden name holding the process id and then renamed into place,
    // so test processes running at once never write into one file and the final path appears only
    // once it is whole.
    const std::filesystem::path partial = folder / fmt::format(".{:016x}.{}", key, ::getpid());
    std::ofstream(partial, std::ios::binary).write(text.data(), std::streamsize(text.size()));
    std::filesystem::rename(partial, path, ignored);
}

// The types reachable from Function, Private and Workgroup variables carry no
// explicit layout; "" when that holds, else what carries it.
std::string layout_in_plain_memory(const std::vector<std::uint32_t>& words) {
    std::map<std::uint32_t, std::vector<std::uint32_t>> parts;  // type -> the types it is made of
    std::set<std::uint32_t> decorated;
    std::vector<std::uint32_t> roots;
    // Instructions start after the five-word header; each one's word count sits in its high 16
    // bits, and a count of zero ends the walk instead of revisiting the same word forever.
    for (std::size_t i = 5; i < words.size() && (words[i] >> 16); i += words[i] >> 16) {
        const auto op = spv::Op(words[i] & 0xffff);
        const std::uint32_t* w = &words[i];
        const std::size_t count = words[i] >> 16;
        switch (op) {
        case spv::OpTypeVector: case spv::OpTypeMatrix: case spv::OpTypeArray: case spv::OpTypeRuntimeArray:
            // Each composite maps to what it is made of: the element or column type for vectors,
            // matrices and arrays, the pointee for pointers, and every member type for structs.
            parts[w[1]] = {w[2]};
            break;
        case spv::OpTypePointer: parts[w[1]] = {w[3]}; break;
        case spv::OpTypeStruct: parts[w[1]] = std::vector<std::uint32_t>(w + 2, w + count); break;
        case spv::OpDecorate:
            if (w[2] == spv::DecorationArrayStride) decorated.insert(w[1]);
            break;
        case spv::OpMemberDecorate:
            // OpMemberDecorate names the struct in w[1] and the decoration in w[3], so a struct
            // counts as laid out when any of its members carries Offset or MatrixStride.
            if (w[3] == spv::DecorationOffset || w[3] == spv::DecorationMatrixStride) decorated.insert(w[1]);
            break;
        // w[1] of OpVariable is its result type, the pointer type, so the walk starts at that
        // pointer and reaches the pointee through parts.
        case spv::OpVariable:
            if (w[3] == spv::StorageClassFunction || w[3] == spv::StorageClassPrivate || w[3] == spv::StorageClassWorkgroup)
                roots.push_back(w[1]);
            break;
        default: break;
        }
    }
    std::set<std::uint32_t> seen;
    // Depth-first walk over the type graph, where seen keeps shared types from being visited
    // twice. Example: a Private variable whose pointer %p leads to a struct %s with an Offset
    // member reports %s. For scalars and other types with no entry, parts[type] yields an empty
    // list.
    while (!roots.empty()) {
        const std::uint32_t type = roots.back();
        roots.pop_back();
        if (!seen.insert(type).second) continue;
        if (decorated.count(type)) return fmt::format("type %{} has explicit layout but is reachable from a plain variable", type);
        for (std::uint32_t part : parts[type]) roots.push_back(part);
    }
    return "";
}

// Writes SPIR-V for every entry point (with the probe's three flags) and
// validates it for Vulkan 1.3 in process.
bool expect_valid_spirv(const wgsl::TypedModule& module, std::string_view text) {
    // One validator serves every entry point; its consumer appends each message with its word
    // index, and messages is cleared before each validation so a failure shows only that entry
    // point's messages.
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    std::string messages;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t& at, const char* message) {
        messages += fmt::format("word {}: {}\n", at.index, message);
    });
    for (const wgsl::EntryPoint& entry : module.entry_points) {
        wgsl::SpirvOptions options;
        options.entry_point = entry.name;
        options.stage = entry.stage;
        // All three writer flags are set, so the validated words are those of the probe
        // configuration.
        options.adjust_coordinate_space = options.label_varyings = options.clamp_frag_depth = true;
        auto written = wgsl::write_spirv(module, options);
        if (auto* fault = std::get_if<wgsl::Diagnostic>(&written)) {
            ADD_FAILURE() << "the SPIR-V writer refused entry point " << entry.name << ":\n" << wgsl::render(*fault, text, "wgsl")
                          << "\n--- module ---\n" << text;
            return false;
        }
        const auto& words = std::get<std::vector<std::uint32_t>>(written);
        messages.clear();
        spvtools::ValidatorOptions validator;
        if (!tools.Validate(words.data(), words.size(), validator)) {
            std::string listing;
            // The failing module is disassembled with friendly names and indentation so the
            // failure shows readable SPIR-V beside the validator's messages.
            tools.Disassemble(words, &listing, SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES | SPV_BINARY_TO_TEXT_OPTION_INDENT);
            ADD_FAILURE() << "SPIR-V of entry point " << entry.name << " is not valid:\n" << messages << "--- module ---\n" << text
                          << "--- SPIR-V ---\n" << listing;
            return false;
        }
        const std::string layout = layout_in_plain_memory(words);
        if (!layout.empty()) {
            ADD_FAILURE() << "SPIR-V of entry point " << entry.name << ": " << layout << "\n--- module ---\n" << text;
            return false;
        }
        // The same entry point written again with the same options must give identical words;
        // std::get throws std::bad_variant_access if this second write returns a diagnostic.
        if (std::get<std::vector<std::uint32_t>>(wgsl::write_spirv(module, options)) != words) {
            ADD_FAILURE() << "writing entry point " << entry.name << " twice gives different words";
            return false;
        }
    }
    return true;
}

}  // namespace

bool expect_valid_wgsl(std::string_view text) {
    auto module = check_text(text);
    if (auto* valid = std::get_if<wgsl::TypedModule>(&module)) {
        // Only accepted modules join the corpus: a refused one would stay there
        // after the test that wrote it is mended.
        file_into_corpus(text, "valid", "");
        // Concreteness is checked before any SPIR-V is written, and && stops at the first failing
        // check.
        return expect_concrete(*valid, text) && expect_valid_spirv(*valid, text);
    }
    ADD_FAILURE() << "invalid WGSL:\n" << wgsl::render(std::get<wgsl::Diagnostic>(module), text, "wgsl") << "\n--- module ---\n" << text;
    return false;
}

bool expect_invalid_wgsl(std::string_view text, std::uint32_t line, std::uint32_t column) {
    file_into_corpus(text, "invalid", fmt::format("-{}-{}", line, column));
    const auto fault = diagnose(text);
    if (!fault) {
        ADD_FAILURE() << fmt::format("expected an error at wgsl:{}:{}, but the module is valid", line, column);
        return false;
    }
    // Only the start of the diagnostic's span is compared, turned by LineIndex into the 1-based
    // line and column the caller gives.
    const wgsl::Location at = wgsl::LineIndex(text).locate(fault->span.begin);
    if (at.line == line && at.column == column) return true;
    ADD_FAILURE() << fmt::format("expected an error at wgsl:{}:{}, found {}", line, column, wgsl::one_line(*fault, text));
    return false;
}

}  // namespace vantorel::testing
