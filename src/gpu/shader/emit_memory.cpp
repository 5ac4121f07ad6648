// The memory instructions: constant-bank loads, vertex attribute loads and stores,
// pixel input interpolation, global loads through the storage buffer of a
// constant-bank pointer, and shared-memory loads, stores and atomics. The surface
// instructions go on to the surface translator.
#include <fmt/format.h>

#include "gpu/sass_text.hpp"
#include "gpu/shader/emitters.hpp"
#include "gpu/shader/operands.hpp"
#include "gpu/shader/text_forms.hpp"

namespace vantorel::gpu {

// WGSL text of a compare-and-swap loop over the shared array: it reads the old word, computes the
// next one, and retries until atomicCompareExchangeWeak reports the exchange, then returns the old
// word. Operation 0 is signed minimum and 1 is signed maximum. Operation 2 increments, wrapping to
// 0 once old >= v: with v = 3, old 1 gives 2 and old 3 gives 0. Any other operation decrements,
// wrapping to v when old is 0 or above v.
const std::string_view kShmCasHelper =
    "fn shm_cas(i: u32, op: u32, v: u32) -> u32 {\n"
    "    var old: u32;\n"
    "    loop {\n"
    "        old = atomicLoad(&shm[i]);\n"
    "        var next = old;\n"
    "        switch op {\n"
    "            case 0u: { next = bitcast<u32>(min(bitcast<i32>(old), bitcast<i32>(v))); }\n"
    "            case 1u: { next = bitcast<u32>(max(bitcast<i32>(old), bitcast<i32>(v))); }\n"
    "            case 2u: { next = select(old + 1u, 0u, old >= v); }\n"
    "            default: { next = select(old - 1u, v, old == 0u || old > v); }\n"
    "        }\n"
    "        if atomicCompareExchangeWeak(&shm[i], old, next).exchanged { break; }\n"
    "    }\n"
    "    return old;\n"
    "}\n";

namespace {

// Size of a whole constant bank. Direct offsets at or past it fail, and an indexed load declares
// the bank at this size.
constexpr std::uint32_t kCbufBytes = 0x10000;
// Generic attributes start here and take 16 bytes each, four 32-bit components. Address a is
// attribute (a - 0x80) >> 4, component (a >> 2) & 3; for example, 0x94 is attribute 1, component
// 1.
constexpr std::uint16_t kGenericFirst = 0x80;
// Exclusive end of the generic attribute range.
constexpr std::uint16_t kGenericEnd = 0x27d;
// The position spans 0x70 to 0x7c inclusive, and its component is (a - 0x70) >> 2, so 0x7c is
// component 3.
constexpr std::uint16_t kPositionFirst = 0x70;
constexpr std::uint16_t kPositionLast = 0x7c;

// Register dst + k of a multi-register result; RZ once past register 254.
std::uint8_t result_reg(std::uint8_t dst, unsigned k) {
    // The sum is computed in int, so it cannot wrap. With dst 253, k = 1 gives 254 and k = 2 gives
    // 255, which is over 254 and so RZ. An RZ destination stays RZ for every k.
    return dst == kRz || dst + k > 254 ? kRz : static_cast<std::uint8_t>(dst + k);
}

// The register text of source + k: "0u" for RZ or a register past 254.
std::string source_reg(TranslationState& state, std::uint8_t source, unsigned k) {
    // Past the last register, a multi-word source reads zero instead of a register. Source 254
    // with k = 1 reaches kRz and gives "0u".
    return source == kRz || source + k >= kRz ? "0u" : reg_expr(state, static_cast<std::uint8_t>(source + k));
}

// Widths and signedness of the sub-word memory types.
struct Narrow {
    MemType ty;
    unsigned width;
    bool signed_;
};
constexpr Narrow kNarrowTypes[] = {
    {MemType::U8, 8, false}, {MemType::S8, 8, true}, {MemType::U16, 16, false}, {MemType::S16, 16, true}};

// A linear search; it returns null for every whole-word type, which is how access_count tells
// sub-word accesses apart.
const Narrow* narrow_type(const Coded<MemType>& ty) {
    for (const Narrow& n : kNarrowTypes)
        if (n.ty == ty.kind) return &n;
    return nullptr;
}

// The 8- or 16-bit field of `word` at byte address `address`.
std::string narrow_extract(const Narrow& n, std::string_view word, std::string_view address) {
    // Address & 3 is the byte within the word, and times 8 it is the bit offset. A 16-bit read at
    // 0x106 takes bits 16 to 31. The signed form sign-extends through i32 and then reinterprets
    // the result as u32.
    if (n.signed_)
        return fmt::format("bitcast<u32>(extractBits(bitcast<i32>({}), ({} & 3u) * 8u, {}u))", word, address, n.width);
    return fmt::format("extractBits({}, ({} & 3u) * 8u, {}u)", word, address, n.width);
}

// A 32-bit two's-complement offset.
std::string hex_offset(std::int32_t offset) { return fmt::format("{:#x}u", static_cast<std::uint32_t>(offset)); }

// The word count of a whole-word access, or none for a sub-word one; `Other`
// fails.
Result<unsigned> access_count(const Coded<MemType>& ty) {
    // Zero marks a sub-word access. Callers that see zero call narrow_type again and may
    // dereference the result, which is non-null because of this branch.
    if (narrow_type(ty)) return 0u;
    return access_words(ty);
}

// Multipliers of the shared-memory address register by stride.
constexpr unsigned kStrides[] = {1, 4, 8, 16};

// The shared byte address as a temporary: register times stride, plus the uniform
// register and the offset.
Result<std::string> shared_address(TranslationState& state, std::string& out, const Addr& addr,
                                   const Coded<LdsStride>& stride) {
    if (stride.kind == LdsStride::Other) return fail(fmt::format("shared memory stride {}", stride.raw));
    // Records that the shader uses shared memory.
    state.uses_shared = true;
    const std::string r = reg_expr(state, addr.reg);
    // Without a uniform register, the sum adds 0u.
    const std::string x = addr.ureg ? ureg_expr(state, *addr.ureg) : "0u";
    const std::string t = fresh_temp(state);
    // A stride of X4 with offset -8 gives "let t = r * 4u + 0u + 0xfffffff8u;". Each later word
    // index is derived from this temporary.
    fmt::format_to(std::back_inserter(out), "let {} = {} * {}u + {} + {};\n", t, r,
                   kStrides[static_cast<unsigned>(stride.kind)], x, hex_offset(addr.offset));
    return t;
}

std::string shared_word(std::string_view address, unsigned j) {
    // The byte address shifted right by 2 is the word index, and j selects a following word.
    // Shared words are read with atomicLoad, as the helper above also does.
    return fmt::format("atomicLoad(&shm[({} >> 2u) + {}u])", address, j);
}

// "let U = array<u32, k>(...);" of the k word texts; U.
std::string word_array(TranslationState& state, std::string& out, const std::vector<std::string>& words) {
    // All k words are read in one statement into a single array, before any result register is
    // assigned from it.
    const std::string u = fresh_temp(state);
    fmt::format_to(std::back_inserter(out), "let {} = array<u32, {}>({});\n", u, words.size(), fmt::join(words, ", "));
    return u;
}

// Attribute reads of the vertex stage by byte address.
Result<std::string> vertex_input(const TranslationState& state, unsigned a) {
    if (a >= kGenericFirst && a < kGenericEnd) {
        // For example, address 0x9c is attribute 1, component 3.
        const unsigned n = (a - kGenericFirst) >> 4, c = (a >> 2) & 3;
        // Attributes listed in int_attributes are reinterpreted bit for bit; others are converted
        // through u().
        if (state.int_attributes.contains(static_cast<std::uint8_t>(n)))
            return fmt::format("bitcast<u32>(i.a{}[{}])", n, c);
        return fmt::format("u(i.a{}[{}])", n, c);
    }
    // Two fixed addresses outside the generic range read the instance and vertex index fields.
    if (a == 0x2f8) return std::string("i.iid");
    if (a == 0x2fc) return std::string("i.vid");
    return fail(fmt::format("ALD of attribute {:#x}", a));
}

// The statement of one attribute store (possibly none).
Result<std::string> vertex_output(const TranslationState& state, unsigned a, std::string_view s) {
    // Position components are stored through f(). Address 0x74 writes o.pos[1].
    if (a >= kPositionFirst && a <= kPositionLast) return fmt::format("o.pos[{}] = f({});\n", (a - 0x70) >> 2, s);
    if (a >= kGenericFirst && a < kGenericEnd) {
        const unsigned n = (a - kGenericFirst) >> 4;
        // Each generic output owns 4 bits of the SPH words starting at bit 432. Output 0 checks
        // bits 16 to 19 of word 13, and output 3 checks bit 444, which is bits 28 to 31 of word
        // 13. A store fails only when all four bits are zero.
        const unsigned map_bit = 432 + 4 * n;
        if ((state.sph[map_bit / 32] >> (map_bit % 32) & 0xf) == 0)
            return fail(fmt::format("AST to {:#x}, an output the SPH does not declare", a));
        return fmt::format("o.v{}[{}] = f({});\n", n, (a >> 2) & 3, s);
    }
    // A store to 0x6c produces no statement.
    if (a == 0x6c) return std::string();
    // Eight clip distances, 0 to 7. A distance whose bit is clear in clip_mask is dropped without
    // error, so the empty string is returned.
    if (a >= 0x2c0 && a <= 0x2dc) {
        const unsigned d = (a - 0x2c0) >> 2;
        if ((state.clip_mask >> d & 1) == 0) return std::string();
        return fmt::format("o.clip[{}] = f({});\n", d, s);
    }
    return fail(fmt::format("AST to attribute {:#x}", a));
}

// Interpolated pixel inputs by kind and frequency; empty where refused.
struct Interpolation {
    PixelImap kind;
    IpaFreq freq;  // `Other` stands for any frequency
    const char* form;
};
// Rows are tried in order, and the first match wins. A perspective input is accepted only at Pass
// frequency and is multiplied by the fragment w. A constant input is accepted at any frequency. A
// screen-linear input is accepted only at Pass frequency.
constexpr Interpolation kInterpolations[] = {
    {PixelImap::Perspective, IpaFreq::Pass, "u({} * i.frag.w)"},
    {PixelImap::Constant, IpaFreq::Other, "u({})"},
    {PixelImap::ScreenLinear, IpaFreq::Pass, "u({})"},
};

Result<std::string> pixel_input(const TranslationState& state, unsigned a, const Coded<IpaFreq>& freq) {
    // The fragment position maps x, y, z and w to addresses 0x70, 0x74, 0x78 and 0x7c.
    if (a >= kPositionFirst && a <= kPositionLast) return fmt::format("u(i.frag.{})", "xyzw"[(a - 0x70) >> 2]);
    // The front-facing flag reads as all ones when true and zero when false.
    if (a == 0x3fc) return std::string("select(0u, 0xffffffffu, i.front)");
    if (a >= kGenericFirst && a < kGenericEnd) {
        const unsigned n = (a - kGenericFirst) >> 4, c = (a >> 2) & 3;
        // The SPH gives the interpolation kind for each attribute and component.
        const PixelImap kind = sph_pixel_imap(state.sph)[n][c];
        for (const Interpolation& row : kInterpolations)
            if (row.kind == kind && (row.freq == IpaFreq::Other || row.freq == freq.kind))
                return fmt::format(fmt::runtime(row.form), fmt::format("i.v{}[{}]", n, c));
        return fail(fmt::format("IPA {} of a {} input", debug_text(freq), pixel_imap_name(kind)));
    }
    return fail(fmt::format("IPA of attribute {:#x}", a));
}

// Shared atomics by operation; `cas` selects the compare-and-swap helper.
struct SharedAtomic {
    AtomOp op;
    AtomType ty;  // `Other` stands for either type
    const char* function;
};
// Only the U32 rows exist for Min and Max, so signed minimum and maximum find no entry and go
// through shm_cas. The other rows match either type.
constexpr SharedAtomic kSharedAtomics[] = {
    {AtomOp::Add, AtomType::Other, "atomicAdd"},      {AtomOp::Min, AtomType::U32, "atomicMin"},
    {AtomOp::Max, AtomType::U32, "atomicMax"},        {AtomOp::And, AtomType::Other, "atomicAnd"},
    {AtomOp::Or, AtomType::Other, "atomicOr"},        {AtomOp::Xor, AtomType::Other, "atomicXor"},
    {AtomOp::Exch, AtomType::Other, "atomicExchange"},
};

// A null result sends the operation to the compare-and-swap helper.
const char* shared_atomic(const Coded<AtomOp>& op, const Coded<AtomType>& ty) {
    for (const SharedAtomic& row : kSharedAtomics)
        if (row.op == op.kind && (row.ty == AtomType::Other || row.ty == ty.kind)) return row.function;
    return nullptr;
}

// Visitor over the MemoryOp alternatives. Each overload either appends WGSL to out and updates
// state, or returns an error. refuse() rejects a whole instruction form, while fail() carries a
// specific message.
struct MemoryEmitter {
    TranslationState& state;
    std::string& out;
    const MemoryOp& op;

