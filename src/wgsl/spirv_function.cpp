// Functions: the entry wrapper that moves the flattened inputs and outputs,
// WGSL functions with structured control flow, and expressions as values or
// as pointers (references), with WGSL's defined results where SPIR-V leaves
// them undefined.
#include <algorithm>

#include <fmt/format.h>

#include "wgsl/spirv_writer.hpp"

namespace vantorel::wgsl {
namespace {

// Writes the SPIR-V functions of a module. write_entry_wrapper builds a void, parameterless
// function that loads each flattened input from an Input variable, calls the WGSL entry function
// and stores each piece of its result to an Output variable. write_function writes a WGSL
// function, and function_id hands out one id per function, queuing each new one in
// pending_functions_. Both writers reset fn_, the per-function state (body, variables, locals,
// params, open loops and switches, current label, and whether the block has ended), which the
// statement and expression code below fills. Expressions are written as values by emit or as
// pointers by emit_ref, with integer division, shift amounts, indexes and float-to-int conversion
// given defined results.
struct BuiltinRow {
    std::string_view name;
    spv::BuiltIn in;   // as an input (or the only direction)
    spv::BuiltIn out;  // as an output
};
// position maps to FragCoord as an input and to Position as an output. Every other builtin uses
// the same SPIR-V builtin in both directions. io_variable looks names up here without a fallback,
// so every builtin name that reaches it needs a row.
constexpr BuiltinRow kBuiltins[] = {
    {"vertex_index", spv::BuiltInVertexIndex, spv::BuiltInVertexIndex},
    {"instance_index", spv::BuiltInInstanceIndex, spv::BuiltInInstanceIndex},
    {"position", spv::BuiltInFragCoord, spv::BuiltInPosition},
    {"front_facing", spv::BuiltInFrontFacing, spv::BuiltInFrontFacing},
    {"frag_depth", spv::BuiltInFragDepth, spv::BuiltInFragDepth},
    {"sample_index", spv::BuiltInSampleId, spv::BuiltInSampleId},
    {"sample_mask", spv::BuiltInSampleMask, spv::BuiltInSampleMask},
    {"local_invocation_id", spv::BuiltInLocalInvocationId, spv::BuiltInLocalInvocationId},
    {"local_invocation_index", spv::BuiltInLocalInvocationIndex, spv::BuiltInLocalInvocationIndex},
    {"global_invocation_id", spv::BuiltInGlobalInvocationId, spv::BuiltInGlobalInvocationId},
    {"workgroup_id", spv::BuiltInWorkgroupId, spv::BuiltInWorkgroupId},
    {"num_workgroups", spv::BuiltInNumWorkgroups, spv::BuiltInNumWorkgroups},
    {"subgroup_invocation_id", spv::BuiltInSubgroupLocalInvocationId, spv::BuiltInSubgroupLocalInvocationId},
    {"subgroup_size", spv::BuiltInSubgroupSize, spv::BuiltInSubgroupSize},
    {"clip_distances", spv::BuiltInClipDistance, spv::BuiltInClipDistance},
};

// The four classes that convert tells apart. Any kind that is not bool, i32 or u32 counts as
// Float.
enum class Scalar : std::uint8_t { Bool, Signed, Unsigned, Float };

}  // namespace

// Writes an instruction that has a result into the current body (result type, a fresh id, then the
// operands) and returns the new id.
Id SpirvWriter::op_id(spv::Op opcode, Id result_type, std::initializer_list<Id> operands) {
    const Id id = fresh();
    Words words = {result_type, id};
    words.insert(words.end(), operands.begin(), operands.end());
    put(fn_.body, opcode, words);
    return id;
}

Id SpirvWriter::op(spv::Op opcode, TypeId result, std::initializer_list<Id> operands) { return op_id(opcode, type_id(result), operands); }

// The GLSL.std.450 form: the import id and the instruction number come before the operands.
Id SpirvWriter::ext(GLSLstd450 inst, TypeId result, std::initializer_list<Id> operands) {
    const Id id = fresh();
    Words words = {type_id(result), id, glsl(), std::uint32_t(inst)};
    words.insert(words.end(), operands.begin(), operands.end());
    put(fn_.body, spv::OpExtInst, words);
    return id;
}

// A non-vector target returns the scalar unchanged, so callers can splat without checking. A vec3
// target writes OpCompositeConstruct with the scalar three times.
Id SpirvWriter::splat(Id scalar, TypeId vector) {
    const Type& t = types_[vector];
    if (t.kind != TypeKind::Vector) return scalar;
    Words words = {type_id(vector), fresh()};
    for (unsigned i = 0; i < t.size; ++i) words.push_back(scalar);
    put(fn_.body, spv::OpCompositeConstruct, words);
    return words[1];
}

// Function-storage variables go in fn_.variables, which the function writers place right after the
// first label. SPIR-V requires every OpVariable of a function to be at the start of its first
// block.
Id SpirvWriter::temp_variable(TypeId type) {
    const Id id = fresh();
    put(fn_.variables, spv::OpVariable, {pointer_type(spv::StorageClassFunction, type_id(type)), id, spv::StorageClassFunction});
    return id;
}

// The same function always gets the same id, and its first request also queues it in
// pending_functions_. The entry wrapper's id is stored under kNone.
Id SpirvWriter::function_id(std::uint32_t function) {
    if (const auto it = function_ids_.find(function); it != function_ids_.end()) return it->second;
    const Id id = fresh();
    function_ids_[function] = id;
    pending_functions_.push_back(function);
    return id;
}

// Starts a new block: sets the current label and clears terminated, so later statements are
// written again.
void SpirvWriter::begin_block(Id label) {
    put(fn_.body, spv::OpLabel, {label});
    fn_.label = label;
    fn_.terminated = false;
}

// Writes nothing when the block has already ended. This lets callers branch to a merge block after
// a return, break or continue without putting an instruction after a terminator.
void SpirvWriter::branch(Id target) {
    if (fn_.terminated) return;
    put(fn_.body, spv::OpBranch, {target});
    fn_.terminated = true;
}

// ---- functions ----

namespace {

// A pointer parameter becomes a pointer to its pointee, in the layout of its address space, just
// as access builds pointers. Other types are passed by value.
Id param_type_id(SpirvWriter& w, TypeId type) {
    const Type& t = w.types_[type];
    if (t.kind == TypeKind::Pointer)
        return w.pointer_type(SpirvWriter::storage_class(t.space), w.type_id(t.element, SpirvWriter::layout_of_space(t.space)));
    return w.type_id(type);
}

}  // namespace

// The body is written first into fn_.body and fn_.variables. Then the header, the first label, the
// variables and the body are appended to functions_ in that order, so variables created while
// writing the body still land at the start of the first block.
void SpirvWriter::write_function(std::uint32_t index) {
    const Function& function = m_.tree.functions[index];
    const FunctionInfo& info = m_.functions[index];
    fn_ = FunctionState{};
    fn_.result = info.result;
    Words header;
    Words param_types;
    // The parameter type ids are needed for both the function type and each OpFunctionParameter,
    // so they are computed once.
    for (TypeId p : info.params) param_types.push_back(param_type_id(*this, p));
    const Id result = type_id(info.result);
    put(header, spv::OpFunction, {result, function_id(index), spv::FunctionControlMaskNone, function_type(result, param_types)});
    const auto params = m_.tree.items(function.params);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Id id = fresh();
        put(header, spv::OpFunctionParameter, {param_types[i], id});
        // fn_.params maps each parameter's item to its SPIR-V id, which emit returns for
        // Resolved::Param.
        fn_.params[params[i]] = id;
    }
    const Id first = fresh();
    fn_.label = first;
    emit_block(m_.tree.stmts[function.body].list);
    // A body that can still fall off its end gets OpReturn if the function is void, and otherwise
    // OpUnreachable, because a non-void function has no value to return there.
    if (!fn_.terminated) put(fn_.body, info.result == types_.void_type() ? spv::OpReturn : spv::OpUnreachable, {});
    put(header, spv::OpLabel, {first});
    functions_.insert(functions_.end(), header.begin(), header.end());
    functions_.insert(functions_.end(), fn_.variables.begin(), fn_.variables.end());
    functions_.insert(functions_.end(), fn_.body.begin(), fn_.body.end());
    put(functions_, spv::OpFunctionEnd, {});
}

