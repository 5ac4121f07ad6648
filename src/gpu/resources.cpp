/*
 * Applies a subchannel's resource methods to its ResourceState: constant-buffer loads and
 * bindings, inline-to-memory transfers, and methods it only records as unapplied. It also builds
 * Clear, Copy and Compute events from register blocks, and prints these events as debug text.
 * Registers are read through RegisterReader at byte offsets, so each handler sees the register
 * values current at the time of the write. Memory writes go through MemorySink into the event
 * list, and cases the code does not carry out are pushed to unapplied rather than dropped. An
 * inline transfer spans calls: launch_inline sets it up, and each inline data word advances it
 * until its byte total is consumed.
 */
#include "gpu/resources.hpp"

#include "gpu/gpu_event.hpp"
#include "gpu/method_writes.hpp"
#include "gpu/pushbuf.hpp"

namespace vantorel::gpu {
namespace {

constexpr std::uint32_t kLoadOffset = 0x238C;
constexpr std::uint32_t kLoadFirst = 0x2390, kLoadLast = 0x23FF;
constexpr std::uint32_t kBindFirst = 0x2410;
constexpr std::uint32_t kInlineLaunch = 0x1B0, kInlineData = 0x1B4;

std::uint64_t cbuf_address(const RegisterReader& registers) {
    // The address is 40 bits, the low byte of one register above a full 32-bit register: 0x12 and
    // 0x3400 give 0x1200003400.
    return std::uint64_t(registers.read(0x2384) & 0xFF) << 32 | registers.read(0x2388);
}

// Masked to 17 bits, so the size is at most 0x1FFFF bytes.
std::uint32_t cbuf_size(const RegisterReader& registers) { return registers.read(0x2380) & 0x1FFFF; }

void load_word(ResourceState& state, std::uint32_t value, const RegisterReader& registers, const MemorySink& memory) {
    const std::uint64_t address = cbuf_address(registers);
    const std::uint32_t size = cbuf_size(registers);
    const std::uint32_t offset = state.load_offset;
    // The offset advances even when the word is not written, so later words keep their positions.
    state.load_offset += 4;
    // Example: with size 0x100, offset 0xFC writes the last whole word, and offset 0x100 is only
    // recorded.
    if (std::uint64_t(offset) + 4 <= size) {
        // Bytes are stored little-endian.
        const std::uint8_t bytes[4] = {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16),
                                       std::uint8_t(value >> 24)};
        memory.write(address + offset, bytes);
    } else {
        state.unapplied.push_back(CbufLoadPastSize{address, offset, size});
    }
}

void bind(ResourceState& state, std::uint32_t group, std::uint32_t value, const RegisterReader& registers) {
    // Bits 4-8 of the value pick one of 32 slots in the group; bit 0 set binds the current address
    // and size, clear unbinds the slot.
    CbufBinding& slot = state.cbufs[group][(value >> 4) & 31];
    if (value & 1) slot = std::pair(cbuf_address(registers), cbuf_size(registers));
    else slot.reset();
}

void launch_inline(ResourceState& state, std::uint32_t value, const RegisterReader& registers) {
    const std::uint64_t line_length = registers.read(0x180);
    const std::uint64_t line_count = registers.read(0x184);
    // Both factors are 32-bit registers widened to 64 bits, so the product cannot wrap.
    const std::uint64_t total = line_length * line_count;
    const std::uint64_t destination = std::uint64_t(registers.read(0x188) & 0xFF) << 32 | registers.read(0x18C);
    std::optional<Release> release;
    // A release is built only when bits 4-5 of the value equal 2; bit 1 adds a reduction from bits
    // 13-15, bits 2-3 equal to 1 mark it signed, and bit 12 clear sets the last field.
    if (((value >> 4) & 3) == 2) {
        release = Release{std::uint64_t(registers.read(0x1DC) & 0xFF) << 32 | registers.read(0x1E0),
                          registers.read(0x1E4),
                          (value & 2) ? std::optional<std::uint8_t>((value >> 13) & 7) : std::nullopt,
                          ((value >> 2) & 3) == 1,
                          false,
                          (value & (1u << 12)) == 0};
    }
    const bool pitch = value & 1;
    // Pitch transfers whose line length is not a multiple of 4 and that have two or more lines are
    // recorded as line packing, and their data is consumed without writing; block-linear transfers
    // are likewise recorded and only consumed.
    const bool packs_lines = line_length % 4 != 0 && line_count >= 2;
    if (!pitch) state.unapplied.push_back(I2mBlockLinear{destination, total});
    else if (packs_lines)
        state.unapplied.push_back(I2mLinePacking{destination, std::uint32_t(line_length), std::uint32_t(line_count)});
    // An empty transfer completes at once: its release is queued now and no data word is expected.
    if (total == 0) {
        if (release) state.releases.push_back(*release);
        state.transfer = InlineTransfer{};
        return;
    }
    // Example: line length 6 with 3 lines is 18 bytes and packs lines, so it only consumes, while
    // line length 8 with 3 lines writes.
    state.transfer = InlineTransfer{release,     destination, line_length, registers.read(0x190), total, 0,
                                    pitch && !packs_lines ? TransferMode::Write : TransferMode::Consume};
}

void inline_data(ResourceState& state, std::uint32_t value, const MemorySink& memory) {
    InlineTransfer& t = state.transfer;
    // A data word with no transfer under way is kept as an unapplied method.
    if (t.mode == TransferMode::Idle) {
        state.unapplied.push_back(UnappliedMethod{kInlineData, value});
        return;
    }
    // Each word covers up to 4 bytes; when the total is not a multiple of 4, the last word uses
    // only its low bytes.
    const std::uint64_t n = std::min<std::uint64_t>(4, t.total - t.consumed);
    if (t.mode == TransferMode::Write) {
        for (std::uint64_t j = 0; j < n; ++j) {
            const std::uint64_t p = t.consumed + j;
            const std::uint8_t byte = std::uint8_t(value >> (8 * j));
            // Byte p goes to line p / line_length at column p % line_length, with lines pitch
            // bytes apart; line_length is non-zero here because a zero total never starts a
            // transfer. Example: line length 6, pitch 16 and p 7 land at destination + 1 + 16.
            memory.write(t.destination + p % t.line_length + p / t.line_length * t.pitch, std::span(&byte, 1));
        }
    }
    t.consumed += n;
    // The release is queued only once the last byte is consumed, and then the transfer is reset.
    if (t.consumed == t.total) {
        if (t.release) state.releases.push_back(*t.release);
        t = InlineTransfer{};
    }
}

bool is_unapplied_method(std::uint32_t method) {
    if (method == 0x504 || method == 0x508 || method == 0x10F4) return true;
    // Binding methods for groups 5-15 land here, since apply_resource_method binds only groups 0-4
    // and tests that range first.
    return method >= kBindFirst + 5 * 0x20 && method <= kBindFirst + 15 * 0x20 && (method - kBindFirst) % 0x20 == 0;
}

}  // namespace

