/*
 * Parses WGSL source into a SyntaxTree by recursive descent over the tokens from tokenize. Nodes
 * go into flat arenas in the tree and refer to each other by 32-bit index, with kNone for absent
 * parts. Children of variable number are gathered on the scratch_ stack and moved into tree_.lists
 * by commit, which returns a ListRef. Directives are read first, then module-scope declarations
 * until End. The first error is kept in error_ and later steps check ok() and unwind, so run
 * returns either the finished tree or that one Diagnostic.
 */
#include "wgsl/parser.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "wgsl/lexer.hpp"

namespace vantorel::wgsl {
namespace {

// Sorted, because is_keyword finds words by binary search.
constexpr std::string_view kKeywords[] = {
    "alias", "break", "case", "const", "const_assert", "continue", "continuing", "default", "diagnostic", "discard",
    "else", "enable", "false", "fn", "for", "if", "let", "loop", "override", "requires", "return", "struct", "switch",
    "true", "var", "while",
};

// These words may not be declared as names (see expect_name). They are sorted for binary search as
// well.
constexpr std::string_view kReservedWords[] = {
    "NULL", "Self", "abstract", "active", "alignas", "alignof", "as", "asm", "asm_fragment", "async", "attribute",
    "auto", "await", "become", "cast", "catch", "class", "co_await", "co_return", "co_yield", "coherent",
    "column_major", "common", "compile", "compile_fragment", "concept", "const_cast", "consteval", "constexpr",
    "constinit", "crate", "debugger", "decltype", "delete", "demote", "demote_to_helper", "do", "dynamic_cast",
    "enum", "explicit", "export", "extends", "extern", "external", "fallthrough", "filter", "final", "finally",
    "friend", "from", "fxgroup", "get", "goto", "groupshared", "highp", "impl", "implements", "import", "inline",
    "instanceof", "interface", "layout", "lowp", "macro", "macro_rules", "match", "mediump", "meta", "mod", "module",
    "move", "mut", "mutable", "namespace", "new", "nil", "noexcept", "noinline", "nointerpolation", "non_coherent",
    "noncoherent", "noperspective", "null", "nullptr", "of", "operator", "package", "packoffset", "partition", "pass",
    "patch", "pixelfragment", "precise", "precision", "premerge", "priv", "protected", "pub", "public", "readonly",
    "ref", "regardless", "register", "reinterpret_cast", "require", "resource", "restrict", "self", "set", "shared",
    "sizeof", "smooth", "snorm", "static", "static_assert", "static_cast", "std", "subroutine", "super", "target",
    "template", "this", "thread_local", "throw", "trait", "try", "type", "typedef", "typeid", "typename", "typeof",
    "union", "unless", "unorm", "unsafe", "unsized", "use", "using", "varying", "virtual", "volatile", "wgsl",
    "where", "with", "writeonly", "yield",
};

// Compilation fails if an added word breaks the sort order that binary_search relies on.
static_assert(std::is_sorted(std::begin(kKeywords), std::end(kKeywords)));
static_assert(std::is_sorted(std::begin(kReservedWords), std::end(kReservedWords)));

bool in_sorted(std::span<const std::string_view> words, std::string_view word) {
    return std::binary_search(words.begin(), words.end(), word);
}

bool is_keyword(std::string_view word) { return in_sorted(kKeywords, word); }

// These are the operators refuse_mixing looks for after a complete expression, to report an
// operator that needs parentheses.
bool is_binary_operator(Tok kind) {
    switch (kind) {
    case Tok::AndAnd: case Tok::OrOr: case Tok::Amp: case Tok::Bar: case Tok::Caret: case Tok::Plus: case Tok::Minus:
    case Tok::Star: case Tok::Slash: case Tok::Percent: case Tok::Less: case Tok::Greater: case Tok::LessEqual:
    case Tok::GreaterEqual: case Tok::EqualEqual: case Tok::NotEqual: case Tok::ShiftLeft: case Tok::ShiftRight:
        return true;
    default:
        return false;
    }
}

bool is_compound_assignment(Tok kind) {
    switch (kind) {
    case Tok::PlusAssign: case Tok::MinusAssign: case Tok::StarAssign: case Tok::SlashAssign: case Tok::PercentAssign:
    case Tok::AndAssign: case Tok::OrAssign: case Tok::XorAssign: case Tok::ShiftLeftAssign: case Tok::ShiftRightAssign:
        return true;
    default:
        return false;
    }
}

Stmt stmt_of(StmtKind kind) {
    Stmt stmt;
    stmt.kind = kind;
    return stmt;
}

// op defaults to End for expression kinds that carry no operator.
Expr expr_of(ExprKind kind, Tok op = Tok::End) {
    Expr expr;
    expr.kind = kind;
    expr.op = op;
    return expr;
}

class Parser {
public:
    // The source text is copied into the tree, so later stages can slice spans from the tree
    // alone. The reserves guess one expression per two tokens and one statement per six.
    Parser(std::string_view text, std::vector<Token> tokens) : tokens_(std::move(tokens)) {
        tree_.text = std::string(text);
        tree_.exprs.reserve(tokens_.size() / 2 + 16);
        tree_.stmts.reserve(tokens_.size() / 6 + 16);
    }

