/*
 * Turns WGSL source text into tokens in two passes. Lexer scans bytes left to right, skipping
 * blankspace and comments, and produces identifier, number and punctuation tokens with byte spans;
 * it stops at the first error it records. mark_templates then rewrites the flat token list so that
 * each `<` and `>` pair forming a template list becomes TemplateStart and TemplateEnd. tokenize
 * runs both passes and returns either the tokens, ending in one End token, or the single
 * Diagnostic.
 */
#include "wgsl/lexer.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vantorel::wgsl {
namespace {

struct Punctuation {
    std::string_view text;
    Tok kind;
};

// One row per punctuation token from the VANTOREL_WGSL_PUNCTUATION rows. Rows are inserted into
// the first-character table in this array's order, so trying longer spellings first depends on the
// macro listing them before their prefixes.
constexpr Punctuation kPunctuation[] = {
#define VANTOREL_WGSL_ROW(kind, text) {text, Tok::kind},
    VANTOREL_WGSL_PUNCTUATION(VANTOREL_WGSL_ROW)
#undef VANTOREL_WGSL_ROW
};

// Marks an empty slot. It cannot equal a real row index while there are fewer than 255 rows.
constexpr std::uint8_t kNoRow = 0xff;

// The punctuation rows by their first character, longest first (at most four share one).
using FirstCharTable = std::array<std::array<std::uint8_t, 4>, 128>;

const FirstCharTable& punctuation_by_first_char() {
    // Built once, on first use, as a function-local static; C++ runs this initialisation exactly
    // once even with several threads.
    static const FirstCharTable table = [] {
        FirstCharTable t;
        for (auto& rows : t) rows.fill(kNoRow);
        for (std::uint8_t row = 0; row < std::size(kPunctuation); ++row) {
            auto& rows = t[std::uint8_t(kPunctuation[row].text[0])];
            *std::find(rows.begin(), rows.end(), kNoRow) = row;
        }
        return t;
    }();
    return table;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Every byte at or above 0x80 may start an identifier, so non-ASCII identifiers pass through
// without UTF-8 checks. The identifier loop in next() stops only at non-ASCII line breaks and
// U+200E/U+200F.
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || std::uint8_t(c) >= 0x80; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    std::variant<std::vector<Token>, Diagnostic> run() {
        std::vector<Token> tokens;
        // Reserves about one token per three bytes of source.
        tokens.reserve(text_.size() / 3 + 1);
        for (;;) {
            skip_blank();
            // Blank skipping can fail only on an unterminated block comment. The first error
            // returns at once as the result.
            if (error_) return std::move(*error_);
            if (at_ >= text_.size()) break;
            const Token token = next();
            if (error_) return std::move(*error_);
            tokens.push_back(token);
        }
        // The End token has an empty span at the text size, which gives later stages a position
        // for "end of text" errors.
        tokens.push_back(Token{Tok::End, Span{std::uint32_t(text_.size()), std::uint32_t(text_.size())}});
        return tokens;
    }

private:
    // Reads past the end as '\0', so lookahead never indexes out of range, and '\0' matches no
    // digit, identifier or punctuation test.
    char peek(std::size_t ahead = 0) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }

    // Blankspace that is not a line break: U+200E and U+200F.
    std::uint32_t other_blank_length() const {
        // The mask 0xfe on the third byte accepts both 0x8e and 0x8f, which are the two marks
        // named above.
        if (std::uint8_t(peek()) == 0xe2 && std::uint8_t(peek(1)) == 0x80 && (std::uint8_t(peek(2)) & 0xfe) == 0x8e) return 3;
        return 0;
    }

