// The texture instructions: sampling, texel fetch, gather, explicit gradients and
// size queries. Every instruction binds a texture of its own (and a sampler when
// it samples); sampled results pass through the texture's run-time swizzle word.
#include <functional>

#include <fmt/format.h>

#include "gpu/sass_text.hpp"
#include "gpu/shader/emitters.hpp"
#include "gpu/shader/operands.hpp"
#include "gpu/shader/text_forms.hpp"

namespace vantorel::gpu {
namespace {

// The same group rule as surface bindings: group 1 for the pixel stage, 0 otherwise.
unsigned group_of(const TranslationState& state) { return state.stage == Stage::Pixel ? 1 : 0; }

// Texture types by dimension: sampled, with a depth reference, and fetched;
// null where the form refuses the dimension.
struct TextureType {
    TexDim dim;
    const char* sampled;
    const char* depth;
    const char* fetched;
    // Number of coordinate sources; cube coordinates are a three-component direction.
    unsigned coords;
    // Whether a layer source comes before the coordinates.
    bool layer;
};
// Cubes have no fetched type, so TLD on a cube is refused. 1D and 3D have no depth type, so
// compare forms on them are refused.
constexpr TextureType kTextureTypes[] = {
    {TexDim::D1, "texture_1d<f32>", nullptr, "texture_1d<f32>", 1, false},
    {TexDim::D2, "texture_2d<f32>", "texture_depth_2d", "texture_2d<f32>", 2, false},
    {TexDim::D3, "texture_3d<f32>", nullptr, "texture_3d<f32>", 3, false},
    {TexDim::Cube, "texture_cube<f32>", "texture_depth_cube", nullptr, 3, false},
    {TexDim::Array2D, "texture_2d_array<f32>", "texture_depth_2d_array", "texture_2d_array<f32>", 2, true},
    {TexDim::ArrayCube, "texture_cube_array<f32>", "texture_depth_cube_array", nullptr, 3, true},
};

const TextureType* texture_type(const Coded<TexDim>& dim) {
    for (const TextureType& row : kTextureTypes)
        if (row.dim == dim.kind) return &row;
    return nullptr;
}

// The type for the form, or the refusal of the dimension.
Result<std::pair<const TextureType*, const char*>> binding_type(const Coded<TexDim>& dim, bool compare, bool fetch) {
    // Fetch takes precedence over compare when the type is chosen. Example: a cube with fetch set
    // picks the null fetched entry and fails.
    const TextureType* row = texture_type(dim);
    const char* type = !row ? nullptr : fetch ? row->fetched : compare ? row->depth : row->sampled;
    if (!type) return fail(fmt::format("texture {} (compare {}, fetch {})", debug_text(dim), compare, fetch));
    return std::pair{row, type};
}

bool is_cube(const Coded<TexDim>& dim) { return dim.kind == TexDim::Cube || dim.kind == TexDim::ArrayCube; }

// LOD modes the sampling and fetch forms take.
bool lod_translated(const Coded<LodMode>& lod) {
    // kSample and kCompare index their rows by the numeric LodMode, so Auto, Zero, Bias and Lod
    // need the values 0 to 3 in that order.
    return lod.kind == LodMode::Auto || lod.kind == LodMode::Zero || lod.kind == LodMode::Bias ||
           lod.kind == LodMode::Lod;
}
// Bias and Lod are the modes that read a level register as a Level source.
bool lod_operand(const Coded<LodMode>& lod) { return lod.kind == LodMode::Bias || lod.kind == LodMode::Lod; }

// The kinds of source value, in the order an instruction lists them.
enum class SourceKind { Layer, Coord, Handle, Level, Offsets, Depth };

// A source register: the vector base (a or b) and the step from it.
struct SourceSlot {
    // In the split form the slot comes from kSplitSlots: the first two sources come from a and the
    // rest from b. For example, three sources sit at a, a+1 and b.
    bool from_b;
    unsigned step;
};

// The split form's places of n = 1 to 4 values.
constexpr SourceSlot kSplitSlots[4][4] = {
    {{false, 0}},
    {{false, 0}, {true, 0}},
    {{false, 0}, {false, 1}, {true, 0}},
    {{false, 0}, {false, 1}, {true, 0}, {true, 1}},
};

struct SourceValue {
    SourceKind kind;
    // The vector register the value is counted from. RZ here makes the value read as zero.
    std::uint8_t base;
    unsigned reg;  // base + step
};

// What an instruction samples with: its sources and the shape of its texture.
struct SourceList {
    // Source kinds in the order the instruction lists them, as built by TextureEmitter::sources.
    std::vector<SourceKind> kinds;
    // Set for the .SCR form, which places at most four sources by kSplitSlots.
    bool split = false;
};

// std::get throws unless the operand is a register, so callers run check_vectors first.
std::uint8_t operand_reg(const Operand& operand) { return std::get<Source::Reg>(operand.src.value).index; }

// Outside the split form, layer and coordinates fill consecutive registers from a, and every other
// kind fills consecutive registers from b. Example: a 2D array sample with a bias lists Layer,
// Coord, Coord, Level and places them at a, a+1, a+2 and b.
Result<std::vector<SourceValue>> place_sources(const SourceList& list, const TexIo& io) {
    const std::uint8_t a = operand_reg(io.a), b = operand_reg(io.b);
    const std::size_t n = list.kinds.size();
    if (list.split && n > 4) return fail(fmt::format(".SCR texture with {} sources", n));
    std::vector<SourceValue> values;
    unsigned next_a = 0, next_b = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const SourceKind kind = list.kinds[k];
        SourceSlot slot;
        if (list.split)
            slot = kSplitSlots[n - 1][k];
        else if (kind == SourceKind::Layer || kind == SourceKind::Coord)
            slot = {false, next_a++};
        else
            slot = {true, next_b++};
        const std::uint8_t base = slot.from_b ? b : a;
        // reg is unsigned, so base + step past the 8-bit range stays large instead of wrapping,
        // and source_text reads it as zero.
        values.push_back({kind, base, base + slot.step});
    }
    return values;
}

// "r{}" of a source register, "0u" for an RZ base or a register past 254.
std::string source_text(TranslationState& state, std::uint8_t base, unsigned reg) {
    // An RZ base zeroes every value placed from that vector, whatever its step.
    return base == kRz || reg >= kRz ? "0u" : reg_expr(state, static_cast<std::uint8_t>(reg));
}

std::vector<std::string> texts_of(TranslationState& state, const std::vector<SourceValue>& values, SourceKind kind) {
    std::vector<std::string> texts;
    for (const SourceValue& v : values)
        if (v.kind == kind) texts.push_back(source_text(state, v.base, v.reg));
    return texts;
}

const SourceValue* find_kind(const std::vector<SourceValue>& values, SourceKind kind) {
    for (const SourceValue& v : values)
        if (v.kind == kind) return &v;
    return nullptr;
}

// One value alone, more as "vec{n}<{scalar}>(...)", each through `wrap`.
std::string vector_of(const std::vector<std::string>& texts, std::string_view wrap, std::string_view scalar) {
    std::vector<std::string> parts;
    for (const std::string& t : texts) parts.push_back(fmt::format("{}({})", wrap, t));
    if (parts.size() == 1) return parts[0];
    return fmt::format("vec{}<{}>({})", parts.size(), scalar, fmt::join(parts, ", "));
}

// Sampling coordinates moved by the packed offsets of `offsets` (4-bit fields,
// or the gather's 6-bit fields at 8-bit steps).
std::string offset_coords(const std::string& coords, unsigned n, std::string_view offsets, unsigned texture,
                          bool gather) {
    std::vector<std::string> parts;
    // Each field is extracted as signed, so a 4-bit field covers -8 to 7. Example: offsets 0xF1
    // with n 2 and no gather give x 1 and y -1. Texel offsets are divided by the level-0 size to
    // move normalized coordinates.
    for (unsigned k = 0; k < n; ++k)
        parts.push_back(gather ? fmt::format("f32(extractBits(bitcast<i32>({}), {}u, 6u))", offsets, 8 * k)
                               : fmt::format("f32(extractBits(bitcast<i32>({}), {}u, 4u))", offsets, 4 * k));
    // A single coordinate needs a scalar division, since textureDimensions of a 1D texture is a
    // scalar.
    if (n == 1) return fmt::format("({} + {} / f32(textureDimensions(tex{}, 0)))", coords, parts[0], texture);
    return fmt::format("({} + vec{}<f32>({}) / vec{}<f32>(textureDimensions(tex{}, 0)))", coords, n,
                       fmt::join(parts, ", "), n, texture);
}

// Only the low 16 bits of the layer register select the layer.
std::string layer_suffix_of(const std::string& layer) { return fmt::format(", i32({} & 0xffffu)", layer); }

// The handle a texture record keeps: the bank word, or a tracked value of the
// uniform or bindless register (RZ for none) when there is one.
Handle record_handle(const TranslationState& state, const TexHandle& handle, unsigned bindless_reg) {
    // A constant-bank handle is kept by its bank and offset.
    if (const auto* cb = std::get_if<TexHandle::CBuf>(&handle.value)) return Handle{Handle::CBuf{cb->bank, cb->offset}};
    // A uniform register keeps its tracked value when one is known, or else the register itself.
    if (const auto* u = std::get_if<TexHandle::UReg>(&handle.value)) {
        const auto known = state.uniform_values.find(u->ureg);
        if (known != state.uniform_values.end()) return Handle{Handle::Uniform{clone_expr(known->second)}};
        return Handle{Handle::UReg{u->ureg}};
    }
    // A bindless handle register below RZ with a tracked value is kept as that value. Anything
    // else becomes an untracked bindless handle.
    if (bindless_reg < kRz) {
        const auto known = state.register_values.find(static_cast<std::uint8_t>(bindless_reg));
        if (known != state.register_values.end()) return Handle{Handle::Uniform{clone_expr(known->second)}};
    }
    return Handle{Handle::Bindless{}};
}

// The destination registers of the enabled components: component texts in order,
// packed in half pairs with `f16`.
Result<void> write_destinations(TranslationState& state, std::string& out, std::uint8_t dst, std::uint8_t dst2,
                                std::uint8_t mask, bool f16, const std::function<std::string(unsigned)>& component) {
    // Values keep component order. Only enabled components are listed, so they pack toward the
    // first targets.
    std::vector<std::string> values;
    for (unsigned c = 0; c < 4; ++c)
        if (mask >> c & 1) values.push_back(component(c));
    std::vector<unsigned> targets;
    // Half results pack two components per register into dst and dst2, or into dst+1 when dst2 is
    // RZ. Example: mask 0b0111 gives packed (c0, c1) in dst and (c2, 0.0) in dst2.
    if (f16) {
        std::vector<std::string> pairs;
        for (std::size_t k = 0; k < values.size(); k += 2)
            pairs.push_back(fmt::format("pack2x16float(vec2<f32>(f({}), {}))", values[k],
                                        k + 1 < values.size() ? "f(" + values[k + 1] + ")" : "0.0"));
        values = pairs;
        targets = {dst, dst2 == kRz ? dst + 1u : dst2};
    } else {
        // Full results go to dst, dst+1, dst2 and dst2+1. Example: mask 0b1111, dst 4 and dst2 8
        // write registers 4, 5, 8 and 9.
        targets = {dst, dst + 1u, dst2, dst2 + 1u};
    }
    for (std::size_t k = 0; k < values.size(); ++k) {
        // A target equal to RZ is still passed to assign_reg. One past RZ, such as dst2 + 1 when
        // dst2 is RZ, fails the instruction.
        if (targets[k] > kRz) return fail("texture destination");
        assign_reg(state, out, static_cast<std::uint8_t>(targets[k]), values[k]);
    }
    return {};
}

// Visitor over the TextureOp alternatives. Each operator binds a new texture, appends WGSL to out
// and writes the destinations.
struct TextureEmitter {
    TranslationState& state;
    std::string& out;
    const TextureOp& op;