// Builds the function the entry point names: void, parameterless, with its id stored under kNone.
// It loads the inputs, calls the WGSL entry function like any other, then stores the outputs.
void SpirvWriter::write_entry_wrapper(const EntryPoint& entry) {
    const Id void_type = void_id();
    const Id id = fresh();
    function_ids_[kNone] = id;
    fn_ = FunctionState{};
    const Id first = fresh();
    fn_.label = first;

    // Creates one Input or Output variable for a flattened IoVar, adds it to interface_, and
    // decorates it with its builtin or its location. sample_mask is declared as array<u32, 1>,
    // because the SampleMask builtin is an array, and load_input and store_output convert between
    // that array and the u32 that WGSL sees.
    const auto io_variable = [&](const IoVar& var, bool output) {
        const spv::StorageClass storage = output ? spv::StorageClassOutput : spv::StorageClassInput;
        const bool mask = var.builtin == "sample_mask";
        const TypeId type = mask ? types_.array(types_.u32(), 1) : var.type;
        const Id variable = fresh();
        put(globals_, spv::OpVariable, {pointer_type(storage, type_id(type)), variable, std::uint32_t(storage)});
        interface_.push_back(variable);
        if (var.builtin) {
            const BuiltinRow& row = *std::find_if(std::begin(kBuiltins), std::end(kBuiltins), [&](const BuiltinRow& r) { return r.name == *var.builtin; });
            decorate(variable, spv::DecorationBuiltIn, {std::uint32_t(output ? row.out : row.in)});
            if (*var.builtin == "clip_distances") capability(spv::CapabilityClipDistance);
            if (*var.builtin == "sample_index") capability(spv::CapabilitySampleRateShading);
            if (*var.builtin == "subgroup_invocation_id" || *var.builtin == "subgroup_size") capability(spv::CapabilityGroupNonUniform);
            // Integer builtins that a fragment shader reads are flat.
            if (!output && entry.stage == Stage::Fragment && types_.element_scalar(var.type) != types_.f32() &&
                types_[var.type].kind != TypeKind::Bool && var.builtin != "sample_mask")
                decorate(variable, spv::DecorationFlat);
        } else {
            // User varyings get their location. Only the vertex outputs and the fragment inputs
            // are inter-stage, and only they get interpolation decorations: flat gives Flat,
            // linear gives NoPerspective, and anything else gets no decoration.
            decorate(variable, spv::DecorationLocation, {*var.location});
            const bool inter_stage = (entry.stage == Stage::Vertex && output) || (entry.stage == Stage::Fragment && !output);
            if (inter_stage && var.interpolation == Interpolation::Flat) decorate(variable, spv::DecorationFlat);
            if (inter_stage && var.interpolation == Interpolation::Linear) decorate(variable, spv::DecorationNoPerspective);
        }
        // With label_varyings, each interface variable gets a debug name from its WGSL member or
        // parameter name.
        if (options_.label_varyings) {
            Words operands = {variable};
            put_string(operands, var.name);
            put(debug_names_, spv::OpName, operands);
        }
        return variable;
    };
    const auto load_input = [&](const IoVar& var) {
        const Id variable = io_variable(var, false);
        // sample_mask loads the one-element array and takes element 0 as the u32 value.
        if (var.builtin == "sample_mask") {
            const TypeId array = types_.array(types_.u32(), 1);
            const Id whole = op(spv::OpLoad, array, {variable});
            const Id value = fresh();
            put(fn_.body, spv::OpCompositeExtract, {u32_id(), value, whole, 0});
            return value;
        }
        return op(spv::OpLoad, var.type, {variable});
    };

    // Private variables start with their initializers.
    for (std::uint32_t g : entry.globals) {
        const GlobalVar& var = m_.globals[g];
        const VarDecl& decl = m_.tree.decls[var.decl];
        // Only private globals with an initializer are stored. The stores come before the entry
        // call, so the WGSL code sees the initial values.
        if (var.space != AddressSpace::Private || decl.init == kNone) continue;
        const Id variable = global(g).variable;
        put(fn_.body, spv::OpStore, {variable, emit(decl.init)});
    }

    const Function& function = m_.tree.functions[entry.function];
    const FunctionInfo& info = m_.functions[entry.function];
    const auto params = m_.tree.items(function.params);
    Words args;
    // Each WGSL parameter is either a single IoVar with member kNone, loaded directly, or a struct
    // whose members are separate IoVars.
    for (std::size_t i = 0; i < params.size(); ++i) {
        const TypeId type = info.params[i];
        std::vector<const IoVar*> parts;
        for (const IoVar& var : entry.inputs)
            if (var.param == params[i]) parts.push_back(&var);
        if (parts.size() == 1 && parts[0]->member == kNone) {
            args.push_back(load_input(*parts[0]));
            continue;
        }
        // A struct of inputs, in member order.
        Words members = {type_id(type), fresh()};
        // Members are assembled in the struct type's member order, not in the order of
        // entry.inputs, and each member is matched to its IoVar by member id.
        for (const StructMember& member : types_.structure(type).members) {
            const auto part = std::find_if(parts.begin(), parts.end(), [&](const IoVar* v) { return v->member == member.member; });
            members.push_back(load_input(**part));
        }
        put(fn_.body, spv::OpCompositeConstruct, members);
        args.push_back(members[1]);
    }
    // The entry function's result id holds either the single output value or the struct that the
    // outputs are extracted from.
    Words call = {type_id(info.result), fresh(), function_id(entry.function)};
    call.insert(call.end(), args.begin(), args.end());
    put(fn_.body, spv::OpFunctionCall, call);
    const Id result = call[1];

    // Applies the output options before the store. For example, with adjust_coordinate_space, a
    // returned position (1, 2, 0, 1) is stored as (1, -2, 0, 1), and with clamp_frag_depth, a
    // depth of 1.5 is stored as 1.0. sample_mask is wrapped back into its one-element array.
    const auto store_output = [&](const IoVar& var, Id value) {
        const Id variable = io_variable(var, true);
        if (var.builtin == "position" && options_.adjust_coordinate_space) {
            const Id y = fresh();
            put(fn_.body, spv::OpCompositeExtract, {f32_id(), y, value, 1});
            const Id negated = op(spv::OpFNegate, types_.f32(), {y});
            const Id flipped = fresh();
            put(fn_.body, spv::OpCompositeInsert, {type_id(var.type), flipped, negated, value, 1});
            value = flipped;
        }
        if (var.builtin == "frag_depth" && options_.clamp_frag_depth)
            value = ext(GLSLstd450NClamp, types_.f32(), {value, constant_f32(0.0f), constant_f32(1.0f)});
        if (var.builtin == "sample_mask") value = op(spv::OpCompositeConstruct, types_.array(types_.u32(), 1), {value});
        put(fn_.body, spv::OpStore, {variable, value});
    };
    // A whole-value output stores the call result directly. A struct result is taken apart at the
    // member's position in the struct, found by member id.
    for (const IoVar& var : entry.outputs) {
        if (var.member == kNone) {
            store_output(var, result);
            continue;
        }
        const auto& members = types_.structure(info.result).members;
        const auto at = std::find_if(members.begin(), members.end(), [&](const StructMember& m) { return m.member == var.member; });
        const Id value = fresh();
        put(fn_.body, spv::OpCompositeExtract, {type_id(var.type), value, result, std::uint32_t(at - members.begin())});
        store_output(var, value);
    }
    put(fn_.body, spv::OpReturn, {});

    // As in write_function, the header and the first label are written after the body so that
    // fn_.variables can follow the label.
    Words header;
    put(header, spv::OpFunction, {void_type, id, spv::FunctionControlMaskNone, function_type(void_type, {})});
    put(header, spv::OpLabel, {first});
    functions_.insert(functions_.end(), header.begin(), header.end());
    functions_.insert(functions_.end(), fn_.variables.begin(), fn_.variables.end());
    functions_.insert(functions_.end(), fn_.body.begin(), fn_.body.end());
    put(functions_, spv::OpFunctionEnd, {});
}

