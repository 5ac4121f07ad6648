// Wraps the memory image of one module in a minimal AArch64 ELF64 shared object
// (program headers only), so that ordinary disassemblers can open it.
#pragma once

#include <cstdint>
#include <vector>

#include "loader/nso.hpp"

namespace vantorel::loader {

// The ELF header and four program headers (text, ro, data with .bss, dynamic),
// zeros up to 0x1000, then the image: every image offset is its own address.
std::vector<std::uint8_t> write_elf(const NsoModule& module);

}  // namespace vantorel::loader
