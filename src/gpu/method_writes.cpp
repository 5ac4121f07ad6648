/*
 * Routes each method write on a subchannel to its effect and turns side effects into GpuEvents.
 * write_method collects macro start and parameter methods into a pending call and runs any pending
 * call through flush_macro_call before handling another method. It stores host methods below 0x100
 * in the host array and all others through the shadow RAM into the register block. Only after that
 * does it apply class-specific effects, and only for side-effect methods: macro upload, resource
 * methods, inline QMD words, copy and compute launches, semaphores, clears and draw snapshots.
 * While a macro runs, flush_macro_call takes the engine out and sets the trace context to that
 * macro.
 */
#include "gpu/method_writes.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace vantorel::gpu {
namespace {

// Methods with side effects, the same for every class: first, last, step (bytes).
struct MethodRange {
    // last is inclusive, and step is the distance in bytes between marked methods.
    std::uint32_t first, last, step;
};

// {0x300, 0x304, 4} marks 0x300 and 0x304; {0x2410, 0x25F0, 0x20} marks 16 methods, one every 32
// bytes.
constexpr MethodRange kSideEffectMethods[] = {
    {0x114, 0x120, 4},     // macro code upload
    {0x180, 0x1B4, 4},     // inline-to-memory
    {0x26C, 0x274, 8},     // 3D: not executed
    {0x2BC, 0x2C0, 4},     // compute launch
    {0x300, 0x304, 4},     // copy launch; 3D: not executed
    {0x320, 0x41C, 4},     // compute inline QMD words
    {0x504, 0x508, 4},     // unapplied
    {0xD78, 0xD78, 4},     // 3D draw
    {0x10F4, 0x10F4, 4},   // unapplied
    {0x1214, 0x1218, 4},   // 3D: not executed
    {0x1618, 0x1618, 4},   // 3D: instance counter
    {0x17E0, 0x17F0, 4},   // 3D indexed draw; not executed
    {0x19D0, 0x19D0, 4},   // 3D clear
    {0x1B0C, 0x1B0C, 4},   // report semaphore
    {0x238C, 0x23FC, 4},   // constant-buffer load
    {0x2410, 0x25F0, 0x20},  // constant-buffer bindings
};

// Each 64-bit word covers 256 bytes of method space, 64 methods of 4 bytes: method 0x1B0C goes to
// word 0x1B, bit (0x6C3 & 63) = 3.
constexpr SideEffectBitmap build_bitmap() {
    SideEffectBitmap bitmap{};
    for (const MethodRange& range : kSideEffectMethods) {
        // When last is not a whole number of steps from first, the loop stops at the last step
        // below it.
        for (std::uint32_t m = range.first; m <= range.last; m += range.step)
            bitmap[m >> 8] |= std::uint64_t(1) << ((m >> 2) & 63);
    }
    return bitmap;
}

// Built at compile time; side_effect_bitmap hands out a reference to this one table.
constexpr SideEffectBitmap kBitmap = build_bitmap();

// The low two bits of this register select the shadow RAM mode in store_register, and writes to it
// never pass through the shadow RAM.
constexpr std::uint32_t kShadowControl = 0x124;

// Only the low byte of the bound class is compared, so classes that share a low byte are treated
// alike.
bool is_class(const CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t low_byte) {
    return (processor.classes[subchannel] & 0xFF) == low_byte;
}

bool is_macro_class(const CommandProcessor& processor, std::uint8_t subchannel) {
    return is_class(processor, subchannel, kClass3d) || is_class(processor, subchannel, kClassCompute);
}

// Constructs the variant directly from the forwarded event, so move-only payloads such as
// unique_ptr<Draw> can be pushed.
void push(std::vector<GpuEvent>& events, auto&& event) {
    events.push_back(GpuEvent{std::forward<decltype(event)>(event)});
}

void record(CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t class_id,
            std::uint32_t method, std::uint32_t value) {
    if (processor.trace)
        processor.trace->push_back(MethodRecord{processor.context, subchannel, class_id, method, value});
}

// Macro start and parameter methods (0x3800-0x3BFF) of the 3D and compute classes.
void write_macro_method(CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t method,
                        std::uint32_t value, std::vector<GpuEvent>& events, MemoryReader& reader) {
    // Recorded before the flush, so this write appears in the trace ahead of any methods that the
    // flushed earlier macro writes.
    record(processor, subchannel, processor.classes[subchannel], method, value);
    // Each macro owns 8 bytes, its start method at 0x3800 + 8n and its parameter method at +4:
    // 0x3814 gives macro 2 with (method & 7) == 4.
    const std::uint64_t macro = (method - 0x3800) >> 3;
    const auto& call = processor.pending_call;
    // Only a parameter write to the same subchannel and macro extends the pending call. A start
    // write, even to the same macro, or a write to another macro, flushes it and opens a new call
    // whose first parameter is this value.
    if (call && (method & 7) == 4 && call->subchannel == subchannel && call->macro == macro) {
        processor.macro_parameters.push_back(value);
        return;
    }
    flush_macro_call(processor, events, reader);
    processor.pending_call = PendingMacroCall{subchannel, macro};
    processor.macro_parameters.clear();
    processor.macro_parameters.push_back(value);
}

std::uint64_t host_address(const CommandProcessor& processor, std::uint32_t high_method, std::uint32_t low_method) {
    // The low byte of the high word becomes address bits 32-39 and the low word is aligned down to
    // 4: high 0x12 and low 0x34567 give 0x1200034564.
    return std::uint64_t(processor.host[high_method / 4] & 0xFF) << 32 | (processor.host[low_method / 4] & 0xFFFFFFFC);
}

void acquire(CommandProcessor& processor, std::uint64_t address, std::uint64_t payload, std::uint8_t mode,
             std::uint8_t width) {
    // Only one acquire is held, so a later one replaces any earlier one still pending.
    processor.pending_acquire = SemaphoreAcquire{address, payload, mode, width};
}

// Host method 0x1C: operation in bits 0-4.
void host_semaphore(CommandProcessor& processor, std::uint32_t value, std::vector<GpuEvent>& events) {
    const std::uint64_t address = host_address(processor, 0x10, 0x14);
    const std::uint64_t payload = processor.host[0x18 / 4];
    // Operations 1, 4 and 8 acquire in modes 0, 1 and 3 with a 4-byte width, and 2 releases; every
    // other operation becomes NotExecuted with class 0.
    switch (value & 0x1F) {
    case 1: return acquire(processor, address, payload, 0, 4);
    case 4: return acquire(processor, address, payload, 1, 4);
    case 8: return acquire(processor, address, payload, 3, 4);
    // The release is timestamped only when bit 24 is clear, so 0x01000002 releases without a
    // timestamp.
    case 2: return push(events, SemaphoreRelease{address, payload, 0x1C, 4, (value & (1u << 24)) == 0});
    default: return push(events, NotExecuted{0, 0x1C, value});
    }
}

// Host method 0x6C: operation in bits 0-2, a 64-bit payload with bit 24.
void host_semaphore_wide(CommandProcessor& processor, std::uint32_t value, std::vector<GpuEvent>& events) {
    // The high address word comes from 0x60 and the low from 0x5C, the reverse of the 0x10/0x14
    // order used for 0x1C.
    const std::uint64_t address = host_address(processor, 0x60, 0x5C);
    const bool wide = value & (1u << 24);
    const std::uint64_t low = processor.host[0x64 / 4];
    // With bit 24 set, 0x68 supplies the high word and 0x64 the low word, so 1 and 2 give
    // 0x100000002 with a width of 8; otherwise only the 32-bit 0x64 word is used.
    const std::uint64_t payload = wide ? std::uint64_t(processor.host[0x68 / 4]) << 32 | low : low;
    const std::uint8_t width = wide ? 8 : 4;
    switch (value & 7) {
    case 0: return acquire(processor, address, payload, 0, width);
    case 2: return acquire(processor, address, payload, 2, width);
    case 3: return acquire(processor, address, payload, 1, width);
    case 4: return acquire(processor, address, payload, 3, width);
    // Here a set bit 25 requests a timestamp, the opposite sense of 0x1C's bit 24.
    case 1: return push(events, SemaphoreRelease{address, payload, 0x6C, width, (value & (1u << 25)) != 0});
    default: return push(events, NotExecuted{0, 0x6C, value});
    }
}

void write_host_method(CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t method,
                       std::uint32_t value, std::vector<GpuEvent>& events) {
    // Every host method is stored first, so the semaphore helpers read values that earlier host
    // methods wrote, and method 0x00 binds the class that routes later writes on this subchannel.
    processor.host[method / 4] = value;
    if (method == 0x00) processor.classes[subchannel] = value;
    else if (method == 0x1C) host_semaphore(processor, value, events);
    else if (method == 0x6C) host_semaphore_wide(processor, value, events);
}

// Stores the value in the register file through the shadow RAM; returns the
// value stored.
std::uint32_t store_register(CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t method,
                             std::uint32_t value) {
    const std::size_t index = subchannel * kBlockWords + method / 4;
    if (method != kShadowControl) {
        // Modes 0 and 1 copy the value into the shadow, mode 2 leaves the shadow alone, and mode 3
        // replaces the value: a write of 5 where the shadow holds 9 stores and returns 9.
        switch (processor.registers[subchannel * kBlockWords + kShadowControl / 4] & 3) {
        case 0:
        case 1: processor.shadow[index] = value; break;
        case 2: break;
        default: value = processor.shadow[index]; break;
        }
    }
    // write_method uses the returned value for side effects, while the trace already holds the
    // value as written.
    processor.registers[index] = value;
    return value;
}

void count_instances(CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t value) {
    // Bits 26-27 hold 0 to reset the counter and 1 to increment it; 2 and 3 leave it unchanged.
    switch ((value >> 26) & 3) {
    case 0: processor.instances[subchannel] = 0; break;
    case 1: ++processor.instances[subchannel]; break;
    default: break;
    }
}

void upload_macro_method(MacroEngine& engine, std::uint32_t method, std::uint32_t value) {
    switch (method) {
    // The value is scaled by 3, so 2 moves code_position to 6.
    case 0x114: engine.code_position = std::uint64_t(value) * 3; break;
    case 0x118: upload_macro_word(engine, value); break;
    case 0x11C: engine.start_position = value; break;
    case 0x120:
        // A slot at or past kMacroCount is dropped, but start_position still advances, so
        // consecutive 0x120 writes fill successive slots.
        if (engine.start_position < kMacroCount) engine.starts[engine.start_position] = value;
        ++engine.start_position;
        break;
    default: break;
    }
}

void apply_and_drain(ResourceState& state, std::uint32_t method, std::uint32_t value,
                     const RegisterReader& registers, std::vector<GpuEvent>& events) {
    // Events the resource state queued for this method are moved out, unapplied entries before
    // releases, and both lists are cleared so that the next method starts empty.
    apply_resource_method(state, method, value, registers, MemorySink{&events});
    for (Unapplied& unapplied : state.unapplied) push(events, std::move(unapplied));
    for (Release& release : state.releases) push(events, release);
    state.unapplied.clear();
    state.releases.clear();
}

void inline_qmd_word(CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t method,
                     std::uint32_t value, const RegisterReader& registers, std::vector<GpuEvent>& events) {
    // 0x31C shifted by 8 combined with 0x318 shifted by 40: 0x1234 and 1 give 0x10000123400.
    const std::uint64_t base = std::uint64_t(registers.read(0x31C)) << 8 | std::uint64_t(registers.read(0x318)) << 40;
    const std::uint8_t bytes[4] = {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16),
                                   std::uint8_t(value >> 24)};
    // The word at 0x320 + 4k lands at base + 4k in little-endian order, and consecutive words
    // merge into one MemoryWrite.
    append_memory_write(events, base + (method - 0x320), bytes);
    if (method != 0x41C) return;
    // Only the last word, 0x41C, can launch, and only when the 0x330 bit 12 and 0x29C bit 24
    // condition does not hold it back.
    const bool held = (registers.read(0x330) & (1u << 12)) && !(registers.read(0x29C) & (1u << 24));
    if (!held) push(events, compute_event(registers, ComputeLaunch{LaunchKind::Reload, 0}, base));
}

