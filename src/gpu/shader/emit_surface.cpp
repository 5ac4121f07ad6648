// The surface instructions: image loads, stores, atomics and reductions. Each
// distinct handle is bound once, as a storage texture (imgN), as a sampled
// texture (loads from images the program never stores to) or as an image buffer
// (imbN: images updated by atomics that return a value). Every access is guarded
// by a bounds test: out-of-range loads read zero and stores write nothing.
#include <fmt/format.h>

#include "gpu/sass_text.hpp"
#include "gpu/shader/emitters.hpp"
#include "gpu/shader/operands.hpp"
#include "gpu/shader/text_forms.hpp"

namespace vantorel::gpu {

// WGSL layout of an image buffer: a 16-byte size vector and 240 bytes of padding put the texel
// array at byte offset 256. buffer_image_atomic tests a texel against size.xyz and indexes it as
// (z * size.y + y) * size.w + x, so size.w acts as the row length in texels.
const std::string_view kImageBufferHelper =
    "struct ImageBuffer { size: vec4<u32>, pad: array<vec4<u32>, 15>, texels: array<atomic<u32>> }\n";

namespace {

// Pixel-stage resources go in bind group 1 and all other stages in group 0.
unsigned group_of(const TranslationState& state) { return state.stage == Stage::Pixel ? 1 : 0; }

// The types of an image by surface dimension: read as a sampled texture (with
// its texture dimension) and as a storage texture.
struct SurfaceType {
    SurfDim dim;
    const char* sampled;
    // Passed to texture_binding when a load reads the image as a sampled texture instead of a
    // storage texture.
    Coded<TexDim> texture_dim;
    const char* storage;
};
// One row per accepted surface dimension. A dimension without a row makes surface_type return
// null, and each caller turns that into an error.
constexpr SurfaceType kSurfaceTypes[] = {
    {SurfDim::D1, "texture_1d<f32>", {TexDim::D1, 0}, "texture_storage_1d"},
    {SurfDim::D2, "texture_2d<f32>", {TexDim::D2, 1}, "texture_storage_2d"},
    {SurfDim::D2Array, "texture_2d_array<f32>", {TexDim::Array2D, 5}, "texture_storage_2d_array"},
    {SurfDim::D3, "texture_3d<f32>", {TexDim::D3, 2}, "texture_storage_3d"},
};

// Linear search of kSurfaceTypes by the dimension's kind.
const SurfaceType* surface_type(const Coded<SurfDim>& dim) {
    for (const SurfaceType& row : kSurfaceTypes)
        if (row.dim == dim.kind) return &row;
    return nullptr;
}

Error image_dim_error(const Coded<SurfDim>& dim) { return Error{"a " + debug_text(dim) + " image"}; }

// The coordinates of a surface access: the vector, the layer of an array image,
// and the number of coordinates in the vector.
struct ImageCoords {
    std::string coords;
    std::optional<std::string> layer;
    unsigned width;
};

// Builds the WGSL coordinate expression from consecutive registers starting at coord, each read as
// i32. A 2D array takes x and y from coord and coord+1 and its layer from coord+2, with width 2. A
// 3D image takes three registers into a vec3; for example, coord 4 reads registers 4, 5 and 6. It
// fails only when the dimension has no table row.
Result<ImageCoords> image_coords(TranslationState& state, std::uint8_t coord, const Coded<SurfDim>& dim) {
    if (!surface_type(dim)) return tl::unexpected(image_dim_error(dim));
    const auto component = [&](unsigned k) {
        // An RZ base, or a register index that would reach RZ or beyond, reads as zero instead of
        // a wrapped 8-bit register number.
        return fmt::format("i32({})", coord == kRz || coord + k >= kRz
                                          ? std::string("0u")
                                          : reg_expr(state, static_cast<std::uint8_t>(coord + k)));
    };
    switch (dim.kind) {
    case SurfDim::D1: return ImageCoords{component(0), std::nullopt, 1};
    case SurfDim::D3:
        return ImageCoords{fmt::format("vec3<i32>({}, {}, {})", component(0), component(1), component(2)), std::nullopt,
                           3};
    case SurfDim::D2Array: {
        std::string xy = fmt::format("vec2<i32>({}, {})", component(0), component(1));
        return ImageCoords{std::move(xy), component(2), 2};
    }
    // Only D2 reaches this branch, since surface_type has already refused dimensions outside the
    // table.
    default: return ImageCoords{fmt::format("vec2<i32>({}, {})", component(0), component(1)), std::nullopt, 2};
    }
}

// Appends the layer as an extra argument after the coordinates, as the array forms of textureLoad
// and textureStore take it.
std::string layer_suffix(const std::optional<std::string>& layer) { return layer ? ", " + *layer : ""; }

// The range test text for image slot `image`. A load uses it as the select condition, and stores
// and reductions use it as the if condition.
std::string bounds(const ImageCoords& k, unsigned image) {
    return image_bounds(image, k.coords, k.width,
                        k.layer ? std::optional<std::string_view>(*k.layer) : std::optional<std::string_view>());
}

// Slot numbers are positions in state.images. The same number names imgN or imbN and the binding
// 512 + N.
std::optional<unsigned> find_image(const TranslationState& state, const Handle& handle) {
    for (unsigned n = 0; n < state.images.size(); ++n)
        if (expr_eq(state.images[n].handle, handle)) return n;
    return std::nullopt;
}

Handle handle_of(const CbHandle& handle) { return Handle{Handle::CBuf{handle.bank, handle.offset}}; }
CbLocation location_of(const CbHandle& handle) { return {handle.bank, handle.offset}; }

// The format of image N as given by the caller, else `fallback`.
std::string image_format(const TranslationState& state, unsigned n, std::string_view fallback) {
    // Formats are indexed by image slot, so an entry applies to whichever image is bound N-th in
    // order of first use.
    return n < state.image_formats.size() ? state.image_formats[n] : std::string(fallback);
}

// Finds or creates the storage-texture binding of a handle.
Result<unsigned> image_binding(TranslationState& state, const CbHandle& cb, const Coded<SurfDim>& dim) {
    const SurfaceType* type = surface_type(dim);
    if (!type) return tl::unexpected(image_dim_error(dim));
    const Handle handle = handle_of(cb);
    // A handle already bound is reused, so every load, store and reduction on it shares one imgN.
    // One bound as a buffer by SUATOM cannot also be a storage texture.
    if (const auto n = find_image(state, handle)) {
        if (state.images[*n].buffer) return fail("SULD or SUST on an image bound as a buffer (SUATOM)");
        return *n;
    }
    // A new image takes the next slot, so slots follow the order of first use.
    const auto n = static_cast<unsigned>(state.images.size());
    // An image that is also loaded from needs read_write access. One that takes reductions needs
    // atomic access and the r32uint format.
    const bool read_write = state.readwrite_images.contains(location_of(cb));
    const bool atomic = state.reduced_images.contains(location_of(cb));
    const std::string format = image_format(state, n, atomic ? "r32uint" : "rgba16float");
    // A caller-given format overrides the fallback, so an atomic image given any other format is
    // refused here.
    if (atomic && format != "r32uint") return fail("image atomics on a " + format + " image");
    state.images.push_back(ImageRef{handle, dim, read_write, atomic, false});
    // The access mode prefers atomic over read_write over write. Example: slot 3 in the pixel
    // stage, rgba16float and store only gives binding 515 in group 1 as
    // texture_storage_2d<rgba16float, write>.
    fmt::format_to(std::back_inserter(state.bindings), "@group({}) @binding({}) var img{}: {}<{}, {}>;\n",
                   group_of(state), 512 + n, n, type->storage, format,
                   atomic ? "atomic" : read_write ? "read_write" : "write");
    return n;
}

// Image buffer atomics by operation.
struct BufferAtomic {
    AtomOp op;
    const char* function;
};
// Seven operations map to a WGSL atomic builtin on buffer texels. Any other makes row_of return
// null, and the access fails.
constexpr BufferAtomic kBufferAtomics[] = {
    {AtomOp::Add, "atomicAdd"}, {AtomOp::Min, "atomicMin"}, {AtomOp::Max, "atomicMax"},      {AtomOp::And, "atomicAnd"},
    {AtomOp::Or, "atomicOr"},   {AtomOp::Xor, "atomicXor"}, {AtomOp::Exch, "atomicExchange"},
};

// Storage-texture reductions by operation.
struct Reduction {
    AtomOp op;
    const char* name;
};
// Names appended to textureAtomic. Exchange has no row here, so SURED with Exch fails unless the
// image is in atomic_images and takes the buffer path.
constexpr Reduction kReductions[] = {{AtomOp::Add, "Add"}, {AtomOp::Min, "Min"}, {AtomOp::Max, "Max"},
                                     {AtomOp::And, "And"}, {AtomOp::Or, "Or"},   {AtomOp::Xor, "Xor"}};

// Returns the first row whose op matches the operation's kind, or null.
template <class Row, std::size_t N>
const Row* row_of(const Row (&rows)[N], const Coded<AtomOp>& op) {
    for (const Row& row : rows)
        if (row.op == op.kind) return &row;
    return nullptr;
}

// The texel position of a buffer image access.
std::string texel_position(const ImageCoords& k) {
    // Turns the signed coordinates into the unsigned x, y, z of the flat texel array. A negative
    // i32 converted to u32 becomes a large value, which the caller's size test rejects. A 1D
    // coordinate fills x, a 2D array puts its layer in z, and a plain 2D image uses z 0.
    if (k.width == 1) return fmt::format("vec3<u32>(u32({}), 0u, 0u)", k.coords);
    if (k.width == 3) return fmt::format("vec3<u32>({})", k.coords);
    if (k.layer) return fmt::format("vec3<u32>(vec2<u32>({}), u32({}))", k.coords, *k.layer);
    return fmt::format("vec3<u32>(vec2<u32>({}), 0u)", k.coords);
}

// The atomic update of an image buffer texel; the name of the variable that holds
// the old value (0 out of range).
Result<std::string> buffer_image_atomic(TranslationState& state, std::string& out, std::uint8_t coord,
                                        std::uint8_t data, const CbHandle& cb, const Coded<SurfDim>& dim,
                                        const Coded<AtomOp>& op) {
    // An unsupported operation fails before any state changes.
    const BufferAtomic* atomic = row_of(kBufferAtomics, op);
    if (!atomic) return fail("image atomic " + debug_text(op));
    const Handle handle = handle_of(cb);
    const std::optional<unsigned> found = find_image(state, handle);
    // An image a storage texture already holds has no image buffer to update.
    if (found && !state.images[*found].buffer) return fail("SUATOM on an image bound as a storage image");
    // Reuses the slot of an image already bound as a buffer, or else takes the next free one.
    const auto n = found ? *found : static_cast<unsigned>(state.images.size());
    if (!found) {
        // Only a new image is checked. Both 32-bit integer formats are accepted here, while the
        // storage-texture path accepts only r32uint.
        const std::string format = image_format(state, n, "r32uint");
        if (format != "r32uint" && format != "r32sint") return fail("image atomics on a " + format + " image");
    }
    // Coordinates are built before the image is registered, so an unsupported dimension adds no
    // binding.
    auto k = image_coords(state, coord, dim);
    if (!k) return tl::unexpected(k.error());
    if (!found) {
        // Recorded as an atomic buffer image without read_write. The helper struct is added for
        // the imbN declaration that follows.
        state.images.push_back(ImageRef{handle, dim, false, true, true});
        state.helpers.emplace(kImageBufferHelper);
        fmt::format_to(std::back_inserter(state.bindings),
                       "@group({}) @binding({}) var<storage, read_write> imb{}: ImageBuffer;\n", group_of(state), 512 + n,
                       n);
    }
    const std::string d = reg_expr(state, data);
    const std::string t = fresh_temp(state);
    // v starts at 0u, so an out-of-range access leaves 0 as the returned old value.
    const std::string v = fresh_temp(state);
    fmt::format_to(std::back_inserter(out), "let {} = {};\nvar {} = 0u;\n", t, texel_position(*k), v);
    // Example: size (64, 32, 4, 64) and texel (3, 5, 2) pass the test and update texel (2 * 32 +
    // 5) * 64 + 3 = 4419.
    fmt::format_to(std::back_inserter(out),
                   "if (all({0} < {1}.size.xyz)) {{ {2} = {3}(&{1}.texels[({0}.z * {1}.size.y + {0}.y) * {1}.size.w + "
                   "{0}.x], {4}); }}\n",
                   t, fmt::format("imb{}", n), v, atomic->function, d);
    // Returns the name of v. SUATOM writes it to its destination, and SURED ignores it.
    return v;
}

// Store values by the ending of the image's format name: vector type, zero and
// the conversion of a register.
struct StoreForm {
    std::string_view suffix;
    const char* type;
    const char* zero;
    const char* conversion;
};
// Checked in order against the end of the format name. Uint formats take the register bits
// unchanged, and sint formats bitcast them to i32.
constexpr StoreForm kStoreForms[] = {
    {"uint", "vec4<u32>", "0u", ""},
    {"sint", "vec4<i32>", "0i", "bitcast<i32>"},
};
// The fallback for any other format and for an image without a caller-given format: each register
// passes through the generated f(...) conversion.
constexpr StoreForm kFloatStore = {"", "vec4<f32>", "0.0", "f"};

// Example: rgba32uint picks the uint form, r32sint the sint form, and rgba16float the float form.
const StoreForm& store_form(const TranslationState& state, unsigned n) {
    if (n < state.image_formats.size())
        for (const StoreForm& form : kStoreForms)
            if (state.image_formats[n].ends_with(form.suffix)) return form;
    return kFloatStore;
}

// Visitor over the MemoryOp alternatives. Each operator appends WGSL to out and records bindings
// in state.
struct SurfaceEmitter {
    TranslationState& state;
    std::string& out;
    const MemoryOp& op;

