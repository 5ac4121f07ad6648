/*
 * Turns the register block of one subchannel into a Draw snapshot when a draw method arrives, and
 * prints each part through DebugText. A Registers view reads words by method byte address. One
 * helper per register group decodes streams, attributes, the index buffer and render state.
 * Enumerated fields go through code tables that keep the raw word when no row matches.
 * snapshot_draw gathers these helpers' results with the color and depth targets, constant buffers
 * and pools.
 */
#include "gpu/draw.hpp"

#include <algorithm>
#include <bit>

#include "gpu/pushbuf.hpp"

namespace vantorel::gpu {
namespace {

// One register value that selects a variant.
template <class Kind>
struct CodeRow {
    std::uint32_t value;
    Kind kind;
};

// Scans the rows in order and returns the first match; a word no row holds gives Unknown, and the
// word is kept either way so the printer can show it. Example: 0x203 and 4 both give LessEqual.
template <class Kind, std::size_t N>
Coded<Kind> decode_code(const CodeRow<Kind> (&rows)[N], std::uint32_t value) {
    for (const CodeRow<Kind>& row : rows)
        if (row.value == value) return {row.kind, value};
    return {Kind::Unknown, value};
}

using CF = CompareFunction;
// Each compare function is accepted under two codes, a 0x200-based one and a small one, and both
// decode to the same variant.
constexpr CodeRow<CF> kCompareFunctions[] = {
    {0x200, CF::Never},   {1, CF::Never},   {0x201, CF::Less},      {2, CF::Less},
    {0x202, CF::Equal},   {3, CF::Equal},   {0x203, CF::LessEqual}, {4, CF::LessEqual},
    {0x204, CF::Greater}, {5, CF::Greater}, {0x205, CF::NotEqual},  {6, CF::NotEqual},
    {0x206, CF::GreaterEqual}, {7, CF::GreaterEqual}, {0x207, CF::Always}, {8, CF::Always},
};

using SO = StencilOp;
// Two codes per stencil op as well, but the small codes do not run in variant order: Keep takes 1
// while Zero takes 0 and 2.
constexpr CodeRow<SO> kStencilOps[] = {
    {1, SO::Keep},           {0x1E00, SO::Keep},           {0, SO::Zero},           {2, SO::Zero},
    {3, SO::Replace},        {0x1E01, SO::Replace},        {6, SO::Invert},         {0x150A, SO::Invert},
    {4, SO::IncrementClamp}, {0x1E02, SO::IncrementClamp}, {5, SO::DecrementClamp}, {0x1E03, SO::DecrementClamp},
    {7, SO::IncrementWrap},  {0x8507, SO::IncrementWrap},  {8, SO::DecrementWrap},  {0x8508, SO::DecrementWrap},
};

using BO = BlendOp;
constexpr CodeRow<BO> kBlendOps[] = {
    {1, BO::Add}, {0x8006, BO::Add}, {2, BO::Subtract}, {0x800A, BO::Subtract}, {3, BO::ReverseSubtract},
    {0x800B, BO::ReverseSubtract}, {4, BO::Min}, {0x8007, BO::Min}, {5, BO::Max}, {0x8008, BO::Max},
};

constexpr CodeRow<PolygonMode> kPolygonModes[] = {
    {0x1B02, PolygonMode::Fill}, {0x1B01, PolygonMode::Line}, {0x1B00, PolygonMode::Point}};

constexpr CodeRow<CullFace> kCullFaces[] = {
    {0x404, CullFace::Front}, {0x405, CullFace::Back}, {0x408, CullFace::FrontAndBack}};

using BF = BlendFactor;
// Most factors have two codes; ConstantAlpha and OneMinusConstantAlpha have only the large one,
// BothSrcAlpha and BothInvSrcAlpha only the small one.
constexpr CodeRow<BF> kBlendFactors[] = {
    {1, BF::Zero},
    {0x4000, BF::Zero},
    {2, BF::One},
    {0x4001, BF::One},
    {3, BF::Src},
    {0x4300, BF::Src},
    {4, BF::OneMinusSrc},
    {0x4301, BF::OneMinusSrc},
    {5, BF::SrcAlpha},
    {0x4302, BF::SrcAlpha},
    {6, BF::OneMinusSrcAlpha},
    {0x4303, BF::OneMinusSrcAlpha},
    {9, BF::Dst},
    {0x4306, BF::Dst},
    {10, BF::OneMinusDst},
    {0x4307, BF::OneMinusDst},
    {7, BF::DstAlpha},
    {0x4304, BF::DstAlpha},
    {8, BF::OneMinusDstAlpha},
    {0x4305, BF::OneMinusDstAlpha},
    {11, BF::SrcAlphaSaturated},
    {0x4308, BF::SrcAlphaSaturated},
    {14, BF::Constant},
    {0xC001, BF::Constant},
    {15, BF::OneMinusConstant},
    {0xC002, BF::OneMinusConstant},
    {16, BF::Src1},
    {0xC900, BF::Src1},
    {17, BF::OneMinusSrc1},
    {0xC901, BF::OneMinusSrc1},
    {18, BF::Src1Alpha},
    {0xC902, BF::Src1Alpha},
    {19, BF::OneMinusSrc1Alpha},
    {0xC903, BF::OneMinusSrc1Alpha},
    {0xC003, BF::ConstantAlpha},
    {0xC004, BF::OneMinusConstantAlpha},
    {12, BF::BothSrcAlpha},
    {13, BF::BothInvSrcAlpha},
};

// Vertex attribute size codes: component count and bit widths.
struct SizeRow {
    std::uint32_t code;
    std::uint8_t components;
    std::array<std::uint8_t, 4> bits;
};

// Keyed by the six-bit size field of an attribute word; each row gives the component count and
// each component's bit width, 0 where absent. Example: 0x30 is four components of 10, 10, 10 and 2
// bits.
constexpr SizeRow kAttributeSizes[] = {
    {0x01, 4, {32, 32, 32, 32}}, {0x02, 3, {32, 32, 32, 0}}, {0x03, 4, {16, 16, 16, 16}},
    {0x04, 2, {32, 32, 0, 0}},   {0x05, 3, {16, 16, 16, 0}}, {0x0A, 4, {8, 8, 8, 8}},
    {0x0F, 2, {16, 16, 0, 0}},   {0x12, 1, {32, 0, 0, 0}},   {0x13, 3, {8, 8, 8, 0}},
    {0x18, 2, {8, 8, 0, 0}},     {0x1B, 1, {16, 0, 0, 0}},   {0x1D, 1, {8, 0, 0, 0}},
    {0x30, 4, {10, 10, 10, 2}},  {0x31, 3, {11, 11, 10, 0}},
};

// Each names table is indexed by the enum's numeric value, so its order must match that enum's
// declaration; debug_coded prints Unknown itself and never indexes the trailing name.
constexpr const char* kCompareNames[] = {"Never", "Less", "Equal", "LessEqual", "Greater", "NotEqual", "GreaterEqual", "Always", "Unknown"};
constexpr const char* kStencilNames[] = {"Keep", "Zero", "Replace", "Invert", "IncrementClamp", "DecrementClamp", "IncrementWrap", "DecrementWrap", "Unknown"};
constexpr const char* kBlendOpNames[] = {"Add", "Subtract", "ReverseSubtract", "Min", "Max", "Unknown"};
constexpr const char* kPolygonNames[] = {"Fill", "Line", "Point", "Unknown"};
constexpr const char* kCullNames[] = {"Front", "Back", "FrontAndBack", "Unknown"};
constexpr const char* kFrontFaceNames[] = {"Ccw", "Cw", "Unknown"};
constexpr const char* kBlendFactorNames[] = {
    "Zero", "One", "Src", "OneMinusSrc", "SrcAlpha", "OneMinusSrcAlpha", "Dst", "OneMinusDst", "DstAlpha",
    "OneMinusDstAlpha", "SrcAlphaSaturated", "Constant", "OneMinusConstant", "Src1", "OneMinusSrc1", "Src1Alpha",
    "OneMinusSrc1Alpha", "ConstantAlpha", "OneMinusConstantAlpha", "BothSrcAlpha", "BothInvSrcAlpha", "Unknown"};
constexpr const char* kAttrKindNames[] = {"Snorm", "Unorm", "Sint", "Uint", "Uscaled", "Sscaled", "Float", "Unknown"};
constexpr const char* kGeometryClipNames[] = {"WzeroClip", "Passthru", "FrustumXyClip", "FrustumXyzClip", "WzeroClipNoZCull", "FrustumZClip", "WzeroTriFillOrClip", "Unknown"};
constexpr const char* kZClipRangeNames[] = {"UseFieldMinZZeroMaxZOne", "MinZMaxZ", "ZeroOne", "MinusInfPlusInf"};

// An Unknown value prints as a tuple holding the raw register word; a known one prints as a bare
// name.
template <class Kind, std::size_t N>
void debug_coded(DebugText& out, const Coded<Kind>& value, const char* const (&names)[N]) {
    if (value.kind == Kind::Unknown) out.tuple("Unknown").item(value.value);
    else out.unit(names[std::size_t(value.kind)]);
}

// The register block of one subchannel, read by method byte address.
struct Registers {
    std::span<const std::uint32_t> block;
    // Words are four bytes, so method 0x1C04 reads word 0x701; a word past the block reads 0, so a
    // short block decodes as cleared state rather than failing.
    std::uint32_t operator()(std::uint32_t method) const { return method / 4 < block.size() ? block[method / 4] : 0; }
    bool bit(std::uint32_t method, int n) const { return ((*this)(method) >> n) & 1; }
    float f32(std::uint32_t method) const { return std::bit_cast<float>((*this)(method)); }
    // Only the high word's low eight bits count by default, giving a 40-bit address. Example: high
    // 0x112 and low 0x34000000 give 0x1234000000.
    std::uint64_t address(std::uint32_t high, std::uint32_t low, std::uint32_t high_mask = 0xFF) const {
        return std::uint64_t((*this)(high) & high_mask) << 32 | (*this)(low);
    }
};

// Walks the 32 stream slots, 16 bytes apart from 0x1C00, keeping those whose control word has bit
// 12 set; each entry records its slot, so the list index need not equal the slot.
std::vector<Stream> streams(const Registers& r) {
    std::vector<Stream> list;
    list.reserve(4);
    for (std::uint32_t k = 0; k < 32; ++k) {
        const std::uint32_t control = r(0x1C00 + 16 * k);
        if (!(control & (1u << 12))) continue;
        Stream s;
        s.index = std::uint8_t(k);
        s.address = r.address(0x1C04 + 16 * k, 0x1C08 + 16 * k);
        s.stride = control & 0xFFF;
        // The registers hold the stream's size; the end is its last byte.
        s.end = (std::uint64_t(r(0x600 + 8 * k) & 0xFF) << 32) + r(0x604 + 8 * k) + s.address - 1;
        s.per_instance = r.bit(0x1880 + 4 * k, 0);
        s.divisor = r(0x1C0C + 16 * k);
        list.push_back(s);
    }
    return list;
}

// Bits 21 to 26 pick the size row, bits 27 to 29 the kind and bit 31 sets bgra; a size code
// missing from the table leaves components and bits at AttrFormat's defaults.
AttrFormat attribute_format(std::uint32_t v) {
    AttrFormat format;
    const std::uint32_t size = (v >> 21) & 0x3F;
    for (const SizeRow& row : kAttributeSizes) {
        if (row.code == size) {
            format.components = row.components;
            format.bits = row.bits;
        }
    }
    const std::uint32_t type = (v >> 27) & 7;
    // Kind code 0 is Unknown with value 0; codes 1 to 7 become variants 0 to 6, so code 7 prints
    // as kAttrKindNames[6], Float.
    format.kind = type == 0 ? Coded<AttrKind>{AttrKind::Unknown, 0} : Coded<AttrKind>{AttrKind(type - 1), type};
    format.bgra = (v >> 31) & 1;
    return format;
}

// Reads the 32 attribute words from 0x1160 and skips each whose size field is 0; the list keeps
// slot order.
std::vector<Attribute> attributes(const Registers& r) {
    std::vector<Attribute> list;
    list.reserve(24);
    for (std::uint32_t k = 0; k < 32; ++k) {
        const std::uint32_t v = r(0x1160 + 4 * k);
        if (((v >> 21) & 0x3F) == 0) continue;
        // Bits 0 to 4 name the stream, bit 6 sets constant and bits 7 to 20 give a 14-bit offset;
        // the whole word is kept as raw.
        list.push_back(Attribute{std::uint8_t(k), std::uint8_t(v & 0x1F), (v >> 7) & 0x3FFF, bool((v >> 6) & 1),
                                 attribute_format(v), v});
    }
    return list;
}

// Bits 0 and 1 of 0x17D8 select 1, 2 or 4 bytes per index, and the fourth code gives 0; the end is
// address plus size minus one, as for streams.
IndexBuffer index_buffer(const Registers& r) {
    IndexBuffer index;
    index.address = r.address(0x17C8, 0x17CC);
    static constexpr std::uint8_t kBytes[4] = {1, 2, 4, 0};
    index.bytes_per_index = kBytes[r(0x17D8) & 3];
    index.first = r(0x17DC);
    index.end = (std::uint64_t(r(0x238) & 0xFF) << 32) + r(0x23C) + index.address - 1;
    index.restart_enable = r.bit(0x1644, 0);
    index.restart_index = r(0x1648);
    return index;
}

// Each register packs two 16-bit halves, position low and extent high. Example: horizontal
// 0x05000010 gives x 16 and width 1280.
Rect packed_rect(const Registers& r, std::uint32_t horizontal, std::uint32_t vertical) {
    return Rect{r(horizontal) & 0xFFFF, r(vertical) & 0xFFFF, r(horizontal) >> 16, r(vertical) >> 16};
}

// Scale and offset are three floats each, taken bit for bit from consecutive words;
// origin_lower_left and flip_y share the word 0x13AC.
Viewport viewport(const Registers& r) {
    Viewport v;
    v.scale = {r.f32(0xA00), r.f32(0xA04), r.f32(0xA08)};
    v.offset = {r.f32(0xA0C), r.f32(0xA10), r.f32(0xA14)};
    v.transform_enable = r.bit(0x192C, 0);
    v.z_zero_to_one = r.bit(0xD7C, 0);
    v.clip = packed_rect(r, 0xC00, 0xC04);
    v.clip_min_z = r.f32(0xC08);
    v.clip_max_z = r.f32(0xC0C);
    v.swizzle = r(0xA18);
    v.origin_lower_left = r.bit(0x13AC, 0);
    v.flip_y = r.bit(0x13AC, 4);
    return v;
}

BlendComponent blend_component(const Registers& r, std::uint32_t operation, std::uint32_t source,
                               std::uint32_t destination) {
    return BlendComponent{decode_code(kBlendFactors, r(source)), decode_code(kBlendFactors, r(destination)),
                          decode_code(kBlendOps, r(operation))};
}

// Per target, each target has a 32-byte block from 0x1E00 (target 1 at 0x1E20): bit 0 of its first
// word sets separate_alpha, then come the color operation and factors, then the alpha ones.
// Otherwise every target reads the common registers, whose alpha triple sits at 0x134C, 0x1350 and
// 0x1358.
Blend blend(const Registers& r, bool per_target, std::uint32_t target) {
    if (per_target) {
        const std::uint32_t b = 0x1E00 + 32 * target;
        return Blend{blend_component(r, b + 4, b + 8, b + 0xC), blend_component(r, b + 0x10, b + 0x14, b + 0x18),
                     r.bit(b, 0)};
    }
    return Blend{blend_component(r, 0x1340, 0x1344, 0x1348), blend_component(r, 0x134C, 0x1350, 0x1358),
                 r.bit(0x133C, 0)};
}

// Register 0x121C maps locations 0-7 to targets, three bits each from bit 4; a
// clear may name locations up to 15, whose bits lie past the word and read 0.
std::uint32_t output_target(const Registers& r, std::uint32_t location) {
    const std::uint32_t shift = 3 * location + 4;
    return shift < 32 ? (r(0x121C) >> shift) & 7 : 0;
}

// One output per color location up to ct_count, capped at 8; the location's target picks the write
// mask word and the blend. The state passed in must already hold ct_count, single_ct_write and
// blend_per_target.
std::vector<ColorOutput> outputs(const Registers& r, const RenderState& state) {
    std::vector<ColorOutput> list;
    list.reserve(4);
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(state.ct_count, 8); ++i) {
        const std::uint32_t t = output_target(r, i);
        const std::uint32_t w = r(state.single_ct_write ? 0x1A00 : 0x1A00 + 4 * t);
        // Gathers bits 0, 4, 8 and 12 into a four-bit mask. Example: 0x1011 gives 0b1011.
        const auto mask = std::uint8_t((w & 1) | ((w >> 4) & 1) << 1 | ((w >> 8) & 1) << 2 | ((w >> 12) & 1) << 3);
        std::optional<Blend> b;
        // Blend stays empty unless bit 0 of the target's word at 0x1360 is set.
        if (r.bit(0x1360 + 4 * t, 0)) b = blend(r, state.blend_per_target, t);
        list.push_back(ColorOutput{i, t, mask, b});
    }
    return list;
}

// Reference and both masks keep only their low eight bits.
StencilFace stencil_face(const Registers& r, std::uint32_t fail, std::uint32_t depth_fail, std::uint32_t pass,
                         std::uint32_t compare, std::uint32_t reference, std::uint32_t read_mask,
                         std::uint32_t write_mask) {
    return StencilFace{decode_code(kStencilOps, r(fail)),      decode_code(kStencilOps, r(depth_fail)),
                       decode_code(kStencilOps, r(pass)),      decode_code(kCompareFunctions, r(compare)),
                       std::uint8_t(r(reference)),             std::uint8_t(r(read_mask)),
                       std::uint8_t(r(write_mask))};
}

DepthStencil depth_stencil(const Registers& r) {
    DepthStencil d;
    d.depth_test = r.bit(0x12CC, 0);
    d.depth_write = r.bit(0x12E8, 0);
    d.depth_compare = decode_code(kCompareFunctions, r(0x130C));
    d.stencil_test = r.bit(0x1380, 0);
    d.two_sided = r.bit(0x1594, 0);
    d.front = stencil_face(r, 0x1384, 0x1388, 0x138C, 0x1390, 0x1394, 0x1398, 0x139C);
    // The back face's reference and masks lie apart from its ops, at 0xF54, 0xF5C and 0xF58 in
    // reference, read, write order.
    d.back = stencil_face(r, 0x1598, 0x159C, 0x15A0, 0x15A4, 0xF54, 0xF5C, 0xF58);
    return d;
}

// 0x901 gives Ccw and 0x900 gives Cw; flipping Y mirrors the image and so reverses winding, hence
// flip_y swaps them. Any other word is Unknown with the word kept.
Coded<FrontFace> front_face(std::uint32_t value, bool flip_y) {
    if (value == 0x901) return {flip_y ? FrontFace::Cw : FrontFace::Ccw, value};
    if (value == 0x900) return {flip_y ? FrontFace::Ccw : FrontFace::Cw, value};
    return {FrontFace::Unknown, value};
}

Raster raster(const Registers& r, bool flip_y) {
    Raster s;
    s.cull_enable = r.bit(0x1918, 0);
    s.cull_face = decode_code(kCullFaces, r(0x1920));
    s.front_face = front_face(r(0x191C), flip_y);
    s.front_polygon_mode = decode_code(kPolygonModes, r(0xDAC));
    s.back_polygon_mode = decode_code(kPolygonModes, r(0xDB0));
    // Enable bits for point, line and fill, then the constant, slope scale and clamp as floats,
    // then format_dependent.
    s.depth_bias = DepthBias{r.bit(0xDC0, 0), r.bit(0xDC4, 0),    r.bit(0xDC8, 0),  r.f32(0x15BC),
                             r.f32(0x156C),   r.f32(0x187C), r.bit(0x1110, 0)};
    const std::uint32_t clip = r(0x193C);
    const std::uint32_t geometry = (clip >> 11) & 7;
    // The clip word packs bit 0, bits 16 and 17 for the range, bits 3 and 4 for the pixel z clamps
    // and bits 11 to 13 for the geometry clip, which stays within the eight names.
    s.clip = ClipControl{bool(clip & 1), ZClipRange((clip >> 16) & 3), bool((clip >> 3) & 1), bool((clip >> 4) & 1),
                         Coded<GeometryClip>{GeometryClip(geometry), geometry}};
    s.alpha_to_coverage = r.bit(0x153C, 0);
    s.alpha_to_one = r.bit(0x153C, 4);
    return s;
}

// Order matters: the viewport comes first because raster needs its flip_y, and ct_count,
// blend_per_target and single_ct_write are set before outputs reads them from this state.
RenderState render_state(const Registers& r) {
    RenderState s;
    s.viewport = viewport(r);
    s.scissor = Scissor{r.bit(0xE00, 0), r(0xE04) & 0xFFFF, r(0xE04) >> 16, r(0xE08) & 0xFFFF, r(0xE08) >> 16};
    s.surface_clip = packed_rect(r, 0xFF4, 0xFF8);
    // ct_count is the low four bits of the word that maps locations to targets, so it can reach 15
    // though outputs stops at 8.
    s.ct_count = r(0x121C) & 0xF;
    s.blend_per_target = r.bit(0x12E4, 0);
    s.single_ct_write = r.bit(0xF90, 0);
    s.outputs = outputs(r, s);
    s.blend_constant = {r.f32(0x131C), r.f32(0x1320), r.f32(0x1324), r.f32(0x1328)};
    s.depth_stencil = depth_stencil(r);
    s.raster = raster(r, s.viewport.flip_y);
    s.user_clip = std::uint8_t(r(0x1510));
    return s;
}

}  // namespace

