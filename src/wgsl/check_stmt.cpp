// Functions and statements: signatures, local declarations, assignments,
// control flow with its behaviours (for the missing-return rule), switches.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "wgsl/checker.hpp"

namespace vantorel::wgsl {
namespace {

// Checks WGSL function signatures and bodies, tracking for every statement a small set of ways it
// can finish: fall through to the next statement, return, break or continue. check_function
// resolves the signature through function_signature, opens a scope holding the parameters, and
// walks the body with check_statements and check_stmt, which hand declarations, assignments and
// switches to their own checks. Loops and switches fold their bodies' sets through loop_behaviour
// or the switch rule. A non-void function whose body can still fall through at its end is
// rejected. The current function, its return type, the loop and switch depths and the scope stack
// are Checker state that check_function sets before any statement is checked, and each error is
// reported through fail, whose result is returned up the chain.
constexpr std::uint8_t kNext = 1, kReturn = 2, kBreak = 4, kContinue = 8;

// A loop's behaviour from its body's: a break leaves it, otherwise it never ends.
std::uint8_t loop_behaviour(std::uint8_t body, bool has_condition) {
    // A break, or a condition that can end the loop, lets the statement after the loop run; break
    // and continue are absorbed by the loop. Example: body kReturn|kBreak (6) gives (6 & ~12) | 1
    // = 3, so next or return.
    if ((body & kBreak) || has_condition) return std::uint8_t((body & ~(kBreak | kContinue)) | kNext);
    // With no break and no condition the loop never completes normally, so only return survives.
    // Example: body kNext|kContinue (9) gives 0, and a function ending in such a loop needs no
    // trailing return.
    return std::uint8_t(body & ~(kNext | kContinue));
}

}  // namespace

// Only the three stage attributes count; workgroup_size or any other attribute alone does not make
// an entry point.
bool Checker::is_entry_point(const Function& function) const {
    for (std::uint32_t a : tree().items(function.attributes)) {
        const std::string_view name = text(tree().attributes[a].name);
        if (name == "vertex" || name == "fragment" || name == "compute") return true;
    }
    return false;
}

// The signature is built into m_.functions[index], and signature_state_ is sized on the first call
// to one slot per function. The state is set to 2 before parameters are resolved, so any later
// call for the same index returns the same record without resolving again.
const FunctionInfo* Checker::function_signature(std::uint32_t index) {
    if (signature_state_.empty()) signature_state_.assign(tree().functions.size(), 0);
    FunctionInfo& out = m_.functions[index];
    if (signature_state_[index] == 2) return &out;
    const Function& function = tree().functions[index];
    signature_state_[index] = 2;
    out.name = std::string(text(function.name));
    out.function = index;
    // Each parameter must be constructible or a pointer, texture, sampler or comparison sampler;
    // the first type that is not allowed fails the whole signature and yields null.
    for (std::uint32_t p : tree().items(function.params)) {
        const auto type = resolve_type(tree().params[p].type);
        if (!type) return nullptr;
        const Type& t = types()[*type];
        const bool allowed = types().is_constructible(*type) || t.kind == TypeKind::Pointer || t.kind == TypeKind::Texture ||
                             t.kind == TypeKind::Sampler || t.kind == TypeKind::SamplerComparison;
        if (!allowed) {
            fail(expr(tree().params[p].type).span, fmt::format("{} cannot be a parameter type", types().name(*type)), "not allowed");
            return nullptr;
        }
        out.params.push_back(*type);
    }
    // The result is void unless a return type is written, and a written one must be constructible,
    // so pointers and textures cannot be returned.
    out.result = types().void_type();
    if (function.return_type != kNone) {
        const auto type = resolve_type(function.return_type);
        if (!type) return nullptr;
        if (!types().is_constructible(*type)) {
            fail(expr(function.return_type).span, fmt::format("{} cannot be a return type", types().name(*type)), "not allowed");
            return nullptr;
        }
        out.result = *type;
    }
    return &out;
}

bool Checker::check_function(std::uint32_t index) {
    const FunctionInfo* signature = function_signature(index);
    if (!signature) return false;
    const Function& function = tree().functions[index];
    for (std::uint32_t a : tree().items(function.attributes)) {
        const Attribute& attribute = tree().attributes[a];
        const std::string_view name = text(attribute.name);
        // Only vertex, fragment, compute and workgroup_size are accepted; the first other
        // attribute fails the function.
        if (name != "vertex" && name != "fragment" && name != "compute" && name != "workgroup_size")
            return fail(attribute.at, fmt::format("@{} is not allowed on a function", name), "not allowed here");
    }
    const bool entry = is_entry_point(function);
    current_function_ = index;
    return_type_ = signature->result;
    // Depths restart at zero so break and continue are judged only against loops and switches
    // inside this body.
    loop_depth_ = switch_depth_ = 0;
    // Parameters are declared in this scope, and the body's top-level statements are checked
    // through check_statements directly rather than as a Block, so they share this scope with the
    // parameters.
    push_scope();
    const auto params = tree().items(function.params);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& param = tree().params[params[i]];
        // IO attributes on a parameter are only valid on entry points; the error points at the
        // first attribute.
        if (!entry && param.attributes.count)
            return fail(tree().attributes[tree().items(param.attributes)[0]].at, "only entry-point parameters take IO attributes", "not an entry point");
        Local local;
        local.kind = Resolved::Param;
        local.index = params[i];
        // signature->params holds one type per parameter in the same order, so index i lines up
        // with params[i].
        local.type = signature->params[i];
        if (!declare_local(param.name, local)) return false;
    }
    if (!entry && function.return_attributes.count)
        return fail(tree().attributes[tree().items(function.return_attributes)[0]].at, "only entry-point results take IO attributes", "not an entry point");
    // An empty body leaves behaviour at kNext.
    std::uint8_t behaviour = kNext;
    const bool ok = check_statements(tree().stmts[function.body].list, behaviour);
    pop_scope();
    current_function_ = kNone;
    if (!ok) return false;
    // The checked flag is set once the body passes, before the missing-return test below.
    uses_[index].checked = true;
    // The kNext bit surviving means some path reaches the end. Example: a body of just `if (c) {
    // return 1; }` gives then kReturn | else kNext = 3, so a non-void function fails here.
    if (signature->result != types().void_type() && (behaviour & kNext))
        return fail(function.name, fmt::format("missing return at the end of '{}'", text(function.name)), "not every path returns a value");
    return true;
}

