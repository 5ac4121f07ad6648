// The contract between generated code and the runtime it runs on: byte offsets
// of the guest register record `Cpu`, the `Entry` row of the function tables,
// the symbol names of generated objects and the runtime entry points they import.
//
// Generated code addresses the record only through these offsets; the runtime's
// own `Cpu` struct checks itself against them at compile time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::recomp {

namespace cpu_offset {
inline constexpr std::uint64_t x0 = 0;           // x[n] at 8n, n = 0 to 30
inline constexpr std::uint64_t sp = 248;         // x[31]
inline constexpr std::uint64_t nf = 256;
inline constexpr std::uint64_t zf = 257;
inline constexpr std::uint64_t cf = 258;
inline constexpr std::uint64_t vf = 259;
inline constexpr std::uint64_t tpidr = 264;
inline constexpr std::uint64_t tpidrro = 272;
inline constexpr std::uint64_t memory_base = 280;
inline constexpr std::uint64_t vr0 = 288;        // vr[n] at 288 + 16n, n = 0 to 31
inline constexpr std::uint64_t pc = 816;
inline constexpr std::uint64_t stack_limit = 824;
inline constexpr std::uint64_t icount = 832;
inline constexpr std::uint64_t min_size = 840;

constexpr std::uint64_t x(unsigned n) { return x0 + 8 * n; }
constexpr std::uint64_t vr(unsigned n) { return vr0 + 16 * n; }
}  // namespace cpu_offset

static_assert(cpu_offset::x(31) == cpu_offset::sp);
static_assert(cpu_offset::vr(32) == 800);

// Guest address a lives at host address memory_base + (a & kGuestAddressMask).
inline constexpr std::uint64_t kGuestAddressMask = 0x7F'FFFF'FFFF;
// Generated code forms the address of a base register plus a positive offset
// below kGuestOffsetReach as memory_base + (base & kGuestAddressMask) + offset,
// so that accesses off one base share its masking; the later halves of a pair
// or of a multi-register access lie at fixed distances past the first. Where
// such a sum carries out of the 39 bits, the host address lies past the
// window by less than kGuestWindowMirror, and the runtime maps the window's
// first kGuestWindowMirror bytes there a second time: the access reaches the
// byte of the address's low 39 bits all the same.
inline constexpr std::uint64_t kGuestOffsetReach = 0x8000;
inline constexpr std::uint64_t kGuestWindowMirror = 0x1'0000;
static_assert(kGuestOffsetReach + 64 <= kGuestWindowMirror);
// Trap code of a branch to itself: one above every 16-bit trap immediate.
inline constexpr std::uint32_t kTrapSelfLoop = 0x10000;
// `icount` at or above this at a budget check calls the yield entry with hint 4.
inline constexpr std::uint64_t kInstructionBudget = 0x100000;
inline constexpr std::uint32_t kHintBudget = 4;

// One row of an object's entry table, as the runtime reads it (24 bytes).
struct Entry {
    std::uint64_t addr;
    std::uint64_t len;
    void (*function)(void* cpu, std::uint64_t resume);
};
static_assert(sizeof(Entry) == 24);
inline constexpr std::uint64_t kEntryRowSize = 24;

// The runtime entry points generated code imports, in the order the object
// state keeps their declarations.
enum class RuntimeEntry : std::uint8_t {
    Call, Unhandled, Trap, Svc, Miss, Counter, Yield, Probe, Crc32,
};
inline constexpr std::size_t kRuntimeEntryCount = 9;

inline constexpr std::array<std::string_view, kRuntimeEntryCount> kRuntimeEntryNames = {
    "vantorel_call", "vantorel_unhandled", "vantorel_trap", "vantorel_svc", "vantorel_miss",
    "vantorel_counter", "vantorel_yield", "vantorel_probe", "vantorel_crc32",
};

constexpr std::string_view runtime_entry_name(RuntimeEntry entry) {
    return kRuntimeEntryNames[static_cast<std::size_t>(entry)];
}

// "f_7100000000": the host function of the guest function starting at `start`.
std::string function_symbol(std::uint64_t start);
// "vantorel_table_3" and "vantorel_table_3_len" of the object of batch 3.
std::string table_symbol(std::uint64_t index);
std::string table_len_symbol(std::uint64_t index);
// "guest3.obj".
std::string object_file_name(std::uint64_t index);

}  // namespace vantorel::recomp