// Maps the location to its target, then reads that target's 0x40-byte block from 0x800 (target 2
// at 0x880); a layer count of 0 counts as 1, and the address's high word is not masked.
Surface render_target(const CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t location) {
    const Registers r{processor.block(subchannel)};
    const std::uint32_t base = 0x800 + 0x40 * output_target(r, location);
    const std::uint32_t layers = r(base + 0x18) & 0x0FFFFFFF;
    return Surface{std::uint64_t(r(base)) << 32 | r(base + 4), r(base + 8), r(base + 0xC), r(base + 0x10) & 0xFF,
                   layers == 0 ? 1 : layers};
}

// Nothing unless bit 0 of 0x1538 is set; layers keep 16 bits with 0 counted as 1, and format keeps
// five bits.
std::optional<Surface> depth_target(std::span<const std::uint32_t> registers) {
    const Registers r{registers};
    if (!r.bit(0x1538, 0)) return std::nullopt;
    const std::uint32_t layers = r(0x1230) & 0xFFFF;
    return Surface{std::uint64_t(r(0xFE0)) << 32 | r(0xFE4), r(0x1228), r(0x122C), r(0xFE8) & 0x1F,
                   layers == 0 ? 1 : layers};
}

// Returned in the order snapshot_draw ties them to headers, samplers and binding; maximum_index
// keeps 22 bits for the first pool and 20 for the second.
std::tuple<Pool, Pool, SamplerBinding> pools(std::span<const std::uint32_t> registers) {
    const Registers r{registers};
    return {Pool{r.address(0x1574, 0x1578), r(0x157C) & 0x3FFFFF, 32},
            Pool{r.address(0x155C, 0x1560), r(0x1564) & 0xFFFFF, 32},
            r.bit(0x1234, 0) ? SamplerBinding::ViaHeaderBinding : SamplerBinding::Independently};
}

