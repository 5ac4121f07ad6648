/*
 * Writes a Layer to disk through the LayerFiles interface. Every file first goes into a
 * "<name>.part" staging folder beside the layer's folder. Only after every write succeeds does the
 * staging folder take the folder's place. SystemLayerFiles maps each operation onto the real file
 * system and returns errno-style codes, and step turns a nonzero code into an error that names the
 * path. The folder's name and parent come from splitting its native text at "/", so trailing
 * slashes and "." components do not change them.
 */
#include "tools/mods/layer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vantorel::tools::mods {
namespace fs = std::filesystem;
namespace {

// The fixed names inside every layer folder; write_layer writes these plus one file per entry
// under the entries folder.
constexpr std::string_view kEntriesFolder = "data.zip.entries";
constexpr std::string_view kAboutFile = "about.txt";
constexpr std::string_view kBuildCvarFile = "vereviva_build.cvar";

// A view of the string's bytes with no copy, valid only while the string lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class SystemLayerFiles final : public LayerFiles {
public:
    // symlink_status makes a dangling link count as existing. On an error the status reports that
    // the path does not exist, so exists gives false.
    bool exists(const fs::path& path) override {
        std::error_code error;
        return fs::exists(fs::symlink_status(path, error));
    }
    // remove_all treats a missing path as no error, so clearing something already gone returns 0.
    int remove_all(const fs::path& path) override {
        std::error_code error;
        fs::remove_all(path, error);
        return error.value();
    }
    int create_directories(const fs::path& path) override {
        std::error_code error;
        fs::create_directories(path, error);
        return error.value();
    }
    // O_TRUNC overwrites any leftover file. The loop continues after short writes and retries on
    // EINTR. An error from close is reported only when every write succeeded, so the first error
    // is the one returned.
    int write_file(const fs::path& path, std::span<const std::uint8_t> bytes) override {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        int error = 0;
        for (std::size_t done = 0; done < bytes.size() && error == 0;) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n >= 0) done += std::size_t(n);
            else if (errno != EINTR) error = errno;
        }
        if (::close(fd) != 0 && error == 0) error = errno;
        return error;
    }
    // Both paths must exist. A file system that cannot swap reports EINVAL, which put_in_place
    // treats as the cue to use its fallback.
    int exchange(const fs::path& a, const fs::path& b) override {
        return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
    }
    int rename(const fs::path& from, const fs::path& to) override {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
};

// The components of a path as Rust's `Path::components` gives them: empty and
// inner "." components dropped, a leading "." kept.
struct PathComponents {
    bool absolute = false;
    std::vector<std::string> parts;
};

// For example, "./a//b/." gives the parts ".", "a" and "b", and "/" gives an absolute path with no
// parts. Scanning up to start == size makes a trailing "/" yield one last empty part, which is
// skipped.
PathComponents components_of(const fs::path& path) {
    const std::string& text = path.native();
    PathComponents result;
    result.absolute = text.starts_with('/');
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = std::min(text.find('/', start), text.size());
        std::string part = text.substr(start, end - start);
        bool leading_dot = start == 0 && part == ".";
        if (!part.empty() && (part != "." || leading_dot)) result.parts.push_back(part);
        start = end + 1;
    }
    return result;
}

// With no parts, a relative path comes back empty, so the parent of "a" is "".
fs::path join_components(bool absolute, std::span<const std::string> parts) {
    fs::path path = absolute ? fs::path("/") : fs::path();
    for (const auto& part : parts) path /= part;
    return path;
}

// A code of 0 means success; any other code becomes "{path}: {cause}".
Result<void> step(int error, const fs::path& named) {
    if (error == 0) return {};
    return tl::unexpected(io_error_at(named, io_error(error)));
}

// The staging folder takes the place of the layer's folder.
Result<void> put_in_place(LayerFiles& files, const fs::path& staging, const fs::path& folder) {
    // With no old folder, a plain rename is enough. Otherwise the swap leaves the old layer under
    // the staging name, and that folder is then removed. A failure in that removal is reported
    // even though the new layer is already in place.
    if (!files.exists(folder)) return step(files.rename(staging, folder), folder);
    int swapped = files.exchange(staging, folder);
    if (swapped == 0) return step(files.remove_all(staging), staging);
    // Any swap failure other than EINVAL is reported, and nothing has been moved.
    if (swapped != EINVAL) return step(swapped, folder);
    // A file system that cannot swap: the old layer goes first.
    if (auto removed = step(files.remove_all(folder), folder); !removed) return removed;
    return step(files.rename(staging, folder), folder);
}

}  // namespace

Layer copy_layer(const Layer& layer) { return layer; }

Error io_error_at(const fs::path& path, Error cause) {
    return Error{fmt::format("{}: {}", path.string(), cause.message)};
}

Error io_error_in(const fs::path& folder, std::string_view name, Error cause) {
    return io_error_at(folder / name, std::move(cause));
}

// A function-local static: one object, made on first use and shared by every call that takes the
// default.
LayerFiles& system_layer_files() {
    static SystemLayerFiles files;
    return files;
}

std::optional<std::string> path_file_name(const fs::path& path) {
    auto components = components_of(path);
    if (components.parts.empty()) return std::nullopt;
    const std::string& last = components.parts.back();
    if (last == "." || last == "..") return std::nullopt;
    return last;
}

std::optional<fs::path> path_parent(const fs::path& path) {
    auto components = components_of(path);
    if (components.parts.empty()) return std::nullopt;
    return join_components(components.absolute,
                           std::span(components.parts).first(components.parts.size() - 1));
}

// A folder named "..", "/" or empty, or with a name that is not valid UTF-8, fails here before any
// file is touched.
Result<void> write_layer(const Layer& layer, const fs::path& folder, LayerFiles& files) {
    auto name = path_file_name(folder);
    if (!name || !is_valid_utf8(*name)) return fail("a layer's folder has no name");
    // A file name exists, so the path has parts and path_parent cannot return none. For example,
    // "demo" has the parent "", so its staging folder is "demo.part" beside it.
    const fs::path staging = *path_parent(folder) / (*name + ".part");

    // A staging folder left by a run that stopped partway is cleared first, so its stale entries
    // are not shipped.
    if (files.exists(staging)) {
        if (auto removed = step(files.remove_all(staging), staging); !removed) return removed;
    }
    const fs::path entries = staging / kEntriesFolder;
    if (auto made = step(files.create_directories(entries), entries); !made) return made;
    // about.txt gets a trailing LF; build_cvar is written exactly as it is held.
    std::string about = layer.about + '\n';
    if (auto written = step(files.write_file(staging / kAboutFile, bytes_of(about)), staging); !written)
        return written;
    if (auto written = step(files.write_file(staging / kBuildCvarFile, bytes_of(layer.build_cvar)), staging);
        !written)
        return written;
    // Each entry's name is joined under data.zip.entries as it stands, and the map's ordering
    // makes the files be written in name order.
    for (const auto& [entry, bytes] : layer.entries) {
        const fs::path file = entries / entry;
        if (auto written = step(files.write_file(file, bytes), file); !written) return written;
    }
    // This point is reached only when every file has been written, so any earlier failure leaves
    // the old folder untouched.
    return put_in_place(files, staging, folder);
}

}  // namespace vantorel::tools::mods
