/*
 * Runs the mods command. It reads the settings from templates/mods.txt, opens the dump's romfs
 * data.zip and build cvar, then builds and writes the quit, demo and mouse layers. After that it
 * builds the vehicle layers from the quit layer and writes those too. Every step returns its first
 * error, either unchanged or with its path. report receives one line per written layer, and reads,
 * when given, receives a copy of the archive's counters.
 */
#include "tools/mods/build_mods.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/output.hpp"
#include "tools/handlers.hpp"
#include "tools/mods/demo_layer.hpp"
#include "tools/mods/layer.hpp"
#include "tools/mods/mouse_layer.hpp"
#include "tools/mods/quit_layer.hpp"
#include "tools/mods/settings.hpp"
#include "tools/mods/vehicle_layer.hpp"
#include "tools/repository.hpp"

namespace vantorel::tools {
namespace mods {
namespace fs = std::filesystem;
namespace {

// Adds the path to a read failure, so mods.txt and the cvar file are named in errors.
Result<std::string> read_text_at(const fs::path& path) {
    auto text = read_text_file(path);
    if (!text) return tl::unexpected(io_error_at(path, text.error()));
    return text;
}

// The layers of one run, by folder name, in the order they are written.
struct NamedLayer {
    std::string folder;
    Layer layer;
};

Result<void> write_layers(const std::vector<NamedLayer>& layers, const fs::path& out, std::FILE* report) {
    for (const auto& [folder, layer] : layers) {
        // Stops at the first layer that fails to write; the layers written before it stay in the
        // out folder and have already been reported.
        if (auto written = write_layer(layer, out / folder); !written) return written;
        write_or_die(report, fmt::format("mods: {}, {} entries: {}\n", folder, layer.entries.size(), layer.about));
    }
    return {};
}

// Quit, demo and mouse, in the order they are written; the later two start
// from copies of the quit layer.
Result<std::vector<NamedLayer>> build_layers(const ModsSettings& settings, DumpArchive& archive,
                                             std::string_view build_cvar) {
    auto quit = build_quit_layer(settings, archive, build_cvar);
    if (!quit) return tl::unexpected(quit.error());
    auto demo = build_demo_layer(settings, *quit);
    if (!demo) return tl::unexpected(demo.error());
    auto mouse = build_mouse_layer(settings, archive, *quit);
    if (!mouse) return tl::unexpected(mouse.error());
    std::vector<NamedLayer> layers;
    // The quit layer is moved only here, after demo and mouse were built from it by reference.
    layers.push_back({"layer", std::move(*quit)});
    layers.push_back({"layer-demo", std::move(*demo)});
    layers.push_back({"layer-mouse", std::move(*mouse)});
    return layers;
}

}  // namespace

// For dump/exefs this gives dump/romfs.
Result<fs::path> romfs_folder(const fs::path& exefs) {
    auto parent = path_parent(exefs);
    if (!parent) return fail(fmt::format("{}: no folder above it", exefs.string()));
    return *parent / "romfs";
}

Result<void> build_mods_in(const fs::path& root, const fs::path& exefs, const fs::path& out, std::FILE* report,
                           ArchiveReads* reads) {
    auto text = read_text_at(root / "templates" / "mods.txt");
    if (!text) return tl::unexpected(text.error());
    auto settings = parse_mods_settings(*text);
    if (!settings) return tl::unexpected(settings.error());
    auto romfs = romfs_folder(exefs);
    if (!romfs) return tl::unexpected(romfs.error());
    auto archive = open_dump_archive(*romfs / "data.zip");
    if (!archive) return tl::unexpected(archive.error());
    auto build_cvar = read_text_at(*romfs / "vereviva_build.cvar");
    if (!build_cvar) return tl::unexpected(build_cvar.error());
    std::error_code error;
    // The out folder is created before any layer is built; a folder that already exists is no
    // error.
    fs::create_directories(out, error);
    if (error) return tl::unexpected(io_error_at(out, io_error(error.value())));

    auto layers = build_layers(*settings, *archive, *build_cvar);
    // Copied before the result is checked, so the caller sees the counters of a failed build too.
    if (reads) *reads = archive->reads;
    if (!layers) return tl::unexpected(layers.error());
    if (auto written = write_layers(*layers, out, report); !written) return written;

    // The vehicle layers start from the quit layer; all are built before any is written.
    auto vehicles = build_vehicle_layer(*settings, *archive, layers->front().layer, report);
    if (reads) *reads = archive->reads;
    if (!vehicles) return tl::unexpected(vehicles.error());
    // The vehicle builder returns folder and layer pairs, which are moved into NamedLayer records
    // so that write_layers can take them.
    std::vector<NamedLayer> named;
    for (auto& [folder, layer] : *vehicles) named.push_back({std::move(folder), std::move(layer)});
    return write_layers(named, out, report);
}

}  // namespace mods

Outcome build_mods(const Mods& args) {
    auto root = find_repository_root();
    if (!root) return tl::unexpected(root.error());
    // Reports go to standard output and the archive counters are not collected. The command passes
    // whenever the build succeeds, since it has no failed-check result.
    auto built = mods::build_mods_in(*root, args.exefs, args.out, stdout);
    if (!built) return tl::unexpected(built.error());
    return true;
}

}  // namespace vantorel::tools