// Method 0x17E0 marks an indexed draw and any other method a direct one; value is taken as the
// count.
Draw snapshot_draw(const CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t method,
                   std::uint32_t value) {
    const Registers r{processor.block(subchannel)};
    const bool indexed = method == 0x17E0;
    Draw draw;
    draw.topology = r(0x1618) & 0xFFFF;
    draw.instance = processor.instances[subchannel];
    if (indexed) draw.index = index_buffer(r);
    // An indexed draw starts at 0 with base_vertex read signed from 0x1434, so 0xFFFFFFFF gives
    // -1; a direct draw starts at the vertex in 0xD74 with no base.
    draw.first = indexed ? 0 : r(0xD74);
    draw.count = value;
    draw.base_vertex = indexed ? std::int32_t(r(0x1434)) : 0;
    // Six program slots 0x40 bytes apart; a slot's address is read only when bit 0 of its first
    // word is set.
    for (std::uint32_t k = 0; k < 6; ++k) {
        if (r.bit(0x2000 + 0x40 * k, 0)) draw.programs[k] = r.address(0x2014 + 0x40 * k, 0x2018 + 0x40 * k);
    }
    draw.streams = streams(r);
    draw.attributes = attributes(r);
    draw.render = render_state(r);
    draw.targets.reserve(draw.render.outputs.size());
    // One target per output, in the same order, found again from the output's location.
    for (const ColorOutput& output : draw.render.outputs)
        draw.targets.push_back(render_target(processor, subchannel, output.location));
    draw.depth = depth_target(r.block);
    // Only constant buffer entries 0 and 4 of the 3D resources are kept.
    draw.cbufs = {processor.resources_3d.cbufs[0], processor.resources_3d.cbufs[4]};
    std::tie(draw.headers, draw.samplers, draw.sampler_binding) = pools(r.block);
    return draw;
}

