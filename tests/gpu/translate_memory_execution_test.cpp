// The memory, surface and texture translations run on the software Vulkan
// driver: constant buffers and global buffers of known words, shared memory
// across the lanes of a workgroup, storage images, image buffers and sampled
// textures whose texels the test computes; registers lane by lane and the
// resources afterwards against the instructions' meaning.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <set>
#include <tuple>

#include "memory_words.hpp"
#include "translate_execution.hpp"

namespace vantorel::gpu {
namespace {

using namespace execution;

// Memory access types and shared atomic types by code.
enum : std::uint64_t { kU8 = 0, kS8 = 1, kU16 = 2, kS16 = 3, kB32 = 4, kB64 = 5, kB128 = 6 };
enum : std::uint64_t { kU32 = 0, kS32 = 1 };
// Texture dimension and LOD mode codes.
enum : std::uint64_t { kTex2D = 1, kTex3D = 2, kTexArray2D = 5 };
enum : std::uint64_t { kLodZero = 1, kLodLevel = 3 };

std::int32_t s32(std::uint32_t x) { return std::bit_cast<std::int32_t>(x); }
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// A host-visible buffer holding the words.
GpuBuffer& buffer_of(const std::vector<std::uint32_t>& words, VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT) {
    GpuBuffer& b = harness()->buffer(words.size() * 4, usage);
    std::memcpy(b.data, words.data(), words.size() * 4);
    return b;
}

std::vector<std::uint32_t> words_of(const GpuBuffer& b) {
    const auto* p = static_cast<const std::uint32_t*>(b.data);
    return std::vector<std::uint32_t>(p, p + b.size / 4);
}

// The `width`-bit field at byte address `at` of little-endian words, zero- or
// sign-extended.
std::uint32_t field_at(const std::vector<std::uint32_t>& words, std::uint32_t at, unsigned width, bool is_signed) {
    const std::uint32_t word = words[at / 4] >> (at % 4 * 8);
    if (width == 32) return word;
    const std::uint32_t field = word & ((1u << width) - 1);
    return is_signed ? std::uint32_t(s32(field << (32 - width)) >> (32 - width)) : field;
}

struct Narrow {
    std::uint64_t code;
    unsigned width;
    bool is_signed;
};
constexpr Narrow kNarrow[] = {{kU8, 8, false}, {kS8, 8, true}, {kU16, 16, false}, {kS16, 16, true}};

// ---------------------------------------------------------------------------
// Constant buffers

std::vector<std::uint32_t> cb0_words() {
    std::vector<std::uint32_t> words(16384);
    for (std::uint32_t k = 0; k < words.size(); ++k) words[k] = cb0_word(k);
    return words;
}
std::vector<std::uint32_t> cb3_words() {
    std::vector<std::uint32_t> words(16384);
    for (std::uint32_t k = 0; k < words.size(); ++k) words[k] = (k * 0x01000193u) ^ 0x5bd1e995u ^ (k << 29);
    return words;
}

TEST(TranslateExecution, ConstantLoads) {
    NEED_VULKAN();
    const auto cb0 = cb0_words(), cb3 = cb3_words();
    GpuBuffer& bank3 = buffer_of(cb3, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    const std::vector<GpuBinding> bindings = {{3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, &bank3}};
    std::vector<ExecCase> cases = {
        {.name = "ldc with no index, each size, banks 0 and 3",
         .words = {ldc(4, kRz, 0, 0x40, kB32), ldc(5, kRz, 3, 0x1f8, kB64), ldc(7, kRz, 3, 0x103, kU8),
                   ldc(8, kRz, 3, 0x105, kS8), ldc(9, kRz, 3, 0x10b, kS8), ldc(10, kRz, 0, 0x22, kU16),
                   ldc(11, kRz, 3, 0xfffe, kS16), ldc(12, kRz, 3, 0x8a, kS16), ldc(13, kRz, 3, 0xfffc, kB32)},
         .inputs = int_inputs,
         .reference =
             [&](Lane& l) {
                 l.r[4] = cb0[0x10];
                 l.r[5] = cb3[0x7e];
                 l.r[6] = cb3[0x7f];
                 l.r[7] = field_at(cb3, 0x103, 8, false);
                 l.r[8] = field_at(cb3, 0x105, 8, true);
                 l.r[9] = field_at(cb3, 0x10b, 8, true);
                 l.r[10] = field_at(cb0, 0x22, 16, false);
                 l.r[11] = field_at(cb3, 0xfffe, 16, true);
                 l.r[12] = field_at(cb3, 0x8a, 16, true);
                 l.r[13] = cb3[0x3fff];
             },
         .bindings = bindings},
        // r2 a word address per lane, up to the buffer's end and past it (the
        // address wraps at 64 KiB); r3 any byte after it, r1 any half-word.
        {.name = "ldc indexed, each size",
         .words = {ldc(4, 2, 3, 0x20, kB32), ldc(5, 2, 3, 0x8, kB64), ldc(7, 3, 0, 0x11, kU8), ldc(8, 3, 3, 0x3, kS8),
                   ldc(9, 1, 3, 0x2, kU16), ldc(10, 1, 0, 0x6, kS16)},
         .inputs =
             [](Lane& l, std::uint32_t lane) {
                 static constexpr std::uint32_t kIndex[] = {0, 4, 0x100, 0xffd8, 0xfff0, 0xfff8, 0xfffc, 0x10000,
                                                            0xfffffff0, 0x1234c, 0x7ffc, 0x8000};
                 int_inputs(l, lane);
                 l.r[2] = lane < std::size(kIndex) ? kIndex[lane] : (lane * 0x2a4u) & ~3u;
                 l.r[3] = l.r[2] + lane % 4;
                 l.r[1] = l.r[2] + 2 * (lane % 2);
             },
         .reference =
             [&](Lane& l) {
                 const auto at = [](std::uint32_t index, std::uint32_t offset) { return (index + offset) & 0xffff; };
                 const std::uint32_t i2 = l.r[2], i3 = l.r[3], i1 = l.r[1];
                 l.r[4] = field_at(cb3, at(i2, 0x20), 32, false);
                 l.r[5] = field_at(cb3, at(i2, 0x8), 32, false);
                 l.r[6] = field_at(cb3, at(i2, 0xc), 32, false);
                 l.r[7] = field_at(cb0, at(i3, 0x11), 8, false);
                 l.r[8] = field_at(cb3, at(i3, 0x3), 8, true);
                 l.r[9] = field_at(cb3, at(i1, 0x2), 16, false);
                 l.r[10] = field_at(cb0, at(i1, 0x6), 16, true);
             },
         .bindings = bindings},
    };
    run_cases(cases);
}

// ---------------------------------------------------------------------------
// Global memory through pointers read from constant buffer 0

TEST(TranslateExecution, GlobalLoads) {
    NEED_VULKAN();
    std::vector<std::uint32_t> global(2048);
    for (std::uint32_t k = 0; k < global.size(); ++k) global[k] = k * 0x2545f491u + 0x3c6ef372u;
    GpuBuffer& gm0 = buffer_of(global);
    // The pointer c[0][0x160] and three registers derived from it: r10 by
    // IADD3, r20 by LEA, and the uniform pair ur4:ur5.
    const SassWord iadd3 = w(0x210, {{16, 10}, {24, 2}, {32, 0}, {64, kRz}, {81, 7}, {84, 7}});
    const SassWord lea = w(0xa11, {{16, 20}, {24, 1}, {38, 0x160}, {54, 0}, {64, kRz}, {75, 2}, {81, 7}, {87, kNotPt}});
    run_case({.name = "ldg of each size through pointer registers and a uniform base",
              .words = {mov_cbuf(2, 0, 0x160), mov_cbuf(3, 0, 0x164), iadd3, ldg(12, 10, 0x20, kB128, 1), ldg(16, 10, -4, kB32),
                        ldg(17, 10, 0x9, kS8), ldg(18, 10, 0x6, kU16), lea, ldg(21, 20, 0, kB64), ldg(23, 20, 3, kU8),
                        uldc64(4, 0, 0x160), ldg_uniform(24, 1, 4, kS16), ldg(25, 10, 0xfff, kS8)},
              .inputs =
                  [](Lane& l, std::uint32_t lane) {
                      int_inputs(l, lane);
                      l.r[0] = 64 + lane * 16;  // byte offset
                      l.r[1] = lane * 22;       // word index for LEA, even byte offset for the uniform base
                  },
              .reference =
                  [&](Lane& l) {
                      const std::uint32_t base = l.r[0];
                      l.r[2] = cb0_word(0x58);
                      l.r[3] = cb0_word(0x59);
                      l.r[10] = l.r[2] + base;
                      for (unsigned k = 0; k < 4; ++k) l.r[12 + k] = global[(base + 0x20) / 4 + k];
                      l.p[1] = true;
                      l.r[16] = global[(base - 4) / 4];
                      l.r[17] = field_at(global, base + 9, 8, true);
                      l.r[18] = field_at(global, base + 6, 16, false);
                      l.r[20] = (l.r[1] << 2) + l.r[2];
                      l.r[21] = global[l.r[1]];
                      l.r[22] = global[l.r[1] + 1];
                      l.r[23] = field_at(global, l.r[1] * 4 + 3, 8, false);
                      l.ur[4] = l.r[2];
                      l.ur[5] = l.r[3];
                      l.r[24] = field_at(global, l.r[1], 16, true);
                      l.r[25] = field_at(global, base + 0xfff, 8, true);
                  },
              .bindings = {{600, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &gm0}}});
}

// ---------------------------------------------------------------------------
// Shared memory

TranslateOptions shared_options() {
    TranslateOptions options;
    options.shared_bytes = 1024;
    return options;
}

// Each lane stores into its own slot, all wait at the barrier, and each loads
// its neighbour's slot back: narrow stores share words with other lanes.
TEST(TranslateExecution, SharedRoundTrips) {
    NEED_VULKAN();
    constexpr std::int32_t kBase = 0x40;
    std::vector<ExecCase> cases;
    for (const Narrow& n : kNarrow) {
        const unsigned size = n.width / 8;
        // The load's address: r3 plus a negative offset.
        cases.push_back({.name = "narrow round trip",
                         .words = {sts(4, 2, kBase, n.code), test::bar_word(), lds(8, 3, -kBase, n.code)},
                         .inputs =
                             [size](Lane& l, std::uint32_t lane) {
                                 int_inputs(l, lane);
                                 l.r[2] = lane * size;
                                 l.r[3] = (lane + 1) % kLanes * size + 2 * kBase;
                                 l.r[4] = kIntPool[(lane * 5 + 3) % kPoolSize] ^ (lane << 12);
                             },
                         .warp =
                             [n](std::vector<Lane>& lanes, std::uint32_t) {
                                 const std::vector<Lane> before = lanes;
                                 for (std::uint32_t i = 0; i < kLanes; ++i)
                                     lanes[i].r[8] = field_at({before[(i + 1) % kLanes].r[4]}, 0, n.width, n.is_signed);
                             },
                         .options = shared_options()});
    }
    // Whole words with the stride of their size: r3 is the neighbour's index.
    const std::pair<std::uint64_t, unsigned> wide[] = {{kB32, 1}, {kB64, 2}, {kB128, 4}};
    for (const auto& [code, count] : wide) {
        const std::uint64_t stride = count == 1 ? 1 : count == 2 ? 2 : 3;  // X4, X8, X16
        cases.push_back({.name = "word round trip",
                         .words = {sts(4, 2, kBase, code), test::bar_word(), lds(12, 3, kBase, code, stride)},
                         .inputs =
                             [count](Lane& l, std::uint32_t lane) {
                                 int_inputs(l, lane);
                                 l.r[2] = lane * 4 * count;
                                 l.r[3] = (lane + 1) % kLanes;
                             },
                         .warp =
                             [count](std::vector<Lane>& lanes, std::uint32_t) {
                                 const std::vector<Lane> before = lanes;
                                 for (std::uint32_t i = 0; i < kLanes; ++i)
                                     for (unsigned k = 0; k < count; ++k) lanes[i].r[12 + k] = before[(i + 1) % kLanes].r[4 + k];
                             },
                         .options = shared_options()});
    }
    // A load through a uniform register, and one from a word nobody wrote.
    cases.push_back({.name = "uniform address and untouched memory",
                     .words = {sts(4, 2, 0, kB32), test::bar_word(),
                               w(0x984, {{16, 12}, {24, 3}, {32, 5}, {40, 8}, {73, kB32}, {91, 1}}), lds(13, kRz, 0x200, kB32)},
                     .inputs =
                         [](Lane& l, std::uint32_t lane) {
                             int_inputs(l, lane);
                             l.r[2] = lane * 4;
                             l.r[3] = (lane + 3) % kLanes * 4;
                             l.ur[5] = 0xfffffff8;  // minus the offset 8
                         },
                     .warp =
                         [](std::vector<Lane>& lanes, std::uint32_t) {
                             const std::vector<Lane> before = lanes;
                             for (std::uint32_t i = 0; i < kLanes; ++i) {
                                 lanes[i].r[12] = before[(i + 3) % kLanes].r[4];
                                 lanes[i].r[13] = 0;
                             }
                         },
                     .options = shared_options()});
    run_cases(cases);
}

// What a shared atomic leaves in its word, from the old value and the operand.
using AtomicMeaning = std::uint32_t (*)(std::uint32_t old, std::uint32_t v);

std::uint32_t inc_meaning(std::uint32_t old, std::uint32_t v) { return old >= v ? 0 : old + 1; }
std::uint32_t dec_meaning(std::uint32_t old, std::uint32_t v) { return old == 0 || old > v ? v : old - 1; }

// Replays the lanes' atomics on a word from `start`, in the order their
// returned values (register `returned`) allow: the final word, or none when
// no order fits them. Lanes that returned the same value share an operand.
std::optional<std::uint32_t> replay(const std::vector<Lane>& in, const std::vector<Lane>& out, unsigned returned,
                                    unsigned operand, std::uint32_t start, AtomicMeaning meaning) {
    std::vector<bool> done(kLanes);
    std::uint32_t word = start;
    for (std::uint32_t step = 0; step < kLanes; ++step) {
        std::uint32_t next = 0;
        while (next < kLanes && (done[next] || out[next].r[returned] != word)) ++next;
        if (next == kLanes) return std::nullopt;
        done[next] = true;
        word = meaning(word, in[next].r[operand]);
    }
    return word;
}

struct SharedAtomic {
    const char* name;
    std::uint64_t op, ty;
    AtomicMeaning meaning;
};

const SharedAtomic kSharedAtomics[] = {
    {"add", kAdd, kU32, [](std::uint32_t a, std::uint32_t b) { return a + b; }},
    {"min.u32", kMin, kU32, [](std::uint32_t a, std::uint32_t b) { return std::min(a, b); }},
    {"max.u32", kMax, kU32, [](std::uint32_t a, std::uint32_t b) { return std::max(a, b); }},
    {"min.s32", kMin, kS32, [](std::uint32_t a, std::uint32_t b) { return std::uint32_t(std::min(s32(a), s32(b))); }},
    {"max.s32", kMax, kS32, [](std::uint32_t a, std::uint32_t b) { return std::uint32_t(std::max(s32(a), s32(b))); }},
    {"inc", kInc, kU32, inc_meaning},
    {"dec", kDec, kU32, dec_meaning},
    {"and.s32", kAnd, kS32, [](std::uint32_t a, std::uint32_t b) { return a & b; }},
    {"or", kOr, kU32, [](std::uint32_t a, std::uint32_t b) { return a | b; }},
    {"xor", kXor, kU32, [](std::uint32_t a, std::uint32_t b) { return a ^ b; }},
    {"exch", kExch, kU32, [](std::uint32_t, std::uint32_t b) { return b; }},
};

// Each lane on its own word: r5 stored first, the atomic with r3 returns it
// into r4, and the word is read back into r6.
TEST(TranslateExecution, SharedAtomicsPerLane) {
    NEED_VULKAN();
    std::vector<ExecCase> cases;
    for (const SharedAtomic& a : kSharedAtomics)
        cases.push_back({.name = a.name,
                         .words = {sts(5, 2, 0, kB32), atoms(a.op, a.ty), lds(6, 2, 0, kB32)},
                         .inputs =
                             [](Lane& l, std::uint32_t lane) {
                                 int_inputs(l, lane);
                                 l.r[2] = lane * 4;
                                 l.r[5] = kIntPool[lane];
                                 // The operand equal to, just above, or anywhere from the old value.
                                 l.r[3] = lane % 4 == 0 ? l.r[5] : lane % 4 == 1 ? l.r[5] + 1 : kIntPool[(lane * 13 + 5) % kPoolSize];
                             },
                         .reference =
                             [meaning = a.meaning](Lane& l) {
                                 l.r[4] = l.r[5];
                                 l.r[6] = meaning(l.r[5], l.r[3]);
                             },
                         .options = shared_options()});
    run_cases(cases);
}

// Every lane on one word that starts at zero: the final word after the
// barrier is known; the values returned depend on the order, so `check` sees
// that together they are the word's successive values.
TEST(TranslateExecution, SharedAtomicsContended) {
    NEED_VULKAN();
    const auto successive = [](AtomicMeaning meaning) {
        return [meaning](const std::vector<Lane>& in, const std::vector<Lane>& out) {
            const auto word = replay(in, out, 4, 3, 0, meaning);
            ASSERT_TRUE(word) << "the returned values are not the word's successive values";
            EXPECT_EQ(out[0].r[6], *word);
        };
    };
    struct Contended {
        const char* name;
        std::uint64_t op, ty;
        AtomicMeaning meaning;
        std::uint32_t (*operand)(std::uint32_t lane);
        bool order_free;  // the returned values alone decide an order
    };
    const Contended rows[] = {
        {"add of one bit per lane", kAdd, kU32, kSharedAtomics[0].meaning, [](std::uint32_t lane) { return 1u << lane; }, true},
        {"inc up to 19", kInc, kU32, inc_meaning, [](std::uint32_t) { return 19u; }, true},
        {"dec from 10", kDec, kU32, dec_meaning, [](std::uint32_t) { return 10u; }, true},
        {"max.s32", kMax, kS32, kSharedAtomics[4].meaning, [](std::uint32_t lane) { return kIntPool[lane]; }, false},
        {"min.s32", kMin, kS32, kSharedAtomics[3].meaning, [](std::uint32_t lane) { return kIntPool[lane] ^ 0x80000000u; }, false},
    };
    std::vector<ExecCase> cases;
    for (const Contended& row : rows) {
        const auto operand = row.operand;
        const auto meaning = row.meaning;
        cases.push_back({.name = row.name,
                         .words = {atoms(row.op, row.ty), test::bar_word(), lds(6, 2, 0, kB32)},
                         .inputs =
                             [operand](Lane& l, std::uint32_t lane) {
                                 int_inputs(l, lane);
                                 l.r[2] = 0x80;
                                 l.r[3] = operand(lane);
                             },
                         .warp =
                             [meaning](std::vector<Lane>& lanes, std::uint32_t) {
                                 std::uint32_t word = 0;
                                 for (const Lane& l : lanes) word = meaning(word, l.r[3]);
                                 for (Lane& l : lanes) l.r[6] = word;
                             },
                         .options = shared_options(),
                         .unordered = {4},
                         .check = row.order_free ? successive(meaning) : ExecCase{}.check});
    }
    run_cases(cases);
}

// ---------------------------------------------------------------------------
// Surface stores and loads

// The texel lane i stores in component c of a storage image.
std::uint32_t stored(std::uint32_t lane, unsigned c) { return (lane + 1) * 0x01010101u ^ (c + 1) << 28; }

void store_inputs(Lane& l, std::uint32_t lane) {
    int_inputs(l, lane);
    for (unsigned c = 0; c < 4; ++c) l.r[8 + c] = stored(lane, c);
}

// The texels of a downloaded rgba32uint image as words.
std::vector<std::uint32_t> image_words(GpuImage& image) {
    const std::vector<std::uint8_t> bytes = harness()->download(image);
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

// Lanes 0-27 address the 28 texels of a 7 x 4 image; the last four lie outside it.
constexpr std::uint32_t kImageWidth = 7, kImageHeight = 4;
std::pair<std::uint32_t, std::uint32_t> image_texel(std::uint32_t lane) {
    static constexpr std::pair<std::uint32_t, std::uint32_t> outside[] = {{7, 0}, {0xffffffff, 1}, {0, 4}, {0x80000000, 0x80000000}};
    return lane < 28 ? std::pair{lane % kImageWidth, lane / kImageWidth} : outside[lane - 28];
}

TEST(TranslateExecution, SurfaceStoresThenLoads) {
    NEED_VULKAN();
    GpuImage& image = harness()->image(kImageWidth, kImageHeight, VK_FORMAT_R32G32B32A32_UINT, 16, VK_IMAGE_USAGE_STORAGE_BIT);
    TranslateOptions options;
    options.image_formats = {"rgba32uint"};
    run_case({.name = "sust then suld of every component and of two",
              .words = {sust(kD2, 8), suld(kD2, 15, 12), suld(kD2, 0b0110, 16)},
              .inputs =
                  [](Lane& l, std::uint32_t lane) {
                      store_inputs(l, lane);
                      std::tie(l.r[4], l.r[5]) = image_texel(lane);
                  },
              .reference =
                  [](Lane& l) {
                      const bool inside = l.r[4] < kImageWidth && l.r[5] < kImageHeight;
                      for (unsigned c = 0; c < 4; ++c) l.r[12 + c] = inside ? l.r[8 + c] : 0;
                      l.r[16] = l.r[13];
                      l.r[17] = l.r[14];
                      l.p[1] = false;
                  },
              .options = options,
              .bindings = {{512, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, nullptr, &image}}});
    std::vector<std::uint32_t> expected(28 * 4);
    for (std::uint32_t lane = 0; lane < 28; ++lane) {
        const auto [x, y] = image_texel(lane);
        for (unsigned c = 0; c < 4; ++c) expected[(y * kImageWidth + x) * 4 + c] = stored(lane, c);
    }
    EXPECT_EQ(image_words(image), expected);
}

// Layered, volume and line storage images: lanes 0-23 store to the 24 texels
// of a 4 x 2 x 3 image, the others lie outside it in one coordinate; each
// lane loads its texel back.
TEST(TranslateExecution, SurfaceLayersVolumesAndLines) {
    NEED_VULKAN();
    GpuImage& layered = harness()->image({VK_IMAGE_VIEW_TYPE_2D_ARRAY, 4, 2, 1, 3}, VK_FORMAT_R32G32B32A32_UINT, 16, VK_IMAGE_USAGE_STORAGE_BIT);
    GpuImage& volume = harness()->image({VK_IMAGE_VIEW_TYPE_3D, 4, 2, 3}, VK_FORMAT_R32G32B32A32_UINT, 16, VK_IMAGE_USAGE_STORAGE_BIT);
    TranslateOptions options;
    options.image_formats = {"rgba32uint", "rgba32uint"};
    static constexpr std::array<std::uint32_t, 3> kOutside[] = {{4, 0, 0}, {0, 2, 0}, {0xffffffff, 0, 0}, {0, 0, 3},
                                                                {0, 0, 0xffffffff}, {1, 1, 5}, {0x80000000, 0, 0}, {0, 0x80000000, 1}};
    const auto xyz = [](std::uint32_t lane) {
        return lane < 24 ? std::array<std::uint32_t, 3>{lane % 4, lane / 4 % 2, lane / 8} : kOutside[lane - 24];
    };
    run_case({.name = "sust then suld of a 2d array and a 3d image",
              .words = {sust(kD2Array, 8, 15, 0x40), sust(kD3, 8, 15, 0x50), suld(kD2Array, 15, 12, 0x40), suld(kD3, 15, 16, 0x50)},
              .inputs =
                  [&](Lane& l, std::uint32_t lane) {
                      store_inputs(l, lane);
                      for (unsigned k = 0; k < 3; ++k) l.r[4 + k] = xyz(lane)[k];
                  },
              .reference =
                  [](Lane& l) {
                      const bool inside = l.r[4] < 4 && l.r[5] < 2 && l.r[6] < 3;
                      for (unsigned c = 0; c < 4; ++c) l.r[12 + c] = l.r[16 + c] = inside ? l.r[8 + c] : 0;
                      l.p[1] = false;
                  },
              .options = options,
              .bindings = {{512, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, nullptr, &layered},
                           {513, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, nullptr, &volume}}});
    std::vector<std::uint32_t> expected(24 * 4);
    for (std::uint32_t lane = 0; lane < 24; ++lane)
        for (unsigned c = 0; c < 4; ++c) expected[lane * 4 + c] = stored(lane, c);
    EXPECT_EQ(image_words(layered), expected);
    EXPECT_EQ(image_words(volume), expected);

    GpuImage& line = harness()->image({VK_IMAGE_VIEW_TYPE_1D, 28}, VK_FORMAT_R32G32B32A32_UINT, 16, VK_IMAGE_USAGE_STORAGE_BIT);
    options.image_formats = {"rgba32uint"};
    run_case({.name = "sust then suld of a 1d image",
              .words = {sust(kD1, 8, 15, 0x60), suld(kD1, 15, 12, 0x60)},
              .inputs =
                  [](Lane& l, std::uint32_t lane) {
                      store_inputs(l, lane);
                      l.r[4] = lane - 2;
                  },
              .reference =
                  [](Lane& l) {
                      for (unsigned c = 0; c < 4; ++c) l.r[12 + c] = l.r[4] < 28 ? l.r[8 + c] : 0;
                      l.p[1] = false;
                  },
              .options = options,
              .bindings = {{512, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, nullptr, &line}}});
    expected.assign(28 * 4, 0);
    for (std::uint32_t x = 0; x < 28; ++x)
        for (unsigned c = 0; c < 4; ++c) expected[x * 4 + c] = stored(x + 2, c);
    EXPECT_EQ(image_words(line), expected);
}

// The value lane i stores in component c: integers that are also ordinary
// floats, exact in half precision too.
std::uint32_t format_value(std::uint32_t lane, unsigned c) { return bits(float(lane * 4 + c) * -1.25f + 0.5f); }

// Stores and loads by the given format, and the texels in the image after:
// signed and float components go in as their bits, a one-component image keeps
// the first and loads fill the others with 0, 0 and 1. With no format given,
// an image both stored to and loaded from is a read-write rgba16float image,
// which Vulkan runs.
TEST(TranslateExecution, SurfaceStoreFormats) {
    NEED_VULKAN();
    struct Format {
        const char* name;
        VkFormat format;
        unsigned components, component_bytes;
        std::uint32_t one;  // the fourth component a one-component load gives
    };
    const Format formats[] = {{"rgba32sint", VK_FORMAT_R32G32B32A32_SINT, 4, 4, 0},
                              {"rgba32float", VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4, 0},
                              {"r32uint", VK_FORMAT_R32_UINT, 1, 4, 1},
                              {"r32float", VK_FORMAT_R32_SFLOAT, 1, 4, 0x3f800000},
                              {"", VK_FORMAT_R16G16B16A16_SFLOAT, 4, 2, 0}};
    for (const Format& f : formats) {
        GpuImage& image = harness()->image(8, 4, f.format, f.components * f.component_bytes, VK_IMAGE_USAGE_STORAGE_BIT);
        TranslateOptions options;
        if (*f.name) options.image_formats = {f.name};
        run_case({.name = *f.name ? f.name : "no format",
                  .words = {sust(kD2), suld(kD2, 15, 12)},
                  .inputs =
                      [](Lane& l, std::uint32_t lane) {
                          int_inputs(l, lane);
                          l.r[4] = lane % 8;
                          l.r[5] = lane / 8;
                          for (unsigned c = 0; c < 4; ++c) l.r[8 + c] = format_value(lane, c);
                      },
                  .reference =
                      [&f](Lane& l) {
                          for (unsigned c = 0; c < 4; ++c) l.r[12 + c] = c < f.components ? l.r[8 + c] : 0;
                          if (f.components == 1) l.r[15] = f.one;
                          l.p[1] = false;
                      },
                  .options = options,
                  .bindings = {{512, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, nullptr, &image}}});
        const std::vector<std::uint8_t> bytes = harness()->download(image);
        for (std::uint32_t lane = 0; lane < kLanes; ++lane)
            for (unsigned c = 0; c < f.components; ++c) {
                const std::uint32_t value = format_value(lane, c);
                const std::size_t at = (lane * f.components + c) * f.component_bytes;
                if (f.component_bytes == 4) {
                    std::uint32_t texel;
                    std::memcpy(&texel, &bytes[at], 4);
                    EXPECT_EQ(texel, value) << f.name << " texel " << lane << " component " << c;
                } else {
                    _Float16 half;
                    std::memcpy(&half, &bytes[at], 2);
                    EXPECT_EQ(float(half), std::bit_cast<float>(value)) << "rgba16float texel " << lane << " component " << c;
                }
            }
    }
}

// The swizzle word of one texture: a source per result component (2-5 the
// components, 6 the integer 1, 7 the float 1.0, 0 zero).
constexpr std::uint32_t swizzle(unsigned x, unsigned y, unsigned z, unsigned w) { return x | y << 3 | z << 6 | w << 9; }

// The component `source` selects of the texel, or its constant.
std::uint32_t swizzle_source(const std::array<std::uint32_t, 4>& texel, unsigned source) {
    if (source >= 2 && source <= 5) return texel[source - 2];
    return source == 6 ? 1u : source == 7 ? 0x3f800000u : 0u;
}
std::array<std::uint32_t, 4> swizzled(const std::array<std::uint32_t, 4>& texel, std::uint32_t word) {
    std::array<std::uint32_t, 4> r{};
    for (unsigned c = 0; c < 4; ++c) r[c] = swizzle_source(texel, word >> (3 * c) & 7);
    return r;
}

// A sampled rgba32float texture whose texel (x, y) of layer or slice z at
// level l holds 1 + x + 8y + 64c + 256z + 2048l in component c, each exact as
// a float.
struct Texture {
    GpuImageShape shape;
    GpuImage* image;

    std::int64_t extent(std::uint32_t size, std::uint32_t level) const { return std::max<std::uint32_t>(size >> level, 1); }
    std::array<std::uint32_t, 4> texel(std::int64_t x, std::int64_t y, std::int64_t z = 0, std::uint32_t level = 0) const {
        std::array<std::uint32_t, 4> t{};
        for (unsigned c = 0; c < 4; ++c) t[c] = bits(float(1 + x + 8 * y + 64 * c + 256 * z + 2048 * level));
        return t;
    }
    // The texel a nearest sample at a texel address reads: clamped to the
    // level's edges and to the layers.
    std::array<std::uint32_t, 4> clamped(std::int64_t x, std::int64_t y, std::int64_t z = 0, std::uint32_t level = 0) const {
        const std::int64_t depth = std::max(extent(shape.depth, level), std::int64_t{shape.layers});
        return texel(std::clamp<std::int64_t>(x, 0, extent(shape.width, level) - 1),
                     std::clamp<std::int64_t>(y, 0, extent(shape.height, level) - 1), std::clamp<std::int64_t>(z, 0, depth - 1),
                     level);
    }
    // What a fetch reads: the texel, or zero outside the level.
    std::array<std::uint32_t, 4> fetched(std::int64_t x, std::int64_t y, std::int64_t z = 0, std::uint32_t level = 0) const {
        const std::int64_t depth = std::max(extent(shape.depth, level), std::int64_t{shape.layers});
        const bool inside = x >= 0 && x < extent(shape.width, level) && y >= 0 && y < extent(shape.height, level) && z >= 0 &&
                            z < depth && level < shape.levels;
        return inside ? texel(x, y, z, level) : std::array<std::uint32_t, 4>{};
    }
};

Texture make_texture(const GpuImageShape& shape) {
    Texture t{shape, &harness()->image(shape, VK_FORMAT_R32G32B32A32_SFLOAT, 16, VK_IMAGE_USAGE_SAMPLED_BIT)};
    std::vector<std::uint32_t> texels;
    for (std::uint32_t level = 0; level < shape.levels; ++level)
        for (std::uint32_t z = 0; z < std::max(t.extent(shape.depth, level), std::int64_t{shape.layers}); ++z)
            for (std::uint32_t y = 0; y < t.extent(shape.height, level); ++y)
                for (std::uint32_t x = 0; x < t.extent(shape.width, level); ++x)
                    for (std::uint32_t v : t.texel(x, y, z, level)) texels.push_back(v);
    harness()->upload(*t.image, texels.data());
    return t;
}

// Textures 0 to n - 1 all on the one image, their samplers and the swizzle words.
std::vector<GpuBinding> texture_bindings(const Texture& t, const std::vector<std::uint32_t>& swizzles) {
    std::vector<std::uint32_t> words = swizzles;
    words.resize((words.size() + 3) / 4 * 4);
    std::vector<GpuBinding> b = {{999, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, &buffer_of(words, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT)}};
    for (std::uint32_t n = 0; n < swizzles.size(); ++n) {
        b.push_back({32 + 2 * n, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, nullptr, t.image});
        b.push_back({33 + 2 * n, VK_DESCRIPTOR_TYPE_SAMPLER});
    }
    return b;
}

// A surface load from an image that the program never stores to reads it as a
// sampled texture, through the texture's swizzle word.
TEST(TranslateExecution, SurfaceLoadsThroughTextures) {
    NEED_VULKAN();
    const Texture texture = make_texture({VK_IMAGE_VIEW_TYPE_2D, 8, 4});
    const std::uint32_t word = swizzle(5, 2, 7, 4);
    run_case({.name = "suld of a texture",
              .words = {suld(kD2, 15, 8, 0x50), suld(kD2, 0b1001, 12, 0x50)},
              .inputs =
                  [](Lane& l, std::uint32_t lane) {
                      int_inputs(l, lane);
                      l.r[4] = lane % 8;
                      l.r[5] = lane / 8;
                  },
              .reference =
                  [&](Lane& l) {
                      const auto t = swizzled(texture.texel(l.r[4], l.r[5]), word);
                      for (unsigned c = 0; c < 4; ++c) l.r[8 + c] = t[c];
                      const auto plain = texture.texel(l.r[4], l.r[5]);
                      l.r[12] = plain[0];
                      l.r[13] = plain[3];
                      l.p[1] = false;
                  },
              .bindings = texture_bindings(texture, {word, swizzle(2, 3, 4, 5)})});
}

// ---------------------------------------------------------------------------
// Image buffers: the 256-byte header (width, height, depth or layers, row
// length in texels) and one word per texel.

struct ImageBufferShape {
    std::uint32_t width, height, depth, row;
    std::size_t index(std::uint32_t x, std::uint32_t y, std::uint32_t z) const { return 64 + (std::size_t(z) * height + y) * row + x; }
    std::size_t words() const { return 64 + std::size_t(depth) * height * row + 16; }
};

std::uint32_t initial_texel(std::size_t k) { return std::uint32_t(k) * 0x9e3779b9u ^ 0x00ff00ffu; }

GpuBuffer& image_buffer(const ImageBufferShape& s) {
    std::vector<std::uint32_t> words(s.words());
    for (std::size_t k = 64; k < words.size(); ++k) words[k] = initial_texel(k);
    words[0] = s.width, words[1] = s.height, words[2] = s.depth, words[3] = s.row;
    return buffer_of(words);
}

struct BufferAtomic {
    const char* name;
    std::vector<SassWord> words;
    std::uint64_t dim;
    ImageBufferShape shape;
    AtomicMeaning meaning;
};

// The lane's texel address (x, y, z) in r4, r5, r6 for the dimension: every
// lane of the D2 rows on a texel of its own, some outside the image (past
// the width inside the row, past the height, negative).
std::array<std::uint32_t, 3> buffer_texel(std::uint64_t dim, std::uint32_t lane) {
    switch (dim) {
        case kD1: return {lane - 4, 0, 0};
        case kD2: return {lane % 7, lane / 7 == 4 ? 0xffffffffu : lane / 7, 0};
        case kD2Array: return {lane % 4, lane / 4 % 3, lane / 12};
        default: return {lane % 3, lane / 3 % 3, lane / 9};
    }
}

TEST(TranslateExecution, ImageBufferAtomics) {
    NEED_VULKAN();
    const auto same = [](std::uint32_t, std::uint32_t b) { return b; };
    const ImageBufferShape d2{5, 3, 1, 8};
    const auto add = kSharedAtomics[0].meaning;
    const std::vector<BufferAtomic> rows = {
        {"add", {suatom(kAdd)}, kD2, d2, add},
        {"min", {suatom(kMin)}, kD2, d2, kSharedAtomics[1].meaning},
        {"max", {suatom(kMax)}, kD2, d2, kSharedAtomics[2].meaning},
        {"and", {suatom(kAnd)}, kD2, d2, kSharedAtomics[7].meaning},
        {"or", {suatom(kOr)}, kD2, d2, kSharedAtomics[8].meaning},
        {"xor", {suatom(kXor)}, kD2, d2, kSharedAtomics[9].meaning},
        {"exch", {suatom(kExch)}, kD2, d2, same},
        {"add 1d", {suatom(kAdd, kD1)}, kD1, {20, 1, 1, 20}, add},
        {"add 2d array", {suatom(kAdd, kD2Array)}, kD2Array, {4, 2, 2, 5}, add},
        {"add 3d", {suatom(kAdd, kD3)}, kD3, {3, 2, 3, 3}, add},
        // A reduction on an image that SUATOM makes an image buffer goes there too.
        {"add, then sured xor", {suatom(kAdd), sured(kXor)}, kD2, d2,
         [](std::uint32_t t, std::uint32_t d) { return (t + d) ^ d; }},
    };
    for (const BufferAtomic& row : rows) {
        GpuBuffer& imb = image_buffer(row.shape);
        const std::vector<std::uint32_t> before = words_of(imb);
        const ImageBufferShape s = row.shape;
        const std::uint64_t dim = row.dim;
        const auto inside = [s](const Lane& l) { return l.r[4] < s.width && l.r[5] < s.height && l.r[6] < s.depth; };
        run_case({.name = row.name,
                  .words = row.words,
                  .inputs =
                      [dim](Lane& l, std::uint32_t lane) {
                          int_inputs(l, lane);
                          const auto xyz = buffer_texel(dim, lane);
                          for (unsigned k = 0; k < 3; ++k) l.r[4 + k] = xyz[k];
                      },
                  .reference = [&](Lane& l) { l.r[9] = inside(l) ? before[s.index(l.r[4], l.r[5], l.r[6])] : 0; },
                  .bindings = {{512, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &imb}},
                  .check =
                      [&](const std::vector<Lane>& in, const std::vector<Lane>&) {
                          std::vector<std::uint32_t> expected = before;
                          for (const Lane& l : in)
                              if (inside(l)) {
                                  std::uint32_t& texel = expected[s.index(l.r[4], l.r[5], l.r[6])];
                                  texel = row.meaning(texel, l.r[8]);
                              }
                          EXPECT_EQ(words_of(imb), expected) << row.name;
                      }});
    }
}

// All lanes add their bit to one texel.
TEST(TranslateExecution, ImageBufferAtomicsContended) {
    NEED_VULKAN();
    const ImageBufferShape s{4, 4, 1, 4};
    GpuBuffer& imb = image_buffer(s);
    const std::vector<std::uint32_t> before = words_of(imb);
    const std::size_t at = s.index(1, 2, 0);
    const AtomicMeaning add = kSharedAtomics[0].meaning;
    run_case({.name = "suatom add on one texel",
              .words = {suatom(kAdd)},
              .inputs =
                  [](Lane& l, std::uint32_t lane) {
                      int_inputs(l, lane);
                      l.r[4] = 1, l.r[5] = 2;
                      l.r[8] = 1u << lane;
                  },
              .bindings = {{512, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &imb}},
              .unordered = {9},
              .check =
                  [&](const std::vector<Lane>& in, const std::vector<Lane>& out) {
                      const auto texel = replay(in, out, 9, 8, before[at], add);
                      ASSERT_TRUE(texel) << "the returned values are not the texel's successive values";
                      std::vector<std::uint32_t> expected = before;
                      expected[at] = before[at] + 0xffffffffu;
                      EXPECT_EQ(*texel, expected[at]);
                      EXPECT_EQ(words_of(imb), expected);
                  }});
}

// ---------------------------------------------------------------------------
// Reductions on an r32uint storage image: lanes share texels, and the texels
// at x = 4 or y = 4 lie outside the 4 x 4 image.

TEST(TranslateExecution, SurfaceReductions) {
    NEED_VULKAN();
    const std::pair<std::uint64_t, const SharedAtomic*> ops[] = {
        {kAdd, &kSharedAtomics[0]}, {kMin, &kSharedAtomics[1]}, {kMax, &kSharedAtomics[2]},
        {kAnd, &kSharedAtomics[7]}, {kOr, &kSharedAtomics[8]},  {kXor, &kSharedAtomics[9]}};
    for (const auto& [op, atomic] : ops) {
        GpuImage& image = harness()->image(4, 4, VK_FORMAT_R32_UINT, 4, VK_IMAGE_USAGE_STORAGE_BIT);
        std::vector<std::uint32_t> before(16);
        for (std::uint32_t k = 0; k < 16; ++k) before[k] = initial_texel(k);
        harness()->upload(image, before.data());
        const AtomicMeaning meaning = atomic->meaning;
        run_case({.name = atomic->name,
                  .words = {sured(op)},
                  .inputs =
                      [](Lane& l, std::uint32_t lane) {
                          int_inputs(l, lane);
                          l.r[4] = lane % 5;
                          l.r[5] = lane / 5 % 5;
                      },
                  .bindings = {{512, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, nullptr, &image}},
                  .check =
                      [&](const std::vector<Lane>& in, const std::vector<Lane>&) {
                          std::vector<std::uint32_t> expected = before;
                          for (const Lane& l : in)
                              if (l.r[4] < 4 && l.r[5] < 4) expected[l.r[5] * 4 + l.r[4]] = meaning(expected[l.r[5] * 4 + l.r[4]], l.r[8]);
                          const std::vector<std::uint8_t> bytes = harness()->download(image);
                          std::vector<std::uint32_t> got(16);
                          std::memcpy(got.data(), bytes.data(), 64);
                          EXPECT_EQ(got, expected);
                      }});
    }
}

// ---------------------------------------------------------------------------
// Textures: every instruction binds a texture of its own, all on one 5 x 3
// image here, each with its swizzle word.

constexpr std::uint32_t kIdentity = swizzle(2, 3, 4, 5);

// A signed texel address per lane from -1 to past the far edge.
std::int32_t lane_x(std::uint32_t lane, std::uint32_t span) { return std::int32_t(lane % span) - 1; }

TEST(TranslateExecution, TextureSamplesFetchesAndQueries) {
    NEED_VULKAN();
    const Texture texture = make_texture({VK_IMAGE_VIEW_TYPE_2D, 5, 3});
    const std::vector<std::uint32_t> swizzles = {kIdentity, swizzle(5, 4, 3, 2), swizzle(4, 6, 7, 0), kIdentity, kIdentity,
                                                 swizzle(3, 2, 0, 5)};
    const SassWord query = w(0xb6f, {{16, 24}, {24, 7}, {40, 0xc}, {64, 26}, {72, 15}});
    run_case({.name = "tex at level 0 and a given level, tex with offsets, tld at level 0 and a given level, txq",
              .words = {tex(kTex2D, kLodZero, {{16, 8}, {24, 4}, {64, 10}}),
                        tex(kTex2D, kLodLevel, {{16, 12}, {24, 4}, {32, 6}, {64, 14}}),
                        tld(kTex2D, kLodZero, {{16, 16}, {24, 1}, {64, 18}}),
                        tld(kTex2D, kLodLevel, {{16, 20}, {24, 1}, {32, 3}, {64, 22}}), query,
                        tex(kTex2D, kLodZero, {{16, 28}, {24, 4}, {32, 0}, {64, 30}, {76, 1}})},
              .inputs =
                  [](Lane& l, std::uint32_t lane) {
                      int_inputs(l, lane);
                      const std::int32_t x = lane_x(lane, 7), y = lane_x(lane / 7, 5);
                      // Texel centres for the samples, the same texels for the fetches.
                      l.r[4] = bits((float(x) + 0.5f) / 5.0f);
                      l.r[5] = bits((float(y) + 0.5f) / 3.0f);
                      l.r[6] = bits(0.0f);
                      l.r[1] = std::uint32_t(x);
                      l.r[2] = std::uint32_t(y);
                      l.r[3] = 0;
                      l.r[7] = 0;
                      // Offsets -1 to 1 in x and -2 to 1 in y, 4 bits each.
                      const std::int32_t ox = std::int32_t(lane % 3) - 1, oy = std::int32_t(lane / 3 % 4) - 2;
                      l.r[0] = std::uint32_t(ox & 0xf) | std::uint32_t(oy & 0xf) << 4;
                  },
              .reference =
                  [&](Lane& l) {
                      const std::int32_t x = s32(l.r[1]), y = s32(l.r[2]);
                      const auto sampled = texture.clamped(x, y);
                      const auto fetched = texture.fetched(x, y);
                      const std::int32_t ox = std::int32_t(l.r[0] << 28) >> 28, oy = std::int32_t(l.r[0] << 24) >> 28;
                      const std::array<std::array<std::uint32_t, 4>, 6> results = {
                          swizzled(sampled, swizzles[0]), swizzled(sampled, swizzles[1]), swizzled(fetched, swizzles[2]),
                          swizzled(fetched, swizzles[3]), std::array<std::uint32_t, 4>{5, 3, 1, 1},
                          swizzled(texture.clamped(x + ox, y + oy), swizzles[5])};
                      for (unsigned k = 0; k < 6; ++k)
                          for (unsigned c = 0; c < 4; ++c) l.r[8 + 4 * k + c] = results[k][c];
                  },
              .bindings = texture_bindings(texture, swizzles)});
}

// TLD4 gathers one component of the four texels around the coordinates; the
// swizzle word's field of that component picks the source or a constant.
TEST(TranslateExecution, TextureGathers) {
    NEED_VULKAN();
    const Texture texture = make_texture({VK_IMAGE_VIEW_TYPE_2D, 5, 3});
    const std::vector<std::uint32_t> swizzles = {kIdentity, swizzle(0, 5, 0, 0), swizzle(0, 0, 6, 0), swizzle(0, 0, 0, 7),
                                                 swizzle(0, 3, 4, 5), swizzle(4, 0, 0, 0)};
    const auto gather = [](std::uint64_t comp, std::uint64_t dst) {
        return tld4(kTex2D, comp, {{16, dst}, {24, 4}, {64, dst + 2}});
    };
    run_case({.name = "tld4 of each component, constants, zero and with offsets",
              .words = {gather(0, 8), gather(1, 12), gather(2, 16), gather(3, 20), gather(0, 24),
                        tld4(kTex2D, 0, {{16, 28}, {24, 4}, {32, 6}, {64, 30}, {76, 1}})},
              .inputs =
                  [](Lane& l, std::uint32_t lane) {
                      int_inputs(l, lane);
                      // Between texels x and x + 1, y and y + 1.
                      const std::int32_t x = lane_x(lane, 6), y = lane_x(lane / 6, 4);
                      l.r[4] = bits(float(x + 1) / 5.0f);
                      l.r[5] = bits(float(y + 1) / 3.0f);
                      l.r[1] = std::uint32_t(x);
                      l.r[2] = std::uint32_t(y);
                      // Offsets -2 to 2 in x and -1 to 1 in y, 6 bits each at 8-bit steps.
                      const std::int32_t ox = std::int32_t(lane % 5) - 2, oy = std::int32_t(lane / 5 % 3) - 1;
                      l.r[6] = std::uint32_t(ox & 0x3f) | std::uint32_t(oy & 0x3f) << 8;
                  },
              .reference =
                  [&](Lane& l) {
                      // The footprint in the order (x, y + 1), (x + 1, y + 1), (x + 1, y), (x, y).
                      const auto footprint = [&](std::int32_t x, std::int32_t y, unsigned source) {
                          const std::array<std::array<std::uint32_t, 4>, 4> texels = {
                              texture.clamped(x, y + 1), texture.clamped(x + 1, y + 1), texture.clamped(x + 1, y),
                              texture.clamped(x, y)};
                          std::array<std::uint32_t, 4> r{};
                          for (unsigned k = 0; k < 4; ++k) r[k] = swizzle_source(texels[k], source);
                          return r;
                      };
                      const std::int32_t x = s32(l.r[1]), y = s32(l.r[2]);
                      const std::int32_t ox = std::int32_t(l.r[6] << 26) >> 26, oy = std::int32_t(l.r[6] << 18) >> 26;
                      const std::array<std::array<std::uint32_t, 4>, 6> results = {
                          footprint(x, y, 2), footprint(x, y, 5), footprint(x, y, 6), footprint(x, y, 7), footprint(x, y, 0),
                          footprint(x + ox, y + oy, 4)};
                      for (unsigned k = 0; k < 6; ++k)
                          for (unsigned c = 0; c < 4; ++c) l.r[8 + 4 * k + c] = results[k][c];
                  },
              .bindings = texture_bindings(texture, swizzles)});
}

// A layered texture with two levels: samples clamp the layer (the low 16 bits
// of its register) to the layers, fetches outside the layers or the level read
// zero.
TEST(TranslateExecution, TextureLayers) {
    NEED_VULKAN();
    const Texture texture = make_texture({VK_IMAGE_VIEW_TYPE_2D_ARRAY, 4, 3, 1, 3, 2});
    static constexpr std::uint32_t kLayer[] = {0, 1, 2, 3, 0xffff};
    run_case({.name = "tex at level 0 and 1, tld at level 0 and by register of a 2d array",
              .words = {tex(kTexArray2D, kLodZero, {{16, 8}, {24, 4}, {64, 10}}),
                        tex(kTexArray2D, kLodLevel, {{16, 12}, {24, 4}, {32, 7}, {64, 14}}),
                        tld(kTexArray2D, kLodZero, {{16, 16}, {24, 0}, {64, 18}}),
                        tld(kTexArray2D, kLodLevel, {{16, 20}, {24, 0}, {32, 3}, {64, 22}})},
              .inputs =
                  [](Lane& l, std::uint32_t lane) {
                      int_inputs(l, lane);
                      const std::int32_t x = lane_x(lane, 6), y = lane_x(lane / 6, 4);
                      l.r[4] = kLayer[lane % 5] | lane << 16;
                      l.r[5] = bits((float(x) + 0.5f) / 4.0f);
                      l.r[6] = bits((float(y) + 0.5f) / 3.0f);
                      l.r[7] = bits(1.0f);
                      l.r[0] = kLayer[(lane + 2) % 5] | (lane * 7) << 16;
                      l.r[1] = std::uint32_t(x);
                      l.r[2] = std::uint32_t(y);
                      l.r[3] = 1;  // one level in every lane (see TextureLevels)
                  },
              .reference =
                  [&](Lane& l) {
                      const std::int64_t x = s32(l.r[1]), y = s32(l.r[2]);
                      const std::int64_t sampled_layer = l.r[4] & 0xffff, fetched_layer = l.r[0] & 0xffff;
                      // Level 1 is 2 x 1: the same coordinates fall on texel x / 2 (rounded down from the centre).
                      const std::array<std::array<std::uint32_t, 4>, 4> results = {
                          texture.clamped(x, y, sampled_layer), texture.clamped(x < 0 ? -1 : x / 2, 0, sampled_layer, 1),
                          texture.fetched(x, y, fetched_layer), texture.fetched(x, y, fetched_layer, l.r[3])};
                      for (unsigned k = 0; k < 4; ++k)
                          for (unsigned c = 0; c < 4; ++c) l.r[8 + 4 * k + c] = results[k][c];
                  },
              .bindings = texture_bindings(texture, {kIdentity, kIdentity, kIdentity, kIdentity})});
}

// Three levels of a 6 x 4 texture: fetches test their bounds against the
// level's size, samples read the level (given, or chosen by gradients of one
// texel of the level), and queries give its size and the level count. The software driver answers a size query whose level differs
// between the lanes of one of its SIMD batches with the level of the batch's
// first lane, so all lanes of a run use one level.
TEST(TranslateExecution, TextureLevels) {
    NEED_VULKAN();
    const Texture texture = make_texture({VK_IMAGE_VIEW_TYPE_2D, 6, 4, 1, 1, 3});
    for (std::uint32_t level = 0; level < 3; ++level)
        run_case({.name = "tld, txq, tex and txd at a level",
                  .words = {tld(kTex2D, kLodLevel, {{16, 8}, {24, 1}, {32, 3}, {64, 10}}),
                            w(0xb6f, {{16, 12}, {24, 3}, {40, 0xc}, {64, 14}, {72, 15}}),
                            tex(kTex2D, kLodLevel, {{16, 16}, {24, 4}, {32, 6}, {64, 18}}),
                            txd(kTex2D, {{16, 20}, {24, 4}, {32, 24}, {64, 22}})},
                  .inputs =
                      [level](Lane& l, std::uint32_t lane) {
                          int_inputs(l, lane);
                          const std::int32_t x = lane_x(lane, 8), y = lane_x(lane / 8 + lane, 6);
                          l.r[1] = std::uint32_t(x);
                          l.r[2] = std::uint32_t(y);
                          l.r[3] = level;
                          l.r[4] = bits((float(x) + 0.5f) / float(6 >> level));
                          l.r[5] = bits((float(y) + 0.5f) / float(4 >> level));
                          l.r[6] = bits(float(level));
                          // Gradients: d/dx (r24, r26), d/dy (r25, r27).
                          l.r[24] = bits(float(1 << level) / 6.0f);
                          l.r[25] = l.r[26] = 0;
                          l.r[27] = bits(float(1 << level) / 4.0f);
                      },
                  .reference =
                      [&texture, level](Lane& l) {
                          const std::int64_t x = s32(l.r[1]), y = s32(l.r[2]);
                          const std::array<std::array<std::uint32_t, 4>, 4> results = {
                              texture.fetched(x, y, 0, level), std::array<std::uint32_t, 4>{6u >> level, 4u >> level, 1, 3},
                              texture.clamped(x, y, 0, level), texture.clamped(x, y, 0, level)};
                          for (unsigned k = 0; k < 4; ++k)
                              for (unsigned c = 0; c < 4; ++c) l.r[8 + 4 * k + c] = results[k][c];
                      },
                  .bindings = texture_bindings(texture, {kIdentity, kIdentity, kIdentity, kIdentity})});
}

// A 4 x 3 x 2 volume: samples, fetches, and the query of a texture the
// options name three-dimensional.
TEST(TranslateExecution, TextureVolumes) {
    NEED_VULKAN();
    const Texture texture = make_texture({VK_IMAGE_VIEW_TYPE_3D, 4, 3, 2});
    TranslateOptions options;
    options.texture_types = {{2, Coded<TexDim>{TexDim::D3, 2}}};
    run_case({.name = "tex, tld and txq of a 3d texture",
              .words = {tex(kTex3D, kLodZero, {{16, 8}, {24, 4}, {64, 10}}), tld(kTex3D, kLodZero, {{16, 12}, {24, 1}, {64, 14}}),
                        w(0xb6f, {{16, 16}, {24, 7}, {40, 0xc}, {64, 18}, {72, 15}})},
              .inputs =
                  [](Lane& l, std::uint32_t lane) {
                      int_inputs(l, lane);
                      const std::int32_t x = lane_x(lane, 6), y = lane_x(lane / 6, 5), z = lane_x(lane + lane / 4, 4);
                      l.r[1] = std::uint32_t(x);
                      l.r[2] = std::uint32_t(y);
                      l.r[3] = std::uint32_t(z);
                      l.r[4] = bits((float(x) + 0.5f) / 4.0f);
                      l.r[5] = bits((float(y) + 0.5f) / 3.0f);
                      l.r[6] = bits((float(z) + 0.5f) / 2.0f);
                      l.r[7] = 0;
                  },
              .reference =
                  [&](Lane& l) {
                      const std::int64_t x = s32(l.r[1]), y = s32(l.r[2]), z = s32(l.r[3]);
                      const std::array<std::array<std::uint32_t, 4>, 3> results = {
                          texture.clamped(x, y, z), texture.fetched(x, y, z), std::array<std::uint32_t, 4>{4, 3, 2, 1}};
                      for (unsigned k = 0; k < 3; ++k)
                          for (unsigned c = 0; c < 4; ++c) l.r[8 + 4 * k + c] = results[k][c];
                  },
              .options = options,
              .bindings = texture_bindings(texture, {kIdentity, kIdentity, kIdentity})});
}

// Depth compare on a 5 x 3 depth texture whose texel (x, y) holds
// (1 + x + 5y) / 16: the comparison sampler passes a texel when the reference
// is less than it, giving 1.0, else 0.0. A sample writes its one value to
// every enabled destination; a gather gives the four texels' results.
TEST(TranslateExecution, TextureDepthCompare) {
    NEED_VULKAN();
    GpuImage& image = harness()->image(5, 3, VK_FORMAT_D32_SFLOAT, 4, VK_IMAGE_USAGE_SAMPLED_BIT);
    const auto depth = [](std::int64_t x, std::int64_t y) {
        return float(1 + std::clamp<std::int64_t>(x, 0, 4) + 5 * std::clamp<std::int64_t>(y, 0, 2)) / 16.0f;
    };
    std::vector<float> texels;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) texels.push_back(depth(x, y));
    harness()->upload(image, texels.data());
    const auto passes = [](float reference, float texel) { return reference < texel ? bits(1.0f) : 0u; };
    run_case({.name = "tex with a reference at level 0, tld4 with a reference",
              .words = {tex(kTex2D, kLodZero, {{16, 8}, {24, 4}, {32, 6}, {64, 10}, {78, 1}, {72, 0b1011}}),
                        tld4(kTex2D, 0, {{16, 12}, {24, 1}, {32, 7}, {64, 14}, {78, 1}})},
              .inputs =
                  [&](Lane& l, std::uint32_t lane) {
                      int_inputs(l, lane);
                      const std::int32_t x = lane_x(lane, 7), y = lane_x(lane / 7, 5);
                      // Texel centres for the sample, texel corners for the gather.
                      l.r[4] = bits((float(x) + 0.5f) / 5.0f);
                      l.r[5] = bits((float(y) + 0.5f) / 3.0f);
                      l.r[1] = bits(float(x + 1) / 5.0f);
                      l.r[2] = bits(float(y + 1) / 3.0f);
                      // References below, at and above the texels.
                      l.r[6] = bits(depth(x, y) + float(int(lane % 3) - 1) / 32.0f);
                      l.r[7] = bits(float(lane % 17) / 16.0f);
                      l.r[3] = std::uint32_t(x);
                      l.r[0] = std::uint32_t(y);
                  },
              .reference =
                  [&](Lane& l) {
                      const std::int64_t x = s32(l.r[3]), y = s32(l.r[0]);
                      const std::uint32_t sampled = passes(std::bit_cast<float>(l.r[6]), depth(x, y));
                      l.r[8] = l.r[9] = l.r[10] = sampled;
                      const float reference = std::bit_cast<float>(l.r[7]);
                      l.r[12] = passes(reference, depth(x, y + 1));
                      l.r[13] = passes(reference, depth(x + 1, y + 1));
                      l.r[14] = passes(reference, depth(x + 1, y));
                      l.r[15] = passes(reference, depth(x, y));
                  },
              .bindings = {{32, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, nullptr, &image},
                           {33, VK_DESCRIPTOR_TYPE_SAMPLER, nullptr, nullptr, true},
                           {34, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, nullptr, &image},
                           {35, VK_DESCRIPTOR_TYPE_SAMPLER, nullptr, nullptr, true}}});
}

}  // namespace
}  // namespace vantorel::gpu
