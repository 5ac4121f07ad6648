// The shader blob inventory on archives written at test time: which entries are
// programs, their keys and bytes, and the errors that end it.
#include <gtest/gtest.h>

#include "common/fnv1a.hpp"
#include "gpu/precompile.hpp"
#include "scratch_dir.hpp"
#include "shader_blob.hpp"
#include "zip_writer.hpp"

namespace vantorel::gpu {
namespace {

using test::blob;
using test::kPixelSph;
using test::kSelfBranch;
using test::kVertexSph;
using test::program;
using test::ProgramBytes;
using test::sass_word;
using test::zip_entry;
using vantorel::testing::save;
using vantorel::testing::ScratchDir;
using vantorel::testing::write_zip;
using vantorel::testing::ZipEntryLayout;
using vantorel::testing::ZipImage;
using vantorel::testing::ZipLayout;
using vantorel::testing::ZipStorage;

// Ordinary code word with opcode 0x202 and predicate field 7. Placed after the self-branch, it
// gives a tail that differs from one ending in kNop.
const test::SassWord kMov = sass_word({{0, 0x202}, {12, 7}, {16, 1}, {32, 2}});
// NOP with predicate field 7, the same fields nop_word builds.
const test::SassWord kNop = sass_word({{0, 0x918}, {12, 7}});


// Copy of the first n bytes; n must not exceed bytes.size().
ProgramBytes first_bytes(const ProgramBytes& bytes, std::size_t n) { return {bytes.begin(), bytes.begin() + n}; }

// A blob parses only when its length matches what its header implies. One byte short, one byte
// extra, cut to 11 or 23 bytes, or a changed magic each give an empty result.
TEST(ShaderInventory, BlobHeader) {
    const ProgramBytes good = blob({1, 2, 3}, {4, 5}, 0x11223344, 0x5566778899aabbcc);
    const auto parts = parse_shader_blob(good);
    ASSERT_TRUE(parts);
    EXPECT_EQ(ProgramBytes(parts->program.begin(), parts->program.end()), (ProgramBytes{1, 2, 3}));
    EXPECT_EQ(ProgramBytes(parts->trailing.begin(), parts->trailing.end()), (ProgramBytes{4, 5}));
    EXPECT_EQ(parts->extra32, 0x11223344u);
    EXPECT_EQ(parts->extra64, 0x5566778899aabbccu);
    EXPECT_FALSE(parse_shader_blob(first_bytes(good, good.size() - 1)));
    ProgramBytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(parse_shader_blob(longer));
    EXPECT_FALSE(parse_shader_blob(first_bytes(good, 11)));
    EXPECT_FALSE(parse_shader_blob(first_bytes(good, 23)));
    ProgramBytes wrong_magic = good;
    wrong_magic[0] ^= 1;
    EXPECT_FALSE(parse_shader_blob(wrong_magic));
    // Sizes that only add up past 32 bits.
    ProgramBytes huge = blob({});
    // 0xffffffff at byte 4 plus 1 at byte 8 totals 2^32, which a 32-bit sum would wrap to 0; the
    // parse must still fail.
    huge[4] = huge[5] = huge[6] = huge[7] = 0xff;
    huge[8] = 1;
    EXPECT_FALSE(parse_shader_blob(huge));
}

TEST(ShaderInventory, PartEdgeCases) {
    // Both vertex programs share their code (SPH, kMov, self-branch) and differ only after the
    // self-branch, so their blobs map to one key.
    const ProgramBytes vertex = program(kVertexSph, {kMov, kSelfBranch, kNop});
    const ProgramBytes vertex_other_tail = program(kVertexSph, {kMov, kSelfBranch, kMov});
    // Stage 0 builds no SPH, so the whole 16-byte program is code and is keyed by its own hash.
    const ProgramBytes compute = program(0, {kSelfBranch});
    // A self-branch stored inside the SPH, at bytes 16-31, must not end the code. No self-branch
    // follows the two kMov words, so this entry yields no program.
    ProgramBytes branch_in_sph = test::sph(kVertexSph);
    std::memcpy(branch_in_sph.data() + 16, &kSelfBranch, 16);
    test::append_words(branch_in_sph, {kMov, kMov});
    // One extra byte after the blob breaks the exact-length rule from BlobHeader, so this entry is
    // skipped.
    ProgramBytes off_by_one = blob(program(0, {kMov, kSelfBranch}));
    off_by_one.push_back(0);

    ZipLayout layout;
    // The short, misframed, SPH-only and magic-less entries must be passed over without ending the
    // inventory. Two entries are stored chunked so they go through decompression.
    layout.entries = {
        zip_entry("short", first_bytes(blob({}), 23)),
        zip_entry("a/nvn_gen2.raw", blob(vertex, {7, 7}, 1, 2)),
        zip_entry("off-by-one", off_by_one),
        zip_entry("pixel-sph-only", blob(test::sph(kPixelSph))),
        zip_entry("branch-in-sph", blob(branch_in_sph)),
        zip_entry("b/nvn_gen2.raw", blob(vertex_other_tail, {8}), ZipStorage::chunked),
        zip_entry("compute", blob(compute), ZipStorage::chunked),
        zip_entry("no-magic", ProgramBytes(64, 0x91)),
    };
    ZipImage image = write_zip(layout);
    // The 23-byte entry is never read: its local header is broken.
    image.bytes[image.local_headers[0]] = 0;
    ScratchDir dir;
    save(dir / "data.zip", image.bytes);

    auto programs = inventory_shader_blobs(dir / "data.zip");
    ASSERT_TRUE(programs) << programs.error().message;
    // Only the vertex code, found in two blobs, and the compute program remain.
    ASSERT_EQ(programs->size(), 2u);
    // Code ends with the self-branch: 128 SPH bytes plus kMov and kSelfBranch at 16 bytes each
    // gives 160. The trailing kNop is not code.
    const ProgramBytes vertex_code = first_bytes(vertex, 128 + 32);
    const auto shared = programs->find(fnv1a64(vertex_code));
    ASSERT_NE(shared, programs->end());
    EXPECT_EQ(shared->second.code, vertex_code);
    // Program and trailing bytes match the a/ entry, not b/, so the first blob seen for a key is
    // the one kept.
    EXPECT_EQ(shared->second.program, vertex);
    EXPECT_EQ(shared->second.trailing, (ProgramBytes{7, 7}));
    EXPECT_EQ(shared->second.blobs, 2u);
    EXPECT_EQ(shared->second.stage, Stage::Vertex);
    const auto single = programs->find(fnv1a64(compute));
    ASSERT_NE(single, programs->end());
    EXPECT_EQ(single->second.code.size(), 16u);
    EXPECT_EQ(single->second.blobs, 1u);
    EXPECT_EQ(single->second.stage, Stage::Compute);
    // Programs iterate in ascending key order.
    EXPECT_LT(programs->begin()->first, std::next(programs->begin())->first);
}

// A missing archive and a chunk that fails to decode each turn the whole inventory into an error,
// unlike the skipped entries of PartEdgeCases.
TEST(ShaderInventory, ReadErrorsEndIt) {
    ScratchDir dir;
    EXPECT_FALSE(inventory_shader_blobs(dir / "absent.zip"));

    // A chunked blob whose first chunk decodes and whose second does not.
    ProgramBytes big = blob(program(0, {kSelfBranch}), ProgramBytes(70000, 0x55));
    ZipEntryLayout broken = zip_entry("broken", big, ZipStorage::chunked);
    broken.raw_given = true;
    broken.raw = vantorel::testing::lz4_chunks(big);
    std::uint32_t first_chunk;
    // The stream opens with the first chunk's 4-byte size. The second chunk's size word is
    // therefore at 4 + first_chunk, and its data starts 4 bytes later.
    std::memcpy(&first_chunk, broken.raw.data(), 4);
    broken.raw[4 + first_chunk + 4] = 0xff;  // the second block's first token: a match with no literals before it
    // The stream is cut 3 bytes into the second block, right after the bad token.
    broken.raw.resize(4 + first_chunk + 4 + 3);
    ZipLayout layout;
    // The good entry comes first, so the error wins even after a program was already found.
    layout.entries = {zip_entry("fine", blob(program(0, {kSelfBranch}))), broken};
    save(dir / "data.zip", write_zip(layout).bytes);
    const auto programs = inventory_shader_blobs(dir / "data.zip");
    ASSERT_FALSE(programs);
    EXPECT_FALSE(programs.error().message.empty());
}

TEST(ShaderInventory, JumpTableTargetsOfAProgram) {
    // Code of 3 words, a NOP pad, then a table of two entries.
    ProgramBytes area = program(0, {kMov, kMov, kSelfBranch, kNop});
    test::append_le(area, 0x10, 4);
    test::append_le(area, 0x20, 4);
    ShaderProgram p{first_bytes(area, 48), area, {}, 1, Stage::Compute};
    // The code is 48 bytes and the kNop pad after it is skipped, so the data starts at 64. Entries
    // 0x10 and 0x20 then give instruction indices 1 and 2.
    EXPECT_EQ(jump_table_data_base(p), 64u);
    const ShaderJumpTable tables[] = {{0, 0, 0, 2}};
    EXPECT_EQ(jump_table_targets(p, tables), (std::set<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace vantorel::gpu
