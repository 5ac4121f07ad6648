// The vehicle layers' settings: missions, vehicles and the names shown.
#include <gtest/gtest.h>

#include "tools/mods/vehicle_layer.hpp"

namespace vantorel::tools::mods {
namespace {

// Mission entries want a folder, a level and a vehicle. Vehicle entries want a prefab GUID and a
// home mission. mission.short and vehicle.lone each lack a word, and the folder "f{level}" tests
// placeholder order.
ModsSettings vehicle_settings() {
    ModsSettings settings;
    settings.values["mission.m"] = {"f{level}", "lv", "arwing"};
    settings.values["mission.short"] = {"f", "lv"};
    settings.values["vehicle.arwing"] = {"g", "m"};
    settings.values["vehicle.x_1-Y"] = {"g", "m"};
    settings.values["vehicle.lone"] = {"g"};
    return settings;
}

TEST(VehicleSettings, MissionPaths) {
    // "{level}" is put in after "{folder}", so a folder holding it has it replaced too.
    auto paths = mission_paths(vehicle_settings(), "levels/{folder}/{level}.level", "{level_path}.packages{level_path}", "m");
    ASSERT_TRUE(paths) << paths.error().message;
    // "{folder}" gives "levels/f{level}/{level}.level", and then both "{level}" become "lv",
    // giving "levels/flv/lv.level".
    EXPECT_EQ(paths->level_path, "levels/flv/lv.level");
    // Every "{level_path}" in the package pattern is replaced by the level path.
    EXPECT_EQ(paths->package_path, "levels/flv/lv.level.packageslevels/flv/lv.level");
    EXPECT_EQ(paths->vehicle, "arwing");
    EXPECT_EQ(mission_paths(vehicle_settings(), "", "", "short").error().message,
              "mods.txt: mission.short wants a folder, a level and a vehicle");
    // A single absent mission fails the whole call, even though "m" is valid.
    EXPECT_EQ(read_missions(std::vector<std::string>{"m", "none"}, vehicle_settings(), "", "").error().message,
              "mods.txt has no mission.none");
}

TEST(VehicleSettings, Vehicles) {
    // A name listed twice is accepted and yields two entries.
    auto vehicles = read_vehicles(std::vector<std::string>{"x_1-Y", "x_1-Y"}, vehicle_settings());
    ASSERT_TRUE(vehicles) << vehicles.error().message;
    EXPECT_EQ(vehicles->size(), 2u);
    struct Case {
        std::string name;
        std::string message;
    } cases[] = {
        {"lone", "mods.txt: vehicle.lone wants a prefab GUID and a home mission"},
        {"other", "mods.txt has no vehicle.other"},
        {"x/../../home", "mods.txt: vehicle.list: x/../../home is not a plain name (letters, digits, \"_\" and \"-\" only)"},
        {"..", "mods.txt: vehicle.list: .. is not a plain name (letters, digits, \"_\" and \"-\" only)"},
        {"a.b", "mods.txt: vehicle.list: a.b is not a plain name (letters, digits, \"_\" and \"-\" only)"},
    };
    // The names containing "/" and "." fail the plain-name check, so the result reports the list
    // entry rather than a missing vehicle.
    for (const auto& c : cases)
        EXPECT_EQ(read_vehicles(std::vector<std::string>{c.name}, vehicle_settings()).error().message, c.message);
}

// The test expects these three lowercase names to change and "Bluemarine" and "walker" to come
// back unchanged.
TEST(VehicleSettings, DisplayNames) {
    EXPECT_EQ(display_name("arwing"), "Arwing");
    EXPECT_EQ(display_name("landmaster"), "Landmaster");
    EXPECT_EQ(display_name("bluemarine"), "Blue-Marine");
    EXPECT_EQ(display_name("Bluemarine"), "Bluemarine");
    EXPECT_EQ(display_name("walker"), "walker");
}

}  // namespace
}  // namespace vantorel::tools::mods