    tl::unexpected<Error> refuse() const { return tl::unexpected(unsupported(op)); }
    bool compute() const { return state.stage == Stage::Compute; }

    // The indexed constant word: "let T = (index + offset) & 0xffff;" and its text.
    std::pair<std::string, std::string> indexed_word(std::uint8_t bank, std::uint8_t index, std::uint32_t offset) {
        // The index plus the offset is masked to 16 bits, so it wraps inside the bank: index
        // 0xfffc plus offset 8 gives 0x4. Row is t >> 4 and column is (t >> 2) & 3, so t = 0x1234
        // reads row 0x123, column 1.
        const std::string t = fresh_temp(state);
        fmt::format_to(std::back_inserter(out), "let {} = ({} + {}u) & 0xffffu;\n", t, reg_expr(state, index), offset);
        return {t, fmt::format("cb{0}[{1} >> 4u][({1} >> 2u) & 3u]", bank, t)};
    }

    void whole_buffer(std::uint8_t bank) {
        state.cbufs.insert(bank);
        // operator[] creates a size of zero for a new bank. The max keeps any larger size already
        // recorded.
        std::uint32_t& size = state.cbuf_sizes[bank];
        size = std::max(size, kCbufBytes);
    }

    Result<void> operator()(const MemoryOp::Ldc& i) {
        // Only the indexed mode is translated.
        if (i.mode.kind != LdcMode::Indexed) return refuse();
        if (i.ty.kind == MemType::B128 || i.ty.kind == MemType::Other) return fail("LDC of " + debug_text(i.ty));
        if (const Narrow* n = narrow_type(i.ty)) {
            // With no index register the address is constant, so cbuf_subword reads the field
            // directly.
            if (i.index == kRz) {
                auto value = cbuf_subword(state, i.bank, i.offset, n->width, n->signed_);
                if (!value) return tl::unexpected(value.error());
                assign_reg(state, out, i.dst, *value);
                return {};
            }
            // The index is known only when the shader runs, so the whole bank must be declared.
            whole_buffer(i.bank);
            const auto [t, word] = indexed_word(i.bank, i.index, i.offset);
            assign_reg(state, out, i.dst, narrow_extract(*n, word, t));
            return {};
        }
        // B64 fills two registers, and every other whole-word type fills one.
        const unsigned count = i.ty.kind == MemType::B64 ? 2 : 1;
        if (i.index != kRz) {
            // Every index is read before the first word is written, so a result
            // may overwrite the index register.
            whole_buffer(i.bank);
            std::vector<std::string> words;
            for (unsigned k = 0; k < count; ++k) words.push_back(indexed_word(i.bank, i.index, i.offset + 4 * k).second);
            for (unsigned k = 0; k < count; ++k) assign_reg(state, out, result_reg(i.dst, k), words[k]);
            return {};
        }
        // Both words are loaded before any register is written, so a failure on the second word
        // emits no assignment.
        std::string words[2];
        for (unsigned k = 0; k < count; ++k) {
            // The offset is computed in 32 bits, so 0xfffc + 4 reaches 0x10000 and is rejected
            // instead of wrapping to 0.
            const std::uint32_t offset = i.offset + 4u * k;
            // The second word of a pair at 0xfffc would be row 4096 of a 4096-row buffer.
            if (offset >= kCbufBytes) return fail("LDC of B64 past the constant buffer");
            auto text = cbuf_load(state, i.bank, static_cast<std::uint16_t>(offset));
            if (!text) return tl::unexpected(text.error());
            words[k] = *text;
        }
        for (unsigned k = 0; k < count; ++k) {
            const std::uint8_t dst = result_reg(i.dst, k);
            assign_reg(state, out, dst, words[k]);
            // Records each destination's constant-bank origin, for value tracking by later
            // instructions.
            record_register_value(state, dst,
                                  ValueExpr{ValueExpr::CBuf{i.bank, static_cast<std::uint16_t>(i.offset + 4 * k)}});
        }
        return {};
    }

