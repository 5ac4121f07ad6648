// The runtime entry points that generated code imports, with C linkage.
#pragma once

#include <cstdint>

#include "runtime/cpu.hpp"

extern "C" {
// Each entry that takes a Cpu reads its session from cpu->session, so that pointer must be set
// before generated code runs.
void vantorel_call(vantorel::runtime::Cpu* cpu, std::uint64_t target);
// Miss, unhandled and trap never return: each reports a fault and ends the run.
void vantorel_miss(vantorel::runtime::Cpu* cpu, std::uint64_t address);
void vantorel_unhandled(vantorel::runtime::Cpu* cpu, std::uint64_t address, std::uint32_t word);
void vantorel_trap(vantorel::runtime::Cpu* cpu, std::uint64_t address, std::uint32_t code);
void vantorel_svc(vantorel::runtime::Cpu* cpu, std::uint64_t address, std::uint32_t immediate);
void vantorel_counter(vantorel::runtime::Cpu* cpu, std::uint64_t address, std::uint32_t reg);
void vantorel_yield(vantorel::runtime::Cpu* cpu, std::uint64_t address, std::uint32_t hint);
void vantorel_probe(vantorel::runtime::Cpu* cpu, std::uint64_t address);
// Takes no register record and returns the updated crc.
std::uint32_t vantorel_crc32(std::uint32_t crc, std::uint64_t data, std::uint32_t size_code);
}
