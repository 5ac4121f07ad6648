// `mods` on a realistic archive: how long opening and indexing the directory
// takes, how long the whole run takes, what it reads and how much memory it
// needs; then the main menu's line edits on a synthetic menu of 200,000 lines; a
// vehicle's closure and package list rewrite on synthetic lists of 5,000, 20,000
// and 80,000 rows; and the vehicle scenario: `build_vehicle_layer` on three home
// missions of 20,000 rows and ten missions in all, whole and step by step (the
// describe pass, the closures, the rewrites) with the bytes it reads.
//
//   mods_bench [FOLDER]
//
// Writes (once; it is kept and reused) into FOLDER (default <build>/mods-bench) the
// test dump with a data.zip of 30,000 entries and about 400 MB, a third of them
// LZ4-chunked, the test dump's own entries among them (written anew when the
// dump's manifest is newer), and the vehicle scenario's archive in
// FOLDER/vehicles. The archives are written entry by entry, so that the writer's
// memory does not show in the peak.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

#include "dump_writer.hpp"
#include "common/fnv1a.hpp"
#include "tools/mods/archive.hpp"
#include "tools/mods/build_mods.hpp"
#include "tools/mods/demo_layer.hpp"
#include "tools/mods/main_menu.hpp"
#include "tools/mods/package_closure.hpp"
#include "tools/mods/package_rewrite.hpp"
#include "tools/mods/vehicle_layer.hpp"
#include "zip_writer.hpp"