void copy_launch(std::uint32_t class_id, std::uint32_t value, const RegisterReader& registers,
                 std::vector<GpuEvent>& events) {
    // The copy and the semaphore are decided independently, so one value can both launch a copy
    // and release a semaphore.
    if ((value & 3) != 0) {
        if ((value & (1u << 7)) && !(value & (1u << 10))) push(events, build_copy(registers, value));
        else push(events, NotExecuted{class_id, 0x300, value});
    }
    const std::uint32_t semaphore = (value >> 3) & 3;
    if (semaphore == 1 || semaphore == 2) {
        // Keeps the low 57 bits of the 0x240:0x244 pair; semaphore mode 2 is timestamped and mode
        // 1 is not.
        const std::uint64_t address =
            (std::uint64_t(registers.read(0x240)) << 32 | registers.read(0x244)) & 0x1FFFFFFFFFFFFFF;
        push(events, SemaphoreRelease{address, registers.read(0x248), 0x300, 4, semaphore == 2});
    }
}

void report_semaphore(std::uint32_t class_id, std::uint32_t value, const RegisterReader& registers,
                      std::vector<GpuEvent>& events) {
    const std::uint64_t address = std::uint64_t(registers.read(0x1B00) & 0xFF) << 32 | registers.read(0x1B04);
    const std::uint32_t payload = registers.read(0x1B08);
    const bool timestamp = (value & (1u << 28)) == 0;
    const std::uint32_t report_type = (value >> 23) & 0x1F;
    // Operation 0, and operation 2 with report type 0, release the payload. Operation 2 with
    // another report type releases 0, taking 8 bytes when timestamped and 4 otherwise. Operations
    // 1 and 3 are not executed.
    switch (value & 3) {
    case 0: return push(events, SemaphoreRelease{address, payload, 0x1B0C, 4, timestamp});
    case 2:
        if (report_type == 0) return push(events, SemaphoreRelease{address, payload, 0x1B0C, 4, timestamp});
        return push(events, SemaphoreRelease{address, 0, 0x1B0C, std::uint8_t(timestamp ? 8 : 4), timestamp});
    default: return push(events, NotExecuted{class_id, 0x1B0C, value});
    }
}

