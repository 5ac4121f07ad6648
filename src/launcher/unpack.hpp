// Unpacking an update's zip into a staging folder of its own, in process. Every
// entry is checked before anything of it is written: only regular files and
// folders, names that stay inside the folder, each name once, and caps on the
// entries and on the bytes written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace vantorel::launcher {

// The empty file that tells a staging folder made by `unpack_zip` from any
// other folder of the same name.
inline constexpr std::string_view kStagingMarker = ".vantorel-update";

struct UnpackLimits {
    // Bytes written in all, counted as they are written.
    std::uint64_t bytes = std::uint64_t(4) << 30;
    std::uint64_t entries = 200000;
};

// A marked folder of that name is removed first; then the folder is made (its
// parent must exist), marked, and the zip's files and folders written into it,
// files with mode 0644, or 0755 when the zip gives them an execute bit. Any
// failure of the unpacking removes the folder again. Errors: "{folder}: {io
// error}"; "{zip}: {entry}: not a file or a folder"; "{zip}: {entry}: a name
// outside the folder"; "{zip}: {entry}: the name twice"; "{zip}: unpacks to more
// than {limit}"; "{zip}: holds more than {N} entries"; "{zip}: {libarchive's text}".
Result<void> unpack_zip(const std::filesystem::path& zip, const std::filesystem::path& folder,
                        const UnpackLimits& limits = {});

// A byte count as the limit's message gives it: "4 GiB", "64 KiB", "100 bytes".
std::string byte_count_text(std::uint64_t bytes);

}  // namespace vantorel::launcher