namespace {
namespace fs = std::filesystem;
using namespace vantorel;
using testing::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntries = 30000;
constexpr std::size_t kPoolSize = 1 << 20;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Pages first touched so far: on some virtual machines each costs tens of
// microseconds, which then dominates the time of a pass over fresh memory.
long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// Bytes that compress about 2:1: text runs with random stretches between them.
Bytes make_pool(std::mt19937_64& rng) {
    Bytes pool(kPoolSize + (64 << 10));
    const std::string words = "level menu title vehicle stage texture sound font layer mission ";
    for (std::size_t i = 0; i < pool.size();) {
        const std::size_t run = 16 + rng() % 200;
        const bool text = rng() % 3 != 0;
        for (std::size_t k = 0; k < run && i < pool.size(); ++k, ++i)
            pool[i] = text ? std::uint8_t(words[(i * 7 + k) % words.size()]) : std::uint8_t(rng());
    }
    return pool;
}

void append(std::ofstream& out, const Bytes& bytes, std::uint64_t& offset) {
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    offset += bytes.size();
}

// Writes an archive of `count` entries: entry i is `special(i)` when that gives
// one, else a filler entry of pool bytes named "bench/entry{i}.json".
template <typename Special>
void write_archive(const fs::path& path, std::size_t count, Special special) {
    std::mt19937_64 rng(11);
    const Bytes pool = make_pool(rng);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<testing::ZipRecord> records;
    std::uint64_t offset = 0;
    auto add = [&](std::string name, const Bytes& data, bool chunked) {
        testing::ZipRecord record;
        record.name = std::move(name);
        record.crc = testing::crc32_of(data);
        record.uncompressed = data.size();
        record.offset = offset;
        Bytes stored = chunked ? testing::lz4_chunks(data) : Bytes();
        // Equal sizes mark a stored entry: such a chunked form is stored instead.
        chunked = chunked && stored.size() != data.size();
        record.compressed = chunked ? stored.size() : data.size();
        append(out, testing::local_header(record), offset);
        append(out, chunked ? stored : data, offset);
        records.push_back(std::move(record));
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (std::optional<testing::DumpEntry> entry = special(i)) {
            add(entry->name, Bytes(entry->data.begin(), entry->data.end()), entry->lz4);
            continue;
        }
        // Sizes from 512 bytes to 64 KiB, about 17 KB on average.
        const std::size_t size = 512 + std::size_t(std::exponential_distribution<double>(1.0 / 17000)(rng)) % 65000;
        const std::size_t start = rng() % (pool.size() - size);
        add(testing::entry_name_of_path(fmt::format("bench/entry{}.json", i)),
            Bytes(pool.begin() + std::ptrdiff_t(start), pool.begin() + std::ptrdiff_t(start + size)), i % 3 == 0);
    }
    const std::uint64_t directory = offset;
    for (const auto& record : records) append(out, testing::central_record(record), offset);
    testing::ZipEnd end;
    end.count = records.size();
    end.directory = directory;
    end.directory_size = offset - directory;
    append(out, testing::end_records(end), offset);
}

// The realistic archive: the test dump's entries at even steps among the filler.
void write_archive(const fs::path& path, const std::vector<testing::DumpEntry>& dump_entries) {
    const std::size_t step = kEntries / (dump_entries.size() + 1);
    std::size_t next = 0;
    write_archive(path, kEntries, [&](std::size_t i) -> std::optional<testing::DumpEntry> {
        if (i % step != step - 1 || next >= dump_entries.size()) return std::nullopt;
        return dump_entries[next++];
    });
}

// The test dump's main menu with filler lines put before its own in the lines'
// container, to about `lines` lines in all.
std::string synthetic_menu(std::size_t lines) {
    std::string menu = testing::read_dump_source("main_menu.json");
    const std::string anchor = "\"lines\": [\n";
    std::string filler;
    // Each filler object is eight lines.
    const auto own = std::size_t(std::count(menu.begin(), menu.end(), '\n')) + 1;
    for (std::size_t i = 0; own + 8 * i < lines; ++i)
        filler += fmt::format("\t\t\t\t\t\t{{\n\t\t\t\t\t\t\t\"label\": {{\n\t\t\t\t\t\t\t\t\"handle\": \"T_FILL\",\n"
                              "\t\t\t\t\t\t\t\t\"type\": \"k_text_ref\"\n\t\t\t\t\t\t\t}},\n"
                              "\t\t\t\t\t\t\t\"name\": \"Filler{}\",\n\t\t\t\t\t\t\t\"k\": 1\n\t\t\t\t\t\t}},\n",
                              i);
    menu.insert(menu.find(anchor) + anchor.size(), filler);
    return menu;
}

void time_line_edits(const tools::mods::ModsSettings& settings) {
    const std::string menu = synthetic_menu(200000);
    const auto lines = std::count(menu.begin(), menu.end(), '\n') + 1;
    auto start = Clock::now();
    auto edited = tools::mods::edit_main_menu(menu, settings, 40);
    const double main_menu = seconds_since(start);
    if (!edited) {
        fmt::print(stderr, "{}\n", edited.error().message);
        return;
    }
    tools::mods::Layer quit;
    auto level = tools::mods::mods_value(settings, "title.level");
    quit.entries[std::string(*level)] = tools::mods::Bytes(edited->begin(), edited->end());
    start = Clock::now();
    auto demo = tools::mods::build_demo_layer(settings, quit);
    const double demo_time = seconds_since(start);
    if (!demo) fmt::print(stderr, "{}\n", demo.error().message);
    fmt::print("main menu    {} lines: quit edit {:.1f} ms, demo edit {:.1f} ms\n", lines, main_menu * 1e3,
               demo_time * 1e3);
}

// A package list of `rows` files in the game's layout: meshes, the root level,
// then a tail of a tenth of ".raw" files. Every fifth file is a child of the one
// before it; `prefix` tells two missions' own files apart (files whose number is a
// multiple of three are shared).
std::string synthetic_list(std::size_t rows, std::string_view prefix) {
    const std::size_t tail = rows / 10, root = rows - tail - 1;
    auto name = [&](std::size_t i) {
        if (i == root) return fmt::format("/levels/{}/mission.level", prefix);
        const std::string_view owner = i % 3 == 0 ? std::string_view("shared") : prefix;
        return fmt::format("/{}/{}{}", owner, i, i > root ? ".raw" : ".mesh");
    };
    std::string text = "{\n\t\"segments\": [\n\t\t{\n\t\t\t\"size\": 4096,\n\t\t\t\"exported_objects\": [\n\t\t\t\t{\n";
    auto column = [&](std::string_view key, auto cell, bool last) {
        text += fmt::format("\t\t\t\t\t\"{}\": [\n", key);
        for (std::size_t i = 0; i < rows; ++i) text += fmt::format("\t\t\t\t\t\t{}{}\n", cell(i), i + 1 < rows ? "," : "");
        text += last ? "\t\t\t\t\t]\n" : "\t\t\t\t\t],\n";
    };
    column("list", [&](std::size_t i) { return "\"" + name(i) + "\""; }, false);
    column("guids", [&](std::size_t i) { return fmt::format("\"{}-{:08x}\"", prefix, i); }, false);
    column("masks", [](std::size_t i) { return std::to_string(i % 7 == 0 ? 9 : 1); }, false);
    column("sizes", [](std::size_t i) { return std::to_string(1000 + i % 5000); }, false);
    column("align_log2s", [](std::size_t) { return std::string("4"); }, false);
    column("parents", [](std::size_t i) { return std::to_string(i % 5 == 4 ? std::int64_t(i) - 1 : -1); }, true);
    return text + "\t\t\t\t}\n\t\t\t]\n\t\t}\n\t]\n}\n";
}

// A closure of about a hundred files of the home list (every hundredth, none soft-flagged)
// rewritten into another mission's list of the same size.
void time_package_lists() {
    for (std::size_t rows : {5000, 20000, 80000}) {
        auto home = tools::mods::read_package_list(synthetic_list(rows, "home"));
        if (!home) {
            fmt::print(stderr, "{}\n", home.error().message);
            return;
        }
        tools::mods::DescribedFiles described;
        for (const auto& name : home->list) described.emplace(name, tools::mods::NotJson{});
        auto start = Clock::now();
        std::vector<tools::mods::ClosureRow> closure;
        const std::size_t step = home->list.size() / 100;
        std::size_t calls = 0;
        for (std::size_t i = 0; i < home->list.size(); i += step, ++calls) {
            if (home->masks[i] & 8) continue;
            auto rows_of = tools::mods::package_closure(*home, home->list[i], described);
            if (!rows_of) {
                fmt::print(stderr, "{}\n", rows_of.error().message);
                return;
            }
            for (auto& row : *rows_of)
                if (row.parent.empty() || described.contains(row.parent)) closure.push_back(std::move(row));
        }
        std::sort(closure.begin(), closure.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        closure.erase(std::unique(closure.begin(), closure.end(),
                                  [](const auto& a, const auto& b) { return a.name == b.name; }),
                      closure.end());
        std::erase_if(closure, [](const auto& row) { return !row.parent.empty(); });
        const double closures = seconds_since(start);
        const std::string mission = synthetic_list(rows, "mission");
        // The first call pays for its fresh memory; the best of the next five shows the work.
        double first = 0, best = 0;
        long faults = 0;
        for (int run = 0; run < 6; ++run) {
            const long faults_before = minor_faults();
            start = Clock::now();
            auto rewritten = tools::mods::rewrite_package_list(mission, closure, described);
            const double rewrite = seconds_since(start);
            faults = minor_faults() - faults_before;
            if (!rewritten) {
                fmt::print(stderr, "{}\n", rewritten.error().message);
                return;
            }
            if (run == 0) first = rewrite;
            else best = run == 1 ? rewrite : std::min(best, rewrite);
        }
        fmt::print("package list {} rows ({:.1f} MB): closure {:.2f} ms each ({} calls), rewrite with {} closure files "
                   "{:.1f} ms first, {:.1f} ms best of 5 ({} page faults a call)\n",
                   rows, double(mission.size()) / 1e6, closures * 1e3 / double(calls), calls, closure.size(),
                   first * 1e3, best * 1e3, faults);
    }
}


// The vehicle scenario: three vehicles whose home missions list 20,000 files
// each, most of them shared by all ten missions (mission k is one of vehicle
// k % 3's); each vehicle's closure (its prefab, parts, meshes and raw children, a
// few hundred files) goes into the missions of the other two, 20 rewrites in all.
// The listed files lie spread among 8,000 filler entries of an archive of their own.
namespace vehicles {

constexpr std::size_t kMissions = 10;
constexpr std::size_t kRows = 20000;
constexpr std::size_t kShared = 17000;  // files every mission lists before its root level
constexpr std::size_t kSharedRaws = 700;
constexpr std::size_t kOwnRaws = 300;
constexpr std::size_t kParts = 40;  // part files of a vehicle, each importing its meshes
constexpr std::size_t kPartMeshes = 5;
constexpr std::size_t kVehicleRaws = 30;  // the prefab's children, in the tail
constexpr std::size_t kFiller = 8000;
constexpr std::array<std::string_view, 3> kVehicles = {"arwing", "landmaster", "bluemarine"};
constexpr std::string_view kStamp = "vehicles 2";

std::uint64_t hash_of(std::string_view text) { return fnv1a64(text); }

std::string guid_of(std::string_view name) {
    const std::uint64_t h = hash_of(name);
    return fmt::format("{:08x}-{:04x}-4000-8000-{:012x}", h >> 32, (h >> 16) & 0xffff, h & 0xffffffffffff);
}

std::string prefab_guid(std::size_t v) {
    return fmt::format("{:x}0000000-0000-1000-8000-00000000000{:x}", 10 + v, 10 + v);
}

std::string mission_name(std::size_t k) { return fmt::format("m{:02}", k); }
std::string level_path(std::size_t k) { return fmt::format("levels/f{:02}/m{:02}.level", k, k); }

// A listed file: how its entry is made.
enum class Kind { mesh, json, broken, raw, absent };
struct File {
    std::string name;  // as the lists name it, with a leading "/"
    Kind kind = Kind::mesh;
    std::string json;  // a JSON file's text
};

struct Row {
    std::size_t file = 0;
    std::int64_t mask = 1;
    std::int64_t parent = -1;
};

struct Scenario {
    std::vector<File> files;
    std::vector<std::string> lists;   // per mission, the package list's text
    std::vector<std::string> levels;  // per mission, the level's text
    std::string mods_txt;
};

std::string shared_name(std::size_t i) {
    return fmt::format("/shared/{}.{}", i, i % 25 == 0 ? "json" : "mesh");
}

std::string json_file(std::string_view guid, const std::vector<std::string>& imports) {
    std::string text = fmt::format("{{\n\t\"exports\": [\"{}\"],\n\t\"imports\": [", guid);
    for (std::size_t i = 0; i < imports.size(); ++i) text += fmt::format("{}\"{}\"", i ? ", " : "", imports[i]);
    return text + "],\n\t\"pad\": \"" + std::string(1500, 'x') + "\"\n}\n";
}

std::string list_text(const Scenario& scenario, const std::vector<Row>& rows) {
    std::string text = "{\n\t\"version\": 7,\n\t\"segments\": [\n\t\t{\n\t\t\t\"size\": 600000,\n"
                       "\t\t\t\"exported_objects\": [\n\t\t\t\t{\n\t\t\t\t\t\"type\": \"package_list\",\n";
    auto column = [&](std::string_view key, auto cell, bool last) {
        text += fmt::format("\t\t\t\t\t\"{}\": [\n", key);
        for (std::size_t i = 0; i < rows.size(); ++i)
            text += fmt::format("\t\t\t\t\t\t{}{}\n", cell(rows[i]), i + 1 < rows.size() ? "," : "");
        text += last ? "\t\t\t\t\t]\n" : "\t\t\t\t\t],\n";
    };
    auto name = [&](const Row& row) -> const std::string& { return scenario.files[row.file].name; };
    column("list", [&](const Row& row) { return "\"" + name(row) + "\""; }, false);
    column("guids", [&](const Row& row) { return "\"" + guid_of(name(row)) + "\""; }, false);
    column("masks", [](const Row& row) { return std::to_string(row.mask); }, false);
    column("sizes", [&](const Row& row) { return std::to_string(1000 + hash_of(name(row)) % 60000); }, false);
    column("align_log2s", [](const Row&) { return std::string("4"); }, false);
    column("parents", [](const Row& row) { return std::to_string(row.parent); }, true);
    return text + "\t\t\t\t}\n\t\t\t]\n\t\t}\n\t]\n}\n";
}

Scenario make_scenario() {
    Scenario scenario;
    std::unordered_map<std::string, std::size_t> file_of;
    auto file = [&](std::string name, Kind kind, std::string json = {}) {
        auto [at, added] = file_of.emplace(name, scenario.files.size());
        if (added) scenario.files.push_back({std::move(name), kind, std::move(json)});
        return at->second;
    };
    for (std::size_t i = 0; i < kShared; ++i) {
        const std::string name = shared_name(i);
        if (i % 1000 == 500) file(name, Kind::broken);
        else if (i % 25 == 0) file(name, Kind::json, json_file(guid_of(name), {guid_of(shared_name(i + 1))}));
        else file(name, Kind::mesh);
    }
    // A shared mesh that vehicle v's part j imports.
    auto shared_mesh = [](std::size_t v, std::size_t j, std::size_t k) {
        std::size_t i = ((v * 131 + j * 37 + k * 7) * 13) % kShared;
        while (i % 25 == 0 || i % 1000 == 500) ++i;
        return shared_name(i);
    };
    for (std::size_t k = 0; k < kMissions; ++k) {
        const bool home = k < kVehicles.size();
        std::vector<Row> rows;
        std::vector<std::size_t> own_rows;
        const std::size_t vehicle_rows = home ? kParts * (kPartMeshes + 1) + 1 : 0;
        const std::size_t own = kRows - kShared - 1 - kSharedRaws - kOwnRaws - vehicle_rows - (home ? kVehicleRaws : 0);
        for (std::size_t i = 0, shared = 0, mine = 0; shared < kShared || mine < own; ++i) {
            if ((i % 10 == 9 && mine < own) || shared == kShared) {
                const std::string name = fmt::format("/m{:02}/{}.mesh", k, mine);
                Row row{file(name, mine % 97 == 0 ? Kind::absent : Kind::mesh), mine % 7 == 3 ? 9 : 1, -1};
                if (mine % 5 == 4) row.parent = std::int64_t(own_rows.back());
                own_rows.push_back(rows.size());
                rows.push_back(row);
                ++mine;
            } else {
                // Outside the home missions every seventh shared file is soft-flagged.
                rows.push_back({file(shared_name(shared), Kind::mesh), !home && shared % 7 == 0 ? 9 : 1, -1});
                ++shared;
            }
        }
        std::int64_t prefab_row = -1;
        if (home) {
            const std::string_view vehicle = kVehicles[k];
            std::vector<std::string> part_guids;
            for (std::size_t j = 0; j < kParts; ++j) {
                std::vector<std::string> imports;
                for (std::size_t m = 0; m < kPartMeshes; ++m) {
                    const std::string mesh = fmt::format("/vehicles/{}/mesh{}.mesh", vehicle, j * kPartMeshes + m);
                    rows.push_back({file(mesh, Kind::mesh)});
                    imports.push_back(guid_of(mesh));
                }
                for (std::size_t m = 0; m < 2; ++m) imports.push_back(guid_of(shared_mesh(k, j, m)));
                imports.push_back("?1:" + guid_of(shared_name(j * 3)));
                const std::string part = fmt::format("/vehicles/{}/part{}.json", vehicle, j);
                part_guids.push_back(guid_of(part));
                rows.push_back({file(part, Kind::json, json_file(guid_of(part), imports))});
            }
            const std::string prefab = fmt::format("/vehicles/{}.prefab", vehicle);
            prefab_row = std::int64_t(rows.size());
            rows.push_back({file(prefab, Kind::json, json_file(prefab_guid(k), part_guids))});
        }
        rows.push_back({file("/" + level_path(k), Kind::mesh)});
        for (std::size_t i = 0; i < kSharedRaws; ++i) rows.push_back({file(fmt::format("/shared/raw{}.raw", i), Kind::raw)});
        for (std::size_t i = 0; i < kOwnRaws; ++i)
            rows.push_back({file(fmt::format("/m{:02}/raw{}.raw", k, i), Kind::raw)});
        if (home)
            for (std::size_t i = 0; i < kVehicleRaws; ++i)
                rows.push_back({file(fmt::format("/vehicles/{}/raw{}.raw", kVehicles[k], i), Kind::raw), 1, prefab_row});
        scenario.lists.push_back(list_text(scenario, rows));
        // Mission k is one of vehicle k % 3's: its level spawns that vehicle.
        const std::string spawned = prefab_guid(k % kVehicles.size());
        scenario.levels.push_back(fmt::format("{{\n\t\"name\": \"{}\",\n\t\"imports\": [\n\t\t"
                                              "\"00000001-0000-0000-0000-000000000000\",\n\t\t\"{}\"\n\t],\n"
                                              "\t\"objects\": [\n\t\t{{\n\t\t\t\"type\": \"spawner\",\n"
                                              "\t\t\t\"player_vehicle\": \"{}\"\n\t\t}}\n\t]\n}}\n",
                                              mission_name(k), spawned, spawned));
    }
    std::string& mods = scenario.mods_txt;
    mods = "vehicle.level_path levels/{folder}/{level}.level\nvehicle.package_path {level_path}.packages\n"
           "vehicle.prefab_path vehicles/{vehicle}.prefab\nvehicle.spawner player_vehicle\nvehicle.missions";
    for (std::size_t k = 0; k < kMissions; ++k) mods += " " + mission_name(k);
    mods += "\nvehicle.list";
    for (auto vehicle : kVehicles) mods += " " + std::string(vehicle);
    mods += "\n";
    for (std::size_t v = 0; v < kVehicles.size(); ++v)
        mods += fmt::format("vehicle.{} {} {}\n", kVehicles[v], prefab_guid(v), mission_name(v));
    for (std::size_t k = 0; k < kMissions; ++k)
        mods += fmt::format("mission.{} f{:02} {} {}\n", mission_name(k), k, mission_name(k),
                            kVehicles[k % kVehicles.size()]);
    return scenario;
}

// A listed file's entry, or nothing for an absent one.
std::optional<testing::DumpEntry> file_entry(const File& file) {
    const std::string path = file.name.substr(1);
    std::mt19937_64 rng(hash_of(file.name));
    auto noise = [&](std::size_t size) {
        std::string bytes(size, '\0');
        for (auto& byte : bytes) byte = char(rng());
        return bytes;
    };
    switch (file.kind) {
        case Kind::absent: return std::nullopt;
        case Kind::json: return testing::DumpEntry{testing::entry_name_of_path(path), file.json, rng() % 3 == 0};
        case Kind::broken:
            return testing::DumpEntry{testing::entry_name_of_path(path), "{ broken" + noise(4000), false};
        case Kind::raw: return testing::DumpEntry{testing::entry_name_of_path(path), "{}" + noise(1000), false};
        case Kind::mesh: break;
    }
    return testing::DumpEntry{testing::entry_name_of_path(path), "MESH" + noise(1000 + rng() % 7000), rng() % 3 == 0};
}

void write_vehicle_archive(const fs::path& path, const Scenario& scenario) {
    std::vector<testing::DumpEntry> entries;
    std::vector<std::size_t> listed;  // files in `scenario.files` order, made when written
    for (std::size_t k = 0; k < kMissions; ++k) {
        entries.push_back({testing::entry_name_of_path(level_path(k)), scenario.levels[k], false});
        entries.push_back({testing::entry_name_of_path(level_path(k) + ".packages"), scenario.lists[k], k % 2 == 1});
    }
    for (std::size_t i = 0; i < scenario.files.size(); ++i)
        if (scenario.files[i].kind != Kind::absent && !scenario.files[i].name.ends_with(".level")) listed.push_back(i);
    const std::size_t specials = entries.size() + listed.size(), count = kFiller + specials;
    std::size_t next = 0;
    fmt::print("writing {} entries into {}\n", count, path.string());
    write_archive(path, count, [&](std::size_t i) -> std::optional<testing::DumpEntry> {
        // Special entries at even steps: entry i is one when the count of them due by i grows.
        if ((i + 1) * specials / count == i * specials / count) return std::nullopt;
        const std::size_t k = next++;
        if (k < entries.size()) return entries[k];
        return file_entry(scenario.files[listed[k - entries.size()]]);
    });
    std::ofstream(path.parent_path() / "stamp.txt") << kStamp;
}

void time_vehicle_scenario(const fs::path& folder) {
    const Scenario scenario = make_scenario();
    const fs::path path = folder / "vehicles" / "data.zip";
    fs::create_directories(path.parent_path());
    std::string stamp;
    std::getline(std::ifstream(path.parent_path() / "stamp.txt"), stamp);
    if (!fs::exists(path) || stamp != kStamp)
        write_vehicle_archive(path, scenario);
    auto settings = tools::mods::parse_mods_settings(scenario.mods_txt);
    auto archive = tools::mods::open_dump_archive(path);
    if (!settings || !archive) {
        fmt::print(stderr, "{}\n", settings ? archive.error().message : settings.error().message);
        return;
    }
    fmt::print("vehicles     archive {:.1f} MB, {} entries; {} missions of {} rows, {} vehicles\n",
               double(fs::file_size(path)) / 1e6, archive->zip.entries.size(), kMissions, kRows, kVehicles.size());

    // The whole builder.
    std::FILE* null = std::fopen("/dev/null", "w");
    auto start = Clock::now();
    auto layers = tools::mods::build_vehicle_layer(*settings, *archive, tools::mods::Layer{}, null);
    const double whole = seconds_since(start);
    std::fclose(null);
    if (!layers) {
        fmt::print(stderr, "{}\n", layers.error().message);
        return;
    }
    fmt::print("  build_vehicle_layer {:.1f} ms: {} layers; read {} entries whole, {} prefixes, {} bytes\n",
               whole * 1e3, layers->size(), archive->reads.whole, archive->reads.prefixes, archive->reads.bytes);

    // Its steps one by one: the describe pass, the closures, the rewrites.
    archive->reads = {};
    std::vector<tools::mods::PackageList> homes;
    tools::mods::DescribedFiles described;
    double reading = 0, json_time = 0, other_time = 0;
    std::size_t json = 0, bad = 0;
    for (std::size_t v = 0; v < kVehicles.size(); ++v) {
        start = Clock::now();
        auto entry = tools::mods::read_entry(*archive, level_path(v) + ".packages");
        auto list = entry ? tools::mods::read_package_list(std::string_view(
                                reinterpret_cast<const char*>(entry->bytes.data()), entry->bytes.size()))
                          : tl::unexpected(entry.error());
        reading += seconds_since(start);
        if (!list) {
            fmt::print(stderr, "{}\n", list.error().message);
            return;
        }
        for (const auto& name : list->list) {
            if (described.contains(name)) continue;
            start = Clock::now();
            auto file = tools::mods::describe_file(*archive, name);
            const double spent = seconds_since(start);
            if (!file) {
                fmt::print(stderr, "{}\n", file.error().message);
                return;
            }
            const bool starts_as_json = !std::holds_alternative<tools::mods::NotJson>(*file);
            (starts_as_json ? json_time : other_time) += spent;
            json += std::holds_alternative<tools::mods::JsonFile>(*file);
            bad += std::holds_alternative<tools::mods::BadJson>(*file);
            described.emplace(name, std::move(*file));
        }
        homes.push_back(std::move(*list));
    }
    fmt::print("  describe   {} files ({} JSON, {} bad JSON): {:.1f} ms, of which {:.1f} ms on the {} that begin "
               "with \"{{\" and {:.1f} ms on the others; {:.1f} ms reading the 3 home lists; read {} entries whole "
               "({} bytes), {} prefixes\n",
               described.size(), json, bad, (json_time + other_time) * 1e3, json_time * 1e3, json + bad,
               other_time * 1e3, reading * 1e3, archive->reads.whole, archive->reads.bytes, archive->reads.prefixes);

    std::vector<std::vector<tools::mods::ClosureRow>> closures;
    start = Clock::now();
    for (std::size_t v = 0; v < kVehicles.size(); ++v) {
        auto closure = tools::mods::package_closure(homes[v], fmt::format("vehicles/{}.prefab", kVehicles[v]), described);
        if (!closure) {
            fmt::print(stderr, "{}\n", closure.error().message);
            return;
        }
        closures.push_back(std::move(*closure));
    }
    const double closure_time = seconds_since(start);
    fmt::print("  closures   {:.1f} ms for {}: {}, {} and {} files\n", closure_time * 1e3, closures.size(),
               closures[0].size(), closures[1].size(), closures[2].size());

    std::vector<double> times;
    for (std::size_t v = 0; v < kVehicles.size(); ++v)
        for (std::size_t k = 0; k < kMissions; ++k) {
            if (k % kVehicles.size() == v) continue;
            const std::string& text = scenario.lists[k];
            start = Clock::now();
            auto rewritten = tools::mods::rewrite_package_list(text, closures[v], described);
            times.push_back(seconds_since(start));
            if (!rewritten) {
                fmt::print(stderr, "{}, {}: {}\n", kVehicles[v], mission_name(k), rewritten.error().message);
                return;
            }
        }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times) sum += t;
    fmt::print("  rewrites   {} of {} rows ({:.1f} MB each): {:.1f} ms in all; each {:.1f} ms fastest, {:.1f} ms median, "
               "{:.1f} ms slowest\n",
               times.size(), kRows, double(scenario.lists[kMissions - 1].size()) / 1e6, sum * 1e3, times.front() * 1e3,
               times[times.size() / 2] * 1e3, times.back() * 1e3);
}

}  // namespace vehicles

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path(VANTOREL_BINARY_DIR) / "mods-bench";
    const auto sources = testing::read_dump_sources();
    const auto folders = testing::DumpFolders{folder / "repo", folder / "dump", folder / "dump" / "exefs",
                                              folder / "dump" / "romfs"};
    const fs::path archive_path = folders.romfs / "data.zip";
    std::error_code error;
    if (!fs::exists(archive_path) ||
        fs::last_write_time(archive_path, error) < fs::last_write_time(testing::dump_source_folder() / "manifest.txt")) {
        testing::write_dump(folder, sources);
        fmt::print("writing {} entries into {}\n", kEntries, archive_path.string());
        write_archive(archive_path, sources.entries);
    }
    fmt::print("archive      {:.1f} MB\n", double(fs::file_size(archive_path)) / 1e6);
    fmt::print("peak before  {:.1f} MiB\n", peak_rss_mib());

