/*
 * Renders GPU events and per-method trace records as text through DebugText. Plain events print as
 * records with named fields. A GpuEvent is dispatched over its variant: draw, clear, copy, release
 * and unapplied payloads are wrapped in a tuple labelled with the variant name, and the remaining
 * payloads go to their own overloads. A MethodContext prints either as a Macro tuple carrying the
 * macro number or as the unit PushBuffer.
 */
#include "gpu/gpu_event.hpp"

namespace vantorel::gpu {

void debug(DebugText& out, const SemaphoreRelease& v) {
    out.record("SemaphoreRelease")
        .field("address", v.address)
        .field("payload", v.payload)
        .field("method", v.method)
        .field("size", v.size)
        .field("timestamp", v.timestamp);
}

void debug(DebugText& out, const NotExecuted& v) {
    out.record("NotExecuted").field("class", v.class_id).field("method", v.method).field("value", v.value);
}

void debug(DebugText& out, const MacroFaultEvent& v) {
    out.record("MacroFault").field("fault", v.fault).field("macro", v.macro);
}

void debug(DebugText& out, const MacroRead& v) {
    out.record("MacroRead").field("address", v.address).field("words", v.words);
}

void debug(DebugText& out, const MemoryWrite& v) {
    out.record("MemoryWrite").field("address", v.address).field("bytes", v.bytes);
}

// Each event as its variant name around its payload.
void debug(DebugText& out, const GpuEvent& event) {
    // The variant holds a draw by unique_ptr, so that branch prints the pointed-to Draw. Compute,
    // like the five plain events, reaches the final branch and prints through its own overload
    // without a variant label.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::unique_ptr<Draw>>) out.tuple("Draw").item(*v);
            else if constexpr (std::is_same_v<T, Clear>) out.tuple("Clear").item(v);
            else if constexpr (std::is_same_v<T, Copy>) out.tuple("Copy").item(v);
            else if constexpr (std::is_same_v<T, Release>) out.tuple("Release").item(v);
            else if constexpr (std::is_same_v<T, Unapplied>) out.tuple("Unapplied").item(v);
            else debug(out, v);
        },
        event.value);
}

void debug(DebugText& out, const MethodContext& v) {
    // The macro number is printed only when from_macro is set; for push-buffer writes it is left
    // out.
    if (v.from_macro) out.tuple("Macro").item(v.macro);
    else out.unit("PushBuffer");
}

void debug(DebugText& out, const MethodRecord& v) {
    out.record("MethodRecord")
        .field("context", v.context)
        .field("subchannel", v.subchannel)
        .field("class", v.class_id)
        .field("method", v.method)
        .field("value", v.value);
}

}  // namespace vantorel::gpu