    tl::unexpected<Error> refuse() const { return tl::unexpected(unsupported(op)); }
    // Stores, atomics and reductions are translated only in the compute stage.
    bool compute() const { return state.stage == Stage::Compute; }

    Result<void> operator()(const MemoryOp::Suld& i) {
        const SurfaceType* type = surface_type(i.dim);
        if (!type) return fail("SULD from a " + debug_text(i.dim) + " image");
        auto k = image_coords(state, i.coord, i.dim);
        if (!k) return tl::unexpected(k.error());
        std::string value;
        // An image the program also writes is loaded through its storage binding and range-tested,
        // reading zero outside. Any other image is loaded from a sampled texture binding without a
        // sampler, at level 0, through its swizzle.
        if (state.readwrite_images.contains(location_of(i.handle))) {
            auto n = image_binding(state, i.handle, i.dim);
            if (!n) return tl::unexpected(n.error());
            value = fmt::format("select(vec4<u32>(0u), bitcast<vec4<u32>>(textureLoad(img{}, {}{})), {})", *n, k->coords,
                                layer_suffix(k->layer), bounds(*k, *n));
        } else {
            const unsigned n = texture_binding(state, handle_of(i.handle), type->texture_dim, type->sampled, false, true);
            value = apply_swizzle(state, n,
                                  fmt::format("bitcast<vec4<u32>>(textureLoad(tex{}, {}{}, 0))", n, k->coords,
                                              layer_suffix(k->layer)));
        }
        const std::string t = fresh_temp(state);
        fmt::format_to(std::back_inserter(out), "let {} = {};\n", t, value);
        // Enabled components go to consecutive registers from dst, skipping disabled ones.
        // Example: mask 0b1010 and dst 8 write component 1 to register 8 and component 3 to
        // register 9. Registers past 254 are redirected to RZ, and a dst of RZ writes nothing.
        if (i.dst != kRz) {
            unsigned k = 0;
            for (unsigned c = 0; c < 4; ++c) {
                if (!(i.mask >> c & 1)) continue;
                const unsigned dst = i.dst + k++;
                assign_reg(state, out, dst > 254 ? kRz : static_cast<std::uint8_t>(dst), fmt::format("{}[{}]", t, c));
            }
        }
        // SULD always writes false to its predicate destination.
        assign_pred(state, out, i.pred_dst, "false");
        return {};
    }