    tl::unexpected<Error> refuse() const { return tl::unexpected(unsupported(op)); }

    // The checks every sampling, fetch, gather and gradient form shares.
    static Result<void> check_io(const TexIo& io) {
        // Only accesses whose fault predicate is a plain PT are accepted, which excludes sparse
        // residency results.
        if (io.fault.reg != kPt || io.fault.not_) return fail("sparse texture access (fault predicate)");
        return {};
    }
    static Result<void> check_vectors(const TexIo& io) {
        // Both vector operands must be registers before operand_reg reads them.
        for (const Operand* operand : {&io.a, &io.b})
            if (!std::holds_alternative<Source::Reg>(operand->src.value))
                return fail("texture vector " + debug_text(operand->src));
        return {};
    }

    // Lists the kinds in a fixed order: layer, coordinates, bindless handle, level, offsets, depth
    // reference. place_sources turns that order into registers.
    static SourceList sources(const TextureType& type, const TexIo& io, bool level, bool offsets, bool depth,
                              bool split) {
        SourceList list{{}, split};
        if (type.layer) list.kinds.push_back(SourceKind::Layer);
        for (unsigned k = 0; k < type.coords; ++k) list.kinds.push_back(SourceKind::Coord);
        if (std::holds_alternative<TexHandle::Bindless>(io.handle.value)) list.kinds.push_back(SourceKind::Handle);
        if (level) list.kinds.push_back(SourceKind::Level);
        if (offsets) list.kinds.push_back(SourceKind::Offsets);
        if (depth) list.kinds.push_back(SourceKind::Depth);
        return list;
    }

