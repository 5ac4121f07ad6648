// Method writes: class bindings, host words, the register file and shadow RAM,
// macro calls and uploads, semaphores, and the events of methods with side effects.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "gpu/pushbuf.hpp"

namespace vantorel::gpu {

// Class numbers are told apart by their low byte.
inline constexpr std::uint32_t kClass3d = 0x97;
inline constexpr std::uint32_t kClassCompute = 0xC0;
inline constexpr std::uint32_t kClassCopy = 0xB5;
inline constexpr std::uint32_t kClassInline = 0x40;

// The methods (byte addresses 0x100-0x3FFC) that do more than store their value:
// bit (m >> 2) & 63 of word m >> 8.
using SideEffectBitmap = std::array<std::uint64_t, 64>;
const SideEffectBitmap& side_effect_bitmap();

inline bool has_side_effects(std::uint32_t method) {
    return (side_effect_bitmap()[method >> 8] >> ((method >> 2) & 63)) & 1;
}

// Applies one method write; `method` is a byte address below 0x4000 on subchannel 0-7.
void write_method(CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t method,
                  std::uint32_t value, std::vector<GpuEvent>& events, MemoryReader& reader);

// Runs the pending macro call, if any, and clears it.
void flush_macro_call(CommandProcessor& processor, std::vector<GpuEvent>& events, MemoryReader& reader);

// Records a memory write, joined to the last event when that one ends where this
// one starts.
void append_memory_write(std::vector<GpuEvent>& events, std::uint64_t address,
                         std::span<const std::uint8_t> bytes);

}  // namespace vantorel::gpu