    Result<void> operator()(const MemoryOp::Sust& i) {
        // Only full four-component stores in the compute stage are translated.
        if (!compute() || i.mask != 15) return refuse();
        auto n = image_binding(state, i.handle, i.dim);
        if (!n) return tl::unexpected(n.error());
        auto k = image_coords(state, i.coord, i.dim);
        if (!k) return tl::unexpected(k.error());
        const StoreForm& form = store_form(state, *n);
        std::vector<std::string> components;
        // Each of the four components reads register data + c through the format's conversion. A
        // data of RZ stores the format's zero, and a register that would reach RZ reads 0u.
        for (unsigned c = 0; c < 4; ++c)
            components.push_back(i.data == kRz ? std::string(form.zero)
                                               : fmt::format("{}({})", form.conversion,
                                                             i.data + c >= kRz
                                                                 ? std::string("0u")
                                                                 : reg_expr(state, static_cast<std::uint8_t>(i.data + c))));
        // The store runs only inside the image's range.
        fmt::format_to(std::back_inserter(out), "if ({}) {{ textureStore(img{}, {}{}, {}({})); }}\n", bounds(*k, *n), *n,
                       k->coords, layer_suffix(k->layer), form.type, fmt::join(components, ", "));
        return {};
    }

    Result<void> operator()(const MemoryOp::Suatom& i) {
        // Only unsigned 32-bit atomics without ba are translated.
        if (!compute() || i.ty.kind != AtomType::U32 || i.ba) return refuse();
        auto r = buffer_image_atomic(state, out, i.coord, i.data, i.handle, i.dim, i.op);
        if (!r) return tl::unexpected(r.error());
        // The old texel value goes to dst, or 0 when the access is out of range.
        assign_reg(state, out, i.dst, *r);
        assign_pred(state, out, i.pred_dst, "false");
        return {};
    }

