/*
 * Builds one layer per configured vehicle; each layer forces that vehicle in the missions listed
 * under vehicle.missions. The path templates, missions and vehicles come from mods.txt. For each
 * vehicle's home mission, the package list is read and every file it names is described once.
 * package_closure then works out from that list what the vehicle's prefab needs. In every mission
 * whose own vehicle is a different one, edit_mission changes the level's spawner and rewrites its
 * package list with that closure. The results go into a copy of the base layer, and each edited
 * mission adds one line to the report.
 */
#include "tools/mods/vehicle_layer.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "common/output.hpp"
#include "tools/mods/entry_text.hpp"
#include "tools/mods/package_closure.hpp"
#include "tools/mods/package_list.hpp"
#include "tools/mods/package_rewrite.hpp"
#include "tools/mods/spawner.hpp"

namespace vantorel::tools::mods {
namespace {

// The template with every occurrence of `field` replaced.
std::string filled(std::string_view template_text, std::string_view field, std::string_view value) {
    // Every occurrence is replaced, on a copy of the template.
    std::string text(template_text);
    replace_all(text, field, value);
    return text;
}

// Vehicle names are limited to ASCII letters, digits, "_" and "-", because the name is filled into
// the prefab path and the layer's name.
bool is_plain_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

struct DisplayName {
    std::string_view name;
    std::string_view shown;
};
// display_name returns any name not listed here unchanged.
constexpr DisplayName kDisplayNames[] = {
    {"arwing", "Arwing"}, {"landmaster", "Landmaster"}, {"bluemarine", "Blue-Marine"}};

struct Templates {
    std::string_view level;
    std::string_view package;
    std::string_view prefab;
    std::string_view spawner;
};

Result<Templates> read_templates(const ModsSettings& settings) {
    Templates t;
    // Each of the four keys must have exactly one value; the first failure is returned. The views
    // point into settings, so settings must outlive the Templates.
    const std::pair<const char*, std::string_view*> keys[] = {{"vehicle.level_path", &t.level},
                                                              {"vehicle.package_path", &t.package},
                                                              {"vehicle.prefab_path", &t.prefab},
                                                              {"vehicle.spawner", &t.spawner}};
    for (const auto& [key, target] : keys) {
        auto value = mods_value(settings, key);
        if (!value) return tl::unexpected(value.error());
        *target = *value;
    }
    return t;
}

Result<std::string> entry_text(const NamedEntry& entry, std::string_view label) {
    return check_entry_text(entry.bytes, label);
}

// The home missions' package lists and every file they name, described once.
struct HomeLists {
    std::unordered_map<std::string, PackageList> lists;
    DescribedFiles described;
};

Result<HomeLists> read_home_lists(const ModsSettings& settings, DumpArchive& archive, const Templates& templates,
                                  std::span<const Vehicle> vehicles) {
    HomeLists home;
    // Vehicles that share a home mission read its list again; insert_or_assign keeps one list per
    // mission name.
    for (const auto& vehicle : vehicles) {
        auto paths = mission_paths(settings, templates.level, templates.package, vehicle.home_mission);
        if (!paths) return tl::unexpected(paths.error());
        auto entry = read_entry(archive, paths->package_path);
        if (!entry) return tl::unexpected(entry.error());
        const std::string label = fmt::format("{}'s package list", vehicle.home_mission);
        auto text = entry_text(*entry, label);
        if (!text) return tl::unexpected(text.error());
        auto list = read_package_list(*text);
        if (!list) return fail(fmt::format("{}: {}", label, list.error().message));
        for (const auto& name : list->list) {
            // A file named by several lists is described only once, because described is shared
            // across all vehicles.
            if (home.described.contains(name)) continue;
            auto file = describe_file(archive, name);
            if (!file) return tl::unexpected(file.error());
            home.described.emplace(name, std::move(*file));
        }
        home.lists.insert_or_assign(vehicle.home_mission, std::move(*list));
    }
    return home;
}

// The level and package list of one mission, edited for one vehicle.
Result<void> edit_mission(DumpArchive& archive, const Templates& templates, const Vehicle& vehicle,
                          const Mission& mission, std::span<const std::string> known,
                          const std::vector<ClosureRow>& closure, const DescribedFiles& described, Layer& layer,
                          std::FILE* report) {
    auto level = read_entry(archive, mission.paths.level_path);
    if (!level) return tl::unexpected(level.error());
    auto level_text = entry_text(*level, fmt::format("{}'s level", mission.name));
    if (!level_text) return tl::unexpected(level_text.error());
    auto new_level = edit_spawner(*level_text, templates.spawner, vehicle.prefab_guid, known);
    if (!new_level)
        return fail(fmt::format("{}, {}'s level: {}", vehicle.name, mission.name, new_level.error().message));
    auto list = read_entry(archive, mission.paths.package_path);
    if (!list) return tl::unexpected(list.error());
    auto list_text = entry_text(*list, fmt::format("{}'s package list", mission.name));
    if (!list_text) return tl::unexpected(list_text.error());
    auto new_list = rewrite_package_list(*list_text, closure, described);
    if (!new_list)
        return fail(fmt::format("{}, {}'s package list: {}", vehicle.name, mission.name, new_list.error().message));
    write_or_die(report, fmt::format("  {}, {}: level {}, package list {}; {}\n", vehicle.name, mission.name,
                                     level->name, list->name, new_list->note));
    // Plain assignment replaces any entry of the same name that was copied from the base layer.
    layer.entries[level->name] = Bytes(new_level->begin(), new_level->end());
    layer.entries[list->name] = Bytes(new_list->text.begin(), new_list->text.end());
    return {};
}

}  // namespace

Result<MissionPaths> mission_paths(const ModsSettings& settings, std::string_view level_template,
                                   std::string_view package_template, std::string_view name) {
    // mission.<name> gives a folder, a level and the vehicle the mission uses. With level template
    // "{folder}/{level}.lvl" and values "f l arwing", the level path is "f/l.lvl". A package
    // template of "{level_path}.pkg" then gives "f/l.lvl.pkg".
    auto values = mods_values(settings, fmt::format("mission.{}", name));
    if (!values) return tl::unexpected(values.error());
    if (values->size() != 3)
        return fail(fmt::format("mods.txt: mission.{} wants a folder, a level and a vehicle", name));
    const auto& v = *values;
    std::string level = filled(filled(level_template, "{folder}", v[0]), "{level}", v[1]);
    std::string package = filled(package_template, "{level_path}", level);
    return MissionPaths{std::move(level), std::move(package), v[2]};
}

Result<std::vector<Mission>> read_missions(std::span<const std::string> words, const ModsSettings& settings,
                                           std::string_view level_template, std::string_view package_template) {
    std::vector<Mission> missions;
    for (const auto& word : words) {
        auto paths = mission_paths(settings, level_template, package_template, word);
        if (!paths) return tl::unexpected(paths.error());
        missions.push_back({word, std::move(*paths)});
    }
    return missions;
}

Result<std::vector<Vehicle>> read_vehicles(std::span<const std::string> words, const ModsSettings& settings) {
    std::vector<Vehicle> vehicles;
    for (const auto& word : words) {
        if (!is_plain_name(word))
            return fail(fmt::format(
                "mods.txt: vehicle.list: {} is not a plain name (letters, digits, \"_\" and \"-\" only)", word));
        auto values = mods_values(settings, fmt::format("vehicle.{}", word));
        if (!values) return tl::unexpected(values.error());
        // The values are a prefab GUID and then a home mission; the home mission needs its own
        // mission.<name> key, which read_home_lists looks up.
        if (values->size() != 2)
            return fail(fmt::format("mods.txt: vehicle.{} wants a prefab GUID and a home mission", word));
        vehicles.push_back({word, (*values)[0], (*values)[1]});
    }
    return vehicles;
}

std::string display_name(std::string_view name) {
    for (const auto& entry : kDisplayNames)
        if (entry.name == name) return std::string(entry.shown);
    return std::string(name);
}

Result<VehicleLayers> build_vehicle_layer(const ModsSettings& settings, DumpArchive& archive, const Layer& base,
                                          std::FILE* report) {
    auto templates = read_templates(settings);
    if (!templates) return tl::unexpected(templates.error());
    auto mission_words = mods_values(settings, "vehicle.missions");
    if (!mission_words) return tl::unexpected(mission_words.error());
    auto missions = read_missions(*mission_words, settings, templates->level, templates->package);
    if (!missions) return tl::unexpected(missions.error());
    auto vehicle_words = mods_values(settings, "vehicle.list");
    if (!vehicle_words) return tl::unexpected(vehicle_words.error());
    auto vehicles = read_vehicles(*vehicle_words, settings);
    if (!vehicles) return tl::unexpected(vehicles.error());
    // These are the old spawner values that edit_spawner will accept.
    std::vector<std::string> known;
    for (const auto& vehicle : *vehicles) known.push_back(vehicle.prefab_guid);

    auto home = read_home_lists(settings, archive, *templates, *vehicles);
    if (!home) return tl::unexpected(home.error());
    // These counts are used only for the report line.
    std::size_t json = 0, bad = 0;
    for (const auto& [name, file] : home->described) {
        json += std::holds_alternative<JsonFile>(file);
        bad += std::holds_alternative<BadJson>(file);
    }
    write_or_die(report, fmt::format("  described {} files of the home missions: {} JSON, {} that start as JSON but "
                                     "do not read as such\n",
                                     home->described.size(), json, bad));

    VehicleLayers layers;
    for (const auto& vehicle : *vehicles) {
        // at() finds the list because read_home_lists inserted every vehicle's home mission.
        const PackageList& list = home->lists.at(vehicle.home_mission);
        const std::string prefab = filled(templates->prefab, "{vehicle}", vehicle.name);
        auto closure = package_closure(list, prefab, home->described);
        if (!closure) return fail(fmt::format("{}'s closure: {}", vehicle.name, closure.error().message));
        // Each vehicle starts from its own copy of base, so the base entries carry over and each
        // vehicle's edits stay apart.
        Layer layer = copy_layer(base);
        layer.about = fmt::format("Force the {} as the vehicle", display_name(vehicle.name));
        for (const auto& mission : *missions) {
            // A mission that already uses this vehicle is skipped, since edit_spawner would fail
            // on it with "already spawns".
            if (mission.paths.vehicle == vehicle.name) continue;
            auto edited = edit_mission(archive, *templates, vehicle, mission, known, *closure, home->described, layer,
                                       report);
            if (!edited) return tl::unexpected(edited.error());
        }
        // The layer is named "layer-" followed by the vehicle's name, for example "layer-arwing".
        layers.emplace_back(fmt::format("layer-{}", vehicle.name), std::move(layer));
    }
    return layers;
}

}  // namespace vantorel::tools::mods
