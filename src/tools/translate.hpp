// `translate`: dumped programs to WGSL modules, validated, one summary line each;
// a program that cannot be translated lists what stands in its way, by kind.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gpu/shader/translate_error.hpp"
#include "tools/handlers.hpp"

namespace vantorel::tools {

// Nothing for a valid module, else its diagnostic.
using WgslValidator = std::function<std::optional<std::string>(std::string_view)>;
// Receives each piece of standard output as soon as it is complete.
using TextSink = std::function<void(std::string_view)>;

// The group lines of a failed program's listing: errors filed under their
// message up to " {", keys in byte order, with count, first offset and the
// first message cut to 400 characters.
std::string untranslatable_groups(std::span<const gpu::TranslateError> errors);

// `run_translate` with the validator and the output given.
Outcome run_translate_with(const Translate& args, const WgslValidator& validate, const TextSink& out);

}  // namespace vantorel::tools
