/*
 * Links parsed modules into one guest image. link_modules places each module at its fixed base,
 * sorts them by load order, refuses duplicates and overlaps, and extends each image with zeros to
 * its memory size. It then builds one map of exported definitions and runs a ModuleLinker per
 * module. Each ModuleLinker applies the RELR table and then the other relocations in place,
 * appending patched guest addresses and symbol bindings to the image. module_at and guest_bytes
 * read the finished image.
 */
#include "loader/link.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <llvm/BinaryFormat/ELF.h>

#include "common/bytes.hpp"
#include "common/try.hpp"
#include "loader/guest_layout.hpp"

namespace vantorel::loader {
namespace {

namespace elf = llvm::ELF;

// Bindings copy their symbol's name; together the copies of one module may take
// at most this many times its image, so that a damaged table cannot make the
// linker copy one long name for every relocation far beyond what the file holds.
constexpr std::uint64_t kBindingNameBudgetFactor = 16;

// The binding is the upper four bits of st_info: info 0x12 gives binding 1, global.
std::uint8_t binding_of(const Symbol& symbol) { return symbol.info >> 4; }
// Section index 0 marks an undefined symbol.
bool is_defined(const Symbol& symbol) { return symbol.section != 0; }

using SymbolMap = std::unordered_map<std::string_view, std::uint64_t>;

// Name to guest address of every exported definition; the first in load order wins.
SymbolMap build_symbol_map(const std::vector<LinkedModule>& modules) {
    SymbolMap map;
    for (const LinkedModule& linked : modules) {
        for (const Symbol& symbol : linked.module.symbols) {
            const std::uint8_t binding = binding_of(symbol);
            if (!is_defined(symbol) ||
                (binding != elf::STB_GLOBAL && binding != elf::STB_WEAK && binding != elf::STB_GNU_UNIQUE))
                continue;
            // try_emplace keeps the first entry, and the modules are already in load order, so
            // rtld's definition wins over main's. Value 0x1234 in main maps to 0x7100001234.
            map.try_emplace(symbol.name, symbol.value + linked.base);
        }
    }
    return map;
}

// The address a module's own symbol resolves to, or none when nothing defines it.
std::optional<std::uint64_t> resolve(const Symbol& symbol, std::uint64_t base, const SymbolMap& map) {
    // Bit 1 of st_other is set for hidden (2) and protected (3) visibility. Such symbols, like
    // defined locals, resolve to their own module without the map. Otherwise the first exported
    // definition by name is used; an unresolved weak symbol gives 0, and anything else gives none.
    const bool hidden_or_protected = (symbol.other & 2) != 0;
    if (is_defined(symbol) && (binding_of(symbol) == elf::STB_LOCAL || hidden_or_protected))
        return symbol.value + base;
    if (auto found = map.find(symbol.name); found != map.end()) return found->second;
    if (binding_of(symbol) == elf::STB_WEAK) return 0;
    return std::nullopt;
}

// Relocates the words of one module, appending to the image's lists.
class ModuleLinker {
public:
    // The budget is taken after link_modules has extended the image, so a module of 0x10000 bytes
    // in memory allows 1 MiB of binding names. linked_ refers into image.modules, which stays in
    // place because linking appends only to patched and bindings.
    ModuleLinker(LinkedImage& image, std::size_t index, const SymbolMap& map)
        : image_(image),
          index_(index),
          linked_(image.modules[index]),
          bytes_(linked_.module.image),
          base_(linked_.base),
          map_(map),
          name_budget_(kBindingNameBudgetFactor * bytes_.size()) {}

    // RELR goes first, then the relocation table in order. The first failure stops this module,
    // and link_modules then fails as a whole.
    Result<ModuleCounts> run() {
        TRY_VOID(apply_relr());
        for (const Relocation& relocation : linked_.module.relocations) TRY_VOID(apply(relocation));
        return counts_;
    }

private:
    // Adds the base to the word at `offset` (a RELR entry).
    Result<void> relocate_word(std::uint64_t offset) {
        // read_u64 checks the bounds, so an offset outside the image fails instead of writing. The
        // stored value wraps modulo 2^64.
        TRY(value, read_u64(bytes_, offset));
        store_le64(bytes_.data() + offset, value + base_);
        image_.patched.push_back(base_ + offset);
        ++counts_.relr;
        return {};
    }

