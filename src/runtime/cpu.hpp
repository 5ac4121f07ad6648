// The guest register record as the runtime core keeps it. Generated code
// addresses it by byte offset; the offsets are checked here against the
// back end's contract.
#pragma once

#include <cstddef>
#include <cstdint>

#include "recomp/cpu_layout.hpp"

namespace vantorel::runtime {

class Session;

struct Cpu {
    std::uint64_t x[32];  // X0 to X30, then SP
    std::uint8_t nf;
    std::uint8_t zf;
    std::uint8_t cf;
    std::uint8_t vf;
    std::uint8_t reserved0[4];
    std::uint64_t tpidr;
    std::uint64_t tpidrro;
    std::uint8_t* memory_base;
    alignas(16) unsigned __int128 vr[32];
    std::uint8_t reserved1[16];
    std::uint64_t pc;
    std::uint64_t stack_limit;
    std::uint64_t icount;
    // The runtime's own part, never touched by generated code.
    Session* session;
};

namespace offset = recomp::cpu_offset;
static_assert(offsetof(Cpu, x) == offset::x0);
static_assert(offsetof(Cpu, x) + 8 * 31 == offset::sp);
static_assert(offsetof(Cpu, nf) == offset::nf);
static_assert(offsetof(Cpu, zf) == offset::zf);
static_assert(offsetof(Cpu, cf) == offset::cf);
static_assert(offsetof(Cpu, vf) == offset::vf);
static_assert(offsetof(Cpu, tpidr) == offset::tpidr);
static_assert(offsetof(Cpu, tpidrro) == offset::tpidrro);
static_assert(offsetof(Cpu, memory_base) == offset::memory_base);
static_assert(offsetof(Cpu, vr) == offset::vr0);
static_assert(offsetof(Cpu, pc) == offset::pc);
static_assert(offsetof(Cpu, stack_limit) == offset::stack_limit);
static_assert(offsetof(Cpu, icount) == offset::icount);
static_assert(sizeof(Cpu) >= offset::min_size);

}  // namespace vantorel::runtime