    Result<void> operator()(const MemoryOp::Sured& i) {
        if (!compute() || i.ty.kind != AtomType::U32 || i.ba) return refuse();
        // An image that also takes returning atomics lives in an image buffer. Its reduction goes
        // through the same buffer update, and the old value is discarded.
        if (state.atomic_images.contains(location_of(i.handle))) {
            auto r = buffer_image_atomic(state, out, i.coord, i.data, i.handle, i.dim, i.op);
            if (!r) return tl::unexpected(r.error());
            return {};
        }
        // Otherwise the reduction is a textureAtomic call on the storage texture, guarded by the
        // range test.
        const Reduction* reduction = row_of(kReductions, i.op);
        if (!reduction) return fail("SURED " + debug_text(i.op));
        auto n = image_binding(state, i.handle, i.dim);
        if (!n) return tl::unexpected(n.error());
        auto k = image_coords(state, i.coord, i.dim);
        if (!k) return tl::unexpected(k.error());
        fmt::format_to(std::back_inserter(out), "if ({}) {{ textureAtomic{}(img{}, {}{}, {}); }}\n", bounds(*k, *n),
                       reduction->name, *n, k->coords, layer_suffix(k->layer), reg_expr(state, i.data));
        return {};
    }

    // Every other memory instruction is refused with an error naming it.
    template <class Other>
    Result<void> operator()(const Other&) const {
        return refuse();
    }
};

}  // namespace

// Dispatches the memory instruction to the matching SurfaceEmitter operator.
Result<void> emit_surface(TranslationState& state, std::string& out, const MemoryOp& op) {
    SurfaceEmitter emitter{state, out, op};
    return std::visit(emitter, op.value);
}

}  // namespace vantorel::gpu
