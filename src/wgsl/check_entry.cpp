// Entry points: stage and workgroup size, flattened inputs and outputs with
// their builtins, locations and interpolation, and what each entry point
// reaches through its calls: stage-bound builtins, workgroup memory, writable
// storage and the uniqueness of group and binding.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "wgsl/checker.hpp"

namespace vantorel::wgsl {
namespace {

// Bit flags for where a builtin value may appear, one bit per stage and direction, so a table row
// can allow several places by OR-ing them; AnyIn is 1|4|16 = 21, every input slot but no output
// slot.
enum IoSlot : std::uint8_t { VertexIn = 1, VertexOut = 2, FragmentIn = 4, FragmentOut = 8, ComputeIn = 16, AnyIn = VertexIn | FragmentIn | ComputeIn };

// The exact type a builtin value must have, checked against the declared type in io_var; ClipArray
// stands for an f32 array of length 1 to kMaxClipDistances.
enum class IoType : std::uint8_t { U32, Bool, F32, Vec4F32, Vec3U32, ClipArray };

// One builtin value: its attribute name, the OR of the IoSlot bits where it is allowed, and the
// type it must be declared with.
struct BuiltinValueRow {
    std::string_view name;
    std::uint8_t slots;
    IoType type;
};

// Looked up by name with a linear search in io_var; a name missing from the table is reported as
// an unknown builtin.
constexpr BuiltinValueRow kBuiltinValues[] = {
    {"vertex_index", VertexIn, IoType::U32},
    {"instance_index", VertexIn, IoType::U32},
    {"position", VertexOut | FragmentIn, IoType::Vec4F32},
    {"front_facing", FragmentIn, IoType::Bool},
    {"frag_depth", FragmentOut, IoType::F32},
    {"sample_index", FragmentIn, IoType::U32},
    {"sample_mask", FragmentIn | FragmentOut, IoType::U32},
    {"local_invocation_id", ComputeIn, IoType::Vec3U32},
    {"local_invocation_index", ComputeIn, IoType::U32},
    {"global_invocation_id", ComputeIn, IoType::Vec3U32},
    {"workgroup_id", ComputeIn, IoType::Vec3U32},
    {"num_workgroups", ComputeIn, IoType::Vec3U32},
    // Subgroup builtins are allowed in every stage, without `enable subgroups`.
    {"subgroup_invocation_id", AnyIn, IoType::U32},
    {"subgroup_size", AnyIn, IoType::U32},
    {"clip_distances", VertexOut, IoType::ClipArray},
};

// Upper bound on the element count of a clip_distances array; array<f32, 9> is rejected,
// array<f32, 8> passes.
constexpr unsigned kMaxClipDistances = 8;

// Maps a stage and a direction to its single IoSlot bit, which io_var ANDs with a row's slots;
// compute outputs map to 0, so no builtin can match there.
std::uint8_t slot_of(Stage stage, bool output) {
    switch (stage) {
    case Stage::Vertex: return output ? VertexOut : VertexIn;
    case Stage::Fragment: return output ? FragmentOut : FragmentIn;
    case Stage::Compute: return output ? 0 : ComputeIn;
    }
    // Fallback for a stage value outside the three cases, giving a slot that matches no row.
    return 0;
}

// Returns the first attribute in the list whose name matches, or nullptr; a repeated attribute
// after the first is never looked at here.
const Attribute* find_attribute(const SyntaxTree& tree, ListRef list, std::string_view name) {
    for (std::uint32_t index : tree.items(list)) {
        const Attribute& attribute = tree.attributes[index];
        if (tree.slice(attribute.name) == name) return &attribute;
    }
    return nullptr;
}

}  // namespace

// Builds one EntryPoint per entry-point function in declaration order and appends it to
// m_.entry_points only after all its checks pass; the first error stops the whole pass and returns
// false.
bool Checker::check_entry_interfaces() {
    for (std::uint32_t f = 0; f < tree().functions.size(); ++f) {
        const Function& function = tree().functions[f];
        if (!is_entry_point(function)) continue;
        EntryPoint entry;
        entry.name = std::string(text(function.name));
        entry.function = f;
        // Counts stage attributes so a second @vertex, @fragment or @compute on the same function
        // is rejected at the second one.
        int stages = 0;
        for (std::uint32_t a : tree().items(function.attributes)) {
            const Attribute& attribute = tree().attributes[a];
            const std::string_view name = text(attribute.name);
            if (name == "vertex" || name == "fragment" || name == "compute") {
                if (attribute.args.count) return fail(attribute.at, fmt::format("@{} takes no arguments", name), "no arguments");
                ++stages;
                entry.stage = name == "vertex" ? Stage::Vertex : name == "fragment" ? Stage::Fragment : Stage::Compute;
                if (stages > 1) return fail(attribute.at, "an entry point has one stage", "second stage");
            }
        }
        // @workgroup_size is required on compute entry points and forbidden on the others; both
        // cases are checked before its arguments are read.
        const Attribute* size = find_attribute(tree(), function.attributes, "workgroup_size");
        if (entry.stage == Stage::Compute && !size)
            return fail(function.name, fmt::format("compute entry point '{}' needs @workgroup_size", entry.name), "no @workgroup_size");
        if (entry.stage != Stage::Compute && size) return fail(size->at, "@workgroup_size is only for compute entry points", "not compute");
        if (size) {
            const auto args = tree().items(size->args);
            if (args.empty() || args.size() > 3) return fail(size->at, "@workgroup_size takes one to three arguments", "wrong arguments");
            for (std::size_t i = 0; i < args.size(); ++i) {
                // Each argument must be a constant integer of at least 1; for @workgroup_size(8,
                // 8) only indexes 0 and 1 of workgroup_size are written here.
                const auto value = const_integer(args[i], "a workgroup size");
                if (!value) return false;
                if (*value == 0) return fail(expr(args[i]).span, "a workgroup size must be at least 1", "zero");
                entry.workgroup_size[i] = *value;
            }
        }
        // The && evaluates function_signature first, and flatten_io only runs if it succeeds;
        // flatten_io reads the parameter and result types from m_.functions[f].
        if (!function_signature(f) || !flatten_io(f, entry)) return false;
        // check_entry_reach walks m_.entry_points, so it only sees entry points that this pass
        // accepted.
        m_.entry_points.push_back(std::move(entry));
    }
    return true;
}

// Runs the call-graph checks for each accepted entry point in turn, stopping at the first failure.
bool Checker::check_entry_reach() {
    for (EntryPoint& entry : m_.entry_points)
        if (!check_reach(entry)) return false;
    return true;
}

// Checks one flattened entry-point value and appends it to entry.inputs or entry.outputs; param is
// the parameter index (kNone for the return value) and member the struct member index (kNone for a
// value that is not a member).
bool Checker::io_var(ListRef attributes, Span name, TypeId type, std::uint32_t param, std::uint32_t member, bool output,
                     EntryPoint& entry) {
    const Attribute* builtin = find_attribute(tree(), attributes, "builtin");
    const Attribute* location = find_attribute(tree(), attributes, "location");
    const Attribute* interpolate = find_attribute(tree(), attributes, "interpolate");
    const std::string_view io_name = text(name);
    const std::string_view direction = output ? "output" : "input";
    const std::string_view stage = stage_name(entry.stage);
    // A value needs exactly one of @builtin and @location: neither and both are each rejected.
    if (!builtin && !location)
        return fail(name, fmt::format("entry-point {} '{}' needs @builtin or @location", direction, io_name), "no @builtin or @location");
    if (builtin && location) return fail(location->at, "an entry-point value has either @builtin or @location", "both");
    IoVar var;
    var.name = std::string(io_name);
    var.span = name;
    var.type = type;
    var.param = param;
    var.member = member;
    // Duplicate builtins and locations are checked only within this list, so the same builtin or
    // location may appear once as an input and once as an output.
    std::vector<IoVar>& list = output ? entry.outputs : entry.inputs;
    if (builtin) {
        if (interpolate) return fail(interpolate->at, "@interpolate is not allowed on a builtin", "on a builtin");
        const auto args = tree().items(builtin->args);
        if (args.size() != 1 || expr(args[0]).kind != ExprKind::Ident)
            return fail(builtin->at, "@builtin takes the name of a builtin value", "wrong arguments");
        const std::string_view value = text(expr(args[0]).span);
        const auto row = std::find_if(std::begin(kBuiltinValues), std::end(kBuiltinValues), [&](const BuiltinValueRow& r) { return r.name == value; });
        if (row == std::end(kBuiltinValues)) return fail(expr(args[0]).span, fmt::format("unknown builtin value '{}'", value), "unknown builtin");
        // Example: frag_depth has slots 8; as a vertex output the slot is 2, and 8 & 2 = 0 fails,
        // while position (2 | 4 = 6) as a fragment input gives 6 & 4 = 4 and passes.
        if (!(row->slots & slot_of(entry.stage, output)))
            return fail(name, fmt::format("builtin {} is not a {} {}", value, stage, direction), "wrong stage or direction");
        // The Type record is read only by the ClipArray case, which needs the array's kind,
        // element and count.
        const Type& t = types()[type];
        bool type_ok = false;
        switch (row->type) {
        // Each fixed-type case compares TypeId values with the type returned by the matching
        // types() call.
        case IoType::U32: type_ok = type == types().u32(); break;
        case IoType::Bool: type_ok = type == types().bool_type(); break;
        case IoType::F32: type_ok = type == types().f32(); break;
        case IoType::Vec4F32: type_ok = type == types().vector(4, types().f32()); break;
        case IoType::Vec3U32: type_ok = type == types().vector(3, types().u32()); break;
        case IoType::ClipArray:
            // The enable and count checks run only once the shape is right; a wrong shape falls
            // through to the generic wrong-type error below.
            type_ok = t.kind == TypeKind::Array && t.element == types().f32() && t.count > 0;
            if (type_ok && !clip_distances_enabled_)
                return fail(expr(args[0]).span, "clip_distances needs 'enable clip_distances;'", "not enabled");
            if (type_ok && t.count > kMaxClipDistances)
                return fail(name, fmt::format("at most {} clip distances, found {}", kMaxClipDistances, t.count), "too many");
            break;
        }
        if (!type_ok) return fail(name, fmt::format("builtin {} cannot have type {}", value, types().name(type)), "wrong type");
        for (const IoVar& other : list)
            if (other.builtin == value) return fail(name, fmt::format("builtin {} is used more than once", value), "repeated");
        var.builtin = std::string(value);
        list.push_back(std::move(var));
        return true;
    }
    // Only builtins are allowed on compute entry points, so any @location there is rejected before
    // its argument is read.
    if (entry.stage == Stage::Compute) return fail(location->at, "compute entry points take no @location values", "not allowed");
    const auto args = tree().items(location->args);
    if (args.size() != 1) return fail(location->at, "@location takes one argument", "wrong arguments");
    const auto number = const_integer(args[0], "@location");
    if (!number) return false;
    // A @location value must be a scalar or vector whose element type is i32, u32 or f32:
    // vec3<f32> passes, while bool or a matrix is rejected.
    const TypeId scalar = types().element_scalar(type);
    const bool shape_ok = types().is_scalar(type) || types()[type].kind == TypeKind::Vector;
    if (!shape_ok || (scalar != types().i32() && scalar != types().u32() && scalar != types().f32()))
        return fail(name, fmt::format("a @location value cannot have type {}", types().name(type)), "not a numeric scalar or vector");
    for (const IoVar& other : list)
        if (other.location == *number) return fail(name, fmt::format("@location({}) is used more than once", *number), "repeated");
    var.location = *number;
    if (interpolate) {
        const auto iargs = tree().items(interpolate->args);
        static constexpr std::pair<std::string_view, Interpolation> kKinds[] = {
            {"perspective", Interpolation::Perspective}, {"linear", Interpolation::Linear}, {"flat", Interpolation::Flat}};
        static constexpr std::string_view kSampling[] = {"center", "centroid", "sample", "first", "either"};
        // With no arguments the kind is empty and matches no row, but the iargs.empty() test below
        // reports it first.
        const std::string_view kind = iargs.empty() ? std::string_view() : text(expr(iargs[0]).span);
        const auto row = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const auto& r) { return r.first == kind; });
        if (iargs.empty() || iargs.size() > 2 || row == std::end(kKinds))
            return fail(interpolate->at, "@interpolate takes perspective, linear or flat", "wrong arguments");
        // A second argument is only checked against the sampling names; it is not stored in var.
        if (iargs.size() == 2 &&
            std::find(std::begin(kSampling), std::end(kSampling), text(expr(iargs[1]).span)) == std::end(kSampling))
            return fail(expr(iargs[1]).span, fmt::format("unknown interpolation sampling '{}'", text(expr(iargs[1]).span)), "unknown sampling");
        var.interpolation = row->second;
    }
    // Only vertex outputs and fragment inputs pass between stages, so only they take @interpolate
    // and are subject to the flat rule for integers.
    const bool inter_stage = (entry.stage == Stage::Vertex && output) || (entry.stage == Stage::Fragment && !output);
    // Example: a vertex output vec2<u32> at @location(1) is rejected unless @interpolate(flat) set
    // its interpolation to Flat.
    if (inter_stage && scalar != types().f32() && var.interpolation != Interpolation::Flat)
        return fail(name, fmt::format("integer {} '{}' needs @interpolate(flat)", direction, io_name), "not flat");
    if (!inter_stage && interpolate) return fail(interpolate->at, "@interpolate is only for values between stages", "not allowed here");
    list.push_back(std::move(var));
    return true;
}

