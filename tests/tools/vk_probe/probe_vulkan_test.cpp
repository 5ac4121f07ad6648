// The probe's Vulkan toolkit on the newer software driver: whole pipelines,
// linked pieces and shader-object pairs draw the same pixels; targets and their
// bytes; and no object outlives a failure (the validation layer's object tracker
// reports every object still alive when the device goes).
#include <gtest/gtest.h>

#include <cstring>

#include "newer_driver.hpp"
#include "tools/vk_probe/device.hpp"
#include "tools/vk_probe/modules.hpp"
#include "tools/vk_probe/results.hpp"
#include "tools/vk_probe/toolkit.hpp"
#include "tools/vk_probe/vertex_input.hpp"

// Leaks are checked, apart from what the validation layer and the driver keep.
extern "C" const char* __lsan_default_suppressions() { return vantorel::testing::kValidationLayerLeaks; }

namespace {

using namespace vantorel::tools::vk_probe;
namespace gpu = vantorel::gpu;
using vantorel::Result;

constexpr std::string_view kVertex =
    "@vertex fn main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {\n"
    "  let uv = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));\n"
    "  return vec4<f32>(uv * 2.0 - 1.0, 0.5, 1.0);\n"
    "}\n";
constexpr std::string_view kConstantColour = "@fragment fn main() -> @location(0) vec4<f32> { return vec4<f32>(0.25, 0.5, 0.75, 1.0); }\n";
// Writes only location 2, so with three targets the test expects targets 0 and 1 to keep their
// cleared zeros.
constexpr std::string_view kTarget2Only = "@fragment fn main() -> @location(2) vec4<f32> { return vec4<f32>(0.25, 0.5, 0.75, 1.0); }\n";
// Writes no outputs and is drawn with zero targets, so the bytes read back are empty.
constexpr std::string_view kNoTargets = "@fragment fn main() {}\n";
constexpr float kColour[4] = {0.25f, 0.5f, 0.75f, 1.0f};

class ProbeVulkan : public ::testing::Test {
protected:
    // use_newer_driver returns an empty string on success and otherwise the reason. ASSERT_EQ
    // prints that reason when the suite cannot start.
    static void SetUpTestSuite() {
        const std::string why_not = vantorel::testing::use_newer_driver();
        ASSERT_EQ(why_not, "");
    }

    // On a build failure this records a non-fatal failure and returns a default SpirvModule
    // instead of aborting. The test goes on and fails again at a later step.
    static SpirvModule module(std::string_view text, gpu::Stage stage) {
        auto built = build_fixed_module(text, stage, "main");
        EXPECT_TRUE(built) << built.error().message;
        return built ? std::move(*built) : SpirvModule{};
    }

    // Members are destroyed in reverse order, so the pipeline layout goes before the two set
    // layouts it was made from.
    struct Layouts {
        Owned<VkDescriptorSetLayout> set0, set1;
        Owned<VkPipelineLayout> layout;
    };
    // Both set layouts are built with no module and so have no bindings. Each create is
    // dereferenced without a check, so these creates must succeed. independent is true only for
    // the library path in linked; whole and shader_objects pass false.
    static Layouts layouts(const ProbeDevice& device, bool independent) {
        Layouts l;
        l.set0 = std::move(*create_set_layout(device, nullptr));
        l.set1 = std::move(*create_set_layout(device, nullptr));
        l.layout = std::move(*create_pipeline_layout(device, l.set0.get(), l.set1.get(), independent));
        return l;
    }

    // Builds one complete pipeline from both modules with `targets` colour targets, then draws and
    // reads them back. The tests expect targets * kTargetBytes bytes, laid out target after
    // target. A failed create comes back as an error whose text starts with "pipeline".
    static Result<std::vector<std::uint8_t>> whole(const ProbeDevice& device, const SpirvModule& vertex, const SpirvModule& fragment,
                                                   std::uint32_t targets) {
        // l stays alive until the return, so its layout outlives both the pipeline and the draw
        // that use it.
        const Layouts l = layouts(device, false);
        PieceRequest request;
        request.modules = {&vertex, &fragment};
        request.layout = l.layout.get();
        request.targets = targets;
        auto pipeline = create_pipeline_piece(device, request);
        if (!pipeline) return vantorel::fail(vk_error_text("pipeline", pipeline.error()));
        return draw_and_read(device, DrawInput{pipeline->get()}, l.layout.get(), std::nullopt, targets, std::nullopt);
    }

