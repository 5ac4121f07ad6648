// The `mods` command: mods.txt from the repository, the dump's data.zip and
// build settings, the layers built and written under the out folder.
#pragma once

#include <cstdio>
#include <filesystem>

#include "common/error.hpp"
#include "tools/mods/archive.hpp"

namespace vantorel::tools::mods {

// The dump's romfs folder beside its exefs folder; "{}: no folder above it".
Result<std::filesystem::path> romfs_folder(const std::filesystem::path& exefs);

// One run with the repository root given: every layer is built before any is
// written, and each written layer is reported on `report` as
// "mods: {folder}, {count} entries: {about}". `reads`, when given, receives what
// was read from the archive.
Result<void> build_mods_in(const std::filesystem::path& root, const std::filesystem::path& exefs,
                           const std::filesystem::path& out, std::FILE* report, ArchiveReads* reads = nullptr);

}  // namespace vantorel::tools::mods
