/*
 * Serializes translated-shader cache records for tests and wraps them in cache files.
 * encode_cache_record writes the code bytes, options, extra value and module through RecordWriter,
 * using LEB128 integers and length-prefixed strings. cache_file LZ4-compresses a record and
 * prefixes a hash and the uncompressed size. sample_cache_record fills every field with boundary
 * values and every variant, so one record reaches each branch of the writers.
 */
#include "shader_cache_writer.hpp"

#include <lz4.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <variant>

namespace vantorel::testing {
namespace {

using namespace gpu;

// Lets std::visit take one lambda per alternative; the deduction guide below builds the type from
// the lambdas' types.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void write_interpolation(RecordWriter& w, PixelImap imap) { w.leb128(static_cast<std::uint8_t>(imap)); }

// Variant indices of the cache's texture kinds: the TexDim names in order, the
// last one carrying the raw field.
void write_tex_dim(RecordWriter& w, const Coded<TexDim>& dim) {
    w.leb128(static_cast<std::uint8_t>(dim.kind));
    if (dim.kind == TexDim::Unknown) w.u8(dim.raw);
}

void write_surf_dim(RecordWriter& w, const Coded<SurfDim>& dim) {
    w.leb128(static_cast<std::uint8_t>(dim.kind));
    // Images follow the texture rule, with Other as the kind that keeps its raw byte.
    if (dim.kind == SurfDim::Other) w.u8(dim.raw);
}

void write_operands(RecordWriter& w, const ExprOperands& ops) {
    // Operands are written in the order all() yields them, with no count before them.
    for (const ValueExpr& op : ops.all()) write_expr(w, op);
}

void write_handle(RecordWriter& w, const Handle& handle) {
    // Handle tags run 0 to 3. A constant-buffer handle adds its bank and offset, and a uniform
    // handle adds a nested expression. A register handle adds one byte, and a bindless handle adds
    // nothing.
    std::visit(Overloaded{
                   [&](const Handle::CBuf& h) {
                       w.leb128(0);
                       w.u8(h.bank);
                       w.leb128(h.offset);
                   },
                   [&](const Handle::Uniform& h) {
                       w.leb128(1);
                       write_expr(w, h.value);
                   },
                   [&](const Handle::UReg& h) {
                       w.leb128(2);
                       w.u8(h.reg);
                   },
                   [&](const Handle::Bindless&) { w.leb128(3); },
               },
               handle.value);
}

template <class Map, class Key, class Value>
void write_map(RecordWriter& w, const Map& map, Key key, Value value) {
    // A map is its size, then each key and value in the map's iteration order, with the encoders
    // supplied by the caller.
    w.leb128(map.size());
    for (const auto& [k, v] : map) {
        key(k);
        value(v);
    }
}


ValueExpr imm(std::uint32_t v) { return {ValueExpr::Imm{v}}; }
ValueExpr cbuf(std::uint8_t bank, std::uint16_t offset) { return {ValueExpr::CBuf{bank, offset}}; }
ExprOperands ops(ValueExpr a, ValueExpr b, ValueExpr c) {
    return ExprOperands(std::move(a), std::move(b), std::move(c));
}

// A value of each variant; the nested ones hold the others.
std::vector<ValueExpr> every_expr() {
    using E = ValueExpr;
    // The first two values are leaves at their extremes, and each later one nests earlier ones by
    // index. values[5] (Shf) holds values[4], which holds values[3], down to the Lop3 at
    // values[2].
    std::vector<ValueExpr> values{imm(0xffffffff), cbuf(255, 0xffff)};
    values.push_back({E::Lop3{0xc0, ops(imm(1), cbuf(1, 8), imm(3))}});
    values.push_back({E::Add{ops(values[2], imm(0x80), cbuf(0, 0))}});
    values.push_back({E::Mad{ops(cbuf(3, 0x40), values[3], imm(7))}});
    values.push_back({E::Shf{ops(values[4], imm(2), values[1]), 0xffffffff, true, false, true, false}});
    return values;
}

// Every texture kind with the field codes the instruction decoder gives (ArrayCube
// is code 7; Unknown carries 6); every image kind likewise.
const std::vector<Coded<TexDim>> kTexDims = {{TexDim::D1, 0},        {TexDim::D2, 1},      {TexDim::D3, 2},
                                             {TexDim::Cube, 3},      {TexDim::Array1D, 4}, {TexDim::Array2D, 5},
                                             {TexDim::ArrayCube, 7}, {TexDim::Unknown, 6}};
const std::vector<Coded<SurfDim>> kSurfDims = {{SurfDim::D1, 0}, {SurfDim::D1Buffer, 1}, {SurfDim::D1Array, 2},
                                               {SurfDim::D2, 3}, {SurfDim::D2Array, 4},  {SurfDim::D3, 5},
                                               {SurfDim::Other, 0xfe}};

}  // namespace

// Writes seven bits per byte, low group first, with the high bit set on every byte but the last.
// 300 gives 0xac 0x02, and 0 still writes the single byte 0x00 because the loop runs at least
// once.
void RecordWriter::leb128(std::uint64_t value) {
    do {
        std::uint8_t group = value & 0x7f;
        value >>= 7;
        if (value != 0) group |= 0x80;
        u8(group);
    } while (value != 0);
}

void RecordWriter::text(std::string_view text) {
    // Text is its byte length and then its raw bytes with no terminator, so UTF-8 characters count
    // by bytes.
    leb128(text.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void RecordWriter::byte_string(std::span<const std::uint8_t> bytes) {
    leb128(bytes.size());
    raw(bytes);
}

void write_expr(RecordWriter& w, const ValueExpr& value) {
    using E = ValueExpr;
    // Expression tags run 0 to 5 for Imm, CBuf, Lop3, Add, Mad and Shf. The operator forms recurse
    // through write_operands, and Shf then adds its limit and four flags.
    std::visit(Overloaded{
                   [&](const E::Imm& e) {
                       w.leb128(0);
                       w.leb128(e.value);
                   },
                   [&](const E::CBuf& e) {
                       w.leb128(1);
                       w.u8(e.bank);
                       w.leb128(e.offset);
                   },
                   [&](const E::Lop3& e) {
                       w.leb128(2);
                       w.u8(e.lut);
                       write_operands(w, e.ops);
                   },
                   [&](const E::Add& e) {
                       w.leb128(3);
                       write_operands(w, e.ops);
                   },
                   [&](const E::Mad& e) {
                       w.leb128(4);
                       write_operands(w, e.ops);
                   },
                   [&](const E::Shf& e) {
                       w.leb128(5);
                       write_operands(w, e.parts);
                       w.leb128(e.limit);
                       for (bool b : {e.wrap, e.right, e.signed_, e.hi}) w.boolean(b);
                   },
               },
               value.value);
}

void write_options(RecordWriter& w, const TranslateOptions& o) {
    // Options are written in a fixed order: the interpolation map, workgroup sizes (no count),
    // shared bytes, image formats, texture types, integer attributes, optional jump targets, and
    // the clip mask.
    write_map(w, o.output_interpolation, [&](std::uint8_t k) { w.u8(k); },
              [&](PixelImap v) { write_interpolation(w, v); });
    for (std::uint32_t size : o.workgroup_size) w.leb128(size);
    w.leb128(o.shared_bytes);
    w.leb128(o.image_formats.size());
    for (const std::string& format : o.image_formats) w.text(format);
    write_map(w, o.texture_types, [&](std::uint64_t k) { w.leb128(k); },
              [&](const Coded<TexDim>& v) { write_tex_dim(w, v); });
    write_map(w, o.int_attributes, [&](std::uint8_t k) { w.u8(k); }, [&](bool v) { w.boolean(v); });
    // An optional is a presence flag followed by its value only when present; a present but empty
    // set writes true and then a count of 0.
    w.boolean(o.jump_targets.has_value());
    if (o.jump_targets) {
        w.leb128(o.jump_targets->size());
        for (std::uint64_t t : *o.jump_targets) w.leb128(t);
    }
    w.u8(o.clip_mask);
}

void write_module(RecordWriter& w, const TranslatedModule& m) {
    const auto u8 = [&](std::uint8_t v) { w.u8(v); };
    w.leb128(m.key);
    w.leb128(static_cast<std::uint8_t>(m.stage));
    w.text(m.text);
    write_map(w, m.attributes, u8, u8);
    write_map(w, m.varyings, u8, [&](PixelImap v) { write_interpolation(w, v); });
    write_map(w, m.targets, u8, u8);
    w.boolean(m.writes_depth);
    w.leb128(m.cbufs.size());
    for (std::uint8_t c : m.cbufs) w.u8(c);
    write_map(w, m.cbuf_sizes, u8, [&](std::uint32_t v) { w.leb128(v); });
    w.leb128(m.textures.size());
    for (const TextureRef& t : m.textures) {
        write_handle(w, t.handle);
        write_tex_dim(w, t.dim);
        for (bool b : {t.depth_compare, t.no_sampler, t.queried}) w.boolean(b);
    }
    w.leb128(m.handle_cbufs.size());
    for (std::uint8_t c : m.handle_cbufs) w.u8(c);
    w.boolean(m.uses_swizzles);
    w.leb128(m.images.size());
    for (const ImageRef& i : m.images) {
        write_handle(w, i.handle);
        write_surf_dim(w, i.dim);
        for (bool b : {i.read_write, i.atomic, i.buffer}) w.boolean(b);
    }
    w.leb128(m.global_buffers.size());
    for (const auto& [bank, offset] : m.global_buffers) {
        w.u8(bank);
        w.leb128(offset);
    }
    w.boolean(m.jump_tables.has_value());
    if (m.jump_tables) {
        w.leb128(m.jump_tables->size());
        for (const ShaderJumpTable& t : *m.jump_tables) {
            w.u8(t.bank);
            w.leb128(t.base);
            w.leb128(t.cbuf_offset);
            // A table's entry count is optional on its own, inside the optional list of tables.
            w.boolean(t.entries.has_value());
            if (t.entries) w.leb128(*t.entries);
        }
    }
}

Bytes encode_cache_record(const CacheRecord& record) {
    RecordWriter w;
    // A record concatenates the code as a byte string, the options, extra and the module, with no
    // separators or overall length.
    w.byte_string(record.code);
    write_options(w, record.options);
    w.leb128(record.extra);
    write_module(w, record.module);
    return w.bytes();
}

Bytes lz4_compress_block(std::span<const std::uint8_t> bytes) {
    // The buffer is sized by LZ4_compressBound so any input fits, then shrunk to the compressed
    // size; a result of 0 or less throws.
    Bytes block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(bytes.size()))));
    const int size = LZ4_compress_default(reinterpret_cast<const char*>(bytes.data()),
                                          reinterpret_cast<char*>(block.data()), static_cast<int>(bytes.size()),
                                          static_cast<int>(block.size()));
    if (size <= 0) throw std::runtime_error("LZ4_compress_default failed");
    block.resize(static_cast<std::size_t>(size));
    return block;
}

