// libFuzzer target: a dump replayed through the command processor. The input's
// first byte gives the number of segment cuts (0-3), the next bytes their places;
// the rest are the little-endian words. Each input runs twice on fresh processors,
// once with the method trace (word-by-word macro parameters) and once without (the
// bulk path); a sanitizer report, or any difference in the events, the macro
// counters or the register file, is a finding.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/debug_text.hpp"
#include "gpu/pushbuf.hpp"

namespace {

using namespace vantorel::gpu;

// Answers reads of addresses with bit 8 set (the bytes then follow the address),
// so that acquires sometimes hold, sometimes block the queue.
class PatternReader final : public MemoryReader {
public:
    bool read(std::uint64_t address, std::span<std::uint8_t> buffer) override {
        if (!(address & 0x100)) return false;
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::uint8_t(address + i);
        return true;
    }
};

struct Outcome {
    std::vector<std::string> events;
    std::uint64_t calls = 0, groups = 0;
    std::uint64_t registers = 0;  // FNV-1a of the register file
};

// Brings a processor back to the state of a new one without giving its large
// arrays back (fresh allocations of them per input make the target slow).
void renew(CommandProcessor& processor, const MacroEngine& pristine) {
    processor.pending_method.reset();
    processor.pending_call.reset();
    processor.context = MethodContext{};
    processor.resources_3d = ResourceState{};
    processor.host = {};
    std::fill(processor.registers.begin(), processor.registers.end(), 0);
    std::fill(processor.shadow.begin(), processor.shadow.end(), 0);
    processor.macro_parameters.clear();
    processor.queue.clear();
    processor.trace.reset();
    processor.pending_acquire.reset();
    processor.classes = {};
    // The prepared groups follow the code: copied back only when code was uploaded.
    MacroEngine& engine = *processor.engine;
    if (engine.code != pristine.code) {
        engine.code = pristine.code;
        engine.prepared = pristine.prepared;
    }
    engine.starts = pristine.starts;
    engine.data = pristine.data;
    engine.code_position = engine.start_position = engine.calls = engine.groups_executed = 0;
    engine.fifo.clear();
    processor.subchannel_resources.clear();
    processor.instances = {};
}

Outcome replay(const std::vector<std::vector<std::uint32_t>>& segments, bool traced) {
    static const std::unique_ptr<MacroEngine> pristine = new_macro_engine();
    static CommandProcessor processor = new_command_processor();
    renew(processor, *pristine);
    processor.engine->step_limit = 0x2000;
    if (traced) processor.trace.emplace();
    PatternReader reader;
    Outcome outcome;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::vector<GpuEvent> events;
        if (i % 2 == 0) {
            events = queue_gpfifo_entry(processor, segments[i]);
        } else {
            processor.queue.push_back(Segment{segments[i], 0});
            events = run_push_buffer(processor, reader);
        }
        for (const GpuEvent& event : events) outcome.events.push_back(vantorel::debug_hex_text(event));
        if (processor.trace) processor.trace->clear();
    }
    outcome.calls = processor.engine->calls;
    outcome.groups = processor.engine->groups_executed;
    outcome.registers = 0xcbf29ce484222325;
    for (std::uint32_t word : processor.registers) outcome.registers = (outcome.registers ^ word) * 0x100000001b3;
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cuts = std::min<std::size_t>(data[0] % 4, size - 1);
    std::vector<std::size_t> places(data + 1, data + 1 + cuts);
    const std::uint8_t* bytes = data + 1 + cuts;
    const std::size_t count = (size - 1 - cuts) / 4;
    std::vector<std::uint32_t> words(count);
    for (std::size_t i = 0; i < count; ++i)
        words[i] = std::uint32_t(bytes[4 * i]) | std::uint32_t(bytes[4 * i + 1]) << 8 |
                   std::uint32_t(bytes[4 * i + 2]) << 16 | std::uint32_t(bytes[4 * i + 3]) << 24;

    std::vector<std::vector<std::uint32_t>> segments;
    std::size_t start = 0;
    for (std::size_t place : places) {
        const std::size_t end = std::max(start, std::min(count, place * 4));
        segments.emplace_back(words.begin() + std::ptrdiff_t(start), words.begin() + std::ptrdiff_t(end));
        start = end;
    }
    segments.emplace_back(words.begin() + std::ptrdiff_t(start), words.end());

    const Outcome traced = replay(segments, true);
    const Outcome bulk = replay(segments, false);
    if (traced.events != bulk.events || traced.calls != bulk.calls || traced.groups != bulk.groups ||
        traced.registers != bulk.registers)
        __builtin_trap();
    return 0;
}
