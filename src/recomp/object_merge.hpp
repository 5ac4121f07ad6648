// Combining relocatable object files into one, as a relocatable link does:
// sections of one name are concatenated in the order of the parts, relocations
// and symbols follow their sections, and a symbol that one part defines and
// another imports becomes one defined symbol.
//
// The compiler threads write a large batch as several part objects so that the
// code generator's memory stays bounded; the parts then become the batch's one
// object here. The parts are read one section at a time: memory holds the
// symbol tables of the parts and at most one section of one part.
#pragma once

#include <filesystem>
#include <span>

#include "common/error.hpp"

namespace vantorel::recomp {

// x86-64 ELF relocatable objects (ELF64, little-endian, RELA relocations).
Result<void> merge_elf_objects(std::span<const std::filesystem::path> parts, const std::filesystem::path& out);

// x86-64 COFF objects (the form of x86_64-pc-windows-msvc).
Result<void> merge_coff_objects(std::span<const std::filesystem::path> parts, const std::filesystem::path& out);

}  // namespace vantorel::recomp
