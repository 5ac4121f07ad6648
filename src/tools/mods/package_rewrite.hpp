// A mission's package list extended with the files of a vehicle's closure,
// edited line by line: only element lines and the segment size change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "tools/mods/package_closure.hpp"
#include "tools/mods/package_list.hpp"

namespace vantorel::tools::mods {

// The JSON text of one element as an element line holds it, non-ASCII escaped.
std::string value_line_text(const JsonValue& value);

// Tabs, "\"size\": ", decimal digits and ",": the number, or "the segment size {}
// does not fit in 64 bits"; nothing for any other line.
std::optional<Result<std::uint64_t>> size_line_value(std::string_view line);

struct RewrittenList {
    std::string text;
    std::string note;
};

Result<RewrittenList> rewrite_package_list(std::string_view text, std::span<const ClosureRow> closure,
                                           const DescribedFiles& described);

}  // namespace vantorel::tools::mods
