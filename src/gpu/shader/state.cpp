/*
 * Holds the data that the per-instruction translators share while they scan a program. Value trees
 * (`ValueExpr`) keep their three operands in one heap block owned by `ExprOperands`, and copies of
 * that block are deep. Trees are compared structurally by `expr_eq`, and `collect_banks` walks
 * them for constant banks. Translators feed `register_values` and `pointer_registers` through
 * `record_register_value` and `pointer_origin`, while `assign_reg` clears both for every written
 * register. Before translation, `collect_image_handles` sorts image handles by how the whole
 * program uses them, and `collect_handle_cbufs` gathers the banks that texture handles come from.
 * The `debug` overloads print these records for tests and diagnostics.
 */
#include "gpu/shader/state.hpp"

#include <algorithm>

#include "gpu/sass_text.hpp"

namespace vantorel::gpu {

// All three operands move into one new block; nothing is shared with the arguments.
ExprOperands::ExprOperands(ValueExpr a, ValueExpr b, ValueExpr c)
    : block_(std::make_unique<std::array<ValueExpr, 3>>(
          std::array<ValueExpr, 3>{std::move(a), std::move(b), std::move(c)})) {}

// Copies the whole block recursively, so a copied tree never aliases its source. Move leaves the
// source without a block.
ExprOperands::ExprOperands(const ExprOperands& other)
    : block_(std::make_unique<std::array<ValueExpr, 3>>(*other.block_)) {}

// Self-assignment is skipped, so the block is never rebuilt from itself.
ExprOperands& ExprOperands::operator=(const ExprOperands& other) {
    if (this != &other) block_ = std::make_unique<std::array<ValueExpr, 3>>(*other.block_);
    return *this;
}

ExprOperands::~ExprOperands() = default;

// Needs an owned block and `i` below 3.
const ValueExpr& ExprOperands::operator[](std::size_t i) const { return (*block_)[i]; }
const std::array<ValueExpr, 3>& ExprOperands::all() const { return *block_; }

// Deep, because copying a node copies its `ExprOperands` block.
ValueExpr clone_expr(const ValueExpr& value) { return value; }

namespace {

// Compares pairwise in order and stops at the first unequal operand.
bool operands_eq(const ExprOperands& a, const ExprOperands& b) {
    for (std::size_t i = 0; i < 3; ++i)
        if (!expr_eq(a[i], b[i])) return false;
    return true;
}

// Variant visitor: the same kinds compare field by field, and any two different kinds fall to the
// template and compare unequal.
struct ExprEq {
    bool operator()(const ValueExpr::Imm& a, const ValueExpr::Imm& b) const { return a.value == b.value; }
    bool operator()(const ValueExpr::CBuf& a, const ValueExpr::CBuf& b) const {
        return a.bank == b.bank && a.offset == b.offset;
    }
    bool operator()(const ValueExpr::Lop3& a, const ValueExpr::Lop3& b) const {
        return a.lut == b.lut && operands_eq(a.ops, b.ops);
    }
    bool operator()(const ValueExpr::Add& a, const ValueExpr::Add& b) const { return operands_eq(a.ops, b.ops); }
    bool operator()(const ValueExpr::Mad& a, const ValueExpr::Mad& b) const { return operands_eq(a.ops, b.ops); }
    bool operator()(const ValueExpr::Shf& a, const ValueExpr::Shf& b) const {
        return a.limit == b.limit && a.wrap == b.wrap && a.right == b.right && a.signed_ == b.signed_ &&
               a.hi == b.hi && operands_eq(a.parts, b.parts);
    }
    // Overload resolution prefers the exact non-template overloads above for matching kinds, so
    // only mixed kinds reach this.
    template <class A, class B>
    bool operator()(const A&, const B&) const {
        return false;
    }
};

// Two constant-buffer handles are equal on bank and offset, uniform handles on their value trees,
// and uniform-register handles on the register number.
struct HandleEq {
    bool operator()(const Handle::CBuf& a, const Handle::CBuf& b) const {
        return a.offset == b.offset && a.bank == b.bank;
    }
    bool operator()(const Handle::Uniform& a, const Handle::Uniform& b) const { return expr_eq(a.value, b.value); }
    bool operator()(const Handle::UReg& a, const Handle::UReg& b) const { return a.reg == b.reg; }
    // Any two bindless handles count as the same binding.
    bool operator()(const Handle::Bindless&, const Handle::Bindless&) const { return true; }
    template <class A, class B>
    bool operator()(const A&, const B&) const {
        return false;
    }
};

// Gives the operand block of the node kinds Lop3, Add, Mad and Shf, and null for the leaves Imm
// and CBuf.
const ExprOperands* node_operands(const ValueExpr& value) {
    if (const auto* n = std::get_if<ValueExpr::Lop3>(&value.value)) return &n->ops;
    if (const auto* n = std::get_if<ValueExpr::Add>(&value.value)) return &n->ops;
    if (const auto* n = std::get_if<ValueExpr::Mad>(&value.value)) return &n->ops;
    if (const auto* n = std::get_if<ValueExpr::Shf>(&value.value)) return &n->parts;
    return nullptr;
}

}  // namespace

bool expr_eq(const ValueExpr& a, const ValueExpr& b) { return std::visit(ExprEq{}, a.value, b.value); }
bool expr_eq(const Handle& a, const Handle& b) { return std::visit(HandleEq{}, a.value, b.value); }

// Recurses into the first two operands but follows the third in a loop, so a chain nested through
// the third operand adds no stack depth. Example: Add(CBuf bank 1, Imm, Lop3(Imm, Imm, CBuf bank
// 3)) adds banks 1 and 3.
void collect_banks(const ValueExpr& value, std::set<std::uint8_t>& banks) {
    const ValueExpr* at = &value;
    while (const ExprOperands* ops = node_operands(*at)) {
        collect_banks((*ops)[0], banks);
        collect_banks((*ops)[1], banks);
        at = &(*ops)[2];
    }
    // Only a constant-buffer leaf adds a bank; an immediate adds nothing.
    if (const auto* leaf = std::get_if<ValueExpr::CBuf>(&at->value)) banks.insert(leaf->bank);
}

// A tree has no negate or absolute node, so a modified operand has no tracked value.
std::optional<ValueExpr> operand_tracked_value(const TranslationState& state, const Operand& operand) {
    if (operand.neg || operand.abs) return std::nullopt;
    const Source& src = operand.src;
    if (const auto* r = std::get_if<Source::Reg>(&src.value)) {
        // RZ and URZ are tracked as the immediate 0, even though no map entry exists for them.
        if (r->index == kRz) return ValueExpr{ValueExpr::Imm{0}};
        auto it = state.register_values.find(r->index);
        if (it == state.register_values.end()) return std::nullopt;
        return it->second;
    }
    if (const auto* r = std::get_if<Source::UReg>(&src.value)) {
        if (r->index == kUrz) return ValueExpr{ValueExpr::Imm{0}};
        auto it = state.uniform_values.find(r->index);
        if (it == state.uniform_values.end()) return std::nullopt;
        return it->second;
    }
    if (const auto* imm = std::get_if<Source::Imm>(&src.value)) return ValueExpr{ValueExpr::Imm{imm->value}};
    if (const auto* cb = std::get_if<Source::CBuf>(&src.value)) return ValueExpr{ValueExpr::CBuf{cb->bank, cb->offset}};
    return std::nullopt;
}

// Looks up in order and returns at the first operand without a value, so later operands are not
// looked up.
std::optional<std::array<ValueExpr, 3>> operand_values3(const TranslationState& state, const Operand& a,
                                                         const Operand& b, const Operand& c) {
    auto va = operand_tracked_value(state, a);
    if (!va) return std::nullopt;
    auto vb = operand_tracked_value(state, b);
    if (!vb) return std::nullopt;
    auto vc = operand_tracked_value(state, c);
    if (!vc) return std::nullopt;
    return std::array<ValueExpr, 3>{std::move(*va), std::move(*vb), std::move(*vc)};
}

// An existing entry is replaced, so the register holds only its latest tracked value.
void record_register_value(TranslationState& state, std::uint8_t reg, std::optional<ValueExpr> value) {
    if (reg == kRz || !value) return;
    state.register_values.insert_or_assign(reg, std::move(*value));
}

// Checks at most three operands, in order. A constant word counts only at an 8-byte-aligned
// offset; a plain register counts if it already has an origin. Uniform registers and immediates
// never count. Example: count 2, `a` a register without origin and `b` c[0][0x10], gives `dst` the
// origin (0, 0x10).
void pointer_origin(TranslationState& state, std::uint8_t dst, const Operand& a, const Operand& b,
                    const Operand& c, unsigned count) {
    const Operand* operands[3] = {&a, &b, &c};
    for (unsigned i = 0; i < std::min(count, 3u); ++i) {
        const Source& src = operands[i]->src;
        std::optional<CbLocation> origin;
        if (const auto* cb = std::get_if<Source::CBuf>(&src.value)) {
            if (cb->offset % 8 == 0) origin = CbLocation{cb->bank, cb->offset};
        } else if (const auto* r = std::get_if<Source::Reg>(&src.value)) {
            auto it = state.pointer_registers.find(r->index);
            if (it != state.pointer_registers.end()) origin = it->second;
        }
        if (!origin) continue;
        // The first origin found ends the scan even when `dst` is RZ, which keeps nothing. If no
        // operand has an origin, any entry for `dst` stays as it was.
        if (dst != kRz) state.pointer_registers.insert_or_assign(dst, *origin);
        return;
    }
}

namespace {

// Sorted by bank, then offset, without duplicates: an ordered set does exactly
// what the sort-then-dedupe construction does.
template <class Op>
std::set<CbLocation> image_handle_set(std::span<const DecodedInstruction> program) {
    // Gathers the (bank, offset) of the handle of each memory instruction of kind `Op`, across the
    // whole program.
    std::set<CbLocation> set;
    for (const DecodedInstruction& instruction : program) {
        const auto* memory = std::get_if<MemoryOp>(&instruction.op.value);
        if (!memory) continue;
        if (const auto* op = std::get_if<Op>(&memory->value)) set.insert({op->handle.bank, op->handle.offset});
    }
    return set;
}

}  // namespace

// Uses the whole program, so an image's class does not depend on where in the program it is used.
void collect_image_handles(TranslationState& state, std::span<const DecodedInstruction> program) {
    const auto loaded = image_handle_set<MemoryOp::Suld>(program);
    const auto stored = image_handle_set<MemoryOp::Sust>(program);
    state.readwrite_images.clear();
    // A handle is read-write only if it is both loaded and stored. Example: loads at (1, 0x20) and
    // (1, 0x28) and a store at (1, 0x28) give {(1, 0x28)}. `std::set` is already sorted, as
    // `set_intersection` requires.
    std::set_intersection(loaded.begin(), loaded.end(), stored.begin(), stored.end(),
                          std::inserter(state.readwrite_images, state.readwrite_images.end()));
    state.reduced_images = image_handle_set<MemoryOp::Sured>(program);
    state.atomic_images = image_handle_set<MemoryOp::Suatom>(program);
}

// Adds to `handle_cbufs` without clearing it. Handles from a uniform register or bindless add no
// bank.
void collect_handle_cbufs(TranslationState& state) {
    for (const TextureRef& texture : state.textures) {
        if (const auto* cb = std::get_if<Handle::CBuf>(&texture.handle.value)) state.handle_cbufs.insert(cb->bank);
        // A uniform handle adds every constant-buffer leaf of its tree.
        if (const auto* u = std::get_if<Handle::Uniform>(&texture.handle.value))
            collect_banks(u->value, state.handle_cbufs);
    }
}

namespace {

// Prints the three operands as `[a, b, c]`.
void debug_operands(DebugText& out, const ExprOperands& ops) {
    out.text += '[';
    for (std::size_t i = 0; i < 3; ++i) {
        if (i) out.text += ", ";
        debug(out, ops[i]);
    }
    out.text += ']';
}

struct ExprDebug {
    DebugText& out;
    void operator()(const ValueExpr::Imm& v) const { out.tuple("Imm").item(v.value); }
    void operator()(const ValueExpr::CBuf& v) const { out.tuple("CBuf").item(v.bank).item(v.offset); }
    // Lop3 prints its table first, then the operand list.
    void operator()(const ValueExpr::Lop3& v) const {
        out.text += "Lop3(";
        debug(out, v.lut);
        out.text += ", ";
        debug_operands(out, v.ops);
        out.text += ')';
    }
    void operator()(const ValueExpr::Add& v) const { node("Add", v.ops); }
    void operator()(const ValueExpr::Mad& v) const { node("Mad", v.ops); }
    void operator()(const ValueExpr::Shf& v) const {
        out.text += "Shf { parts: ";
        debug_operands(out, v.parts);
        out.text += ", limit: ";
        debug(out, v.limit);
        out.text += ", wrap: ";
        debug(out, v.wrap);
        out.text += ", right: ";
        debug(out, v.right);
        out.text += ", signed: ";
        debug(out, v.signed_);
        out.text += ", hi: ";
        debug(out, v.hi);
        out.text += " }";
    }
    // Shared form for Add and Mad: the name, then the bracketed operands in parentheses.
    void node(const char* name, const ExprOperands& ops) const {
        out.text += name;
        out.text += '(';
        debug_operands(out, ops);
        out.text += ')';
    }
};

// Constant-buffer handles print as a record with named fields; the other kinds print as tuples or
// a bare name.
struct HandleDebug {
    DebugText& out;
    void operator()(const Handle::CBuf& v) const { out.record("CBuf").field("bank", v.bank).field("offset", v.offset); }
    void operator()(const Handle::Uniform& v) const { out.tuple("Uniform").item(v.value); }
    void operator()(const Handle::UReg& v) const { out.tuple("UReg").item(v.reg); }
    void operator()(const Handle::Bindless&) const { out.unit("Bindless"); }
};

}  // namespace

void debug(DebugText& out, const ValueExpr& value) { std::visit(ExprDebug{out}, value.value); }
void debug(DebugText& out, const Handle& value) { std::visit(HandleDebug{out}, value.value); }

// Fields print in declaration order.
void debug(DebugText& out, const TextureRef& value) {
    out.record("TextureRef")
        .field("handle", value.handle)
        .field("dim", value.dim)
        .field("depth_compare", value.depth_compare)
        .field("no_sampler", value.no_sampler)
        .field("queried", value.queried);
}

void debug(DebugText& out, const ImageRef& value) {
    out.record("ImageRef")
        .field("handle", value.handle)
        .field("dim", value.dim)
        .field("read_write", value.read_write)
        .field("atomic", value.atomic)
        .field("buffer", value.buffer);
}

void debug(DebugText& out, PixelImap value) { out.unit(pixel_imap_name(value)); }

void debug(DebugText& out, const ShaderJumpTable& value) {
    out.record("ShaderJumpTable")
        .field("bank", value.bank)
        .field("base", value.base)
        .field("cbuf_offset", value.cbuf_offset)
        .field("entries", value.entries);
}

}  // namespace vantorel::gpu
