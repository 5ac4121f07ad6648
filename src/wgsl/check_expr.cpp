// Expressions: literals, names, operators with WGSL's conversion of abstract
// operands, indexing, members and swizzles, and constant folding of scalars.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "wgsl/checker.hpp"

namespace vantorel::wgsl {
namespace {

using Int = __int128;

// The five arithmetic operators. In operator_type only these may mix a vector with a scalar or
// take matrix operands, and fold_binary folds each of them.
bool is_arithmetic(Tok op) {
    return op == Tok::Plus || op == Tok::Minus || op == Tok::Star || op == Tok::Slash || op == Tok::Percent;
}
// Ordering and equality operators yield bool, or a bool vector of the operands' shape, in
// operator_type.
bool is_ordering(Tok op) { return op == Tok::Less || op == Tok::LessEqual || op == Tok::Greater || op == Tok::GreaterEqual; }
bool is_equality(Tok op) { return op == Tok::EqualEqual || op == Tok::NotEqual; }
// Bitwise operators accept integer operands, and & and | also accept bool.
bool is_bitwise(Tok op) { return op == Tok::Amp || op == Tok::Bar || op == Tok::Caret; }
// Shifts are checked apart from the other operators: the amount is converted to u32 in the left
// operand's shape rather than unified with the left operand.
bool is_shift(Tok op) { return op == Tok::ShiftLeft || op == Tok::ShiftRight; }
bool is_logical(Tok op) { return op == Tok::AndAnd || op == Tok::OrOr; }

// Renders a constant for diagnostics, with fmt printing a double in its shortest round-trip form.
// "?" covers a kind outside the enum.
std::string value_text(const ConstValue& v) {
    switch (v.kind) {
    case ConstValue::Kind::Int: return std::to_string(v.i);
    case ConstValue::Kind::Float: return fmt::format("{}", v.f);
    case ConstValue::Kind::Bool: return v.b ? "true" : "false";
    }
    return "?";
}

}  // namespace

// Checks a folded constant against the scalar of the target type, which is the element scalar for
// a vector, matrix or array. Integers must lie in i32 or u32 range, and floats bound for f32 must
// not exceed FLT_MAX in magnitude. Non-finite floats and abstract targets always pass. For
// example, 4294967296 against vec2<u32> fails because the limit is 0xffffffff.
bool Checker::value_fits(const ConstValue& value, TypeId to, Span span) {
    const TypeKind kind = types()[types().element_scalar(to)].kind;
    bool fits = true;
    if (value.kind == ConstValue::Kind::Int) {
        if (kind == TypeKind::I32) fits = value.i >= std::numeric_limits<std::int32_t>::min() && value.i <= std::numeric_limits<std::int32_t>::max();
        if (kind == TypeKind::U32) fits = value.i >= 0 && value.i <= 0xffffffffll;
    } else if (value.kind == ConstValue::Kind::Float && kind == TypeKind::F32) {
        fits = !std::isfinite(value.f) || std::fabs(value.f) <= double(FLT_MAX);
    }
    if (fits) return true;
    // Reports the scalar's name rather than the whole target type, for example "value -1 does not
    // fit in u32".
    return fail(span, fmt::format("value {} does not fit in {}", value_text(value), types().name(types().element_scalar(to))),
                "out of range");
}

// Tells whether a value of type from may be used as type to without an explicit conversion. That
// holds for identical types and for an abstract scalar becoming a concrete one: abstract-int to
// i32, u32, f32 or abstract-float, and abstract-float only to f32. The same rule applies
// element-wise through vectors, matrices and arrays of the same shape. Concrete scalars never
// convert to one another here.
bool Checker::convertible(TypeId from, TypeId to) {
    if (from == to) return true;
    const Type f = types()[from];
    const Type t = types()[to];
    switch (f.kind) {
    case TypeKind::AbstractInt:
        return t.kind == TypeKind::I32 || t.kind == TypeKind::U32 || t.kind == TypeKind::F32 || t.kind == TypeKind::AbstractFloat;
    case TypeKind::AbstractFloat:
        return t.kind == TypeKind::F32;
    case TypeKind::Vector:
        // The shape must match exactly, so vec3<abstract-int> converts to vec3<f32> but not to
        // vec2<f32>.
        return t.kind == TypeKind::Vector && t.size == f.size && convertible(f.element, t.element);
    case TypeKind::Matrix:
        return t.kind == TypeKind::Matrix && t.size == f.size && t.rows == f.rows && convertible(f.element, t.element);
    case TypeKind::Array:
        // Counts must match, so a runtime-sized array (count 0) converts only to another
        // runtime-sized array.
        return t.kind == TypeKind::Array && t.count == f.count && convertible(f.element, t.element);
    default:
        return false;
    }
}

// Finds the common type two operands are converted to. The result is a if a equals b, b if a
// converts into b, and otherwise a if b converts into a. Failing those, a's shape with an
// abstract-float or concrete scalar is tried as a target for both. Returns nothing when no common
// type exists, for example i32 with u32.
std::optional<TypeId> Checker::unify(TypeId a, TypeId b) {
    if (a == b) return a;
    if (convertible(a, b)) return b;
    if (convertible(b, a)) return a;
    // abstract-int with a vector of abstract-float and the like: both to the float form.
    const TypeId fa = types().with_scalar(a, types().is_abstract(a) ? types().abstract_float() : types().element_scalar(a));
    if (convertible(b, fa) && convertible(a, fa)) return fa;
    return std::nullopt;
}

// Needs expression id to have been checked already. Checks that its type converts to the target
// and, when it has a folded value, that the value fits the target's scalar range. A constant
// 5000000000 where i32 is expected converts by type but fails the range check. The what text names
// the expression in the message.
bool Checker::expect_convertible(std::uint32_t id, TypeId to, Span span, std::string_view what) {
    const ExprInfo& e = info(id);
    if (!convertible(e.type, to))
        return fail(span, fmt::format("{} has type {}, expected {}", what, types().name(e.type), types().name(to)),
                    fmt::format("expected {}", types().name(to)));
    if (e.value) return value_fits(*e.value, to, span);
    return true;
}

// Like check_expr, but an expression of void type is an error, reported as a call with no value.
bool Checker::check_value(std::uint32_t id) {
    if (!check_expr(id)) return false;
    const ExprInfo& e = info(id);
    if (e.type == types().void_type()) return fail(expr(id).span, "this call has no value", "returns nothing");
    return true;
}

namespace {

struct Literal {
    std::optional<ConstValue> value;
    TypeId type = 0;
    std::string error;
};

}  // namespace

// Type-checks expression id and fills its ExprInfo. That record holds the type, whether it is a
// reference together with its address space and access, whether it is constant, and its folded
// value when known. Operands are checked recursively before their parent reads their info. Returns
// false after recording a diagnostic; once any check has failed, later calls stop at once.
bool Checker::check_expr(std::uint32_t id) {
    if (failed()) return false;
    const Expr& e = expr(id);
    ExprInfo& out = info(id);
    // Starts from a blank result so fields a case does not set keep their defaults.
    out = ExprInfo{};
    switch (e.kind) {
    case ExprKind::BoolLiteral:
        out.type = types().bool_type();
        out.is_const = true;
        out.value = ConstValue{ConstValue::Kind::Bool, 0, 0, e.op == Tok::Ident};
        return true;

    case ExprKind::IntLiteral: {
        std::string_view t = text(e.span);
        TypeId type = types().abstract_int();
        std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max());
        // A suffix i or u selects i32 or u32 and that type's maximum. An unsuffixed literal is
        // abstract-int and may reach INT64_MAX.
        if (t.back() == 'i' || t.back() == 'u') {
            type = t.back() == 'i' ? types().i32() : types().u32();
            limit = t.back() == 'i' ? 0x7fffffffu : 0xffffffffu;
            t.remove_suffix(1);
        }
        // A second character x or X marks hexadecimal, and the two-character prefix is dropped
        // before the digits are read.
        const bool hex = t.size() > 1 && (t[1] == 'x' || t[1] == 'X');
        if (hex) t.remove_prefix(2);
        std::uint64_t value = 0;
        bool overflow = false;
        for (char c : t) {
            // Characters above '9' are hex letters. OR-ing 0x20 lowercases them, so F and f both
            // give 15; 0x1F reads 1 then 15, giving 31.
            const unsigned digit = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
            const unsigned radix = hex ? 16 : 10;
            // Flags overflow before the multiply-add would exceed 64 bits. The loop carries on,
            // but the flag makes the literal fail below.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / radix) overflow = true;
            value = value * radix + digit;
        }
        // Fails both on 64-bit overflow and on exceeding the suffix's limit, for example
        // 4294967296u.
        if (overflow || value > limit)
            return fail(e.span, fmt::format("value {} does not fit in {}", text(e.span), types().name(type)), "out of range");
        out.type = type;
        out.is_const = true;
        out.value = ConstValue{ConstValue::Kind::Int, std::int64_t(value), 0, false};
        return true;
    }

    case ExprKind::FloatLiteral: {
        std::string t(text(e.span));
        TypeId type = types().abstract_float();
        const bool hex = t.size() > 1 && (t[1] == 'x' || t[1] == 'X');
        // An h suffix (f16) is refused. A trailing f marks f32, except in a hex literal without a
        // p exponent, where f is a hex digit: the f in 0x1p4f is a suffix, but in 0x1f it is part
        // of the number.
        if (t.back() == 'h') return fail(e.span, "f16 is not supported", "not supported");
        if (t.back() == 'f' && !(hex && t.find_first_of("pP") == std::string::npos)) {
            type = types().f32();
            t.pop_back();
        }
        errno = 0;
        // strtod reads decimal and hexadecimal floating forms alike. An infinite result, or an f32
        // literal beyond FLT_MAX, is out of range.
        const double value = std::strtod(t.c_str(), nullptr);
        if (!std::isfinite(value) || (type == types().f32() && std::fabs(value) > double(FLT_MAX)))
            return fail(e.span, fmt::format("value {} does not fit in {}", text(e.span), types().name(type)), "out of range");
        out.type = type;
        out.is_const = true;
        out.value = ConstValue{ConstValue::Kind::Float, 0, value, false};
        return true;
    }

    // Parentheses are transparent: the inner result, including reference status and folded value,
    // is copied up.
    case ExprKind::Paren:
        if (!check_expr(e.a)) return false;
        out = info(e.a);
        return true;

    // A name with template arguments is refused as a value. Locals are searched first, so they
    // shadow module-scope names; among module names, only declarations recorded as NameKind::Var
    // are values.
    case ExprKind::Ident: {
        const std::string_view name = text(e.name);
        if (e.list.count) return fail(e.name, fmt::format("'{}' is not a value", name), "not a value");
        if (const Local* local = find_local(name)) {
            out.type = local->type;
            out.reference = local->reference;
            out.resolved = local->kind;
            out.target = local->index;
            out.is_const = local->is_const;
            out.value = local->value;
            return true;
        }
        const ModuleName* declared = module_name(name);
        if (!declared) return fail(e.name, fmt::format("unknown identifier '{}'", name), "not declared");
        if (declared->kind == NameKind::Function)
            return fail(e.name, fmt::format("function '{}' is not a value", name), "not a value");
        if (declared->kind != NameKind::Var) return fail(e.name, fmt::format("type '{}' is not a value", name), "not a value");
        // Resolving the declaration's type checks that global first if it has not been checked
        // yet, so a global used before its textual declaration still gets a type.
        const auto type = global_decl_type(declared->index);
        if (!type) return false;
        const VarDecl& decl = tree().decls[declared->index];
        out.type = *type;
        out.resolved = Resolved::Global;
        out.target = declared->index;
        // A const carries its initializer's folded value and is not a reference.
        if (decl.kind == DeclKind::Const) {
            out.is_const = true;
            out.value = info(decl.init).value;
            return true;
        }
        const GlobalVar& global = m_.globals[global_of_decl_[declared->index]];
        // Handle-space globals such as textures and samplers are values, not references, so '&'
        // cannot be applied to them.
        out.reference = global.space != AddressSpace::Handle;
        out.space = global.space;
        out.access = global.access;
        // Records in uses_ which global each function body touches, together with the use site.
        // Uses outside any function are not recorded.
        if (current_function_ != kNone) uses_[current_function_].globals.push_back(Use{global_of_decl_[declared->index], e.name});
        return true;
    }

    case ExprKind::Unary: {
        if (!check_expr(e.a)) return false;
        const ExprInfo operand = info(e.a);
        const TypeId scalar = types().element_scalar(operand.type);
        const TypeKind kind = types()[scalar].kind;
        const std::string_view op_text = token_kind_text(e.op);
        const auto refuse = [&] {
            return fail(e.name, fmt::format("operator {} cannot be applied to {}", op_text, types().name(operand.type)), "wrong operand type");
        };
        // A void operand, such as a call with no value, is refused before any operator rule.
        if (operand.type == types().void_type()) return fail(expr(e.a).span, "this call has no value", "returns nothing");
        switch (e.op) {
        // Negation needs a scalar or vector of i32, f32 or an abstract element; u32 and bool are
        // refused.
        case Tok::Minus:
            if (!(types()[operand.type].kind == TypeKind::Vector || types().is_scalar(operand.type)) ||
                (kind != TypeKind::I32 && kind != TypeKind::F32 && kind != TypeKind::AbstractInt && kind != TypeKind::AbstractFloat))
                return refuse();
            out.type = operand.type;
            out.is_const = operand.is_const;
            if (operand.value) {
                ConstValue v = *operand.value;
                if (v.kind == ConstValue::Kind::Int) {
                    // INT64_MIN has no positive counterpart in 64 bits, so it is refused before
                    // negating. Other results are checked against the operand type: negating a
                    // folded i32 value -2147483648 gives 2147483648, which does not fit i32.
                    if (v.i == std::numeric_limits<std::int64_t>::min()) return fail(e.span, "negation overflows", "overflow");
                    v.i = -v.i;
                    if (!value_fits(v, operand.type, e.span)) return false;
                } else {
                    v.f = -v.f;
                }
                out.value = v;
            }
            return true;
        case Tok::Bang:
            // Logical not needs a bool scalar or vector.
            if (kind != TypeKind::Bool || types()[operand.type].kind == TypeKind::Matrix) return refuse();
            out.type = operand.type;
            out.is_const = operand.is_const;
            if (operand.value) out.value = ConstValue{ConstValue::Kind::Bool, 0, 0, !operand.value->b};
            return true;
        case Tok::Tilde:
            if (!types().is_integer_scalar(scalar) || types()[operand.type].kind == TypeKind::Matrix) return refuse();
            out.type = operand.type;
            out.is_const = operand.is_const;
            if (operand.value) {
                ConstValue v = *operand.value;
                // For u32 the complement stays within 32 bits, so ~0u folds to 4294967295. For i32
                // and abstract-int the 64-bit complement gives the signed result, so ~5 is -6.
                v.i = kind == TypeKind::U32 ? std::int64_t(~std::uint32_t(v.i)) : ~v.i;
                out.value = v;
            }
            return true;
        case Tok::Amp:
            // Address-of needs a reference, and the pointer takes the reference's address space
            // and access mode.
            if (!operand.reference)
                return fail(e.name, "'&' needs a reference to a variable", "not a reference");
            out.type = types().pointer(operand.space, operand.type, operand.access);
            return true;
        case Tok::Star: {
            const Type pointer = types()[operand.type];
            // Dereference needs a pointer value, not a reference to a pointer. The result is a
            // reference in the pointer's address space with its access mode.
            if (pointer.kind != TypeKind::Pointer || operand.reference) return refuse();
            out.type = pointer.element;
            out.reference = true;
            out.space = pointer.space;
            out.access = pointer.access;
            return true;
        }
        default:
            return refuse();
        }
    }

    case ExprKind::Binary:
        return check_binary(id);

    case ExprKind::Index: {
        // The base may be a reference or a value, but the index must be a value.
        if (!check_expr(e.a)) return false;
        if (!check_value(e.b)) return false;
        const ExprInfo base = info(e.a);
        const ExprInfo index = info(e.b);
        const Type t = types()[base.type];
        TypeId element;
        std::uint32_t bound;
        switch (t.kind) {
        case TypeKind::Vector: element = t.element; bound = t.size; break;
        // Indexing a matrix gives a column: a vector with the matrix's row count. A mat4x3 column
        // is a vec3, and there are 4 valid indices.
        case TypeKind::Matrix: element = types().vector(t.rows, t.element); bound = t.size; break;
        // A runtime-sized array has count 0, which the bound check below treats as unbounded.
        case TypeKind::Array: element = t.element; bound = t.count; break;
        default: return fail(expr(e.a).span, fmt::format("{} cannot be indexed", types().name(base.type)), "not indexable");
        }
        if (!types().is_integer_scalar(index.type))
            return fail(expr(e.b).span, fmt::format("an index must be i32 or u32, found {}", types().name(index.type)), "not an integer");
        // A negative constant index is always refused, and a non-negative one is checked against a
        // known bound. Index 3 on a vec3 fails, while any non-negative index on a runtime-sized
        // array passes.
        if (index.value && (index.value->i < 0 || (bound && std::uint64_t(index.value->i) >= bound)))
            return fail(expr(e.b).span, fmt::format("index {} is out of bounds for {}", index.value->i, types().name(base.type)),
                        "out of bounds");
        // Indexing a value (not a reference) with a non-constant index concretizes the element
        // type, so an abstract constant array indexed at run time yields concrete elements. A
        // reference base or a constant index keeps the element type as it is.
        out.type = base.reference || index.is_const ? element : types().concretize(element);
        out.reference = base.reference;
        out.space = base.space;
        out.access = base.access;
        // The result is constant only when both base and index are.
        out.is_const = base.is_const && index.is_const;
        return true;
    }

    case ExprKind::Member: {
        if (!check_expr(e.a)) return false;
        const ExprInfo base = info(e.a);
        const Type t = types()[base.type];
        const std::string_view name = text(e.name);
        // Struct members are looked up by name, and the member inherits the base's reference
        // status, address space and access.
        if (t.kind == TypeKind::Struct) {
            for (const StructMember& member : types().structure(base.type).members) {
                if (member.name != name) continue;
                out.type = member.type;
                out.reference = base.reference;
                out.space = base.space;
                out.access = base.access;
                out.is_const = base.is_const;
                return true;
            }
            return fail(e.name, fmt::format("{} has no member '{}'", types().name(base.type), name), "unknown member");
        }
        if (t.kind == TypeKind::Vector) {
            // Swizzle letters all come from one set, xyzw or rgba, chosen by the first letter.
            static constexpr std::string_view kSets[] = {"xyzw", "rgba"};
            // The length must be 1 to 4, and every letter must be in the chosen set and address a
            // component the vector has. .xz on a vec2 fails because z is index 2; .xg fails
            // because g is not in xyzw.
            bool valid = name.size() >= 1 && name.size() <= 4;
            for (std::string_view set : kSets) {
                if (set.find(name[0]) == std::string_view::npos) continue;
                for (char c : name) {
                    const std::size_t at = set.find(c);
                    if (at == std::string_view::npos || at >= t.size) valid = false;
                }
            }
            // A first letter in neither set skips both loops and leaves valid unchanged, so it is
            // refused here.
            if (valid && kSets[0].find(name[0]) == std::string_view::npos && kSets[1].find(name[0]) == std::string_view::npos) valid = false;
            if (!valid) return fail(e.name, fmt::format("invalid swizzle '{}' for {}", name, types().name(base.type)), "invalid swizzle");
            out.is_const = base.is_const;
            // A single component stays a reference and can be assigned through. A multi-letter
            // swizzle yields a new vector value of that length.
            if (name.size() == 1) {
                out.type = t.element;
                out.reference = base.reference;
                out.space = base.space;
                out.access = base.access;
            } else {
                out.type = types().vector(std::uint8_t(name.size()), t.element);
            }
            return true;
        }
        return fail(e.name, fmt::format("{} has no member '{}'", types().name(base.type), name), "unknown member");
    }

    case ExprKind::Call:
        return check_call(id);
    }
    // Reached only for an expression kind the switch does not handle.
    return fail(e.span, "unexpected expression", "");
}

