/*
 * Builds an ELF file in memory from a parsed module. The buffer is zero-filled to 0x1000 plus the
 * image size. Writer stores the ELF header and four program headers at fixed offsets, and the
 * image is copied to 0x1000. Each program header's file offset is its address plus 0x1000.
 */
#include "loader/elf_writer.hpp"

#include <algorithm>
#include <cstddef>

#include <llvm/BinaryFormat/ELF.h>

#include "common/bytes.hpp"

namespace vantorel::loader {
namespace {

namespace elf = llvm::ELF;

// The headers have to fit below this offset: 64 + 4 × 56 = 288 bytes.
constexpr std::uint64_t kImageOffset = 0x1000;
constexpr std::uint64_t kHeaderSize = sizeof(elf::Elf64_Ehdr);
constexpr std::uint64_t kProgramHeaderSize = sizeof(elf::Elf64_Phdr);
constexpr std::uint64_t kSectionHeaderSize = sizeof(elf::Elf64_Shdr);
// Must equal the number of entries in write_elf's headers array, since e_phnum and the write loop
// both use it.
constexpr std::uint16_t kProgramHeaderCount = 4;

struct ProgramHeader {
    std::uint32_t type;
    std::uint32_t flags;
    std::uint64_t vaddr;
    std::uint64_t filesz;
    std::uint64_t memsz;
    std::uint64_t align;
};

// Little-endian stores into the output, whose size the caller fixed.
class Writer {
public:
    // Writer never grows the vector and does not check offsets, so every store has to land inside
    // the buffer that write_elf sized.
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    void u8(std::size_t at, std::uint8_t v) { out_[at] = v; }
    void u16(std::size_t at, std::uint16_t v) { store_le(out_.data() + at, v, 2); }
    void u32(std::size_t at, std::uint32_t v) { store_le(out_.data() + at, v, 4); }
    void u64(std::size_t at, std::uint64_t v) { store_le(out_.data() + at, v, 8); }

private:
    std::vector<std::uint8_t>& out_;
};

// The identification gets the magic from ElfMagic in bytes 0–3, then 64-bit class, little-endian
// order and the current version. The type is a shared object for AArch64, and the program headers
// start right after the 64-byte header.
void write_elf_header(Writer& w) {
    for (std::size_t i = 0; i < 4; ++i) w.u8(elf::EI_MAG0 + i, std::uint8_t(elf::ElfMagic[i]));
    w.u8(elf::EI_CLASS, elf::ELFCLASS64);
    w.u8(elf::EI_DATA, elf::ELFDATA2LSB);
    w.u8(elf::EI_VERSION, elf::EV_CURRENT);
    w.u16(offsetof(elf::Elf64_Ehdr, e_type), elf::ET_DYN);
    w.u16(offsetof(elf::Elf64_Ehdr, e_machine), elf::EM_AARCH64);
    w.u32(offsetof(elf::Elf64_Ehdr, e_version), elf::EV_CURRENT);
    w.u64(offsetof(elf::Elf64_Ehdr, e_phoff), kHeaderSize);
    w.u16(offsetof(elf::Elf64_Ehdr, e_ehsize), kHeaderSize);
    w.u16(offsetof(elf::Elf64_Ehdr, e_phentsize), kProgramHeaderSize);
    w.u16(offsetof(elf::Elf64_Ehdr, e_phnum), kProgramHeaderCount);
    w.u16(offsetof(elf::Elf64_Ehdr, e_shentsize), kSectionHeaderSize);
    // e_entry, e_shoff, e_flags, e_shnum and e_shstrndx stay zero.
}

// Header i is placed at 64 + 56·i, so the dynamic header (index 3) is at 232. Text at address 0
// gets file offset 0x1000, and p_paddr repeats p_vaddr.
void write_program_header(Writer& w, std::size_t index, const ProgramHeader& ph) {
    const std::size_t at = kHeaderSize + index * kProgramHeaderSize;
    w.u32(at + offsetof(elf::Elf64_Phdr, p_type), ph.type);
    w.u32(at + offsetof(elf::Elf64_Phdr, p_flags), ph.flags);
    w.u64(at + offsetof(elf::Elf64_Phdr, p_offset), ph.vaddr + kImageOffset);
    w.u64(at + offsetof(elf::Elf64_Phdr, p_vaddr), ph.vaddr);
    w.u64(at + offsetof(elf::Elf64_Phdr, p_paddr), ph.vaddr);
    w.u64(at + offsetof(elf::Elf64_Phdr, p_filesz), ph.filesz);
    w.u64(at + offsetof(elf::Elf64_Phdr, p_memsz), ph.memsz);
    w.u64(at + offsetof(elf::Elf64_Phdr, p_align), ph.align);
}

}  // namespace

std::vector<std::uint8_t> write_elf(const NsoModule& module) {
    // The zero fill covers every header field that is not written and the gap from byte 288 up to
    // 0x1000.
    std::vector<std::uint8_t> out(kImageOffset + module.image.size(), 0);
    Writer w(out);
    write_elf_header(w);
    // One 16-byte Elf64_Dyn more than module.dynamic holds: 20 entries give 336 bytes.
    const std::uint64_t dynamic_size = sizeof(elf::Elf64_Dyn) * (module.dynamic.size() + 1);
    // The data segment's memsz runs from data.offset to image_size, so it covers memory beyond the
    // file bytes. With data at 0x5000, size 0x1000 and image_size 0x8000, filesz is 0x1000 and
    // memsz is 0x3000.
    const ProgramHeader headers[kProgramHeaderCount] = {
        {elf::PT_LOAD, elf::PF_R | elf::PF_X, module.text.offset, module.text.size, module.text.size, 0x1000},
        {elf::PT_LOAD, elf::PF_R, module.ro.offset, module.ro.size, module.ro.size, 0x1000},
        {elf::PT_LOAD, elf::PF_R | elf::PF_W, module.data.offset, module.data.size,
         image_size(module) - module.data.offset, 0x1000},
        {elf::PT_DYNAMIC, elf::PF_R | elf::PF_W, module.mod0.dynamic, dynamic_size, dynamic_size, 8},
    };
    for (std::size_t i = 0; i < kProgramHeaderCount; ++i) write_program_header(w, i, headers[i]);
    // The headers end at byte 288, so the copy at 0x1000 overlaps nothing.
    std::copy(module.image.begin(), module.image.end(), out.begin() + kImageOffset);
    return out;
}

}  // namespace vantorel::loader