    // When the bindless handle register is listed and not RZ-based, record_handle can name the
    // texture by its tracked value.
    unsigned bind(const TexIo& io, const std::vector<SourceValue>& values, const Coded<TexDim>& dim,
                  const char* type, bool depth, bool no_sampler) {
        const SourceValue* handle = find_kind(values, SourceKind::Handle);
        const unsigned reg = handle && handle->base != kRz ? handle->reg : kRz;
        return texture_binding(state, record_handle(state, io.handle, reg), dim, type, depth, no_sampler);
    }

    // The sampling coordinates (offsets applied) and the layer suffix.
    std::string sample_coords(const std::vector<SourceValue>& values, unsigned texture, bool gather) {
        const std::vector<std::string> coords = texts_of(state, values, SourceKind::Coord);
        std::string text = vector_of(coords, "f", "f32");
        // Offsets move only the coordinates, using their count, and are applied before the layer
        // argument is appended.
        if (const SourceValue* offsets = find_kind(values, SourceKind::Offsets))
            text = offset_coords(text, static_cast<unsigned>(coords.size()), source_text(state, offsets->base, offsets->reg),
                                 texture, gather);
        if (const SourceValue* layer = find_kind(values, SourceKind::Layer))
            text += layer_suffix_of(source_text(state, layer->base, layer->reg));
        return text;
    }

