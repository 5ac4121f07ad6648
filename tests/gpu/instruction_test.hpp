// Shared by the tests of the category translators: instruction words built from
// their fields, each word decoded and emitted on a state, and the facts the
// state keeps afterwards in one line of text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/sass_text.hpp"
#include "gpu/shader/dispatch.hpp"
#include "gpu/shader/emitters.hpp"
#include "gpu/shader/module.hpp"
#include "shader_program.hpp"
#include "wgsl_hook.hpp"

namespace vantorel::gpu {

using test::SassWord;

// An unguarded word (predicate PT) with the opcode and the given (first bit,
// value) fields.
inline SassWord w(std::uint16_t opcode, std::initializer_list<std::pair<unsigned, std::uint64_t>> fields) {
    SassWord word = test::sass_word(fields);
    word.lo |= std::uint64_t{opcode} | std::uint64_t{7} << 12;
    return word;
}

// A predicate field holding !PT: the register with the negation bit.
inline constexpr std::uint64_t kNotPt = kPt | 8;

// "unsupported: " and the text form of the word's record, without its category.
inline std::string refused(const SassWord& word) {
    const auto op = decode_sass(word);
    if (!op) return "undecoded";
    const std::string text = debug_text(*op);
    const std::size_t open = text.find('(');
    return "unsupported: " + text.substr(open + 1, text.size() - open - 2);
}

// The half-precision refusal keeps the category: "unsupported: Fp16({})".
inline std::string refused_fp16(const SassWord& word) {
    const auto op = decode_sass(word);
    return op ? "unsupported: " + debug_text(*op) : "undecoded";
}

struct Emitted {
    std::string text;
    std::string error;
};

// Decodes the word and runs it through the instruction dispatcher.
inline Emitted emit_word(TranslationState& state, const SassWord& word) {
    Emitted e;
    auto op = decode_sass(word);
    if (!op) {
        e.error = "undecoded";
        return e;
    }
    auto done = emit_instruction(state, e.text, 0, word, *op, nullptr);
    if (!done) e.error = done.error().message;
    return e;
}

struct CategoryCall {
    TranslationState& state;
    std::string& out;
    Result<void> operator()(const IntOp& op) const { return emit_int(state, out, op); }
    Result<void> operator()(const Fp32Op& op) const { return emit_fp32(state, out, op); }
    Result<void> operator()(const MovesOp& op) const { return emit_moves(state, out, op); }
    Result<void> operator()(const Fp16Op& op) const { return emit_fp16(state, out, op); }
    Result<void> operator()(const MemoryOp& op) const { return emit_memory(state, out, op); }
    Result<void> operator()(const TextureOp& op) const { return emit_texture(state, out, op); }
    template <class Other>
    Result<void> operator()(const Other&) const {
        return fail("another category");
    }
};

// Runs the decoded word's category translator on a buffer that already holds
// text, to see that a refusal appends nothing.
inline Emitted emit_direct(TranslationState& state, const SassWord& word) {
    Emitted e{"before\n", ""};
    auto op = decode_sass(word);
    if (!op) return {"", "undecoded"};
    auto done = std::visit(CategoryCall{state, e.text}, op->value);
    if (!done) e.error = done.error().message;
    e.text = e.text.substr(7);
    return e;
}

// One emitted instruction (or a run of them on one state) and its text.
struct Case {
    const char* name;
    std::vector<SassWord> words;
    std::string text;
    // When not empty: the state facts afterwards (`facts`).
    std::string facts = "";
    std::uint32_t next_temp = 0;
    Stage stage = Stage::Compute;
};

// The facts an emitter leaves for later instructions: known values, pointer
// origins, the lane flag, the temporary counter and how many helpers.
inline std::string facts(const TranslationState& s) {
    return "values " + debug_text(s.register_values) + " uniform " + debug_text(s.uniform_values) + " pointers " +
           debug_text(s.pointer_registers) + " lane " + debug_text(s.uses_lane) + " temps " +
           std::to_string(s.next_temp) + " helpers " + std::to_string(s.helpers.size());
}

// The texts of the words emitted one after another into `state`, each expected
// to translate; `name` labels a failure.
inline std::string emit_words(TranslationState& state, const std::vector<SassWord>& words, const std::string& name) {
    std::string text;
    for (const SassWord& word : words) {
        const Emitted e = emit_word(state, word);
        EXPECT_EQ(e.error, "") << name;
        text += e.text;
    }
    return text;
}

inline void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        TranslationState state;
        state.stage = c.stage;
        state.next_temp = c.next_temp;
        EXPECT_EQ(emit_words(state, c.words, c.name), c.text) << c.name;
        if (!c.facts.empty()) {
            EXPECT_EQ(facts(state), c.facts) << c.name;
        }
    }
}

