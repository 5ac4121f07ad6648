// The full Unicode lower-case mapping of a text (root locale, with the final-sigma
// rule), used where the launcher compares labels and paths regardless of case.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::launcher {

// The lower-case form of UTF-8 text; ill-formed sequences become U+FFFD first.
std::string lower_case(std::string_view text);

}  // namespace vantorel::launcher