// Checks both operands as values, then asks operator_type for the result type and the type the
// operands are converted to. The result is constant when both operands are. It is folded only when
// both have values and the result is a scalar, so vector operations carry no folded value.
bool Checker::check_binary(std::uint32_t id) {
    const Expr& e = expr(id);
    if (!check_value(e.a) || !check_value(e.b)) return false;
    TypeId operand = 0;
    const auto result = operator_type(e.op, e.name, e.a, e.b, operand);
    if (!result) return false;
    const ExprInfo& lhs = info(e.a);
    const ExprInfo& rhs = info(e.b);
    ExprInfo& out = info(id);
    out.type = *result;
    out.is_const = lhs.is_const && rhs.is_const;
    if (lhs.value && rhs.value && types().is_scalar(*result)) return fold_binary(id, *lhs.value, *rhs.value, operand);
    return true;
}

// Computes the type of a op b from the already-checked operands a and b, and sets operand to the
// type both are converted to before the operation. For shifts, operand is the left operand's type.
// Returns nothing after reporting an error, and finally checks constant operands against operand.
std::optional<TypeId> Checker::operator_type(Tok op, Span op_span, std::uint32_t a, std::uint32_t b, TypeId& operand) {
    const ExprInfo lhs = info(a);
    const ExprInfo rhs = info(b);
    const auto refuse = [&]() -> std::optional<TypeId> {
        fail(op_span, fmt::format("operator {} cannot be applied to {} and {}", token_kind_text(op), types().name(lhs.type),
                                        types().name(rhs.type)),
                    "wrong operand types");
        return std::nullopt;
    };
    const Type lt = types()[lhs.type];
    const Type rt = types()[rhs.type];
    TypeId result = 0;
    if (is_logical(op)) {
        // && and || take bool scalars only, not vectors.
        if (!types().is_scalar(lhs.type) || !types().is_scalar(rhs.type) || lt.kind != TypeKind::Bool || rt.kind != TypeKind::Bool)
            return refuse();
        result = operand = types().bool_type();
    } else if (is_shift(op)) {
        // The left side of a shift must be an integer scalar or vector. The amount must convert to
        // u32 of the same shape, as in vec3<i32> << vec3<u32>. Two abstract operands with an
        // abstract-int amount are also accepted.
        const TypeId ls = types().element_scalar(lhs.type);
        if (!types().is_integer_scalar(ls) || lt.kind == TypeKind::Matrix) return refuse();
        const TypeId amount = types().with_scalar(lhs.type, types().u32());
        if (!convertible(rhs.type, amount) && !(types().is_abstract(lhs.type) && types().is_abstract(rhs.type) &&
                                                types()[types().element_scalar(rhs.type)].kind == TypeKind::AbstractInt))
            return refuse();
        // A constant amount for a concrete left operand must lie in 0..31. Abstract left operands
        // are range-checked during folding, against 64 bits.
        if (rhs.value && !types().is_abstract(lhs.type) && (rhs.value->i < 0 || rhs.value->i >= 32))
        {
            fail(expr(b).span, fmt::format("shift by {} is not less than the bit width 32", rhs.value->i), "too large");
            return std::nullopt;
        }
        result = lhs.type;
        // The constant amount must also fit u32.
        if (rhs.value && !value_fits(*rhs.value, amount, expr(b).span)) return std::nullopt;
        operand = lhs.type;
    } else if (op == Tok::Star && (lt.kind == TypeKind::Matrix || rt.kind == TypeKind::Matrix)) {
        // Matrix products need a float element unified from both sides' scalars.
        const auto element = unify(types().element_scalar(lhs.type), types().element_scalar(rhs.type));
        if (!element || !types().is_float_scalar(*element)) return refuse();
        // For matrix times matrix, the left's column count must equal the right's row count. The
        // result keeps the left's rows and takes the right's columns, so mat2x3 * mat4x2 gives
        // mat4x3.
        if (lt.kind == TypeKind::Matrix && rt.kind == TypeKind::Matrix) {
            if (lt.size != rt.rows) return refuse();
            Type m = lt;
            m.size = rt.size;
            m.element = *element;
            result = types().intern(m);
        } else if (lt.kind == TypeKind::Matrix && rt.kind == TypeKind::Vector) {
            // For matrix times vector, the vector length must equal the column count, and the
            // result has one component per row; mat3x2 * vec3 gives vec2.
            if (rt.size != lt.size) return refuse();
            result = types().vector(lt.rows, *element);
        } else if (lt.kind == TypeKind::Vector && rt.kind == TypeKind::Matrix) {
            // For vector times matrix, the vector length must equal the row count, and the result
            // has one component per column.
            if (lt.size != rt.rows) return refuse();
            result = types().vector(rt.size, *element);
        } else if (types().is_scalar(lhs.type) || types().is_scalar(rhs.type)) {
            // A scalar times a matrix, in either order, keeps the matrix shape with the unified
            // element.
            result = types().with_scalar(lt.kind == TypeKind::Matrix ? lhs.type : rhs.type, *element);
        } else {
            return refuse();
        }
        operand = *element;
    } else {
        // Scalars and vectors; arithmetic may mix a vector with a scalar.
        const bool l_ok = types().is_scalar(lhs.type) || lt.kind == TypeKind::Vector || (lt.kind == TypeKind::Matrix && is_arithmetic(op));
        const bool r_ok = types().is_scalar(rhs.type) || rt.kind == TypeKind::Vector || (rt.kind == TypeKind::Matrix && is_arithmetic(op));
        if (!l_ok || !r_ok) return refuse();
        std::optional<TypeId> common;
        // Arithmetic mixing a vector with a scalar unifies the scalar with the vector's element
        // and widens the result to the vector, so vec3<f32> * 2 gives vec3<f32>.
        if (is_arithmetic(op) && lt.kind == TypeKind::Vector && types().is_scalar(rhs.type)) {
            const auto element = unify(lt.element, rhs.type);
            if (element) common = types().vector(lt.size, *element);
        } else if (is_arithmetic(op) && rt.kind == TypeKind::Vector && types().is_scalar(lhs.type)) {
            const auto element = unify(lhs.type, rt.element);
            if (element) common = types().vector(rt.size, *element);
        } else {
            // Otherwise both sides need a common type, so vectors must have equal length.
            common = unify(lhs.type, rhs.type);
        }
        if (!common) return refuse();
        const TypeKind scalar = types()[types().element_scalar(*common)].kind;
        const bool numeric = scalar != TypeKind::Bool;
        if (is_arithmetic(op) && !numeric) return refuse();
        // Matrices reach this branch only for +, -, / and %, since * is handled above. Only + and
        // - pass, and a matrix never unifies with a scalar.
        if (types()[*common].kind == TypeKind::Matrix && op != Tok::Plus && op != Tok::Minus) return refuse();
        if (is_ordering(op) && !numeric) return refuse();
        // Bitwise operators need integer elements, or bool for & and |; ^ on bool is refused.
        if (is_bitwise(op) && !(types().is_integer_scalar(types().element_scalar(*common)) ||
                                (scalar == TypeKind::Bool && op != Tok::Caret)))
            return refuse();
        operand = *common;
        // Comparisons give bool in the operands' shape, so vec3<f32> < vec3<f32> gives vec3<bool>.
        result = is_ordering(op) || is_equality(op) ? types().with_scalar(*common, types().bool_type()) : *common;
    }
    // Constant operands must fit the type they convert to. In 3000000000 + 1i the operands unify
    // to i32, and 3000000000 exceeds the i32 range. Shift operands are left out because their
    // amount was checked above.
    if (lhs.value && !is_shift(op) && !value_fits(*lhs.value, operand, expr(a).span)) return std::nullopt;
    if (rhs.value && !is_shift(op) && !value_fits(*rhs.value, operand, expr(b).span)) return std::nullopt;
    return result;
}