    Result<void> operator()(const MemoryOp::Ald& i) {
        // Only plain vertex-stage input reads are translated: no offset or vertex register, and no
        // patch, physical or output form.
        if (state.stage != Stage::Vertex || i.offset != kRz || i.vtx != kRz || i.patch || i.phys || i.output)
            return refuse();
        std::vector<std::string> values;
        // Components are 4 bytes apart, so attr 0x80 with four components reads 0x80 to 0x8c,
        // which is a0[0] to a0[3]. All of them are resolved before any register is written.
        for (unsigned k = 0; k < i.comps; ++k) {
            auto value = vertex_input(state, i.attr + 4 * k);
            if (!value) return tl::unexpected(value.error());
            values.push_back(std::move(*value));
        }
        for (unsigned k = 0; k < values.size(); ++k) assign_reg(state, out, result_reg(i.dst, k), values[k]);
        return {};
    }

    Result<void> operator()(const MemoryOp::Ast& i) {
        // As for ALD, only the plain vertex-stage form is accepted.
        if (state.stage != Stage::Vertex || i.offset != kRz || i.vtx != kRz || i.patch || i.phys) return refuse();
        std::string text;
        // The statements are collected first and appended only when every component succeeds, so a
        // failing component leaves out unchanged.
        for (unsigned k = 0; k < i.comps; ++k) {
            auto statement = vertex_output(state, i.attr + 4 * k, source_reg(state, i.data, k));
            if (!statement) return tl::unexpected(statement.error());
            text += *statement;
        }
        out += text;
        return {};
    }