// Each overload writes one record named after its type, with fields in the struct's order under
// its field names.
void debug(DebugText& out, const Surface& v) {
    out.record("Surface")
        .field("addr", v.addr)
        .field("width", v.width)
        .field("height", v.height)
        .field("format", v.format)
        .field("layers", v.layers);
}

void debug(DebugText& out, const Pool& v) {
    out.record("Pool").field("address", v.address).field("maximum_index", v.maximum_index).field("entry_size", v.entry_size);
}

void debug(DebugText& out, SamplerBinding v) {
    out.unit(v == SamplerBinding::Independently ? "Independently" : "ViaHeaderBinding");
}

// Indexed directly: raster builds this value from two bits, which stay within the four names.
void debug(DebugText& out, ZClipRange v) { out.unit(kZClipRangeNames[std::size_t(v)]); }
void debug(DebugText& out, const Coded<CompareFunction>& v) { debug_coded(out, v, kCompareNames); }
void debug(DebugText& out, const Coded<StencilOp>& v) { debug_coded(out, v, kStencilNames); }
void debug(DebugText& out, const Coded<BlendOp>& v) { debug_coded(out, v, kBlendOpNames); }
void debug(DebugText& out, const Coded<PolygonMode>& v) { debug_coded(out, v, kPolygonNames); }
void debug(DebugText& out, const Coded<CullFace>& v) { debug_coded(out, v, kCullNames); }
void debug(DebugText& out, const Coded<FrontFace>& v) { debug_coded(out, v, kFrontFaceNames); }
void debug(DebugText& out, const Coded<BlendFactor>& v) { debug_coded(out, v, kBlendFactorNames); }
void debug(DebugText& out, const Coded<GeometryClip>& v) { debug_coded(out, v, kGeometryClipNames); }