bool Checker::check_statements(ListRef list, std::uint8_t& behaviour) {
    behaviour = kNext;
    for (std::uint32_t s : tree().items(list)) {
        std::uint8_t b = kNext;
        if (!check_stmt(s, b)) return false;
        // Sequential composition: once the flags so far lack kNext, no later statement can be
        // reached, so its flags are ignored, though it is still checked. Example: `if (c) { break;
        // }` then `return x;` gives kNext|kBreak, then kBreak|kReturn; a following statement adds
        // nothing.
        if (behaviour & kNext) behaviour = std::uint8_t((behaviour & ~kNext) | b);
    }
    return true;
}

bool Checker::check_condition(std::uint32_t id, std::string_view what) {
    if (!check_value(id)) return false;
    // The type must be exactly bool; no conversion is tried.
    if (info(id).type != types().bool_type())
        return fail(expr(id).span, fmt::format("{} must be bool, found {}", what, types().name(info(id).type)), "not bool");
    return true;
}

bool Checker::check_decl(std::uint32_t index) {
    const VarDecl& decl = tree().decls[index];
    const std::string_view name = text(decl.name);
    std::optional<TypeId> declared;
    if (decl.type != kNone) {
        declared = resolve_type(decl.type);
        if (!declared) return false;
    }
    const auto templates = tree().items(decl.templates);
    // A var inside a function may carry only the single template `function`; an access mode or any
    // other address space fails.
    if (!templates.empty() && (templates.size() > 1 || text(expr(templates[0]).span) != "function"))
        return fail(expr(templates[0]).span, "a var in a function must be in the function address space", "not allowed here");
    Local local;
    local.index = index;
    // Without a declared type, type starts at 0 and is always replaced from the initializer, since
    // a declaration with neither type nor initializer fails below.
    TypeId type = declared.value_or(0);
    if (decl.init != kNone) {
        if (!check_value(decl.init)) return false;
        const ExprInfo& init = info(decl.init);
        if (declared) {
            if (!convertible(init.type, *declared))
                return fail(expr(decl.init).span, fmt::format("cannot initialize '{}' of type {} with {}", name, types().name(*declared),
                                                              types().name(init.type)),
                            fmt::format("expected {}", types().name(*declared)));
            // A constant initializer must also lie in the declared type's range, not just convert
            // to it.
            if (init.value && !value_fits(*init.value, *declared, expr(decl.init).span)) return false;
        } else {
            // A const keeps the initializer's type as it is, while let and var take the type given
            // by concretize.
            type = decl.kind == DeclKind::Const ? init.type : types().concretize(init.type);
            if (init.value && !value_fits(*init.value, type, expr(decl.init).span)) return false;
        }
        if (decl.kind == DeclKind::Const) {
            // A const's initializer must be a constant expression, and its value is kept on the
            // local so later uses can read it.
            if (!init.is_const) return fail(expr(decl.init).span, fmt::format("the value of const '{}' is not a constant expression", name), "not constant");
            local.is_const = true;
            local.value = init.value;
        }
    } else if (!declared) {
        return fail(decl.name, fmt::format("'{}' needs a type or an initializer", name), "no type");
    }
    const Type& t = types()[type];
    // A var may not hold atomics and must be constructible; marking it as a reference is what lets
    // check_assignment accept it as a target. A let may also hold a pointer; a const gets no
    // further check here.
    if (decl.kind == DeclKind::Var) {
        if (types().contains_atomic(type))
            return fail(decl.name, "atomics are only allowed in storage (read_write) and workgroup variables", "atomic here");
        if (!types().is_constructible(type))
            return fail(decl.name, fmt::format("a function-scope var cannot hold {}", types().name(type)), "not storable");
        local.reference = true;
    } else if (decl.kind == DeclKind::Let && !types().is_constructible(type) && t.kind != TypeKind::Pointer) {
        return fail(decl.name, fmt::format("a let cannot hold {}", types().name(type)), "not allowed");
    }
    local.type = type;
    // The resolved type is recorded per declaration index.
    m_.decl_types[index] = type;
    return declare_local(decl.name, local);
}