Bytes cache_file_of_block(std::span<const std::uint8_t> block, std::uint32_t declared) {
    // The file is a 12-byte header and then the block. Bytes 8 to 11 hold the declared size,
    // little-endian.
    Bytes file(12 + block.size());
    for (int i = 0; i < 4; ++i) file[8 + i] = static_cast<std::uint8_t>(declared >> (8 * i));
    std::copy(block.begin(), block.end(), file.begin() + 12);
    // FNV-1a 64 runs over byte 8 to the end, covering the size field and the block, so both must
    // be in place before the hash is stored little-endian in bytes 0 to 7.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 8; i < file.size(); ++i) {
        hash ^= file[i];
        hash *= 0x100000001b3ull;
    }
    for (int i = 0; i < 8; ++i) file[i] = static_cast<std::uint8_t>(hash >> (8 * i));
    return file;
}

Bytes cache_file(std::span<const std::uint8_t> record) {
    return cache_file_of_block(lz4_compress_block(record), static_cast<std::uint32_t>(record.size()));
}

CacheRecord sample_cache_record() {
    CacheRecord r;
    // i*7 taken as a byte repeats no value within 256 steps because 7 is odd, so the 200 code
    // bytes are all distinct.
    for (int i = 0; i < 200; ++i) r.code.push_back(static_cast<std::uint8_t>(i * 7));
    TranslateOptions& o = r.options;
    o.output_interpolation = {{0, PixelImap::Unused}, {1, PixelImap::Constant}, {2, PixelImap::Perspective},
                              {255, PixelImap::ScreenLinear}};
    // These sizes cross LEB128 boundaries: 0x10000 takes three bytes and 0xffffffff takes five.
    o.workgroup_size = {32, 0x10000, 0xffffffff};
    o.shared_bytes = 0x12345;
    o.image_formats = {"rgba8unorm", "", "r32uint"};
    for (std::size_t i = 0; i < kTexDims.size(); ++i)
        o.texture_types[i == 7 ? ~std::uint64_t{0} : i * 1000] = kTexDims[i];
    o.int_attributes = {{0, true}, {15, false}, {255, true}};
    // 127 and 128 sit on either side of the one-to-two-byte LEB128 boundary.
    o.jump_targets = std::set<std::uint64_t>{0, 127, 128, std::uint64_t{1} << 40, ~std::uint64_t{0}};
    o.clip_mask = 0xff;
    r.extra = ~std::uint64_t{0};
    TranslatedModule& m = r.module;
    m.key = 0x0123456789abcdef;
    m.stage = Stage::Pixel;
    // Mixes 2-, 3- and 4-byte UTF-8 characters so the length prefix differs from the character
    // count.
    m.text = "@fragment fn main() {}\n// \u00e9\u4e2d\U0001f600\n";
    m.attributes = {{0, 15}, {255, 1}};
    m.varyings = {{0, PixelImap::Perspective}, {31, PixelImap::Constant}};
    m.targets = {{0, 15}, {7, 3}};
    m.writes_depth = true;
    m.cbufs = {0, 1, 255};
    m.cbuf_sizes = {{0, 0x10000}, {1, 0xffffffff}};
    const std::vector<ValueExpr> exprs = every_expr();
    std::vector<Handle> handles{{Handle::CBuf{1, 0x140}}, {Handle::UReg{63}}, {Handle::Bindless{}}};
    for (const ValueExpr& e : exprs) handles.push_back({Handle::Uniform{e}});
    // The loop runs max(8 kinds, 9 handles) = 9 times and cycles both lists, so every handle and
    // every kind appears; the flags follow i mod 2, 3 and 5.
    for (std::size_t i = 0; i < std::max(kTexDims.size(), handles.size()); ++i)
        m.textures.push_back({handles[i % handles.size()], kTexDims[i % kTexDims.size()], i % 2 == 0, i % 3 == 0,
                              i % 5 == 0});
    m.handle_cbufs = {1, 2};
    m.uses_swizzles = true;
    for (std::size_t i = 0; i < kSurfDims.size(); ++i)
        m.images.push_back({handles[(i + 3) % handles.size()], kSurfDims[i], i % 2 == 1, i % 3 == 1, i % 4 == 1});
    m.global_buffers = {{0, 0}, {255, 0xffff}};
    // One table sets every field and the other has no entry count, so both presence cases are
    // written.
    m.jump_tables = std::vector<ShaderJumpTable>{{2, 0xfffffff0, 0xffff, 7}, {0, 0, 0, std::nullopt}};
    return r;
}

void save_cache_file(const std::filesystem::path& shaders, const std::string& build, const std::string& name,
                     std::span<const std::uint8_t> file) {
    // Writes to shaders/build/name after creating the build folder; a failed open or write throws
    // with the full path.
    std::filesystem::create_directories(shaders / build);
    std::ofstream out(shaders / build / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out) throw std::runtime_error("cannot write " + (shaders / build / name).string());
}

}  // namespace vantorel::testing
