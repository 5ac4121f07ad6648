// `nso info`: the header, segments, MOD0 record, dynamic table and symbol and
// relocation counts of one NSO file, and on request every symbol.
#include <map>
#include <string>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "loader/exefs.hpp"
#include "loader/nso.hpp"
#include "tools/handlers.hpp"

namespace vantorel::tools {
namespace {

using loader::NsoModule;
using loader::Symbol;

// The ELF symbol type, kept in the low four bits of a symbol's info byte, that marks a function.
constexpr std::uint8_t kSttFunc = 2;

// Section index 0 is the ELF undefined section, so a symbol without a section is one the module
// imports.
bool is_defined(const Symbol& s) { return s.section != 0; }
// A function counts only when it is also defined; undefined functions are reported as imports.
bool is_function(const Symbol& s) { return is_defined(s) && (s.info & 0xF) == kSttFunc; }

// The first 20 bytes of the build ID as 40 hexadecimal digits.
std::string build_id_text(const NsoModule& module) {
    // The first byte is formatted alone, and bytes 1 through 19 follow through hex_text into the
    // same string.
    std::string text = fmt::format("{:02x}", module.build_id[0]);
    hex_text(std::span(module.build_id).subspan(1, 19), text);
    return text;
}

std::string joined_or_dash(const std::vector<std::string>& names) {
    // An empty list prints a single dash, so the line is never blank.
    return names.empty() ? std::string("-") : fmt::format("{}", fmt::join(names, ", "));
}

std::string dynamic_tags(const NsoModule& module) {
    std::string text;
    for (const auto& entry : module.dynamic) {
        if (!text.empty()) text += ' ';
        // Tags appear in table order, in hexadecimal with 0x, separated by single spaces; an empty
        // table gives an empty string.
        text += fmt::format("{:#x}", entry.tag);
    }
    return text;
}

std::string relocation_type_counts(const NsoModule& module) {
    std::map<std::uint32_t, std::uint64_t> counts;
    // The map keeps types ascending and counts each one, so types 7, 3, 7 print as "type 3: 1,
    // type 7: 2".
    for (const auto& relocation : module.relocations) ++counts[loader::relocation_type(relocation)];
    std::string text;
    for (const auto& [type, count] : counts) {
        if (!text.empty()) text += ", ";
        text += fmt::format("type {}: {}", type, count);
    }
    return text;
}

void print_segment(const char* label, const loader::Segment& segment) {
    // The range ends one past the last byte: offset 0x1000 with size 0x200 prints
    // 0x00001000..0x00001200 and 512 bytes.
    print_out("{:<11} {:#010x}..{:#010x}  {} bytes\n", label, segment.offset,
              segment.offset + segment.size, segment.size);
}

void print_summary(const std::string& path, const NsoModule& module) {
    print_out("module      {}\n", path);
    print_out("build id    {}\n", build_id_text(module));
    // Bits 0 to 2 and bits 3 to 5 each show as three binary digits, so flags 0x07 prints
    // compressed 111, hashed 000.
    print_out("flags       {:#x} (compressed {:03b}, hashed {:03b})\n", module.flags,
              module.flags & 7, (module.flags >> 3) & 7);
    print_segment("text", module.text);
    print_segment("ro", module.ro);
    print_segment("data", module.data);
    const auto& mod0 = module.mod0;
    print_out("bss         {:#010x}..{:#010x}\n", mod0.bss_start, mod0.bss_end);
    print_out("mod0        {:#x}, dynamic {:#x}, eh_frame_hdr {:#x}..{:#x}, module object {:#x}\n",
              mod0.header, mod0.dynamic, mod0.eh_frame_hdr_start, mod0.eh_frame_hdr_end,
              mod0.module_object);
    print_out("soname      {}\n", module.soname.value_or("-"));
    print_out("needed      {}\n", joined_or_dash(module.needed));
    print_out("dynamic     {} entries: {}\n", module.dynamic.size(), dynamic_tags(module));
    std::uint64_t defined = 0, functions = 0;
    for (const Symbol& symbol : module.symbols) {
        defined += is_defined(symbol);
        functions += is_function(symbol);
    }
    print_out("symbols     {} ({} defined, {} defined functions, {} imported)\n",
              module.symbols.size(), defined, functions, module.symbols.size() - defined);
    print_out("relocations {} rela ({}), {} relr words\n", module.relocations.size(),
              relocation_type_counts(module), module.relr_words);
}

void print_symbols(const NsoModule& module) {
    for (const Symbol& symbol : module.symbols) {
        const char* kind = !is_defined(symbol) ? "import" : is_function(symbol) ? "func" : "data";
        print_out("{:#012x} {:>8} {:<6} {}\n", symbol.value, symbol.size, kind, symbol.name);
    }
}

}  // namespace

Outcome run_nso_info(const Info& args) {
    auto bytes = read_file(args.nso);
    if (!bytes) return tl::unexpected(bytes.error());
    auto module = loader::parse_nso(*bytes);
    // Read and parse errors pass on unchanged, with no path added.
    if (!module) return tl::unexpected(module.error());
    print_summary(args.nso.string(), *module);
    // The summary always comes first; the symbol list follows only on request.
    if (args.symbols) print_symbols(*module);
    return true;
}

}  // namespace vantorel::tools