    void skip_blank() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == ' ' || c == '\t' || c == '\n') {
                ++at_;
            } else if (const std::uint32_t length = line_break_length(text_, std::uint32_t(at_))) {
                at_ += length;
            } else if (const std::uint32_t other = other_blank_length()) {
                at_ += other;
            } else if (c == '/' && peek(1) == '/') {
                while (at_ < text_.size() && !line_break_length(text_, std::uint32_t(at_))) ++at_;
            } else if (c == '/' && peek(1) == '*') {
                // An unterminated block comment sets error_ and stops skipping; run() checks
                // error_ right after.
                if (!skip_block_comment()) return;
            } else {
                break;
            }
        }
    }

    bool skip_block_comment() {
        const std::size_t start = at_;
        std::size_t depth = 0;
        while (at_ < text_.size()) {
            if (peek() == '/' && peek(1) == '*') {
                ++depth;
                at_ += 2;
            } else if (peek() == '*' && peek(1) == '/') {
                at_ += 2;
                if (--depth == 0) return true;
            } else {
                ++at_;
            }
        }
        error_ = Diagnostic{"unterminated block comment", Span{std::uint32_t(start), std::uint32_t(start + 2)},
                            "this comment is never closed", {}};
        return false;
    }

    Span span_from(std::size_t start) const { return Span{std::uint32_t(start), std::uint32_t(at_)}; }

    Token next() {
        const std::size_t start = at_;
        const char c = peek();
        // A number starts with a digit or with '.' followed by a digit, as in ".5".
        if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return number();
        if (is_ident_start(c)) {
            while (at_ < text_.size()) {
                const char d = text_[at_];
                // An ASCII byte ends the identifier when it is not an identifier character. A
                // non-ASCII byte ends it only where a line break or U+200E/U+200F begins, so other
                // non-ASCII bytes stay inside the identifier.
                if (std::uint8_t(d) < 0x80 ? !is_ident_char(d) : (line_break_length(text_, std::uint32_t(at_)) || other_blank_length()))
                    break;
                ++at_;
            }
            return Token{Tok::Ident, span_from(start)};
        }
        if (std::uint8_t(c) < 0x80) {
            // Tries the rows for this first character in table order and takes the first whose
            // whole spelling matches at this point.
            for (std::uint8_t row : punctuation_by_first_char()[std::uint8_t(c)]) {
                if (row == kNoRow) break;
                const Punctuation& p = kPunctuation[row];
                if (text_.substr(at_, p.text.size()) == p.text) {
                    at_ += p.text.size();
                    return Token{p.kind, span_from(start)};
                }
            }
        }
        // Any other character is an error. The bytes of one UTF-8 character are taken together so
        // the message quotes the whole character.
        ++at_;
        while (at_ < text_.size() && (std::uint8_t(peek()) & 0xc0) == 0x80) ++at_;
        error_ = Diagnostic{fmt::format("invalid character '{}'", text_.substr(start, at_ - start)), span_from(start),
                            "not a token", {}};
        return Token{};
    }

    Token number() {
        const std::size_t start = at_;
        // A "0x" or "0X" prefix switches the digits to hexadecimal and the exponent letter to 'p'.
        const bool hex = peek() == '0' && (peek(1) == 'x' || peek(1) == 'X');
        const auto digit = hex ? is_hex_digit : is_digit;
        bool is_float = false;
        if (hex) at_ += 2;
        const std::size_t digits_start = at_;
        while (digit(peek())) ++at_;
        const std::size_t integer_digits = at_ - digits_start;
        // The dot is refused only in a hex literal with no integer digits and no digit after the
        // dot. So "0x.f" and "0x1." are floats, while for "0x." the dot is left and the no-digits
        // error below follows.
        if (peek() == '.' && !(hex && !digit(peek(1)) && integer_digits == 0)) {
            is_float = true;
            ++at_;
            while (digit(peek())) ++at_;
        }
        const char exponent = hex ? 'p' : 'e';
        // `| 0x20` lowers an ASCII letter, so 'E'/'e' and 'P'/'p' both match. The exponent is
        // taken only when decimal digits follow, optionally signed: in "1e5" it is taken, and in
        // "1e" it is not, so 'e' then makes the literal invalid.
        if ((peek() | 0x20) == exponent &&
            (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
            is_float = true;
            at_ += 2;
            while (is_digit(peek())) ++at_;
        }
        // Covers a bare "0x", or "0x" followed by a non-hex character.
        if (hex && at_ == digits_start) return bad_number(start, "hexadecimal literal without digits");
        // Suffixes: i and u for integers; f and h for floats (after a hexadecimal
        // float's exponent only, since they are hexadecimal digits there).
        const char suffix = peek();
        if (suffix == 'i' || suffix == 'u') {
            if (is_float) return bad_number(start + 0, "integer suffix on a floating-point literal");
            ++at_;
        } else if ((suffix == 'f' || suffix == 'h') && (!hex || is_float)) {
            is_float = true;
            ++at_;
        }
        // An identifier character right after the literal, as in "12abc" or "1u8", is an error.
        // The error span covers the whole run of such characters.
        if (is_ident_char(peek())) {
            while (is_ident_char(peek())) ++at_;
            return bad_number(start, "invalid numeric literal");
        }
        // "007" is refused, while "0" alone has one integer digit and passes.
        if (!hex && text_[start] == '0' && integer_digits > 1 && !is_float)
            return bad_number(start, "decimal literal with a leading zero");
        // A float with a leading zero passes only when it has a '.' or an exponent. "01.5" and
        // "01e2" pass; "01f" has two integer digits, is a float only by its suffix, and is
        // refused.
        if (!hex && text_[start] == '0' && integer_digits > 1 && is_float && text_.substr(start, at_ - start).find_first_of(".eE") == std::string_view::npos)
            return bad_number(start, "decimal literal with a leading zero");
        return Token{is_float ? Tok::FloatLiteral : Tok::IntLiteral, span_from(start)};
    }

    Token bad_number(std::size_t start, std::string_view what) {
        error_ = Diagnostic{std::string(what), span_from(start), "here", {}};
        return Token{};
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::optional<Diagnostic> error_;
};

// These are the tokens whose first character is '>', so each can close a template list.
bool closes_template(Tok kind) {
    return kind == Tok::Greater || kind == Tok::GreaterEqual || kind == Tok::ShiftRight || kind == Tok::ShiftRightAssign;
}

// What is left of a `>`-led token once its first `>` closed a template list.
Tok remainder_of(Tok kind) {
    switch (kind) {
    case Tok::GreaterEqual: return Tok::Equal;
    case Tok::ShiftRight: return Tok::Greater;
    case Tok::ShiftRightAssign: return Tok::GreaterEqual;
    // Plain Greater leaves nothing and maps to End, which ends the splitting loop.
    default: return Tok::End;
    }
}

bool is_assignment(Tok kind) {
    switch (kind) {
    case Tok::Equal: case Tok::PlusAssign: case Tok::MinusAssign: case Tok::StarAssign: case Tok::SlashAssign:
    case Tok::PercentAssign: case Tok::AndAssign: case Tok::OrAssign: case Tok::XorAssign:
    case Tok::ShiftLeftAssign: case Tok::ShiftRightAssign:
        return true;
    default:
        return false;
    }
}

// Marks template lists: a `<` right after an identifier is a candidate; the
// first `>` at the same bracket depth closes it, while `;`, `{`, `:` and
// assignments end every candidate, `)` and `]` those opened inside, and `&&`
// and `||` those at the current depth. A closing `>` of `>>`, `>=` or `>>=` is
// split off its token.
std::vector<Token> mark_templates(std::vector<Token> tokens) {
    // Each pending entry holds the output index of a candidate `<` and the bracket depth where it
    // was seen; the innermost candidate is at the back.
    struct Pending {
        std::size_t index;
        std::uint32_t depth;
    };
    std::vector<Token> out;
    out.reserve(tokens.size() + 8);
    std::vector<Pending> pending;
    std::uint32_t depth = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        Token token = tokens[i];
        for (;;) {
            // Loops so one token can close several lists. In array<vec4<f32>>, the ">>" closes
            // vec4's list, leaves Greater, then closes array's list and leaves End.
            if (closes_template(token.kind) && !pending.empty() && pending.back().depth == depth) {
                out[pending.back().index].kind = Tok::TemplateStart;
                pending.pop_back();
                // The TemplateEnd takes the first byte of the original token's span; the remainder
                // keeps the rest.
                out.push_back(Token{Tok::TemplateEnd, Span{token.span.begin, token.span.begin + 1}});
                token = Token{remainder_of(token.kind), Span{token.span.begin + 1, token.span.end}};
                if (token.kind == Tok::End) break;
                continue;
            }
            break;
        }
        // A fully consumed '>' leaves an End token, which is dropped. Only the real End token at
        // the end of the input is kept.
        if (token.kind == Tok::End && i + 1 < tokens.size()) continue;
        switch (token.kind) {
        case Tok::Less:
            // Only a `<` right after an identifier can open a list, so in "(a + 1) < b" the '<' is
            // never a candidate.
            if (!out.empty() && out.back().kind == Tok::Ident) pending.push_back({out.size(), depth});
            break;
        case Tok::LParen: case Tok::LBracket:
            ++depth;
            break;
        case Tok::RParen: case Tok::RBracket:
            while (!pending.empty() && pending.back().depth >= depth) pending.pop_back();
            if (depth > 0) --depth;
            break;
        case Tok::Semicolon: case Tok::LBrace: case Tok::Colon:
            // These tokens end every candidate and reset the depth, so a `<` before them stays a
            // comparison.
            depth = 0;
            pending.clear();
            break;
        case Tok::AndAnd: case Tok::OrOr:
            while (!pending.empty() && pending.back().depth >= depth) pending.pop_back();
            break;
        default:
            if (is_assignment(token.kind)) {
                depth = 0;
                pending.clear();
            }
            break;
        }
        out.push_back(token);
    }
    return out;
}

}  // namespace