// The attribute kind's unknown payload is a u8.
void debug(DebugText& out, const Coded<AttrKind>& v) {
    if (v.kind == AttrKind::Unknown) out.tuple("Unknown").item(std::uint8_t(v.value));
    else out.unit(kAttrKindNames[std::size_t(v.kind)]);
}

void debug(DebugText& out, const IndexBuffer& v) {
    out.record("IndexBuffer")
        .field("address", v.address)
        .field("bytes_per_index", v.bytes_per_index)
        .field("first", v.first)
        .field("end", v.end)
        .field("restart_enable", v.restart_enable)
        .field("restart_index", v.restart_index);
}

void debug(DebugText& out, const Stream& v) {
    out.record("Stream")
        .field("index", v.index)
        .field("address", v.address)
        .field("stride", v.stride)
        .field("end", v.end)
        .field("per_instance", v.per_instance)
        .field("divisor", v.divisor);
}

void debug(DebugText& out, const AttrFormat& v) {
    out.record("AttrFormat").field("components", v.components).field("bits", v.bits).field("kind", v.kind).field("bgra", v.bgra);
}

void debug(DebugText& out, const Attribute& v) {
    out.record("Attribute")
        .field("location", v.location)
        .field("stream", v.stream)
        .field("offset", v.offset)
        .field("constant", v.constant)
        .field("format", v.format)
        .field("raw", v.raw);
}