void MemorySink::write(std::uint64_t address, std::span<const std::uint8_t> bytes) const {
    append_memory_write(*events, address, bytes);
}

// Dispatches on the method's byte offset; a method that matches none of the tests changes nothing.
void apply_resource_method(ResourceState& state, std::uint32_t method, std::uint32_t value,
                           const RegisterReader& registers, const MemorySink& memory) {
    // Only 16 bits of the offset are kept.
    if (method == kLoadOffset) state.load_offset = value & 0xFFFF;
    else if (method >= kLoadFirst && method <= kLoadLast) load_word(state, value, registers, memory);
    else if (method >= kBindFirst && method < kBindFirst + 5 * 0x20 && (method - kBindFirst) % 0x20 == 0)
        bind(state, (method - kBindFirst) / 0x20, value, registers);
    else if (is_unapplied_method(method)) state.unapplied.push_back(UnappliedMethod{method, value});
    else if (method == kInlineLaunch) launch_inline(state, value, registers);
    else if (method == kInlineData) inline_data(state, value, memory);
}

Clear build_clear(const CommandProcessor& processor, std::uint8_t subchannel, std::uint32_t value) {
    const std::span<const std::uint32_t> block = processor.block(subchannel);
    const RegisterReader registers{block};
    Clear clear;
    // Bits 10-25 give the layer.
    clear.layer = (value >> 10) & 0xFFFF;
    // Bits 2-5 are the colour component mask, and bits 6-9 select the render target.
    const auto mask = std::uint8_t((value >> 2) & 0xF);
    if (mask != 0) {
        clear.color = std::tuple(render_target(processor, subchannel, (value >> 6) & 0xF),
                                 std::array{registers.read(0xD80), registers.read(0xD84), registers.read(0xD88),
                                            registers.read(0xD8C)},
                                 mask);
    }
    if ((value & 3) != 0) {
        // With no depth target bound, a depth or stencil clear adds no depth part; bit 0 adds the
        // value at 0xD90, bit 1 the low byte at 0xDA0.
        if (std::optional<Surface> depth = depth_target(block)) {
            clear.depth = std::tuple(*depth, (value & 1) ? std::optional(registers.read(0xD90)) : std::nullopt,
                                     (value & 2) ? std::optional(std::uint8_t(registers.read(0xDA0))) : std::nullopt);
        }
    }
    // The scissor is taken only when both enabling bits are set; width and height clamp to 0 when
    // a maximum is not above its minimum. Example: h = 0x00800010 gives x 16 and width 128 - 16 =
    // 112.
    if ((registers.read(0x10F8) & (1u << 8)) && (registers.read(0xE00) & 1)) {
        const std::uint32_t h = registers.read(0xE04), v = registers.read(0xE08);
        const std::uint32_t x = h & 0xFFFF, y = v & 0xFFFF;
        const std::uint32_t xmax = h >> 16, ymax = v >> 16;
        clear.scissor = std::array{x, y, xmax > x ? xmax - x : 0, ymax > y ? ymax - y : 0};
    }
    return clear;
}

