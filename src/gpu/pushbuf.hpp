// The command processor and its front end, the push-buffer parser: a queue of
// GPFIFO segments, parsed into single method writes. A semaphore acquire that does
// not hold keeps the queue waiting for the next run.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "gpu/gpu_event.hpp"
#include "gpu/memory_reader.hpp"
#include "gpu/mme.hpp"
#include "gpu/resources.hpp"

namespace vantorel::gpu {

inline constexpr std::size_t kSubchannels = 8;
inline constexpr std::size_t kBlockWords = 0x1000;  // register words of one subchannel

enum class MethodMode : std::uint8_t { Incrementing = 1, NonIncrementing = 3, IncrementOnce = 5 };

struct PendingMethod {
    std::uint8_t subchannel = 0;
    MethodMode mode = MethodMode::Incrementing;
    std::uint32_t method = 0;     // dword index, 0-0xFFF
    std::uint32_t remaining = 0;  // never 0 while pending
};

struct PendingMacroCall {
    std::uint8_t subchannel = 0;
    std::uint64_t macro = 0;
};

struct Segment {
    std::vector<std::uint32_t> words;
    std::size_t position = 0;
};

// Acquire modes: 0 equal, 1 wrapping difference not negative, 2 unsigned
// greater-or-equal, 3 AND not zero.
struct SemaphoreAcquire {
    std::uint64_t address = 0, payload = 0;
    std::uint8_t mode = 0;
    std::uint8_t width = 4;
};

struct CommandProcessor {
    std::optional<PendingMethod> pending_method;
    std::optional<PendingMacroCall> pending_call;
    MethodContext context;
    ResourceState resources_3d;
    std::array<std::uint32_t, 64> host{};
    std::vector<std::uint32_t> registers = std::vector<std::uint32_t>(kSubchannels * kBlockWords);
    std::vector<std::uint32_t> shadow = std::vector<std::uint32_t>(kSubchannels * kBlockWords);
    std::vector<std::uint32_t> macro_parameters;
    std::deque<Segment> queue;
    std::optional<std::vector<MethodRecord>> trace;
    std::optional<SemaphoreAcquire> pending_acquire;
    std::array<std::uint32_t, kSubchannels> classes{};
    std::unique_ptr<MacroEngine> engine;  // out of place while a macro runs
    std::map<std::uint8_t, ResourceState> subchannel_resources;
    std::array<std::uint32_t, kSubchannels> instances{};

    std::span<const std::uint32_t> block(std::uint8_t subchannel) const {
        return std::span(registers).subspan(subchannel * kBlockWords, kBlockWords);
    }
};

CommandProcessor new_command_processor();

// Runs one GPFIFO entry's words with a reader that reads nothing.
std::vector<GpuEvent> queue_gpfifo_entry(CommandProcessor& processor, std::span<const std::uint32_t> words);

// Consumes the queue; returns the events in the order they arose.
std::vector<GpuEvent> run_push_buffer(CommandProcessor& processor, MemoryReader& reader);

// Whether an acquire holds for the value read at its address.
bool acquire_holds(const SemaphoreAcquire& acquire, std::uint64_t value);

}  // namespace vantorel::gpu