void debug(DebugText& out, const Rect& v) {
    out.record("Rect").field("x", v.x).field("y", v.y).field("width", v.width).field("height", v.height);
}

void debug(DebugText& out, const Viewport& v) {
    out.record("Viewport")
        .field("scale", v.scale)
        .field("offset", v.offset)
        .field("transform_enable", v.transform_enable)
        .field("z_zero_to_one", v.z_zero_to_one)
        .field("clip", v.clip)
        .field("clip_min_z", v.clip_min_z)
        .field("clip_max_z", v.clip_max_z)
        .field("swizzle", v.swizzle)
        .field("origin_lower_left", v.origin_lower_left)
        .field("flip_y", v.flip_y);
}

void debug(DebugText& out, const Scissor& v) {
    out.record("Scissor")
        .field("enable", v.enable)
        .field("xmin", v.xmin)
        .field("xmax", v.xmax)
        .field("ymin", v.ymin)
        .field("ymax", v.ymax);
}

void debug(DebugText& out, const BlendComponent& v) {
    out.record("BlendComponent").field("src_factor", v.src_factor).field("dst_factor", v.dst_factor).field("operation", v.operation);
}

void debug(DebugText& out, const Blend& v) {
    out.record("Blend").field("color", v.color).field("alpha", v.alpha).field("separate_alpha", v.separate_alpha);
}

