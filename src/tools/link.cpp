// `link`: loads and links an exefs folder, prints one row per module and a
// summary of the symbolic imports; passes when every import left unresolved is
// a TLS descriptor, which the runtime resolves itself.
#include <vector>

#include "common/output.hpp"
#include "loader/exefs.hpp"
#include "tools/handlers.hpp"

namespace vantorel::tools {

Outcome run_link(const Link& args) {
    auto image = loader::load_exefs(args.exefs);
    if (!image) return tl::unexpected(image.error());

    print_out("{:<8} {:>14} {:>12} {:>9} {:>9} {:>9}\n", "module", "base", "size", "relr",
              "relative", "symbolic");
    for (std::size_t i = 0; i < image->modules.size() && i < image->counts.size(); ++i) {
        const auto& linked = image->modules[i];
        const auto& counts = image->counts[i];
        print_out("{:<8} {:#14x} {:#12x} {:>9} {:>9} {:>9}\n", linked.name, linked.base,
                  linked.module.image.size(), counts.relr, counts.relative, counts.symbolic);
    }

    std::vector<const loader::Binding*> unresolved;
    std::size_t tls = 0;
    for (const auto& binding : image->bindings) {
        if (binding.target) continue;
        unresolved.push_back(&binding);
        tls += binding.kind == loader::reloc::kTlsDesc;
    }
    print_out("imports  {} by name, {} unresolved ({} TLS, left to the runtime)\n",
              image->bindings.size(), unresolved.size(), tls);
    if (args.verbose) {
        for (const loader::Binding* binding : unresolved) {
            if (binding->module >= image->modules.size())
                internal_failure("binding names a module that is not in the image");
            print_out("  {} {:#x} type {} {}\n", image->modules[binding->module].name,
                      binding->site, binding->kind, binding->name);
        }
    }
    return unresolved.size() == tls;
}

}  // namespace vantorel::tools