    std::variant<SyntaxTree, Diagnostic> run() {
        parse_directives();
        while (ok() && peek().kind != Tok::End) parse_global();
        if (error_) return std::move(*error_);
        return std::move(tree_);
    }

private:
    // ---- tokens ----
    const Token& peek(std::size_t ahead = 0) const { return tokens_[std::min(at_ + ahead, tokens_.size() - 1)]; }
    std::string_view text_of(const Token& token) const { return tree_.slice(token.span); }
    bool at_word(std::string_view word, std::size_t ahead = 0) const {
        return peek(ahead).kind == Tok::Ident && text_of(peek(ahead)) == word;
    }
    // Never moves past the last token (End), so peek and advance stay in range at the end of
    // input. Returns the token it stood on.
    Token advance() {
        Token token = peek();
        if (at_ + 1 < tokens_.size()) ++at_;
        return token;
    }
    bool accept(Tok kind) {
        if (peek().kind != kind) return false;
        advance();
        return true;
    }
    bool accept_word(std::string_view word) {
        if (!at_word(word)) return false;
        advance();
        return true;
    }
    bool ok() const { return !error_.has_value(); }

    // Only the first failure is kept and later calls are ignored, so the diagnostic points at the
    // earliest error.
    void fail_at(Span span, std::string message, std::string label) {
        if (!error_) error_ = Diagnostic{std::move(message), span, std::move(label), {}};
    }
    // Identifiers are quoted by their text and other tokens by token_kind_text, giving for example
    // "expected ';', found 'foo'".
    void unexpected(std::string_view wanted) {
        const Token& token = peek();
        const std::string found = token.kind == Tok::End ? std::string("end of text")
                                  : token.kind == Tok::Ident ? fmt::format("'{}'", text_of(token))
                                                             : std::string(token_kind_text(token.kind));
        fail_at(token.span, fmt::format("expected {}, found {}", wanted, found), fmt::format("expected {}", wanted));
    }
    bool expect(Tok kind) {
        if (accept(kind)) return true;
        unexpected(token_kind_text(kind));
        return false;
    }

    // A declared name: an identifier that is neither a keyword nor reserved.
    std::optional<Span> expect_name() {
        const Token& token = peek();
        if (token.kind != Tok::Ident) {
            unexpected("identifier");
            return std::nullopt;
        }
        const std::string_view word = text_of(token);
        // Besides keywords and reserved words, "_" and any word starting with "__" are refused as
        // names.
        if (is_reserved_word(word) || word == "_" || word.substr(0, 2) == "__") {
            fail_at(token.span, fmt::format("'{}' is a reserved word", word), "cannot be used as a name");
            return std::nullopt;
        }
        return advance().span;
    }

    // ---- arenas ----
    std::uint32_t add(Expr expr) {
        // Returns the new node's position in the arena, which is how other nodes refer to it.
        tree_.exprs.push_back(expr);
        return std::uint32_t(tree_.exprs.size() - 1);
    }
    std::uint32_t add(Stmt stmt) {
        tree_.stmts.push_back(stmt);
        return std::uint32_t(tree_.stmts.size() - 1);
    }
    // Moves everything pushed on scratch_ since mark into tree_.lists and truncates scratch_ back
    // to mark. Nested parses commit their own entries first, so an outer list holds only its own
    // entries. For example, with scratch_ [7, 3, 9] and mark 1, the ListRef is {lists.size(), 2}
    // and holds 3 and 9.
    ListRef commit(std::size_t mark) {
        const ListRef list{std::uint32_t(tree_.lists.size()), std::uint32_t(scratch_.size() - mark)};
        tree_.lists.insert(tree_.lists.end(), scratch_.begin() + std::ptrdiff_t(mark), scratch_.end());
        scratch_.resize(mark);
        return list;
    }
    // Runs from begin to the end of the last consumed token. If nothing has been consumed yet, or
    // that end lies before begin, the span is empty at begin.
    Span since(std::uint32_t begin) const {
        const std::uint32_t end = at_ > 0 ? tokens_[at_ - 1].span.end : begin;
        return Span{begin, std::max(begin, end)};
    }

    // ---- depth guards ----
    struct Depth {
        unsigned& counter;
        // Raises the counter on construction and lowers it on destruction, so every return path
        // restores the nesting count.
        Depth(unsigned& c) : counter(c) { ++counter; }
        ~Depth() { --counter; }
    };
    // Callers raise the counter before this check, so nesting is refused once it goes past
    // kMaxExpressionDepth.
    bool expression_depth_ok() {
        if (expression_depth_ <= kMaxExpressionDepth) return true;
        fail_at(peek().span, fmt::format("expression nesting deeper than {}", kMaxExpressionDepth), "too deep");
        return false;
    }