// ---- statements ----

void SpirvWriter::emit_block(ListRef list) {
    for (std::uint32_t s : m_.tree.items(list)) {
        // Nothing after a return, break or continue is written.
        if (fn_.terminated || failed()) return;
        // Each statement is written into the current block. Control-flow statements open and close
        // their own blocks and leave fn_.label on the block where writing continues.
        emit_stmt(s);
    }
}

void SpirvWriter::emit_stmt(std::uint32_t id) {
    const Stmt& stmt = m_.tree.stmts[id];
    switch (stmt.kind) {
    case StmtKind::Block:
        return emit_block(stmt.list);
    case StmtKind::Decl: {
        const VarDecl& decl = m_.tree.decls[stmt.a];
        // A const writes nothing here. emit writes its initializer at every use.
        if (decl.kind == DeclKind::Const) return;
        // A let has no storage. Its value id goes into fn_.locals, and emit returns that id for
        // the name.
        if (decl.kind == DeclKind::Let) {
            fn_.locals[stmt.a] = emit(decl.init);
            return;
        }
        const TypeId type = m_.decl_types[stmt.a];
        const Id variable = temp_variable(type);
        // For a var, fn_.locals holds the OpVariable pointer, which emit_ref returns for the name.
        fn_.locals[stmt.a] = variable;
        // A var is (re)initialised where it is declared: inside a loop, on every pass.
        const Id value = decl.init != kNone ? emit(decl.init) : constant_null(type_id(type));
        put(fn_.body, spv::OpStore, {variable, value});
        return;
    }
    case StmtKind::Assign: {
        // An assignment with no target only evaluates its right-hand side.
        if (stmt.a == kNone) {
            emit(stmt.b);
            return;
        }
        // The target reference is emitted once. A compound assignment such as a[f()] += 1
        // therefore calls f once and both loads and stores through the same pointer, with the
        // target written before the right side.
        const Ref target = emit_ref(stmt.a);
        if (stmt.op == Tok::Equal) return store(target, emit(stmt.b));
        const Tok binary = compound_operator(stmt.op);
        const Id left = load(target);
        const Id right = emit(stmt.b);
        return store(target, emit_binary(binary, target.type, stmt.a, stmt.b, left, right));
    }
    case StmtKind::Increment: {
        const Ref target = emit_ref(stmt.a);
        // IAdd and ISub serve both i32 and u32, whose two's-complement results wrap alike.
        const Id one = constant_bits(target.type, 1);
        const Id value = op(stmt.op == Tok::PlusPlus ? spv::OpIAdd : spv::OpISub, target.type, {load(target), one});
        return store(target, value);
    }
    case StmtKind::Call:
        emit(stmt.a);
        return;
    case StmtKind::If: {
        const Id cond = emit(stmt.a);
        // Without an else, the false edge goes straight to the merge block. When both arms end
        // with a return, break or continue, the merge block is closed with OpUnreachable and stays
        // terminated, so the statements after the if are not written.
        const Id merge = fresh(), then_label = fresh();
        const Id else_label = stmt.c != kNone ? fresh() : merge;
        put(fn_.body, spv::OpSelectionMerge, {merge, spv::SelectionControlMaskNone});
        put(fn_.body, spv::OpBranchConditional, {cond, then_label, else_label});
        begin_block(then_label);
        emit_stmt(stmt.b);
        const bool then_falls = !fn_.terminated;
        branch(merge);
        bool else_falls = true;
        if (stmt.c != kNone) {
            begin_block(else_label);
            emit_stmt(stmt.c);
            else_falls = !fn_.terminated;
            branch(merge);
        }
        begin_block(merge);
        if (!then_falls && !else_falls) {
            put(fn_.body, spv::OpUnreachable, {});
            fn_.terminated = true;
        }
        return;
    }
    case StmtKind::Loop:
        return emit_loop(kNone, stmt.a, stmt.b, kNone, true);
    case StmtKind::For:
        if (stmt.a != kNone) emit_stmt(stmt.a);
        // The for initializer runs once in the enclosing block before the loop. The condition,
        // body and update are written inside the loop.
        return emit_loop(stmt.b, stmt.d, kNone, stmt.c, false);
    case StmtKind::While:
        return emit_loop(stmt.a, stmt.b, kNone, kNone, false);
    case StmtKind::Switch:
        return emit_switch(stmt);
    case StmtKind::Break: {
        // A break goes to the innermost loop or switch and marks its merge block as reached, so
        // close_breakable keeps that block live.
        Breakable& target = fn_.breakables.back();
        target.reached = true;
        return branch(target.merge);
    }
    case StmtKind::BreakIf: {
        // Only as the last statement of a continuing block.
        const Id cond = emit(stmt.a);
        // The innermost loop is the innermost entry with a continue target, because switches push
        // 0 there. A true condition leaves the loop and a false one takes the back edge. Ending
        // the block here makes emit_loop's own back-edge branch write nothing.
        auto loop = std::find_if(fn_.breakables.rbegin(), fn_.breakables.rend(), [](const Breakable& b) { return b.continue_target != 0; });
        loop->reached = true;
        put(fn_.body, spv::OpBranchConditional, {cond, loop->merge, loop->header});
        fn_.terminated = true;
        return;
    }
    case StmtKind::Continue: {
        // A continue passes over any enclosing switch and jumps to the innermost loop's continue
        // block.
        const auto loop = std::find_if(fn_.breakables.rbegin(), fn_.breakables.rend(), [](const Breakable& b) { return b.continue_target != 0; });
        return branch(loop->continue_target);
    }
    case StmtKind::Return:
        if (stmt.a == kNone) put(fn_.body, spv::OpReturn, {});
        else put(fn_.body, spv::OpReturnValue, {emit(stmt.a)});
        fn_.terminated = true;
        return;
    case StmtKind::Discard:
        capability(spv::CapabilityDemoteToHelperInvocation);
        // discard demotes the invocation to a helper instead of ending it, so the block is not
        // terminated and the following statements are still written.
        put(fn_.body, spv::OpDemoteToHelperInvocation, {});
        return;
    case StmtKind::ConstAssert: case StmtKind::Empty:
        return;
    }
}