bool Checker::check_assignment(const Stmt& stmt) {
    // With no target this is the phony assignment, so only the value is checked.
    if (stmt.a == kNone) return check_value(stmt.b);  // `_ = value`
    if (!check_expr(stmt.a)) return false;
    const ExprInfo target = info(stmt.a);
    const Span at = expr(stmt.a).span;
    // The target must be a reference whose access is not Read.
    if (!target.reference || target.access == Access::Read) {
        // Name what was assigned: the root of the target.
        std::uint32_t root = stmt.a;
        // Index, member and paren expressions are peeled back to their base so the message can
        // name the variable; for `p.xs[2] = 1` the root is `p`. The name is empty when the root is
        // not an identifier.
        while (expr(root).kind == ExprKind::Index || expr(root).kind == ExprKind::Member || expr(root).kind == ExprKind::Paren)
            root = expr(root).a;
        const ExprInfo& r = info(root);
        const std::string_view name = expr(root).kind == ExprKind::Ident ? text(expr(root).name) : std::string_view();
        // Checks run from most specific to least: read-only reference, parameter, let, const, then
        // any other value.
        if (target.reference) return fail(at, fmt::format("cannot assign to '{}': it is read-only", name), "read-only");
        if (r.resolved == Resolved::Param) return fail(at, fmt::format("cannot assign to parameter '{}'", name), "a parameter");
        if (r.resolved == Resolved::Local && !r.is_const && !r.reference)
            return fail(at, fmt::format("cannot assign to let '{}'", name), "a let binding");
        if (r.is_const && !name.empty()) return fail(at, fmt::format("cannot assign to const '{}'", name), "a constant");
        return fail(at, "cannot assign to a value", "not a reference");
    }
    // Atomics and non-constructible types cannot be stored by plain assignment.
    if (types()[target.type].kind == TypeKind::Atomic || !types().is_constructible(target.type))
        return fail(at, fmt::format("cannot assign to {}", types().name(target.type)), "not assignable");
    // Increment and decrement need an i32 or u32 target and have no right-hand side to check.
    if (stmt.kind == StmtKind::Increment) {
        if (target.type != types().i32() && target.type != types().u32())
            return fail(stmt.name, fmt::format("{} needs an i32 or u32, found {}", token_kind_text(stmt.op), types().name(target.type)), "not an integer");
        return true;
    }
    if (!check_value(stmt.b)) return false;
    TypeId value_type = info(stmt.b).type;
    // For compound operators the stored value's type is the result of the underlying binary
    // operator, found through compound_operator and operator_type.
    if (stmt.op != Tok::Equal) {
        const Tok op = compound_operator(stmt.op);
        TypeId operand = 0;
        const auto result = operator_type(op, stmt.name, stmt.a, stmt.b, operand);
        if (!result) return false;
        value_type = *result;
    }
    if (!convertible(value_type, target.type))
        return fail(expr(stmt.b).span, fmt::format("cannot assign {} to {}", types().name(value_type), types().name(target.type)),
                    fmt::format("expected {}", types().name(target.type)));
    // The range check applies only to plain `=`; a compound assignment's result is not
    // range-checked here.
    if (stmt.op == Tok::Equal && info(stmt.b).value) return value_fits(*info(stmt.b).value, target.type, expr(stmt.b).span);
    return true;
}