    Result<void> operator()(const MemoryOp::Ipa& i) {
        // Only the default location, with no offset register and no predicate result, is
        // translated.
        if (i.loc.kind != IpaLoc::Default || i.offset != kRz || i.pred_dst != kPt) return refuse();
        auto value = pixel_input(state, i.attr, i.freq);
        if (!value) return tl::unexpected(value.error());
        assign_reg(state, out, i.dst, *value);
        return {};
    }

    // The pointer's constant-buffer location and the base address text.
    Result<std::pair<CbLocation, std::string>> global_base(const Addr& addr) {
        // A 64-bit register base must already be known as derived from a constant-bank pointer.
        // Its recorded location names the pointer.
        if (addr.reg64 && !addr.ureg) {
            const auto found = state.pointer_registers.find(addr.reg);
            if (found == state.pointer_registers.end())
                return fail("LDG from an address not derived from a constant-bank pointer");
            return std::pair{found->second, reg_expr(state, addr.reg)};
        }
        // A uniform base needs URn and URn+1 known as words of the same bank, the low word
        // 8-aligned and the high word at low | 4. Low 0x20 with high 0x24 passes, and low 0x24
        // fails. For UR255, the high lookup reuses 255, so the offsets match and the check fails.
        if (!addr.reg64 && addr.ureg && addr.ureg64) {
            const std::uint8_t u = *addr.ureg;
            const auto low = state.uniform_values.find(u);
            const auto high = state.uniform_values.find(u == 255 ? u : static_cast<std::uint8_t>(u + 1));
            const auto* lo = low == state.uniform_values.end() ? nullptr : std::get_if<ValueExpr::CBuf>(&low->second.value);
            const auto* hi =
                high == state.uniform_values.end() ? nullptr : std::get_if<ValueExpr::CBuf>(&high->second.value);
            if (!lo || !hi || lo->bank != hi->bank || lo->offset % 8 != 0 || hi->offset != (lo->offset | 4))
                return fail("LDG from a uniform base not loaded from a constant-bank pointer");
            // The address text adds only the low uniform word to the register.
            return std::pair{CbLocation{lo->bank, lo->offset},
                             fmt::format("({} + {})", ureg_expr(state, u), reg_expr(state, addr.reg))};
        }
        return fail("LDG address form " + debug_text(std::tuple{addr.reg64, addr.ureg, addr.ureg64}));
    }