    auto start = Clock::now();
    auto archive = tools::mods::open_dump_archive(archive_path);
    if (!archive) {
        fmt::print(stderr, "{}\n", archive.error().message);
        return 1;
    }
    fmt::print("open+index   {:.1f} ms ({} entries, {} indexed)\n", seconds_since(start) * 1e3,
               archive->zip.entries.size(), archive->index.size());

    const fs::path out = folder / "out";
    std::FILE* null = std::fopen("/dev/null", "w");
    tools::mods::ArchiveReads reads;
    start = Clock::now();
    auto built = tools::mods::build_mods_in(folders.repo, folders.exefs, out, null, &reads);
    const double total = seconds_since(start);
    std::fclose(null);
    if (!built) {
        fmt::print(stderr, "{}\n", built.error().message);
        return 1;
    }
    fmt::print("mods total   {:.1f} ms\n", total * 1e3);
    fmt::print("read         {} entries whole, {} prefixes, {} bytes\n", reads.whole, reads.prefixes, reads.bytes);
    fmt::print("peak after   {:.1f} MiB\n", peak_rss_mib());
    auto settings = tools::mods::parse_mods_settings(sources.mods_txt);
    if (settings) time_line_edits(*settings);
    time_package_lists();
    vehicles::time_vehicle_scenario(folder);
    return 0;
}