    // Only the first dynamic entry with each tag counts. Without both a table and a size there is
    // no RELR, and the step succeeds.
    Result<void> apply_relr() {
        const auto& dynamic = linked_.module.dynamic;
        auto find = [&](std::uint64_t tag) -> std::optional<std::uint64_t> {
            for (const DynamicEntry& e : dynamic)
                if (e.tag == tag) return e.value;
            return std::nullopt;
        };
        auto table = find(dt::kRelr);
        auto size = find(dt::kRelrSz);
        if (!table || !size) return {};
        // The size is rounded down to whole words, so trailing bytes are ignored.
        const std::uint64_t words = *size / 8;
        std::uint64_t position = 0;
        for (std::uint64_t k = 0; k < words; ++k) {
            TRY(word, read_u64(bytes_, *table + 8 * k));
            // An even word is an offset: it is relocated and the next word becomes the position.
            // An odd word is a bitmap in which bit n relocates position + 8·(n−1), after which the
            // position moves 63 words on. For example, 0x100 followed by 0b101 patches 0x100 and
            // 0x110, and leaves the position at 0x300.
            if ((word & 1) == 0) {
                TRY_VOID(relocate_word(word));
                position = word + 8;
                continue;
            }
            for (std::uint64_t bit = 0; bit < 63; ++bit) {
                if ((word >> (bit + 1)) & 1) {
                    TRY_VOID(relocate_word(position + 8 * bit));
                }
            }
            position += 8 * 63;
        }
        return {};
    }

    // Nothing is read first here, so the bounds are checked before storing.
    Result<void> write(std::uint64_t offset, std::uint64_t value) {
        if (!fits(offset, 8, bytes_.size()))
            return fail(fmt::format("relocation at {:#x} is outside the module", offset));
        store_le64(bytes_.data() + offset, value);
        image_.patched.push_back(base_ + offset);
        return {};
    }

    // Each name uses up its length from the budget; a name longer than what is left fails the
    // module. The binding keeps its target, which may be none, together with the module index and
    // the guest address.
    Result<void> bind(const Symbol& symbol, std::optional<std::uint64_t> target,
                      std::uint64_t offset, std::uint32_t kind) {
        if (symbol.name.size() > name_budget_)
            return fail(fmt::format("module {}: the names of its imports take more bytes than its image justifies",
                                    linked_.name));
        name_budget_ -= symbol.name.size();
        image_.bindings.push_back({target, symbol.name, index_, base_ + offset, kind});
        return {};
    }

    // A relative relocation writes base plus addend with no symbol: addend 0x2000 in main writes
    // 0x7100002000. Any type not listed fails the whole link.
    Result<void> apply(const Relocation& relocation) {
        const std::uint32_t type = relocation_type(relocation);
        const std::uint64_t offset = relocation.offset;
        switch (type) {
            case reloc::kRelative:
                ++counts_.relative;
                return write(offset, base_ + std::uint64_t(relocation.addend));
            case reloc::kAbs64:
            case reloc::kGlobDat:
            case reloc::kJumpSlot:
            case reloc::kTlsDesc:
                return apply_symbolic(relocation, type);
            default:
                return fail(fmt::format("unsupported relocation type {} at {:#x}", type, offset));
        }
    }

    // A TLS descriptor is only bound, and its word stays untouched. Symbol 0 writes the bare
    // addend and records no binding. Any other symbol is bound first and then written as target
    // plus addend, or as 0 when unresolved.
    Result<void> apply_symbolic(const Relocation& relocation, std::uint32_t type) {
        const std::uint64_t offset = relocation.offset;
        const std::uint32_t index = relocation_symbol(relocation);
        const auto& symbols = linked_.module.symbols;
        if (index >= symbols.size())
            return fail(fmt::format("relocation at {:#x} names symbol {} of {}", offset, index,
                                    symbols.size()));
        ++counts_.symbolic;
        if (type == reloc::kTlsDesc) return bind(symbols[index], std::nullopt, offset, type);
        if (index == 0) return write(offset, std::uint64_t(relocation.addend));
        const Symbol& symbol = symbols[index];
        const std::optional<std::uint64_t> target = resolve(symbol, base_, map_);
        TRY_VOID(bind(symbol, target, offset, type));
        return write(offset, target ? *target + std::uint64_t(relocation.addend) : 0);
    }

