// libFuzzer target for the WGSL library: parse, then check what parses, then
// render the diagnostic of either; a checked module is written to SPIR-V for
// each of its entry points. Any input must end in a module or a diagnostic,
// without a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "wgsl/check.hpp"
#include "wgsl/parser.hpp"
#include "wgsl/spirv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantorel::wgsl;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = parse(text);
    if (auto* fault = std::get_if<Diagnostic>(&tree)) {
        (void)render(*fault, text, "wgsl");
        return 0;
    }
    auto module = check(std::move(std::get<SyntaxTree>(tree)));
    if (auto* fault = std::get_if<Diagnostic>(&module)) {
        (void)render(*fault, text, "wgsl");
        return 0;
    }
    const TypedModule& checked = std::get<TypedModule>(module);
    for (const EntryPoint& entry : checked.entry_points) (void)write_spirv(checked, {entry.name, entry.stage, true, true, true});
    return 0;
}
