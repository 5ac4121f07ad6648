// libFuzzer target: check_boost_traces on any UTF-8 text (what reading a trace file
// lets through), without --apply and with each of its values. Errors are expected;
// a crash, a sanitizer report, a hang or a report that breaks its own form is a finding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/text.hpp"
#include "tools/boost_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantorel::tools;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!vantorel::is_valid_utf8(text)) return -1;
    for (std::optional<BoostAction> apply :
         {std::optional<BoostAction>(), std::optional(BoostAction::infinite),
          std::optional(BoostAction::perfect)}) {
        auto report = check_boost_traces(text, apply);
        if (!report) continue;
        const std::string& out = report->text;
        if (out.empty() || out.back() != '\n') __builtin_trap();
        if (report->matched != out.ends_with("\n  every frame matches\n") &&
            report->matched != (out == "  every frame matches\n"))
            __builtin_trap();
    }
    return 0;
}
