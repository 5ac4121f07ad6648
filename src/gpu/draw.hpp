// The draw-state snapshot: what a 3D draw depends on, read from the subchannel's
// register block when the draw method arrives. `Surface` and `Pool` serve the
// clear, copy and compute records as well.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/debug_text.hpp"

namespace vantorel::gpu {

// Only declared here: the functions below take it by const reference, so this header does not need
// its members.
struct CommandProcessor;

// A register-encoded enumeration: a known variant, or `Unknown` with the register's
// value. Each enumeration lists its variant names with `Unknown` last.
template <class Kind>
struct Coded {
    // Value-initialised, so an unset Coded holds the first variant listed, such as Never or Keep,
    // and not Unknown.
    Kind kind{};
    std::uint32_t value = 0;  // the register's value; printed for `Unknown` only
    // Compares kind and value together, so two Unknown results with different register values are
    // unequal, and so are two equal variants that hold different stored values.
    bool operator==(const Coded&) const = default;
};

// Each enumeration numbers its variants from 0 in the order listed; a new variant goes before
// Unknown so that Unknown stays last.
enum class CompareFunction : std::uint8_t { Never, Less, Equal, LessEqual, Greater, NotEqual, GreaterEqual, Always, Unknown };
enum class StencilOp : std::uint8_t { Keep, Zero, Replace, Invert, IncrementClamp, DecrementClamp, IncrementWrap, DecrementWrap, Unknown };
enum class BlendOp : std::uint8_t { Add, Subtract, ReverseSubtract, Min, Max, Unknown };
enum class PolygonMode : std::uint8_t { Fill, Line, Point, Unknown };
enum class CullFace : std::uint8_t { Front, Back, FrontAndBack, Unknown };
enum class FrontFace : std::uint8_t { Ccw, Cw, Unknown };
enum class BlendFactor : std::uint8_t {
    Zero, One, Src, OneMinusSrc, SrcAlpha, OneMinusSrcAlpha, Dst, OneMinusDst, DstAlpha,
    OneMinusDstAlpha, SrcAlphaSaturated, Constant, OneMinusConstant, Src1, OneMinusSrc1, Src1Alpha,
    OneMinusSrc1Alpha, ConstantAlpha, OneMinusConstantAlpha, BothSrcAlpha, BothInvSrcAlpha, Unknown
};
enum class AttrKind : std::uint8_t { Snorm, Unorm, Sint, Uint, Uscaled, Sscaled, Float, Unknown };
enum class GeometryClip : std::uint8_t { WzeroClip, Passthru, FrustumXyClip, FrustumXyzClip, WzeroClipNoZCull, FrustumZClip, WzeroTriFillOrClip, Unknown };
// Has no Unknown variant and is held bare in ClipControl rather than in Coded, so it carries no
// register value for a setting outside these four.
enum class ZClipRange : std::uint8_t { UseFieldMinZZeroMaxZOne, MinZMaxZ, ZeroOne, MinusInfPlusInf };
// Also held bare; value-initialisation in Draw::sampler_binding makes it Independently by default.
enum class SamplerBinding : std::uint8_t { Independently, ViaHeaderBinding };

// All fields start at zero, so a default Surface has address 0 and an empty extent; format is kept
// as a plain number and is not decoded in this header.
struct Surface {
    std::uint64_t addr = 0;
    std::uint32_t width = 0, height = 0, format = 0, layers = 0;
};

// address and maximum_index start at zero while entry_size starts at 32, so a pool whose entry
// size is never set assumes 32.
struct Pool {
    std::uint64_t address = 0;
    std::uint32_t maximum_index = 0;
    std::uint64_t entry_size = 32;
};

// A bound constant buffer: (address, size), or none.
using CbufBinding = std::optional<std::pair<std::uint64_t, std::uint32_t>>;
using CbufGroup = std::array<CbufBinding, 32>;

// Sized by address and an inclusive end rather than by a byte count.
struct IndexBuffer {
    std::uint64_t address = 0;
    std::uint8_t bytes_per_index = 0;
    std::uint32_t first = 0;
    // Because end is inclusive, the buffer spans end - address + 1 bytes: address 0x1000 with end
    // 0x10FF covers 256 bytes.
    std::uint64_t end = 0;  // the last byte's address
    bool restart_enable = false;
    std::uint32_t restart_index = 0;
};

// Uses the same inclusive end convention as IndexBuffer.
struct Stream {
    std::uint8_t index = 0;
    std::uint64_t address = 0;
    std::uint32_t stride = 0;
    // Address 0x2000 with end 0x203F gives 64 bytes, which at a stride of 16 holds 4 whole
    // strides.
    std::uint64_t end = 0;  // the last byte's address
    bool per_instance = false;
    std::uint32_t divisor = 0;
};

struct AttrFormat {
    std::uint8_t components = 0;
    // Value-initialised, so all four widths start at 0 until the snapshot fills them.
    std::array<std::uint8_t, 4> bits{};
    Coded<AttrKind> kind;
    bool bgra = false;
};

struct Attribute {
    std::uint8_t location = 0;
    std::uint8_t stream = 0;
    std::uint32_t offset = 0;
    bool constant = false;
    AttrFormat format;
    std::uint32_t raw = 0;
};

struct Rect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

struct Viewport {
    std::array<float, 3> scale{};
    std::array<float, 3> offset{};
    bool transform_enable = false;
    bool z_zero_to_one = false;
    Rect clip;
    float clip_min_z = 0, clip_max_z = 0;
    std::uint32_t swizzle = 0;
    bool origin_lower_left = false;
    bool flip_y = false;
};

// Bounds are held as min and max on each axis, unlike Rect, which uses an origin and a size.
struct Scissor {
    bool enable = false;
    std::uint32_t xmin = 0, xmax = 0, ymin = 0, ymax = 0;
};

struct BlendComponent {
    Coded<BlendFactor> src_factor, dst_factor;
    Coded<BlendOp> operation;
};

// alpha is present even when separate_alpha is false; the struct leaves it to readers of the
// snapshot whether to use it.
struct Blend {
    BlendComponent color, alpha;
    bool separate_alpha = false;
};

struct ColorOutput {
    std::uint32_t location = 0;
    std::uint32_t target = 0;
    std::uint8_t write_mask = 0;
    // An empty blend carries no factors or operations at all, rather than zeroed ones.
    std::optional<Blend> blend;
};

struct StencilFace {
    Coded<StencilOp> fail_op, depth_fail_op, pass_op;
    Coded<CompareFunction> compare;
    // The reference and both masks are 8 bits wide each, so only the low byte of a wider value can
    // be held here.
    std::uint8_t reference = 0, read_mask = 0, write_mask = 0;
};

struct DepthStencil {
    bool depth_test = false, depth_write = false;
    Coded<CompareFunction> depth_compare;
    bool stencil_test = false, two_sided = false;
    // back is always present, whatever two_sided holds.
    StencilFace front, back;
};

struct DepthBias {
    bool point = false, line = false, fill = false;
    float constant = 0, slope_scale = 0, clamp = 0;
    bool format_dependent = false;
};

struct ClipControl {
    bool min_z_zero_max_z_one = false;
    ZClipRange z_clip_range{};
    bool pixel_min_z_clamp = false, pixel_max_z_clamp = false;
    Coded<GeometryClip> geometry_clip;
};

struct Raster {
    bool cull_enable = false;
    Coded<CullFace> cull_face;
    Coded<FrontFace> front_face;
    Coded<PolygonMode> front_polygon_mode, back_polygon_mode;
    DepthBias depth_bias;
    ClipControl clip;
    bool alpha_to_coverage = false, alpha_to_one = false;
};

// outputs is a vector whose length is set independently of ct_count, so the two numbers can
// differ.
struct RenderState {
    Viewport viewport;
    Scissor scissor;
    Rect surface_clip;
    std::uint32_t ct_count = 0;
    bool blend_per_target = false;
    bool single_ct_write = false;
    std::vector<ColorOutput> outputs;
    std::array<float, 4> blend_constant{};
    DepthStencil depth_stencil;
    Raster raster;
    std::uint8_t user_clip = 0;
};

// GpuEvent holds a Draw through std::unique_ptr because of its size; write_method builds it from
// snapshot_draw's returned temporary, so it is moved into the allocation rather than copied.
struct Draw {
    std::uint32_t topology = 0;
    std::uint32_t instance = 0;
    std::optional<IndexBuffer> index;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::int32_t base_vertex = 0;
    // Value-initialised, so every one of the six slots starts empty and only the slots that get
    // filled carry an address.
    std::array<std::optional<std::uint64_t>, 6> programs{};
    std::vector<Stream> streams;
    std::vector<Attribute> attributes;
    RenderState render;
    std::vector<Surface> targets;
    std::optional<Surface> depth;
    // Two groups of 32 bindings, 64 in all, each starting empty.
    std::array<CbufGroup, 2> cbufs{};
    Pool headers, samplers;
    SamplerBinding sampler_binding{};
};

// The snapshot of a draw: `method` 0x17E0 (indexed) or 0xD78, `value` its count.
Draw snapshot_draw(const CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t method,
                   std::uint32_t value);

// The surface of colour output `location`.
Surface render_target(const CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t location);

// The depth target, when register 0x1538 enables one.
std::optional<Surface> depth_target(std::span<const std::uint32_t> registers);

// The texture header pool, the sampler pool and the sampler-binding mode of a
// register block.
std::tuple<Pool, Pool, SamplerBinding> pools(std::span<const std::uint32_t> registers);

// Text forms.
void debug(DebugText& out, const Surface& value);
void debug(DebugText& out, const Pool& value);
void debug(DebugText& out, SamplerBinding value);
void debug(DebugText& out, ZClipRange value);
void debug(DebugText& out, const Coded<CompareFunction>& value);
void debug(DebugText& out, const Coded<StencilOp>& value);
void debug(DebugText& out, const Coded<BlendOp>& value);
void debug(DebugText& out, const Coded<PolygonMode>& value);
void debug(DebugText& out, const Coded<CullFace>& value);
void debug(DebugText& out, const Coded<FrontFace>& value);
void debug(DebugText& out, const Coded<BlendFactor>& value);
void debug(DebugText& out, const Coded<AttrKind>& value);
void debug(DebugText& out, const Coded<GeometryClip>& value);
void debug(DebugText& out, const IndexBuffer& value);
void debug(DebugText& out, const Stream& value);
void debug(DebugText& out, const AttrFormat& value);
void debug(DebugText& out, const Attribute& value);
void debug(DebugText& out, const Rect& value);
void debug(DebugText& out, const Viewport& value);
void debug(DebugText& out, const Scissor& value);
void debug(DebugText& out, const BlendComponent& value);
void debug(DebugText& out, const Blend& value);
void debug(DebugText& out, const ColorOutput& value);
void debug(DebugText& out, const StencilFace& value);
void debug(DebugText& out, const DepthStencil& value);
void debug(DebugText& out, const DepthBias& value);
void debug(DebugText& out, const ClipControl& value);
void debug(DebugText& out, const Raster& value);
void debug(DebugText& out, const RenderState& value);
void debug(DebugText& out, const Draw& value);

}  // namespace vantorel::gpu
