/*
 * Checks how diagnostics are shown. `render` output is compared with golden files for a two-digit
 * line number, tabs, a span at the end of the text, a span over two lines, notes and multibyte
 * text. `one_line` positions are checked against WGSL's line breaks, with columns counted in
 * characters.
 */
#include <string>

#include <gtest/gtest.h>

#include "wgsl/diagnostic.hpp"
#include "wgsl_test_support.hpp"

namespace vantorel::wgsl {
namespace {

Span span_of(const std::string& text, const std::string& needle, std::size_t length = std::string::npos) {
    const std::size_t at = text.find(needle);
    EXPECT_NE(at, std::string::npos) << needle;
    return Span{std::uint32_t(at), std::uint32_t(at + (length == std::string::npos ? needle.size() : length))};
}

std::string lines(int count) {
    std::string text;
    for (int i = 1; i < count; ++i) text += "// line " + std::to_string(i) + "\n";
    return text;
}

// Each case renders into the golden file of its name.
TEST(WgslDiagnostic, RenderMatchesGoldens) {
    struct Case { const char* golden; std::string text; Diagnostic diagnostic; };
    std::vector<Case> cases;
    {
        std::string text = lines(12) + "    let x: u32 = 1.5;\n";
        cases.push_back({"two_digit_line", text, {"the type of 'x' is u32, but the value is abstract-float", span_of(text, "1.5"), "abstract-float", {}}});
    }
    {
        std::string text = "fn f() {\n\tlet a = \tnope;\n}\n";
        cases.push_back({"tab_before_span", text, {"unknown identifier 'nope'", span_of(text, "nope"), "not declared", {}}});
    }
    {
        std::string text = "fn f() {";
        // An empty span at offset 8, just past the last of the text's 8 bytes.
        cases.push_back({"span_at_end", text, {"expected '}', found end of text", Span{8, 8}, "expected '}'", {}}});
    }
    {
        std::string text = "fn g() -> u32 {\n  if true {\n    return 1u;\n  }\n}\n";
        cases.push_back({"multi_line_span", text, {"missing return at the end of 'g'", span_of(text, "if true {\n    return", 20), "", {}}});
    }
    {
        std::string text = "@vertex fn main() -> @location(0) vec4<f32> { return vec4<f32>(); }";
        cases.push_back({"with_note", text, {"vertex entry point 'main' does not write the position", span_of(text, "main"), "no @builtin(position) output",
                                            {"a vertex shader must output @builtin(position)", "second note"}}});
    }
    {
        std::string text = "let é = ü + x;";
        cases.push_back({"characters_not_bytes", text, {"unknown identifier 'x'", span_of(text, "x"), "", {}}});
    }
    for (const Case& c : cases) {
        const std::string rendered = render(c.diagnostic, c.text, "wgsl");
        const std::string golden = wgsl_test_file(std::string("golden/") + c.golden + ".txt");
        EXPECT_EQ(rendered, golden) << c.golden << ":\n" << rendered;
    }
}

TEST(WgslDiagnostic, OneLineCountsWgslLineBreaksAndCharacters) {
    struct Case { std::string text; const char* needle; const char* line; };
    const Case cases[] = {
        {"a\nb\r\nc\rd\x0b" "e\x0c" "f\xc2\x85" "g\xe2\x80\xa8" "h\xe2\x80\xa9" "i", "i", "wgsl:9:1: m"},
        {"\xc3\xa9\xc3\xa9 x", "x", "wgsl:1:4: m"},
        {"\r\n\r\n  x", "x", "wgsl:3:3: m"},
    };
    for (const Case& c : cases) {
        const Diagnostic d{"m", span_of(c.text, c.needle), "", {}};
        EXPECT_EQ(one_line(d, c.text), c.line);
    }
}

}  // namespace
}  // namespace vantorel::wgsl
