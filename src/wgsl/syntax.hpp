// The syntax tree: plain records in arenas, referring to each other by index.
// Every node keeps the byte span it was parsed from; names are spans of the
// source, which the tree keeps a copy of.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wgsl/source.hpp"
#include "wgsl/token.hpp"

namespace vantorel::wgsl {

inline constexpr std::uint32_t kNone = 0xffffffffu;

// A run of indices in `SyntaxTree::lists`.
struct ListRef {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

enum class ExprKind : std::uint8_t {
    Ident,       // name, template arguments in `list`
    IntLiteral,  // the literal's text is its span
    FloatLiteral,
    BoolLiteral,  // `op` 1 for true
    Unary,        // `op` the operator token, `a` the operand
    Binary,       // `op`, `a`, `b`; `name` the operator token's span
    Call,         // `a` the callee (an Ident), arguments in `list`
    Index,        // `a` the base, `b` the index
    Member,       // `a` the base, `name` the member
    Paren,        // `a` the inner expression
};

struct Expr {
    ExprKind kind{};
    Tok op = Tok::End;
    Span span;
    Span name;
    std::uint32_t a = kNone;
    std::uint32_t b = kNone;
    ListRef list;
};

struct Attribute {
    Span at;  // the `@`
    Span name;
    ListRef args;  // expressions
    Span span;
};

enum class DeclKind : std::uint8_t { Var, Let, Const, Override };

// A `var`, `let`, `const` or `override` at module or function scope.
struct VarDecl {
    DeclKind kind{};
    Span span;
    Span name;
    ListRef templates;  // the address space and access of `var<...>`, as expressions
    ListRef attributes;
    std::uint32_t type = kNone;  // a type expression
    std::uint32_t init = kNone;
};

enum class StmtKind : std::uint8_t {
    Block,        // statements in `list`
    Decl,         // `a` a VarDecl
    Assign,       // `a` the target (kNone for `_`), `b` the value; `op` Equal or a compound operator; `name` the operator
    Increment,    // `a` the target; `op` PlusPlus or MinusMinus
    Call,         // `a` a Call expression
    If,           // `a` condition, `b` block, `c` else statement (If or Block) or kNone
    Loop,         // `a` body block, `b` continuing block or kNone
    For,          // `a` initialiser, `b` condition, `c` update (each may be kNone), `d` body
    While,        // `a` condition, `b` body
    Switch,       // `a` selector, clauses in `list` (indices into `cases`)
    Break,
    BreakIf,      // `a` the condition
    Continue,
    Return,       // `a` the value or kNone
    Discard,
    ConstAssert,  // `a` the condition
    Empty,
};

struct Stmt {
    StmtKind kind{};
    Tok op = Tok::End;
    Span span;
    Span name;
    std::uint32_t a = kNone;
    std::uint32_t b = kNone;
    std::uint32_t c = kNone;
    std::uint32_t d = kNone;
    ListRef list;
};

// One `case` or `default` clause; a `default` selector is kNone in `selectors`.
struct SwitchCase {
    Span span;
    ListRef selectors;
    std::uint32_t body = kNone;
};

struct Param {
    Span name;
    ListRef attributes;
    std::uint32_t type = kNone;
};

struct Function {
    Span span;
    Span name;
    ListRef attributes;
    ListRef params;  // indices into `params`
    ListRef return_attributes;
    std::uint32_t return_type = kNone;
    std::uint32_t body = kNone;
};

struct Member {
    Span name;
    ListRef attributes;
    std::uint32_t type = kNone;
};

struct StructDecl {
    Span span;
    Span name;
    ListRef members;  // indices into `members`
};

struct Alias {
    Span span;
    Span name;
    std::uint32_t type = kNone;
};

enum class DirectiveKind : std::uint8_t { Enable, Diagnostic, Requires };

struct Directive {
    DirectiveKind kind{};
    Span span;
    std::vector<Span> names;  // extensions, or the severity and the rule
};

enum class GlobalKind : std::uint8_t { Var, Function, Struct, Alias, ConstAssert };

struct Global {
    GlobalKind kind{};
    std::uint32_t index = kNone;  // into `decls`, `functions`, `structs`, `aliases` or `stmts`
};

struct SyntaxTree {
    std::string text;
    std::vector<Expr> exprs;
    std::vector<Stmt> stmts;
    std::vector<VarDecl> decls;
    std::vector<Attribute> attributes;
    std::vector<SwitchCase> cases;
    std::vector<Param> params;
    std::vector<Member> members;
    std::vector<Function> functions;
    std::vector<StructDecl> structs;
    std::vector<Alias> aliases;
    std::vector<Directive> directives;
    std::vector<Global> globals;  // in source order
    std::vector<std::uint32_t> lists;

    std::string_view slice(Span span) const { return std::string_view(text).substr(span.begin, span.end - span.begin); }
    std::span<const std::uint32_t> items(ListRef list) const { return {lists.data() + list.first, list.count}; }
};

}  // namespace vantorel::wgsl