    unsigned global_buffer(const CbLocation& location) {
        // Each distinct pointer location gets one storage binding, reused by later loads through
        // the same pointer.
        for (unsigned n = 0; n < state.global_buffers.size(); ++n)
            if (state.global_buffers[n] == location) return n;
        const auto n = static_cast<unsigned>(state.global_buffers.size());
        state.global_buffers.push_back(location);
        fmt::format_to(std::back_inserter(state.bindings), "@group({}) @binding({}) var<storage, read> gm{}: array<u32>;\n",
                       state.stage == Stage::Pixel ? 1 : 0, 600 + n, n);
        return n;
    }

    Result<void> operator()(const MemoryOp::Ldg& i) {
        // Only unpredicated loads in compute shaders are translated.
        if (!compute() || i.pred.reg != kPt || i.pred.not_) return refuse();
        auto base = global_base(i.addr);
        if (!base) return tl::unexpected(base.error());
        auto count = access_count(i.ty);
        if (!count) return tl::unexpected(count.error());
        const auto [location, a] = *base;
        // The pointer's low word as stored in the constant bank.
        auto low_word = cbuf_load(state, location.first, location.second);
        if (!low_word) return tl::unexpected(low_word.error());
        const unsigned n = global_buffer(location);
        const std::string t = fresh_temp(state);
        // Subtracting the pointer's low word makes t a byte offset from the start of the bound
        // buffer. A register value of 0x1010 with offset 4 and pointer 0x1000 gives t = 0x14,
        // which is word 5.
        fmt::format_to(std::back_inserter(out), "let {} = {} + {} - {};\n", t, a, hex_offset(i.addr.offset), *low_word);
        if (*count == 0) {
            // A sub-word load reads the containing word and extracts the field at t's byte
            // position.
            assign_reg(state, out, i.dst, narrow_extract(*narrow_type(i.ty), fmt::format("gm{}[{} >> 2u]", n, t), t));
        } else {
            std::vector<std::string> words;
            for (unsigned j = 0; j < *count; ++j) words.push_back(fmt::format("gm{}[({} >> 2u) + {}u]", n, t, j));
            const std::string u = word_array(state, out, words);
            for (unsigned j = 0; j < *count; ++j) assign_reg(state, out, result_reg(i.dst, j), fmt::format("{}[{}]", u, j));
        }
        // The load's predicate result is always set to true.
        assign_pred(state, out, i.pred_dst, "true");
        return {};
    }