    LinkedImage& image_;
    std::size_t index_;
    LinkedModule& linked_;
    std::vector<std::uint8_t>& bytes_;
    std::uint64_t base_;
    const SymbolMap& map_;
    std::uint64_t name_budget_;
    ModuleCounts counts_;
};

// An unknown name or a size above kMaxImageSize fails here, before anything is extended.
Result<LinkedModule> place(ModuleFile file) {
    auto base = guest_base(file.name);
    if (!base) return fail(fmt::format("no guest base for module {}", file.name));
    const std::uint64_t size = image_size(file.module);
    if (size > kMaxImageSize)
        return fail(fmt::format("module {}: {}", file.name, image_too_large_text(size)));
    return LinkedModule{std::move(file.name), std::move(file.module), *base};
}

// The module's length in memory: its image, extended to image_size.
std::uint64_t memory_size(const LinkedModule& linked) {
    // The max never shrinks an image whose bytes already exceed image_size.
    return std::max<std::uint64_t>(linked.module.image.size(), image_size(linked.module));
}

// Checked before the images are extended, so that a refused layout allocates nothing.
Result<void> check_neighbours(const std::vector<LinkedModule>& modules) {
    // Bases rise along kModuleSlots, so after sorting only neighbours can overlap and duplicates
    // sit side by side. A subsdk0 larger than 0x10000000 in memory would reach into subsdk1.
    for (std::size_t i = 0; i + 1 < modules.size(); ++i) {
        const LinkedModule& first = modules[i];
        const LinkedModule& second = modules[i + 1];
        if (first.name == second.name) return fail(fmt::format("module {} given twice", first.name));
        if (first.base + memory_size(first) > second.base)
            return fail(fmt::format("module {} overlaps {}", first.name, second.name));
    }
    return {};
}

}  // namespace

Result<LinkedImage> link_modules(std::vector<ModuleFile> files) {
    LinkedImage image;
    image.modules.reserve(files.size());
    for (ModuleFile& file : files) {
        TRY(linked, place(std::move(file)));
        image.modules.push_back(std::move(linked));
    }
    std::stable_sort(image.modules.begin(), image.modules.end(),
                     [](const LinkedModule& a, const LinkedModule& b) {
                         // Dereferencing is sound because place already refused every name outside
                         // the table.
                         return *load_order(a.name) < *load_order(b.name);
                     });
    TRY_VOID(check_neighbours(image.modules));
    // Extended only after every check passes; the added zeros give the memory beyond the file
    // bytes.
    for (LinkedModule& linked : image.modules) linked.module.image.resize(memory_size(linked), 0);

    const SymbolMap map = build_symbol_map(image.modules);
    for (std::size_t i = 0; i < image.modules.size(); ++i) {
        TRY(counts, ModuleLinker(image, i, map).run());
        image.counts.push_back(counts);
    }
    // Patched addresses end up sorted across all modules, while bindings stay in module order.
    std::sort(image.patched.begin(), image.patched.end());
    return image;
}

const LinkedModule* module_at(const LinkedImage& image, std::uint64_t address) {
    for (const LinkedModule& linked : image.modules) {
        // Images have been extended to their memory size, so zero-filled memory counts as inside.
        if (address >= linked.base && address - linked.base < linked.module.image.size())
            return &linked;
    }
    return nullptr;
}

std::optional<std::span<const std::uint8_t>> guest_bytes(const LinkedImage& image,
                                                         std::uint64_t address,
                                                         std::uint64_t length) {
    const LinkedModule* linked = module_at(image, address);
    if (!linked) return std::nullopt;
    const std::uint64_t offset = address - linked->base;
    // The whole range has to lie in one module; a range crossing a module's end gives none.
    if (!fits(offset, length, linked->module.image.size())) return std::nullopt;
    return std::span<const std::uint8_t>(linked->module.image).subspan(offset, length);
}

}  // namespace vantorel::loader
