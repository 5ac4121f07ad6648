// Translated compute programs run on the software Vulkan driver: every register
// and predicate of the module is loaded from a per-lane input buffer before the
// first instruction and stored to an output buffer before each return; the
// results of each lane are compared with the instructions' meaning computed by
// the test. Without a Vulkan 1.3 device the tests skip with the reason.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "instruction_test.hpp"
#include "vulkan_harness.hpp"

namespace vantorel::gpu::execution {

using testing::GpuBinding;
using testing::GpuBuffer;
using testing::GpuImage;
using testing::GpuImageShape;
using testing::VulkanHarness;

// The one harness of the program, or null when there is no device.
VulkanHarness* harness();

#define NEED_VULKAN() \
    if (!::vantorel::gpu::execution::harness()) GTEST_SKIP() << "needs a Vulkan 1.3 device (scripts/setup unpacks one into target/mesa)"

inline constexpr std::uint32_t kLanes = 32;

// The registers of one lane; p[7] is PT.
struct Lane {
    std::array<std::uint32_t, 32> r{};
    std::array<bool, 8> p{};
    std::array<std::uint32_t, 24> ur{};
    std::array<bool, 8> up{};
};

// The words of constant buffer 0, bound whenever a module reads it: word k
// holds (k + 1) * 0x9e3779b1.
constexpr std::uint32_t cb0_word(std::uint32_t k) { return (k + 1) * 0x9e3779b1u; }

using Inputs = std::function<void(Lane&, std::uint32_t lane)>;
using Reference = std::function<void(Lane&)>;

struct ExecCase {
    const char* name;
    std::vector<SassWord> words;
    Inputs inputs = {};
    // The lane's registers after the words; none leaves them as they were.
    Reference reference = {};
    // Registers compared within this many units in the last place as floats.
    std::set<unsigned> ulp_registers = {};
    std::uint32_t ulps = 0;
    // Float results: any NaN matches any NaN.
    bool floats = false;
    // Instructions across lanes: the reference sees every lane and the
    // driver's subgroup size, and replaces `reference`.
    std::function<void(std::vector<Lane>&, std::uint32_t)> warp = {};
    // Translation options; the workgroup is always 32 lanes wide.
    TranslateOptions options = {};
    // Resources beside the lane buffers and constant buffer 0, by binding.
    std::vector<GpuBinding> bindings = {};
    // Registers whose values depend on the order in which lanes ran: not
    // compared lane by lane; `check` sees them.
    std::set<unsigned> unordered = {};
    // Called after the comparison with the inputs and outputs of every lane.
    std::function<void(const std::vector<Lane>& inputs, const std::vector<Lane>& outputs)> check = {};
};

// Values that find the edges of integer instructions.
inline constexpr std::uint32_t kIntPool[] = {0,          1,          2,          3,          7,          31,         32,
                                             33,         63,         64,         0x7f,       0x80,       0xff,       0x7fff,
                                             0x8000,     0xffff,     0x12345678, 0x80000000, 0x7fffffff, 0xffffffff, 0xfffffffe,
                                             0xdeadbeef, 0x00010000, 0xf0f0f0f0, 0x0f0f0f0f, 0xaaaaaaaa, 0x55555555, 0x80000001,
                                             100,        0xc0000000, 0x40000000, 0x9abcdef0};
inline constexpr std::uint32_t kPoolSize = std::size(kIntPool);

// Every register from the pool, mixed per lane and register.
void int_inputs(Lane& l, std::uint32_t lane);

void run_case(const ExecCase& c);
void run_cases(const std::vector<ExecCase>& cases);

}  // namespace vantorel::gpu::execution
