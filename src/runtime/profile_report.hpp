// The profile report: the samples by module, by symbol, by guest thread and by
// caller, and the guest instruction words an interpreter ran.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/profile.hpp"

namespace vantorel::runtime {

// Names of host code addresses.
class HostNames {
public:
    virtual ~HostNames() = default;
    // The name of the loaded object holding the address, "?" when none does.
    virtual std::string module_name_at(std::uint64_t address) = 0;
    // The symbol covering the address, "? {:#x}" of the address when none does.
    virtual std::string symbol_name_at(std::uint64_t address) = 0;
};

// What the symbol lines add behind a label: when the symbol (the label after its
// first "] ") is "f_" and a hexadecimal 64-bit number, two blanks and `describe`
// of that number; otherwise nothing.
std::string guest_suffix(std::string_view label, const GuestDescriber& describer);

// The whole report text.
std::string profile_report_text(const SampleTable& samples, HostNames& names, const GuestDescriber& describer,
                                const std::vector<std::pair<std::uint32_t, std::uint64_t>>& interpreted);

}  // namespace vantorel::runtime
