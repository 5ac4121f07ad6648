// The concrete type of every expression where it is used. The check gives each
// expression its own type, abstract where WGSL leaves it so; this pass walks the
// checked bodies top down and gives each expression the concrete type it
// converts to at its use: the declared type of a `let` or `var`, a parameter's
// type, the other operand's scalar, a builtin's argument type. What nothing
// constrains takes WGSL's default (i32 for abstract-int, f32 for
// abstract-float).
#include "wgsl/checker.hpp"

namespace vantorel::wgsl {

// Vectors and matrices get the new scalar through `with_scalar`, arrays are rebuilt around a
// replaced element with the same count, a bare scalar becomes `scalar`, and any other type (a
// struct, for one) comes back unchanged; so array<vec2<abstract-int>, 3> with i32 gives
// array<vec2<i32>, 3>.
TypeId Checker::replace_scalar(TypeId type, TypeId scalar) {
    const Type t = types()[type];
    switch (t.kind) {
    case TypeKind::Vector: case TypeKind::Matrix: return types().with_scalar(type, scalar);
    case TypeKind::Array: return types().array(replace_scalar(t.element, scalar), t.count);
    default: return types().is_scalar(type) ? scalar : type;
    }
}

void Checker::concretize_operand(std::uint32_t id, TypeId scalar) {
    const TypeId own = info(id).type;
    // A concrete operand keeps its own type; passing 0 still walks its subexpressions with their
    // defaults.
    if (!types().is_abstract(own)) return concretize_expr(id, 0);
    // Only one array level is looked through to find the scalar that decides whether the operand
    // can take `scalar`.
    const TypeId from = types().element_scalar(types()[own].kind == TypeKind::Array ? types()[own].element : own);
    // abstract-int takes any numeric scalar, abstract-float only f32; a bool
    // scalar (a conversion to bool) leaves the default.
    const bool takes = types().is_numeric_scalar(scalar) && !types().is_abstract(scalar) &&
                       (types()[from].kind == TypeKind::AbstractInt || types()[scalar].kind == TypeKind::F32);
    // An abstract-int operand met with u32 becomes u32; an abstract-float one met with i32 does
    // not take it and falls back to the default f32, while with f32 it takes f32.
    concretize_expr(id, takes ? replace_scalar(own, scalar) : 0);
}

void Checker::concretize_expr(std::uint32_t id, TypeId target) {
    const Expr& e = expr(id);
    ExprInfo& x = info(id);
    // A target of 0 asks for the default concretization of the expression's own type; whichever
    // type is chosen is stored in `concrete`.
    const TypeId type = target ? target : types().concretize(x.type);
    x.concrete = type;
    // This scalar, again looking through one array level, is what operands inherit when the
    // expression's value is built from theirs.
    const TypeId scalar = types().element_scalar(types()[type].kind == TypeKind::Array ? types()[type].element : type);
    switch (e.kind) {
    // Names and literals have no subexpressions, so recording their own concrete type above is all
    // they need.
    case ExprKind::Ident: case ExprKind::IntLiteral: case ExprKind::FloatLiteral: case ExprKind::BoolLiteral:
        return;
    case ExprKind::Paren:
        return concretize_expr(e.a, type);
    case ExprKind::Unary:
        // Address-of and dereference work on references and pointers, whose types do not follow
        // the result's scalar.
        if (e.op == Tok::Amp || e.op == Tok::Star) return concretize_expr(e.a, 0);
        return concretize_operand(e.a, scalar);
    case ExprKind::Binary: {
        // Logical operands are bool, so they keep their own types.
        if (e.op == Tok::AndAnd || e.op == Tok::OrOr) {
            concretize_expr(e.a, 0);
            return concretize_expr(e.b, 0);
        }
        if (e.op == Tok::ShiftLeft || e.op == Tok::ShiftRight) {
            concretize_operand(e.a, scalar);
            // The shift amount never follows the left operand: when abstract it becomes u32, so in
            // `1 << 3` the 3 is u32 while the 1 follows the result.
            return concretize_operand(e.b, types().u32());
        }
        TypeId operand = 0;
        // The operator is typed again only for the `operand` out-parameter, the type both sides
        // convert to; its returned result type is ignored.
        operator_type(e.op, e.name, e.a, e.b, operand);
        TypeId common = types().element_scalar(operand);
        // A comparison's operands are not its result: they take their own default.
        const bool comparison = types()[x.type].kind == TypeKind::Bool ||
                                (types()[x.type].kind == TypeKind::Vector && types()[x.type].element == types().bool_type());
        // For `1 < 2` the result is bool, so the abstract-int common scalar becomes i32 by
        // default; for `1 + 2` stored in a u32 `let`, it becomes the result's scalar, u32.
        if (types().is_abstract(common)) common = comparison ? types().concretize(common) : scalar;
        concretize_operand(e.a, common);
        return concretize_operand(e.b, common);
    }
    case ExprKind::Index: {
        const ExprInfo& base = info(e.a);
        // A reference base, such as a variable, is not retyped; a value base, such as a literal
        // vector, follows the result's scalar, and the index keeps its own default.
        if (base.reference) concretize_expr(e.a, 0);
        else concretize_operand(e.a, scalar);
        return concretize_expr(e.b, 0);
    }
    case ExprKind::Member:
        // Only a swizzle or member of a vector value follows the result's scalar; a member of a
        // reference or a struct keeps its own type.
        if (types()[info(e.a).type].kind == TypeKind::Vector && !info(e.a).reference) return concretize_operand(e.a, scalar);
        return concretize_expr(e.a, 0);
    case ExprKind::Call:
        return concretize_call(id, type);
    }
}

void Checker::concretize_call(std::uint32_t id, TypeId type) {
    const Expr& e = expr(id);
    const auto args = tree().items(e.list);
    const Builtin builtin = info(id).builtin;
    // `type` is the call's concrete type chosen by the caller; `each` clamps its range to the
    // arguments present.
    const TypeId scalar = types().element_scalar(types()[type].kind == TypeKind::Array ? types()[type].element : type);
    const auto each = [&](std::size_t from, std::size_t to, TypeId s) {
        for (std::size_t i = from; i < to && i < args.size(); ++i) concretize_operand(args[i], s);
    };
    switch (builtin) {
    case Builtin::UserFunction: {
        const FunctionInfo& callee = m_.functions[info(id).target];
        // Each argument takes the callee's parameter type at the same position.
        for (std::size_t i = 0; i < args.size(); ++i) concretize_expr(args[i], callee.params[i]);
        return;
    }
    case Builtin::Construct: {
        const Type t = types()[type];
        // Array constructors give every argument the element type, struct constructors give each
        // argument the member type at its position, and vector, matrix or scalar constructors hand
        // their scalar to each argument.
        if (t.kind == TypeKind::Array) {
            for (std::uint32_t arg : args) concretize_expr(arg, t.element);
        } else if (t.kind == TypeKind::Struct) {
            const StructType& s = types().structure(type);
            for (std::size_t i = 0; i < args.size(); ++i) concretize_expr(args[i], s.members[i].type);
        } else {
            each(0, args.size(), scalar);
        }
        return;
    }
    case Builtin::Convert:
        return each(0, args.size(), scalar);
    case Builtin::Bitcast:
        // A bitcast argument does not follow the result, since its bits are reinterpreted rather
        // than converted.
        return concretize_expr(args[0], 0);
    case Builtin::Length: case Builtin::Distance: case Builtin::Dot:
        // These return a scalar, so `type` is itself the scalar the vector arguments take.
        return each(0, args.size(), type);
    case Builtin::Select:
        each(0, 2, scalar);
        // The third argument is the bool condition and keeps its own type.
        return concretize_expr(args[2], 0);
    case Builtin::ExtractBits:
        each(0, 1, scalar);
        // `extractBits` and `insertBits` take their offset and count as u32, while the value
        // arguments follow the result.
        return each(1, 3, types().u32());
    case Builtin::InsertBits:
        each(0, 2, scalar);
        return each(2, 4, types().u32());
    case Builtin::Pack2x16float: case Builtin::Pack4x8unorm:
        return each(0, 1, types().f32());
    case Builtin::Unpack2x16float: case Builtin::Unpack4x8unorm:
        return each(0, 1, types().u32());
    // These arguments are bools or pointers, which take nothing from the result.
    case Builtin::All: case Builtin::Any: case Builtin::ArrayLength: case Builtin::SubgroupAll: case Builtin::SubgroupAny:
    case Builtin::SubgroupBallot:
        for (std::uint32_t arg : args) concretize_expr(arg, 0);
        return;
    case Builtin::AtomicLoad: case Builtin::AtomicStore: case Builtin::AtomicAdd: case Builtin::AtomicSub: case Builtin::AtomicMax:
    case Builtin::AtomicMin: case Builtin::AtomicAnd: case Builtin::AtomicOr: case Builtin::AtomicXor: case Builtin::AtomicExchange:
    case Builtin::AtomicCompareExchangeWeak: {
        concretize_expr(args[0], 0);
        // Two element steps from the pointer's type reach the atomic's scalar, which the stored,
        // operand and comparison values then take.
        const TypeId element = types()[types()[info(args[0]).type].element].element;
        return each(1, args.size(), element);
    }
    case Builtin::SubgroupShuffle: case Builtin::SubgroupShuffleXor:
        each(0, 1, scalar);
        // The shuffled value follows the result; the lane argument is u32.
        return each(1, 2, types().u32());
    case Builtin::TextureSample: case Builtin::TextureSampleBias: case Builtin::TextureSampleCompare:
    case Builtin::TextureSampleCompareLevel: case Builtin::TextureSampleGrad: case Builtin::TextureSampleLevel:
    case Builtin::TextureGather: case Builtin::TextureGatherCompare: case Builtin::TextureLoad: case Builtin::TextureStore:
    case Builtin::TextureDimensions: case Builtin::TextureNumLayers: case Builtin::TextureNumLevels:
    case Builtin::TextureAtomicAdd: case Builtin::TextureAtomicMin: case Builtin::TextureAtomicMax: case Builtin::TextureAtomicAnd:
    case Builtin::TextureAtomicOr: case Builtin::TextureAtomicXor:
        // The texture check kept the type each argument converts to.
        for (std::uint32_t arg : args) concretize_expr(arg, info(arg).concrete);
        return;
    default:
        // The rest take one common type, the result's (abs, clamp, mix, ...).
        return each(0, args.size(), scalar);
    }
}

void Checker::concretize_stmt(std::uint32_t id) {
    const Stmt& stmt = tree().stmts[id];
    const auto maybe_stmt = [&](std::uint32_t s) {
        if (s != kNone) concretize_stmt(s);
    };
    switch (stmt.kind) {
    case StmtKind::Block:
        for (std::uint32_t s : tree().items(stmt.list)) concretize_stmt(s);
        return;
    case StmtKind::Decl: {
        const VarDecl& decl = tree().decls[stmt.a];
        // A `const` initializer keeps its own default; a `let` or `var` initializer takes the
        // declared type recorded for that decl.
        if (decl.init != kNone) concretize_expr(decl.init, decl.kind == DeclKind::Const ? 0 : m_.decl_types[stmt.a]);
        return;
    }
    case StmtKind::Assign: {
        // With no left side, the right side keeps its own default.
        if (stmt.a == kNone) return concretize_expr(stmt.b, 0);
        concretize_expr(stmt.a, 0);
        const TypeId target = info(stmt.a).type;
        if (stmt.op == Tok::Equal) return concretize_expr(stmt.b, target);
        if (stmt.op == Tok::ShiftLeftAssign || stmt.op == Tok::ShiftRightAssign) return concretize_operand(stmt.b, types().u32());
        // Plain `=` gives the right side the left side's type; compound shifts take a u32 amount,
        // and other compound operators take the left side's scalar.
        return concretize_operand(stmt.b, types().element_scalar(target));
    }
    case StmtKind::Increment:
        return concretize_expr(stmt.a, 0);
    case StmtKind::Call:
        return concretize_expr(stmt.a, 0);
    case StmtKind::If:
        concretize_expr(stmt.a, 0);
        concretize_stmt(stmt.b);
        return maybe_stmt(stmt.c);
    case StmtKind::Loop:
        concretize_stmt(stmt.a);
        return maybe_stmt(stmt.b);
    case StmtKind::For:
        maybe_stmt(stmt.a);
        if (stmt.b != kNone) concretize_expr(stmt.b, 0);
        maybe_stmt(stmt.c);
        return concretize_stmt(stmt.d);
    case StmtKind::While:
        concretize_expr(stmt.a, 0);
        return concretize_stmt(stmt.b);
    case StmtKind::Switch: {
        // The selector and the case values share one type.
        TypeId selector = info(stmt.a).type;
        for (std::uint32_t c : tree().items(stmt.list))
            for (std::uint32_t value : tree().items(tree().cases[c].selectors))
                if (value != kNone) selector = unify(selector, info(value).type).value_or(selector);
        selector = types().concretize(selector);
        concretize_expr(stmt.a, selector);
        for (std::uint32_t c : tree().items(stmt.list)) {
            for (std::uint32_t value : tree().items(tree().cases[c].selectors))
                if (value != kNone) concretize_expr(value, selector);
            concretize_stmt(tree().cases[c].body);
        }
        return;
    }
    case StmtKind::BreakIf:
        return concretize_expr(stmt.a, 0);
    case StmtKind::Return:
        // `return_type_` is set by `concretize_module` before each function body is walked.
        if (stmt.a != kNone) concretize_expr(stmt.a, return_type_);
        return;
    case StmtKind::Break: case StmtKind::Continue: case StmtKind::Discard: case StmtKind::ConstAssert: case StmtKind::Empty:
        return;
    }
}

bool Checker::concretize_module() {
    // Globals are walked in tree order: `var` initializers follow the same const/declared-type
    // rule as local declarations, and each function sets its result type before its body is
    // visited.
    for (const Global& global : tree().globals) {
        if (global.kind == GlobalKind::Var) {
            const VarDecl& decl = tree().decls[global.index];
            if (decl.init != kNone) concretize_expr(decl.init, decl.kind == DeclKind::Const ? 0 : m_.decl_types[global.index]);
        } else if (global.kind == GlobalKind::Function) {
            const Function& function = tree().functions[global.index];
            return_type_ = m_.functions[global.index].result;
            concretize_stmt(function.body);
        }
    }
    return !failed();
}

}  // namespace vantorel::wgsl
