/*
 * Looks for each name of kModuleSlots in the folder, in slot order, then reads and parses every
 * regular file it finds and hands them all to link_modules. A parse error is prefixed with the
 * file's path. A folder without any module file fails before linking.
 */
#include "loader/exefs.hpp"

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/try.hpp"
#include "loader/guest_layout.hpp"
#include "loader/nso.hpp"

namespace vantorel::loader {
namespace {

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing; directories are skipped too.
bool is_module_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

Result<LinkedImage> load_exefs(const std::filesystem::path& folder) {
    std::vector<ModuleFile> files;
    for (const ModuleSlot& slot : kModuleSlots) {
        const std::filesystem::path path = folder / slot.name;
        if (!is_module_file(path)) continue;
        TRY(bytes, read_file(path));
        auto module = parse_nso(bytes);
        if (!module) return fail(fmt::format("{}: {}", path.string(), module.error().message));
        files.push_back({std::string(slot.name), std::move(*module)});
    }
    if (files.empty())
        return fail(fmt::format(
            "{}: no module here (main, rtld, sdk...): give the exefs folder of your dump",
            folder.string()));
    return link_modules(std::move(files));
}

}  // namespace vantorel::loader