    // ---- directives and module scope ----
    void parse_directives() {
        // Reads directives until a token starts none of them, then returns and leaves that token
        // to the declaration loop.
        while (ok()) {
            const std::uint32_t begin = peek().span.begin;
            Directive directive;
            if (accept_word("enable")) {
                directive.kind = DirectiveKind::Enable;
                parse_name_list(directive);
            } else if (accept_word("requires")) {
                directive.kind = DirectiveKind::Requires;
                parse_name_list(directive);
            } else if (at_word("diagnostic") && peek(1).kind == Tok::LParen) {
                advance();
                directive.kind = DirectiveKind::Diagnostic;
                parse_diagnostic_control(directive);
                if (ok()) expect(Tok::Semicolon);
            } else {
                return;
            }
            directive.span = since(begin);
            tree_.directives.push_back(std::move(directive));
        }
    }

    void parse_name_list(Directive& directive) {
        do {
            // Stopping at ';' accepts an empty list and a trailing comma: "enable a,;" stores one
            // name.
            if (peek().kind == Tok::Semicolon) break;
            if (peek().kind != Tok::Ident) return unexpected("identifier");
            directive.names.push_back(advance().span);
        } while (accept(Tok::Comma));
        expect(Tok::Semicolon);
    }

    // `(severity, rule)` where the rule may be `name.name`; a trailing comma is allowed.
    void parse_diagnostic_control(Directive& directive) {
        if (!expect(Tok::LParen)) return;
        if (peek().kind != Tok::Ident) return unexpected("diagnostic severity");
        directive.names.push_back(advance().span);
        if (!expect(Tok::Comma)) return;
        if (peek().kind != Tok::Ident) return unexpected("diagnostic rule name");
        // A dotted rule "a.b" is stored as one span joined from both names, so names holds the
        // severity first and then the rule.
        Span rule = advance().span;
        if (accept(Tok::Dot)) {
            if (peek().kind != Tok::Ident) return unexpected("diagnostic rule name");
            rule = join(rule, advance().span);
        }
        directive.names.push_back(rule);
        accept(Tok::Comma);
        expect(Tok::RParen);
    }

    void parse_global() {
        // Stray semicolons at module scope are skipped.
        if (accept(Tok::Semicolon)) return;
        const std::uint32_t begin = peek().span.begin;
        if (at_word("enable") || at_word("requires") || at_word("diagnostic")) {
            return fail_at(peek().span, "directives must come before every declaration", "directive after a declaration");
        }
        const ListRef attributes = parse_attributes();
        if (!ok()) return;
        // Attributes are parsed before the keyword is known. var, const, override and fn keep
        // them; struct, alias and const_assert refuse them through no_attributes.
        if (at_word("var") || at_word("const") || at_word("override")) {
            const std::uint32_t decl = parse_var_decl(attributes, begin);
            if (ok()) expect(Tok::Semicolon);
            tree_.globals.push_back(Global{GlobalKind::Var, decl});
        } else if (at_word("fn")) {
            tree_.globals.push_back(Global{GlobalKind::Function, parse_function(attributes, begin)});
        } else if (at_word("struct")) {
            no_attributes(attributes);
            tree_.globals.push_back(Global{GlobalKind::Struct, parse_struct(begin)});
        } else if (at_word("alias")) {
            no_attributes(attributes);
            advance();
            Alias alias;
            if (auto name = expect_name()) alias.name = *name; else return;
            if (!expect(Tok::Equal)) return;
            alias.type = parse_type();
            if (ok()) expect(Tok::Semicolon);
            alias.span = since(begin);
            tree_.aliases.push_back(alias);
            tree_.globals.push_back(Global{GlobalKind::Alias, std::uint32_t(tree_.aliases.size() - 1)});
        } else if (at_word("const_assert")) {
            no_attributes(attributes);
            // Reuses the statement parser, so a module-scope const_assert is stored as a
            // ConstAssert statement index.
            const std::uint32_t stmt = parse_statement();
            tree_.globals.push_back(Global{GlobalKind::ConstAssert, stmt});
        } else if (at_word("let")) {
            fail_at(peek().span, "'let' is not allowed at module scope", "use 'const' here");
        } else {
            unexpected("a declaration");
        }
    }

    void no_attributes(ListRef attributes) {
        if (attributes.count == 0) return;
        // Reports at the '@' of the first attribute. A ListRef's entries in tree_.lists are
        // attribute indices here.
        const Attribute& first = tree_.attributes[tree_.lists[attributes.first]];
        fail_at(first.at, "attributes are not allowed on this declaration", "not allowed here");
    }

    ListRef parse_attributes() {
        const std::size_t mark = scratch_.size();
        // Each attribute is '@', a name, and an optional parenthesised argument list parsed as
        // expressions.
        while (ok() && peek().kind == Tok::At) {
            Attribute attribute;
            attribute.at = advance().span;
            if (peek().kind != Tok::Ident) {
                unexpected("attribute name");
                break;
            }
            attribute.name = advance().span;
            if (peek().kind == Tok::LParen) attribute.args = parse_arguments();
            attribute.span = since(attribute.at.begin);
            tree_.attributes.push_back(attribute);
            scratch_.push_back(std::uint32_t(tree_.attributes.size() - 1));
        }
        return commit(mark);
    }

