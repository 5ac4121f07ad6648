// A failed translation: the message and, when one instruction is to blame, its
// byte offset from the first instruction word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantorel::gpu {

struct TranslateError {
    std::optional<std::uint64_t> offset;
    std::string message;
    bool operator==(const TranslateError&) const = default;
};

// "{:#06x}: {}" with an offset, else the message alone.
std::string display_translate_error(const TranslateError& error);

}  // namespace vantorel::gpu