    // Expects the kind to be in the list. Callers ask for Depth or Level only when they added it
    // to the sources.
    std::string kind_text(const std::vector<SourceValue>& values, SourceKind kind) {
        const SourceValue* v = find_kind(values, kind);
        return source_text(state, v->base, v->reg);
    }

    // Binds a value to a fresh let, so destinations index the name instead of repeating the call.
    std::string bind_temp(const std::string& value) {
        const std::string t = fresh_temp(state);
        fmt::format_to(std::back_inserter(out), "let {} = {};\n", t, value);
        return t;
    }

    Result<void> write_vector(const TexIo& io, const std::string& t, bool f16) {
        return write_destinations(state, out, io.dst, io.dst2, io.mask, f16,
                                  [&](unsigned c) { return fmt::format("{}[{}]", t, c); });
    }

    Result<void> operator()(const TextureOp::Tex& i) {
        // Every refusal below comes before bind, so a refused sample adds no binding to state.
        if (auto ok = check_io(i.io); !ok) return ok;
        auto type = binding_type(i.dim, i.dc, false);
        if (!type) return tl::unexpected(type.error());
        if (!lod_translated(i.lod)) return fail("texture LOD mode " + debug_text(i.lod));
        if (is_cube(i.dim) && i.aoffi) return fail("cube texture sample with an offset");
        // A compare sample takes only Auto or Zero, the two rows of kCompare.
        if (i.dc && lod_operand(i.lod)) return fail("texture sample (compare true) with LOD mode " + debug_text(i.lod));
        if (auto ok = check_vectors(i.io); !ok) return ok;
        auto values = place_sources(sources(*type->first, i.io, lod_operand(i.lod), i.aoffi, i.dc, i.scr), i.io);
        if (!values) return tl::unexpected(values.error());
        const unsigned n = bind(i.io, *values, i.dim, type->second, i.dc, false);
        const std::string k = sample_coords(*values, n, false);
        // A depth compare yields one f32, so every enabled component receives the same bits,
        // without the swizzle.
        if (i.dc) {
            constexpr const char* kCompare[] = {"textureSampleCompare(tex{0}, smp{0}, {1}, f({2}))",
                                                "textureSampleCompareLevel(tex{0}, smp{0}, {1}, f({2}))"};
            const std::string sample = fmt::format(fmt::runtime(kCompare[static_cast<unsigned>(i.lod.kind)]), n, k,
                                                   kind_text(*values, SourceKind::Depth));
            const std::string t = bind_temp("bitcast<u32>(" + sample + ")");
            return write_destinations(state, out, i.io.dst, i.io.dst2, i.io.mask, i.f16, [&](unsigned) { return t; });
        }
        constexpr const char* kSample[] = {"textureSample(tex{0}, smp{0}, {1})",
                                           "textureSampleLevel(tex{0}, smp{0}, {1}, 0.0)",
                                           "textureSampleBias(tex{0}, smp{0}, {1}, f({2}))",
                                           "textureSampleLevel(tex{0}, smp{0}, {1}, f({2}))"};
        // Modes without an operand pass an empty level, and their rows do not use the third
        // argument.
        const std::string level = lod_operand(i.lod) ? kind_text(*values, SourceKind::Level) : "";
        const std::string sample = fmt::format(fmt::runtime(kSample[static_cast<unsigned>(i.lod.kind)]), n, k, level);
        const std::string t = bind_temp(apply_swizzle(state, n, "bitcast<vec4<u32>>(" + sample + ")"));
        return write_vector(i.io, t, i.f16);
    }