void debug(DebugText& out, const ColorOutput& v) {
    out.record("ColorOutput")
        .field("location", v.location)
        .field("target", v.target)
        .field("write_mask", v.write_mask)
        .field("blend", v.blend);
}

void debug(DebugText& out, const StencilFace& v) {
    out.record("StencilFace")
        .field("fail_op", v.fail_op)
        .field("depth_fail_op", v.depth_fail_op)
        .field("pass_op", v.pass_op)
        .field("compare", v.compare)
        .field("reference", v.reference)
        .field("read_mask", v.read_mask)
        .field("write_mask", v.write_mask);
}

void debug(DebugText& out, const DepthStencil& v) {
    out.record("DepthStencil")
        .field("depth_test", v.depth_test)
        .field("depth_write", v.depth_write)
        .field("depth_compare", v.depth_compare)
        .field("stencil_test", v.stencil_test)
        .field("two_sided", v.two_sided)
        .field("front", v.front)
        .field("back", v.back);
}

void debug(DebugText& out, const DepthBias& v) {
    out.record("DepthBias")
        .field("point", v.point)
        .field("line", v.line)
        .field("fill", v.fill)
        .field("constant", v.constant)
        .field("slope_scale", v.slope_scale)
        .field("clamp", v.clamp)
        .field("format_dependent", v.format_dependent);
}

