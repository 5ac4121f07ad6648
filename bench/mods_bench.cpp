// `mods` on a realistic archive: how long opening and indexing the directory
// takes, how long the whole run takes, what it reads and how much memory it
// needs; then the main menu's line edits on a synthetic menu of 200,000 lines, and
// a vehicle's closure and package list rewrite on synthetic lists of 5,000, 20,000
// and 80,000 rows.
//
//   mods_bench [FOLDER]
//
// Writes (once; it is kept and reused) into FOLDER (default <build>/mods-bench) the
// test dump with a data.zip of 30,000 entries and about 400 MB, a third of them
// LZ4-chunked, the test dump's own entries among them (written anew when the
// dump's manifest is newer). The archive is written entry by entry, so that the
// writer's memory does not show in the peak.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "dump_writer.hpp"
#include "tools/mods/archive.hpp"
#include "tools/mods/build_mods.hpp"
#include "tools/mods/demo_layer.hpp"
#include "tools/mods/main_menu.hpp"
#include "tools/mods/package_closure.hpp"
#include "tools/mods/package_rewrite.hpp"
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

void write_archive(const fs::path& path, const std::vector<testing::DumpEntry>& dump_entries) {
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
    std::size_t next_dump_entry = 0;
    for (std::size_t i = 0; i < kEntries; ++i) {
        if (i % (kEntries / (dump_entries.size() + 1)) == kEntries / (dump_entries.size() + 1) - 1 &&
            next_dump_entry < dump_entries.size()) {
            const auto& entry = dump_entries[next_dump_entry++];
            add(entry.name, Bytes(entry.data.begin(), entry.data.end()), entry.lz4);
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
        start = Clock::now();
        auto rewritten = tools::mods::rewrite_package_list(mission, closure, described);
        const double rewrite = seconds_since(start);
        if (!rewritten) {
            fmt::print(stderr, "{}\n", rewritten.error().message);
            return;
        }
        fmt::print("package list {} rows: closure {:.2f} ms each ({} calls), rewrite with {} closure files {:.1f} ms\n",
                   rows, closures * 1e3 / double(calls), calls, closure.size(), rewrite * 1e3);
    }
}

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
    return 0;
}
