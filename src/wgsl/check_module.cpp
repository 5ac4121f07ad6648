// Module scope: names, directives, attributes, types and global declarations.
#include <algorithm>

#include <fmt/format.h>

#include "wgsl/checker.hpp"
#include "wgsl/layout.hpp"
#include "wgsl/parser.hpp"

namespace vantorel::wgsl {
namespace {

// Attributes this checker understands, and those it refuses as unsupported.
constexpr std::string_view kAttributes[] = {"binding", "builtin", "compute", "fragment", "group",
                                            "interpolate", "location", "vertex", "workgroup_size"};
// Attribute names refused with a "not supported" message rather than "unknown attribute".
constexpr std::string_view kUnsupportedAttributes[] = {"align", "blend_src", "const", "diagnostic", "id",
                                                       "invariant", "must_use", "size"};
// Extensions an enable directive may name. Enabling clip_distances also sets a checker flag.
constexpr std::string_view kExtensions[] = {"clip_distances", "subgroups"};
// Extensions an enable directive names but which are refused as unsupported.
constexpr std::string_view kUnsupportedExtensions[] = {"f16", "dual_source_blending", "chromium_internal_graphite"};
// Severities a diagnostic directive may give.
constexpr std::string_view kSeverities[] = {"error", "warning", "info", "off"};

// Linear search of a fixed word table.
template <class Words>
bool contains(const Words& words, std::string_view word) {
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

struct SpaceRow {
    std::string_view name;
    AddressSpace space;
};
// Address-space words accepted in var and ptr templates; function is refused later at module
// scope.
constexpr SpaceRow kSpaces[] = {{"function", AddressSpace::Function}, {"private", AddressSpace::Private},
                                {"workgroup", AddressSpace::Workgroup}, {"uniform", AddressSpace::Uniform},
                                {"storage", AddressSpace::Storage}};

struct AccessRow {
    std::string_view name;
    Access access;
};
// Access words. The final atomic row is excluded from ptr and module-scope var lookups, which
// search up to end() - 1, so only storage texture access may name it.
constexpr AccessRow kAccesses[] = {{"read", Access::Read}, {"write", Access::Write},
                                   {"read_write", Access::ReadWrite}, {"atomic", Access::Atomic}};

struct DimRow {
    std::string_view suffix;
    TextureDim dim;
};
// Texture dimension suffixes, matched whole after the texture_, texture_storage_ or texture_depth_
// prefix.
constexpr DimRow kDims[] = {{"1d", TextureDim::D1}, {"2d", TextureDim::D2}, {"2d_array", TextureDim::D2Array},
                            {"3d", TextureDim::D3}, {"cube", TextureDim::Cube}, {"cube_array", TextureDim::CubeArray}};

std::optional<TextureDim> dim_of(std::string_view suffix) {
    for (const DimRow& row : kDims)
        if (row.suffix == suffix) return row.dim;
    return std::nullopt;
}

}  // namespace

// Maps a stage to its attribute word; a value outside the enum falls back to compute.
std::string_view stage_name(Stage stage) {
    switch (stage) {
    case Stage::Vertex: return "vertex";
    case Stage::Fragment: return "fragment";
    case Stage::Compute: return "compute";
    }
    return "compute";
}

// Sizes every per-index table from the syntax tree. State tables start at 0 (unvisited);
// resolution sets 1 while in progress and 2 when done, which is how cycles are detected.
// global_of_decl_ stays kNone for declarations that never become module variables, such as consts.
Checker::Checker(SyntaxTree tree) {
    m_.tree = std::move(tree);
    m_.exprs.resize(m_.tree.exprs.size());
    m_.decl_types.resize(m_.tree.decls.size());
    global_of_decl_.assign(m_.tree.decls.size(), kNone);
    struct_state_.assign(m_.tree.structs.size(), 0);
    struct_types_.assign(m_.tree.structs.size(), 0);
    alias_state_.assign(m_.tree.aliases.size(), 0);
    alias_types_.assign(m_.tree.aliases.size(), 0);
    decl_state_.assign(m_.tree.decls.size(), 0);
    uses_.resize(m_.tree.functions.size());
    m_.functions.resize(m_.tree.functions.size());
}

// Keeps only the first diagnostic and always returns false, so callers can return its result
// directly.
bool Checker::fail(Span span, std::string message, std::string label, std::vector<std::string> notes) {
    if (!error_) error_ = Diagnostic{std::move(message), span, std::move(label), std::move(notes)};
    return false;
}

std::variant<TypedModule, Diagnostic> Checker::run() {
    // Declarations first, then the entry points' interfaces, then function
    // bodies, then what each entry point reaches.
    const auto declarations = [&] {
        // Structs, aliases and module-scope declarations are resolved in source order. Each
        // resolver is memoised and resolves what it refers to on demand, so forward references
        // work.
        for (const Global& global : tree().globals) {
            const bool ok = global.kind == GlobalKind::Struct  ? resolve_struct(global.index).has_value()
                            : global.kind == GlobalKind::Alias ? resolve_alias(global.index).has_value()
                            : global.kind == GlobalKind::Var   ? global_decl_type(global.index).has_value()
                                                               : true;
            if (!ok) return false;
        }
        return true;
    };
    const auto bodies = [&] {
        for (const Global& global : tree().globals) {
            if (global.kind == GlobalKind::Function && !check_function(global.index)) return false;
            // A const_assert is checked as a statement, and the behaviour it reports is not used.
            if (global.kind == GlobalKind::ConstAssert) {
                std::uint8_t behaviour = 0;
                if (!check_stmt(global.index, behaviour)) return false;
            }
        }
        return true;
    };
    // The steps short-circuit, so the first one that fails stops the rest.
    const bool ok = check_directives() && collect_module_names() && declarations() && check_entry_interfaces() && bodies() &&
                    check_entry_reach() && concretize_module();
    // A recorded diagnostic is returned even if every step returned true.
    if (!ok || error_) return std::move(*error_);
    return std::move(m_);
}

bool Checker::check_directives() {
    for (const Directive& directive : tree().directives) {
        switch (directive.kind) {
        case DirectiveKind::Requires:
            return fail(directive.span, "requires directives are not supported", "not supported");
        case DirectiveKind::Diagnostic:
            // Only the first name is validated, as a severity word.
            if (!contains(kSeverities, text(directive.names[0])))
                return fail(directive.names[0], fmt::format("unknown diagnostic severity '{}'", text(directive.names[0])),
                            "expected error, warning, info or off");
            break;  // Diagnostic rules change nothing here: there is no uniformity analysis.
        case DirectiveKind::Enable:
            // Each extension named is appended to the module's enables list in order.
            for (Span name : directive.names) {
                const std::string_view word = text(name);
                if (contains(kUnsupportedExtensions, word))
                    return fail(name, fmt::format("the {} extension is not supported", word), "not supported");
                if (!contains(kExtensions, word))
                    return fail(name, fmt::format("unknown extension '{}'", word), "unknown extension");
                if (word == "clip_distances") clip_distances_enabled_ = true;
                m_.enables.emplace_back(word);
            }
            break;
        }
    }
    // Every attribute in the tree is checked by name alone here.
    for (const Attribute& attribute : tree().attributes) {
        const std::string_view name = text(attribute.name);
        if (contains(kUnsupportedAttributes, name))
            return fail(attribute.at, fmt::format("@{} is not supported", name), "not supported");
        if (!contains(kAttributes, name))
            return fail(attribute.at, fmt::format("unknown attribute '@{}'", name), "unknown attribute");
    }
    return true;
}

// Puts every named module-scope item into one namespace, so a struct and a function cannot share a
// name. The first declaration keeps the entry and the later one is reported. A const_assert has no
// name and is skipped.
bool Checker::collect_module_names() {
    const auto add = [&](Span name, NameKind kind, std::uint32_t index) {
        const std::string_view word = text(name);
        const auto [it, fresh] = names_.emplace(word, ModuleName{kind, index});
        if (!fresh) return fail(name, fmt::format("'{}' is declared more than once at module scope", word), "declared again here");
        return true;
    };
    for (const Global& global : tree().globals) {
        bool ok = true;
        switch (global.kind) {
        case GlobalKind::Var: ok = add(tree().decls[global.index].name, NameKind::Var, global.index); break;
        case GlobalKind::Function: ok = add(tree().functions[global.index].name, NameKind::Function, global.index); break;
        case GlobalKind::Struct: ok = add(tree().structs[global.index].name, NameKind::Struct, global.index); break;
        case GlobalKind::Alias: ok = add(tree().aliases[global.index].name, NameKind::Alias, global.index); break;
        case GlobalKind::ConstAssert: break;
        }
        if (!ok) return false;
    }
    return true;
}

// Predeclared types are not in this table, so a user declaration named like a predeclared type is
// found here first and takes precedence in resolve_type.
const Checker::ModuleName* Checker::module_name(std::string_view name) const {
    const auto it = names_.find(name);
    return it == names_.end() ? nullptr : &it->second;
}

// Checks an expression that must fold to an integer constant of integer type in the range
// 0..0xffffffff, as for array counts, @group and @binding. Both negative values and values beyond
// u32 are refused.
std::optional<std::uint32_t> Checker::const_integer(std::uint32_t expr_id, std::string_view what) {
    if (!check_value(expr_id)) return std::nullopt;
    const ExprInfo& e = info(expr_id);
    if (!e.value || e.value->kind != ConstValue::Kind::Int || !types().is_integer_scalar(e.type)) {
        fail(expr(expr_id).span, fmt::format("{} must be a constant integer", what), "not a constant integer");
        return std::nullopt;
    }
    if (e.value->i < 0 || e.value->i > 0xffffffffll) {
        fail(expr(expr_id).span, fmt::format("{} must not be negative", what), "negative");
        return std::nullopt;
    }
    return std::uint32_t(e.value->i);
}

// Resolves a struct declaration to a type once, returning the cached type at state 2. State 1
// means resolution is under way, so a struct reached again through its own members, as in struct S
// { s: S }, is reported as containing itself.
std::optional<TypeId> Checker::resolve_struct(std::uint32_t index) {
    if (struct_state_[index] == 2) return struct_types_[index];
    const StructDecl& decl = tree().structs[index];
    if (struct_state_[index] == 1) {
        fail(decl.name, fmt::format("struct '{}' contains itself", text(decl.name)), "recursive");
        return std::nullopt;
    }
    struct_state_[index] = 1;
    StructType type;
    type.name = std::string(text(decl.name));
    const auto members = tree().items(decl.members);
    if (members.empty()) {
        fail(decl.name, fmt::format("struct '{}' has no members", type.name), "empty");
        return std::nullopt;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member& member = tree().members[members[i]];
        const std::string_view name = text(member.name);
        for (const StructMember& earlier : type.members) {
            if (earlier.name == name) {
                fail(member.name, fmt::format("member '{}' is declared more than once", name), "declared again here");
                return std::nullopt;
            }
        }
        const auto member_type = resolve_type(member.type);
        if (!member_type) return std::nullopt;
        const Type& t = types()[*member_type];
        // A runtime-sized array (count 0) may only be the last member.
        if (t.kind == TypeKind::Array && t.count == 0 && i + 1 != members.size()) {
            fail(expr(member.type).span, "only the last member of a struct may be a runtime-sized array", "not last");
            return std::nullopt;
        }
        // A nested struct that holds a runtime-sized array must also be last.
        if (i + 1 != members.size() && types().contains_runtime_array(*member_type)) {
            fail(expr(member.type).span, "a struct with a runtime-sized array must be the last member", "not last");
            return std::nullopt;
        }
        // Pointers, textures and samplers cannot be members.
        if (t.kind == TypeKind::Pointer || t.kind == TypeKind::Texture || t.kind == TypeKind::Sampler ||
            t.kind == TypeKind::SamplerComparison) {
            fail(expr(member.type).span, fmt::format("{} cannot be a struct member", types().name(*member_type)), "not storable");
            return std::nullopt;
        }
        // Each member keeps its name span and member index; bool_member uses the span to point
        // diagnostics at the member.
        type.members.push_back(StructMember{std::string(name), *member_type, member.name, members[i]});
    }
    // The struct is added to the type table before its size is known because layout_of works on a
    // type id; the size limit is checked afterwards.
    struct_types_[index] = types().add_struct(std::move(type));
    const std::uint64_t size = layout_of(types(), struct_types_[index]).size;
    if (size > kMaxByteSize) {
        fail(decl.name, fmt::format("struct '{}' takes {} bytes, more than the {} a struct may take", text(decl.name), size, kMaxByteSize),
             "too large");
        return std::nullopt;
    }
    struct_state_[index] = 2;
    return struct_types_[index];
}

// Uses the same three-state scheme as structs, so alias A = B; alias B = A; is reported as
// referring to itself.
std::optional<TypeId> Checker::resolve_alias(std::uint32_t index) {
    if (alias_state_[index] == 2) return alias_types_[index];
    const Alias& alias = tree().aliases[index];
    if (alias_state_[index] == 1) {
        fail(alias.name, fmt::format("alias '{}' refers to itself", text(alias.name)), "recursive");
        return std::nullopt;
    }
    alias_state_[index] = 1;
    const auto type = resolve_type(alias.type);
    if (!type) return std::nullopt;
    alias_types_[index] = *type;
    alias_state_[index] = 2;
    return type;
}

// A type is written as an identifier with optional template arguments, and anything else is
// refused. Module-scope names take precedence over predeclared ones.
std::optional<TypeId> Checker::resolve_type(std::uint32_t type_expr) {
    const Expr& e = expr(type_expr);
    if (e.kind != ExprKind::Ident) {
        fail(e.span, "expected a type", "not a type");
        return std::nullopt;
    }
    const std::string_view name = text(e.name);
    if (const ModuleName* declared = module_name(name)) {
        if (e.list.count) {
            fail(e.name, fmt::format("'{}' takes no template arguments", name), "no template arguments");
            return std::nullopt;
        }
        switch (declared->kind) {
        case NameKind::Struct: return resolve_struct(declared->index);
        case NameKind::Alias: return resolve_alias(declared->index);
        default:
            fail(e.name, fmt::format("'{}' is not a type", name), "not a type");
            return std::nullopt;
        }
    }
    return resolve_predeclared_type(e, name);
}

// The predeclared types: scalars, vectors and their short names, matrices,
// arrays, atomics, pointers, samplers and textures.
std::optional<TypeId> Checker::resolve_predeclared_type(const Expr& e, std::string_view name) {
    // args are the template arguments. The lambdas report unknown names and wrong argument counts,
    // and read a plain identifier argument; word_arg gives an empty word for anything else so
    // table lookups on it fail.
    const auto args = tree().items(e.list);
    const auto unknown = [&] {
        fail(e.name, fmt::format("unknown type '{}'", name), "unknown type");
        return std::nullopt;
    };
    // arity(1, 2) on array with three arguments reports "'array' takes 1 to 2 template arguments";
    // with low and high both 1 it says "takes 1 template argument".
    const auto arity = [&](std::size_t low, std::size_t high) {
        if (args.size() >= low && args.size() <= high) return true;
        fail(e.name, fmt::format("'{}' takes {} template argument{}", name, low == high ? fmt::format("{}", low) : fmt::format("{} to {}", low, high),
                                 high == 1 ? "" : "s"),
             "wrong number of template arguments");
        return false;
    };
    const auto word_arg = [&](std::size_t i) -> std::string_view {
        const Expr& arg = expr(args[i]);
        return arg.kind == ExprKind::Ident && arg.list.count == 0 ? text(arg.name) : std::string_view();
    };
    struct ScalarRow {
        std::string_view name;
        TypeKind kind;
    };
    static constexpr ScalarRow kScalars[] = {{"bool", TypeKind::Bool}, {"i32", TypeKind::I32}, {"u32", TypeKind::U32},
                                             {"f32", TypeKind::F32}};
    for (const ScalarRow& row : kScalars) {
        if (row.name == name) {
            if (!arity(0, 0)) return std::nullopt;
            return types().scalar(row.kind);
        }
    }
    if (name == "f16" || name == "vec2h" || name == "vec3h" || name == "vec4h") {
        fail(e.name, "f16 is not supported", "not supported");
        return std::nullopt;
    }
    // vecN<T> and vecNf, vecNi, vecNu.
    if (name.size() >= 4 && name.substr(0, 3) == "vec" && name[3] >= '2' && name[3] <= '4') {
        // vec2, vec3 and vec4 take one scalar element type, while vec2f, vec3i, vec4u and the like
        // take none; any other suffix is unknown.
        const std::uint8_t size = std::uint8_t(name[3] - '0');
        if (name.size() == 4) {
            if (!arity(1, 1)) return std::nullopt;
            const auto element = resolve_type(args[0]);
            if (!element) return std::nullopt;
            if (!types().is_scalar(*element)) {
                fail(expr(args[0]).span, fmt::format("vector element must be a scalar, found {}", types().name(*element)), "not a scalar");
                return std::nullopt;
            }
            return types().vector(size, *element);
        }
        if (name.size() == 5 && !arity(0, 0)) return std::nullopt;
        if (name.size() == 5 && name[4] == 'f') return types().vector(size, types().f32());
        if (name.size() == 5 && name[4] == 'i') return types().vector(size, types().i32());
        if (name.size() == 5 && name[4] == 'u') return types().vector(size, types().u32());
        return unknown();
    }
    // matCxR<f32> and matCxRf.
    if (name.size() >= 6 && name.substr(0, 3) == "mat" && name[3] >= '2' && name[3] <= '4' && name[4] == 'x' &&
        name[5] >= '2' && name[5] <= '4' && (name.size() == 6 || (name.size() == 7 && name[6] == 'f'))) {
        // The name fixes columns (the digit before x) and rows (the digit after), so mat4x3f has 4
        // columns of vec3. Only f32 elements are allowed.
        TypeId element = types().f32();
        if (name.size() == 6) {
            if (!arity(1, 1)) return std::nullopt;
            const auto t = resolve_type(args[0]);
            if (!t) return std::nullopt;
            if (*t != types().f32()) {
                fail(expr(args[0]).span, "matrix element must be f32", "not f32");
                return std::nullopt;
            }
            element = *t;
        } else if (!arity(0, 0)) {
            return std::nullopt;
        }
        Type t;
        t.kind = TypeKind::Matrix;
        t.size = std::uint8_t(name[3] - '0');
        t.rows = std::uint8_t(name[5] - '0');
        t.element = element;
        return types().intern(t);
    }
    // array<T, N> has a fixed count of at least 1, while array<T> is runtime-sized and stored as
    // count 0. Elements may not be handles, pointers, void, or anything holding a runtime-sized
    // array.
    if (name == "array") {
        if (!arity(1, 2)) return std::nullopt;
        const auto element = resolve_type(args[0]);
        if (!element) return std::nullopt;
        const Type& et = types()[*element];
        if (et.kind == TypeKind::Texture || et.kind == TypeKind::Sampler || et.kind == TypeKind::SamplerComparison ||
            et.kind == TypeKind::Pointer || et.kind == TypeKind::Void || types().contains_runtime_array(*element)) {
            fail(expr(args[0]).span, fmt::format("{} cannot be an array element", types().name(*element)), "not an element type");
            return std::nullopt;
        }
        std::uint32_t count = 0;
        if (args.size() == 2) {
            const auto n = const_integer(args[1], "an array's element count");
            if (!n) return std::nullopt;
            if (*n == 0) {
                fail(expr(args[1]).span, "an array's element count must be at least 1", "zero");
                return std::nullopt;
            }
            count = *n;
        }
        const TypeId array = types().array(*element, count);
        // The laid-out size of the whole array must stay within kMaxByteSize.
        const std::uint64_t size = layout_of(types(), array).size;
        if (size > kMaxByteSize) {
            fail(e.span, fmt::format("{} takes {} bytes, more than the {} an array may take", types().name(array), size, kMaxByteSize),
                 "too large");
            return std::nullopt;
        }
        return array;
    }
    if (name == "atomic") {
        if (!arity(1, 1)) return std::nullopt;
        const auto element = resolve_type(args[0]);
        if (!element) return std::nullopt;
        if (*element != types().u32() && *element != types().i32()) {
            fail(expr(args[0]).span, fmt::format("atomic element must be i32 or u32, found {}", types().name(*element)), "not i32 or u32");
            return std::nullopt;
        }
        Type t;
        t.kind = TypeKind::Atomic;
        t.element = *element;
        return types().intern(t);
    }
    // Takes either ptr<space, T> or ptr<space, T, access>.
    if (name == "ptr") {
        if (!arity(2, 3)) return std::nullopt;
        const std::string_view space_word = word_arg(0);
        const auto space = std::find_if(std::begin(kSpaces), std::end(kSpaces), [&](const SpaceRow& r) { return r.name == space_word; });
        if (space == std::end(kSpaces)) {
            fail(expr(args[0]).span, fmt::format("unknown address space '{}'", space_word), "unknown address space");
            return std::nullopt;
        }
        const auto element = resolve_type(args[1]);
        if (!element) return std::nullopt;
        // The default access is read for uniform and storage, and read_write for other spaces. An
        // explicit access is allowed only for storage and can never be atomic.
        Access access = space->space == AddressSpace::Uniform ? Access::Read : Access::ReadWrite;
        if (space->space == AddressSpace::Storage) access = Access::Read;
        if (args.size() == 3) {
            const std::string_view access_word = word_arg(2);
            const auto row = std::find_if(std::begin(kAccesses), std::end(kAccesses) - 1, [&](const AccessRow& r) { return r.name == access_word; });
            if (row == std::end(kAccesses) - 1 || space->space != AddressSpace::Storage) {
                fail(expr(args[2]).span, fmt::format("access mode '{}' is not allowed here", access_word), "not allowed");
                return std::nullopt;
            }
            access = row->access;
        }
        return types().pointer(space->space, *element, access);
    }
    if (name == "sampler" || name == "sampler_comparison") {
        if (!arity(0, 0)) return std::nullopt;
        return types().scalar(name == "sampler" ? TypeKind::Sampler : TypeKind::SamplerComparison);
    }
    // texture_storage_ takes a texel format and an access mode and has no cube forms.
    // texture_depth_ takes no arguments and allows 2d, 2d_array, cube, cube_array and
    // multisampled_2d. Other textures take a sampled type of f32, i32 or u32, with multisampled_2d
    // as a variant of 2d.
    if (name.substr(0, 8) == "texture_") {
        Type t;
        t.kind = TypeKind::Texture;
        std::string_view rest = name.substr(8);
        if (rest.substr(0, 8) == "storage_") {
            const auto dim = dim_of(rest.substr(8));
            if (!dim || *dim == TextureDim::Cube || *dim == TextureDim::CubeArray) return unknown();
            if (!arity(2, 2)) return std::nullopt;
            const auto format = texel_format(word_arg(0));
            if (!format) {
                fail(expr(args[0]).span, fmt::format("unknown texel format '{}'", text(expr(args[0]).span)), "unknown texel format");
                return std::nullopt;
            }
            const std::string_view access_word = word_arg(1);
            const auto row = std::find_if(std::begin(kAccesses), std::end(kAccesses), [&](const AccessRow& r) { return r.name == access_word; });
            if (row == std::end(kAccesses)) {
                fail(expr(args[1]).span, fmt::format("unknown access mode '{}'", text(expr(args[1]).span)), "unknown access mode");
                return std::nullopt;
            }
            // Atomic access on a storage texture is allowed only with the r32uint and r32sint
            // formats.
            if (row->access == Access::Atomic && *format != TexelFormat::r32uint && *format != TexelFormat::r32sint) {
                fail(expr(args[1]).span, fmt::format("atomic access needs the r32uint or r32sint format, not {}", texel_format_name(*format)),
                     "not allowed with this format");
                return std::nullopt;
            }
            t.texture = TextureKind::Storage;
            t.dim = *dim;
            t.format = *format;
            t.access = row->access;
            return types().intern(t);
        }
        if (rest.substr(0, 6) == "depth_") {
            rest = rest.substr(6);
            t.texture = TextureKind::Depth;
            if (rest == "multisampled_2d") {
                t.texture = TextureKind::DepthMultisampled;
                rest = "2d";
            }
            const auto dim = dim_of(rest);
            if (!dim || *dim == TextureDim::D1 || *dim == TextureDim::D3) return unknown();
            if (!arity(0, 0)) return std::nullopt;
            t.dim = *dim;
            t.element = types().f32();
            return types().intern(t);
        }
        if (rest == "multisampled_2d") {
            t.texture = TextureKind::Multisampled;
            rest = "2d";
        }
        const auto dim = dim_of(rest);
        if (!dim) return unknown();
        if (!arity(1, 1)) return std::nullopt;
        const auto sampled = resolve_type(args[0]);
        if (!sampled) return std::nullopt;
        if (*sampled != types().f32() && *sampled != types().i32() && *sampled != types().u32()) {
            fail(expr(args[0]).span, fmt::format("texture sampled type must be f32, i32 or u32, found {}", types().name(*sampled)), "wrong sampled type");
            return std::nullopt;
        }
        t.dim = *dim;
        t.element = *sampled;
        return types().intern(t);
    }
    // binding_array reaches here and is refused as unsupported.
    if (name == "texture_external" || name == "binding_array") {
        fail(e.name, fmt::format("{} is not supported", name), "not supported");
        return std::nullopt;
    }
    return unknown();
}

namespace {

// Returns the first attribute in the list with the given name, or null.
const Attribute* find_attribute(const SyntaxTree& tree, ListRef list, std::string_view name) {
    for (std::uint32_t index : tree.items(list)) {
        const Attribute& attribute = tree.attributes[index];
        if (tree.slice(attribute.name) == name) return &attribute;
    }
    return nullptr;
}

// Where a type holds a bool: the innermost struct member's name, an empty span
// for a bool outside any struct, nothing when it holds none.
std::optional<Span> bool_member(const TypeTable& types, TypeId type) {
    // A bare bool yields an empty span, while vectors and arrays are searched through their
    // element. Matrices, atomics and other kinds hold no bool.
    const Type& t = types[type];
    switch (t.kind) {
    case TypeKind::Bool: return Span{};
    case TypeKind::Vector: case TypeKind::Array: return bool_member(types, t.element);
    case TypeKind::Struct:
        // A bool inside a member keeps any innermost member span already found; only the empty
        // span of a bare bool is replaced by this member's span. For struct { v: vec2<bool> } the
        // span of v is returned.
        for (const StructMember& member : types.structure(type).members)
            if (const auto inner = bool_member(types, member.type)) return inner->end ? *inner : member.span;
        return std::nullopt;
    default: return std::nullopt;
    }
}

}  // namespace

// Checks a module-scope declaration once and returns its type, using the same 0/1/2 states as
// structs. A declaration reached again while its own initializer is being checked, as in const a =
// b; const b = a;, is a cycle.
std::optional<TypeId> Checker::global_decl_type(std::uint32_t index) {
    if (decl_state_[index] == 2) return m_.decl_types[index];
    const VarDecl& decl = tree().decls[index];
    if (decl_state_[index] == 1) {
        fail(decl.name, fmt::format("'{}' depends on itself", text(decl.name)), "cycle");
        return std::nullopt;
    }
    decl_state_[index] = 1;
    // A global may be reached first from inside a function: its initializer sees
    // module scope only.
    auto hidden = std::move(local_names_);
    // Local names are hidden while the declaration is checked and restored afterwards, including
    // when checking fails.
    local_names_.clear();
    const bool ok = check_global_decl(index);
    local_names_ = std::move(hidden);
    if (!ok) return std::nullopt;
    decl_state_[index] = 2;
    return m_.decl_types[index];
}

// Checks one module-scope const or var: its attributes, then its type from the declaration or the
// initializer. For vars it then checks the address space, access mode, the store type's placement
// and @group/@binding. Finally it registers a GlobalVar and maps the declaration to it.
bool Checker::check_global_decl(std::uint32_t index) {
    const VarDecl& decl = tree().decls[index];
    const std::string_view name = text(decl.name);
    if (decl.kind == DeclKind::Override) return fail(decl.name, "override declarations are not supported", "not supported");

    for (std::uint32_t a : tree().items(decl.attributes)) {
        const Attribute& attribute = tree().attributes[a];
        const std::string_view attribute_name = text(attribute.name);
        // Only a var may carry attributes, and only @group and @binding.
        if (decl.kind != DeclKind::Var || (attribute_name != "group" && attribute_name != "binding"))
            return fail(attribute.at, fmt::format("@{} is not allowed on a module-scope declaration", attribute_name), "not allowed here");
    }

    std::optional<TypeId> declared;
    if (decl.type != kNone) {
        declared = resolve_type(decl.type);
        if (!declared) return false;
    }
    // type stays 0 until it is known from the declaration or the initializer.
    TypeId type = declared.value_or(0);
    if (decl.init != kNone) {
        if (!check_value(decl.init)) return false;
        const TypeId init_type = info(decl.init).type;
        if (declared) {
            if (!expect_convertible(decl.init, *declared, expr(decl.init).span, "initializer")) return false;
        } else {
            // Without a declared type, a const keeps its initializer's type, abstract or not,
            // while a var takes its concrete form. A folded initializer must fit that type.
            type = decl.kind == DeclKind::Const ? init_type : types().concretize(init_type);
            if (info(decl.init).value && !value_fits(*info(decl.init).value, type, expr(decl.init).span)) return false;
        }
        // A const's initializer must be constant.
        if (decl.kind == DeclKind::Const && !info(decl.init).is_const)
            return fail(expr(decl.init).span, fmt::format("the value of const '{}' is not a constant expression", name), "not constant");
    }
    m_.decl_types[index] = type;
    // A const ends here with no GlobalVar, so global_of_decl_ keeps kNone for it.
    if (decl.kind == DeclKind::Const) return true;

    GlobalVar global;
    global.name = std::string(name);
    global.decl = index;
    global.kind = decl.kind;
    global.type = type;
    const Type& t = types()[type];
    // Textures and samplers are handles: they take no address space and live in the handle space
    // with read access. Every other var needs an address space.
    const bool handle = t.kind == TypeKind::Texture || t.kind == TypeKind::Sampler || t.kind == TypeKind::SamplerComparison;
    const auto templates = tree().items(decl.templates);
    if (templates.empty()) {
        if (!handle) return fail(decl.name, fmt::format("module-scope var '{}' needs an address space", name), "no address space");
        global.space = AddressSpace::Handle;
        global.access = Access::Read;
    } else {
        if (handle) return fail(expr(templates[0]).span, "textures and samplers take no address space", "not allowed");
        const std::string_view space_word = text(expr(templates[0]).span);
        const auto space = std::find_if(std::begin(kSpaces), std::end(kSpaces), [&](const SpaceRow& r) { return r.name == space_word; });
        if (space == std::end(kSpaces))
            return fail(expr(templates[0]).span, fmt::format("unknown address space '{}'", space_word), "unknown address space");
        if (space->space == AddressSpace::Function)
            return fail(expr(templates[0]).span, "the function address space is not allowed at module scope", "not allowed here");
        global.space = space->space;
        // Uniform and storage default to read, while private and workgroup are read_write. An
        // explicit access mode, read or read_write, is allowed only for storage; write and atomic
        // are refused.
        global.access = space->space == AddressSpace::Uniform || space->space == AddressSpace::Storage ? Access::Read : Access::ReadWrite;
        if (templates.size() > 2) return fail(expr(templates[2]).span, "too many template arguments", "unexpected");
        if (templates.size() == 2) {
            const std::string_view access_word = text(expr(templates[1]).span);
            const auto access = std::find_if(std::begin(kAccesses), std::end(kAccesses) - 1, [&](const AccessRow& r) { return r.name == access_word; });
            if (access == std::end(kAccesses) - 1 || access->access == Access::Write)
                return fail(expr(templates[1]).span, fmt::format("unknown access mode '{}'", access_word), "unknown access mode");
            if (global.space != AddressSpace::Storage)
                return fail(expr(templates[1]).span, fmt::format("an access mode is not allowed in the {} address space", space_word), "not allowed");
            global.access = access->access;
        }
    }
    // A var needs a declared type or an initializer to infer one from.
    if (!declared && decl.init == kNone) return fail(decl.name, fmt::format("'{}' needs a type or an initializer", name), "no type");

    // Where each kind of store type may live.
    const bool atomic = types().contains_atomic(type);
    const bool runtime = types().contains_runtime_array(type);
    // Private and uniform need constructible types without atomics or runtime-sized arrays.
    // Workgroup may hold atomics but no runtime-sized array and takes no initializer. Storage may
    // hold any of these, but atomics need read_write.
    switch (global.space) {
    case AddressSpace::Private:
        if (atomic || runtime || !types().is_constructible(type))
            return fail(decl.name, fmt::format("{} cannot be stored in the private address space", types().name(type)), "wrong address space");
        break;
    case AddressSpace::Workgroup:
        if (runtime) return fail(decl.name, "a workgroup variable cannot hold a runtime-sized array", "runtime-sized");
        if (decl.init != kNone) return fail(expr(decl.init).span, "workgroup variables take no initializer", "not allowed");
        break;
    case AddressSpace::Uniform:
        if (atomic || runtime || !types().is_constructible(type))
            return fail(decl.name, fmt::format("{} cannot be stored in the uniform address space", types().name(type)), "wrong address space");
        break;
    case AddressSpace::Storage:
        if (atomic && global.access != Access::ReadWrite)
            return fail(decl.name, "atomics need the storage address space with read_write access", "atomics here");
        break;
    default:
        break;
    }
    // Buffer variables take no initializer.
    if ((global.space == AddressSpace::Uniform || global.space == AddressSpace::Storage) && decl.init != kNone)
        return fail(expr(decl.init).span, "resource variables take no initializer", "not allowed");
    if ((global.space == AddressSpace::Uniform || global.space == AddressSpace::Storage)) {
        // bool is refused anywhere inside a buffer type. The error points at the innermost struct
        // member holding it, or at the declaration for a bare bool.
        if (const auto member = bool_member(types(), type))
            return fail(member->end ? *member : decl.name, "bool cannot be stored in a buffer", "not host-shareable");
    }
    if (global.space == AddressSpace::Uniform) {
        // Uniform buffers also pass through uniform_layout_fault, and a fault without a span is
        // reported on the declaration.
        if (const auto fault = uniform_layout_fault(types(), type))
            return fail(fault->span.end ? fault->span : decl.name, fault->message, "not laid out for a uniform buffer");
    }

    const Attribute* group = find_attribute(tree(), decl.attributes, "group");
    const Attribute* binding = find_attribute(tree(), decl.attributes, "binding");
    // Buffers and handles are resources and need both @group and @binding; private and workgroup
    // vars may have neither.
    const bool resource = global.space == AddressSpace::Uniform || global.space == AddressSpace::Storage ||
                          global.space == AddressSpace::Handle;
    if (resource && (!group || !binding))
        return fail(decl.name, fmt::format("resource '{}' needs @group and @binding", name), "no @group or @binding");
    if (!resource && (group || binding))
        return fail((group ? group : binding)->at, "@group and @binding are only for resources", "not a resource");
    // Each attribute takes exactly one constant integer in 0..0xffffffff.
    for (const Attribute* attribute : {group, binding}) {
        if (!attribute) continue;
        const auto args = tree().items(attribute->args);
        if (args.size() != 1) return fail(attribute->at, "this attribute takes one argument", "wrong arguments");
        const auto value = const_integer(args[0], attribute == group ? "@group" : "@binding");
        if (!value) return false;
        (attribute == group ? global.group : global.binding) = *value;
    }
    // The new GlobalVar's index is taken before the push, mapping the declaration to its position
    // in m_.globals.
    global_of_decl_[index] = std::uint32_t(m_.globals.size());
    m_.globals.push_back(std::move(global));
    return true;
}

// Closes the innermost scope by removing locals declared since its mark, newest first. Each name
// goes back to the outer local it shadowed, or is unbound if it shadowed none.
void Checker::pop_scope() {
    const std::size_t mark = scope_marks_.back();
    scope_marks_.pop_back();
    while (locals_.size() > mark) {
        const Local& local = locals_.back();
        if (local.shadowed == kNone) local_names_.erase(local.name);
        else local_names_[local.name] = local.shadowed;
        locals_.pop_back();
    }
}

// Binds a local in the innermost scope. A name already bound at or after the current scope's mark
// was declared in this scope and is refused. A name from an outer scope is shadowed, and its index
// is saved so pop_scope can restore it. An open scope is needed whenever the name is already
// bound.
bool Checker::declare_local(Span name_span, Local local) {
    local.name = text(name_span);
    const auto it = local_names_.find(local.name);
    if (it != local_names_.end()) {
        if (it->second >= scope_marks_.back())
            return fail(name_span, fmt::format("'{}' is declared more than once in this scope", local.name), "declared again here");
        local.shadowed = it->second;
    }
    locals_.push_back(local);
    local_names_[local.name] = std::uint32_t(locals_.size() - 1);
    return true;
}

// Finds the innermost visible local. The pointer points into locals_, so growing locals_ may
// invalidate it.
const Checker::Local* Checker::find_local(std::string_view name) const {
    const auto it = local_names_.find(name);
    return it == local_names_.end() ? nullptr : &locals_[it->second];
}

// Checks a whole syntax tree, giving either the typed module or the first diagnostic.
std::variant<TypedModule, Diagnostic> check(SyntaxTree tree) { return Checker(std::move(tree)).run(); }

}  // namespace vantorel::wgsl