bool Checker::check_switch(const Stmt& stmt, std::uint8_t& behaviour) {
    if (!check_value(stmt.a)) return false;
    TypeId selector = info(stmt.a).type;
    if (!types().is_integer_scalar(selector))
        return fail(expr(stmt.a).span, fmt::format("a switch selector must be i32 or u32, found {}", types().name(selector)), "not an integer");
    const auto clauses = tree().items(stmt.list);
    // The selector and every case value convert to one type.
    for (std::uint32_t c : clauses) {
        for (std::uint32_t value : tree().items(tree().cases[c].selectors)) {
            // A kNone selector marks `default`; it is handled in the second pass.
            if (value == kNone) continue;
            if (!check_value(value)) return false;
            // selector is replaced by the common type each time, so every later case value is
            // unified against the type gathered so far.
            const auto common = unify(selector, info(value).type);
            if (!common || !types().is_integer_scalar(*common))
                return fail(expr(value).span, fmt::format("case value has type {}, but the selector is {}", types().name(info(value).type),
                                                          types().name(selector)),
                            fmt::format("expected {}", types().name(selector)));
            selector = *common;
        }
    }
    // Range checks and duplicate keys below use the concretized type.
    selector = types().concretize(selector);
    std::set<std::int64_t> seen;
    bool has_default = false;
    // behaviour starts empty and collects every clause's flags; raising switch_depth_ lets a break
    // inside the clauses pass.
    behaviour = 0;
    ++switch_depth_;
    for (std::uint32_t c : clauses) {
        const SwitchCase& clause = tree().cases[c];
        for (std::uint32_t value : tree().items(clause.selectors)) {
            if (value == kNone) {
                // `default` may sit in any clause's selector list, but only once in the whole
                // switch.
                if (has_default) return fail(clause.span, "a switch has more than one default", "second default");
                has_default = true;
                continue;
            }
            const ExprInfo& v = info(value);
            if (!v.value || !v.is_const) return fail(expr(value).span, "a case value must be a constant integer", "not constant");
            if (!value_fits(*v.value, selector, expr(value).span)) return false;
            // For u32 the value is narrowed to 32 unsigned bits and widened again, so the key is
            // never negative.
            const std::int64_t key = types()[selector].kind == TypeKind::U32 ? std::int64_t(std::uint32_t(v.value->i)) : v.value->i;
            if (!seen.insert(key).second)
                return fail(expr(value).span, fmt::format("case value {} appears more than once", v.value->i), "repeated");
        }
        push_scope();
        std::uint8_t b = kNext;
        const bool ok = check_statements(tree().stmts[clause.body].list, b);
        pop_scope();
        if (!ok) return false;
        behaviour |= b;
    }
    --switch_depth_;
    // The span covers the six characters of the `switch` keyword.
    if (!has_default) return fail(Span{stmt.span.begin, stmt.span.begin + 6}, "a switch needs a default clause", "no default");
    // A break leaves only the switch, so it becomes fall-through; continue is kept for the
    // enclosing loop. Example: clauses kReturn and kBreak give 6, then kReturn|kNext = 3.
    if (behaviour & kBreak) behaviour = std::uint8_t((behaviour & ~kBreak) | kNext);
    return true;
}