    Result<void> operator()(const TextureOp::Tld& i) {
        // Multisample fetches are refused.
        if (i.ms) return refuse();
        if (auto ok = check_io(i.io); !ok) return ok;
        auto type = binding_type(i.dim, false, true);
        if (!type) return tl::unexpected(type.error());
        if (!lod_translated(i.lod)) return fail("texture LOD mode " + debug_text(i.lod));
        if (auto ok = check_vectors(i.io); !ok) return ok;
        // Only the Lod mode reads a level register. The other accepted modes fetch from level 0.
        const bool lod = i.lod.kind == LodMode::Lod;
        auto values = place_sources(sources(*type->first, i.io, lod, i.aoffi, false, i.scr), i.io);
        if (!values) return tl::unexpected(values.error());
        const unsigned n = bind(i.io, *values, i.dim, type->second, false, true);
        const std::vector<std::string> coords = texts_of(state, *values, SourceKind::Coord);
        // Fetch coordinates are the integer bits of the registers.
        std::string k = vector_of(coords, "bitcast<i32>", "i32");
        // Fetch offsets are 4-bit signed fields at 4-bit steps, added in texel units without the
        // division used by sampling.
        if (const SourceValue* offsets = find_kind(*values, SourceKind::Offsets)) {
            const std::string o = source_text(state, offsets->base, offsets->reg);
            std::vector<std::string> parts;
            for (unsigned c = 0; c < coords.size(); ++c)
                parts.push_back(fmt::format("extractBits(bitcast<i32>({}), {}u, 4u)", o, 4 * c));
            k = coords.size() == 1 ? fmt::format("({} + {})", k, parts[0])
                                   : fmt::format("({} + vec{}<i32>({}))", k, coords.size(), fmt::join(parts, ", "));
        }
        const std::string level = lod ? "bitcast<i32>(" + kind_text(*values, SourceKind::Level) + ")" : "0";
        const std::string dims = fmt::format("textureDimensions(tex{}, {})", n, level);
        // Coordinates are compared as u32, so negative values also fail. A fetch outside the
        // level's size or layer count returns zero; for example, coordinates (-1, 3) become a huge
        // x and load zero.
        std::string test = coords.size() == 1 ? fmt::format("(u32({}) < {})", k, dims)
                                              : fmt::format("all(vec{}<u32>({}) < {})", coords.size(), k, dims);
        std::string suffix;
        if (const SourceValue* layer = find_kind(*values, SourceKind::Layer)) {
            const std::string l = source_text(state, layer->base, layer->reg);
            suffix = layer_suffix_of(l);
            test = fmt::format("({} && ({} & 0xffffu) < textureNumLayers(tex{}))", test, l, n);
        }
        const std::string load =
            fmt::format("select(vec4<f32>(0.0), textureLoad(tex{}, {}{}, {}), {})", n, k, suffix, level, test);
        const std::string t = bind_temp(apply_swizzle(state, n, "bitcast<vec4<u32>>(" + load + ")"));
        return write_vector(i.io, t, i.f16);
    }