std::uint64_t launch_qmd_address(const RegisterReader& registers) {
    // The register holds the address shifted right by 8: 0x1000 gives 0x100000.
    return std::uint64_t(registers.read(0x2B4)) << 8;
}

void compute_launch(std::uint32_t method, std::uint32_t value, const RegisterReader& registers,
                    std::vector<GpuEvent>& events) {
    std::optional<ComputeLaunch> launch;
    if (method == 0x2BC) {
        // Only values with bit 1 set launch: value 2 schedules, 3 reloads, and 0 or 1 do nothing.
        if (value & 2) launch = ComputeLaunch{(value & 3) == 2 ? LaunchKind::Schedule : LaunchKind::Reload, 0};
    } else {
        // For dependence launches, n from bits 14-23 is encoded by sign: operation 7 gives ~n (n =
        // 5 yields -6) and operation 12 gives n + 1 (n = 0 yields 1), so neither form is 0.
        const std::uint32_t n = (value >> 14) & 0x3FF;
        switch (value & 0xF) {
        case 2: launch = ComputeLaunch{LaunchKind::Schedule, 0}; break;
        case 3: launch = ComputeLaunch{LaunchKind::Reload, 0}; break;
        case 7: launch = ComputeLaunch{LaunchKind::Dependence, std::int32_t(~n)}; break;
        case 12: launch = ComputeLaunch{LaunchKind::Dependence, std::int32_t(n + 1)}; break;
        default: break;
        }
    }
    if (launch) push(events, compute_event(registers, *launch, launch_qmd_address(registers)));
}

