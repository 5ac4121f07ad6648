// Name-based GUIDs (version-5 UUIDs): the same namespace and name give the same
// GUID on every run and every machine.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::tools::mods {

// The 16 bytes of a GUID text, read as digit pairs after every "-" is removed.
// Only the program's own namespaces come here: anything else is an internal failure.
std::array<std::uint8_t, 16> parse_guid(std::string_view text);

// The version-5 GUID of the name in the namespace, in lower-case 8-4-4-4-12 form.
std::string name_guid(std::string_view namespace_guid, std::string_view name);

}  // namespace vantorel::tools::mods
