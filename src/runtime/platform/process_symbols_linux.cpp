// Names of host code from the symbol tables (.symtab, else .dynsym) of the
// process's loaded objects, through elfutils' libdwfl.
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/output.hpp"
#include "common/text.hpp"
#include "runtime/platform/profile_platform.hpp"

namespace vantorel::runtime::platform {
namespace {

const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

// Lists the process's loaded objects, anew: objects loaded since the last time
// are added, unloaded ones dropped.
void report_modules(Dwfl* dwfl) {
    dwfl_report_begin(dwfl);
    dwfl_linux_proc_report(dwfl, ::getpid());
    dwfl_report_end(dwfl, nullptr, nullptr);
}

// The process's one session, made on first use; libdwfl is not thread-safe, so
// it is used under `g_dwfl_lock` only.
std::mutex g_dwfl_lock;
Dwfl* process_dwfl() {
    static Dwfl* dwfl = [] {
        Dwfl* d = dwfl_begin(&kCallbacks);
        if (d) report_modules(d);
        return d;
    }();
    return dwfl;
}

// The first missing symbol of the process is named on standard error.
std::atomic<bool> g_missing_symbol_reported{false};

void report_missing_symbol(std::uint64_t address, int dwfl_error) {
    if (g_missing_symbol_reported.exchange(true)) return;
    const char* why = dwfl_error != 0 ? dwfl_errmsg(dwfl_error) : nullptr;
    print_err("vantorel: --profile: no symbol at {:#x}: {}\n", address, why ? why : "no symbol covers this address");
}

// A module name as libdwfl gives it (the mapped file's path, or "[vdso: PID]")
// without its folder or process number.
std::string display_module_name(std::string_view name) {
    if (name.starts_with('[')) return std::string(name.substr(0, name.find_first_of(":]"))) + "]";
    const std::size_t slash = name.rfind('/');
    return lossy_utf8(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// C++ names demangled for display; other names as they are.
std::string display_symbol_name(const char* name) {
    const std::string_view raw(name);
    if (raw.starts_with("_Z")) {
        int status = 0;
        if (char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status)) {
            std::string text = lossy_utf8(demangled);
            std::free(demangled);
            if (status == 0) return text;
        }
    }
    return lossy_utf8(raw);
}

class ProcessSymbols final : public HostNames {
public:
    std::string module_name_at(std::uint64_t address) override {
        Dwfl_Module* module = module_at(address);
        const char* name = module ? dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr)
                                  : nullptr;
        return name ? display_module_name(name) : std::string("?");
    }

    std::string symbol_name_at(std::uint64_t address) override {
        dwfl_errno();  // forget an earlier error
        Dwfl_Module* module = module_at(address);
        const char* name = nullptr;
        if (module) {
            GElf_Off offset = 0;
            GElf_Sym symbol{};
            name = dwfl_module_addrinfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr);
        }
        if (name) return display_symbol_name(name);
        report_missing_symbol(address, dwfl_errno());
        return fmt::format("? {:#x}", address);
    }

private:
    // The module holding the address; the process's objects are listed again
    // once per report when an address lies in none of them.
    Dwfl_Module* module_at(std::uint64_t address) {
        Dwfl* dwfl = process_dwfl();
        if (!dwfl) return nullptr;
        Dwfl_Module* module = dwfl_addrmodule(dwfl, address);
        if (!module && !listed_again_) {
            listed_again_ = true;
            report_modules(dwfl);
            module = dwfl_addrmodule(dwfl, address);
        }
        return module;
    }

    std::lock_guard<std::mutex> lock_{g_dwfl_lock};
    bool listed_again_ = false;
};

}  // namespace

std::unique_ptr<HostNames> process_symbols() { return std::make_unique<ProcessSymbols>(); }

}  // namespace vantorel::runtime::platform