// WGSL's loop, and `for` and `while` as a loop whose body starts by leaving it
// when the condition fails.
void SpirvWriter::emit_loop(std::uint32_t cond, std::uint32_t body, std::uint32_t continuing, std::uint32_t update, bool wgsl_loop) {
    // Blocks: the header (holding OpLoopMerge, which names the merge and continue blocks), the
    // body, and the continue block, which branches back to the header. The labels are allocated
    // first because the header names blocks that are not written yet.
    const Id header = fresh(), body_label = fresh(), continue_label = fresh(), merge = fresh();
    branch(header);
    begin_block(header);
    put(fn_.body, spv::OpLoopMerge, {merge, continue_label, spv::LoopControlMaskNone});
    put(fn_.body, spv::OpBranch, {body_label});
    begin_block(body_label);
    fn_.breakables.push_back(Breakable{merge, continue_label, header, false});
    // For for and while, the condition is tested at the top of each pass. A false condition goes
    // to a block that branches to the merge, and that counts as reaching it.
    if (cond != kNone) {
        const Id value = emit(cond);
        const Id go_on = fresh(), leave = fresh();
        put(fn_.body, spv::OpSelectionMerge, {go_on, spv::SelectionControlMaskNone});
        put(fn_.body, spv::OpBranchConditional, {value, go_on, leave});
        begin_block(leave);
        fn_.breakables.back().reached = true;
        branch(merge);
        begin_block(go_on);
    }
    const Stmt& body_stmt = m_.tree.stmts[body];
    // A WGSL loop's body is a block whose statements are written directly, while for and while
    // bodies are a single statement.
    if (wgsl_loop) emit_block(body_stmt.list);
    else emit_stmt(body);
    // Falling off the body goes to the continue block. branch writes nothing if the body has
    // already ended.
    branch(continue_label);
    begin_block(continue_label);
    if (continuing != kNone) emit_block(m_.tree.stmts[continuing].list);
    // The for update runs in the continue block, after any continue from the body.
    if (update != kNone) emit_stmt(update);
    // The back edge (a `break if` has already written its own).
    branch(header);
    close_breakable();
}

void SpirvWriter::emit_switch(const Stmt& stmt) {
    const Id selector = emit(stmt.a);
    const TypeId selector_type = m_.exprs[stmt.a].concrete;
    const Id merge = fresh();
    const auto clauses = m_.tree.items(stmt.list);
    std::vector<Id> labels;
    // The default label starts as merge, and the clause holding the default selector (kNone in its
    // list) replaces it.
    Id default_label = merge;
    // operands[1] is a placeholder for the default label, filled in once every clause has been
    // scanned.
    Words operands = {selector, 0};
    for (std::uint32_t c : clauses) {
        labels.push_back(fresh());
        for (std::uint32_t value : m_.tree.items(m_.tree.cases[c].selectors)) {
            if (value == kNone) {
                default_label = labels.back();
                continue;
            }
            const ConstValue& v = *m_.exprs[value].value;
            // Case literals become 32-bit words. A u32 keeps its value, and an i32 goes through
            // int32_t, so -1 becomes 0xFFFFFFFF.
            operands.push_back(types_[selector_type].kind == TypeKind::U32 ? std::uint32_t(v.i) : std::uint32_t(std::int32_t(v.i)));
            operands.push_back(labels.back());
        }
    }
    operands[1] = default_label;
    put(fn_.body, spv::OpSelectionMerge, {merge, spv::SelectionControlMaskNone});
    put(fn_.body, spv::OpSwitch, operands);
    // OpSwitch ends the current block. The switch is then pushed with continue target 0, so a
    // break in a clause leaves the switch while a continue reaches the enclosing loop.
    fn_.terminated = true;
    fn_.breakables.push_back(Breakable{merge, 0, 0, false});
    for (std::size_t i = 0; i < clauses.size(); ++i) {
        begin_block(labels[i]);
        emit_block(m_.tree.stmts[m_.tree.cases[clauses[i]].body].list);
        // A clause that falls off its end branches to the merge block and marks it reached.
        // Clauses never run on into the next one.
        if (!fn_.terminated) fn_.breakables.back().reached = true;
        branch(merge);
    }
    close_breakable();
}

// Ends a loop or switch: its merge block, which holds OpUnreachable when no
// break or fall-through reaches it.
void SpirvWriter::close_breakable() {
    // The entry is copied before pop_back removes it.
    const Breakable done = fn_.breakables.back();
    fn_.breakables.pop_back();
    begin_block(done.merge);
    if (!done.reached) {
        put(fn_.body, spv::OpUnreachable, {});
        fn_.terminated = true;
    }
}

// ---- references ----