// One refused word: the exact message and no text.
struct Refusal {
    const char* name;
    SassWord word;
    std::string message;
    Stage stage = Stage::Compute;
};

inline void run_refusals(const std::vector<Refusal>& rows) {
    for (const Refusal& r : rows) {
        TranslationState state;
        state.stage = r.stage;
        const Emitted e = emit_direct(state, r.word);
        EXPECT_EQ(e.error, r.message) << r.name;
        EXPECT_EQ(e.text, "") << r.name;
    }
}

// One refused instruction at the end of a program of the stage: its message, and
// its byte offset after the words before it.
struct ProgramRefusal {
    const char* name;
    std::vector<SassWord> words;
    std::string message;
    Stage stage = Stage::Compute;
    TranslateOptions options = {};
};

// The program's bytes: the SPH when given, the words, the closing self-branch.
inline std::vector<std::uint8_t> program_of(const SphWords* sph, const std::vector<SassWord>& words) {
    std::vector<std::uint8_t> bytes = test::program_bytes(sph, {}, false);
    for (const SassWord& word : words) test::append_word(bytes, word);
    test::append_word(bytes, test::kClosingBranch);
    return bytes;
}

// `sph_of_stage` gives the SPH of vertex and pixel programs.
template <class SphOfStage>
void run_program_refusals(const std::vector<ProgramRefusal>& rows, SphOfStage sph_of_stage) {
    for (const ProgramRefusal& r : rows) {
        const SphWords sph = sph_of_stage(r.stage);
        auto module = emit_wgsl_module(program_of(r.stage == Stage::Compute ? nullptr : &sph, r.words), r.options);
        if (module) {
            ADD_FAILURE() << r.name << " translated";
            continue;
        }
        EXPECT_EQ(module.error(), (TranslateError{16 * (r.words.size() - 1), r.message})) << r.name;
    }
}

// A whole program of the stage, translated and checked as WGSL; its text.
// Expects the WGSL check to refuse the module's text at the line and column where
// `needle` first stands.
inline void expect_invalid_at(const std::string& text, std::string_view needle) {
    const std::size_t at = text.find(needle);
    ASSERT_NE(at, std::string::npos) << needle;
    const std::size_t line_start = text.rfind('\n', at) + 1;
    const auto line = static_cast<std::uint32_t>(std::count(text.begin(), text.begin() + at, '\n') + 1);
    testing::expect_invalid_wgsl(text, line, static_cast<std::uint32_t>(at - line_start + 1));
}

inline std::string whole_module(std::initializer_list<SassWord> words, Stage stage = Stage::Compute) {
    std::vector<std::uint8_t> bytes;
    if (stage == Stage::Pixel) {
        SphWords sph = test::sph_of(test::kPixelSph);
        sph[18] = 0xf;  // target 0
        bytes = test::program_bytes(&sph, words);
    } else {
        bytes = test::compute_program(words);
    }
    TranslateOptions options;
    options.workgroup_size = {32, 1, 1};
    auto module = emit_wgsl_module(bytes, options);
    if (!module) {
        ADD_FAILURE() << display_translate_error(module.error());
        return "";
    }
    testing::expect_valid_wgsl(module->text);
    return module->text;
}

}  // namespace vantorel::gpu
