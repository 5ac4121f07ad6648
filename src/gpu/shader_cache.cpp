// Records are read by one cursor with a sticky fault: after the first fault every
// read gives zero without moving, so each composite reader stays a straight run of
// field reads and the caller looks at the fault once. A collection loop also
// stops at the fault, and every element takes at least one byte, so a stated
// count never runs longer than the bytes that are there.
#include "gpu/shader_cache.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/bytes.hpp"
#include "common/files.hpp"
#include "common/fnv1a.hpp"
#include "common/lz4.hpp"
#include "common/text.hpp"

namespace vantorel::gpu {
namespace {

namespace fs = std::filesystem;

// Lists reserve for their stated count up to this many bytes of elements.
constexpr std::uint64_t kReserveBytes = 1 << 20;
// No byte of an LZ4 block can produce more than this many output bytes.
constexpr std::uint64_t kLz4MaxExpansion = 255;
// Added to the expansion bound in decode_cache_file, so even an empty block allows up to 16 bytes
// of output.
constexpr std::uint64_t kLz4Slack = 16;
// An 8-byte little-endian checksum, then a 4-byte little-endian decompressed size; the LZ4 block
// starts right after them.
constexpr std::size_t kFileHeader = 12;

// Reads from a borrowed byte view. The views that bytes() hands out point into that same buffer,
// so they are valid only while the caller's bytes live.
class RecordReader {
public:
    explicit RecordReader(ByteView bytes) : bytes_(bytes) {}

    std::optional<CacheFault> fault() const { return fault_; }
    bool ok() const { return !fault_; }
    // Every advance of the cursor is checked against this first, so the cursor never passes the
    // end and the subtraction cannot wrap.
    std::size_t remaining() const { return bytes_.size() - at_; }

    // Only the first fault is kept, so a record's reported fault names where decoding first went
    // wrong, not a later knock-on.
    void fail(CacheFault fault) {
        if (!fault_) fault_ = fault;
    }

    std::uint8_t u8() {
        if (!ok()) return 0;
        if (remaining() < 1) {
            fail(CacheFault::UnexpectedEnd);
            return 0;
        }
        return bytes_[at_++];
    }