    // The four library pieces and their link.
    static Result<std::vector<std::uint8_t>> linked(const ProbeDevice& device, const SpirvModule& vertex,
                                                    const SpirvModule& fragment, bool optimise) {
        // Library pieces use a layout made with independent set layouts (true), unlike the whole
        // pipeline.
        const Layouts l = layouts(device, true);
        auto cache = create_pipeline_cache(device);
        if (!cache) return tl::unexpected(cache.error());
        // Only the pre-rasterization and fragment-shader pieces carry a module. The vertex-input
        // interface piece has neither a module nor targets. The output interface piece has one
        // target, to match the single target that is drawn.
        const struct {
            VkGraphicsPipelineLibraryFlagsEXT parts;
            const SpirvModule* module;
            std::uint32_t targets;
        } pieces[] = {
            {VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT, nullptr, 0},
            {VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT, &vertex, 1},
            {VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT, &fragment, 1},
            {VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT, nullptr, 1},
        };
        // made owns every piece until the function returns, so the raw handles stay valid through
        // the link and the draw. On an early return, the pieces already made are destroyed here.
        // NothingOutlivesAFailure relies on this.
        std::vector<Owned<VkPipeline>> made;
        std::array<VkPipeline, 4> handles{};
        // Each iteration is one vkCreateGraphicsPipelines call, in table order. The failure hook
        // counts on that order when it aims at a given piece.
        for (std::size_t i = 0; i < 4; ++i) {
            PieceRequest request;
            request.library = true;
            request.parts = pieces[i].parts;
            if (pieces[i].module) request.modules = {pieces[i].module};
            request.layout = l.layout.get();
            request.targets = pieces[i].targets;
            request.flags = kLibraryFlags;
            // All four pieces and the link share this one cache.
            request.cache = cache->get();
            auto piece = create_pipeline_piece(device, request);
            if (!piece) return vantorel::fail(vk_error_text("piece", piece.error()));
            handles[i] = piece->get();
            made.push_back(std::move(*piece));
        }
        // optimise chooses between the link-time-optimised link and the fast link; both must give
        // the same bytes as the whole pipeline.
        auto link = link_pieces(device, handles, l.layout.get(), optimise, cache->get());
        if (!link) return vantorel::fail(vk_error_text("link", link.error()));
        return draw_and_read(device, DrawInput{link->get()}, l.layout.get(), std::nullopt, 1, std::nullopt);
    }

