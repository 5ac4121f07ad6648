// `shader-coverage`: how much of the game's shader work can be done before play.
// The command gathers the blob inventory of a data.zip, one translation per
// program, the shader cache play wrote and, with --exefs, the linked modules; the
// report routine turns those results into the report's text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "gpu/precompile.hpp"
#include "gpu/shader/module.hpp"
#include "gpu/shader_cache.hpp"
#include "loader/link.hpp"

namespace vantorel::tools {

// What one program's translation gave, as far as the report needs it.
struct TranslationOutcome {
    bool translated = false;
    std::size_t uniforms = 0;                       // constant buffers read, plus one for the swizzle words
    std::vector<gpu::ShaderJumpTable> jump_tables;  // empty without tables
};

TranslationOutcome translation_outcome(const gpu::TranslateResult& result);

// The options every program is translated with: all empty, and a workgroup of
// (32, 1, 1) for a compute program.
gpu::TranslateOptions coverage_options(gpu::Stage stage);

struct CoverageInputs {
    std::map<gpu::ProgramKey, gpu::ShaderProgram> inventory;
    // One outcome per program of the inventory; a program without one counts as
    // not translated.
    std::map<gpu::ProgramKey, TranslationOutcome> translations;
    gpu::ShaderCache cache;
    // The linked modules of --exefs, or the error of loading them; none without it.
    std::optional<Result<loader::LinkedImage>> modules;
};

struct CoverageReport {
    std::string text;
    // The modules' error; the text then ends after the compute lines.
    std::optional<Error> error;
};

CoverageReport coverage_report(const CoverageInputs& inputs);

// Target sets, each an ascending list of instruction indices without repeats.
using TargetSets = std::set<std::vector<std::uint64_t>>;

// The data bases c, c + 4, ... (c the code's length) below the end of the program
// area at which the tables' data reproduces one of the sets; at most the first four.
std::vector<std::uint64_t> anywhere_bases(const gpu::ShaderProgram& program,
                                          std::span<const gpu::ShaderJumpTable> tables, const TargetSets& sets);

}  // namespace vantorel::tools
