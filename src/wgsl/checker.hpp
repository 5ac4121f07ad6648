// The checker's working state, shared by its parts: module scope and type
// resolution (check_module.cpp), expressions (check_expr.cpp), builtin calls
// (check_builtins.cpp), statements (check_stmt.cpp) and entry points
// (check_entry.cpp). Every check returns false once `error` is set.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wgsl/check.hpp"

namespace vantorel::wgsl {

class Checker {
public:
    explicit Checker(SyntaxTree tree);
    std::variant<TypedModule, Diagnostic> run();

    // ---- failure ----
    bool fail(Span span, std::string message, std::string label = {}, std::vector<std::string> notes = {});
    bool failed() const { return error_.has_value(); }

    // ---- access ----
    const SyntaxTree& tree() const { return m_.tree; }
    std::string_view text(Span span) const { return m_.tree.slice(span); }
    const Expr& expr(std::uint32_t id) const { return m_.tree.exprs[id]; }
    ExprInfo& info(std::uint32_t id) { return m_.exprs[id]; }
    TypeTable& types() { return m_.types; }

    // ---- module scope (check_module.cpp) ----
    enum class NameKind : std::uint8_t { Struct, Alias, Var, Function };
    struct ModuleName {
        NameKind kind;
        std::uint32_t index;  // struct, alias, decl or function index of the tree
    };
    const ModuleName* module_name(std::string_view name) const;
    std::optional<TypeId> resolve_type(std::uint32_t type_expr);
    std::optional<TypeId> global_decl_type(std::uint32_t decl);
    std::optional<std::uint32_t> const_integer(std::uint32_t expr_id, std::string_view what);

    // ---- expressions (check_expr.cpp) ----
    bool check_expr(std::uint32_t id);
    // Checks an expression used as a value: loaded, not void.
    bool check_value(std::uint32_t id);
    bool check_binary(std::uint32_t id);
    // The result type of `a op b` for checked operands; `operand` gets the type both convert to.
    std::optional<TypeId> operator_type(Tok op, Span op_span, std::uint32_t a, std::uint32_t b, TypeId& operand);
    bool fold_binary(std::uint32_t id, const ConstValue& a, const ConstValue& b, TypeId operand);
    bool check_call(std::uint32_t id);
    // True when an expression of type `from` may stand where `to` is expected.
    bool convertible(TypeId from, TypeId to);
    // The type both operands convert to, if any.
    std::optional<TypeId> unify(TypeId a, TypeId b);
    // Checks that the expression's value converts to `to`, with its constant in range.
    bool expect_convertible(std::uint32_t id, TypeId to, Span span, std::string_view what);
    bool value_fits(const ConstValue& value, TypeId to, Span span);

    // ---- builtin calls (check_builtins.cpp) ----
    bool check_builtin_call(std::uint32_t call, std::string_view name);
    bool check_constructor(std::uint32_t call, TypeId type, bool inferred_element, std::string_view name);
    bool check_bitcast(std::uint32_t call);
    bool check_signature(std::uint32_t call, std::uint8_t sig, std::string_view name);
    bool check_texture_call(std::uint32_t call, std::string_view name);
    TypeId compare_exchange_result(TypeId element);

    // ---- statements (check_stmt.cpp) ----
    bool check_function(std::uint32_t function);
    // Behaviours of statements: bit set of Next, Return, Break, Continue.
    bool check_stmt(std::uint32_t stmt, std::uint8_t& behaviour);
    bool check_statements(ListRef list, std::uint8_t& behaviour);
    bool check_decl(std::uint32_t decl);
    bool check_assignment(const Stmt& stmt);
    bool check_condition(std::uint32_t expr_id, std::string_view what);
    bool check_switch(const Stmt& stmt, std::uint8_t& behaviour);
    const FunctionInfo* function_signature(std::uint32_t function);
    bool is_entry_point(const Function& function) const;

    // ---- entry points (check_entry.cpp) ----
    bool check_entry_interfaces();
    bool check_entry_reach();
    bool flatten_io(std::uint32_t function, EntryPoint& entry);
    bool io_var(ListRef attributes, Span name, TypeId type, std::uint32_t param, std::uint32_t member, bool output, EntryPoint& entry);
    bool check_reach(EntryPoint& entry);

    // ---- concrete types at each use (concretize.cpp) ----
    bool concretize_module();
    void concretize_stmt(std::uint32_t stmt);
    void concretize_expr(std::uint32_t id, TypeId target);
    // Visits an operand that takes `scalar` as its element when it is abstract.
    void concretize_operand(std::uint32_t id, TypeId scalar);
    void concretize_call(std::uint32_t id, TypeId type);
    // The type with its scalars replaced (through vectors, matrices and arrays).
    TypeId replace_scalar(TypeId type, TypeId scalar);

    // ---- locals ----
    struct Local {
        std::string_view name;
        Resolved kind = Resolved::Local;
        std::uint32_t index = kNone;  // decl or param index
        TypeId type = 0;
        bool reference = false;       // `var`
        bool is_const = false;
        std::optional<ConstValue> value;
        std::uint32_t shadowed = kNone;
    };
    void push_scope() { scope_marks_.push_back(locals_.size()); }
    void pop_scope();
    bool declare_local(Span name, Local local);
    const Local* find_local(std::string_view name) const;

    // ---- per-function use of globals and stage-bound calls ----
    struct Use {
        std::uint32_t target;  // a global, a function, or a Builtin
        Span span;
    };
    struct FunctionUses {
        std::vector<Use> globals;
        std::vector<Use> calls;
        std::vector<Use> stage_builtins;
        bool checked = false;
    };
    std::vector<FunctionUses> uses_;
    std::uint32_t current_function_ = kNone;
    TypeId return_type_ = 0;
    unsigned loop_depth_ = 0;
    unsigned switch_depth_ = 0;
    bool in_continuing_ = false;

    std::vector<std::uint8_t> signature_state_;   // 0 unresolved, 1 in progress, 2 done
    std::vector<std::uint32_t> global_of_decl_;  // decl -> index in m_.globals, kNone for locals
    TypeId compare_exchange_result_ = kNone;    // the result struct of atomicCompareExchangeWeak, made once
    bool clip_distances_enabled_ = false;

private:
    bool collect_module_names();
    bool check_directives();
    bool check_global_decl(std::uint32_t decl);
    std::optional<TypeId> resolve_struct(std::uint32_t index);
    std::optional<TypeId> resolve_alias(std::uint32_t index);
    std::optional<TypeId> resolve_predeclared_type(const Expr& type_expr, std::string_view name);

    TypedModule m_;
    std::optional<Diagnostic> error_;
    std::unordered_map<std::string_view, ModuleName> names_;
    std::vector<std::uint8_t> struct_state_, alias_state_, decl_state_;  // 0 unresolved, 1 in progress, 2 done
    std::vector<TypeId> struct_types_, alias_types_;
    std::vector<Local> locals_;
    std::vector<std::size_t> scope_marks_;
    std::unordered_map<std::string_view, std::uint32_t> local_names_;
};

}  // namespace vantorel::wgsl