    std::uint32_t parse_var_decl(ListRef attributes, std::uint32_t begin) {
        VarDecl decl;
        decl.attributes = attributes;
        // The caller has already checked the keyword. Any word other than var, let or const gives
        // Override.
        const std::string_view word = text_of(advance());
        decl.kind = word == "var" ? DeclKind::Var : word == "let" ? DeclKind::Let : word == "const" ? DeclKind::Const
                                                                                                   : DeclKind::Override;
        // Only var takes a template list, as in var<storage, read_write>.
        if (decl.kind == DeclKind::Var && peek().kind == Tok::TemplateStart) decl.templates = parse_template_list();
        if (!ok()) return kNone;
        if (auto name = expect_name()) decl.name = *name; else return kNone;
        if (accept(Tok::Colon)) decl.type = parse_type();
        if (ok() && accept(Tok::Equal)) decl.init = parse_expression();
        // let and const must have an initializer, while var and override may omit it.
        if (ok() && decl.init == kNone && (decl.kind == DeclKind::Let || decl.kind == DeclKind::Const))
            unexpected("'='");
        decl.span = since(begin);
        tree_.decls.push_back(decl);
        return std::uint32_t(tree_.decls.size() - 1);
    }

    std::uint32_t parse_function(ListRef attributes, std::uint32_t begin) {
        advance();  // fn
        Function function;
        function.attributes = attributes;
        if (auto name = expect_name()) function.name = *name; else return kNone;
        if (!expect(Tok::LParen)) return kNone;
        const std::size_t mark = scratch_.size();
        // A missing comma ends the parameter list, and the ')' check then reports any other token.
        // A trailing comma is accepted, as in "fn f(a: i32,)".
        while (ok() && peek().kind != Tok::RParen) {
            Param param;
            param.attributes = parse_attributes();
            if (!ok()) break;
            if (auto name = expect_name()) param.name = *name; else break;
            if (!expect(Tok::Colon)) break;
            param.type = parse_type();
            tree_.params.push_back(param);
            scratch_.push_back(std::uint32_t(tree_.params.size() - 1));
            if (!accept(Tok::Comma)) break;
        }
        function.params = commit(mark);
        if (!ok() || !expect(Tok::RParen)) return kNone;
        if (accept(Tok::Arrow)) {
            function.return_attributes = parse_attributes();
            if (ok()) function.return_type = parse_type();
        }
        if (!ok()) return kNone;
        if (peek().kind != Tok::LBrace) {
            unexpected("'{'");
            return kNone;
        }
        // The caller checked for '{', so parse_block only adds the nesting check and the
        // statements.
        function.body = parse_block();
        function.span = since(begin);
        tree_.functions.push_back(function);
        return std::uint32_t(tree_.functions.size() - 1);
    }

    std::uint32_t parse_struct(std::uint32_t begin) {
        advance();  // struct
        StructDecl decl;
        if (auto name = expect_name()) decl.name = *name; else return kNone;
        if (!expect(Tok::LBrace)) return kNone;
        const std::size_t mark = scratch_.size();
        // Struct members follow the same rules as parameters: a missing comma ends the list, and a
        // trailing comma is allowed.
        while (ok() && peek().kind != Tok::RBrace) {
            Member member;
            member.attributes = parse_attributes();
            if (!ok()) break;
            if (auto name = expect_name()) member.name = *name; else break;
            if (!expect(Tok::Colon)) break;
            member.type = parse_type();
            tree_.members.push_back(member);
            scratch_.push_back(std::uint32_t(tree_.members.size() - 1));
            if (!accept(Tok::Comma)) break;
        }
        decl.members = commit(mark);
        if (!ok() || !expect(Tok::RBrace)) return kNone;
        decl.span = since(begin);
        tree_.structs.push_back(decl);
        return std::uint32_t(tree_.structs.size() - 1);
    }

    // ---- statements ----
    std::uint32_t parse_block() {
        // The guard raises brace_depth_ before the limit check and restores it on every return.
        Depth depth(brace_depth_);
        const Token open = peek();
        if (!expect(Tok::LBrace)) return kNone;
        if (brace_depth_ > kMaxBraceDepth) {
            fail_at(open.span, fmt::format("braces nested deeper than {}", kMaxBraceDepth), "too deep");
            return kNone;
        }
        const std::size_t mark = scratch_.size();
        // Stopping at End means an unclosed block ends at the '}' check, which reports "found end
        // of text" instead of looping.
        while (ok() && peek().kind != Tok::RBrace && peek().kind != Tok::End) {
            const std::uint32_t stmt = parse_statement();
            // Empty statements (';') return kNone and are not stored.
            if (stmt != kNone) scratch_.push_back(stmt);
        }
        Stmt block = stmt_of(StmtKind::Block);
        block.list = commit(mark);
        if (!ok() || !expect(Tok::RBrace)) return kNone;
        block.span = since(open.span.begin);
        return add(block);
    }

    std::uint32_t simple(StmtKind kind, std::uint32_t begin) {
        Stmt stmt = stmt_of(kind);
        stmt.span = since(begin);
        return add(stmt);
    }

