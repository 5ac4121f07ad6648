// Resource methods: constant-buffer loads and bindings, inline-to-memory
// transfers, and the clear, copy and compute-launch records built from the
// registers. Nothing here touches memory: writes leave through a `MemorySink`, and
// what the model cannot apply becomes an `Unapplied` record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <variant>
#include <vector>

#include "common/debug_text.hpp"
#include "gpu/draw.hpp"

namespace vantorel::gpu {

struct GpuEvent;

// The semaphore release at the end of an inline-to-memory transfer.
struct Release {
    std::uint64_t addr = 0;
    std::uint64_t payload = 0;
    std::optional<std::uint8_t> reduction;
    bool is_signed = false;  // printed as `signed`
    bool wide = false;
    bool timestamp = false;
};

struct I2mBlockLinear {
    std::uint64_t address = 0, bytes = 0;
};
struct I2mLinePacking {
    std::uint64_t address = 0;
    std::uint32_t line_length = 0, line_count = 0;
};
struct CbufLoadPastSize {
    std::uint64_t address = 0;
    std::uint32_t offset = 0, size = 0;
};
struct UnappliedMethod {
    std::uint32_t method = 0, value = 0;
};

// A method the model recognises but cannot apply.
using Unapplied = std::variant<I2mBlockLinear, I2mLinePacking, CbufLoadPastSize, UnappliedMethod>;

struct Clear {
    std::uint32_t layer = 0;
    std::optional<std::tuple<Surface, std::array<std::uint32_t, 4>, std::uint8_t>> color;
    std::optional<std::tuple<Surface, std::optional<std::uint32_t>, std::optional<std::uint8_t>>> depth;
    std::optional<std::array<std::uint32_t, 4>> scissor;
};

struct BlockDst {
    std::uint32_t width = 0, height = 0, depth = 0, layer = 0, x = 0, y = 0;
    std::uint32_t gob_height_log2 = 0, gob_depth_log2 = 0;
};

struct Copy {
    std::uint64_t src = 0, dst = 0;
    std::uint32_t pitch_in = 0, pitch_out = 0, line_length = 0, line_count = 0;
    std::optional<BlockDst> dst_block;
};

enum class LaunchKind : std::uint8_t { Schedule, Reload, Dependence };

struct ComputeLaunch {
    LaunchKind kind = LaunchKind::Schedule;
    std::int32_t dependence = 0;  // for `Dependence`
};

// The payload of a compute-launch event.
struct Compute {
    ComputeLaunch launch;
    Pool headers, samplers;
    SamplerBinding sampler_binding{};
    std::uint64_t qmd_address = 0;
};

enum class TransferMode : std::uint8_t { Consume, Write, Idle };

struct InlineTransfer {
    std::optional<Release> release;
    std::uint64_t destination = 0, line_length = 0, pitch = 0, total = 0, consumed = 0;
    TransferMode mode = TransferMode::Idle;
};

struct ResourceState {
    std::array<CbufGroup, 5> cbufs{};
    std::uint32_t load_offset = 0;
    std::vector<Unapplied> unapplied;  // drained after every method write
    std::vector<Release> releases;     // drained likewise
    InlineTransfer transfer;
};

// The words of one subchannel's register block, by method byte address; 0 past it.
struct RegisterReader {
    std::span<const std::uint32_t> block;
    std::uint32_t read(std::uint32_t method) const {
        return method / 4 < block.size() ? block[method / 4] : 0;
    }
};

// Memory writes as events of the segment being run.
struct MemorySink {
    std::vector<GpuEvent>* events;
    void write(std::uint64_t address, std::span<const std::uint8_t> bytes) const;
};

void apply_resource_method(ResourceState& state, std::uint32_t method, std::uint32_t value,
                           const RegisterReader& registers, const MemorySink& memory);

Clear build_clear(const CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t value);
Copy build_copy(const RegisterReader& registers, std::uint32_t value);
Compute compute_event(const RegisterReader& registers, ComputeLaunch launch, std::uint64_t qmd_address);

void debug(DebugText& out, const Release& value);
void debug(DebugText& out, const Unapplied& value);
void debug(DebugText& out, const Clear& value);
void debug(DebugText& out, const BlockDst& value);
void debug(DebugText& out, const Copy& value);
void debug(DebugText& out, const ComputeLaunch& value);
void debug(DebugText& out, const Compute& value);

}  // namespace vantorel::gpu
