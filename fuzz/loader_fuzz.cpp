// libFuzzer target: parse_nso on the input, then the module linked as `main`
// together with a copy of itself as `sdk` (so that imports bind across modules),
// the ELF writer and the lookups. Any crash, sanitizer report, hang or oversized
// allocation is a finding; error results are the expected outcome of most inputs.
#include <cstddef>
#include <cstdint>
#include <span>

#include "loader/elf_writer.hpp"
#include "loader/link.hpp"
#include "loader/nso.hpp"

namespace {

// Large memory images are legitimate (up to 4 GiB) but only slow the search
// down; inputs that ask for more than this are left out before any work.
constexpr std::uint64_t kMemoryLimit = 64 << 20;

std::uint32_t u32(const std::uint8_t* data, std::size_t at) {
    return std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8 |
           std::uint32_t(data[at + 2]) << 16 | std::uint32_t(data[at + 3]) << 24;
}

bool asks_for_too_much(const std::uint8_t* data, std::size_t size) {
    if (size < 0x100) return false;
    for (int s = 0; s < 3; ++s) {
        if (std::uint64_t(u32(data, 0x14 + 16 * s)) + u32(data, 0x18 + 16 * s) > kMemoryLimit)
            return true;
    }
    return u32(data, 0x3C) > kMemoryLimit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantorel::loader;
    if (asks_for_too_much(data, size)) return 0;
    auto module = parse_nso(std::span<const std::uint8_t>(data, size));
    if (!module || image_size(*module) > kMemoryLimit) return 0;

    auto elf = write_elf(*module);
    if (elf.size() != 0x1000 + module->image.size()) __builtin_trap();

    std::vector<ModuleFile> files;
    files.push_back({"sdk", *module});
    files.push_back({"main", std::move(*module)});
    auto image = link_modules(std::move(files));
    if (!image) return 0;
    for (const LinkedModule& linked : image->modules) {
        for (std::uint64_t offset : {std::uint64_t(0), linked.module.image.size() - 1,
                                     std::uint64_t(linked.module.image.size())}) {
            const LinkedModule* found = module_at(*image, linked.base + offset);
            auto bytes = guest_bytes(*image, linked.base + offset, 8);
            if (bytes && !found) __builtin_trap();
        }
    }
    for (std::uint64_t address : image->patched) {
        if (!guest_bytes(*image, address, 8)) __builtin_trap();
    }
    return 0;
}
