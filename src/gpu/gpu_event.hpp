// What a replayed segment did: its events, and the trace record of one method.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "common/debug_text.hpp"
#include "gpu/draw.hpp"
#include "gpu/mme.hpp"
#include "gpu/resources.hpp"

namespace vantorel::gpu {

struct SemaphoreRelease {
    std::uint64_t address = 0, payload = 0;
    std::uint32_t method = 0;
    std::uint8_t size = 4;
    bool timestamp = false;
};

struct NotExecuted {
    std::uint32_t class_id = 0;  // 0 for host methods; printed as `class`
    std::uint32_t method = 0, value = 0;
};

struct MacroFaultEvent {
    MacroFault fault;
    std::uint64_t macro = 0;
};

struct MacroRead {
    std::uint64_t address = 0;
    std::uint32_t words = 0;
};

struct MemoryWrite {
    std::uint64_t address = 0;
    std::vector<std::uint8_t> bytes;
};

// One effect of a replayed segment. A draw snapshot is large: it lives in its own
// allocation so that the other events stay small.
struct GpuEvent {
    std::variant<SemaphoreRelease, NotExecuted, MacroFaultEvent, MacroRead, Clear, std::unique_ptr<Draw>,
                 Copy, Compute, Release, MemoryWrite, Unapplied>
        value;
};

// Who wrote a method: the push buffer, or macro N.
struct MethodContext {
    bool from_macro = false;
    std::uint64_t macro = 0;
};

struct MethodRecord {
    MethodContext context;
    std::uint64_t subchannel = 0;
    std::uint32_t class_id = 0;  // 0 for host methods
    std::uint32_t method = 0;    // byte address
    std::uint32_t value = 0;     // as written, before the shadow RAM replaces it
};

void debug(DebugText& out, const SemaphoreRelease& value);
void debug(DebugText& out, const NotExecuted& value);
void debug(DebugText& out, const MacroFaultEvent& value);
void debug(DebugText& out, const MacroRead& value);
void debug(DebugText& out, const MemoryWrite& value);
void debug(DebugText& out, const GpuEvent& value);
void debug(DebugText& out, const MethodContext& value);
void debug(DebugText& out, const MethodRecord& value);

}  // namespace vantorel::gpu
