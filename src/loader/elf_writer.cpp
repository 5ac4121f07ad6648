#include "loader/elf_writer.hpp"

#include <algorithm>
#include <cstring>


namespace vantorel::loader {
namespace {

constexpr std::uint64_t kImageOffset = 0x1000;
constexpr std::uint64_t kHeaderSize = 64;
constexpr std::uint64_t kProgramHeaderSize = 56;
constexpr std::uint16_t kProgramHeaderCount = 4;

constexpr std::uint16_t kEtDyn = 3;
constexpr std::uint16_t kEmAarch64 = 183;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kPtDynamic = 2;
constexpr std::uint32_t kPfX = 1, kPfW = 2, kPfR = 4;

struct ProgramHeader {
    std::uint32_t type;
    std::uint32_t flags;
    std::uint64_t vaddr;
    std::uint64_t filesz;
    std::uint64_t memsz;
    std::uint64_t align;
};

class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    void u8(std::size_t at, std::uint8_t v) { out_[at] = v; }
    void u16(std::size_t at, std::uint16_t v) { put(at, v, 2); }
    void u32(std::size_t at, std::uint32_t v) { put(at, v, 4); }
    void u64(std::size_t at, std::uint64_t v) { put(at, v, 8); }

private:
    void put(std::size_t at, std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) out_[at + i] = std::uint8_t(v >> (8 * i));
    }
    std::vector<std::uint8_t>& out_;
};

void write_elf_header(Writer& w) {
    static constexpr std::uint8_t kIdent[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    for (std::size_t i = 0; i < sizeof kIdent; ++i) w.u8(i, kIdent[i]);
    w.u16(0x10, kEtDyn);
    w.u16(0x12, kEmAarch64);
    w.u32(0x14, 1);
    w.u64(0x18, 0);             // e_entry
    w.u64(0x20, kHeaderSize);   // e_phoff
    w.u64(0x28, 0);             // e_shoff
    w.u32(0x30, 0);             // e_flags
    w.u16(0x34, kHeaderSize);
    w.u16(0x36, kProgramHeaderSize);
    w.u16(0x38, kProgramHeaderCount);
    w.u16(0x3A, 64);            // e_shentsize
    w.u16(0x3C, 0);             // e_shnum
    w.u16(0x3E, 0);             // e_shstrndx
}

void write_program_header(Writer& w, std::size_t index, const ProgramHeader& ph) {
    const std::size_t at = kHeaderSize + index * kProgramHeaderSize;
    w.u32(at, ph.type);
    w.u32(at + 4, ph.flags);
    w.u64(at + 8, ph.vaddr + kImageOffset);  // p_offset
    w.u64(at + 16, ph.vaddr);
    w.u64(at + 24, ph.vaddr);                // p_paddr
    w.u64(at + 32, ph.filesz);
    w.u64(at + 40, ph.memsz);
    w.u64(at + 48, ph.align);
}

}  // namespace

std::vector<std::uint8_t> write_elf(const NsoModule& module) {
    std::vector<std::uint8_t> out(kImageOffset + module.image.size(), 0);
    Writer w(out);
    write_elf_header(w);
    const std::uint64_t dynamic_size = 16 * (module.dynamic.size() + 1);
    const ProgramHeader headers[kProgramHeaderCount] = {
        {kPtLoad, kPfR | kPfX, module.text.offset, module.text.size, module.text.size, 0x1000},
        {kPtLoad, kPfR, module.ro.offset, module.ro.size, module.ro.size, 0x1000},
        {kPtLoad, kPfR | kPfW, module.data.offset, module.data.size,
         image_size(module) - module.data.offset, 0x1000},
        {kPtDynamic, kPfR | kPfW, module.mod0.dynamic, dynamic_size, dynamic_size, 8},
    };
    for (std::size_t i = 0; i < kProgramHeaderCount; ++i) write_program_header(w, i, headers[i]);
    std::copy(module.image.begin(), module.image.end(), out.begin() + kImageOffset);
    return out;
}

}  // namespace vantorel::loader