    // Each width caps its byte count. 16 bits take at most 3 bytes with a last byte below 4, 32
    // bits at most 5 with a last byte below 16, and 64 bits at most 10 with a tenth byte of 0 or
    // 1.
    std::uint16_t u16() { return static_cast<std::uint16_t>(leb128(16)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(leb128(32)); }
    std::uint64_t u64() { return leb128(64); }

    // Both read one byte that must be 0 or 1; they differ only in the fault that a bad byte
    // reports.
    bool boolean() { return flag(CacheFault::InvalidBool); }
    bool present() { return flag(CacheFault::InvalidOption); }

    // An enumeration's index, below `variants`.
    std::uint32_t variant(std::uint32_t variants) {
        // After any fault this gives 0, so a switch on the result falls into its case 0, whose
        // reads then also give zeros.
        const std::uint32_t index = u32();
        if (index >= variants) fail(CacheFault::InvalidEnum);
        return ok() ? index : 0;
    }

    // The length is compared with what remains before slicing, so a huge stated length faults
    // instead of reaching past the end. The result is a view, not a copy.
    ByteView bytes() {
        const std::uint64_t length = u64();
        if (!ok()) return {};
        if (length > remaining()) {
            fail(CacheFault::UnexpectedEnd);
            return {};
        }
        const ByteView view = bytes_.subspan(at_, length);
        at_ += length;
        return view;
    }

    std::string text() {
        // After an earlier fault this view is empty, and fail keeps that first fault whatever the
        // UTF-8 check says.
        const ByteView view = bytes();
        const std::string_view chars(reinterpret_cast<const char*>(view.data()), view.size());
        if (!is_valid_utf8(chars)) {
            fail(CacheFault::InvalidUtf8);
            return {};
        }
        return std::string(chars);
    }

    // A count, then `element()` that many times while no fault stands.
    template <class Element>
    void repeat(Element element) {
        const std::uint64_t count = u64();
        for (std::uint64_t i = 0; i < count && ok(); ++i) element();
    }

private:
    bool flag(CacheFault invalid) {
        const std::uint8_t b = u8();
        if (b > 1) fail(invalid);
        return ok() && b == 1;
    }

    // Groups of 7 bits, least significant first; the form of a `bits`-wide value
    // has at most ceil(bits / 7) bytes, and its last possible byte holds only the
    // bits that remain.
    std::uint64_t leb128(unsigned bits) {
        const unsigned most = (bits + 6) / 7;
        const unsigned last_bits = bits - 7 * (most - 1);
        std::uint64_t value = 0;
        for (unsigned i = 0; i < most; ++i) {
            const std::uint8_t b = u8();
            if (!ok()) return 0;
            // The last allowed byte must fit the leftover bits, which also rules out its
            // continuation bit. For a u16, the bytes 0xff 0xff 0x03 read as 65535, while 0x04 in
            // third place faults.
            if (i == most - 1 && b >= (1u << last_bits)) {
                fail(CacheFault::InvalidInteger);
                return 0;
            }
            value |= std::uint64_t{b & 0x7fu} << (7 * i);
            // A byte without the continuation bit ends the value early, so a lone 0x05 reads as 5
            // at any width.
            if ((b & 0x80) == 0) return value;
        }
        return value;  // not reached: the last byte has no continuation bit
    }

    ByteView bytes_;
    std::size_t at_ = 0;
    std::optional<CacheFault> fault_;
};

// Room for the stated count, within 1 MiB of elements, and none when fewer bytes
// remain than the count.
template <class T>
void reserve_for(std::vector<T>& list, std::uint64_t count, const RecordReader& r) {
    if (count > r.remaining()) return;
    // A u32 list stating one million elements with 2 MiB left reserves 262,144 slots (1 MiB);
    // push_back grows past that only as elements really arrive.
    list.reserve(std::min<std::uint64_t>(count, kReserveBytes / sizeof(T)));
}

template <class T, class ReadElement>
std::vector<T> read_list(RecordReader& r, ReadElement read_element) {
    std::vector<T> list;
    const std::uint64_t count = r.u64();
    reserve_for(list, count, r);
    // An element whose read faults is still pushed. decode_cache_entry then discards the whole
    // faulted record, so that element is never returned.
    for (std::uint64_t i = 0; i < count && r.ok(); ++i) list.push_back(read_element());
    return list;
}

// A repeated key keeps the value that comes last.
template <class K, class V, class ReadKey, class ReadValue>
std::map<K, V> read_map(RecordReader& r, ReadKey read_key, ReadValue read_value) {
    std::map<K, V> map;
    r.repeat([&] {
        // Key and value are read in separate statements so the key's bytes are consumed first. The
        // pair is stored only when neither read faulted.
        K key = read_key();
        V value = read_value();
        if (r.ok()) map.insert_or_assign(key, std::move(value));
    });
    return map;
}

template <class T, class ReadElement>
std::set<T> read_set(RecordReader& r, ReadElement read_element) {
    std::set<T> set;
    r.repeat([&] {
        T element = read_element();
        if (r.ok()) set.insert(element);
    });
    return set;
}

PixelImap read_interpolation(RecordReader& r) { return static_cast<PixelImap>(r.variant(4)); }

// TexDim by variant index; the last carries its raw field. The others keep the
// field code the instruction decoder gives them (ArrayCube is code 7).
constexpr std::array<Coded<TexDim>, 7> kTexDims = {{{TexDim::D1, 0},
                                                    {TexDim::D2, 1},
                                                    {TexDim::D3, 2},
                                                    {TexDim::Cube, 3},
                                                    {TexDim::Array1D, 4},
                                                    {TexDim::Array2D, 5},
                                                    {TexDim::ArrayCube, 7}}};

Coded<TexDim> read_tex_dim(RecordReader& r) {
    // Indices 0 to 6 take the fixed table entry, so index 6 gives ArrayCube with code 7. Index 7
    // reads one more raw byte, so 7 followed by 9 gives Unknown with code 9.
    const std::uint32_t index = r.variant(8);
    if (index < kTexDims.size()) return kTexDims[index];
    return {TexDim::Unknown, r.u8()};
}

Coded<SurfDim> read_surf_dim(RecordReader& r) {
    const std::uint32_t index = r.variant(7);
    // Indices 0 to 5 become the SurfDim of that value, with the same number as code; index 6 reads
    // a raw byte into Other.
    if (index < 6) return {static_cast<SurfDim>(index), static_cast<std::uint8_t>(index)};
    return {SurfDim::Other, r.u8()};
}

ValueExpr read_expr(RecordReader& r, unsigned level);

ExprOperands read_operands(RecordReader& r, unsigned level) {
    // The operands go into locals first because the evaluation order of constructor-call arguments
    // is unspecified, and the bytes must be consumed as a, b, c.
    ValueExpr a = read_expr(r, level + 1);
    ValueExpr b = read_expr(r, level + 1);
    ValueExpr c = read_expr(r, level + 1);
    return ExprOperands(std::move(a), std::move(b), std::move(c));
}

ValueExpr read_expr(RecordReader& r, unsigned level) {
    using E = ValueExpr;
    // Past the limit the fault makes variant() return 0, the Imm case, which reads no children, so
    // recursion stops at level 257.
    if (level > kMaxExprDepth) r.fail(CacheFault::TooDeep);
    // Index 0 falls to the default and reads one u32 as an immediate.
    switch (r.variant(6)) {
    case 1: {
        const std::uint8_t bank = r.u8();
        return E{E::CBuf{bank, r.u16()}};
    }
    case 2: {
        const std::uint8_t lut = r.u8();
        return E{E::Lop3{lut, read_operands(r, level)}};
    }
    case 3: return E{E::Add{read_operands(r, level)}};
    case 4: return E{E::Mad{read_operands(r, level)}};
    case 5: {
        ExprOperands parts = read_operands(r, level);
        const std::uint32_t limit = r.u32();
        const bool wrap = r.boolean();
        const bool right = r.boolean();
        const bool signed_ = r.boolean();
        const bool hi = r.boolean();
        return E{E::Shf{std::move(parts), limit, wrap, right, signed_, hi}};
    }
    default: return E{E::Imm{r.u32()}};
    }
}

Handle read_handle(RecordReader& r) {
    // After a fault, variant() gives 0 here as well, yielding a CBuf handle of zeros. Index 3 is
    // the only one that reads no payload.
    switch (r.variant(4)) {
    case 0: {
        const std::uint8_t bank = r.u8();
        return Handle{Handle::CBuf{bank, r.u16()}};
    }
    // Expressions under a handle start at level 1, the outermost level that kMaxExprDepth counts
    // from.
    case 1: return Handle{Handle::Uniform{read_expr(r, 1)}};
    case 2: return Handle{Handle::UReg{r.u8()}};
    default: return Handle{Handle::Bindless{}};
    }
}

TextureRef read_texture(RecordReader& r) {
    // Braced initialisation evaluates left to right, so the handle's bytes are read before the
    // dimension's, and the three flags come after both.
    TextureRef t{read_handle(r), read_tex_dim(r)};
    t.depth_compare = r.boolean();
    t.no_sampler = r.boolean();
    t.queried = r.boolean();
    return t;
}

ImageRef read_image(RecordReader& r) {
    ImageRef i{read_handle(r), read_surf_dim(r)};
    i.read_write = r.boolean();
    i.atomic = r.boolean();
    i.buffer = r.boolean();
    return i;
}

ShaderJumpTable read_jump_table(RecordReader& r) {
    ShaderJumpTable t;
    t.bank = r.u8();
    t.base = r.u32();
    t.cbuf_offset = r.u16();
    // The entry count exists only behind a present flag of 1; without it the table stays
    // unbounded.
    if (r.present()) t.entries = r.u32();
    return t;
}

TranslateOptions read_options(RecordReader& r) {
    TranslateOptions o;
    // The order of these reads is the file format: moving any line shifts where every later field
    // is read from.
    o.output_interpolation = read_map<std::uint8_t, PixelImap>(r, [&] { return r.u8(); },
                                                               [&] { return read_interpolation(r); });
    // One u32 per element of workgroup_size, with no count written before them.
    for (std::uint32_t& size : o.workgroup_size) size = r.u32();
    o.shared_bytes = r.u32();
    o.image_formats = read_list<std::string>(r, [&] { return r.text(); });
    o.texture_types = read_map<std::uint64_t, Coded<TexDim>>(r, [&] { return r.u64(); },
                                                              [&] { return read_tex_dim(r); });
    o.int_attributes = read_map<std::uint8_t, bool>(r, [&] { return r.u8(); }, [&] { return r.boolean(); });
    // jump_targets is set only when its present flag reads 1.
    if (r.present()) o.jump_targets = read_set<std::uint64_t>(r, [&] { return r.u64(); });
    o.clip_mask = r.u8();
    return o;
}

TranslatedModule read_module(RecordReader& r) {
    const auto u8 = [&] { return r.u8(); };
    TranslatedModule m;
    // Of key, stage and text, read_shader_cache keeps only the stage, beside the sliced module.
    m.key = r.u64();
    m.stage = static_cast<Stage>(r.variant(6));
    m.text = r.text();
    m.attributes = read_map<std::uint8_t, std::uint8_t>(r, u8, u8);
    m.varyings = read_map<std::uint8_t, PixelImap>(r, u8, [&] { return read_interpolation(r); });
    m.targets = read_map<std::uint8_t, std::uint8_t>(r, u8, u8);
    m.writes_depth = r.boolean();
    m.cbufs = read_set<std::uint8_t>(r, u8);
    m.cbuf_sizes = read_map<std::uint8_t, std::uint32_t>(r, u8, [&] { return r.u32(); });
    m.textures = read_list<TextureRef>(r, [&] { return read_texture(r); });
    m.handle_cbufs = read_set<std::uint8_t>(r, u8);
    m.uses_swizzles = r.boolean();
    m.images = read_list<ImageRef>(r, [&] { return read_image(r); });
    m.global_buffers = read_list<CbLocation>(r, [&] {
        const std::uint8_t bank = r.u8();
        return CbLocation{bank, r.u16()};
    });
    if (r.present()) m.jump_tables = read_list<ShaderJumpTable>(r, [&] { return read_jump_table(r); });
    return m;
}

// The names of a folder's entries, sorted by their bytes; none when it cannot be
// listed (a plain file, a missing folder, no access).
std::optional<std::vector<fs::path>> sorted_names(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    std::vector<fs::path> names;
    // A listing error partway through stops the loop but still returns the names gathered so far.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        names.push_back(it->path().filename());
        if (error) break;
    }
    std::sort(names.begin(), names.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return names;
}

std::string name_text(const fs::path& name) { return lossy_utf8(name.native()); }

// The record of a regular file's bytes; none for anything else.
std::optional<CacheRecord> read_entry_file(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    return decode_cache_file(*bytes);
}

}  // namespace

std::string_view cache_fault_name(CacheFault fault) {
    static constexpr std::string_view kNames[] = {"UnexpectedEnd", "InvalidInteger", "InvalidBool", "InvalidUtf8",
                                                  "InvalidOption", "InvalidEnum",    "TooDeep"};
    // The list is indexed by the enumerator's value, so it must stay in CacheFault's declaration
    // order.
    return kNames[static_cast<std::size_t>(fault)];
}

tl::expected<CacheRecord, CacheFault> decode_cache_entry(ByteView bytes) {
    RecordReader r(bytes);
    // Fields come in a fixed order: program bytes, options, one u64 stepped over, then the module.
    // The fault is checked once, at the end.
    CacheRecord record;
    const ByteView code = r.bytes();
    // The code is copied because the view points into the caller's bytes.
    record.code.assign(code.begin(), code.end());
    record.options = read_options(r);
    record.extra = r.u64();
    record.module = read_module(r);
    if (r.fault()) return tl::unexpected(*r.fault());
    return record;
}

std::optional<ProgramKey> cache_entry_key(std::string_view name) {
    constexpr std::string_view kSuffix = ".bin";
    constexpr std::size_t kDigits = 16;
    // For example, "0123456789abcdef-x.bin" has stem "0123456789abcdef-x", whose first 16
    // characters give key 0x0123456789abcdef; the characters after them are not checked.
    if (!name.ends_with(kSuffix)) return std::nullopt;
    const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
    if (stem.size() < kDigits) return std::nullopt;
    // A key is ASCII, so its 16 characters are 16 bytes.
    auto key = parse_integer<std::uint64_t>(stem.substr(0, kDigits), 16);
    if (!key) return std::nullopt;
    return *key;
}

std::optional<CacheRecord> decode_cache_file(ByteView file) {
    if (file.size() < kFileHeader) return std::nullopt;
    // The checksum covers the size field as well as the block, so a damaged size is caught before
    // it is used.
    if (fnv1a64(file.subspan(8)) != load_le(file.data(), 8)) return std::nullopt;
    const ByteView block = file.subspan(kFileHeader);
    // A larger stated size could never be filled, so it is not allocated.
    const std::uint64_t capacity =
        std::min<std::uint64_t>(load_le(file.data() + 8, 4), kLz4MaxExpansion * block.size() + kLz4Slack);
    std::vector<std::uint8_t> record(capacity);
    const auto produced = lz4_decode_block_into(block, {}, record);
    if (!produced) return std::nullopt;
    // Only the bytes the block produced are decoded, so spare capacity never reaches the record
    // reader.
    auto decoded = decode_cache_entry(ByteView(record).first(*produced));
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

ShaderCache read_shader_cache(const std::filesystem::path& folder) {
    ShaderCache cache;
    const auto builds = sorted_names(folder);
    // A top folder that cannot be listed gives an empty cache with unread at 0.
    if (!builds) return cache;
    for (const fs::path& build : *builds) {
        const auto files = sorted_names(folder / build);
        // Top-level entries that cannot be listed, such as plain files, are skipped without being
        // counted.
        if (!files) continue;
        const std::string build_name = name_text(build);
        for (const fs::path& file : *files) {
            const auto key = cache_entry_key(name_text(file));
            // Files whose names carry no key are not treated as entries and are not counted as
            // unread.
            if (!key) continue;
            auto record = read_entry_file(folder / build / file);
            if (!record) {
                ++cache.unread;
                continue;
            }
            // The stage is taken separately because the ModuleInterface slice does not carry it;
            // the entry's key comes from the file name, not from the record.
            const Stage stage = record->module.stage;
            cache.entries.push_back({*key, build_name, std::move(record->code), std::move(record->options), stage,
                                     std::move(static_cast<ModuleInterface&>(record->module))});
        }
    }
    return cache;
}

std::vector<ProgramPair> program_pairs(const ShaderCache& cache) {
    // Pixel entries are grouped by their exact varyings map, and each group lists indices in
    // rising entry order.
    std::map<std::map<std::uint8_t, PixelImap>, std::vector<std::size_t>> pixels_by_varyings;
    for (std::size_t i = 0; i < cache.entries.size(); ++i)
        if (cache.entries[i].stage == Stage::Pixel) pixels_by_varyings[cache.entries[i].module.varyings].push_back(i);
    std::vector<ProgramPair> pairs;
    std::set<std::pair<ProgramKey, ProgramKey>> seen;
    for (std::size_t v = 0; v < cache.entries.size(); ++v) {
        const ShaderCacheEntry& vertex = cache.entries[v];
        if (vertex.stage != Stage::Vertex) continue;
        const auto pixels = pixels_by_varyings.find(vertex.options.output_interpolation);
        if (pixels == pixels_by_varyings.end()) continue;
        // For example, if vertex key A and pixel key B both sit in builds "1" and "2", only the
        // build "1" entries are paired; the other three combinations repeat the key pair.
        for (std::size_t p : pixels->second)
            if (seen.emplace(vertex.key, cache.entries[p].key).second) pairs.push_back({v, p});
    }
    return pairs;
}

}  // namespace vantorel::gpu