// The 3D methods that are recognised and not carried out.
constexpr std::uint32_t kNotExecuted3d[] = {0x26C, 0x274, 0x304, 0x1214, 0x1218, 0x17E4, 0x17E8, 0x17EC, 0x17F0};

bool is_not_executed_3d(std::uint32_t method) {
    for (std::uint32_t m : kNotExecuted3d)
        if (m == method) return true;
    return false;
}

// Side effects of a method with its bit in the bitmap, after its value is stored.
void apply_side_effects(CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t method,
                        std::uint32_t value, std::vector<GpuEvent>& events, MemoryReader& reader) {
    const std::uint32_t class_id = processor.classes[subchannel];
    const bool is_3d = is_class(processor, subchannel, kClass3d);
    const bool is_compute = is_class(processor, subchannel, kClassCompute);
    const RegisterReader registers{processor.block(subchannel)};
    if (method == 0x1618 && is_3d) count_instances(processor, subchannel, value);
    if ((is_3d || is_compute) && processor.engine && method >= 0x114 && method <= 0x120)
        upload_macro_method(*processor.engine, method, value);
    // Every 3D side-effect method, draws and clears included, passes through the 3D resource state
    // first, so its events come before the clear or draw event pushed below.
    if (is_3d) apply_and_drain(processor.resources_3d, method, value, registers, events);
    if (is_compute && method >= 0x320 && method <= 0x41F)
        inline_qmd_word(processor, subchannel, method, value, registers, events);
    // Inline-to-memory methods use per-subchannel resource state, and only for the compute and
    // inline classes.
    if (method >= 0x180 && method <= 0x1B4 && (is_compute || is_class(processor, subchannel, kClassInline)))
        apply_and_drain(processor.subchannel_resources[subchannel], method, value, registers, events);
    if (is_class(processor, subchannel, kClassCopy) && method == 0x300) copy_launch(class_id, value, registers, events);

    if (method == 0x1B0C && (is_3d || is_compute)) report_semaphore(class_id, value, registers, events);
    // Classes other than 3D stop here, and compute launches are the only effect still left to
    // them.
    if (!is_3d) {
        if (is_compute && (method == 0x2BC || method == 0x2C0)) compute_launch(method, value, registers, events);
        return;
    }
    // The clear and draw builders read the register block as it stands after this write.
    if (method == 0x19D0) push(events, build_clear(processor, subchannel, value));
    else if (method == 0xD78 || method == 0x17E0)
        push(events, std::make_unique<Draw>(snapshot_draw(processor, subchannel, method, value)));
    else if (is_not_executed_3d(method)) push(events, NotExecuted{class_id, method, value});
}

}  // namespace