    std::uint32_t parse_statement() {
        const Token first = peek();
        const std::uint32_t begin = first.span.begin;
        if (first.kind == Tok::Semicolon) {
            advance();
            return kNone;
        }
        if (first.kind == Tok::LBrace) return parse_block();
        if (first.kind == Tok::At) {
            fail_at(first.span, "attributes on statements are not supported", "not supported");
            return kNone;
        }
        if (first.kind == Tok::Ident) {
            const std::string_view word = text_of(first);
            // parse_var_decl reads the keyword itself, so the keyword is not consumed here.
            if (word == "var" || word == "let" || word == "const") {
                Stmt stmt = stmt_of(StmtKind::Decl);
                stmt.a = parse_var_decl({}, begin);
                if (ok()) expect(Tok::Semicolon);
                stmt.span = since(begin);
                return add(stmt);
            }
            if (word == "return") {
                advance();
                Stmt stmt = stmt_of(StmtKind::Return);
                if (peek().kind != Tok::Semicolon) stmt.a = parse_expression();
                if (ok()) expect(Tok::Semicolon);
                stmt.span = since(begin);
                return add(stmt);
            }
            if (word == "if") return parse_if();
            if (word == "switch") return parse_switch();
            if (word == "loop") return parse_loop();
            if (word == "for") return parse_for();
            if (word == "while") {
                advance();
                Stmt stmt = stmt_of(StmtKind::While);
                stmt.a = parse_expression();
                if (ok()) stmt.b = parse_block();
                stmt.span = since(begin);
                return add(stmt);
            }
            if (word == "break" || word == "continue" || word == "discard") {
                advance();
                // "break if" outside a continuing block is refused here; parse_continuing handles
                // it before calling parse_statement.
                if (word == "break" && at_word("if")) {
                    fail_at(peek().span, "'break if' is only allowed at the end of a continuing block", "not here");
                    return kNone;
                }
                expect(Tok::Semicolon);
                return simple(word == "break" ? StmtKind::Break : word == "continue" ? StmtKind::Continue : StmtKind::Discard, begin);
            }
            if (word == "const_assert") {
                advance();
                Stmt stmt = stmt_of(StmtKind::ConstAssert);
                stmt.a = parse_expression();
                if (ok()) expect(Tok::Semicolon);
                stmt.span = since(begin);
                return add(stmt);
            }
        }
        // Anything else must be an assignment, an increment or a call, ended by ';'.
        const std::uint32_t stmt = parse_simple_statement();
        if (ok()) expect(Tok::Semicolon);
        return stmt;
    }

    // Assignment, increment, decrement or a call: the forms that may also stand in
    // a `for` header.
    std::uint32_t parse_simple_statement() {
        const std::uint32_t begin = peek().span.begin;
        // A declaration here serves the for-header case. No ';' is read, because the caller reads
        // it.
        if (at_word("var") || at_word("let") || at_word("const")) {
            Stmt stmt = stmt_of(StmtKind::Decl);
            stmt.a = parse_var_decl({}, begin);
            stmt.span = since(begin);
            return add(stmt);
        }
        Stmt stmt = stmt_of(StmtKind::Assign);
        // '_' as a target is consumed without building an expression, so only '=' may follow it:
        // the increment and call branches need a target expression.
        if (at_word("_") && peek(1).kind == Tok::Equal) {
            advance();
        } else {
            // The target is parsed as a unary expression, so in "a + b = c" parsing stops before
            // '+' and the statement is refused with "expected '=' or a call".
            stmt.a = parse_unary();
            if (!ok()) return kNone;
        }
        const Token op = peek();
        if (op.kind == Tok::Equal || is_compound_assignment(op.kind)) {
            advance();
            stmt.op = op.kind;
            stmt.name = op.span;
            stmt.b = parse_expression();
        } else if (stmt.a != kNone && (op.kind == Tok::PlusPlus || op.kind == Tok::MinusMinus)) {
            advance();
            stmt.kind = StmtKind::Increment;
            stmt.op = op.kind;
            stmt.name = op.span;
        } else if (stmt.a != kNone && tree_.exprs[stmt.a].kind == ExprKind::Call) {
            stmt.kind = StmtKind::Call;
        } else {
            unexpected("'=' or a call");
            return kNone;
        }
        stmt.span = since(begin);
        return add(stmt);
    }

    std::uint32_t parse_if() {
        const std::uint32_t begin = advance().span.begin;
        Stmt stmt = stmt_of(StmtKind::If);
        stmt.a = parse_expression();
        if (ok()) stmt.b = parse_block();
        if (ok() && accept_word("else")) {
            // "else if" chains by recursion: c holds a nested If statement, and otherwise a Block.
            if (at_word("if")) stmt.c = parse_if();
            else stmt.c = parse_block();
        }
        stmt.span = since(begin);
        return ok() ? add(stmt) : kNone;
    }