    Result<void> operator()(const TextureOp::Tld4& i) {
        // Gather accepts 2D, cube and their arrays, with no offset or a packed immediate offset.
        const bool gather_dim = i.dim.kind == TexDim::D2 || i.dim.kind == TexDim::Cube ||
                                i.dim.kind == TexDim::Array2D || i.dim.kind == TexDim::ArrayCube;
        if (!gather_dim || (i.offset.kind != Tld4Offset::None && i.offset.kind != Tld4Offset::AOffI)) return refuse();
        if (auto ok = check_io(i.io); !ok) return ok;
        auto type = binding_type(i.dim, i.dc, false);
        if (!type) return tl::unexpected(type.error());
        const bool offsets = i.offset.kind == Tld4Offset::AOffI;
        // A cube's coordinates are a direction, which texel offsets cannot move.
        if (is_cube(i.dim) && offsets) return fail("cube texture sample with an offset");
        if (auto ok = check_vectors(i.io); !ok) return ok;
        auto values = place_sources(sources(*type->first, i.io, false, offsets, i.dc, i.scr), i.io);
        if (!values) return tl::unexpected(values.error());
        const unsigned n = bind(i.io, *values, i.dim, type->second, i.dc, false);
        // Gather offsets use the 6-bit fields at 8-bit steps.
        const std::string k = sample_coords(*values, n, true);
        std::string t;
        // A compare gather returns the four depth results as they come, without the swizzle.
        if (i.dc) {
            t = bind_temp(fmt::format("bitcast<vec4<u32>>(textureGatherCompare(tex{0}, smp{0}, {1}, f({2})))", n, k,
                                      kind_text(*values, SourceKind::Depth)));
        } else {
            t = fresh_temp(state);
            const std::string s = fresh_temp(state);
            const std::string g = fresh_temp(state);
            // s is the 3-bit swizzle selector of gathered component i.comp, read from the
            // texture's swizzle word. Words are stored four to an array element, hence n >> 2 and
            // n & 3.
            fmt::format_to(std::back_inserter(out), "let {} = (swizzles[{}][{}] >> {}u) & 7u;\n", s, n >> 2, n & 3,
                           3 * i.comp);
            std::vector<std::string> gathers;
            // All four channels are gathered because the channel is chosen only at run time.
            for (unsigned c = 0; c < 4; ++c)
                gathers.push_back(fmt::format("bitcast<vec4<u32>>(textureGather({}, tex{}, smp{}, {}))", c, n, n, k));
            fmt::format_to(std::back_inserter(out), "let {} = array<vec4<u32>, 4>({});\n", g, fmt::join(gathers, ", "));
            // Selectors 2 to 5 pick gathered channel (s + 2) & 3, so 2 gives channel 0 and 5 gives
            // channel 3. Selectors 6 and 7 give constant vectors, and 0 and 1 give zero.
            fmt::format_to(std::back_inserter(out),
                           "let {0} = select(vec4<u32>(select(select(0u, 1u, {1} == 6u), 0x3f800000u, {1} == 7u)), "
                           "{2}[({1} + 2u) & 3u], {1} >= 2u && {1} <= 5u);\n",
                           t, s, g);
            // Marks that the generated code reads the swizzles array.
            state.uses_swizzles = true;
        }
        // Gather results are always written as full 32-bit components.
        return write_vector(i.io, t, false);
    }