// Folds a binary operation on two scalar constants into out.value. Float or integer arithmetic is
// chosen from the operand type's scalar. An operator with no folding rule returns true and leaves
// the result without a value. Folded results are checked against the expression's type, so an i32
// or u32 result that leaves its range fails.
bool Checker::fold_binary(std::uint32_t id, const ConstValue& a, const ConstValue& b, TypeId operand) {
    const Expr& e = expr(id);
    ExprInfo& out = info(id);
    const Tok op = e.op;
    const TypeKind kind = types()[types().element_scalar(operand)].kind;
    const bool as_float = kind == TypeKind::F32 || kind == TypeKind::AbstractFloat;
    // Integer constants compared or combined under a float operand type are read as doubles, so 1
    // + 0.5 folds as 1.0 + 0.5.
    const auto as_double = [](const ConstValue& v) { return v.kind == ConstValue::Kind::Float ? v.f : double(v.i); };
    if (a.kind == ConstValue::Kind::Bool) {
        bool r = false;
        switch (op) {
        // For bools, & and && fold alike, as do | and ||.
        case Tok::AndAnd: case Tok::Amp: r = a.b && b.b; break;
        case Tok::OrOr: case Tok::Bar: r = a.b || b.b; break;
        case Tok::EqualEqual: r = a.b == b.b; break;
        case Tok::NotEqual: r = a.b != b.b; break;
        default: return true;
        }
        out.value = ConstValue{ConstValue::Kind::Bool, 0, 0, r};
        return true;
    }
    if (is_ordering(op) || is_equality(op)) {
        const double x = as_double(a), y = as_double(b);
        bool r = false;
        if (as_float) {
            r = op == Tok::Less ? x < y : op == Tok::LessEqual ? x <= y : op == Tok::Greater ? x > y : op == Tok::GreaterEqual ? x >= y
                : op == Tok::EqualEqual ? x == y : x != y;
        } else {
            // Integer comparisons use the 64-bit values directly, for i32, u32 and abstract-int
            // alike.
            const std::int64_t p = a.i, q = b.i;
            r = op == Tok::Less ? p < q : op == Tok::LessEqual ? p <= q : op == Tok::Greater ? p > q : op == Tok::GreaterEqual ? p >= q
                : op == Tok::EqualEqual ? p == q : p != q;
        }
        out.value = ConstValue{ConstValue::Kind::Bool, 0, 0, r};
        return true;
    }
    if (as_float) {
        const double x = as_double(a), y = as_double(b);
        double r = 0;
        switch (op) {
        case Tok::Plus: r = x + y; break;
        case Tok::Minus: r = x - y; break;
        case Tok::Star: r = x * y; break;
        // Float division by zero gives an infinity or NaN, and fmod with a zero divisor gives NaN;
        // both are rejected just below.
        case Tok::Slash: r = x / y; break;
        case Tok::Percent: r = std::fmod(x, y); break;
        default: return true;
        }
        if (!std::isfinite(r)) return fail(e.name, "this constant operation has no finite result", "not finite");
        out.value = ConstValue{ConstValue::Kind::Float, 0, r, false};
        // An f32 result above FLT_MAX in magnitude fails the range check, for example 3e38f *
        // 2.0f.
        return value_fits(*out.value, info(id).type, e.name);
    }
    // Integer folding works in 128 bits so a 64-bit overflow is seen as an out-of-range value
    // rather than wrapping. INT64_MAX + 1 is computed exactly and then rejected.
    const Int x = a.i, y = b.i;
    Int r = 0;
    // Shift amounts are bounded by the operand's width: 64 for abstract-int, 32 for i32 and u32.
    const int bits = kind == TypeKind::AbstractInt ? 64 : 32;
    switch (op) {
    case Tok::Plus: r = x + y; break;
    case Tok::Minus: r = x - y; break;
    case Tok::Star: r = x * y; break;
    case Tok::Slash: case Tok::Percent:
        if (y == 0) return fail(e.name, "division by zero in a constant expression", "divides by zero");
        // C++ division truncates toward zero, so -7 / 2 folds to -3 and -7 % 2 to -1.
        r = op == Tok::Slash ? x / y : x % y;
        break;
    case Tok::Amp: r = x & y; break;
    case Tok::Bar: r = x | y; break;
    case Tok::Caret: r = x ^ y; break;
    case Tok::ShiftLeft:
        if (y < 0 || y >= bits) return fail(expr(e.b).span, "shift amount out of range", "too large");
        // u32 keeps the low 32 bits, so 3u << 31 gives 2147483648. i32 reinterprets those 32 bits
        // as signed, so 1i << 31 gives -2147483648. Abstract-int shifts the full value and is
        // range-checked afterwards.
        r = kind == TypeKind::U32 ? Int(std::uint32_t(std::uint64_t(x) << int(y))) : kind == TypeKind::I32 ? Int(std::int32_t(std::uint32_t(std::uint64_t(x) << int(y)))) : x << int(y);
        break;
    case Tok::ShiftRight:
        if (y < 0 || y >= bits) return fail(expr(e.b).span, "shift amount out of range", "too large");
        r = x >> int(y);
        break;
    default: return true;
    }
    if (r > Int(std::numeric_limits<std::int64_t>::max()) || r < Int(std::numeric_limits<std::int64_t>::min()))
        return fail(e.name, "this constant operation overflows", "overflow");
    out.value = ConstValue{ConstValue::Kind::Int, std::int64_t(r), 0, false};
    // A u32 result below zero fails here, for example 1u - 2u giving -1.
    if (out.value->i < 0 && kind == TypeKind::U32) return fail(e.name, "this constant operation overflows u32", "overflow");
    // Other results are checked against the result type, so 2147483647i + 1i gives 2147483648,
    // which does not fit i32.
    return value_fits(*out.value, info(id).type, e.name);
}

}  // namespace vantorel::wgsl