    std::uint32_t parse_switch() {
        const std::uint32_t begin = advance().span.begin;
        Stmt stmt = stmt_of(StmtKind::Switch);
        stmt.a = parse_expression();
        if (!ok()) return kNone;
        // The switch body's braces raise brace_depth_, so blocks inside it count them.
        Depth depth(brace_depth_);
        if (!expect(Tok::LBrace)) return kNone;
        const std::size_t mark = scratch_.size();
        while (ok() && peek().kind != Tok::RBrace) {
            SwitchCase clause;
            const std::uint32_t case_begin = peek().span.begin;
            const std::size_t selectors = scratch_.size();
            if (accept_word("default")) {
                // default is stored as kNone in the selector list, both as its own clause and
                // inside a case list such as "case 1, default".
                scratch_.push_back(kNone);
            } else if (accept_word("case")) {
                // Selectors are read until ':' or '{', and a trailing comma is accepted.
                while (ok() && peek().kind != Tok::Colon && peek().kind != Tok::LBrace) {
                    if (accept_word("default")) scratch_.push_back(kNone);
                    else scratch_.push_back(parse_expression());
                    if (!accept(Tok::Comma)) break;
                }
            } else {
                unexpected("'case' or 'default'");
                break;
            }
            clause.selectors = commit(selectors);
            if (!ok()) break;
            // The colon after the selectors is optional.
            accept(Tok::Colon);
            if (peek().kind != Tok::LBrace) {
                unexpected("'{'");
                break;
            }
            clause.body = parse_block();
            clause.span = since(case_begin);
            tree_.cases.push_back(clause);
            scratch_.push_back(std::uint32_t(tree_.cases.size() - 1));
        }
        stmt.list = commit(mark);
        if (!ok() || !expect(Tok::RBrace)) return kNone;
        stmt.span = since(begin);
        return add(stmt);
    }

    std::uint32_t parse_loop() {
        const std::uint32_t begin = advance().span.begin;
        Depth depth(brace_depth_);
        const Token open = peek();
        if (!expect(Tok::LBrace)) return kNone;
        const std::size_t mark = scratch_.size();
        Stmt stmt = stmt_of(StmtKind::Loop);
        // Body statements run until '}' or the word continuing, so continuing can only come last
        // in the loop.
        while (ok() && peek().kind != Tok::RBrace && peek().kind != Tok::End && !at_word("continuing")) {
            const std::uint32_t inner = parse_statement();
            if (inner != kNone) scratch_.push_back(inner);
        }
        Stmt body = stmt_of(StmtKind::Block);
        body.list = commit(mark);
        // b holds the continuing block; a holds the body Block built from the statements read so
        // far.
        if (ok() && at_word("continuing")) stmt.b = parse_continuing();
        if (!ok() || !expect(Tok::RBrace)) return kNone;
        body.span = since(open.span.begin);
        stmt.a = add(body);
        stmt.span = since(begin);
        return add(stmt);
    }

    std::uint32_t parse_continuing() {
        const std::uint32_t begin = advance().span.begin;
        Depth depth(brace_depth_);
        if (!expect(Tok::LBrace)) return kNone;
        const std::size_t mark = scratch_.size();
        while (ok() && peek().kind != Tok::RBrace && peek().kind != Tok::End) {
            // "break if" is taken only as the last statement of continuing; any token other than
            // '}' after it fails.
            if (at_word("break") && at_word("if", 1)) {
                const std::uint32_t break_begin = advance().span.begin;
                advance();
                Stmt stmt = stmt_of(StmtKind::BreakIf);
                stmt.a = parse_expression();
                if (ok()) expect(Tok::Semicolon);
                stmt.span = since(break_begin);
                scratch_.push_back(add(stmt));
                if (ok() && peek().kind != Tok::RBrace) unexpected("'}' after 'break if'");
                break;
            }
            const std::uint32_t inner = parse_statement();
            if (inner != kNone) scratch_.push_back(inner);
        }
        Stmt block = stmt_of(StmtKind::Block);
        block.list = commit(mark);
        if (!ok() || !expect(Tok::RBrace)) return kNone;
        block.span = since(begin);
        return add(block);
    }

    std::uint32_t parse_for() {
        const std::uint32_t begin = advance().span.begin;
        Stmt stmt = stmt_of(StmtKind::For);
        if (!expect(Tok::LParen)) return kNone;
        // Each of the three header parts may be empty, so "for (;;) {}" leaves a, b and c unset.
        // Only init and update may be declarations or assignments.
        if (peek().kind != Tok::Semicolon) stmt.a = parse_simple_statement();
        if (!ok() || !expect(Tok::Semicolon)) return kNone;
        if (peek().kind != Tok::Semicolon) stmt.b = parse_expression();
        if (!ok() || !expect(Tok::Semicolon)) return kNone;
        if (peek().kind != Tok::RParen) stmt.c = parse_simple_statement();
        if (!ok() || !expect(Tok::RParen)) return kNone;
        stmt.d = parse_block();
        stmt.span = since(begin);
        return ok() ? add(stmt) : kNone;
    }

    // ---- expressions ----
    std::uint32_t parse_type() { return parse_expression(); }

    // The span runs from the start of lhs to the end of rhs.
    std::uint32_t binary(Tok op, Span op_span, std::uint32_t lhs, std::uint32_t rhs) {
        Expr expr = expr_of(ExprKind::Binary, op);
        expr.name = op_span;
        expr.a = lhs;
        expr.b = rhs;
        expr.span = join(tree_.exprs[lhs].span, tree_.exprs[rhs].span);
        return add(expr);
    }

