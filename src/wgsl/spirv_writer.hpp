// The SPIR-V writer's working state, shared by its parts: types, constants,
// globals and the module's sections (spirv_module.cpp), statements and
// expressions (spirv_function.cpp) and builtin calls (spirv_builtins.cpp).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <spirv/unified1/GLSL.std.450.h>
#include <spirv/unified1/spirv.hpp>

#include "wgsl/spirv.hpp"

namespace vantorel::wgsl {

using Id = std::uint32_t;
using Words = std::vector<std::uint32_t>;

void put(Words& words, spv::Op op, std::initializer_list<std::uint32_t> operands);
void put(Words& words, spv::Op op, const Words& operands);
// A literal string operand: UTF-8 bytes, NUL-terminated, padded to whole words.
void put_string(Words& words, std::string_view text);

class SpirvWriter {
public:
    SpirvWriter(const TypedModule& module, const SpirvOptions& options);
    std::variant<Words, Diagnostic> run();

    // ---- failure ----
    void fail(Span span, std::string message);
    bool failed() const { return error_.has_value(); }

    // ---- types (spirv_module.cpp) ----
    // Types in uniform and storage buffers carry explicit layout; the same
    // types elsewhere have twins without it.
    enum class Layout : std::uint8_t { Plain, Explicit };
    Id type_id(TypeId type, Layout layout = Layout::Plain);
    Id emit_struct(TypeId type, Layout layout);
    Id block_type(TypeId type, bool& wrapped);
    Id pointer_type(spv::StorageClass storage, Id pointee);
    Id function_type(Id result, const Words& params);
    Id image_type(TypeId texture);
    Id sampled_image_type(TypeId texture);
    Id sampler_type();
    Id void_id();
    Id bool_id() { return type_id(types_.bool_type()); }
    Id u32_id() { return type_id(types_.u32()); }
    Id i32_id() { return type_id(types_.i32()); }
    Id f32_id() { return type_id(types_.f32()); }
    static spv::StorageClass storage_class(AddressSpace space);
    static Layout layout_of_space(AddressSpace space);

    // ---- constants ----
    Id constant_bits(TypeId scalar, std::uint32_t bits);
    Id constant_u32(std::uint32_t value) { return constant_bits(types_.u32(), value); }
    Id constant_i32(std::int32_t value) { return constant_bits(types_.i32(), std::uint32_t(value)); }
    Id constant_f32(float value);
    Id constant_bool(bool value);
    Id constant_composite(TypeId type, const Words& parts);
    // A scalar constant splatted over a vector type (or the scalar itself).
    Id constant_splat(TypeId type, Id scalar);
    Id constant_null(Id type);
    Id constant_of(const ConstValue& value, TypeId scalar);

    // ---- globals ----
    struct GlobalInfo {
        Id variable = 0;
        bool wrapped = false;  // a buffer whose store type sits in member 0 of a block
    };
    const GlobalInfo& global(std::uint32_t index);
    std::uint32_t global_of_decl(std::uint32_t decl) const;
    Id glsl();
    void capability(spv::Capability cap) { capabilities_.insert(cap); }
    void decorate(Id target, spv::Decoration decoration, std::initializer_list<std::uint32_t> values = {});
    void decorate_member(Id target, std::uint32_t member, spv::Decoration decoration, std::initializer_list<std::uint32_t> values = {});
    Id fresh() { return next_id_++; }

    // ---- functions (spirv_function.cpp) ----
    Id function_id(std::uint32_t function);
    void write_function(std::uint32_t function);
    void write_entry_wrapper(const EntryPoint& entry);

    struct Ref {
        Id pointer = 0;
        TypeId type = 0;  // the store type
        AddressSpace space = AddressSpace::Function;
        spv::StorageClass storage = spv::StorageClassFunction;
    };
    // The type of an expression's value where it is used (a reference's store type).
    TypeId value_type(std::uint32_t expr) const { return m_.exprs[expr].reference ? m_.exprs[expr].type : m_.exprs[expr].concrete; }
    Id emit(std::uint32_t expr);
    Ref emit_ref(std::uint32_t expr);
    Id load(const Ref& ref);
    void store(const Ref& ref, Id value);
    Id access(const Ref& base, TypeId element, Id index, Ref& out);
    Id clamp_index(Id index, TypeId index_type, std::uint32_t count);
    Id emit_binary(Tok op, TypeId result, std::uint32_t a, std::uint32_t b, Id left, Id right);
    Id emit_short_circuit(const Expr& e);
    Id emit_call(std::uint32_t expr);
    Id emit_construct(std::uint32_t expr);
    Id convert(Id value, TypeId from, TypeId to);
    Id splat(Id scalar, TypeId vector);
    Id op(spv::Op opcode, TypeId result, std::initializer_list<Id> operands);
    Id op_id(spv::Op opcode, Id result_type, std::initializer_list<Id> operands);
    Id ext(GLSLstd450 inst, TypeId result, std::initializer_list<Id> operands);
    Id temp_variable(TypeId type);
    Id constant_expr(std::uint32_t expr);

    void emit_stmt(std::uint32_t stmt);
    void emit_block(ListRef list);
    void begin_block(Id label);
    void branch(Id target);
    void emit_loop(std::uint32_t cond, std::uint32_t body, std::uint32_t continuing, std::uint32_t update, bool wgsl_loop);
    void emit_switch(const Stmt& stmt);
    void close_breakable();

    // ---- builtins (spirv_builtins.cpp) ----
    Id emit_builtin(std::uint32_t expr);
    Id emit_texture(std::uint32_t expr);
    Id emit_atomic(std::uint32_t expr);
    Id emit_array_length(std::uint32_t expr);

    // ---- state ----
    const TypedModule& m_;
    const SpirvOptions& options_;
    TypeTable types_;  // a copy: the writer interns the few types it makes itself
    std::optional<Diagnostic> error_;
    Id next_id_ = 1;
    std::set<spv::Capability> capabilities_;
    Words debug_names_, annotations_, globals_, functions_;
    Id glsl_ = 0, void_ = 0, sampler_ = 0;
    std::map<std::pair<TypeId, Layout>, Id> type_ids_;
    std::map<TypeId, Id> block_types_, image_types_, sampled_image_types_;
    std::set<TypeId> wrapped_blocks_;
    std::map<std::pair<std::uint32_t, Id>, Id> pointer_types_;
    std::map<Words, Id> function_types_;
    std::map<std::pair<Id, std::uint32_t>, Id> scalar_constants_;
    std::map<std::pair<Id, Words>, Id> composite_constants_;
    std::map<Id, Id> null_constants_;
    std::map<std::uint32_t, GlobalInfo> globals_by_index_;
    std::vector<Id> interface_;  // every global variable the entry point uses, in creation order
    std::vector<std::uint32_t> global_of_decl_;
    std::map<std::uint32_t, Id> function_ids_;
    std::vector<std::uint32_t> pending_functions_;
    std::set<std::uint32_t> written_functions_;

    // The function being written.
    struct Breakable {
        Id merge = 0;
        Id continue_target = 0;  // 0 for a switch
        Id header = 0;           // loops
        bool reached = false;
    };
    struct FunctionState {
        Words variables, body;
        Id label = 0;
        bool terminated = false;
        TypeId result = 0;
        std::map<std::uint32_t, Id> locals;  // decl index -> a var's pointer or a let's value
        std::map<std::uint32_t, Id> params;  // param index -> its value
        std::vector<Breakable> breakables;
    };
    FunctionState fn_;
};

}  // namespace vantorel::wgsl
