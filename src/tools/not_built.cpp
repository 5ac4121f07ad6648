// Handlers whose commands are not built yet: each ends with an error that says so.
#include "tools/handlers.hpp"

namespace vantorel::tools {
namespace {
Outcome not_built(const char* subcommand) {
    return fail(std::string(subcommand) + ": not built yet");
}
}  // namespace

Outcome run_vk_probe(const VkProbe&) { return not_built("vk-probe"); }

}  // namespace vantorel::tools