// Gives the names used in "expected ..., found ..." messages. Punctuation is quoted from the macro
// text, and template tokens print as the characters they came from.
std::string_view token_kind_text(Tok kind) {
    switch (kind) {
    case Tok::End: return "end of text";
    case Tok::Ident: return "identifier";
    case Tok::IntLiteral: return "integer literal";
    case Tok::FloatLiteral: return "floating-point literal";
    case Tok::TemplateStart: return "'<'";
    case Tok::TemplateEnd: return "'>'";
#define VANTOREL_WGSL_TEXT(kind, text) \
    case Tok::kind: return "'" text "'";
        VANTOREL_WGSL_PUNCTUATION(VANTOREL_WGSL_TEXT)
#undef VANTOREL_WGSL_TEXT
    }
    return "token";
}

std::variant<std::vector<Token>, Diagnostic> tokenize(std::string_view text) {
    // Spans hold 32-bit offsets, so a text this large is refused before scanning; every offset up
    // to the text size then fits.
    if (text.size() >= 0xffffffffu) return Diagnostic{"source text too large", Span{}, "", {}};
    auto tokens = Lexer(text).run();
    if (auto* fault = std::get_if<Diagnostic>(&tokens)) return std::move(*fault);
    return mark_templates(std::move(std::get<std::vector<Token>>(tokens)));
}

}  // namespace vantorel::wgsl