bool Checker::check_stmt(std::uint32_t id, std::uint8_t& behaviour) {
    // Once any error has been reported, checking stops at the next statement.
    if (failed()) return false;
    const Stmt& stmt = tree().stmts[id];
    behaviour = kNext;
    switch (stmt.kind) {
    case StmtKind::Block: {
        push_scope();
        const bool ok = check_statements(stmt.list, behaviour);
        pop_scope();
        return ok;
    }
    case StmtKind::Decl:
        return check_decl(stmt.a);
    case StmtKind::Assign: case StmtKind::Increment:
        return check_assignment(stmt);
    case StmtKind::Call:
        return check_expr(stmt.a);
    case StmtKind::If: {
        if (!check_condition(stmt.a, "an if condition")) return false;
        std::uint8_t then_b = kNext, else_b = kNext;
        if (!check_stmt(stmt.b, then_b)) return false;
        if (stmt.c != kNone && !check_stmt(stmt.c, else_b)) return false;
        // Without an else, else_b stays kNext, so such an if can always fall through.
        behaviour = then_b | else_b;
        return true;
    }
    case StmtKind::Loop: {
        ++loop_depth_;
        push_scope();
        std::uint8_t body = kNext;
        bool ok = check_statements(tree().stmts[stmt.a].list, body);
        if (ok && stmt.b != kNone) {
            std::uint8_t continuing = kNext;
            push_scope();
            // The continuing block gets a nested scope inside the body's, so it sees the body's
            // locals.
            ok = check_statements(tree().stmts[stmt.b].list, continuing);
            pop_scope();
            // Only a break from continuing, such as a break-if, is added to the body's flags; its
            // other flags are dropped.
            body |= continuing & kBreak;
        }
        pop_scope();
        --loop_depth_;
        // A `loop` has no condition, so it can finish only through a break.
        behaviour = loop_behaviour(body, false);
        return ok;
    }
    case StmtKind::For: {
        push_scope();
        std::uint8_t ignored = kNext;
        // Initializer, condition and update are checked in the for's scope before loop_depth_
        // rises, so they do not count as inside this loop, and their flags are discarded.
        bool ok = stmt.a == kNone || check_stmt(stmt.a, ignored);
        if (ok && stmt.b != kNone) ok = check_condition(stmt.b, "a for condition");
        if (ok && stmt.c != kNone) ok = check_stmt(stmt.c, ignored);
        ++loop_depth_;
        std::uint8_t body = kNext;
        if (ok) ok = check_stmt(stmt.d, body);
        --loop_depth_;
        pop_scope();
        // A for with a condition can always finish; one without a condition is treated like
        // `loop`.
        behaviour = loop_behaviour(body, stmt.b != kNone);
        return ok;
    }
    case StmtKind::While: {
        // The condition is checked before the loop depth rises, and a while can always finish.
        if (!check_condition(stmt.a, "a while condition")) return false;
        ++loop_depth_;
        std::uint8_t body = kNext;
        const bool ok = check_stmt(stmt.b, body);
        --loop_depth_;
        behaviour = loop_behaviour(body, true);
        return ok;
    }
    case StmtKind::Switch:
        return check_switch(stmt, behaviour);
    case StmtKind::Break:
        if (loop_depth_ == 0 && switch_depth_ == 0) return fail(stmt.span, "break outside a loop or switch", "nothing to break out of");
        behaviour = kBreak;
        return true;
    case StmtKind::BreakIf:
        // break-if may either fall through or break, and does not itself check the loop depth.
        behaviour = kNext | kBreak;
        return check_condition(stmt.a, "a break-if condition");
    case StmtKind::Continue:
        // A continue needs an enclosing loop; a switch alone is not enough.
        if (loop_depth_ == 0) return fail(stmt.span, "continue outside a loop", "not in a loop");
        behaviour = kContinue;
        return true;
    case StmtKind::Return:
        // Flags are set before checking the value, so a return still counts as returning even if
        // its value fails.
        behaviour = kReturn;
        if (stmt.a == kNone) {
            if (return_type_ != types().void_type())
                return fail(stmt.span, fmt::format("this function must return {}", types().name(return_type_)), "no value");
            return true;
        }
        if (!check_value(stmt.a)) return false;
        if (return_type_ == types().void_type()) return fail(expr(stmt.a).span, "this function returns no value", "unexpected value");
        if (!convertible(info(stmt.a).type, return_type_))
            return fail(expr(stmt.a).span, fmt::format("return value has type {}, expected {}", types().name(info(stmt.a).type),
                                                       types().name(return_type_)),
                        fmt::format("expected {}", types().name(return_type_)));
        // A constant return value must also lie in the return type's range.
        return !info(stmt.a).value || value_fits(*info(stmt.a).value, return_type_, expr(stmt.a).span);
    case StmtKind::Discard:
        // discard keeps kNext, so it does not satisfy the missing-return rule.
        return true;
    case StmtKind::ConstAssert: {
        if (!check_value(stmt.a)) return false;
        const ExprInfo& cond = info(stmt.a);
        // The condition must evaluate to a constant bool, and a false value fails the check.
        if (!cond.value || cond.value->kind != ConstValue::Kind::Bool)
            return fail(expr(stmt.a).span, "const_assert needs a constant bool", "not a constant bool");
        if (!cond.value->b) return fail(expr(stmt.a).span, "const_assert failed", "this is false");
        return true;
    }
    case StmtKind::Empty:
        return true;
    }
    return true;
}

}  // namespace vantorel::wgsl