    // An operator right after a complete expression of another precedence group
    // needs parentheses in WGSL.
    void refuse_mixing(std::uint32_t lhs) {
        // The message names both operators when lhs is a binary expression, and otherwise only the
        // stray operator.
        const Token next = peek();
        if (!is_binary_operator(next.kind)) return;
        const Expr& left = tree_.exprs[lhs];
        const std::string_view before = left.kind == ExprKind::Binary ? token_kind_text(left.op) : "";
        if (before.empty())
            fail_at(next.span, fmt::format("{} cannot follow this expression without parentheses", token_kind_text(next.kind)),
                    "add parentheses");
        else
            fail_at(next.span, fmt::format("mixing {} and {} requires parentheses", before, token_kind_text(next.kind)),
                    "add parentheses");
    }

    // After a first unary operand, an expression is either a chain of one bitwise operator (&, |
    // or ^) or a relational expression, optionally chained with one logical operator. "a & b | c"
    // fails at '|', and "a && b || c" fails at '||', both through refuse_mixing.
    std::uint32_t parse_expression() {
        Depth depth(expression_depth_);
        if (!expression_depth_ok()) return kNone;
        std::uint32_t lhs = parse_unary();
        if (!ok()) return kNone;
        const Tok first = peek().kind;
        // Bitwise operands are unary expressions, so "a & b + c" fails at '+'.
        if (first == Tok::Amp || first == Tok::Bar || first == Tok::Caret) {
            while (ok() && peek().kind == first) {
                const Span op = advance().span;
                const std::uint32_t rhs = parse_unary();
                if (!ok()) return kNone;
                lhs = binary(first, op, lhs, rhs);
            }
            refuse_mixing(lhs);
            return ok() ? lhs : kNone;
        }
        lhs = parse_relational_rest(lhs);
        if (!ok()) return kNone;
        const Tok logical = peek().kind;
        if (logical == Tok::AndAnd || logical == Tok::OrOr) {
            while (ok() && peek().kind == logical) {
                const Span op = advance().span;
                // Each operand of && or || may be a full relational expression, as in "a < b && c
                // < d".
                const std::uint32_t rhs = parse_relational_rest(parse_unary());
                if (!ok()) return kNone;
                lhs = binary(logical, op, lhs, rhs);
            }
        }
        if (ok()) refuse_mixing(lhs);
        return ok() ? lhs : kNone;
    }

    // Takes at most one comparison. In "a < b < c" the second '<' is left over and refused as
    // mixing.
    std::uint32_t parse_relational_rest(std::uint32_t lhs) {
        if (!ok()) return kNone;
        lhs = parse_shift_rest(lhs);
        const Token op = peek();
        switch (op.kind) {
        case Tok::Less: case Tok::Greater: case Tok::LessEqual: case Tok::GreaterEqual: case Tok::EqualEqual:
        case Tok::NotEqual: {
            if (!ok()) return kNone;
            advance();
            const std::uint32_t rhs = parse_shift_rest(parse_unary());
            return ok() ? binary(op.kind, op.span, lhs, rhs) : kNone;
        }
        default:
            return lhs;
        }
    }

    // A shift takes only a unary right operand and returns at once, so shifts neither chain nor
    // mix with + - * / % without parentheses. Both "a << b << c" and "a + b << c" fail in
    // refuse_mixing.
    std::uint32_t parse_shift_rest(std::uint32_t lhs) {
        if (!ok()) return kNone;
        const Token op = peek();
        if (op.kind == Tok::ShiftLeft || op.kind == Tok::ShiftRight) {
            advance();
            const std::uint32_t rhs = parse_unary();
            return ok() ? binary(op.kind, op.span, lhs, rhs) : kNone;
        }
        lhs = parse_multiplicative_rest(lhs);
        // Additive operands are multiplicative expressions, so "a + b * c" groups as a + (b * c),
        // and both chains are left-associative.
        while (ok() && (peek().kind == Tok::Plus || peek().kind == Tok::Minus)) {
            const Token add_op = advance();
            const std::uint32_t rhs = parse_multiplicative_rest(parse_unary());
            if (!ok()) return kNone;
            lhs = binary(add_op.kind, add_op.span, lhs, rhs);
        }
        return ok() ? lhs : kNone;
    }

    std::uint32_t parse_multiplicative_rest(std::uint32_t lhs) {
        while (ok() && (peek().kind == Tok::Star || peek().kind == Tok::Slash || peek().kind == Tok::Percent)) {
            const Token op = advance();
            const std::uint32_t rhs = parse_unary();
            if (!ok()) return kNone;
            lhs = binary(op.kind, op.span, lhs, rhs);
        }
        return ok() ? lhs : kNone;
    }

    std::uint32_t parse_unary() {
        const Token op = peek();
        switch (op.kind) {
        // Each prefix operator recurses and counts toward the expression depth, so long runs such
        // as "- - - x" are bounded too.
        case Tok::Minus: case Tok::Bang: case Tok::Tilde: case Tok::Star: case Tok::Amp: {
            Depth depth(expression_depth_);
            if (!expression_depth_ok()) return kNone;
            advance();
            Expr expr = expr_of(ExprKind::Unary, op.kind);
            expr.name = op.span;
            expr.a = parse_unary();
            if (!ok()) return kNone;
            expr.span = join(op.span, tree_.exprs[expr.a].span);
            return add(expr);
        }
        default:
            // Postfix operators bind to the primary before any prefix operator applies, so "-a[0]"
            // is -(a[0]).
            return parse_postfix(parse_primary());
        }
    }