Id SpirvWriter::load(const Ref& ref) {
    // In explicitly laid-out address spaces, arrays and structs have a different SPIR-V type from
    // the logical one the rest of the code uses, so OpCopyLogical converts after the load.
    // Scalars, vectors and matrices are loaded as they are.
    const Layout layout = layout_of_space(ref.space);
    const Id loaded = op_id(spv::OpLoad, type_id(ref.type, layout), {ref.pointer});
    const Type& t = types_[ref.type];
    if (layout == Layout::Explicit && (t.kind == TypeKind::Array || t.kind == TypeKind::Struct))
        return op(spv::OpCopyLogical, ref.type, {loaded});
    return loaded;
}

// The reverse of load: an array or struct value is copied to the laid-out type before it is stored
// to explicitly laid-out memory.
void SpirvWriter::store(const Ref& ref, Id value) {
    const Layout layout = layout_of_space(ref.space);
    const Type& t = types_[ref.type];
    if (layout == Layout::Explicit && (t.kind == TypeKind::Array || t.kind == TypeKind::Struct))
        value = op_id(spv::OpCopyLogical, type_id(ref.type, layout), {value});
    put(fn_.body, spv::OpStore, {ref.pointer, value});
}

// An i32 index is reinterpreted as u32, and the unsigned minimum with count - 1 is taken, so
// negative indexes clamp to the last element too. With count 4, index 7 gives 3, index -1 gives 3,
// and index 2 stays 2. count must be at least 1.
Id SpirvWriter::clamp_index(Id index, TypeId index_type, std::uint32_t count) {
    if (types_[index_type].kind != TypeKind::U32) index = op(spv::OpBitcast, types_.u32(), {index});
    return ext(GLSLstd450UMin, types_.u32(), {index, constant_u32(count - 1)});
}

// Copies base, keeping its address space and storage class, then adds one OpAccessChain step to
// element, with the pointer type in the space's layout. out and the returned id both hold the new
// pointer.
Id SpirvWriter::access(const Ref& base, TypeId element, Id index, Ref& out) {
    out = base;
    out.type = element;
    out.pointer = op_id(spv::OpAccessChain, pointer_type(base.storage, type_id(element, layout_of_space(base.space))), {base.pointer, index});
    return out.pointer;
}

// Gives the pointer, pointee type and address space of a reference expression. It recurses through
// parentheses, members and indexes down to the root variable or dereferenced pointer.
SpirvWriter::Ref SpirvWriter::emit_ref(std::uint32_t id) {
    const Expr& e = m_.tree.exprs[id];
    const ExprInfo& x = m_.exprs[id];
    Ref ref;
    ref.type = x.type;
    ref.space = x.space;
    ref.storage = storage_class(x.space);
    switch (e.kind) {
    case ExprKind::Paren:
        return emit_ref(e.a);
    case ExprKind::Ident:
        if (x.resolved == Resolved::Global) {
            const std::uint32_t g = global_of_decl(x.target);
            const GlobalInfo& info = global(g);
            ref.pointer = info.variable;
            // A wrapped global's WGSL value is member 0 of its variable, so the reference steps
            // into member 0.
            if (info.wrapped) {
                Ref inner;
                access(ref, x.type, constant_u32(0), inner);
                return inner;
            }
            return ref;
        }
        // A function-scope var's OpVariable is recorded by emit_stmt when the declaration is
        // written.
        ref.pointer = fn_.locals.at(x.target);
        return ref;
    case ExprKind::Unary: {
        // `*p`: the pointer value is the reference.
        const Type& p = types_[m_.exprs[e.a].type];
        ref.pointer = emit(e.a);
        ref.type = p.element;
        ref.space = p.space;
        ref.storage = storage_class(p.space);
        return ref;
    }
    case ExprKind::Member: {
        const Ref base = emit_ref(e.a);
        const Type& t = types_[base.type];
        const std::string_view name = m_.tree.slice(e.name);
        std::uint32_t index = 0;
        if (t.kind == TypeKind::Struct) {
            const auto& members = types_.structure(base.type).members;
            index = std::uint32_t(std::find_if(members.begin(), members.end(), [&](const StructMember& m) { return m.name == name; }) - members.begin());
        } else {
            // A single vector component is an index into xyzw or rgba, whichever set contains the
            // letter. For example, .b is index 2.
            const std::string_view set = std::string_view("xyzw").find(name[0]) != std::string_view::npos ? "xyzw" : "rgba";
            index = std::uint32_t(set.find(name[0]));
        }
        access(base, x.type, constant_u32(index), ref);
        return ref;
    }
    case ExprKind::Index: {
        const Ref base = emit_ref(e.a);
        const Type t = types_[base.type];
        const ExprInfo& index = m_.exprs[e.b];
        Id i = emit(e.b);
        // The bound is the array's element count, or the vector's size or the matrix's column
        // count.
        const std::uint32_t count = t.kind == TypeKind::Array ? t.count : t.size;
        const bool buffer = base.space == AddressSpace::Uniform || base.space == AddressSpace::Storage;
        // Buffers rely on the device's robust access; everything else is clamped.
        if (!index.value && count && !buffer) i = clamp_index(i, index.concrete, count);
        // Indexing a matrix gives a column: a vector of `rows` components.
        const TypeId element = t.kind == TypeKind::Matrix ? types_.vector(t.rows, t.element) : t.element;
        access(base, element, i, ref);
        return ref;
    }
    default:
        fail(e.span, "this expression is not a reference");
        return ref;
    }
}

// ---- expressions ----

Id SpirvWriter::convert(Id value, TypeId from, TypeId to) {
    // Conversion works on the element scalar, so vectors convert component by component, and the
    // same scalar kind returns the value unchanged.
    if (from == to) return value;
    const TypeKind f = types_[types_.element_scalar(from)].kind;
    const TypeKind t = types_[types_.element_scalar(to)].kind;
    if (f == t) return value;
    const auto scalar_of = [](TypeKind k) {
        return k == TypeKind::Bool ? Scalar::Bool : k == TypeKind::I32 ? Scalar::Signed : k == TypeKind::U32 ? Scalar::Unsigned : Scalar::Float;
    };
    const Scalar a = scalar_of(f), b = scalar_of(t);
    if (a == Scalar::Bool) {
        // A bool selects between `one` and the target's null constant. `one` is built from bits,
        // with a separate bit pattern when the target is f32.
        const Id one = constant_splat(to, constant_bits(types_.element_scalar(to), t == TypeKind::F32 ? 0x3f800000u : 1u));
        const Id zero = constant_null(type_id(to));
        return op(spv::OpSelect, to, {value, one, zero});
    }
    if (b == Scalar::Bool) {
        const Id zero = constant_null(type_id(from));
        // The test is value != 0. Floats use the unordered compare, so NaN gives true.
        return op(a == Scalar::Float ? spv::OpFUnordNotEqual : spv::OpINotEqual, to, {value, zero});
    }
    // i32 and u32 convert by reinterpreting the bits. For example, i32 -1 becomes u32 0xFFFFFFFF.
    if (a != Scalar::Float && b != Scalar::Float) return op(spv::OpBitcast, to, {value});
    if (b == Scalar::Float) return op(a == Scalar::Signed ? spv::OpConvertSToF : spv::OpConvertUToF, to, {value});
    // Float to integer: clamped to the range WGSL gives, NaN to 0.
    const bool is_signed = b == Scalar::Signed;
    const Id low = constant_splat(from, constant_f32(is_signed ? -2147483648.0f : 0.0f));
    const Id high = constant_splat(from, constant_f32(is_signed ? 2147483520.0f : 4294967040.0f));
    // The clamp works in the source float type with splatted bounds. The NaN select below then
    // replaces whatever the clamp produced for NaN with zero.
    const Id clamped = ext(GLSLstd450NClamp, from, {value, low, high});
    const Id converted = op(is_signed ? spv::OpConvertFToS : spv::OpConvertFToU, to, {clamped});
    const Id nan = op(spv::OpIsNan, types_.with_scalar(from, types_.bool_type()), {value});
    return op(spv::OpSelect, to, {nan, constant_null(type_id(to)), converted});
}

