// The shader cache reader: records of every field through the test writer and a
// few entries from a separate Python writer, the edge cases of names, framing,
// record forms and folders, crafted entries that must cost neither time nor
// memory, and the program pairs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "gpu/sass_text.hpp"
#include "gpu/shader_cache.hpp"
#include "limited_child.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "shader_cache_writer.hpp"
#include "zip_writer.hpp"

namespace vantorel::gpu {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::ScratchDir;

// The raw fields of texture and image kinds, which the debug text shows only for
// the carrying variants.
template <class Range>
std::string raw_dims(const Range& refs) {
    // Each ref adds "kind/raw " with the kind as its integer value; a texture of kind 6 and raw
    // value 7 gives "6/7 ", as in the expected text of EntriesOfAnotherWriter.
    std::string out;
    for (const auto& r : refs) out += fmt::format("{}/{} ", static_cast<int>(r.dim.kind), r.dim.raw);
    return out;
}

// The record is closed before the kind/raw pairs of texture_types are appended in the map's key
// order, so the Python writer's first entry ends its options line with " 7/9 6/7".
std::string options_text(const TranslateOptions& o) {
    DebugText out;
    out.record("TranslateOptions")
        .field("output_interpolation", o.output_interpolation)
        .field("workgroup_size", o.workgroup_size)
        .field("shared_bytes", o.shared_bytes)
        .field("image_formats", o.image_formats)
        .field("texture_types", o.texture_types)
        .field("int_attributes", o.int_attributes)
        .field("jump_targets", o.jump_targets)
        .field("clip_mask", o.clip_mask);
    for (const auto& [n, dim] : o.texture_types) out.text += fmt::format(" {}/{}", static_cast<int>(dim.kind), dim.raw);
    return out.text;
}

// The fields a cache entry keeps, of a whole module or of a kept one.
template <class Module>
std::string interface_text(const Module& m) {
    // This works for any type with these fields, so the module of a full record and that of a read
    // entry print alike and can be compared as text.
    DebugText out;
    out.record("Module")
        .field("attributes", m.attributes)
        .field("varyings", m.varyings)
        .field("targets", m.targets)
        .field("writes_depth", m.writes_depth)
        .field("cbufs", m.cbufs)
        .field("cbuf_sizes", m.cbuf_sizes)
        .field("textures", m.textures)
        .field("handle_cbufs", m.handle_cbufs)
        .field("uses_swizzles", m.uses_swizzles)
        .field("images", m.images)
        .field("global_buffers", m.global_buffers)
        .field("jump_tables", m.jump_tables);
    // The raw texture and image dims follow the record text, each group with its label.
    return out.text + " textures " + raw_dims(m.textures) + "images " + raw_dims(m.images);
}

// Every field of a record is printed, the module's text included, so a round trip can be checked
// with one string comparison.
std::string record_text(const CacheRecord& r) {
    return fmt::format("code {} extra {:#x}\n{}\nkey {:#x} {} {}\n{}", debug_text(r.code), r.extra,
                       options_text(r.options), r.module.key, stage_name(r.module.stage), debug_quoted(r.module.text),
                       interface_text(r.module));
}

// The key prints as 16 zero-padded hex digits before "@build"; the module's text is not printed.
std::string entry_text(const ShaderCacheEntry& e) {
    return fmt::format("{:016x}@{} {} code {}\n{}\n{}", e.key, e.build, stage_name(e.stage), debug_text(e.code),
                       options_text(e.options), interface_text(e.module));
}

// These are shorthands for building the value expressions in the expected text of
// EntriesOfAnotherWriter.
ValueExpr imm(std::uint32_t v) { return {ValueExpr::Imm{v}}; }
ValueExpr cbuf(std::uint8_t bank, std::uint16_t offset) { return {ValueExpr::CBuf{bank, offset}}; }
ExprOperands ops(ValueExpr a, ValueExpr b, ValueExpr c) {
    return ExprOperands(std::move(a), std::move(b), std::move(c));
}

// Empty collections, with the options that may be present present and empty.
CacheRecord empty_record(bool present) {
    // Stage is set to Vertex; with present true, jump_targets and jump_tables hold empty values
    // instead of none, and these must decode as present and empty rather than as absent.
    CacheRecord r;
    r.module.stage = Stage::Vertex;
    if (present) {
        r.options.jump_targets = std::set<std::uint64_t>{};
        r.module.jump_tables = std::vector<ShaderJumpTable>{};
    }
    return r;
}

TEST(ShaderCache, RecordsRoundTrip) {
    // There are three records: the sample with its fields filled, and the empty record with its
    // optional fields first absent and then present but empty.
    for (const CacheRecord& record : {testing::sample_cache_record(), empty_record(false), empty_record(true)}) {
        const Bytes bytes = testing::encode_cache_record(record);
        const auto decoded = decode_cache_entry(bytes);
        ASSERT_TRUE(decoded) << cache_fault_name(decoded.error());
        EXPECT_EQ(record_text(*decoded), record_text(record));
        // Options and code are also compared directly, so a difference that the text would not
        // show still fails.
        EXPECT_TRUE(decoded->options == record.options);
        EXPECT_EQ(decoded->code, record.code);
        // The same bytes wrapped in the file framing must give the same record through
        // decode_cache_file.
        const auto from_file = decode_cache_file(testing::cache_file(bytes));
        ASSERT_TRUE(from_file);
        EXPECT_EQ(record_text(*from_file), record_text(record));
    }
}

TEST(ShaderCache, ReadKeepsEverythingButTheText) {
    ScratchDir dir;
    const CacheRecord record = testing::sample_cache_record();
    // The build comes from the folder name and the key from the 16 hex digits before the hyphen;
    // the suffix after the hyphen is not part of the key.
    testing::save_cache_file(dir.path(), "1106f53a6b025f35", "0123456789abcdef-7.bin",
                             testing::cache_file(testing::encode_cache_record(record)));
    const ShaderCache cache = read_shader_cache(dir.path());
    // unread counts the files that looked like entries but failed to read, and it must be zero
    // here.
    EXPECT_EQ(cache.unread, 0u);
    ASSERT_EQ(cache.entries.size(), 1u);
    const ShaderCacheEntry& e = cache.entries[0];
    EXPECT_EQ(e.key, 0x0123456789abcdefu);
    EXPECT_EQ(e.build, "1106f53a6b025f35");
    EXPECT_EQ(e.code, record.code);
    EXPECT_TRUE(e.options == record.options);
    EXPECT_EQ(e.stage, Stage::Pixel);
    EXPECT_EQ(interface_text(e.module), interface_text(record.module));
}

// Entries from the Python writer, which shares no code with the C++ one.
TEST(ShaderCache, EntriesOfAnotherWriter) {
    ScratchDir dir;
    // The script writes its entries into the scratch folder; a nonzero exit code fails the test
    // and shows the script's error output.
    const auto run = testing::run_program(
        {VANTOREL_PYTHON3, VANTOREL_SOURCE_DIR "/tests/gpu/shader_cache_entries.py", dir.path().string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const ShaderCache cache = read_shader_cache(dir.path());
    EXPECT_EQ(cache.unread, 0u);
    ASSERT_EQ(cache.entries.size(), 2u);
    std::string code;
    // This builds "0, 1, ..., 39", the text of the first entry's 40 code bytes.
    for (int i = 0; i < 40; ++i) code += fmt::format("{}{}", i == 0 ? "" : ", ", i);
    // The texture_types key 1099511627776 is 2^40, so a key wider than 32 bits must survive the
    // read.
    EXPECT_EQ(entry_text(cache.entries[0]),
              "0123456789abcdef@b1 Compute code [" + code +
                  "]\n"
                  "TranslateOptions { output_interpolation: {}, workgroup_size: [32, 1, 1], shared_bytes: 4096, "
                  "image_formats: [\"rgba8unorm\", \"r32uint\"], texture_types: {3: Unknown(9), 1099511627776: "
                  "ArrayCube}, int_attributes: {2: true}, jump_targets: Some({1, 300}), clip_mask: 5 } 7/9 6/7\n"
                  "Module { attributes: {}, varyings: {}, targets: {}, writes_depth: false, cbufs: {0, 2}, "
                  "cbuf_sizes: {0: 65536}, textures: [TextureRef { handle: CBuf { bank: 1, offset: 320 }, dim: "
                  "ArrayCube, depth_compare: true, no_sampler: false, queried: true }], handle_cbufs: {1}, "
                  "uses_swizzles: true, images: [ImageRef { handle: Uniform(" +
                  debug_text(ValueExpr{ValueExpr::Shf{ops(cbuf(2, 0x10), imm(4), imm(0)), 32, true, false, true,
                                                       false}}) +
                  "), dim: Other(3), read_write: true, atomic: true, buffer: false }], global_buffers: [(0, 4660)], "
                  "jump_tables: Some([ShaderJumpTable { bank: 2, base: 256, cbuf_offset: 64, entries: Some(10) }, "
                  "ShaderJumpTable { bank: 2, base: 4294967280, cbuf_offset: 0, entries: None }]) } textures 6/7 "
                  "images 6/3 ");
    const ShaderCacheEntry& pixel = cache.entries[1];
    EXPECT_EQ(pixel.key, 0xffu);
    EXPECT_EQ(pixel.build, "b2");
    EXPECT_EQ(pixel.stage, Stage::Pixel);
    // The second entry's code is 300 zero bytes.
    EXPECT_EQ(pixel.code, Bytes(300, 0));
    EXPECT_EQ(debug_text(pixel.options.output_interpolation), "{0: Perspective, 1: Constant}");
    EXPECT_EQ(debug_text(pixel.module.varyings), "{0: ScreenLinear, 1: Constant}");
    EXPECT_TRUE(pixel.module.writes_depth);
}

// A record of every field empty or zero is one zero byte per field; these are the
// places of some of them.
constexpr std::size_t kMinimalRecord = 27;
// Each offset is the single byte of one field in the 27-byte minimal record, so minimal_with can
// put a longer encoding in its place.
constexpr std::size_t kSharedBytes = 5, kJumpTargets = 9, kExtra = 11, kStage = 13, kText = 14, kAttributes = 15,
                      kWritesDepth = 18, kTextures = 21, kGlobalBuffers = 25;

// The zero byte at `at` is swapped for the replacement, so the record grows by the replacement's
// size minus one; five bytes at kSharedBytes give a 31-byte record, and `at` must be below 27.
Bytes minimal_with(std::size_t at, const Bytes& replacement) {
    Bytes record(kMinimalRecord, 0);
    record.erase(record.begin() + static_cast<std::ptrdiff_t>(at));
    record.insert(record.begin() + static_cast<std::ptrdiff_t>(at), replacement.begin(), replacement.end());
    return record;
}

Bytes repeated(std::size_t n, std::uint8_t byte, Bytes tail = {}) {
    Bytes bytes(n, byte);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// The record forms: the fault each gives, or what a decoded field holds.
TEST(ShaderCache, RecordForms) {
    struct Case {
        const char* what;
        Bytes record;
        std::string expected;
    };
    // One global buffer in bank 9 at the given offset.
    const auto global = [](Bytes offset) {
        // The count 1 and bank 9 go before the offset bytes, so the replacement is a whole list of
        // one global buffer.
        offset.insert(offset.begin(), {1, 9});
        return offset;
    };
    // A record one byte short must fail with UnexpectedEnd, while three bytes after a whole record
    // are ignored.
    Bytes cut(kMinimalRecord - 1, 0);
    Bytes trailing = repeated(kMinimalRecord, 0, {1, 2, 3});
    // The integer cases show seven value bits per byte, with the high bit marking that more bytes
    // follow. A u16 gets 7 + 7 + 2 bits, so a third byte of 3 is the limit 65535 and a third byte
    // of 4 overflows. A u32's fifth byte holds at most 15 and a u64's tenth byte at most 1.
    // Redundant zero groups are accepted while the byte count fits, but a fourth byte for a u16 or
    // an eleventh for a u64 is refused.
    const Case cases[] = {
        {"minimal", Bytes(kMinimalRecord, 0), "Vertex shared 0 extra 0 globals [] attributes {}"},
        {"bytes after the record", trailing, "Vertex shared 0 extra 0 globals [] attributes {}"},
        {"cut short", cut, "UnexpectedEnd"},
        {"bool 2", minimal_with(kWritesDepth, {2}), "InvalidBool"},
        {"option 2", minimal_with(kJumpTargets, {2}), "InvalidOption"},
        {"u16 at its limit", minimal_with(kGlobalBuffers, global({0xff, 0xff, 3})),
         "Vertex shared 0 extra 0 globals [(9, 65535)] attributes {}"},
        {"u16 third byte 4", minimal_with(kGlobalBuffers, global({0xff, 0xff, 4})), "InvalidInteger"},
        {"u16 of four bytes", minimal_with(kGlobalBuffers, global({0x80, 0x80, 0x80, 0})), "InvalidInteger"},
        {"u32 at its limit", minimal_with(kSharedBytes, {0xff, 0xff, 0xff, 0xff, 15}),
         "Vertex shared 4294967295 extra 0 globals [] attributes {}"},
        {"u32 fifth byte 16", minimal_with(kSharedBytes, {0xff, 0xff, 0xff, 0xff, 16}), "InvalidInteger"},
        {"u32 with redundant zero groups", minimal_with(kSharedBytes, {0x81, 0x80, 0x80, 0x80, 0}),
         "Vertex shared 1 extra 0 globals [] attributes {}"},
        {"u64 at its limit", minimal_with(kExtra, repeated(9, 0xff, {1})),
         "Vertex shared 0 extra 18446744073709551615 globals [] attributes {}"},
        {"u64 tenth byte 2", minimal_with(kExtra, repeated(9, 0xff, {2})), "InvalidInteger"},
        {"u64 of eleven bytes", minimal_with(kExtra, repeated(10, 0x80, {0})), "InvalidInteger"},
        {"stage 5", minimal_with(kStage, {5}), "Compute shared 0 extra 0 globals [] attributes {}"},
        {"stage 6", minimal_with(kStage, {6}), "InvalidEnum"},
        {"texture kind 8", minimal_with(kTextures, {1, 3, 8}), "InvalidEnum"},
        {"handle 4", minimal_with(kTextures, {1, 4}), "InvalidEnum"},
        {"text not UTF-8", minimal_with(kText, {2, 0xc3, 0x28}), "InvalidUtf8"},
        {"text past the end", minimal_with(kText, {100}), "UnexpectedEnd"},
        {"a repeated map key", minimal_with(kAttributes, {2, 5, 1, 5, 2}),
         "Vertex shared 0 extra 0 globals [] attributes {5: 2}"},
    };
    // Each case is summed up either as the decoded stage, shared bytes, extra, global buffers and
    // attributes, or as the fault's name, so one expected string covers both outcomes.
    for (const Case& c : cases) {
        const auto decoded = decode_cache_entry(c.record);
        const std::string text =
            decoded ? fmt::format("{} shared {} extra {} globals {} attributes {}", stage_name(decoded->module.stage),
                                  decoded->options.shared_bytes, decoded->extra,
                                  debug_text(decoded->module.global_buffers), debug_text(decoded->module.attributes))
                    : std::string(cache_fault_name(decoded.error()));
        // For the repeated key, {2, 5, 1, 5, 2} holds two pairs for key 5, and the later value, 2,
        // is the one kept.
        EXPECT_EQ(text, c.expected) << c.what;
    }
}

void save(const fs::path& path, const Bytes& bytes) {
    // Parent folders are created first, so a setup can write into a build folder that does not
    // exist yet.
    fs::create_directories(path.parent_path());
    testing::save(path, bytes);
}

Bytes entry_of(const Bytes& record) { return testing::cache_file(record); }

// What a read gives: each entry as "{key}@{build} {attributes}", then the unread count.
std::string read_text(const fs::path& shaders) {
    // Entries print in the order the read returns them, so the expected strings also fix that
    // order.
    const ShaderCache cache = read_shader_cache(shaders);
    std::string out;
    for (const auto& e : cache.entries)
        out += fmt::format("{:016x}@{} {}; ", e.key, e.build, debug_text(e.module.attributes));
    return out + fmt::format("unread {}", cache.unread);
}

// Names that do not fit the entry pattern are skipped without being counted, while matching files
// that fail to read count as unread. The cases accept 16 hex digits in either case, a leading +
// with 15 digits giving the same key as a leading 0, any suffix after a hyphen, and only a
// lowercase .bin ending.
TEST(ShaderCache, NamesFilesAndFolders) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> setup;
        std::string expected;
    };
    // This is a valid file of the minimal record, whose attributes print as {}.
    const Bytes good = entry_of(Bytes(kMinimalRecord, 0));
    const auto one = [&](std::string name, Bytes file) {
        // Each case made with this helper writes one file into build folder "b".
        return [name, file](const fs::path& shaders) { save(shaders / "b" / name, file); };
    };
    Bytes bad_checksum = good;
    // Flipping the low bit of the first byte must make the file fail to read.
    bad_checksum[0] ^= 1;
    const std::string key = "0123456789abcdef@b {}; unread 0";
    // A block that decompresses to more bytes than the framing states, 27 against 26, is refused,
    // but one that decompresses to fewer than the 5000 stated is read. A file placed directly in
    // the shaders folder is ignored, while a folder with an entry's name counts as unread.
    const Case cases[] = {
        {"16 digits", one("0123456789abcdef.bin", good), key},
        {"upper case, a hyphen and more", one("0123456789ABCDEF-x.y.bin", good), key},
        {"+ and 15 digits", one("+123456789abcdef.bin", good), "0123456789abcdef@b {}; unread 0"},
        {"15 digits", one("123456789abcdef.bin", good), "unread 0"},
        {".BIN", one("0123456789abcdef.BIN", good), "unread 0"},
        {"a non-hex letter", one("0123456789abcdeg.bin", good), "unread 0"},
        {"no .bin", one("0123456789abcdef", good), "unread 0"},
        {"a non-UTF-8 name", one("0123456789abcdef\xff.bin", good), key},
        {"11 bytes", one("0123456789abcdef.bin", Bytes(11, 0)), "unread 1"},
        {"12 bytes", one("0123456789abcdef.bin", testing::cache_file_of_block({}, 0)), "unread 1"},
        {"a bad checksum", one("0123456789abcdef.bin", bad_checksum), "unread 1"},
        {"a bad block", one("0123456789abcdef.bin", testing::cache_file_of_block(Bytes{0xf0, 0xff}, 100)),
         "unread 1"},
        {"a block larger than stated",
         one("0123456789abcdef.bin",
             testing::cache_file_of_block(testing::lz4_compress_block(Bytes(kMinimalRecord, 0)), kMinimalRecord - 1)),
         "unread 1"},
        {"a block smaller than stated",
         one("0123456789abcdef.bin",
             testing::cache_file_of_block(testing::lz4_compress_block(Bytes(kMinimalRecord, 0)), 5000)),
         key},
        {"a repeated map key", one("0123456789abcdef.bin", entry_of(minimal_with(kAttributes, {2, 5, 1, 5, 2}))),
         "0123456789abcdef@b {5: 2}; unread 0"},
        {"a record that does not decode", one("0123456789abcdef.bin", entry_of(minimal_with(kWritesDepth, {2}))),
         "unread 1"},
        {"a plain file in the shaders folder", [&](const fs::path& s) { save(s / "0123456789abcdef.bin", good); },
         "unread 0"},
        {"a folder named like an entry",
         [](const fs::path& s) { fs::create_directories(s / "b" / "0123456789abcdef.bin"); }, "unread 1"},
        {"two builds with one key",
         [&](const fs::path& s) {
             // Build x is listed before y, and within x the -1 file comes before -2 although it is
             // written after it; all three keep key 0123456789abcdef, so entries sharing a key are
             // each kept.
             save(s / "y" / "0123456789abcdef.bin", good);
             save(s / "x" / "0123456789abcdef-2.bin", good);
             save(s / "x" / "0123456789abcdef-1.bin", entry_of(minimal_with(kAttributes, {1, 1, 1})));
         },
         "0123456789abcdef@x {1: 1}; 0123456789abcdef@x {}; 0123456789abcdef@y {}; unread 0"},
        {"a missing folder", [](const fs::path&) {}, "unread 0"},
    };
    for (const Case& c : cases) {
        // A fresh scratch folder for each case keeps one case's files out of the next.
        ScratchDir dir;
        const fs::path shaders = dir / "shaders";
        c.setup(shaders);
        EXPECT_EQ(read_text(shaders), c.expected) << c.what;
    }
}

// A value expression of `levels` nested Add nodes, the innermost an Imm.
Bytes nested_expr(std::size_t levels) {
    // The bytes are levels minus one Add tags of 3, then {0, 0} for the innermost Imm, then four
    // zero bytes per Add. Three levels give {3, 3, 0, 0} and eight zeros, 12 bytes. levels must be
    // at least 1.
    Bytes bytes(levels - 1, 3);
    bytes.insert(bytes.end(), {0, 0});
    bytes.insert(bytes.end(), 4 * (levels - 1), 0);
    return bytes;
}

// One texture whose handle is a uniform value of `levels` levels.
Bytes nested_record(std::size_t levels) {
    // A count of one texture and the byte 1 come before the expression, four zero bytes follow it,
    // and the whole replaces the textures byte.
    Bytes texture{1, 1};
    const Bytes expr = nested_expr(levels);
    texture.insert(texture.end(), expr.begin(), expr.end());
    texture.insert(texture.end(), {0, 0, 0, 0});
    return minimal_with(kTextures, texture);
}

// Eleven entries are placed under build "c": ten files from put and a FIFO. Only 1, 2 and 7 must
// read, so the other 8 count as unread, and the read must finish without excess time or memory.
TEST(ShaderCache, CraftedEntriesCostNothing) {
    ScratchDir dir;
    const fs::path shaders = dir / "shaders";
    const auto put = [&](std::uint64_t key, const Bytes& file) {
        save(shaders / "c" / fmt::format("{:016x}.bin", key), file);
    };
    const Bytes minimal_block = testing::lz4_compress_block(Bytes(kMinimalRecord, 0));
    // A literal 0x80, then a match repeating it some 25,000 times: a record whose
    // first length never ends.
    Bytes bomb{0x1f, 0x80, 0x01, 0x00};
    bomb.insert(bomb.end(), 100, 0xff);
    bomb.insert(bomb.end(), {0x00, 0x00});
    // Entries 1 and 2 state sizes far above the 27 bytes their block decompresses to, and the read
    // accepts them, as in the smaller-than-stated case.
    put(1, testing::cache_file_of_block(minimal_block, 0xffffffff));
    put(2, testing::cache_file_of_block(minimal_block, 0x80000000));
    put(3, testing::cache_file_of_block(Bytes{0xf0, 0xff, 0xff}, 0xffffffff));
    put(4, testing::cache_file_of_block(bomb, 0x80000000));
    put(5, entry_of(minimal_with(kTextures, repeated(9, 0x80, {1}))));  // a count of 2^63
    // These five bytes give a text length of 2^32 - 1: four groups of seven one bits and a last
    // group of four.
    put(6, entry_of(minimal_with(kText, {0xff, 0xff, 0xff, 0xff, 0x0f})));
    // A depth of 256 still decodes, while 257 and a million levels must both fail within the same
    // limits.
    put(7, entry_of(nested_record(256)));
    put(8, entry_of(nested_record(257)));
    put(9, entry_of(nested_record(1000000)));
    // Extra gets a million continuation bytes, an integer that does not end within its allowed
    // length.
    put(10, entry_of(minimal_with(kExtra, repeated(1000000, 0x80))));
    const fs::path fifo = shaders / "c" / "000000000000000b.bin";
    // Opening a FIFO for reading waits for a writer, so this entry must end up as unread without
    // holding up the read.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const auto work = [&] {
        const ShaderCache cache = read_shader_cache(shaders);
        std::string out;
        for (const auto& e : cache.entries) out += fmt::format("{:x} ", e.key);
        return out + fmt::format("unread {}", cache.unread);
    };
    const std::string expected = "1 2 7 unread 8";
    // When kLimitedChild is set, the read runs through in_limited_child and its result is compared
    // there; otherwise it runs in this process.
    if (testing::kLimitedChild) EXPECT_EQ(testing::in_limited_child(work), expected);
    else EXPECT_EQ(work(), expected);

    // The deepest value that decodes is the whole expression.
    const auto deep = decode_cache_entry(nested_record(256));
    ASSERT_TRUE(deep);
    // The texture handle must hold the Uniform variant, and the walk follows the first operand of
    // each Add down to the Imm.
    const ValueExpr* e = &std::get<Handle::Uniform>(deep->module.textures.at(0).handle.value).value;
    std::size_t levels = 1;
    while (const auto* add = std::get_if<ValueExpr::Add>(&e->value)) {
        e = &add->ops[0];
        ++levels;
    }
    // A count of 256 levels means the decoded value holds the whole nesting, with none of it cut
    // off.
    EXPECT_EQ(levels, 256u);
    EXPECT_EQ(decode_cache_entry(nested_record(257)).error(), CacheFault::TooDeep);
}

// The trailing comments give the indices of the ten entries. The expected text bears out three
// things: a vertex entry pairs with each pixel entry whose varyings equal its output interpolation
// map, a key repeated with the same maps adds no second pair, and the compute entry is left out.
TEST(ShaderCache, ProgramPairs) {
    using M = std::map<std::uint8_t, PixelImap>;
    const M two{{0, PixelImap::Perspective}, {1, PixelImap::Constant}};
    const M one{{0, PixelImap::Perspective}};
    ShaderCache cache;
    // Entries are appended in call order, so each entry's index is its position among the calls.
    const auto add = [&](ProgramKey key, Stage stage, M out, M in) {
        ShaderCacheEntry e;
        e.key = key;
        e.stage = stage;
        e.options.output_interpolation = std::move(out);
        e.module.varyings = std::move(in);
        cache.entries.push_back(std::move(e));
    };
    add(0x30, Stage::Pixel, {}, two);                                        // 0
    add(0x10, Stage::Vertex, one, {});                                       // 1: no pixel reads just `one`...
    add(0x10, Stage::Vertex, two, {});                                       // 2
    add(0x10, Stage::Vertex, two, {});                                       // 3: the same pairs again
    add(0x20, Stage::Vertex, {}, {});                                        // 4
    add(0x40, Stage::Pixel, {}, two);                                        // 5
    add(0x50, Stage::Pixel, {}, M{{0, PixelImap::Perspective}, {1, PixelImap::ScreenLinear}});  // 6
    add(0x60, Stage::Pixel, {}, {});                                         // 7
    add(0x30, Stage::Pixel, {}, two);                                        // 8: a second variant of 0x30
    add(0x70, Stage::Compute, two, two);                                     // 9
    std::string text;
    for (const ProgramPair& p : program_pairs(cache))
        text += fmt::format("{:x}/{:x} at {}/{}; ", cache.entries[p.vertex].key, cache.entries[p.pixel].key, p.vertex,
                            p.pixel);
    // Vertex 1's one-entry map matches no pixel, and pixel 6 differs from `two` only in the
    // interpolation of slot 1, so neither of them appears. The repeats at 3 and 8 give no pairs
    // either, which leaves indices 2, 0, 5, 4 and 7.
    EXPECT_EQ(text, "10/30 at 2/0; 10/40 at 2/5; 20/60 at 4/7; ");
}

}  // namespace
}  // namespace vantorel::gpu