Copy build_copy(const RegisterReader& registers, std::uint32_t value) {
    Copy copy;
    // Source and destination are 49-bit addresses: 17 bits of the high register above the low
    // word.
    copy.src = std::uint64_t(registers.read(0x400) & 0x1FFFF) << 32 | registers.read(0x404);
    copy.dst = std::uint64_t(registers.read(0x408) & 0x1FFFF) << 32 | registers.read(0x40C);
    copy.pitch_in = registers.read(0x410);
    copy.pitch_out = registers.read(0x414);
    copy.line_length = registers.read(0x418);
    // Bit 9 of the value makes a multi-line copy; without it the copy is one line.
    copy.line_count = (value & (1u << 9)) ? registers.read(0x41C) : 1;
    // Bit 8 clear means a block-linear destination, taken from the registers below, with the GOB
    // fields at bits 4-7 and 8-11 of 0x70C.
    if (!(value & (1u << 8))) {
        const std::uint32_t gob = registers.read(0x70C);
        copy.dst_block = BlockDst{registers.read(0x710), registers.read(0x714), registers.read(0x718),
                                  registers.read(0x71C), registers.read(0x74C), registers.read(0x750),
                                  (gob >> 4) & 0xF,      (gob >> 8) & 0xF};
    }
    return copy;
}

Compute compute_event(const RegisterReader& registers, ComputeLaunch launch, std::uint64_t qmd_address) {
    // The pools come from the whole register block, not from the launch value.
    const auto [headers, samplers, binding] = pools(registers.block);
    return Compute{launch, headers, samplers, binding, qmd_address};
}

void debug(DebugText& out, const Release& value) {
    out.record("Release")
        .field("addr", value.addr)
        .field("payload", value.payload)
        .field("reduction", value.reduction)
        .field("signed", value.is_signed)
        .field("wide", value.wide)
        .field("timestamp", value.timestamp);
}

void debug(DebugText& out, const Unapplied& value) {
    struct Visitor {
        DebugText& out;
        void operator()(const I2mBlockLinear& v) const {
            out.record("I2mBlockLinear").field("address", v.address).field("bytes", v.bytes);
        }
        void operator()(const I2mLinePacking& v) const {
            out.record("I2mLinePacking")
                .field("address", v.address)
                .field("line_length", v.line_length)
                .field("line_count", v.line_count);
        }
        void operator()(const CbufLoadPastSize& v) const {
            out.record("CbufLoadPastSize").field("address", v.address).field("offset", v.offset).field("size", v.size);
        }
        void operator()(const UnappliedMethod& v) const {
            out.record("Method").field("method", v.method).field("value", v.value);
        }
    };
    // Each alternative of Unapplied prints under its own record name; UnappliedMethod prints as
    // Method.
    std::visit(Visitor{out}, value);
}

void debug(DebugText& out, const Clear& value) {
    out.record("Clear")
        .field("layer", value.layer)
        .field("color", value.color)
        .field("depth", value.depth)
        .field("scissor", value.scissor);
}

void debug(DebugText& out, const BlockDst& value) {
    out.record("BlockDst")
        .field("width", value.width)
        .field("height", value.height)
        .field("depth", value.depth)
        .field("layer", value.layer)
        .field("x", value.x)
        .field("y", value.y)
        .field("gob_height_log2", value.gob_height_log2)
        .field("gob_depth_log2", value.gob_depth_log2);
}

void debug(DebugText& out, const Copy& value) {
    out.record("Copy")
        .field("src", value.src)
        .field("dst", value.dst)
        .field("pitch_in", value.pitch_in)
        .field("pitch_out", value.pitch_out)
        .field("line_length", value.line_length)
        .field("line_count", value.line_count)
        .field("dst_block", value.dst_block);
}

void debug(DebugText& out, const ComputeLaunch& value) {
    // Only Dependence carries a payload; the other kinds print as bare names.
    switch (value.kind) {
    case LaunchKind::Schedule: return out.unit("Schedule");
    case LaunchKind::Reload: return out.unit("Reload");
    case LaunchKind::Dependence: out.tuple("Dependence").item(value.dependence); return;
    }
}

void debug(DebugText& out, const Compute& value) {
    out.record("Compute")
        .field("launch", value.launch)
        .field("headers", value.headers)
        .field("samplers", value.samplers)
        .field("sampler_binding", value.sampler_binding)
        .field("qmd_address", value.qmd_address);
}

}  // namespace vantorel::gpu
