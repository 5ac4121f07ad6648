// The record that all per-instruction translators of one program share, and the
// value tracking: `ValueExpr` trees of constants and constant-bank words that
// let the emitters recognise handles and addresses read from constant buffers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/debug_text.hpp"
#include "gpu/program_framing.hpp"
#include "gpu/sass.hpp"
#include "gpu/shader_jump_table.hpp"

namespace vantorel::gpu {

struct ValueExpr;

// The three operands of a node, owned together as one block; copies are deep.
class ExprOperands {
public:
    ExprOperands(ValueExpr a, ValueExpr b, ValueExpr c);
    ExprOperands(const ExprOperands& other);
    ExprOperands(ExprOperands&&) noexcept = default;
    ExprOperands& operator=(const ExprOperands& other);
    ExprOperands& operator=(ExprOperands&&) noexcept = default;
    ~ExprOperands();

    const ValueExpr& operator[](std::size_t i) const;
    const std::array<ValueExpr, 3>& all() const;

private:
    std::unique_ptr<std::array<ValueExpr, 3>> block_;
};

// A tracked register value. The alternatives' order is the variant index the
// shader cache's records use.
struct ValueExpr {
    struct Imm {
        std::uint32_t value;
    };
    struct CBuf {
        std::uint8_t bank;
        std::uint16_t offset;
    };
    struct Lop3 {
        std::uint8_t lut;
        ExprOperands ops;
    };
    struct Add {
        ExprOperands ops;
    };
    struct Mad {
        ExprOperands ops;
    };
    struct Shf {
        ExprOperands parts;  // low, shift amount, high
        std::uint32_t limit;
        bool wrap, right, signed_, hi;  // `signed_` prints as `signed`
    };
    std::variant<Imm, CBuf, Lop3, Add, Mad, Shf> value;
};

// Where a texture's or image's handle comes from.
struct Handle {
    struct CBuf {
        std::uint8_t bank;
        std::uint16_t offset;
    };
    struct Uniform {
        ValueExpr value;
    };
    struct UReg {
        std::uint8_t reg;
    };
    struct Bindless {};
    std::variant<CBuf, Uniform, UReg, Bindless> value;
};

struct TextureRef {
    Handle handle;
    Coded<TexDim> dim;
    bool depth_compare = false;
    bool no_sampler = false;
    bool queried = false;
};

struct ImageRef {
    Handle handle;
    Coded<SurfDim> dim;
    bool read_write = false;
    bool atomic = false;
    bool buffer = false;
};

// A constant-buffer location: bank, then byte offset.
using CbLocation = std::pair<std::uint8_t, std::uint16_t>;

struct TranslationState {
    std::optional<std::set<std::uint64_t>> jump_targets;
    std::vector<TextureRef> textures;
    std::vector<ImageRef> images;
    std::vector<CbLocation> global_buffers;
    std::optional<std::vector<ShaderJumpTable>> jump_tables;
    std::map<std::uint8_t, std::uint8_t> attributes;
    std::map<std::uint8_t, PixelImap> varyings;
    std::map<std::uint8_t, std::uint8_t> targets;
    std::set<std::uint8_t> cbufs;
    std::map<std::uint8_t, std::uint32_t> cbuf_sizes;
    std::set<std::uint8_t> handle_cbufs;
    bool writes_depth = false;
    bool uses_swizzles = false;
    std::string bindings;
    std::vector<std::string> image_formats;
    std::set<std::uint8_t> regs, preds, uregs, upreds;
    std::set<std::string> helpers;
    std::map<std::uint8_t, ValueExpr> uniform_values;
    std::map<std::uint8_t, ValueExpr> register_values;
    std::set<CbLocation> readwrite_images, reduced_images, atomic_images;
    std::map<std::uint64_t, Coded<TexDim>> texture_types;
    std::map<std::uint8_t, bool> int_attributes;
    std::map<std::uint8_t, CbLocation> pointer_registers;
    SphWords sph{};
    Stage stage = Stage::Compute;
    std::uint32_t next_temp = 0;
    bool uses_shared = false;
    bool uses_lane = false;
    std::uint8_t clip_mask = 0;
};

ValueExpr clone_expr(const ValueExpr& value);

// Structural equality of handles (the same binding for the same handle).
bool expr_eq(const Handle& a, const Handle& b);
bool expr_eq(const ValueExpr& a, const ValueExpr& b);

// Adds the bank of every constant-buffer leaf of the value.
void collect_banks(const ValueExpr& value, std::set<std::uint8_t>& banks);

// The known value of an operand; none for a modified or untracked one.
std::optional<ValueExpr> operand_tracked_value(const TranslationState& state, const Operand& operand);

// The known values of three operands, or none as soon as one has none.
std::optional<std::array<ValueExpr, 3>> operand_values3(const TranslationState& state, const Operand& a,
                                                         const Operand& b, const Operand& c);

// Records a register's value; nothing for RZ or no value.
void record_register_value(TranslationState& state, std::uint8_t reg, std::optional<ValueExpr> value);

// Keeps a pointer's constant-buffer origin for `dst` from the first of `count`
// operands that is an 8-aligned constant word or a register holding a pointer.
void pointer_origin(TranslationState& state, std::uint8_t dst, const Operand& a, const Operand& b,
                    const Operand& c, unsigned count);

// One decoded instruction word of a program.
struct DecodedInstruction {
    InstructionWord word;
    SassInstruction op;
};

// The three image-handle sets from the decoded program.
void collect_image_handles(TranslationState& state, std::span<const DecodedInstruction> program);

// The constant buffers that texture handles are read from.
void collect_handle_cbufs(TranslationState& state);

void debug(DebugText& out, const ValueExpr& value);
void debug(DebugText& out, const Handle& value);
void debug(DebugText& out, const TextureRef& value);
void debug(DebugText& out, const ImageRef& value);
void debug(DebugText& out, PixelImap value);
void debug(DebugText& out, const ShaderJumpTable& value);

}  // namespace vantorel::gpu