void debug(DebugText& out, const ClipControl& v) {
    out.record("ClipControl")
        .field("min_z_zero_max_z_one", v.min_z_zero_max_z_one)
        .field("z_clip_range", v.z_clip_range)
        .field("pixel_min_z_clamp", v.pixel_min_z_clamp)
        .field("pixel_max_z_clamp", v.pixel_max_z_clamp)
        .field("geometry_clip", v.geometry_clip);
}

void debug(DebugText& out, const Raster& v) {
    out.record("Raster")
        .field("cull_enable", v.cull_enable)
        .field("cull_face", v.cull_face)
        .field("front_face", v.front_face)
        .field("front_polygon_mode", v.front_polygon_mode)
        .field("back_polygon_mode", v.back_polygon_mode)
        .field("depth_bias", v.depth_bias)
        .field("clip", v.clip)
        .field("alpha_to_coverage", v.alpha_to_coverage)
        .field("alpha_to_one", v.alpha_to_one);
}

void debug(DebugText& out, const RenderState& v) {
    out.record("RenderState")
        .field("viewport", v.viewport)
        .field("scissor", v.scissor)
        .field("surface_clip", v.surface_clip)
        .field("ct_count", v.ct_count)
        .field("blend_per_target", v.blend_per_target)
        .field("single_ct_write", v.single_ct_write)
        .field("outputs", v.outputs)
        .field("blend_constant", v.blend_constant)
        .field("depth_stencil", v.depth_stencil)
        .field("raster", v.raster)
        .field("user_clip", v.user_clip);
}

// index is set only for indexed draws and depth only when the depth target is enabled.
void debug(DebugText& out, const Draw& v) {
    out.record("Draw")
        .field("topology", v.topology)
        .field("instance", v.instance)
        .field("index", v.index)
        .field("first", v.first)
        .field("count", v.count)
        .field("base_vertex", v.base_vertex)
        .field("programs", v.programs)
        .field("streams", v.streams)
        .field("attributes", v.attributes)
        .field("render", v.render)
        .field("targets", v.targets)
        .field("depth", v.depth)
        .field("cbufs", v.cbufs)
        .field("headers", v.headers)
        .field("samplers", v.samplers)
        .field("sampler_binding", v.sampler_binding);
}

}  // namespace vantorel::gpu