// Turns the parameters and the return value of entry point f into the flat lists of IoVar in
// entry, then requires a position output for vertex stages.
bool Checker::flatten_io(std::uint32_t f, EntryPoint& entry) {
    const Function& function = tree().functions[f];
    const FunctionInfo& signature = m_.functions[f];
    const auto params = tree().items(function.params);
    // One value with attributes, or a struct whose members each carry them.
    const auto flatten = [&](ListRef attributes, Span name, TypeId type, std::uint32_t param, bool output) {
        // A value carrying attributes, or of non-struct type, is checked as a single value; an
        // unattributed struct is split so that each member is checked with its own attributes.
        if (attributes.count || types()[type].kind != TypeKind::Struct)
            return io_var(attributes, name, type, param, kNone, output, entry);
        for (const StructMember& member : types().structure(type).members) {
            const Member& declared = tree().members[member.member];
            // Struct members are flattened one level only; a member of struct type fails rather
            // than being split again.
            if (types()[member.type].kind == TypeKind::Struct)
                return fail(member.span, "nested structs are not allowed in entry-point values", "nested struct");
            if (!io_var(declared.attributes, member.span, member.type, param, member.member, output, entry)) return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& param = tree().params[params[i]];
        // params[i] is the parameter's index in the syntax tree and is recorded as the IoVar's
        // param; signature.params[i] is its resolved type.
        if (!flatten(param.attributes, param.name, signature.params[i], params[i], false)) return false;
    }
    // Parameters are flattened before the result, so for a compute entry point any input errors
    // are reported before the non-void result error.
    if (signature.result != types().void_type()) {
        if (entry.stage == Stage::Compute)
            return fail(expr(function.return_type).span, "compute entry points return nothing", "not allowed");
        // The return value has no name of its own, so the function name is used as its span and
        // name, with param set to kNone.
        if (!flatten(function.return_attributes, function.name, signature.result, kNone, true))
            return false;
    }
    // Checked after both lists are complete, so a position inside a returned struct counts as well
    // as a directly returned one.
    if (entry.stage == Stage::Vertex &&
        std::none_of(entry.outputs.begin(), entry.outputs.end(), [](const IoVar& v) { return v.builtin == "position"; }))
        return fail(function.name, fmt::format("vertex entry point '{}' does not output @builtin(position)", entry.name), "no position output");
    return true;
}

// Walks every function reachable from one entry point, rejects recursion, and checks each reached
// use against the entry point's stage; it then records in entry.globals which globals the entry
// point reaches.
bool Checker::check_reach(EntryPoint& entry) {
    // Walk the calls from the entry point, depth first, finding recursion.
    std::vector<std::uint8_t> state(tree().functions.size(), 0);  // 0 unseen, 1 on the path, 2 done
    std::vector<std::uint32_t> order;
    // Depth-first visit, using self to recurse from inside the lambda; a call to a function still
    // marked 1 is on the current call path, which is a cycle.
    const auto visit = [&](auto&& self, std::uint32_t f) -> bool {
        state[f] = 1;
        for (const Use& call : uses_[f].calls) {
            if (state[call.target] == 1)
                return fail(call.span, fmt::format("recursion is not allowed: '{}' calls itself", text(call.span)), "recursive call");
            // Functions already marked 2 are skipped, so a callee shared by several callers is
            // walked once per entry point.
            if (state[call.target] == 0 && !self(self, call.target)) return false;
        }
        state[f] = 2;
        // Post-order: every callee is pushed before its callers, and the entry point itself is
        // pushed last.
        order.push_back(f);
        return true;
    };
    if (!visit(visit, entry.function)) return false;

    // Attached to every error below, because the same function can be valid for one entry point
    // and invalid for another.
    const std::string note = fmt::format("reached from {} entry point '{}'", stage_name(entry.stage), entry.name);
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> bindings;  // (group, binding) -> global
    // Marks globals whose binding has already been entered in the map, so a global used in several
    // places is not compared against itself.
    std::vector<bool> used(m_.globals.size(), false);     // bindings already compared
    std::vector<bool> reached(m_.globals.size(), false);
    for (std::uint32_t f : order) {
        for (const Use& use : uses_[f].stage_builtins) {
            const Builtin b = Builtin(use.target);
            // Any stage builtin that is not one of the three barriers must be in a fragment entry
            // point.
            const bool compute_only = b == Builtin::WorkgroupBarrier || b == Builtin::StorageBarrier || b == Builtin::TextureBarrier;
            if (compute_only && entry.stage != Stage::Compute)
                return fail(use.span, fmt::format("'{}' can only be used in compute shaders", text(use.span)), "not in a compute shader", {note});
            if (!compute_only && entry.stage != Stage::Fragment)
                return fail(use.span, fmt::format("'{}' can only be used in fragment shaders", text(use.span)), "not in a fragment shader", {note});
        }
        for (const Use& use : uses_[f].globals) {
            const GlobalVar& global = m_.globals[use.target];
            reached[use.target] = true;
            if (global.space == AddressSpace::Workgroup && entry.stage != Stage::Compute)
                return fail(use.span, fmt::format("workgroup variable '{}' is used outside a compute shader", global.name), "workgroup memory",
                            {note});
            const Type& t = types()[global.type];
            // Writable means a read_write storage buffer or a storage texture whose access is not
            // read; any such use is rejected in a vertex entry point.
            const bool writable = (global.space == AddressSpace::Storage && global.access == Access::ReadWrite) ||
                                  (t.kind == TypeKind::Texture && t.texture == TextureKind::Storage && t.access != Access::Read);
            if (writable && entry.stage == Stage::Vertex)
                return fail(use.span, fmt::format("writable storage '{}' is used by a vertex shader", global.name), "writable storage", {note});
            // Globals lacking a group or a binding take no part in the uniqueness check, and each
            // other global is entered into the map at most once.
            if (used[use.target] || !global.group || !global.binding) continue;
            used[use.target] = true;
            const auto [it, fresh] = bindings.emplace(std::make_pair(*global.group, *global.binding), use.target);
            if (!fresh) {
                const GlobalVar& first = m_.globals[it->second];
                // The error is placed on whichever of the two globals is declared later, naming
                // the earlier one first in the message.
                const GlobalVar& second = first.decl < global.decl ? global : first;
                const GlobalVar& earlier = first.decl < global.decl ? first : global;
                return fail(tree().decls[second.decl].name,
                            fmt::format("'{}' and '{}' share @group({}) @binding({})", earlier.name, second.name, *global.group, *global.binding),
                            "same group and binding", {note});
            }
        }
    }
    // Filled from the reached flags, so entry.globals lists each reached global once, in ascending
    // index order.
    for (std::uint32_t g = 0; g < reached.size(); ++g)
        if (reached[g]) entry.globals.push_back(g);
    return true;
}

}  // namespace vantorel::wgsl