// Returns a constant id when the expression can be built from constants, and otherwise 0, which
// callers read as "not constant". It handles scalar values, parentheses, module-scope const names,
// and constructors whose arguments are all constant.
Id SpirvWriter::constant_expr(std::uint32_t id) {
    const Expr& e = m_.tree.exprs[id];
    const ExprInfo& x = m_.exprs[id];
    const TypeId type = x.concrete;
    if (x.value && types_.is_scalar(type)) return constant_of(*x.value, type);
    if (e.kind == ExprKind::Paren) return constant_expr(e.a);
    if (e.kind == ExprKind::Ident && x.resolved == Resolved::Global && m_.tree.decls[x.target].kind == DeclKind::Const)
        return constant_expr(m_.tree.decls[x.target].init);
    if (e.kind != ExprKind::Call || x.builtin != Builtin::Construct) return 0;
    Words parts;
    for (std::uint32_t arg : m_.tree.items(e.list)) {
        const Id part = constant_expr(arg);
        if (!part) return 0;
        parts.push_back(part);
    }
    const Type& t = types_[type];
    // A constructor with no arguments is its type's null constant.
    if (parts.empty()) return constant_null(type_id(type));
    // A single scalar argument is splatted. For example, vec3<f32>(1.0) becomes a composite of
    // three 1.0 constants.
    if (t.kind == TypeKind::Vector && parts.size() == 1 && types_.is_scalar(m_.exprs[m_.tree.items(e.list)[0]].concrete))
        return constant_splat(type, parts[0]);
    // Vectors built from smaller vectors have fewer parts than components, so they are left to the
    // run-time path by returning 0.
    if (t.kind == TypeKind::Vector && parts.size() != t.size) return 0;
    // A matrix built from scalars is grouped into columns of `rows` scalars each. For a matrix of
    // 2 columns and 3 rows, parts 0–2 form column 0 and parts 3–5 form column 1.
    if (t.kind == TypeKind::Matrix && parts.size() == std::size_t(t.size) * t.rows) {
        Words columns;
        for (std::uint32_t c = 0; c < t.size; ++c)
            columns.push_back(constant_composite(types_.vector(t.rows, t.element), Words(parts.begin() + c * t.rows, parts.begin() + (c + 1) * t.rows)));
        parts = columns;
    }
    return constant_composite(type, parts);
}

// Writes an expression's value and returns its id, or 0 once the writer has failed. Scalars with a
// known constant value become constants, and reference expressions are loaded through emit_ref.
Id SpirvWriter::emit(std::uint32_t id) {
    if (failed()) return 0;
    const Expr& e = m_.tree.exprs[id];
    const ExprInfo& x = m_.exprs[id];
    const TypeId type = x.concrete;
    if (x.value && types_.is_scalar(type) && !x.reference) return constant_of(*x.value, type);
    if (x.reference) return load(emit_ref(id));
    switch (e.kind) {
    case ExprKind::Paren:
        return emit(e.a);
    case ExprKind::IntLiteral: case ExprKind::FloatLiteral: case ExprKind::BoolLiteral:
        return constant_of(*x.value, type);
    case ExprKind::Ident:
        switch (x.resolved) {
        case Resolved::Param: return fn_.params.at(x.target);
        case Resolved::Local: {
            const VarDecl& decl = m_.tree.decls[x.target];
            // A const is written at each use from its initializer, then converted from the
            // initializer's concrete type to the type this use needs.
            if (decl.kind == DeclKind::Const) return convert(emit(decl.init), m_.exprs[decl.init].concrete, type);
            // A let's value id, as recorded by emit_stmt.
            return fn_.locals.at(x.target);
        }
        case Resolved::Global: {
            const VarDecl& decl = m_.tree.decls[x.target];
            if (decl.kind == DeclKind::Const) return convert(emit(decl.init), m_.exprs[decl.init].concrete, type);
            // Textures and samplers are loaded as values.
            return op(spv::OpLoad, x.type, {global(global_of_decl(x.target)).variable});
        }
        default:
            fail(e.span, "this name has no value");
            return 0;
        }
    case ExprKind::Unary: {
        // &e gives the reference's pointer directly, with nothing loaded.
        if (e.op == Tok::Amp) return emit_ref(e.a).pointer;
        const Id value = emit(e.a);
        const TypeKind k = types_[types_.element_scalar(type)].kind;
        switch (e.op) {
        // OpSNegate serves both i32 and u32, because the two's-complement negation is the same.
        case Tok::Minus: return op(k == TypeKind::F32 ? spv::OpFNegate : spv::OpSNegate, type, {value});
        case Tok::Bang: return op(spv::OpLogicalNot, type, {value});
        case Tok::Tilde: return op(spv::OpNot, type, {value});
        default: break;
        }
        fail(e.span, "unexpected operator");
        return 0;
    }
    case ExprKind::Binary:
        if (e.op == Tok::AndAnd || e.op == Tok::OrOr) return emit_short_circuit(e);
        return emit_binary(e.op, type, e.a, e.b, emit(e.a), emit(e.b));
    case ExprKind::Index: {
        const Id base = emit(e.a);
        const TypeId base_type = m_.exprs[e.a].concrete;
        const Type t = types_[base_type];
        const ExprInfo& index = m_.exprs[e.b];
        // A constant index extracts directly with OpCompositeExtract, without clamping.
        if (index.value) {
            const Id out = fresh();
            put(fn_.body, spv::OpCompositeExtract, {type_id(type), out, base, std::uint32_t(index.value->i)});
            return out;
        }
        const std::uint32_t count = t.kind == TypeKind::Array ? t.count : t.size;
        // A run-time index is clamped. For example, v[i] on a vec4 with i = 9 reads component 3.
        const Id i = clamp_index(emit(e.b), index.concrete, count);
        if (t.kind == TypeKind::Vector) return op(spv::OpVectorExtractDynamic, type, {base, i});
        // A value array or matrix indexed at run time goes through a variable.
        const Id variable = temp_variable(base_type);
        put(fn_.body, spv::OpStore, {variable, base});
        Ref ref{variable, base_type, AddressSpace::Function, spv::StorageClassFunction}, element;
        // The element is read through a pointer into the temporary copy, in function storage and
        // logical layout.
        access(ref, type, i, element);
        return load(element);
    }
    case ExprKind::Member: {
        const Id base = emit(e.a);
        const TypeId base_type = m_.exprs[e.a].concrete;
        const std::string_view name = m_.tree.slice(e.name);
        if (types_[base_type].kind == TypeKind::Struct) {
            const auto& members = types_.structure(base_type).members;
            const auto index = std::uint32_t(std::find_if(members.begin(), members.end(), [&](const StructMember& m) { return m.name == name; }) - members.begin());
            const Id out = fresh();
            put(fn_.body, spv::OpCompositeExtract, {type_id(type), out, base, index});
            return out;
        }
        const std::string_view set = std::string_view("xyzw").find(name[0]) != std::string_view::npos ? "xyzw" : "rgba";
        if (name.size() == 1) {
            const Id out = fresh();
            put(fn_.body, spv::OpCompositeExtract, {type_id(type), out, base, std::uint32_t(set.find(name[0]))});
            return out;
        }
        // A multi-letter swizzle shuffles the vector with itself. For example, .zyx gives indexes
        // 2, 1, 0.
        Words words = {type_id(type), fresh(), base, base};
        for (char c : name) words.push_back(std::uint32_t(set.find(c)));
        put(fn_.body, spv::OpVectorShuffle, words);
        return words[1];
    }
    case ExprKind::Call:
        return emit_call(id);
    }
    return 0;
}