    // Draws with no pipeline (VK_NULL_HANDLE) and the two unlinked shader objects. It makes no
    // vkCreateGraphicsPipelines call, so the failure hook never counts it.
    static Result<std::vector<std::uint8_t>> shader_objects(const ProbeDevice& device, const SpirvModule& vertex,
                                                            const SpirvModule& fragment) {
        const Layouts l = layouts(device, false);
        auto pair = create_shader_pair(device, vertex, fragment, "main", {l.set0.get(), l.set1.get()});
        if (!pair) return vantorel::fail(vk_error_text("shader objects", pair.error()));
        return draw_and_read(device, DrawInput{VK_NULL_HANDLE, pair->vertex.get(), pair->fragment.get()}, l.layout.get(),
                             std::nullopt, 1, std::nullopt);
    }
};

// Counts the pixels of target `target` whose 16 bytes equal kColour. Targets lie back to back at
// kTargetBytes each, so bytes must hold at least (target + 1) * kTargetBytes. The tests expect
// 4096 matches, which means every pixel of a kTargetBytes / 16 pixel target.
std::size_t pixels_of_colour(const std::vector<std::uint8_t>& bytes, std::size_t target) {
    std::size_t equal = 0;
    for (std::size_t p = 0; p < kTargetBytes / 16; ++p)
        equal += std::memcmp(bytes.data() + target * kTargetBytes + p * 16, kColour, 16) == 0;
    return equal;
}

TEST_F(ProbeVulkan, WholePiecesLinksAndShaderObjectsDrawTheSameBytes) {
    auto device = open_probe_device(false);
    ASSERT_TRUE(device) << device.error().message;
    // This driver is expected to report legacy vertex attributes. VertexInputReadings clears the
    // flag by hand to reach the other branch.
    EXPECT_TRUE(device->legacy_vertex_attributes);
    const SpirvModule vertex = module(kVertex, gpu::Stage::Vertex);
    const SpirvModule fragment = module(kConstantColour, gpu::Stage::Pixel);

    // The whole pipeline gives the reference bytes. Every linked and shader-object draw must equal
    // it exactly, not only in colour.
    auto reference = whole(*device, vertex, fragment, 1);
    ASSERT_TRUE(reference) << reference.error().message;
    ASSERT_EQ(reference->size(), kTargetBytes);
    EXPECT_EQ(pixels_of_colour(*reference, 0), 4096u);

    for (bool optimise : {false, true}) {
        auto bytes = linked(*device, vertex, fragment, optimise);
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_EQ(*bytes, *reference) << (optimise ? "link-time optimisation" : "fast link");
    }
    auto objects = shader_objects(*device, vertex, fragment);
    ASSERT_TRUE(objects) << objects.error().message;
    EXPECT_EQ(*objects, *reference);
}

TEST_F(ProbeVulkan, TargetsAndEmptyLayouts) {
    auto device = open_probe_device(false);
    ASSERT_TRUE(device) << device.error().message;
    const SpirvModule vertex = module(kVertex, gpu::Stage::Vertex);

    auto three = whole(*device, vertex, module(kTarget2Only, gpu::Stage::Pixel), 3);
    ASSERT_TRUE(three) << three.error().message;
    ASSERT_EQ(three->size(), 3 * kTargetBytes);
    EXPECT_EQ(pixels_of_colour(*three, 2), 4096u);
    // The first two targets must be all zero bytes, because the shader writes location 2 only.
    const std::vector<std::uint8_t> zeros(2 * kTargetBytes, 0);
    EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), three->begin())) << "targets 0 and 1 stay cleared";

    // Zero targets must still draw and must read back an empty vector.
    auto none = whole(*device, vertex, module(kNoTargets, gpu::Stage::Pixel), 0);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->empty());

    // kVertex declares no bindings. A set layout built from it and one built from no module must
    // both succeed.
    EXPECT_TRUE(vertex.bindings.empty());
    EXPECT_TRUE(create_set_layout(*device, &vertex));
    EXPECT_TRUE(create_set_layout(*device, nullptr));
}

TEST_F(ProbeVulkan, VertexInputReadings) {
    // kVertexAttribute is read unchanged, a different set of words counts as the integers
    // converted to floats, and all zeros matches neither reading.
    EXPECT_EQ(vertex_input_reading(kVertexAttribute), "the bits as they are");
    EXPECT_EQ(vertex_input_reading({0x4E7E0000, 0x40E00000, 0x4E809220, 0x4F800000}), "the integers converted to floats");
    EXPECT_EQ(vertex_input_reading({0, 0, 0, 0}), "neither the bits nor the integers converted");

    auto device = open_probe_device(false);
    ASSERT_TRUE(device) << device.error().message;
    // The flag is cleared on the opened device. run_vertex_input_part then prints the skip line
    // and returns no failure (nullopt) instead of drawing.
    device->legacy_vertex_attributes = false;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_vertex_input_part(*device), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "vertex-input attribute [3f800000, 00000007, 40490fdb, ffffffff] not read: R32G32B32A32_UINT as vec4<f32> is "
              "undefined without legacy vertex attributes (legacy vertex attributes false)\n");
}

