/*
 * Checks the WGSL lexer and parser through what they produce: token streams rendered back to text,
 * the shape of parsed expression trees, one-line diagnostics with line and column, and the nesting
 * limits. kinds() turns tokenize's result into a space-separated string in which template brackets
 * show as T< and T>, so each lexer case is a single string comparison. The parser tests call parse
 * directly and look at either its SyntaxTree or its Diagnostic alternative, using one_line where
 * the position matters.
 */
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "wgsl/lexer.hpp"
#include "wgsl/parser.hpp"
#include "wgsl_test_support.hpp"

namespace vantorel::wgsl {
namespace {

// Returns "error: " plus the message when tokenize fails, otherwise the tokens joined by single
// spaces.
std::string kinds(std::string_view text) {
    auto tokens = tokenize(text);
    if (auto* fault = std::get_if<Diagnostic>(&tokens)) return "error: " + fault->message;
    std::string out;
    for (const Token& token : std::get<std::vector<Token>>(tokens)) {
        // The End token closes the stream and is not rendered.
        if (token.kind == Tok::End) break;
        if (!out.empty()) out += ' ';
        switch (token.kind) {
        case Tok::TemplateStart: out += "T<"; break;
        case Tok::TemplateEnd: out += "T>"; break;
        // Every other token prints as its own source text, sliced out of text by its span.
        default: out += std::string(text.substr(token.span.begin, token.span.end - token.span.begin));
        }
    }
    return out;
}

TEST(WgslLexer, TemplateListsAreToldFromComparisonsAndShifts) {
    struct Case { const char* text; const char* tokens; };
    // A '>=' right after a template argument splits into T> and '=', and '>>' splits into T> and
    // '>'. A ';' or ']' between '<' and '>' leaves both as comparisons, and a '<' after a call's
    // ')' is a comparison too.
    const Case cases[] = {
        {"array<vec4<u32>, 4096>", "array T< vec4 T< u32 T> , 4096 T>"},
        {"array<atomic<u32>>", "array T< atomic T< u32 T> T>"},
        {"a < b", "a < b"},
        {"a<b>c", "a T< b T> c"},
        {"select(a, b, x < y) > z", "select ( a , b , x < y ) > z"},
        {"x < 4 && y > 2", "x < 4 && y > 2"},
        {"a<b>=c", "a T< b T> = c"},
        {"(x << 2u) >> y", "( x << 2u ) >> y"},
        {"vec2<i32>(i32(r4) , 1)<x", "vec2 T< i32 T> ( i32 ( r4 ) , 1 ) < x"},
        {"a[i<j] > c", "a [ i < j ] > c"},
        {"b<c;d>e", "b < c ; d > e"},
        {"x<y>>z", "x T< y T> > z"},
        {"x<y<z>>=w", "x T< y T< z T> T> = w"},
    };
    for (const Case& c : cases) EXPECT_EQ(kinds(c.text), c.tokens) << c.text;
}

TEST(WgslLexer, CommentsNestAndLinesBreakEveryWgslWay) {
    EXPECT_EQ(kinds("a /* b /* c */ d */ e // f\ng"), "a e g");
    // Line comments end at CR, NEL, LS and vertical tab. The literal is split after each hex
    // escape because c, d and e would otherwise be read as more hex digits of that escape.
    EXPECT_EQ(kinds("a // x\rb // y\xc2\x85" "c // z\xe2\x80\xa8" "d\x0b" "e"), "a b c d e");
    // A comment with two openings and one close is still unterminated.
    EXPECT_EQ(kinds("a /* never /* closed */"), "error: unterminated block comment");
}

TEST(WgslLexer, NumericLiterals) {
    // Each accepted literal stays one token, suffixes and hex floats included.
    EXPECT_EQ(kinds("0 1u 0xffffffffu 2i 1.5 .5f 1e3 1e-3h 0x1p4 0x1.8p1f 0.0 7f"), "0 1u 0xffffffffu 2i 1.5 .5f 1e3 1e-3h 0x1p4 0x1.8p1f 0.0 7f");
    EXPECT_EQ(kinds("012"), "error: decimal literal with a leading zero");
    EXPECT_EQ(kinds("1.5u"), "error: integer suffix on a floating-point literal");
    EXPECT_EQ(kinds("12abc"), "error: invalid numeric literal");
}

TEST(WgslParser, TranslatorShapedModulesParse) {
    for (const char* name : {"modules/compute_helpers.wgsl", "modules/vertex.wgsl", "modules/fragment.wgsl"}) {
        const std::string text = wgsl_test_file(name);
        ASSERT_FALSE(text.empty()) << name;
        auto tree = parse(text);
        if (auto* fault = std::get_if<Diagnostic>(&tree)) {
            ADD_FAILURE() << name << ": " << one_line(*fault, text);
            continue;
        }
        EXPECT_GT(std::get<SyntaxTree>(tree).functions.size(), 0u) << name;
    }
}

TEST(WgslParser, PrecedenceFollowsWgsl) {
    const std::string text = "const c = 1 + 2 * 3 << 1;";
    auto tree = parse(text);
    // The shift is refused because its left side is a binary expression.
    ASSERT_TRUE(std::holds_alternative<Diagnostic>(tree));  // `<<` takes unary operands only
    auto ok = parse("const c = -1 + 2 * 3 == 7 && !false;");
    ASSERT_TRUE(std::holds_alternative<SyntaxTree>(ok));
    const SyntaxTree& t = std::get<SyntaxTree>(ok);
    // decls[0].init indexes into exprs, and a and b are child indices, so the tree below reads as
    // ((-1 + (2 * 3)) == 7) && !false.
    const Expr& top = t.exprs[t.decls[0].init];
    ASSERT_EQ(top.kind, ExprKind::Binary);
    EXPECT_EQ(top.op, Tok::AndAnd);
    const Expr& eq = t.exprs[top.a];
    EXPECT_EQ(eq.op, Tok::EqualEqual);
    EXPECT_EQ(t.exprs[eq.a].op, Tok::Plus);
    EXPECT_EQ(t.exprs[t.exprs[eq.a].b].op, Tok::Star);
}

TEST(WgslParser, ErrorsPointAtTheOffendingToken) {
    struct Case { const char* text; const char* line; };
    const Case cases[] = {
        {"const c = a & b + c;", "wgsl:1:17: mixing '&' and '+' requires parentheses"},
        {"const c = a + b & c;", "wgsl:1:17: mixing '+' and '&' requires parentheses"},
        {"const c = a && b || c;", "wgsl:1:18: mixing '&&' and '||' requires parentheses"},
        {"const c = a < b < c;", "wgsl:1:17: mixing '<' and '<' requires parentheses"},
        {"const c = a | b & c;", "wgsl:1:17: mixing '|' and '&' requires parentheses"},
        {"fn f() {\n  let x = 1\n}", "wgsl:3:1: expected ';', found '}'"},
        {"fn f() {", "wgsl:1:9: expected '}', found end of text"},
        {"var<private> self: u32;", "wgsl:1:14: 'self' is a reserved word"},
        {"fn loop() {}", "wgsl:1:4: 'loop' is a reserved word"},
        {"struct S { __x: u32 }", "wgsl:1:12: '__x' is a reserved word"},
        {"fn f() { let a = $; }", "wgsl:1:18: invalid character '$'"},
        {"let x = 1;", "wgsl:1:1: 'let' is not allowed at module scope"},
        {"fn f() {}\nenable f16;", "wgsl:2:1: directives must come before every declaration"},
    };
    for (const Case& c : cases) {
        auto tree = parse(c.text);
        ASSERT_TRUE(std::holds_alternative<Diagnostic>(tree)) << c.text;
        EXPECT_EQ(one_line(std::get<Diagnostic>(tree), c.text), c.line) << c.text;
    }
}

TEST(WgslParser, AcceptedStatementForms) {
    const std::string text =
        "struct S { a: u32, b: array<f32> };\n"
        "fn g(x: u32) -> u32 {\n"
        "  var i = 0u; i++; i--; i += 2u; i <<= 1u; i >>= 1u; _ = x;\n"
        "  if i > 3u { } else if (i == 2u) { } else { }\n"
        "  loop { if i > 9u { break; } continuing { i = i + 1u; break if i > 8u; } }\n"
        "  for (var k = 0u; k < 4u; k++) { continue; }\n"
        "  for (;;) { break; }\n"
        "  while i < 3u { i += 1u; }\n"
        "  switch i { case 1u, 2u: { } case 3u, default { } }\n"
        "  return i;\n"
        "}\n";
    auto tree = parse(text);
    if (auto* fault = std::get_if<Diagnostic>(&tree)) FAIL() << one_line(*fault, text);
}

TEST(WgslParser, NestingLimitsAreDiagnostics) {
    std::string braces = "fn f() ";
    // 200 opening braces go past the limit of 127.
    for (int i = 0; i < 200; ++i) braces += "{";
    auto deep = parse(braces);
    ASSERT_TRUE(std::holds_alternative<Diagnostic>(deep));
    EXPECT_EQ(std::get<Diagnostic>(deep).message, "braces nested deeper than 127");

    std::string ok_braces = "fn f() ";
    // 127 balanced braces parse, so a depth of exactly 127 is allowed.
    for (int i = 0; i < 127; ++i) ok_braces += "{";
    for (int i = 0; i < 127; ++i) ok_braces += "}";
    EXPECT_TRUE(std::holds_alternative<SyntaxTree>(parse(ok_braces)));

    std::string parens = "const c = ";
    // 100000 parentheses, far past the limit, still end in the diagnostic.
    for (int i = 0; i < 100000; ++i) parens += "(";
    auto nested = parse(parens);
    ASSERT_TRUE(std::holds_alternative<Diagnostic>(nested));
    EXPECT_EQ(std::get<Diagnostic>(nested).message, "expression nesting deeper than 255");

    std::string minus = "const c = ";
    // Prefix minus counts toward the same limit as parentheses. std::get here throws if the text
    // happens to parse.
    for (int i = 0; i < 100000; ++i) minus += "- ";
    EXPECT_EQ(std::get<Diagnostic>(parse(minus)).message, "expression nesting deeper than 255");
}

}  // namespace
}  // namespace vantorel::wgsl
