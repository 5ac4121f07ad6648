// The entry of programs built on the runtime core: load an exefs folder, map its
// modules and run the guest from `main` on the compiled functions.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "common/output.hpp"
#include "loader/exefs.hpp"
#include "runtime/session.hpp"

namespace vantorel::runtime {
namespace {

int boot(std::vector<recomp::Entry> rows, std::map<std::uint64_t, std::string> probes,
         const char* exefs) {
    auto image = loader::load_exefs(exefs);
    if (!image) {
        print_err("error: {}\n", image.error().message);
        return 2;
    }
    auto entry = Session::main_entry(*image);
    auto session = Session::create(std::move(rows), {});
    if (!entry || !session) {
        print_err("error: {}\n", (!entry ? entry.error() : session.error()).message);
        return 2;
    }
    (*session)->set_probes(std::move(probes));
    if (auto loaded = (*session)->load_image(*image); !loaded) {
        print_err("error: {}\n", loaded.error().message);
        return 2;
    }
    int code = (*session)->run(*entry);
    flush_or_die(stdout);
    return code;
}

}  // namespace
}  // namespace vantorel::runtime

// Runs the guest of the exefs folder on `count` rows; the probes are given as
// `probe_count` addresses and NUL-terminated names.
extern "C" int vantorel_boot(const vantorel::recomp::Entry* rows, std::size_t count,
                             const std::uint64_t* probe_addresses, const char* const* probe_names,
                             std::size_t probe_count, const char* exefs) {
    std::map<std::uint64_t, std::string> probes;
    for (std::size_t i = 0; i < probe_count; ++i) probes.emplace(probe_addresses[i], probe_names[i]);
    return vantorel::runtime::boot(std::vector<vantorel::recomp::Entry>(rows, rows + count),
                                   std::move(probes), exefs);
}