// vkCreateGraphicsPipelines failing on its k-th call.
struct FailingPipelines {
    // real holds the device's own entry point, saved before the swap. calls counts the calls since
    // the last reset. Because ++calls is at least 1, a fail_at of 0 never matches and disables
    // failing.
    static inline PFN_vkCreateGraphicsPipelines real = nullptr;
    static inline int calls = 0;
    static inline int fail_at = 0;
    static VKAPI_ATTR VkResult VKAPI_CALL create(VkDevice device, VkPipelineCache cache, uint32_t count,
                                                 const VkGraphicsPipelineCreateInfo* infos, const VkAllocationCallbacks* allocator,
                                                 VkPipeline* pipelines) {
        // The k-th call creates nothing: it sets every output handle to VK_NULL_HANDLE and returns
        // out-of-device-memory without calling real, so no object exists for the caller to free.
        if (++calls == fail_at) {
            for (uint32_t i = 0; i < count; ++i) pipelines[i] = VK_NULL_HANDLE;
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        return real(device, cache, count, infos, allocator, pipelines);
    }
};

TEST_F(ProbeVulkan, NothingOutlivesAFailure) {
    vantorel::testing::use_validation_settings();
    // The object tracker reports objects still alive at device destruction as validation errors.
    // This count is the baseline for both checks below.
    const std::uint32_t errors_before = validation_counters().errors.load();
    {
        auto device = open_probe_device(true);
        ASSERT_TRUE(device) << device.error().message;
        const SpirvModule vertex = module(kVertex, gpu::Stage::Vertex);
        const SpirvModule fragment = module(kConstantColour, gpu::Stage::Pixel);
        FailingPipelines::real = device->vk.vkCreateGraphicsPipelines;
        device->vk.vkCreateGraphicsPipelines = FailingPipelines::create;
        // One whole pipeline, then four pieces and a link, twice: 11 calls.
        for (int k = 1; k <= 12; ++k) {
            // Each round resets the count, so k picks one call out of the 11 made by whole and the
            // two linked runs. k = 1 fails the whole pipeline, 2 to 6 fail the first linked run's
            // pieces or link, and 7 to 11 fail the second linked run's. k = 12 is past the last
            // call, so all three must succeed.
            FailingPipelines::calls = 0;
            FailingPipelines::fail_at = k;
            auto drawn = whole(*device, vertex, fragment, 1);
            // Each step runs only if the earlier ones succeeded, so every round stops at its
            // single failure.
            if (drawn) drawn = linked(*device, vertex, fragment, false);
            if (drawn) drawn = linked(*device, vertex, fragment, true);
            EXPECT_EQ(bool(drawn), k == 12) << k << ": " << (drawn ? "" : drawn.error().message);
        }
        FailingPipelines::calls = 0;
        // Failing the first create gives an error whose text begins with "pipeline", followed by
        // the out-of-device-memory message.
        FailingPipelines::fail_at = 1;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(run_vertex_input_part(*device), "pipeline: A device memory allocation has failed");
        // With failing off, the same part must draw and print the unchanged-bits reading with
        // legacy vertex attributes on.
        FailingPipelines::fail_at = 0;
        EXPECT_EQ(run_vertex_input_part(*device), std::nullopt);
        EXPECT_NE(::testing::internal::GetCapturedStdout().find("(the bits as they are; legacy vertex attributes true)"),
                  std::string::npos);
        // No validation error may occur while the device is alive, including during the failed
        // rounds.
        EXPECT_EQ(validation_counters().errors.load(), errors_before) << "an error before the device went";
    }
    // The device has been destroyed at the end of the scope. Any object left over from a failed
    // round would raise the count here.
    EXPECT_EQ(validation_counters().errors.load(), errors_before) << "objects left alive at the device's destruction";
}

TEST_F(ProbeVulkan, TheObjectTrackerSeesALeak) {
    vantorel::testing::use_validation_settings();
    const std::uint32_t errors_before = validation_counters().errors.load();
    {
        auto device = open_probe_device(true);
        ASSERT_TRUE(device) << device.error().message;
        auto layout = create_set_layout(*device, nullptr);
        ASSERT_TRUE(layout);
        layout->release();
    }
    EXPECT_GT(validation_counters().errors.load(), errors_before);
}

}  // namespace