    Result<void> operator()(const TextureOp::Txd& i) {
        if (auto ok = check_io(i.io); !ok) return ok;
        // Explicit gradients accept 2D, 3D, cube and 2D array.
        const bool gradient_dim = i.dim.kind == TexDim::D2 || i.dim.kind == TexDim::D3 || i.dim.kind == TexDim::Cube ||
                                  i.dim.kind == TexDim::Array2D;
        if (!gradient_dim) return fail("TXD of " + debug_text(i.dim));
        if (i.aoffi || std::holds_alternative<TexHandle::Bindless>(i.io.handle.value))
            return fail("TXD with an offset or a bindless handle");
        auto type = binding_type(i.dim, false, false);
        if (!type) return tl::unexpected(type.error());
        if (auto ok = check_vectors(i.io); !ok) return ok;
        // TXD uses a fixed layout: coordinates from a, the layer right after them at a + count,
        // and gradients interleaved in b. Example: a 2D texture reads dx from b and b+2 and dy
        // from b+1 and b+3.
        const std::uint8_t a = operand_reg(i.io.a), b = operand_reg(i.io.b);
        const unsigned count = type->first->coords;
        std::vector<std::string> coords, dx, dy;
        for (unsigned c = 0; c < count; ++c) {
            coords.push_back(source_text(state, a, a + c));
            dx.push_back(source_text(state, b, b + 2 * c));
            dy.push_back(source_text(state, b, b + 2 * c + 1));
        }
        // No bindless handle reaches this point, so record_handle gets RZ.
        const unsigned n = texture_binding(state, record_handle(state, i.io.handle, kRz), i.dim,
                                           type->second, false, false);
        std::string k = vector_of(coords, "f", "f32");
        if (type->first->layer) k += layer_suffix_of(source_text(state, a, a + count));
        const std::string sample = fmt::format("bitcast<vec4<u32>>(textureSampleGrad(tex{0}, smp{0}, {1}, {2}, {3}))",
                                               n, k, vector_of(dx, "f", "f32"), vector_of(dy, "f", "f32"));
        const std::string t = bind_temp(apply_swizzle(state, n, sample));
        return write_vector(i.io, t, false);
    }

    Result<void> operator()(const TextureOp::Txq& i) {
        // Only size queries are translated.
        if (i.query.kind != TxqQuery::Dimension) return refuse();
        // texture_types is keyed by the slot the new binding is about to take. A D3 entry binds a
        // 3D texture, and anything else binds a 2D one.
        const auto known = state.texture_types.find(state.textures.size());
        const bool volume = known != state.texture_types.end() && known->second.kind == TexDim::D3;
        const Coded<TexDim> dim = volume ? Coded<TexDim>{TexDim::D3, 2} : Coded<TexDim>{TexDim::D2, 1};
        auto level = operand_value(state, i.src);
        if (!level) return tl::unexpected(level.error());
        const unsigned n = texture_binding(state, record_handle(state, i.handle, kRz), dim,
                                           volume ? "texture_3d<f32>" : "texture_2d<f32>", false, true);
        // Marks the record that texture_binding has just pushed.
        state.textures.back().queried = true;
        const std::string t = fresh_temp(state);
        // The result is width, height and 1 for a 2D texture, or width, height and depth for 3D,
        // followed by the level count.
        fmt::format_to(std::back_inserter(out), "let {0} = vec4<u32>(textureDimensions(tex{1}, {2}){3}, textureNumLevels(tex{1}));\n",
                       t, n, *level, volume ? "" : ", 1u");
        return write_destinations(state, out, i.dst, i.dst2, i.mask, false,
                                  [&](unsigned c) { return fmt::format("{}[{}]", t, c); });
    }
};

}  // namespace

// The slot is the record's position in state.textures. Texture n takes binding 32 + 2n and its
// sampler 33 + 2n, so n 5 uses 42 and 43. With no_sampler the odd slot stays unused.
unsigned texture_binding(TranslationState& state, Handle handle, Coded<TexDim> dim, std::string_view type,
                         bool depth_compare, bool no_sampler) {
    const auto n = static_cast<unsigned>(state.textures.size());
    state.textures.push_back(TextureRef{std::move(handle), dim, depth_compare, no_sampler, false});
    const unsigned group = group_of(state);
    fmt::format_to(std::back_inserter(state.bindings), "@group({}) @binding({}) var tex{}: {};\n", group, 32 + 2 * n, n,
                   type);
    if (!no_sampler)
        fmt::format_to(std::back_inserter(state.bindings), "@group({}) @binding({}) var smp{}: {};\n", group,
                       33 + 2 * n, n, depth_compare ? "sampler_comparison" : "sampler");
    return n;
}

// Dispatches the texture instruction to the matching TextureEmitter operator.
Result<void> emit_texture(TranslationState& state, std::string& out, const TextureOp& op) {
    TextureEmitter emitter{state, out, op};
    return std::visit(emitter, op.value);
}

}  // namespace vantorel::gpu
