// The tokens of WGSL. `<` and `>` that open and close a template list are
// their own kinds, told apart from the comparison and shift operators by the
// lexer's template-list pass.
#pragma once

#include <cstdint>
#include <string_view>

#include "wgsl/source.hpp"

namespace vantorel::wgsl {

// X(kind, text): every token kind with fixed text, longest first within a family.
#define VANTOREL_WGSL_PUNCTUATION(X) \
    X(ShiftLeftAssign, "<<=")        \
    X(ShiftRightAssign, ">>=")       \
    X(Arrow, "->")                   \
    X(AndAnd, "&&")                  \
    X(OrOr, "||")                    \
    X(EqualEqual, "==")              \
    X(NotEqual, "!=")                \
    X(LessEqual, "<=")               \
    X(GreaterEqual, ">=")            \
    X(ShiftLeft, "<<")               \
    X(ShiftRight, ">>")              \
    X(PlusPlus, "++")                \
    X(MinusMinus, "--")              \
    X(PlusAssign, "+=")              \
    X(MinusAssign, "-=")             \
    X(StarAssign, "*=")              \
    X(SlashAssign, "/=")             \
    X(PercentAssign, "%=")           \
    X(AndAssign, "&=")               \
    X(OrAssign, "|=")                \
    X(XorAssign, "^=")               \
    X(Amp, "&")                      \
    X(Bar, "|")                      \
    X(Caret, "^")                    \
    X(Tilde, "~")                    \
    X(Bang, "!")                     \
    X(Plus, "+")                     \
    X(Minus, "-")                    \
    X(Star, "*")                     \
    X(Slash, "/")                    \
    X(Percent, "%")                  \
    X(Less, "<")                     \
    X(Greater, ">")                  \
    X(Equal, "=")                    \
    X(LParen, "(")                   \
    X(RParen, ")")                   \
    X(LBrace, "{")                   \
    X(RBrace, "}")                   \
    X(LBracket, "[")                 \
    X(RBracket, "]")                 \
    X(Comma, ",")                    \
    X(Colon, ":")                    \
    X(Semicolon, ";")                \
    X(Dot, ".")                      \
    X(At, "@")

enum class Tok : std::uint8_t {
    End,
    Ident,
    IntLiteral,
    FloatLiteral,
    TemplateStart,  // a `<` that opens a template list
    TemplateEnd,    // a `>` that closes one
#define VANTOREL_WGSL_KIND(kind, text) kind,
    VANTOREL_WGSL_PUNCTUATION(VANTOREL_WGSL_KIND)
#undef VANTOREL_WGSL_KIND
};

struct Token {
    Tok kind = Tok::End;
    Span span;
};

// The binary operator of a compound assignment (`+` for `+=`).
inline Tok compound_operator(Tok assign) {
    constexpr Tok kPairs[][2] = {
        {Tok::PlusAssign, Tok::Plus},   {Tok::MinusAssign, Tok::Minus},   {Tok::StarAssign, Tok::Star},
        {Tok::SlashAssign, Tok::Slash}, {Tok::PercentAssign, Tok::Percent}, {Tok::AndAssign, Tok::Amp},
        {Tok::OrAssign, Tok::Bar},      {Tok::XorAssign, Tok::Caret},     {Tok::ShiftLeftAssign, Tok::ShiftLeft},
        {Tok::ShiftRightAssign, Tok::ShiftRight}};
    for (const auto& pair : kPairs)
        if (pair[0] == assign) return pair[1];
    return Tok::End;
}

// The token's kind as a diagnostic names it ("identifier", "'<'").
std::string_view token_kind_text(Tok kind);

}  // namespace vantorel::wgsl
