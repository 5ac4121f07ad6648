/*
 * Walks a framed program one instruction word at a time and keeps a single translation state
 * across all words. Each word is decoded and emitted into a scratch buffer that is cleared first.
 * Every word that fails to decode or emit adds one error.
 */
#include "gpu/shader/untranslatable.hpp"

#include "gpu/shader/dispatch.hpp"

namespace vantorel::gpu {

std::vector<TranslateError> list_untranslatable(ByteView program, const TranslateOptions& options) {
    const auto framed = frame_program(program);
    // A program that does not frame yields a single error with no offset, so an empty result
    // always means every word went through.
    if (!framed) return {TranslateError{std::nullopt, "no program"}};
    TranslationState state;
    state.stage = framed->stage;
    state.sph = framed->sph;
    state.image_formats = options.image_formats;
    // Every branch is taken as valid: only what an instruction is, not where it
    // goes, is listed here.
    const TargetResolver accept_all = [](std::uint64_t, std::int64_t) { return BranchTarget{true, 0}; };
    std::vector<TranslateError> errors;
    std::string scratch;
    std::uint64_t index = 0;
    for (const InstructionWord word : instruction_words(framed->code)) {
        if (auto op = decode_sass(word)) {
            scratch.clear();
            auto done = emit_instruction(state, scratch, index, word, *op, &accept_all);
            // Offsets count 16 bytes per word, so the fourth word reports 0x30. The index rises
            // for undecoded words too, which keeps later offsets aligned.
            if (!done) errors.push_back({16 * index, done.error().message});
        } else {
            errors.push_back({16 * index, undecoded_message(word)});
        }
        ++index;
    }
    return errors;
}

}  // namespace vantorel::gpu