const SideEffectBitmap& side_effect_bitmap() { return kBitmap; }

void write_method(CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t method,
                  std::uint32_t value, std::vector<GpuEvent>& events, MemoryReader& reader) {
    // Subchannels must be below kSubchannels and methods below 0x4000; anything else is an
    // internal failure.
    if (subchannel >= kSubchannels || method >= 0x4000) internal_failure("write_method: method out of range");
    // The mask selects 0x3800-0x3BFF, and only for the 3D and compute classes; other classes store
    // these methods as ordinary registers.
    if (is_macro_class(processor, subchannel) && (method & 0xFFFFFC00) == 0x3800)
        return write_macro_method(processor, subchannel, method, value, events, reader);
    // Any other method ends a pending macro call first, so the macro runs with exactly the
    // parameters written so far and its effects come before this method's.
    if (processor.pending_call) flush_macro_call(processor, events, reader);
    record(processor, subchannel, method < 0x100 ? 0 : processor.classes[subchannel], method, value);
    if (method < 0x100) return write_host_method(processor, subchannel, method, value, events);
    value = store_register(processor, subchannel, method, value);
    if (!has_side_effects(method)) return;
    apply_side_effects(processor, subchannel, method, value, events, reader);
}

void flush_macro_call(CommandProcessor& processor, std::vector<GpuEvent>& events, MemoryReader& reader) {
    if (!processor.pending_call) return;
    // The call is copied and cleared before it runs, so a flush reached during the run finds
    // nothing pending and returns at once.
    const PendingMacroCall call = *processor.pending_call;
    processor.pending_call.reset();
    // The engine is moved out for the run and put back afterwards, so the upload path is skipped
    // for any methods written while the macro runs.
    std::unique_ptr<MacroEngine> engine = std::move(processor.engine);
    if (!engine) return;
    std::vector<std::uint32_t> parameters = std::move(processor.macro_parameters);
    processor.macro_parameters = {};
    // Trace records made during the run carry this macro's number; the context returns to the push
    // buffer afterwards.
    processor.context = MethodContext{true, call.macro};
    MacroCall run{processor, call.subchannel, parameters, events, reader};
    const std::optional<MacroFault> fault = run_macro(*engine, call.macro, run);
    processor.context = MethodContext{};
    processor.engine = std::move(engine);
    // The parameter vector's storage is handed back only when the macro opened no new pending
    // call, so a new call's parameters are not overwritten.
    if (!processor.pending_call) {
        parameters.clear();
        processor.macro_parameters = std::move(parameters);
    }
    if (fault) push(events, MacroFaultEvent{*fault, call.macro});
}

void append_memory_write(std::vector<GpuEvent>& events, std::uint64_t address,
                         std::span<const std::uint8_t> bytes) {
    // A write that starts exactly where the last MemoryWrite ends is appended to it: a write at
    // 0x1004 after 4 bytes at 0x1000 extends that event. The address >= check keeps the unsigned
    // subtraction from wrapping.
    if (!events.empty()) {
        if (auto* last = std::get_if<MemoryWrite>(&events.back().value);
            last && address >= last->address && address - last->address == last->bytes.size()) {
            last->bytes.insert(last->bytes.end(), bytes.begin(), bytes.end());
            return;
        }
    }
    MemoryWrite write{address, {}};
    // At least 256 bytes are reserved, so a run of 4-byte writes merged into this event grows
    // without reallocating on each write.
    write.bytes.reserve(std::max<std::size_t>(256, bytes.size()));
    write.bytes.insert(write.bytes.end(), bytes.begin(), bytes.end());
    events.push_back(GpuEvent{std::move(write)});
}

}  // namespace vantorel::gpu
