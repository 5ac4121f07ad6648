// SASS Control instructions: convergence barriers, branches, calls and returns,
// exit, kill, warp sync, the no-operation, the scoreboard wait and the barrier.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "gpu/sass_types.hpp"

namespace vantorel::gpu {

// Decoded from the two bits 77 and 78, so every code has an enumerator.
enum class BarMode : std::uint8_t { Sync, Arrive, Reduce, Scan };

// Offsets are byte offsets from the byte just after the instruction.
struct ControlOp {
    // In Bsync, Break and Bssy, bar is bits 16 to 19.
    struct Bsync {
        std::uint8_t bar;
        Pred cond;
        bool operator==(const Bsync&) const = default;
    };
    struct Break {
        std::uint8_t bar;
        Pred cond;
        bool operator==(const Break&) const = default;
    };
    struct Bssy {
        std::uint8_t bar;
        // Bits 32 to 63 sign-extended with the low two bits cleared, whereas Bra, Brx, Call and
        // Ret carry the 50-bit offset of bits 32 to 81.
        std::int64_t offset;
        Pred cond;
        bool operator==(const Bssy&) const = default;
    };
    struct Bra {
        std::int64_t offset;
        Pred cond;
        bool uniform;
        bool operator==(const Bra&) const = default;
    };
    struct Brx {
        std::uint8_t target;
        std::int64_t offset;
        Pred cond;
        bool operator==(const Brx&) const = default;
    };
    struct Call {
        std::int64_t offset;
        Pred cond;
        bool flag86;
        bool operator==(const Call&) const = default;
    };
    struct Ret {
        std::uint8_t target;
        std::int64_t offset;
        Pred cond;
        bool flag86;
        bool operator==(const Ret&) const = default;
    };
    struct Exit {
        bool keep_ref_count;
        bool no_at_exit;
        Pred cond;
        bool operator==(const Exit&) const = default;
    };
    struct Kill {
        Pred cond;
        bool operator==(const Kill&) const = default;
    };
    // mask is operand slot b; opcode 0x948 is form 4, so it is the 32-bit immediate of bits 32 to
    // 63.
    struct WarpSync {
        Operand mask;
        Pred cond;
        bool operator==(const WarpSync&) const = default;
    };
    struct Nop {
        bool operator==(const Nop&) const = default;
    };
    // The wait fields occupy bits 38 to 47: count is 38 to 43, sb is 44 to 46 and le is 47.
    struct DepBar {
        std::uint8_t sb;
        std::uint8_t count;
        bool le;
        bool operator==(const DepBar&) const = default;
    };
    struct Bar {
        BarMode mode;
        std::uint8_t red_op;
        bool operator==(const Bar&) const = default;
    };
    // Each alternative is built by exactly one opcode of kControlOpcodes.
    std::variant<Bsync, Break, Bssy, Bra, Brx, Call, Ret, Exit, Kill, WarpSync, Nop, DepBar, Bar> value;
    bool operator==(const ControlOp&) const = default;
};

// The 13 Control opcodes.
inline constexpr std::array<std::uint16_t, 13> kControlOpcodes = {
    0x941, 0x942, 0x945, 0x947, 0x949, 0x944, 0x950, 0x94d, 0x95b, 0x948, 0x918, 0x91a, 0xb1d};

// Gives no value for opcodes outside kControlOpcodes; build_categories claims that list for
// Control, so none of these opcodes can also sit in another set.
std::optional<ControlOp> decode_control(InstructionWord w);

// The bits `decode_control` reads for the opcode; zero outside the set.
SassMask control_read_mask(std::uint16_t opcode);

}  // namespace vantorel::gpu