    Result<void> operator()(const MemoryOp::Lds& i) {
        if (!compute()) return refuse();
        auto count = access_count(i.ty);
        if (!count) return tl::unexpected(count.error());
        auto a = shared_address(state, out, i.addr, i.stride);
        if (!a) return tl::unexpected(a.error());
        if (*count == 0) {
            assign_reg(state, out, i.dst, narrow_extract(*narrow_type(i.ty), shared_word(*a, 0), *a));
            return {};
        }
        std::vector<std::string> words;
        for (unsigned j = 0; j < *count; ++j) words.push_back(shared_word(*a, j));
        const std::string u = word_array(state, out, words);
        // With RZ as the destination, the words are still read but nothing is assigned.
        if (i.dst != kRz)
            for (unsigned j = 0; j < *count; ++j) assign_reg(state, out, result_reg(i.dst, j), fmt::format("{}[{}]", u, j));
        return {};
    }

    Result<void> operator()(const MemoryOp::Ldsm& i) {
        // Shapes 0 and 1 are handled. Addresses use a stride of 1 and need the lane index.
        if (!compute() || i.shape > 1) return refuse();
        state.uses_lane = true;
        auto a = shared_address(state, out, i.addr, Coded<LdsStride>{LdsStride::X1, 0});
        if (!a) return tl::unexpected(a.error());
        std::vector<std::string> values;
        for (unsigned k = 0; k < i.count; ++k) {
            const std::string p = fresh_temp(state);
            const std::string q = fresh_temp(state);
            std::string value;
            if (i.shape == 0) {
                // Shape 0: each lane takes the row address held by lane 8k + lane / 4 and reads
                // the word at byte (lane % 4) * 4. Lane 5 with k = 0 uses lane 1's address and
                // byte 4.
                fmt::format_to(std::back_inserter(out), "let {} = subgroupShuffle({}, {}u + lane / 4u);\n", p, *a, 8 * k);
                value = fmt::format("atomicLoad(&shm[({} + (lane % 4u) * 4u) >> 2u])", p);
            } else {
                // Shape 1 takes two row addresses, from lanes 8k + 2(lane % 4) and the lane after
                // it. From each it extracts the 16-bit half at byte (lane / 4) * 2, and packs the
                // first into the low half and the second into the high half.
                fmt::format_to(std::back_inserter(out), "let {} = subgroupShuffle({}, {}u + 2u * (lane % 4u));\n", p, *a,
                               8 * k);
                fmt::format_to(std::back_inserter(out), "let {} = subgroupShuffle({}, {}u + 2u * (lane % 4u) + 1u);\n", q,
                               *a, 8 * k);
                constexpr const char* half =
                    "extractBits(atomicLoad(&shm[({0} + (lane / 4u) * 2u) >> 2u]), (({0} + (lane / 4u) * 2u) & 2u) * 8u, "
                    "16u)";
                value = fmt::format("({} | ({} << 16u))", fmt::format(half, p), fmt::format(half, q));
            }
            const std::string v = fresh_temp(state);
            // Each matrix's value is held in a temporary, and registers are written only after
            // every matrix has been read.
            fmt::format_to(std::back_inserter(out), "let {} = {};\n", v, value);
            values.push_back(v);
        }
        for (unsigned k = 0; k < values.size(); ++k) assign_reg(state, out, result_reg(i.dst, k), values[k]);
        return {};
    }