// && and || evaluate the right side only when needed. The left value either branches to the right
// block or skips to the merge, where OpPhi picks the left value coming from left_label and the
// right value from right_end.
Id SpirvWriter::emit_short_circuit(const Expr& e) {
    const Id left = emit(e.a);
    // Both labels are read after emitting their side, because that side may itself open blocks
    // (for example a nested &&). The Phi must name the block that actually branches to the merge.
    const Id left_label = fn_.label;
    const Id merge = fresh(), right_label = fresh();
    put(fn_.body, spv::OpSelectionMerge, {merge, spv::SelectionControlMaskNone});
    if (e.op == Tok::AndAnd) put(fn_.body, spv::OpBranchConditional, {left, right_label, merge});
    else put(fn_.body, spv::OpBranchConditional, {left, merge, right_label});
    begin_block(right_label);
    const Id right = emit(e.b);
    const Id right_end = fn_.label;
    branch(merge);
    begin_block(merge);
    return op(spv::OpPhi, types_.bool_type(), {left, left_label, right, right_end});
}

// lt and rt are the operands' value types. The left side's scalar kind chooses among the float,
// signed and unsigned opcodes.
Id SpirvWriter::emit_binary(Tok op_token, TypeId result, std::uint32_t a, std::uint32_t b, Id left, Id right) {
    TypeId lt = value_type(a), rt = value_type(b);
    const Type l = types_[lt], r = types_[rt];
    const TypeKind k = types_[types_.element_scalar(lt)].kind;
    const bool is_float = k == TypeKind::F32, is_signed = k == TypeKind::I32, is_bool = k == TypeKind::Bool;

    // Matrices.
    if (l.kind == TypeKind::Matrix || r.kind == TypeKind::Matrix) {
        // Each shape maps to one SPIR-V multiply. Scalar * matrix swaps its operands because
        // OpMatrixTimesScalar takes the matrix first.
        if (op_token == Tok::Star) {
            if (l.kind == TypeKind::Matrix && r.kind == TypeKind::Matrix) return op(spv::OpMatrixTimesMatrix, result, {left, right});
            if (l.kind == TypeKind::Matrix && r.kind == TypeKind::Vector) return op(spv::OpMatrixTimesVector, result, {left, right});
            if (l.kind == TypeKind::Vector) return op(spv::OpVectorTimesMatrix, result, {left, right});
            if (l.kind == TypeKind::Matrix) return op(spv::OpMatrixTimesScalar, result, {left, right});
            return op(spv::OpMatrixTimesScalar, result, {right, left});
        }
        // + and - column by column.
        const TypeId column = types_.vector(l.rows, l.element);
        Words columns;
        for (std::uint32_t c = 0; c < l.size; ++c) {
            const Id x = fresh(), y = fresh();
            put(fn_.body, spv::OpCompositeExtract, {type_id(column), x, left, c});
            put(fn_.body, spv::OpCompositeExtract, {type_id(column), y, right, c});
            columns.push_back(op(op_token == Tok::Plus ? spv::OpFAdd : spv::OpFSub, column, {x, y}));
        }
        Words words = {type_id(result), fresh()};
        words.insert(words.end(), columns.begin(), columns.end());
        put(fn_.body, spv::OpCompositeConstruct, words);
        return words[1];
    }
    const bool shift = op_token == Tok::ShiftLeft || op_token == Tok::ShiftRight;
    // A vector with a scalar: the scalar is splatted (the shift amount too).
    if (l.kind == TypeKind::Vector && r.kind != TypeKind::Vector) {
        // A float vector times a scalar uses OpVectorTimesScalar without a splat. For a shift, the
        // amount is splatted to a vector of its own scalar type, so vec3<i32> << 2u gets a
        // vec3<u32> amount.
        if (op_token == Tok::Star && is_float) return op(spv::OpVectorTimesScalar, result, {left, right});
        right = splat(right, shift ? types_.with_scalar(lt, types_.element_scalar(rt)) : lt);
        rt = shift ? types_.with_scalar(lt, types_.element_scalar(rt)) : lt;
    } else if (r.kind == TypeKind::Vector && l.kind != TypeKind::Vector) {
        if (op_token == Tok::Star && is_float) return op(spv::OpVectorTimesScalar, result, {right, left});
        left = splat(left, rt);
        lt = rt;
    }
    const TypeId operand = lt;
    switch (op_token) {
    case Tok::Plus: return op(is_float ? spv::OpFAdd : spv::OpIAdd, result, {left, right});
    case Tok::Minus: return op(is_float ? spv::OpFSub : spv::OpISub, result, {left, right});
    case Tok::Star: return op(is_float ? spv::OpFMul : spv::OpIMul, result, {left, right});
    case Tok::Slash: case Tok::Percent: {
        if (is_float) return op(op_token == Tok::Slash ? spv::OpFDiv : spv::OpFRem, result, {left, right});
        // Division by zero, and the lowest i32 by -1, divide by 1 instead:
        // `/` gives the dividend, `%` gives 0.
        const TypeId bools = types_.with_scalar(operand, types_.bool_type());
        const Id zero = constant_null(type_id(operand));
        const Id one = constant_splat(operand, constant_bits(types_.element_scalar(operand), 1));
        Id bad = op(spv::OpIEqual, bools, {right, zero});
        if (is_signed) {
            const Id lowest = constant_splat(operand, constant_i32(std::int32_t(0x80000000u)));
            const Id minus_one = constant_splat(operand, constant_i32(-1));
            const Id overflow = op(spv::OpLogicalAnd, bools, {op(spv::OpIEqual, bools, {left, lowest}), op(spv::OpIEqual, bools, {right, minus_one})});
            bad = op(spv::OpLogicalOr, bools, {bad, overflow});
        }
        // For example, 7 / 0 gives 7, and i32 -2147483648 / -1 gives -2147483648. 7 % 0 gives 7 %
        // 1, which is 0.
        const Id divisor = op(spv::OpSelect, operand, {bad, one, right});
        // Signed % uses SRem, so the result takes the dividend's sign. For example, -7 % 2 gives
        // -1.
        const spv::Op opcode = op_token == Tok::Slash ? (is_signed ? spv::OpSDiv : spv::OpUDiv) : (is_signed ? spv::OpSRem : spv::OpUMod);
        return op(opcode, result, {left, divisor});
    }
    case Tok::Amp: return op(is_bool ? spv::OpLogicalAnd : spv::OpBitwiseAnd, result, {left, right});
    case Tok::Bar: return op(is_bool ? spv::OpLogicalOr : spv::OpBitwiseOr, result, {left, right});
    case Tok::Caret: return op(spv::OpBitwiseXor, result, {left, right});
    case Tok::ShiftLeft: case Tok::ShiftRight: {
        // The amount is taken modulo the bit width.
        const Id mask = constant_splat(rt, constant_bits(types_.element_scalar(rt), 31));
        // A constant amount is used as it is. Otherwise the amount is masked with 31, so a shift
        // by 33 shifts by 1. A signed right shift is arithmetic.
        const Id amount = m_.exprs[b].value ? right : op(spv::OpBitwiseAnd, rt, {right, mask});
        const spv::Op opcode = op_token == Tok::ShiftLeft ? spv::OpShiftLeftLogical : is_signed ? spv::OpShiftRightArithmetic : spv::OpShiftRightLogical;
        return op(opcode, result, {left, amount});
    }
    case Tok::EqualEqual:
        // Float == is ordered and != is unordered, so any comparison with NaN gives false for ==
        // and true for !=.
        return op(is_float ? spv::OpFOrdEqual : is_bool ? spv::OpLogicalEqual : spv::OpIEqual, result, {left, right});
    case Tok::NotEqual:
        return op(is_float ? spv::OpFUnordNotEqual : is_bool ? spv::OpLogicalNotEqual : spv::OpINotEqual, result, {left, right});
    case Tok::Less:
        return op(is_float ? spv::OpFOrdLessThan : is_signed ? spv::OpSLessThan : spv::OpULessThan, result, {left, right});
    case Tok::LessEqual:
        return op(is_float ? spv::OpFOrdLessThanEqual : is_signed ? spv::OpSLessThanEqual : spv::OpULessThanEqual, result, {left, right});
    case Tok::Greater:
        return op(is_float ? spv::OpFOrdGreaterThan : is_signed ? spv::OpSGreaterThan : spv::OpUGreaterThan, result, {left, right});
    case Tok::GreaterEqual:
        return op(is_float ? spv::OpFOrdGreaterThanEqual : is_signed ? spv::OpSGreaterThanEqual : spv::OpUGreaterThanEqual, result, {left, right});
    default:
        fail(Span{}, fmt::format("operator {} is not written", token_kind_text(op_token)));
        return 0;
    }
}

