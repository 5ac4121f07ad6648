// SASS Memory instructions: constant banks, attributes, global, local and shared
// memory, atomics and reductions, surfaces, and the PIXLD and MATCH queries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "gpu/sass_types.hpp"

namespace vantorel::gpu {

// Each enumeration's last kind carries a raw value that names no other kind.
enum class MemType : std::uint8_t { U8, S8, U16, S16, B32, B64, B128, Other };
// Read from bits 78-79 of `Ldc` words; `coded` is given four named codes.
enum class LdcMode : std::uint8_t { Indexed, IndexedLinear, IndexedSegmented, IndexedSegmentedLinear, Other };
// Read from bits 76-77 of `Ipa` words, with three named codes.
enum class IpaLoc : std::uint8_t { Default, Centroid, Offset, Other };
// Read from bits 78-79 of `Ipa` words, with three named codes.
enum class IpaFreq : std::uint8_t { Pass, Constant, State, Other };
// Shared by `Lds`, `Sts` and `Atoms`, all of which read it from bits 78-79.
enum class LdsStride : std::uint8_t { X1, X4, X8, X16, Other };
// Read from bits 78-80 of `PixLd` words, with five named codes.
enum class PixLdValue : std::uint8_t { MsCount, CovMask, CentroidOffset, MyIndex, InnerCoverage, Other };
// The named kinds do not have consecutive codes, so `mem_order` maps them with a switch instead of
// `coded`.
enum class MemOrder : std::uint8_t { Weak, Constant, StrongCta, StrongGpu, StrongSys, Other };
// Read from bits 84-86, with six named codes.
enum class Evict : std::uint8_t { First, Normal, Last, LastUse, Unchanged, NoAllocate, Other };
// Read from bits 87-90, or 87-89 for `Red` and `Sured`, with nine named codes.
enum class AtomOp : std::uint8_t { Add, Min, Max, Inc, Dec, And, Or, Xor, Exch, Other };
// Read from the same bits 73-75 as `MemType`, with seven named codes.
enum class AtomType : std::uint8_t { U32, S32, U64, F32, F16x2, S64, F64, Other };
// Read from bits 61-63 of the surface instructions, with six named codes.
enum class SurfDim : std::uint8_t { D1, D1Buffer, D1Array, D2, D2Array, D3, Other };

// A general register (64-bit when `reg64`), an optional uniform register (64-bit
// when `ureg64`) and a signed byte offset.
struct Addr {
    // General register number, from bits 24-31 in every address form.
    std::uint8_t reg;
    // Set from bit 72 in the plain form and from bit 90 in the uniform form; the local, shared,
    // `Stl` and `Sts` forms always leave it false.
    bool reg64;
    // Present only when bit 91 is set in the uniform or local forms; it holds a six-bit register
    // number.
    std::optional<std::uint8_t> ureg;
    // Stays false unless the uniform form has bit 91 set, in which case it comes from bit 72.
    bool ureg64;
    // Sign-extended from 24 bits, so it lies between -8388608 and 8388607.
    std::int32_t offset;
    bool operator==(const Addr&) const = default;
};

// The constant-bank word holding a surface's descriptor handle.
struct CbHandle {
    // Five bits wide, from bits 54-58, so 0 to 31.
    std::uint8_t bank;
    // Always a multiple of four, because it is the scaled 14-bit field.
    std::uint16_t offset;
    bool operator==(const CbHandle&) const = default;
};

struct MemoryOp {
    struct Ldc {
        // `index` comes from bits 24-31 and `bank` from bits 54-58; `offset` is bits 38-53 taken
        // as they are, unlike the scaled `CbHandle` offset.
        std::uint8_t dst, index, bank;
        std::uint16_t offset;
        Coded<LdcMode> mode;
        Coded<MemType> ty;
        bool operator==(const Ldc&) const = default;
    };
    struct Ald {
        std::uint8_t dst, offset, vtx;
        std::uint16_t attr;
        // Bits 74-75 plus one, so 1 to 4.
        std::uint8_t comps;
        bool patch, phys, output;
        bool operator==(const Ald&) const = default;
    };
    struct Ast {
        std::uint8_t data, offset, vtx;
        std::uint16_t attr;
        std::uint8_t comps;
        bool patch, phys;
        bool operator==(const Ast&) const = default;
    };
    struct Ipa {
        std::uint8_t dst;
        // The decoded field times four, so always a multiple of four.
        std::uint16_t attr;
        Coded<IpaLoc> loc;
        Coded<IpaFreq> freq;
        // `offset` is the register in bits 32-39 and `pred_dst` comes from bits 81-83.
        std::uint8_t offset, pred_dst;
        bool operator==(const Ipa&) const = default;
    };
    struct Ldg {
        std::uint8_t dst;
        Addr addr;
        Coded<MemType> ty;
        Coded<MemOrder> order;
        Coded<Evict> evict;
        // Filled by `load_guard`, so the opcode 0x381 form always holds predicate 7.
        Pred pred;
        std::uint8_t pred_dst;
        bool operator==(const Ldg&) const = default;
    };
    struct Ldl {
        std::uint8_t dst;
        Addr addr;
        Coded<MemType> ty;
        Coded<Evict> evict;
        bool operator==(const Ldl&) const = default;
    };
    struct Lds {
        std::uint8_t dst;
        Addr addr;
        Coded<MemType> ty;
        Coded<LdsStride> stride;
        bool operator==(const Lds&) const = default;
    };
    struct Ldsm {
        std::uint8_t dst;
        Addr addr;
        // `count` is 1, 2, 4 or 8; `shape` is the raw bits 78-79.
        std::uint8_t count, shape;
        bool operator==(const Ldsm&) const = default;
    };
    struct Stg {
        std::uint8_t data;
        Addr addr;
        Coded<MemType> ty;
        Coded<MemOrder> order;
        Coded<Evict> evict;
        bool operator==(const Stg&) const = default;
    };
    struct Stl {
        // Always uses the plain address form with a 32-bit general register.
        std::uint8_t data;
        Addr addr;
        Coded<MemType> ty;
        Coded<Evict> evict;
        bool operator==(const Stl&) const = default;
    };
    struct Sts {
        std::uint8_t data;
        Addr addr;
        Coded<MemType> ty;
        Coded<LdsStride> stride;
        bool operator==(const Sts&) const = default;
    };
    struct Atomg {
        std::uint8_t dst, data;
        Addr addr;
        Coded<AtomOp> op;
        Coded<AtomType> ty;
        Coded<MemOrder> order;
        Coded<Evict> evict;
        // Bits 81-83, the same place every record here reads its predicate destination from.
        std::uint8_t pred_dst;
        bool operator==(const Atomg&) const = default;
    };
    struct Atoms {
        std::uint8_t dst, data;
        Addr addr;
        Coded<AtomOp> op;
        Coded<AtomType> ty;
        Coded<LdsStride> stride;
        bool operator==(const Atoms&) const = default;
    };
    struct Red {
        std::uint8_t data;
        Addr addr;
        Coded<AtomOp> op;
        Coded<AtomType> ty;
        Coded<MemOrder> order;
        Coded<Evict> evict;
        bool operator==(const Red&) const = default;
    };
    struct Match {
        std::uint8_t dst, src;
        // `u64` comes from bit 73 and `any` from bit 79; `src` is the register in bits 24-31.
        bool u64, any;
        std::uint8_t pred_dst;
        bool operator==(const Match&) const = default;
    };
    struct PixLd {
        std::uint8_t dst;
        Coded<PixLdValue> val;
        std::uint8_t pred_dst;
        bool operator==(const PixLd&) const = default;
    };
    struct Suld {
        std::uint8_t dst, coord;
        CbHandle handle;
        Coded<SurfDim> dim;
        // The raw four bits 72-75.
        std::uint8_t mask;
        Coded<MemOrder> order;
        Coded<Evict> evict;
        std::uint8_t pred_dst;
        bool operator==(const Suld&) const = default;
    };
    struct Sust {
        std::uint8_t coord, data;
        CbHandle handle;
        Coded<SurfDim> dim;
        std::uint8_t mask;
        Coded<MemOrder> order;
        Coded<Evict> evict;
        bool operator==(const Sust&) const = default;
    };
    struct Suatom {
        std::uint8_t dst, coord, data;
        CbHandle handle;
        Coded<SurfDim> dim;
        Coded<AtomOp> op;
        Coded<AtomType> ty;
        // Bit 72, read the same way by `Suatom` and `Sured`.
        bool ba;
        Coded<MemOrder> order;
        Coded<Evict> evict;
        std::uint8_t pred_dst;
        bool operator==(const Suatom&) const = default;
    };
    struct Sured {
        std::uint8_t coord, data;
        CbHandle handle;
        Coded<SurfDim> dim;
        Coded<AtomOp> op;
        Coded<AtomType> ty;
        bool ba;
        Coded<MemOrder> order;
        Coded<Evict> evict;
        bool operator==(const Sured&) const = default;
    };
    // There are 20 alternatives for 22 opcodes, because `Ldg` and `Stg` each come from two
    // encodings.
    std::variant<Ldc, Ald, Ast, Ipa, Ldg, Ldl, Lds, Ldsm, Stg, Stl, Sts, Atomg, Atoms, Red, Match, PixLd, Suld,
                 Sust, Suatom, Sured>
        value;
    // The defaulted comparison checks the active alternative first and then that record's fields,
    // raw `Coded` values included.
    bool operator==(const MemoryOp&) const = default;
};

// The 22 Memory opcodes.
inline constexpr std::array<std::uint16_t, 22> kMemoryOpcodes = {
    0xb82, 0x321, 0x322, 0x326, 0x381, 0x981, 0x983, 0x984, 0x83b, 0x386, 0x986,
    0x387, 0x388, 0x3a8, 0x38c, 0x98e, 0x3a1, 0x925, 0xb97, 0xb9b, 0x593, 0x59f};

// Returns an empty optional for any opcode outside the 22 it matches.
std::optional<MemoryOp> decode_memory(InstructionWord w);

// The bits `decode_memory` reads for the opcode; zero outside the set.
SassMask memory_read_mask(std::uint16_t opcode);

}  // namespace vantorel::gpu
