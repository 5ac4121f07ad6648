/*
 * Lower-cases text with ICU in three sized passes: UTF-8 to UTF-16, lower-casing in the root
 * locale (""), then back to UTF-8. Each pass first asks for the size with a null buffer, then
 * fills a buffer of that size. Any failure returns the lossy-decoded source unchanged.
 */
#include "launcher/lower_case.hpp"

#include <unicode/ustring.h>

#include <vector>

#include "common/text.hpp"

namespace vantorel::launcher {

std::string lower_case(std::string_view text) {
    std::string source = lossy_utf8(text);
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    // With zero capacity ICU reports a buffer-overflow status and stores the needed length in
    // units, so the status has to be reset before the real call.
    u_strFromUTF8(nullptr, 0, &units, source.data(), int32_t(source.size()), &status);
    // The extra unit leaves room for the terminating zero, so the second call does not end with a
    // not-terminated warning.
    std::vector<UChar> wide(std::size_t(units) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8(wide.data(), int32_t(wide.size()), &units, source.data(), int32_t(source.size()), &status);
    if (U_FAILURE(status)) return source;

    // Lower-casing can lengthen a text (İ becomes i and a combining dot): ask for the size first.
    status = U_ZERO_ERROR;
    int32_t lowered_units = u_strToLower(nullptr, 0, wide.data(), units, "", &status);
    std::vector<UChar> lowered(std::size_t(lowered_units) + 1);
    status = U_ZERO_ERROR;
    u_strToLower(lowered.data(), int32_t(lowered.size()), wide.data(), units, "", &status);
    if (U_FAILURE(status)) return source;

    status = U_ZERO_ERROR;
    int32_t bytes = 0;
    u_strToUTF8(nullptr, 0, &bytes, lowered.data(), lowered_units, &status);
    // Here the capacity is exactly the byte count. The not-terminated warning ICU gives in that
    // case is not a failure, and std::string keeps its own terminator.
    std::string out(std::size_t(bytes), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), int32_t(out.size()), &bytes, lowered.data(), lowered_units, &status);
    if (U_FAILURE(status)) return source;
    return out;
}

}  // namespace vantorel::launcher
