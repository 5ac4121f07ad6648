/*
 * Parses GPFIFO segments into method writes. run_push_buffer takes segments from the front of the
 * queue, and parse_segment alternates between take_header and take_data. take_header reads a
 * header word and may leave a method pending. take_data feeds the pending method's data words to
 * write_method, or sends them straight into the macro parameter list. Because a pending method
 * outlives its segment, a header's data may continue in the next entry, and a write that sets a
 * semaphore acquire stops parsing until a later run finds it satisfied.
 */
#include "gpu/pushbuf.hpp"

#include <algorithm>

#include "common/bytes.hpp"
#include "gpu/method_writes.hpp"

namespace vantorel::gpu {
namespace {

constexpr std::uint32_t kMethodIndexMask = 0xFFF;

std::uint32_t class_low_byte(const CommandProcessor& processor, std::uint8_t subchannel) {
    // Only the low byte of the subchannel's bound class is compared with the class constants.
    return processor.classes[subchannel] & 0xFF;
}

// The data of a non-incrementing write to the pending macro's parameter method
// can go to the parameter list in one step (only without the trace, which would
// record each word).
bool takes_parameters_in_bulk(const CommandProcessor& processor, const PendingMethod& pending) {
    if (pending.mode != MethodMode::NonIncrementing || processor.trace) return false;
    const std::uint32_t low = class_low_byte(processor, pending.subchannel);
    if (low != kClass3d && low != kClassCompute) return false;
    // Accepts odd method indices from 0xE01 to 0xEFF, each mapping to a macro number: 0xE03 gives
    // (0x380C - 0x3800) >> 3 = 1. The bulk path runs only when that macro is the call pending on
    // the same subchannel.
    if ((pending.method & 0x3FFFFF01) != 0xE01 || !processor.pending_call) return false;
    const PendingMacroCall& call = *processor.pending_call;
    return call.subchannel == pending.subchannel && call.macro == (pending.method * 4 - 0x3800) >> 3;
}

// One data word (or a run of macro parameters) of the pending method.
void take_data(CommandProcessor& processor, Segment& segment, std::vector<GpuEvent>& events,
               MemoryReader& reader) {
    // Copied and cleared so the steps below work on a local; it is stored back only while words
    // remain, which keeps remaining non-zero while pending.
    PendingMethod pending = *processor.pending_method;
    processor.pending_method.reset();
    if (takes_parameters_in_bulk(processor, pending)) {
        // Takes as many words as the segment still holds, up to remaining; the rest continue in
        // the next segment.
        const std::size_t n = std::min<std::size_t>(pending.remaining, segment.words.size() - segment.position);
        const auto first = segment.words.begin() + std::ptrdiff_t(segment.position);
        processor.macro_parameters.insert(processor.macro_parameters.end(), first, first + std::ptrdiff_t(n));
        segment.position += n;
        pending.remaining -= std::uint32_t(n);
    } else {
        write_method(processor, pending.subchannel, pending.method * 4, segment.words[segment.position++],
                     events, reader);
        // The method index wraps within 0-0xFFF.
        if (pending.mode != MethodMode::NonIncrementing) pending.method = (pending.method + 1) & kMethodIndexMask;
        // IncrementOnce advances after the first word only, then stays on the next method for the
        // rest.
        if (pending.mode == MethodMode::IncrementOnce) pending.mode = MethodMode::NonIncrementing;
        --pending.remaining;
    }
    if (pending.remaining != 0) processor.pending_method = pending;
}

enum class HeaderOutcome { Next, EndOfSegment };

HeaderOutcome take_header(CommandProcessor& processor, std::uint32_t word, std::vector<GpuEvent>& events,
                          MemoryReader& reader) {
    // Words up to 0x1FFFFFFF have opcode 0 and are skipped.
    if (word <= 0x1FFFFFFF) return HeaderOutcome::Next;
    const std::uint32_t opcode = word >> 29;
    // Example: 0x20012004 is opcode 1, count 1, subchannel 1, method 4.
    const std::uint32_t count = (word >> 16) & 0x1FFF;
    const auto subchannel = std::uint8_t((word >> 13) & 7);
    const std::uint32_t method = word & kMethodIndexMask;
    switch (opcode) {
    case 1:
    case 3:
    case 5:
        // Opcodes 1, 3 and 5 are the MethodMode values themselves; a count of 0 leaves nothing
        // pending.
        if (count != 0) processor.pending_method = PendingMethod{subchannel, MethodMode(opcode), method, count};
        return HeaderOutcome::Next;
    case 4:
        // Opcode 4 carries its 13-bit value in the count field, so it writes at once and takes no
        // data words.
        write_method(processor, subchannel, method * 4, count, events, reader);
        return HeaderOutcome::Next;
    case 7:
        // The segment's remaining words are dropped when run_push_buffer pops it.
        return HeaderOutcome::EndOfSegment;
    default:
        return HeaderOutcome::Next;
    }
}

enum class SegmentOutcome { Ended, Blocked };

SegmentOutcome parse_segment(CommandProcessor& processor, Segment& segment, std::vector<GpuEvent>& events,
                             MemoryReader& reader) {
    while (segment.position < segment.words.size()) {
        if (processor.pending_method) {
            take_data(processor, segment, events, reader);
        } else if (take_header(processor, segment.words[segment.position++], events, reader) ==
                   HeaderOutcome::EndOfSegment) {
            return SegmentOutcome::Ended;
        }
        // Checked after every step, so no further word is parsed once a write sets an acquire, and
        // the segment keeps its position for the next run.
        if (processor.pending_acquire) return SegmentOutcome::Blocked;
    }
    return SegmentOutcome::Ended;
}

bool acquire_satisfied(const SemaphoreAcquire& acquire, MemoryReader& reader) {
    std::array<std::uint8_t, 8> bytes{};
    // A failed read counts as satisfied, so an unreadable address does not hold the queue; width
    // must be at most 8.
    if (!reader.read(acquire.address, std::span(bytes).first(acquire.width))) return true;
    return acquire_holds(acquire, load_le(bytes.data(), acquire.width));
}

}  // namespace

bool acquire_holds(const SemaphoreAcquire& acquire, std::uint64_t value) {
    const bool wide = acquire.width == 8;
    // Only width 8 compares all 64 bits; any other width compares the low 32.
    const std::uint64_t mask = wide ? ~std::uint64_t(0) : 0xFFFFFFFF;
    value &= mask;
    const std::uint64_t payload = acquire.payload & mask;
    switch (acquire.mode) {
    case 0:
        return value == payload;
    case 1:
        // Example: value 1 and payload 0xFFFFFFFF at width 4 give a difference of 2, which is not
        // negative, so the acquire holds although the value is smaller.
        return wide ? std::int64_t(value - payload) >= 0 : std::int32_t(std::uint32_t(value - payload)) >= 0;
    case 2:
        return value >= payload;
    default:
        // Any mode above 2 takes the AND test.
        return (value & payload) != 0;
    }
}

CommandProcessor new_command_processor() {
    CommandProcessor processor;
    // The engine is created here; a default-constructed processor has none.
    processor.engine = new_macro_engine();
    return processor;
}

std::vector<GpuEvent> queue_gpfifo_entry(CommandProcessor& processor, std::span<const std::uint32_t> words) {
    processor.queue.push_back(Segment{std::vector<std::uint32_t>(words.begin(), words.end()), 0});
    NoMemory reader;
    return run_push_buffer(processor, reader);
}

std::vector<GpuEvent> run_push_buffer(CommandProcessor& processor, MemoryReader& reader) {
    std::vector<GpuEvent> events;
    while (!processor.queue.empty()) {
        Segment& segment = processor.queue.front();
        if (processor.pending_acquire) {
            // An acquire left from an earlier run is retried before the front segment resumes;
            // while it fails, the queue stays as it is and the events so far are returned.
            if (!acquire_satisfied(*processor.pending_acquire, reader)) return events;
            processor.pending_acquire.reset();
        }
        // A blocked segment stays at the front, and the next pass retries its acquire.
        if (parse_segment(processor, segment, events, reader) == SegmentOutcome::Blocked) continue;
        // The pending macro call is flushed only when no method still owes data, so a call whose
        // parameters continue in the next segment waits for them.
        if (!processor.pending_method) flush_macro_call(processor, events, reader);
        processor.queue.pop_front();
    }
    return events;
}

}  // namespace vantorel::gpu
