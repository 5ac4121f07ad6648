// The nine entry points. Those that end the run jump back to `Session::run`;
// none of them keeps an object with a destructor alive across that jump.
#include "runtime/entry_points.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "runtime/session.hpp"

using vantorel::recomp::RuntimeEntry;
using vantorel::runtime::Cpu;
using vantorel::runtime::kFaultExitCode;
using vantorel::runtime::Session;

namespace {

// Bit-reflected CRC-32 tables: IEEE 802.3 and Castagnoli.
constexpr std::array<std::uint32_t, 256> crc_table(std::uint32_t polynomial) {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        // Each entry shifts byte i right eight times, folding in the polynomial whenever a 1 bit
        // drops out, which gives the byte-at-a-time table for a reflected CRC.
        for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? polynomial : 0);
        table[i] = value;
    }
    return table;
}
// Both tables are built at compile time, so vantorel_crc32 needs no setup.
constexpr auto kCrcIeee = crc_table(0xEDB88320);
constexpr auto kCrcCastagnoli = crc_table(0x82F63B78);

// The guest's system counter runs at 19.2 MHz.
std::uint64_t counter_ticks() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // Nanoseconds are cut to whole microseconds, then scaled by 19.2: 1,000,000 ns gives 1000 us
    // and 19200 ticks.
    return static_cast<std::uint64_t>(nanoseconds) / 1000 * 192 / 10;
}

// Every case reports a message and then ends the run with kFaultExitCode; Svc and any other entry
// get the unsupported svc text.
[[noreturn]] void fault(Session& session, RuntimeEntry entry, std::uint64_t address, std::uint64_t value) {
    switch (entry) {
    case RuntimeEntry::Unhandled:
        session.report_fault(fmt::format("untranslated instruction {:#010x} at {:#x}", value, address));
        break;
    case RuntimeEntry::Trap:
        session.report_fault(fmt::format("trap {:#x} at {:#x}", value, address));
        break;
    case RuntimeEntry::Miss:
        session.report_fault(fmt::format("no code for {:#x}", address));
        break;
    default:
        session.report_fault(fmt::format("unsupported svc {:#x} at {:#x}", value, address));
        break;
    }
    session.finish(kFaultExitCode);
}

}  // namespace

extern "C" {

void vantorel_call(Cpu* cpu, std::uint64_t target) {
    // Records the call, then leaves running the target to the session.
    cpu->session->record(RuntimeEntry::Call, target, 0);
    cpu->session->call(target);
}

void vantorel_miss(Cpu* cpu, std::uint64_t address) {
    cpu->session->record(RuntimeEntry::Miss, address, 0);
    fault(*cpu->session, RuntimeEntry::Miss, address, 0);
}

void vantorel_unhandled(Cpu* cpu, std::uint64_t address, std::uint32_t word) {
    cpu->session->record(RuntimeEntry::Unhandled, address, word);
    fault(*cpu->session, RuntimeEntry::Unhandled, address, word);
}

void vantorel_trap(Cpu* cpu, std::uint64_t address, std::uint32_t code) {
    cpu->session->record(RuntimeEntry::Trap, address, code);
    fault(*cpu->session, RuntimeEntry::Trap, address, code);
}

void vantorel_svc(Cpu* cpu, std::uint64_t address, std::uint32_t immediate) {
    Session& session = *cpu->session;
    session.record(RuntimeEntry::Svc, address, immediate);
    // Write passes x0 and x1 to the session and returns to generated code; exit ends the run with
    // x0 cut to an int; any other immediate is a fault.
    switch (immediate) {
    case vantorel::runtime::kSvcWrite: session.write_output(cpu->x[0], cpu->x[1]); return;
    case vantorel::runtime::kSvcExit: session.finish(static_cast<int>(cpu->x[0]));
    default: fault(session, RuntimeEntry::Svc, address, immediate);
    }
}

void vantorel_counter(Cpu* cpu, std::uint64_t address, std::uint32_t reg) {
    cpu->session->record(RuntimeEntry::Counter, address, reg);
    // Register numbers 31 and above are recorded but write nothing, so the value never lands in SP
    // at x[31].
    if (reg < 31) cpu->x[reg] = counter_ticks();
}

void vantorel_yield(Cpu* cpu, std::uint64_t address, std::uint32_t hint) {
    cpu->session->record(RuntimeEntry::Yield, address, hint);
    // Only the budget hint counts a yield and clears icount; other hints are just recorded.
    if (hint == vantorel::recomp::kHintBudget) {
        cpu->session->count_yield();
        cpu->icount = 0;
    }
}

// Unlike the other entries that take a Cpu, this one does not call record.
void vantorel_probe(Cpu* cpu, std::uint64_t address) { cpu->session->probe(address); }

std::uint32_t vantorel_crc32(std::uint32_t crc, std::uint64_t data, std::uint32_t size_code) {
    // Bit 2 of size_code picks the Castagnoli table and the low two bits the width: size_code 6
    // means Castagnoli over 1 << 2 = 4 bytes, taken least significant first.
    const auto& table = (size_code & 4) ? kCrcCastagnoli : kCrcIeee;
    const unsigned bytes = 1u << (size_code & 3);
    for (unsigned i = 0; i < bytes; ++i) {
        // The crc is inverted neither on entry nor on return, so any inversion is up to the
        // caller.
        crc = table[(crc ^ static_cast<std::uint32_t>(data >> (8 * i))) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

}  // extern "C"
