// The linked guest image: every module at its guest base, extended over its
// .bss, relocated in place and bound against the symbols of all modules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "loader/nso.hpp"

namespace vantorel::loader {

// One module of an exefs folder before linking, by file name.
struct ModuleFile {
    std::string name;
    NsoModule module;
};

struct LinkedModule {
    std::string name;
    NsoModule module;  // image extended to image_size and relocated
    std::uint64_t base = 0;
};

struct ModuleCounts {
    std::uint64_t relr = 0;
    std::uint64_t relative = 0;
    std::uint64_t symbolic = 0;
};

// One symbolic relocation against a named symbol.
struct Binding {
    std::optional<std::uint64_t> target;  // none when unresolved, always none for TLSDESC
    std::string name;
    std::size_t module = 0;  // index into LinkedImage::modules
    std::uint64_t site = 0;  // guest address of the relocated word
    std::uint32_t kind = 0;  // relocation type
};

struct LinkedImage {
    std::vector<LinkedModule> modules;  // in load order
    std::vector<ModuleCounts> counts;   // one per module
    std::vector<Binding> bindings;      // module by module, in relocation order
    std::vector<std::uint64_t> patched;  // guest addresses of every written word, sorted
};

// AArch64 relocation types the linker applies.
namespace reloc {
inline constexpr std::uint32_t kAbs64 = 257;
inline constexpr std::uint32_t kGlobDat = 1025;
inline constexpr std::uint32_t kJumpSlot = 1026;
inline constexpr std::uint32_t kRelative = 1027;
inline constexpr std::uint32_t kTlsDesc = 1031;
}  // namespace reloc

Result<LinkedImage> link_modules(std::vector<ModuleFile> files);

// The bytes [address, address + length) of the first module in load order that
// holds `address`, when they lie wholly inside that module.
std::optional<std::span<const std::uint8_t>> guest_bytes(const LinkedImage& image,
                                                         std::uint64_t address,
                                                         std::uint64_t length);

// The first module in load order that holds `address`.
const LinkedModule* module_at(const LinkedImage& image, std::uint64_t address);

}  // namespace vantorel::loader
