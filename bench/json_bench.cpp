// JSON reading and writing speed on generated documents in the layout of the
// game's entries (tab-indented objects, GUID strings, numbers, nested arrays),
// beside Python's json.loads on the same bytes.
//
//   json_bench [MEGABYTES]      (default 32)
//
// Prints MB/s of parse_json, parse_json_strict and write_json, then Python's,
// for the layout document, one object of 200,000 members and one string of
// 16 MB (these two show that wide objects and long strings cost linear time).
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "common/json.hpp"

namespace {

using vantorel::JsonValue;
using Clock = std::chrono::steady_clock;

// Two 64-bit draws make the 8-4-4-4-12 hex groups: the top half of a, two 16-bit pieces of a, the
// top 16 bits of b and its low 48 bits.
std::string guid(std::mt19937_64& random) {
    std::uint64_t a = random(), b = random();
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff,
                       b >> 48, b & 0xffffffffffff);
}

// One component of a level entry: a GUID, a type name, a transform and a few
// properties with nested arrays.
JsonValue component(std::mt19937_64& random) {
    JsonValue::Array position, children;
    // Coordinates are multiples of 1/64 from -1562.5 to just under 1562.5, all exact in binary.
    for (int i = 0; i < 3; ++i) position.push_back(double(std::int64_t(random() % 200000) - 100000) / 64.0);
    // Zero to three children and, below, zero to five curve points.
    for (int i = int(random() % 4); i > 0; --i) children.push_back(guid(random));
    JsonValue::Array curve;
    for (int i = int(random() % 6); i > 0; --i)
        curve.push_back(JsonValue::Array{double(random() % 1000) / 1000.0, double(random() % 4096) / 7.0});
    // The label holds non-ASCII UTF-8, so the strings are not all plain ASCII.
    return JsonValue::Object{
        {"guid", guid(random)},
        {"type", "Game.Components.Spawner"},
        {"name", fmt::format("spawner_{}", random() % 100000)},
        {"enabled", random() % 2 == 0},
        {"layer", random() % 32},
        {"offset", std::int64_t(random() % 1000) - 500},
        {"position", position},
        {"scale", 1.0},
        {"children", children},
        {"properties", JsonValue::Object{{"speed", double(random() % 100000) / 100.0},
                                         {"curve", curve},
                                         {"label", "\u00e9t\u00e9 \xe2\x80\x94 \xe3\x83\x86"}}},
    };
}

std::string layout_document(std::size_t bytes) {
    std::mt19937_64 random(1);
    JsonValue::Array components;
    std::string probe;
    // One component is written first to measure a typical size: 32 MiB over a 1,000-byte probe
    // would give 33,554 components. The probe uses draws, so the first kept component differs from
    // it.
    vantorel::write_json(component(random), 2, false, probe);
    for (std::size_t i = 0, n = bytes / probe.size(); i < n; ++i) components.push_back(component(random));
    std::string text;
    // The final text only comes near the requested size, since components vary in length.
    vantorel::write_json(JsonValue::Object{{"version", 7}, {"components", components}}, 0, false, text);
    return text;
}

// Keys are zero-padded to seven digits, and every member but the last takes a comma.
std::string wide_object(int members) {
    std::string text = "{\n";
    for (int i = 0; i < members; ++i)
        text += fmt::format("\t\"key{:07}\": {}{}\n", i, i, i + 1 < members ? "," : "");
    return text + "}";
}

std::string long_string(std::size_t bytes) {
    std::string text = "\"";
    while (text.size() < bytes) text += "a long text \\n with escapes \\u00e9 and \xc3\xa9 characters ";
    return text + "\"";
}

// The best of three runs, in MB/s.
template <class Step>
double megabytes_per_second(std::size_t bytes, Step step) {
    // Keeps the shortest of three runs; MB here is 10^6 bytes.
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        step();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return double(bytes) / 1e6 / best;
}

double python_rate(const std::string& text) {
    // Temporary file named by process id, removed after the run.
    auto path = std::filesystem::temp_directory_path() / fmt::format("json_bench_{}.json", getpid());
    std::ofstream(path, std::ios::binary) << text;
    // The script reads the file named in argv[1], times json.loads three times and prints the MB/s
    // of the fastest.
    std::string command = fmt::format(
        "python3 -c 'import json, sys, time\n"
        "data = open(sys.argv[1], \"rb\").read()\n"
        "best = min((lambda s: (json.loads(data.decode()), time.perf_counter() - s)[1])(time.perf_counter()) "
        "for _ in range(3))\n"
        "print(len(data) / 1e6 / best)' {}",
        path.string());
    double rate = 0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        // Without python3 or readable output the rate stays 0.
        if (std::fscanf(pipe, "%lf", &rate) != 1) rate = 0;
        pclose(pipe);
    }
    std::filesystem::remove(path);
    return rate;
}

void measure(const char* label, const std::string& text) {
    // Parsed once up front: a failure prints the error and skips this document, and the value is
    // what write_json is timed on.
    auto value = vantorel::parse_json(text);
    if (!value) {
        fmt::print("{}: {}\n", label, value.error().message);
        return;
    }
    double parse = megabytes_per_second(text.size(), [&] { (void)vantorel::parse_json(text); });
    double strict = megabytes_per_second(text.size(), [&] { (void)vantorel::parse_json_strict(text); });
    double write = megabytes_per_second(text.size(), [&] {
        std::string out;
        vantorel::write_json(*value, 0, true, out);
    });
    fmt::print("{:<22} {:>8.1f} MB  parse_json {:>7.1f} MB/s  strict {:>7.1f} MB/s  write_json {:>7.1f} MB/s"
               "  python json.loads {:>7.1f} MB/s\n",
               label, double(text.size()) / 1e6, parse, strict, write, python_rate(text));
}

}  // namespace

int main(int argc, char** argv) {
    // The size is shifted by 20, so the argument counts mebibytes.
    std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
    measure("layout document", layout_document(megabytes << 20));
    measure("200,000 members", wide_object(200000));
    // 16u << 20 is 16,777,216 bytes.
    measure("one 16 MB string", long_string(16u << 20));
    return 0;
}