Id SpirvWriter::emit_construct(std::uint32_t id) {
    const Expr& e = m_.tree.exprs[id];
    const TypeId type = m_.exprs[id].concrete;
    const auto args = m_.tree.items(e.list);
    // A constructor marked constant becomes a single constant when constant_expr can build it.
    // Otherwise it falls through to run-time construction.
    if (const Id constant = m_.exprs[id].is_const ? constant_expr(id) : 0) return constant;
    // A constructor with no arguments gives its type's null value, which is zero.
    if (args.empty()) return constant_null(type_id(type));
    const Type t = types_[type];
    Words parts;
    for (std::uint32_t arg : args) parts.push_back(emit(arg));
    const TypeId first = value_type(args[0]);
    // One argument of the constructed type is returned as it is.
    if (args.size() == 1 && first == type) return parts[0];
    if (t.kind == TypeKind::Vector && args.size() == 1 && types_.is_scalar(first)) return splat(parts[0], type);
    if (t.kind == TypeKind::Matrix && args.size() == std::size_t(t.size) * t.rows) {
        // Columns from scalars.
        const TypeId column = types_.vector(t.rows, t.element);
        Words columns;
        for (std::uint32_t c = 0; c < t.size; ++c) {
            Words words = {type_id(column), fresh()};
            for (std::uint32_t r = 0; r < t.rows; ++r) words.push_back(parts[c * t.rows + r]);
            put(fn_.body, spv::OpCompositeConstruct, words);
            columns.push_back(words[1]);
        }
        parts = columns;
    }
    // Otherwise the arguments (or the built columns) are the constituents. OpCompositeConstruct
    // also accepts vectors as constituents, so vec4(v2, a, b) passes three parts.
    Words words = {type_id(type), fresh()};
    words.insert(words.end(), parts.begin(), parts.end());
    put(fn_.body, spv::OpCompositeConstruct, words);
    return words[1];
}

Id SpirvWriter::emit_call(std::uint32_t id) {
    const Expr& e = m_.tree.exprs[id];
    const ExprInfo& x = m_.exprs[id];
    const auto args = m_.tree.items(e.list);
    switch (x.builtin) {
    case Builtin::UserFunction: {
        // The arguments are emitted left to right before the call, and function_id queues the
        // callee if it is new.
        Words words = {type_id(m_.functions[x.target].result), fresh(), function_id(x.target)};
        for (std::uint32_t arg : args) words.push_back(emit(arg));
        put(fn_.body, spv::OpFunctionCall, words);
        return words[1];
    }
    case Builtin::Construct:
        return emit_construct(id);
    case Builtin::Convert: {
        const TypeId from = value_type(args[0]);
        return convert(emit(args[0]), from, x.concrete);
    }
    case Builtin::Bitcast: {
        const TypeId from = value_type(args[0]);
        const Id value = emit(args[0]);
        // A bitcast to the same type returns the value without an instruction.
        return from == x.concrete ? value : op(spv::OpBitcast, x.concrete, {value});
    }
    default:
        return emit_builtin(id);
    }
}

}  // namespace vantorel::wgsl