    Result<void> operator()(const MemoryOp::Sts& i) {
        if (!compute()) return refuse();
        auto count = access_count(i.ty);
        if (!count) return tl::unexpected(count.error());
        auto a = shared_address(state, out, i.addr, i.stride);
        if (!a) return tl::unexpected(a.error());
        if (*count == 0) {
            // A sub-word store clears the field and then ORs in the masked data. For an 8-bit
            // store at 0x103, the shift is 24: first bits 24 to 31 are cleared, then (d & 0xff) <<
            // 24 is set.
            const unsigned mask = narrow_type(i.ty)->width == 8 ? 0xff : 0xffff;
            const std::string d = reg_expr(state, i.data);
            fmt::format_to(std::back_inserter(out), "atomicAnd(&shm[{0} >> 2u], ~({1:#x}u << (({0} & 3u) * 8u)));\n", *a,
                           mask);
            fmt::format_to(std::back_inserter(out), "atomicOr(&shm[{0} >> 2u], ({1} & {2:#x}u) << (({0} & 3u) * 8u));\n",
                           *a, d, mask);
            return {};
        }
        // Whole words go to consecutive word slots, and registers past 254 store 0u.
        for (unsigned j = 0; j < *count; ++j)
            fmt::format_to(std::back_inserter(out), "atomicStore(&shm[({} >> 2u) + {}u], {});\n", *a, j,
                           source_reg(state, i.data, j));
        return {};
    }

    Result<void> operator()(const MemoryOp::Atoms& i) {
        // Only 32-bit unsigned and signed atomics are translated.
        if (!compute() || (i.ty.kind != AtomType::U32 && i.ty.kind != AtomType::S32)) return refuse();
        if (i.op.kind == AtomOp::Other) return fail(fmt::format("ATOMS operation {}", i.op.raw));
        auto a = shared_address(state, out, i.addr, i.stride);
        if (!a) return tl::unexpected(a.error());
        const std::string d = reg_expr(state, i.data);
        std::string expr;
        if (const char* function = shared_atomic(i.op, i.ty)) {
            expr = fmt::format("{}(&shm[{} >> 2u], {})", function, *a, d);
        } else {
            // Signed minimum and maximum, increment and decrement: helper operations 0 to 3.
            state.helpers.emplace(kShmCasHelper);
            expr = fmt::format("shm_cas({} >> 2u, {}u, {})", *a, static_cast<unsigned>(i.op.kind) - 1, d);
        }
        const std::string t = fresh_temp(state);
        // The atomic returns the previous word, which becomes the destination's value.
        fmt::format_to(std::back_inserter(out), "let {} = {};\n", t, expr);
        assign_reg(state, out, i.dst, t);
        return {};
    }

    // Surface instructions hand the whole op to emit_surface.
    Result<void> operator()(const MemoryOp::Suld&) { return emit_surface(state, out, op); }
    Result<void> operator()(const MemoryOp::Sust&) { return emit_surface(state, out, op); }
    Result<void> operator()(const MemoryOp::Suatom&) { return emit_surface(state, out, op); }
    Result<void> operator()(const MemoryOp::Sured&) { return emit_surface(state, out, op); }

    // Local and global stores, global atomics and reductions, MATCH and PIXLD.
    template <class Other>
    Result<void> operator()(const Other&) const {
        // Every remaining alternative is refused as unsupported.
        return refuse();
    }
};

}  // namespace

Result<void> emit_memory(TranslationState& state, std::string& out, const MemoryOp& op) {
    MemoryEmitter emitter{state, out, op};
    // Dispatches on the active alternative of op.value.
    return std::visit(emitter, op.value);
}

}  // namespace vantorel::gpu