    std::uint32_t parse_postfix(std::uint32_t base) {
        while (ok()) {
            const Token token = peek();
            if (token.kind == Tok::LBracket) {
                advance();
                Expr expr = expr_of(ExprKind::Index);
                expr.a = base;
                expr.b = parse_expression();
                if (!ok() || !expect(Tok::RBracket)) return kNone;
                // The span runs from the base's start to the closing ']'.
                expr.span = since(tree_.exprs[base].span.begin);
                base = add(expr);
            } else if (token.kind == Tok::Dot) {
                advance();
                if (peek().kind != Tok::Ident) {
                    unexpected("member name");
                    return kNone;
                }
                Expr expr = expr_of(ExprKind::Member);
                expr.a = base;
                expr.name = advance().span;
                expr.span = since(tree_.exprs[base].span.begin);
                base = add(expr);
            } else {
                break;
            }
        }
        return ok() ? base : kNone;
    }

    // Called at a TemplateStart. Arguments are expressions, and types parse as expressions too, so
    // array<f32, 4> lists an identifier and a literal. A trailing comma is accepted.
    ListRef parse_template_list() {
        advance();  // the template start
        const std::size_t mark = scratch_.size();
        while (ok() && peek().kind != Tok::TemplateEnd) {
            scratch_.push_back(parse_expression());
            if (!accept(Tok::Comma)) break;
        }
        const ListRef list = commit(mark);
        if (ok()) expect(Tok::TemplateEnd);
        return list;
    }

    ListRef parse_arguments() {
        advance();  // (
        const std::size_t mark = scratch_.size();
        while (ok() && peek().kind != Tok::RParen) {
            scratch_.push_back(parse_expression());
            if (!accept(Tok::Comma)) break;
        }
        const ListRef list = commit(mark);
        if (ok()) expect(Tok::RParen);
        return list;
    }

    std::uint32_t parse_primary() {
        if (!ok()) return kNone;
        const Token token = peek();
        switch (token.kind) {
        case Tok::IntLiteral: case Tok::FloatLiteral: {
            advance();
            Expr expr = expr_of(token.kind == Tok::IntLiteral ? ExprKind::IntLiteral : ExprKind::FloatLiteral);
            expr.span = token.span;
            return add(expr);
        }
        case Tok::LParen: {
            advance();
            Expr expr = expr_of(ExprKind::Paren);
            expr.a = parse_expression();
            if (!ok() || !expect(Tok::RParen)) return kNone;
            expr.span = since(token.span.begin);
            return add(expr);
        }
        case Tok::Ident: {
            const std::string_view word = text_of(token);
            if (word == "true" || word == "false") {
                advance();
                // A boolean literal keeps its value in op: Ident for true and End for false.
                Expr expr = expr_of(ExprKind::BoolLiteral, word == "true" ? Tok::Ident : Tok::End);
                expr.span = token.span;
                return add(expr);
            }
            // Other keywords cannot begin an expression.
            if (is_keyword(word)) {
                unexpected("an expression");
                return kNone;
            }
            advance();
            Expr ident = expr_of(ExprKind::Ident);
            ident.name = token.span;
            // A template list attaches to the identifier. In "vec3<f32>(1.0)" the Ident carries
            // the list, and the Call's a refers to that Ident.
            if (peek().kind == Tok::TemplateStart) ident.list = parse_template_list();
            if (!ok()) return kNone;
            ident.span = since(token.span.begin);
            const std::uint32_t callee = add(ident);
            if (peek().kind != Tok::LParen) return callee;
            Expr call = expr_of(ExprKind::Call);
            call.a = callee;
            call.name = token.span;
            call.list = parse_arguments();
            if (!ok()) return kNone;
            call.span = since(token.span.begin);
            return add(call);
        }
        default:
            unexpected("an expression");
            return kNone;
        }
    }

    std::vector<Token> tokens_;
    std::size_t at_ = 0;
    SyntaxTree tree_;
    // Stack of node indices for lists under construction; see commit.
    std::vector<std::uint32_t> scratch_;
    std::optional<Diagnostic> error_;
    // Current nesting counts, raised and lowered by Depth guards.
    unsigned brace_depth_ = 0;
    unsigned expression_depth_ = 0;
};

}  // namespace

// Keywords also count as reserved words.
bool is_reserved_word(std::string_view word) {
    return is_keyword(word) || in_sorted(kReservedWords, word);
}

// A tokenizer error is returned as is, and the parser runs only on a complete token list.
std::variant<SyntaxTree, Diagnostic> parse(std::string_view text) {
    auto tokens = tokenize(text);
    if (auto* fault = std::get_if<Diagnostic>(&tokens)) return std::move(*fault);
    return Parser(text, std::move(std::get<std::vector<Token>>(tokens))).run();
}

}  // namespace vantorel::wgsl
