// The vehicle layers: one per vehicle of mods.txt, in which every listed mission
// spawns that vehicle, its level and package list edited line by line.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "tools/mods/archive.hpp"
#include "tools/mods/layer.hpp"
#include "tools/mods/settings.hpp"

namespace vantorel::tools::mods {

struct Vehicle {
    std::string name;
    std::string prefab_guid;
    std::string home_mission;
};

struct MissionPaths {
    std::string level_path;
    std::string package_path;
    std::string vehicle;
};

struct Mission {
    std::string name;
    MissionPaths paths;
};

// "mission.{}" of one mission name: its folder, level and vehicle put into the templates.
Result<MissionPaths> mission_paths(const ModsSettings& settings, std::string_view level_template,
                                   std::string_view package_template, std::string_view name);
Result<std::vector<Mission>> read_missions(std::span<const std::string> words, const ModsSettings& settings,
                                           std::string_view level_template, std::string_view package_template);
// Each name must be plain (letters, digits, "_" and "-"): it becomes a folder name.
Result<std::vector<Vehicle>> read_vehicles(std::span<const std::string> words, const ModsSettings& settings);

// "Arwing", "Landmaster" and "Blue-Marine" for the three lower-case names; any
// other name as it is.
std::string display_name(std::string_view name);

using VehicleLayers = std::vector<std::pair<std::string, Layer>>;

// One ("layer-{vehicle}", layer) per vehicle, each a copy of `base` with the
// missions' levels and package lists; progress lines go to `report`.
Result<VehicleLayers> build_vehicle_layer(const ModsSettings& settings, DumpArchive& archive, const Layer& base,
                                          std::FILE* report);

}  // namespace vantorel::tools::mods
